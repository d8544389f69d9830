// qvx_perf's figures: formatting, the verdict, and the analysis of records.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis.h"
#include "summary.h"

namespace {

using namespace qvx::perf;

TEST(PerfFormat, MillisecondsKeepTheDigitsThatMeanSomething)
{
    const struct {
        double ms;
        const char* text;
    } cases[] = {{1234.5678, "1234.568"}, {1.0, "1.000"},       {0.2356, "0.2356"},
                 {0.012345, "0.01235"},   {0.000045, "0.000045"}, {0.0000004, "0.000000"},
                 {0, "0.000"}};
    for (const auto& c : cases) EXPECT_EQ(format_ms(c.ms), c.text) << c.ms;
}

TEST(PerfVerdict, IntervalAgainstOneAndTheNoiseThreshold)
{
    const struct {
        double low, high;
        const char* verdict;
        bool within_noise;
    } cases[] = {
        {0.98, 1.02, "no difference detected", false}, {1.0, 1.3, "no difference detected", false},
        {1.02, 1.2, "B slower", false},                 {0.7, 0.9, "B faster", false},
        {1.002, 1.008, "no difference detected", true}, {1.002, 1.02, "B slower", false},
        {0.992, 0.999, "no difference detected", true},
        // "Within" includes the bounds 1 - 1% and 1 + 1% themselves.
        {1.002, 1.01, "no difference detected", true},  {0.99, 0.998, "no difference detected", true},
        {1.002, 1.0101, "B slower", false},              {0.9899, 0.998, "B faster", false},
    };
    for (const auto& c : cases) {
        bool within = false;
        EXPECT_EQ(verdict_for({1.0, c.low, c.high}, 1.0, within), c.verdict) << c.low << " " << c.high;
        EXPECT_EQ(within, c.within_noise) << c.low << " " << c.high;
    }
}

CallRecord rec(int64_t start_us, int64_t dur_us, int status, int16_t lib, bool warmup = false)
{
    return CallRecord{start_us * 1000, dur_us * 1000, status, lib, warmup};
}

TEST(PerfAnalysis, FailedAndWarmUpCallsStayOutOfTheFigures)
{
    ThreadRecord t;
    t.calls = {rec(0, 9000, 0, 0, true), rec(10000, 1000, 0, 0), rec(11000, 3000, 0, 0),
               rec(14000, 50000, -9, 0), rec(64000, 2000, 0, 0)};
    t.timed_begin_ns = 10'000'000;
    t.timed_end_ns = 66'000'000;
    const Analysis a = analyse({t}, 1, 4, 100, 1, 1.0);
    ASSERT_EQ(a.libraries.size(), 1u);
    const CallFigures& f = a.libraries[0].all;
    EXPECT_EQ(f.calls, 4);
    EXPECT_EQ(f.failed, 1);
    EXPECT_EQ(f.first_failed_status, -9);
    EXPECT_EQ(f.first_failed_call, 3);
    EXPECT_EQ(f.images, 12);
    EXPECT_DOUBLE_EQ(f.per_call_ms.mean, 2.0);
    EXPECT_DOUBLE_EQ(f.per_call_ms.max, 3.0);
    EXPECT_DOUBLE_EQ(f.per_image_ms, 0.5);
    EXPECT_EQ(f.warmup_ms, std::vector<double>{9.0});
    EXPECT_NEAR(f.throughput, 12 / 0.056, 1e-9);  // over the wall time of the timed phase
    EXPECT_EQ(a.failed, 1);
    EXPECT_FALSE(a.comparison);
}

TEST(PerfAnalysis, TwoLibrariesAreComparedOverTheirOwnCalls)
{
    ThreadRecord t;
    for (int i = 0; i < 50; ++i) {
        t.calls.push_back(rec(i * 300, 100 + i % 5, 0, 0));
        t.calls.push_back(rec(i * 300 + 150, 120 + i % 5, 0, 1));
    }
    t.timed_begin_ns = 0;
    t.timed_end_ns = 15'000'000;
    const Analysis a = analyse({t}, 2, 1, 1000, 1, 1.0);
    ASSERT_EQ(a.libraries.size(), 2u);
    EXPECT_EQ(a.libraries[1].label, "B");
    EXPECT_EQ(a.libraries[1].all.calls, 50);
    // Throughput over the time inside each library's own calls.
    EXPECT_NEAR(a.libraries[0].all.throughput, 50 / (50 * 0.102e-3), 1e-6);
    ASSERT_TRUE(a.comparison);
    EXPECT_NEAR(a.comparison->interval.ratio, 122.0 / 102.0, 1e-12);
    EXPECT_EQ(a.comparison->verdict, "B slower");
}

TEST(PerfAnalysis, ABThroughputOfSeveralThreadsIsTheSumOverThreads)
{
    // Batch 2; thread 0: ten A calls of 100 us, ten B calls of 200 us;
    // thread 1: ten A calls of 50 us, ten B calls of 100 us.
    // A: 20 images / 1 ms + 20 images / 0.5 ms = 20000 + 40000 images/s.
    // B: 20 images / 2 ms + 20 images / 1 ms = 10000 + 20000 images/s.
    std::vector<ThreadRecord> threads(2);
    const int64_t a_us[] = {100, 50}, b_us[] = {200, 100};
    for (int t = 0; t < 2; ++t) {
        for (int i = 0; i < 10; ++i) {
            threads[t].calls.push_back(rec(i * 1000, a_us[t], 0, 0));
            threads[t].calls.push_back(rec(i * 1000 + 500, b_us[t], 0, 1));
        }
        threads[t].timed_end_ns = 10'000'000;
    }
    const Analysis a = analyse(threads, 2, 2, 100, 1, 1.0);
    ASSERT_EQ(a.libraries.size(), 2u);
    EXPECT_NEAR(a.libraries[0].threads[0].figures.throughput, 20000, 1e-6);
    EXPECT_NEAR(a.libraries[0].threads[1].figures.throughput, 40000, 1e-6);
    EXPECT_NEAR(a.libraries[0].all.throughput, 60000, 1e-6);
    EXPECT_NEAR(a.libraries[1].all.throughput, 30000, 1e-6);
}

TEST(PerfAnalysis, FarOutCallsAreCountedNotDropped)
{
    ThreadRecord t;
    for (int i = 0; i < 100; ++i) t.calls.push_back(rec(i * 1000, 1000 + i % 10, 0, 0));
    for (int i = 0; i < 5; ++i) t.calls.push_back(rec(200000 + i * 1000, 100000, 0, 0));
    t.timed_end_ns = 300'000'000;
    const CallFigures f = analyse({t}, 1, 1, 100, 1, 1.0).libraries[0].all;
    EXPECT_EQ(f.outliers, 5);
    EXPECT_EQ(f.per_call_ms.count, 105u);
    EXPECT_GT(f.outlier_fence_ms, 1.009);
    EXPECT_LT(f.outlier_fence_ms, 2.0);
}

TEST(PerfProgress, BarShowsCallsAndTimeLeft)
{
    EXPECT_EQ(progress_line(250, 1000, 1.0, 0), "[#######.......................] 250/1000 calls, 3.0 s left");
    EXPECT_EQ(progress_line(0, 1000, 0, 0), "[..............................] 0/1000 calls, starting");
    EXPECT_EQ(progress_line(77, 0, 1.5, 6), "[#######.......................] 77 calls, 4.5 s left");
}

}  // namespace
