// qvx_perf run as a user runs it, against test doubles and the project's
// library.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "e2e_util.h"
#include "perf_fixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qvx_test::RunResult;

// The double of the library the comparison and sweep cases run against.
const std::string kFake = QVX_FAKE_LIB_DIR "/libquorvix.so";
// A slowed build of the double: it takes 10% longer per call (see kDelay).
const std::string kSlow = QVX_FAKE_SLOW_DIR "/libquorvix.so";
// A build of the double without qvx_batch, for the case where loading fails on a missing call.
const std::string kNoBatch = QVX_FAKE_NOBATCH_DIR "/libquorvix.so";
// The project's own library, whose default answers and workers are checked below.
const std::string kProject = QVX_LIB_DIR "/libquorvix.so";

// perf, file, read_json, expect_usage_error and tree used by these tests come from the shared
// fixture.
class PerfRun : public qvx_test::PerfFixture {};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One row of the per-call CSV.
struct CsvCall {
    int thread, call;
    double start_us, duration_us;
    int status;
    char library;
    bool warmup;
};

// Row 0 is the header and is skipped. A row that does not yield all seven fields fails the test
// but is still kept, with what was read and zeros for the rest.
std::vector<CsvCall> csv_calls(const std::vector<std::string>& rows)
{
    std::vector<CsvCall> calls;
    for (size_t i = 1; i < rows.size(); ++i) {
        CsvCall c{};
        int warmup = 0;
        EXPECT_EQ(std::sscanf(rows[i].c_str(), "%d,%d,%lf,%lf,%d,%c,%d", &c.thread, &c.call, &c.start_us,
                              &c.duration_us, &c.status, &c.library, &warmup),
                  7)
            << rows[i];
        c.warmup = warmup != 0;
        calls.push_back(c);
    }
    return calls;
}

// The p-th percentile by linear interpolation between the closest ranks.
double closest_ranks(const std::vector<double>& sorted, double p)
{
    // h is the fractional rank: for 14 values at p = 90, h = 13 * 0.9 = 11.7, so the result is
    // sorted[11] + 0.7 * (sorted[12] - sorted[11]). At p = 100, lo is the last index, and
    // sorted.back() is returned.
    const double h = (sorted.size() - 1) * p / 100;
    const size_t lo = static_cast<size_t>(h);
    return lo + 1 < sorted.size() ? sorted[lo] + (h - lo) * (sorted[lo + 1] - sorted[lo]) : sorted.back();
}

// Option name -> the default --help shows for it ("" for none): each option
// line reads "  --name TYPE=default  description".
std::map<std::string, std::string> help_defaults(const std::string& help)
{
    std::map<std::string, std::string> defaults;
    // The name is "--" followed by lower-case letters and dashes. If an '=' follows on the line,
    // the word after it is the default: "  --batch N=20  ..." gives {"--batch", "20"}. Without
    // one, group 2 does not match and the default is "".
    const std::regex option(R"(^\s+(--[a-z][a-z-]*)(?:[^=]*=(\S+))?)");
    std::smatch m;
    for (const std::string& line : qvx_test::split_lines(help))
        if (std::regex_search(line, m, option)) defaults[m[1]] = m[2];
    return defaults;
}

TEST_F(PerfRun, HelpListsEveryOptionWithItsDefault)
{
    const RunResult r = perf({"--help"});
    EXPECT_EQ(r.status, 0);
    const std::map<std::string, std::string> shown = help_defaults(r.out);
    // The empty values are options that show no default.
    const std::pair<const char*, const char*> want[] = {
        {"--lib", "libquorvix.so"}, {"--image", "RC_75547.jpg"}, {"--images", ""},       {"--batch", "20"},
        {"--iterations", "1000"},   {"--duration", "0"},         {"--warmup", "1"},      {"--threads", "1"},
        {"--gpuid", "0"},           {"--engine-file", "QVX"},    {"--mode", "10"},       {"--engine", "201"},
        {"--block", "10"},          {"--seed", "1"},             {"--resamples", "10000"}, {"--noise-threshold", "1"},
        {"--json", ""},             {"--csv", ""},               {"--plot", ""},
    };
    for (const auto& [option, value] : want) {
        const auto it = shown.find(option);
        // ASSERT, so a missing option stops the test instead of reading past the end of the map.
        ASSERT_NE(it, shown.end()) << option << " missing from:\n" << r.out;
        EXPECT_EQ(it->second, value) << option;
    }
}

TEST_F(PerfRun, BadUsageIsOneLineAndTheHintWithStatusTwo)
{
    const struct {
        std::vector<std::string> args;
        const char* names;
    } cases[] = {
        {{"--batch", "0"}, "--batch"},
        {{"--batch", "257"}, "--batch"},
        {{"--threads", "-1"}, "--threads"},
        {{"--iterations", "abc"}, "--iterations"},
        {{"--bogus"}, "--bogus"},
        {{"stray"}, "stray"},
        {{"--iterations", "5", "--duration", "1"}, "--duration"},
        {{"--workers", "0"}, "--workers"},
        {{"--workers", "65"}, "--workers"},
        {{"--engine-file", ""}, "--engine-file"},
        {{"--lib", kFake, "--lib", kFake, "--lib", kFake}, "--lib"},
        {{"--lib", kProject, "--mode", "11"}, "--mode"},  // refused by qvx_init
        {{"--batch", "1,0"}, "--batch"},
        {{"--batch", "8:1"}, "--batch"},
        {{"--threads", "1:300:x2"}, "--threads"},
        {{"--threads", "2,"}, "--threads"},
        // A sweep measures one library, and the health watch one point.
        {{"--lib", kFake, "--lib", kFake, "--batch", "1,2"}, "--batch"},
        {{"--lib", kFake, "--threads", "1", "--threads", "2", "--watch"}, "--threads"},
    };
    // Each case must end as one usage line plus the hint, with status 2 and the named option in
    // the message.
    for (const auto& c : cases) expect_usage_error(perf(c.args), c.names);
}

TEST_F(PerfRun, ASweepMeasuresEveryCombinationInTurnAndWritesEachPoint)
{
    // Two batch sizes (one given twice) by two thread counts: four points,
    // thread count by thread count, each of 5 timed calls per thread and a
    // warm-up call.
    const RunResult r = perf({"--lib", kFake, "--batch", "1,3", "--batch", "3", "--threads", "1:2", "--iterations", "5",
                              "--json", file("s.json"), "--csv", file("s.csv"), "--calls-csv", file("c.csv")},
                             {"QVX_FAKE_BATCH_US=200"});
    ASSERT_EQ(r.status, 0) << r.err;
    const struct {
        int batch, threads;
    } points[] = {{1, 1}, {3, 1}, {1, 2}, {3, 2}};
    // --batch 3 was given twice and shows once, and the range 1:2 for threads is expanded to 1, 2.
    EXPECT_TRUE(has(r.out, "Settings:   batch 1, 3, 5 calls per point per thread, 1 warm-up call, threads 1, 2\n"))
        << r.out;
    const std::vector<std::string> out = qvx_test::split_lines(r.out);
    // The table's header is the first line that holds "images/s".
    const auto header = std::find_if(out.begin(), out.end(), [](const std::string& l) { return has(l, "images/s"); });
    ASSERT_NE(header, out.end()) << r.out;
    // Exactly five lines from the header to the end: the header and the four points, and nothing
    // after them.
    ASSERT_EQ(out.end() - header, 5) << r.out;
    for (const char* column : {"batch", "threads", "calls", "p50 ms", "p90 ms", "p99 ms", "ms/image", "failed"})
        EXPECT_TRUE(has(*header, column)) << column;
    for (size_t k = 0; k < 4; ++k) {
        const std::string& row = header[static_cast<long>(k) + 1];
        // Every row is as long as the header, so the columns line up.
        EXPECT_EQ(row.size(), header->size()) << "aligned: " << row;
        int batch = 0, threads = 0;
        long calls = -1, failed = -1;
        double p50 = 0, p90 = 0, p99 = 0, per_image = 0, rate = 0;
        // Nine fields per row; rate is read so the fields after it line up, but it is not checked.
        ASSERT_EQ(std::sscanf(row.c_str(), "%d %d %ld %lf %lf %lf %lf %lf %ld", &batch, &threads, &calls, &p50, &p90,
                              &p99, &per_image, &rate, &failed),
                  9)
            << row;
        EXPECT_EQ(batch, points[k].batch) << row;
        EXPECT_EQ(threads, points[k].threads) << row;
        // Each thread makes 5 timed calls, so a point counts 5 times its thread count.
        EXPECT_EQ(calls, 5 * points[k].threads) << row;
        EXPECT_EQ(failed, 0) << row;
        // The double takes 200 us per call, so the median cannot be under 0.2 ms.
        EXPECT_GE(p50, 0.2) << "every call takes 200 us: " << row;
        EXPECT_LE(p50, p90);
        EXPECT_LE(p90, p99);
    }

    const std::vector<std::string> csv = qvx_test::split_lines(qvx_test::read_file(file("s.csv")));
    ASSERT_EQ(csv.size(), 5u);
    EXPECT_EQ(csv[0], "batch,threads,calls,failed,p50_ms,p90_ms,p95_ms,p99_ms,mean_ms,per_image_ms,images_per_s,wall_s");
    for (size_t k = 0; k < 4; ++k) {
        // Each CSV row starts with batch, threads, calls and failed = 0.
        const std::string start = std::to_string(points[k].batch) + "," + std::to_string(points[k].threads) + "," +
                                  std::to_string(5 * points[k].threads) + ",0,";
        EXPECT_EQ(csv[k + 1].rfind(start, 0), 0u) << csv[k + 1];
    }

    // Every call of every point, its point first, call indices per point
    // and thread from 0 (the warm-up call) to 5.
    const std::vector<std::string> calls = qvx_test::split_lines(qvx_test::read_file(file("c.csv")));
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], "batch,threads,thread,call,start_us,duration_us,status,library,warmup");
    // operator[] starts an unseen key at 0, so each point's thread must begin at call 0, its
    // warm-up call.
    std::map<std::string, int> next;  // "batch,threads,thread" -> next call index
    for (size_t i = 1; i < calls.size(); ++i) {
        int batch, threads, thread, call;
        ASSERT_EQ(std::sscanf(calls[i].c_str(), "%d,%d,%d,%d,", &batch, &threads, &thread, &call), 4) << calls[i];
        EXPECT_LT(thread, threads) << calls[i];
        EXPECT_EQ(call, next[std::to_string(batch) + "," + std::to_string(threads) + "," + std::to_string(thread)]++)
            << calls[i];
    }
    // The four points run 1, 1, 2 and 2 threads, and each thread makes 6 calls (1 warm-up and 5
    // timed): 1 header + 36 rows = 37 lines.
    EXPECT_EQ(calls.size(), 1u + (1 + 1 + 2 + 2) * 6);

    const json j = read_json("s.json");
    EXPECT_EQ(j["schema_version"], 3);
    // The repeated batch size 3 is stored once.
    EXPECT_EQ(j["settings"]["batch"], json({1, 3}));
    EXPECT_EQ(j["settings"]["threads"], json({1, 2}));
    ASSERT_EQ(j["points"].size(), 4u);
    for (size_t k = 0; k < 4; ++k) {
        const json& p = j["points"][k];
        EXPECT_EQ(p["batch"], points[k].batch);
        EXPECT_EQ(p["threads"], points[k].threads);
        EXPECT_EQ(p["libraries"][0]["calls"], 5 * points[k].threads);
        // images = calls * batch: at {3, 2}, 10 calls of 3 images make 30.
        EXPECT_EQ(p["libraries"][0]["images"], 5 * points[k].threads * points[k].batch);
        EXPECT_EQ(p["libraries"][0]["threads"].size(), static_cast<size_t>(points[k].threads));
    }
    EXPECT_FALSE(j["libraries"][0].contains("calls")) << "a sweep's libraries are named, their figures are per point";
    EXPECT_EQ(j["comparison"], nullptr);
}

TEST_F(PerfRun, FailedLoadsInitsAndCallsExitOneNamingWhatFailed)
{
    // The folder holds only a text file, so --images finds no image in it.
    const std::string empty_dir = file("empty");
    fs::create_directory(empty_dir);
    qvx_test::write_file(tree.root() / "empty" / "notes.txt", "hi");
    qvx_test::write_file(tree.root() / "bad.jpg", "not an image");
    // A named input that is missing or holds no image is bad usage (2); a
    // library that exists but fails is a failed run (1).
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::vector<std::string> says;
        int status;
    } cases[] = {
        {{"--lib", file("none.so")}, {}, {"none.so", "no such file"}, 2},
        {{"--lib", kNoBatch}, {}, {kNoBatch, "lacks the call qvx_batch"}, 1},
        {{"--lib", kFake}, {"QVX_FAKE_INIT_STATUS=-14"}, {kFake, "qvx_init", "-14"}, 1},
        {{"--lib", kFake, "--image", file("none.jpg")}, {}, {"none.jpg"}, 2},
        {{"--lib", kFake, "--image", file("bad.jpg")}, {}, {"bad.jpg"}, 2},
        {{"--lib", kFake, "--images", empty_dir}, {}, {"notes.txt", "no decodable image in " + empty_dir}, 2},
        {{"--lib", kFake, "--json", file("no/dir/x.json")}, {}, {"--json", "no/dir/x.json"}, 2},
    };
    for (const auto& c : cases) {
        const RunResult r = perf(c.args, c.env);
        EXPECT_EQ(r.status, c.status) << r.err;
        for (const std::string& s : c.says) EXPECT_TRUE(has(r.err, s)) << r.err;
        // Every stderr line must carry the tool's prefix or be the usage line, so no other output
        // leaks into it.
        for (const std::string& line : qvx_test::split_lines(r.err))
            EXPECT_TRUE(line.rfind("qvx_perf: ", 0) == 0 || line.rfind("Usage: qvx_perf", 0) == 0) << line;
        // None of these runs got as far as measuring, so stdout stays empty.
        EXPECT_EQ(r.out, "") << "no figures for a run that never ran";
    }

    // A call that fails is counted and shown, and the run exits 1.
    const RunResult r = perf({"--lib", kFake, "--iterations", "20", "--json", file("f.json")}, {"QVX_FAKE_FAIL_CALL=5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.out, "FAILED:")) << r.out;
    EXPECT_TRUE(has(r.err, "1 call returned a non-zero status")) << r.err;
    const json j = read_json("f.json");
    EXPECT_EQ(j["libraries"][0]["failed"], 1);
    EXPECT_EQ(j["libraries"][0]["first_failed_status"], -9);
    EXPECT_EQ(j["libraries"][0]["per_call_ms"]["count"], 19);
    EXPECT_FALSE(j["ok"].get<bool>());
}

TEST_F(PerfRun, DefaultLibraryIsTheOneQvxTestLoads)
{
    // With LD_LIBRARY_PATH set empty, the default library is the project's build, named by its
    // path in the output.
    const RunResult built = perf({"--iterations", "3"}, {"LD_LIBRARY_PATH="});
    EXPECT_EQ(built.status, 0) << built.err;
    EXPECT_TRUE(has(built.out, kProject)) << built.out;
    EXPECT_TRUE(has(built.out, "libquorvix 0.1.0")) << built.out;

    // Here the double is loaded under the default name instead; its version string shows which one
    // was loaded.
    const RunResult delivered = perf({"--iterations", "3"}, qvx_test::with_fake_library({}));
    EXPECT_EQ(delivered.status, 0) << delivered.err;
    EXPECT_TRUE(has(delivered.out, "fake-quorvix 9.9")) << delivered.out;
}

TEST_F(PerfRun, ExportsHoldEverySettingAndCallAndInputsFillSlotsRoundRobin)
{
    const fs::path dir = tree.images();
    // The images are written out of name order and with widths 24, 16 and 32, so the log shows
    // from each width which file went to which slot.
    qvx_test::write_file(dir / "b.jpg", qvx_test::person_jpeg(24));
    qvx_test::write_file(dir / "a.jpg", qvx_test::person_jpeg(16));
    qvx_test::write_file(dir / "c.jpg", qvx_test::person_jpeg(32));
    // x.txt is not an image: it is skipped with a note on stderr, and the run goes on.
    qvx_test::write_file(dir / "x.txt", "not an image");
    const auto began = std::chrono::steady_clock::now();
    const RunResult r = perf({"--lib", kFake, "--images", dir.string(), "--batch", "5", "--iterations", "7", "--warmup",
                              "2", "--threads", "2", "--mode", "12", "--engine-file", "E.bin", "--json",
                              file("r.json"), "--csv", file("r.csv")},
                             {"QVX_FAKE_LOG=" + file("log"), "QVX_FAKE_VERSION=v\xB0\xE6\n2",  // GBK bytes, a line break
                              "QVX_FAKE_BATCH_US=300"});
    // The time is measured around the whole process from the test's side, so every call in the CSV
    // must end within it.
    const double elapsed_us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "version v\xB0\xE6 2\n")) << r.out;
    EXPECT_TRUE(has(r.err, "skipped")) << r.err;
    EXPECT_TRUE(has(r.err, "x.txt")) << r.err;
    // The double's indices (call * 10000 + slot * 100 + position) are out of
    // range: the first block's 5 results of 14 positions, named once.
    EXPECT_TRUE(has(r.err, "qvx_perf: warning: the answers of " + kFake + " break the header's promises: 70 indices out "
                           "of range (first: position 0 (hair) index "))
        << r.err;
    // The two stderr lines are the skip of x.txt and the warning about broken answers.
    EXPECT_EQ(qvx_test::split_lines(r.err).size(), 2u) << "no progress bar off a terminal: " << r.err;
    for (const char* part : {"Per thread:", "All threads:", "p99", "images/s", "Warm-up:"})
        EXPECT_TRUE(has(r.out, part)) << part;

    const std::string log = qvx_test::read_file(file("log"));
    // max_batch is the --batch given, 5, and engine is the default 201.
    EXPECT_TRUE(has(log, "init mode=12 gpuid=0 engine=201 max_batch=5 serialize_file=E.bin")) << log;
    // Slots 0..4 hold a, b, c, a, b: sorted names, round-robin.
    EXPECT_TRUE(has(log, "img 0 data=set w=16")) << log;
    EXPECT_TRUE(has(log, "img 1 data=set w=24")) << log;
    EXPECT_TRUE(has(log, "img 2 data=set w=32")) << log;
    EXPECT_TRUE(has(log, "img 3 data=set w=16")) << log;

    const json j = read_json("r.json");
    EXPECT_EQ(j["schema"], "qvx_perf");
    EXPECT_EQ(j["schema_version"], 3);
    EXPECT_EQ(j["tool_version"], "0.1.0");
    EXPECT_FALSE(j["machine"]["host"].get<std::string>().empty());
    EXPECT_TRUE(j["complete"].get<bool>());
    EXPECT_TRUE(j["ended_early"].is_null());
    EXPECT_GT(j["machine"]["cores"].get<int>(), 0);
    EXPECT_FALSE(j["machine"]["kernel"].get<std::string>().empty());
    EXPECT_EQ(j["settings"]["batch"], 5);
    EXPECT_EQ(j["settings"]["images"].size(), 3u);
    const json& lib = j["libraries"][0];
    EXPECT_EQ(lib["path"], kFake);
    // The digest as sha256sum computes it.
    const RunResult digest = qvx_test::run_program({"/usr/bin/sha256sum", kFake}, tree.root().string(), {});
    // sha256sum prints the 64 hex digits first, then the file name.
    EXPECT_EQ(lib["sha256"], digest.out.substr(0, 64));
    EXPECT_TRUE(lib["workers"].is_null());
    // workers is null and its source "unknown" for the double, unlike the project's library in the
    // workers test below.
    EXPECT_EQ(lib["workers_from"], "unknown");
    // Three distinct images were timed: the ones in the five slots, without x.txt.
    EXPECT_EQ(lib["images_timed"], 3);
    // Each of the two bytes that are not UTF-8 becomes U+FFFD, and the line break is kept in the
    // JSON, while stdout shows it as a space.
    EXPECT_EQ(lib["version"], "v\uFFFD\uFFFD\n2");
    // 7 timed calls on each of 2 threads make 14, and 14 calls of 5 images make 70.
    EXPECT_EQ(lib["calls"], 14);
    EXPECT_EQ(lib["images"], 70);
    // Two warm-up calls on each of 2 threads give four warm-up times.
    EXPECT_EQ(lib["warmup_ms"].size(), 4u);
    ASSERT_EQ(lib["threads"].size(), 2u);
    EXPECT_EQ(lib["threads"][1]["calls"], 7);
    EXPECT_TRUE(j["comparison"].is_null());
    EXPECT_EQ(lib["broken_answers"]["indices"], 70);
    EXPECT_EQ(lib["broken_answers"]["scores"], 0);

    const auto rows = qvx_test::split_lines(qvx_test::read_file(file("r.csv")));
    // The header, then 2 threads of 9 calls each (2 warm-up and 7 timed): 19 lines.
    ASSERT_EQ(rows.size(), 1u + 2 * (7 + 2));
    EXPECT_EQ(rows[0], "thread,call,start_us,duration_us,status,library,warmup");
    // Threads' rows interleave as they were made; each thread's come in call order, warm-up first.
    std::vector<std::string> next = {"0,0,", "1,0,"};
    for (size_t i = 1; i < rows.size(); ++i) {
        // Only threads 0 and 1 run, so the first character is enough to tell whose row it is.
        const size_t t = rows[i][0] == '1' ? 1 : 0;
        ASSERT_EQ(rows[i].substr(0, next[t].size()), next[t]) << rows[i];
        // The thread is one digit, so the call number starts at index 2, and stoi stops at the
        // comma after it.
        const int call = std::stoi(next[t].substr(2));
        // Each row ends in library A and its warm-up flag: 1 for calls 0 and 1 (the two warm-ups),
        // 0 for the rest.
        EXPECT_EQ(rows[i].substr(rows[i].size() - 4), call < 2 ? ",A,1" : ",A,0") << rows[i];
        next[t] = std::to_string(t) + "," + std::to_string(call + 1) + ",";
    }
    // After 9 calls, each thread's next call index is 9.
    EXPECT_EQ(next, (std::vector<std::string>{"0,9,", "1,9,"}));
    for (const auto& entry : fs::directory_iterator(tree.root()))
        EXPECT_NE(entry.path().filename().string()[0], '.') << "a temporary file left: " << entry.path();

    // The JSON's figures are those of the CSV's timed calls (durations in us
    // with three decimals: 5e-7 ms of rounding each).
    const std::vector<CsvCall> calls = csv_calls(rows);
    std::vector<double> timed_ms;
    for (const CsvCall& c : calls)
        if (!c.warmup) timed_ms.push_back(c.duration_us / 1e3);
    // 7 timed calls on each of 2 threads make 14.
    ASSERT_EQ(timed_ms.size(), 14u);
    std::sort(timed_ms.begin(), timed_ms.end());
    double sum = 0;
    for (double v : timed_ms) sum += v;
    const json& per_call = lib["per_call_ms"];
    EXPECT_EQ(per_call["count"], 14);
    // 1e-6 ms holds the 5e-7 ms of rounding noted above.
    EXPECT_NEAR(per_call["min"].get<double>(), timed_ms.front(), 1e-6);
    EXPECT_NEAR(per_call["max"].get<double>(), timed_ms.back(), 1e-6);
    EXPECT_NEAR(per_call["mean"].get<double>(), sum / 14, 1e-6);
    for (const auto& [key, p] : {std::pair<const char*, double>{"p50", 50}, {"p90", 90}, {"p95", 95}, {"p99", 99}})
        EXPECT_NEAR(per_call[key].get<double>(), closest_ranks(timed_ms, p), 1e-6) << key;
    // Each call carries 5 images, so the mean per image is the mean per call over 5.
    EXPECT_NEAR(lib["per_image_ms_mean"].get<double>(), per_call["mean"].get<double>() / 5, 1e-12);

    // start_us counts microseconds: in each thread a call starts no sooner
    // than the one before it ended, and no call starts after the run ended.
    for (size_t i = 1; i < calls.size(); ++i) {
        // Threads' rows interleave, so only rows next to each other from the same thread are
        // compared.
        if (calls[i].thread != calls[i - 1].thread) continue;
        // 0.002 us of slack allows for the three-decimal rounding of the two values added.
        EXPECT_GE(calls[i].start_us, calls[i - 1].start_us + calls[i - 1].duration_us - 0.002) << "row " << i + 1;
    }
    // elapsed_us covers the whole process, so every call, measured from the run's start, must end
    // before it.
    for (const CsvCall& c : calls) EXPECT_LT(c.start_us + c.duration_us, elapsed_us) << c.thread << "," << c.call;
}

// The double busy-waits 400 +- 40 us per call, drawn from a fixed sequence:
// two copies of it are alike, and its slowed build takes 10% longer.
const std::string kDelay = "QVX_FAKE_BATCH_US=400,40";

TEST_F(PerfRun, ComparisonOfALibraryWithItselfFindsNoDifference)
{
    const RunResult r = perf({"--lib", kFake, "--lib", kFake, "--iterations", "300", "--batch", "2", "--json",
                              file("ab.json"), "--plot", file("ab.png")},
                             {kDelay});
    ASSERT_EQ(r.status, 0) << r.err;
    // The same path given twice is loaded a second time as a private copy.
    EXPECT_TRUE(has(r.out, "private copy")) << r.out;
    EXPECT_TRUE(has(r.out, "Verdict:    no difference detected")) << r.out;
    EXPECT_TRUE(has(r.out, "Noise:")) << r.out;
    const json c = read_json("ab.json")["comparison"];
    EXPECT_EQ(c["verdict"], "no difference detected");
    EXPECT_EQ(c["pairs"], 30);  // 300 calls of each in blocks of 10
    // 10000 is the default number of resamples, the one --help shows.
    EXPECT_EQ(c["resamples"], 10000);

    const cv::Mat png = cv::imread(file("ab.png"));
    // The comparison plot is 1200 x 900 pixels.
    EXPECT_EQ(png.cols, 1200);
    EXPECT_EQ(png.rows, 900);
}

TEST_F(PerfRun, EachThreadOfAnABRunDrawsItsOwnBlockOrder)
{
    // 200 calls per library per thread in blocks of 10 make 20 blocks of each, 40 blocks per
    // thread, with no warm-up calls to skip.
    const RunResult r = perf({"--lib", kFake, "--lib", kFake, "--threads", "2", "--iterations", "200", "--block", "10",
                              "--warmup", "0", "--csv", file("ab.csv")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Each thread's timed calls, one letter per block of 10.
    std::string blocks[2];
    std::string run[2];
    for (const CsvCall& c : csv_calls(qvx_test::split_lines(qvx_test::read_file(file("ab.csv"))))) {
        ASSERT_FALSE(c.warmup);
        ASSERT_TRUE(c.thread == 0 || c.thread == 1);
        run[c.thread] += c.library;
        // Each 10 calls of one thread form a block, which must call a single library.
        if (run[c.thread].size() == 10) {
            EXPECT_EQ(run[c.thread], std::string(10, run[c.thread][0])) << "a block mixes libraries";
            blocks[c.thread] += run[c.thread][0];
            run[c.thread].clear();
        }
    }
    for (const std::string& b : blocks) {
        ASSERT_EQ(b.size(), 40u);
        // Blocks come in pairs, one of A and one of B in either order, so the two blocks of each
        // pair differ.
        for (size_t k = 0; k < b.size(); k += 2) EXPECT_NE(b[k], b[k + 1]) << "pair " << k / 2 << " of " << b;
    }
    // Seeded with the seed plus the thread index: 20 pairs of two threads
    // never come out alike.
    EXPECT_NE(blocks[0], blocks[1]);
}

TEST_F(PerfRun, ComparisonFindsTheSlowerCopy)
{
    const RunResult r = perf({"--lib", kFake, "--lib", kSlow, "--iterations", "300", "--batch", "2", "--json",
                              file("ab.json")},
                             {kDelay});
    ASSERT_EQ(r.status, 0) << r.err;
    // B is the slowed build, so B must be found slower.
    EXPECT_TRUE(has(r.out, "Verdict:    B slower")) << r.out;
    const json c = read_json("ab.json")["comparison"];
    EXPECT_EQ(c["verdict"], "B slower");
    // The interval lies above 1, and the ratio of about 1.10 is the slowed build's 10%.
    EXPECT_GT(c["ci_low"].get<double>(), 1.0) << c;
    EXPECT_NEAR(c["ratio"].get<double>(), 1.10, 0.05) << c;
}

TEST_F(PerfRun, TooFewPairsAreInconclusiveWithStatusZero)
{
    const RunResult r = perf({"--lib", kFake, "--lib", kSlow, "--iterations", "50", "--batch", "2", "--json",
                              file("ab.json")},
                             {kDelay});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Verdict:    inconclusive: too few pairs")) << r.out;
    const json c = read_json("ab.json")["comparison"];
    EXPECT_EQ(c["verdict"], "inconclusive");
    // 50 calls each in blocks of 10 make 5 pairs, too few for a verdict, yet not a failure: status
    // 0.
    EXPECT_EQ(c["pairs"], 5);
}

TEST_F(PerfRun, ASignalEndsTheRunEarlyAndWhatWasMeasuredIsWritten)
{
    const struct {
        const char* signal;
        int status;
        const char* name;
    } cases[] = {{"INT", 130, "SIGINT"}, {"TERM", 143, "SIGTERM"}};
    for (const auto& c : cases) {
        // timeout sends the signal after 5 s of a 60 s run; with --preserve-status its status is
        // the tool's own: 128 + 2 for SIGINT (130), 128 + 15 for SIGTERM (143).
        const RunResult r = qvx_test::run_program(
            {"/usr/bin/timeout", "--preserve-status", "-s", c.signal, "5", QVX_PERF_BIN, "--lib", kFake, "--duration",
             "60", "--json", file("s.json"), "--csv", file("s.csv")},
            tree.workdir().string(), {"QVX_FAKE_BATCH_US=200"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(has(r.out, std::string("Ended early: stopped by ") + c.name)) << r.out;
        EXPECT_TRUE(has(r.err, "the run ended early")) << r.err;
        const json j = read_json("s.json");
        EXPECT_FALSE(j["complete"].get<bool>());
        EXPECT_FALSE(j["ok"].get<bool>());
        EXPECT_EQ(j["ended_early"], std::string("stopped by ") + c.name);
        const long calls = j["libraries"][0]["calls"].get<long>();
        EXPECT_GT(calls, 0);
        // The run stopped far short of its 60 s.
        EXPECT_LT(j["wall_s"].get<double>(), 30.0);
        // Every call is in the CSV: a header, one warm-up row, the timed rows.
        EXPECT_EQ(qvx_test::split_lines(qvx_test::read_file(file("s.csv"))).size(), static_cast<size_t>(calls) + 2);
    }
}

TEST_F(PerfRun, WorkersOfTheProjectsLibraryAndInputsRotatingThroughTheSlots)
{
    const fs::path dir = tree.images();
    // Five images of widths 16, 24, 32, 40 and 48.
    for (int k = 0; k < 5; ++k)
        qvx_test::write_file(dir / ("p" + std::to_string(k) + ".jpg"), qvx_test::person_jpeg(16 + 8 * k));
    const struct {
        std::vector<std::string> args;
        const char* batch;
        long iterations;
        int workers;
        const char* from;
        long timed;
    } cases[] = {
        {{"--workers", "3"}, "4", 1, 3, "QVX_THREADS", 4},  // inputs 0..3 of 5
        {{"--workers", "7"}, "2", 3, 2, "QVX_THREADS", 5},  // 0 1, 2 3, 4 0; never more workers than the batch
        {{}, "1", 9, 1, "cores", 5},                         // one per core, but one image a call
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--lib", kProject, "--images", dir.string(), "--batch", c.batch, "--warmup",
                                         "0", "--iterations", std::to_string(c.iterations), "--json", file("w.json")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // QVX_THREADS is set empty so the test's own environment cannot set the worker count.
        const RunResult r = perf(args, {"QVX_THREADS="});
        ASSERT_EQ(r.status, 0) << r.err;
        const json lib = read_json("w.json")["libraries"][0];
        EXPECT_EQ(lib["workers"], c.workers);
        EXPECT_EQ(lib["workers_from"], c.from);
        EXPECT_EQ(lib["images_timed"], c.timed);
        // stdout gives the same worker count as the JSON.
        EXPECT_TRUE(has(r.out, "workers " + std::to_string(c.workers) + " per handle")) << r.out;
    }
}

TEST_F(PerfRun, DurationRunAndPlotOfOneLibrary)
{
    // 0.3 s of calls at 100 us each leaves room for far more than the 10 calls checked below.
    const RunResult r = perf({"--lib", kFake, "--duration", "0.3", "--plot", file("one.png"), "--json",
                              file("d.json")},
                             {"QVX_FAKE_BATCH_US=100"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "0.3 s of calls")) << r.out;
    const json j = read_json("d.json");
    // A run by duration has no iteration count, so it is written as null.
    EXPECT_TRUE(j["settings"]["iterations"].is_null());
    EXPECT_EQ(j["settings"]["duration_s"], 0.3);
    EXPECT_GT(j["libraries"][0]["calls"].get<long>(), 10);
    // The wall time covers at least the 0.3 s of calls.
    EXPECT_GE(j["wall_s"].get<double>(), 0.3);

    ASSERT_EQ(r.status, 0) << r.err;
    const cv::Mat png = cv::imread(file("one.png"));
    EXPECT_EQ(png.cols, 1200);
    EXPECT_EQ(png.rows, 900);
    // One library's plot leaves no data file beside it.
    EXPECT_FALSE(fs::exists(file("one.png") + ".data.csv"));
}

}  // namespace
