// The harness's arithmetic: the average it prints and the memory guard of
// the benchmark's 20 copies.
#define QVX_HARNESS_NO_MAIN
#include "../src/test/test.cpp"

#include <sstream>

#include <gtest/gtest.h>

TEST(HarnessAverage, LeavesOutTheFirstCallAndDividesByTheOthers)
{
    struct Case {
        const char* name;
        std::vector<double> costs;
        double average;
    };
    std::vector<double> slow_start(1000, 2.0);
    slow_start[0] = 100.0;
    const Case cases[] = {
        // Dividing the 999 costs by 1000 would give 1.998.
        {"a slow first call then 999 of 2 ms", slow_start, 2.0},
        {"three calls", {50.0, 1.0, 4.0}, 2.5},
        {"one call", {7.0}, 0.0},
        {"no call", {}, 0.0},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(average_after_first(c.costs), c.average) << c.name;
}

TEST(HarnessMemoryGuard, CopiesMustFitBesideTheMargin)
{
    const uint64_t MiB = uint64_t(1) << 20;
    struct Case {
        uint64_t bytes, copies, available;
        bool fits;
    };
    const Case cases[] = {
        {MiB, 19, 256 * MiB + 19 * MiB, true},       // exactly fills what the margin leaves
        {MiB, 19, 256 * MiB + 19 * MiB - 1, false},  // one byte short
        {MiB, 19, 100 * MiB, false},                 // less than the margin itself
        {0, 19, 0, true},                            // an image that failed to decode
        {uint64_t(1) << 40, 19, uint64_t(1) << 45, true},
        {uint64_t(1) << 62, 19, uint64_t(1) << 63, false},  // no overflow in bytes * copies
    };
    for (const Case& c : cases)
        EXPECT_EQ(copies_fit(c.bytes, c.copies, c.available), c.fits) << c.bytes << " x " << c.copies << " in " << c.available;
}

TEST(HarnessMemoryGuard, ReadsMemAvailableFromMeminfo)
{
    struct Case {
        const char* name;
        const char* text;
        bool found;
        uint64_t bytes;
    };
    const Case cases[] = {
        {"after MemFree", "MemTotal:        2048 kB\nMemFree:          512 kB\nMemAvailable:    1536 kB\n", true,
         1536 * 1024},
        {"first line", "MemAvailable: 3 kB\n", true, 3072},
        {"lines without a unit before it", "HugePages_Total:       7\nMemAvailable:   10 kB\n", true, 10240},
        {"a kernel without it", "MemTotal:        2048 kB\nMemFree:          512 kB\n", false, 0},
        {"empty", "", false, 0},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.text);
        uint64_t bytes = 0;
        EXPECT_EQ(meminfo_available(in, &bytes), c.found) << c.name;
        EXPECT_EQ(bytes, c.bytes) << c.name;
    }

    // This machine's kernel reports it: a real figure, not the fallback of
    // "unlimited", and never more than the memory there is.
    const uint64_t physical = static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE);
    EXPECT_LT(available_memory(), UINT64_MAX);
    EXPECT_LE(available_memory(), physical);
}
