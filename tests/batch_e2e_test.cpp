// qvx_test end to end, in a scratch tree, mostly against the library test
// double so that the exact output can be checked.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "class_counts.h"
#include "e2e_util.h"

namespace {

using qvx_test::RunResult;
using qvx_test::ScratchTree;

const char kImagePath[] = "../../data/QuorvixImageData/RC_75547.jpg";
const int kCalls = 1000;
const int kSlots = 20;
using qvx_test::kClassCount;

RunResult run_benchmark(const ScratchTree& tree, const std::vector<std::string>& env)
{
    return qvx_test::run_program({QVX_TEST_BIN}, tree.workdir().string(), env);
}

// The parts of a benchmark run's output, checked for shape on the way.
struct BenchOutput {
    std::string version;
    std::vector<std::string> notices;  // lines between the version and the first cost
    std::vector<double> costs;
    std::string average;
    std::vector<std::string> slots;    // the 20 index lines
    std::vector<std::string> trailer;  // lines after the 20 blocks
};

BenchOutput parse_benchmark(const std::string& out)
{
    BenchOutput parsed;
    const std::vector<std::string> lines = qvx_test::split_lines(out);
    const std::regex cost_line(R"(qvx_batch cost= (\d+\.\d{6}) ms)");
    size_t n = 0;
    EXPECT_FALSE(lines.empty());
    if (lines.empty()) return parsed;
    parsed.version = lines[n++];
    while (n < lines.size() && lines[n].rfind("qvx_batch cost= ", 0) != 0) parsed.notices.push_back(lines[n++]);
    std::smatch m;
    while (n < lines.size() && std::regex_match(lines[n], m, cost_line)) {
        parsed.costs.push_back(std::stod(m[1]));
        ++n;
    }
    if (n < lines.size()) parsed.average = lines[n++];
    while (n < lines.size() && parsed.slots.size() < static_cast<size_t>(kSlots)) {
        parsed.slots.push_back(lines[n++]);
        EXPECT_TRUE(n < lines.size() && lines[n].empty()) << "slot line " << parsed.slots.size() << " not followed by an empty line";
        ++n;
    }
    parsed.trailer.assign(lines.begin() + static_cast<long>(std::min(n, lines.size())), lines.end());
    if (parsed.trailer.empty()) {
        EXPECT_EQ(out.substr(out.size() >= 2 ? out.size() - 2 : 0), "\n\n");
    }
    return parsed;
}

// What the harness must print as the average of the printed costs.
std::string expected_average(const std::vector<double>& costs)
{
    double total = 0;
    for (size_t n = 1; n < costs.size(); ++n) total += costs[n];
    char line[64];
    std::snprintf(line, sizeof(line), "qvx_batch avg cost: %.2f", total / (costs.size() - 1.0));
    return line;
}

// The double writes call*10000 + slot*100 + position, so the last call's
// values tell slot and position apart.
std::string expected_slot_line(int call, int slot)
{
    std::string line;
    for (int i = 0; i < 14; ++i) line += std::to_string(call * 10000 + slot * 100 + i) + " ";
    return line;
}

// The double's indices are all outside their classes (each at least
// 1000 * 10000 after the last call): 20 slots x 14 positions, the first at
// slot 0, position 0 (3 classes). So the run fails, saying so last.
const std::string kOutOfRange = "280 class indices out of range (first: slot 0, position 0: 10000000 (classes 0..2))";

void expect_full_run(const BenchOutput& out)
{
    ASSERT_EQ(out.costs.size(), static_cast<size_t>(kCalls));
    EXPECT_EQ(out.average, expected_average(out.costs));
    ASSERT_EQ(out.slots.size(), static_cast<size_t>(kSlots));
    for (int b = 0; b < kSlots; ++b) EXPECT_EQ(out.slots[b], expected_slot_line(kCalls, b)) << "slot " << b;
}

}  // namespace

TEST(BenchmarkRun, PrintsVersionCostsAverageAndLastIndices)
{
    ScratchTree tree;
    qvx_test::write_file(tree.images() / "RC_75547.jpg", qvx_test::person_jpeg(128));
    const std::string log = (tree.root() / "calls.log").string();
    // A slow first call shows that it is left out of the average.
    const RunResult run = run_benchmark(tree, qvx_test::with_fake_library(
                                            {"QVX_FAKE_FIRST_US=30000", "QVX_FAKE_REST_US=250", "QVX_FAKE_LOG=" + log}));

    EXPECT_EQ(run.status, 1);
    const BenchOutput out = parse_benchmark(run.out);
    EXPECT_EQ(out.version, "fake-quorvix 9.9");
    EXPECT_TRUE(out.notices.empty());
    expect_full_run(out);
    EXPECT_EQ(out.trailer, std::vector<std::string>{kOutOfRange});
    ASSERT_FALSE(out.costs.empty());
    EXPECT_GE(out.costs[0], 30.0);
    for (size_t n = 1; n < out.costs.size(); ++n) ASSERT_GE(out.costs[n], 0.25) << "call " << n + 1;

    // What the harness handed to the library.
    const std::vector<std::string> calls = qvx_test::split_lines(qvx_test::read_file(log));
    ASSERT_EQ(calls.size(), 2u + kSlots + 1u);
    EXPECT_EQ(calls[0], "init mode=10 gpuid=0 engine=201 max_batch=20 serialize_file=QVX");
    EXPECT_EQ(calls[1], "batch handle=set count=20");
    for (int b = 0; b < kSlots; ++b)
        EXPECT_EQ(calls[2 + b], "img " + std::to_string(b) + " data=set w=128 h=256 c=3");
    EXPECT_EQ(calls.back(), "release handle=set");
}

TEST(BenchmarkRun, AFailedRunIsPrintedInFullAndExitsOne)
{
    const std::string missing = "imread failed: " + std::string(kImagePath);
    struct Case {
        const char* name;
        const char* file;  // nullptr: no image at all; "dir" or "fifo": that in its place
        std::string bytes;
        std::vector<std::string> env;  // settings of the double
        std::vector<std::string> notices;
        const char* image_record;  // as the double logs the first slot
        std::vector<std::string> trailer;
    };
    const std::vector<std::string> twenty_failures(kSlots, missing);
    std::vector<std::string> init_then_failures = {"qvx_init failed!"};
    init_then_failures.insert(init_then_failures.end(), twenty_failures.begin(), twenty_failures.end());
    const std::string good = qvx_test::person_jpeg(100);
    const char* decoded = "data=set w=100 h=200 c=3";
    const char* empty = "data=null w=0 h=0 c=1";
    const Case cases[] = {
        {"init fails", "RC_75547.jpg", good, {"QVX_FAKE_INIT_STATUS=-3"}, {"qvx_init failed!"}, decoded, {}},
        {"missing image", nullptr, "", {}, twenty_failures, empty, {}},
        {"empty file", "RC_75547.jpg", "", {}, twenty_failures, empty, {}},
        {"not an image", "RC_75547.jpg", "GIF89a this is not a picture", {}, twenty_failures, empty, {}},
        {"oversized header, decoder throws", "RC_75547.jpg", qvx_test::oversized_jpeg(), {}, twenty_failures, empty, {}},
        {"directory in its place", "dir", "", {}, twenty_failures, empty, {}},
        {"FIFO in its place, never opened", "fifo", "", {}, twenty_failures, empty, {}},
        {"init fails and image missing", nullptr, "", {"QVX_FAKE_INIT_STATUS=-3"}, init_then_failures, empty, {}},
        {"every batch call fails", "RC_75547.jpg", good, {"QVX_FAKE_BATCH_STATUS=-7"}, {}, decoded,
         {"qvx_batch failed on 1000 of 1000 calls (first status -7)"}},
        {"every third batch call fails", "RC_75547.jpg", good, {"QVX_FAKE_BATCH_STATUS=-14", "QVX_FAKE_FAIL_EVERY=3"}, {},
         decoded, {"qvx_batch failed on 333 of 1000 calls (first status -14)"}},
        // Calls 3, 6, 9, ... fail with 4, then -5 from call 6 on: any non-zero
        // status is a failure, and the line shows the first one's.
        {"failures with different statuses", "RC_75547.jpg", good, {"QVX_FAKE_BATCH_STATUS=4,-5", "QVX_FAKE_FAIL_EVERY=3"},
         {}, decoded, {"qvx_batch failed on 333 of 1000 calls (first status 4)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchTree tree;
        const std::filesystem::path image = tree.images() / "RC_75547.jpg";
        if (c.file != nullptr && std::string(c.file) == "dir")
            std::filesystem::create_directory(image);
        else if (c.file != nullptr && std::string(c.file) == "fifo")
            ASSERT_EQ(mkfifo(image.c_str(), 0600), 0);
        else if (c.file != nullptr)
            qvx_test::write_file(tree.images() / c.file, c.bytes);
        const std::string log = (tree.root() / "calls.log").string();
        std::vector<std::string> env = c.env;
        env.push_back("QVX_FAKE_LOG=" + log);

        const RunResult run = run_benchmark(tree, qvx_test::with_fake_library(env));
        EXPECT_EQ(run.status, 1);
        const BenchOutput out = parse_benchmark(run.out);
        EXPECT_EQ(out.version, "fake-quorvix 9.9");
        EXPECT_EQ(out.notices, c.notices);
        expect_full_run(out);
        std::vector<std::string> trailer = c.trailer;
        trailer.push_back(kOutOfRange);
        EXPECT_EQ(out.trailer, trailer);

        const std::vector<std::string> calls = qvx_test::split_lines(qvx_test::read_file(log));
        ASSERT_GE(calls.size(), 3u);
        const bool init_fails = std::find(c.env.begin(), c.env.end(), "QVX_FAKE_INIT_STATUS=-3") != c.env.end();
        EXPECT_EQ(calls[1], std::string("batch handle=") + (init_fails ? "null" : "set") + " count=20");
        EXPECT_EQ(calls[2], std::string("img 0 ") + c.image_record);
    }
}

// qvx_test_lowmem is qvx_test built to see 257 MiB of available memory, of
// which 256 MiB are kept as margin: 19 more copies of a large image do not fit.
TEST(BenchmarkRun, CopiesThatWouldExhaustMemoryAreNotDecoded)
{
    struct Case {
        int width;
        std::vector<std::string> notices;
        int status;
    };
    const Case cases[] = {
        {16, {}, 0},  // 19 x 1.5 KiB fit in the 1 MiB left
        {200, {std::string("not enough memory for 19 more copies of ") + kImagePath + ": 4 MiB needed, 257 MiB available"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        ScratchTree tree;
        qvx_test::write_file(tree.images() / "RC_75547.jpg", qvx_test::person_jpeg(c.width));
        const std::string log = (tree.root() / "calls.log").string();
        // Indices in range, so that only the memory guard can fail the run.
        const RunResult run = qvx_test::run_program(
            {QVX_TEST_LOWMEM_BIN}, tree.workdir().string(),
            qvx_test::with_fake_library({"QVX_FAKE_LOG=" + log, "QVX_FAKE_INDICES=0,0,0,0,0,0,0,0,0,0,0,0,0,0"}));
        EXPECT_EQ(run.status, c.status);
        const BenchOutput out = parse_benchmark(run.out);
        EXPECT_EQ(out.notices, c.notices);
        EXPECT_EQ(out.costs.size(), static_cast<size_t>(kCalls));
        EXPECT_EQ(out.slots, std::vector<std::string>(kSlots, "0 0 0 0 0 0 0 0 0 0 0 0 0 0 "));
        EXPECT_TRUE(out.trailer.empty());

        const std::vector<std::string> calls = qvx_test::split_lines(qvx_test::read_file(log));
        ASSERT_GE(calls.size(), 4u);
        const std::string dims = " w=" + std::to_string(c.width) + " h=" + std::to_string(2 * c.width) + " c=3";
        EXPECT_EQ(calls[2], "img 0 data=set" + dims);
        EXPECT_EQ(calls[3], c.status == 0 ? "img 1 data=set" + dims : "img 1 data=null w=0 h=0 c=1");
    }
}

TEST(BenchmarkRun, ProjectLibraryOnTheCommittedImage)
{
    ScratchTree tree;
    std::filesystem::copy_file(QVX_SOURCE_DIR "/data/QuorvixImageData/RC_75547.jpg", tree.images() / "RC_75547.jpg");
    const RunResult run = run_benchmark(tree, {});

    // A clean run: nothing but the benchmark's own lines, nothing on stderr.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const BenchOutput out = parse_benchmark(run.out);
    EXPECT_EQ(out.version.rfind("libquorvix ", 0), 0u) << out.version;
    EXPECT_TRUE(out.notices.empty());
    EXPECT_TRUE(out.trailer.empty());
    ASSERT_EQ(out.costs.size(), static_cast<size_t>(kCalls));
    EXPECT_EQ(out.average, expected_average(out.costs));
    ASSERT_EQ(out.slots.size(), static_cast<size_t>(kSlots));
    // Twenty copies of one image: twenty equal lines of in-range indices.
    std::vector<int> values;
    const std::string& line = out.slots[0];
    for (size_t p = 0; p < line.size();) {
        const size_t space = line.find(' ', p);
        ASSERT_NE(space, std::string::npos) << "every index is followed by a space: " << line;
        values.push_back(std::stoi(line.substr(p, space - p)));
        p = space + 1;
    }
    ASSERT_EQ(values.size(), 14u) << line;
    for (int i = 0; i < 14; ++i) {
        EXPECT_GE(values[i], 0) << line;
        EXPECT_LT(values[i], kClassCount[i]) << line;
    }
    EXPECT_EQ(values[5], 2) << "RC_75547.jpg is drawn with a red upper garment";
    for (const std::string& other : out.slots) EXPECT_EQ(other, line);
}
