// Every program that calls a library, against a library that misbehaves in
// each way a new drop can (misbehaving_quorvix.cpp): the exit status, the
// one line that says what happened, and how much of what was measured before
// it was kept.
#include <fnmatch.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "e2e_util.h"
#include "results_db.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qvx_test::RunResult;

enum class Tool { test, report, accuracy, conform, record, compare, perf, perf_ab, perf_sweep, perf_open };

const char* tool_name(Tool t)
{
    switch (t) {
    case Tool::test: return "qvx_test";
    case Tool::report: return "qvx_report";
    case Tool::accuracy: return "accuracy";
    case Tool::conform: return "conform";
    case Tool::record: return "record";
    case Tool::compare: return "compare";
    case Tool::perf: return "qvx_perf";
    case Tool::perf_ab: return "qvx_perf_ab";
    case Tool::perf_sweep: return "qvx_perf_sweep";
    case Tool::perf_open: return "qvx_perf_rate";
    }
    return "?";
}

const std::string kLib = QVX_MISBEHAVING_DIR "/libquorvix.so";

struct Case {
    Tool tool;
    const char* misbehave;  // QVX_MISBEHAVE
    int status;
    // The line that says what happened (fnmatch pattern, {lib} and {dir}
    // replaced): for qvx_eval its stderr line, for the harness its last
    // line of output, for conform its count line. "": not checked.
    std::string line;
    // Rows scored, cost lines, report blocks, checks passed, images recorded,
    // images in both recordings, timed calls (of every point of a sweep),
    // images answered (open loop); -1: no JSON written.
    long kept;
};

void PrintTo(const Case& c, std::ostream* os) { *os << tool_name(c.tool) << " " << c.misbehave; }

std::string replaced(std::string s, const std::string& from, const std::string& to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    return s;
}

long count_lines_starting(const std::string& text, const std::string& prefix)
{
    long n = 0;
    for (const std::string& l : qvx_test::split_lines(text)) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

// Whether some line of text matches the pattern.
bool has_line(const std::string& text, const std::string& pattern)
{
    for (const std::string& l : qvx_test::split_lines(text))
        if (fnmatch(pattern.c_str(), l.c_str(), 0) == 0) return true;
    return false;
}

class Misbehaving : public testing::TestWithParam<Case> {};

TEST_P(Misbehaving, EndsWithOneLineAndKeepsWhatWasMeasured)
{
    const Case& c = GetParam();
    const std::vector<std::string> env = {std::string("QVX_MISBEHAVE=") + c.misbehave};
    RunResult run;
    long kept = 0;
    std::string where;  // the text the line is looked for in
    if (c.tool == Tool::test || c.tool == Tool::report) {
        const bool report = c.tool == Tool::report;
        qvx_test::ScratchTree tree = report ? qvx_test::ScratchTree(fs::path(QVX_REPORT_TEST_ROOT)) : qvx_test::ScratchTree();
        for (int i = 0; i < 10; ++i) qvx_test::write_file(tree.images() / (std::to_string(i) + ".jpg"), qvx_test::person_jpeg(64));
        qvx_test::write_file(tree.images() / "RC_75547.jpg", qvx_test::person_jpeg(64));
        std::vector<std::string> e = env;
        e.push_back("LD_LIBRARY_PATH=" QVX_MISBEHAVING_DIR);
        run = qvx_test::run_program({report ? QVX_REPORT_E2E_BIN : QVX_TEST_BIN}, tree.workdir().string(), e);
        kept = report ? count_lines_starting(run.out, tree.images().string()) : count_lines_starting(run.out, "qvx_batch cost= ");
        const std::vector<std::string> lines = qvx_test::split_lines(run.out);
        where = lines.empty() ? "" : lines.back();
    } else {
        qvx_test::ScratchTree tree;
        const fs::path dir = tree.root();
        const std::string json_file = (dir / "r.json").string();
        const bool perf = c.tool == Tool::perf || c.tool == Tool::perf_ab || c.tool == Tool::perf_sweep ||
                          c.tool == Tool::perf_open;
        std::vector<std::string> args = {perf ? QVX_PERF_BIN : QVX_EVAL_BIN};
        if (c.tool == Tool::perf_open) {
            // One image every 100 ms, each in a call of its own after 1
            // warm-up call: call N answers image N - 2, and each record
            // reaches the tool's process long before the next image is due.
            // Each call holds 1 image of the 4 its slots have room for, so a
            // write past that image must still reach the guard.
            args.insert(args.end(), {"--rate", "10", "--arrival", "constant", "--duration", "1", "--batch", "4",
                                     "--call-timeout", "1"});
        } else if (c.tool == Tool::perf_sweep) {
            // Two points of 1 warm-up and 20 timed calls: calls 1-21, then 22-42.
            args.insert(args.end(), {"--batch", "1,2", "--iterations", "20", "--call-timeout", "1"});
        } else if (perf) {
            // 1 warm-up call, then 100 timed: call N of a handle is its N-th.
            args.insert(args.end(), {"--iterations", "100", "--call-timeout", "1"});
            if (c.tool == Tool::perf_ab) args.insert(args.end(), {"--lib", kLib});
        } else if (c.tool == Tool::accuracy || c.tool == Tool::record || c.tool == Tool::compare) {
            // Five images, one call each: call k is row k, image k.
            fs::create_directory(dir / "img");
            for (const char* name : {"a", "b", "c", "d", "e"})
                cv::imwrite((dir / "img" / (std::string(name) + ".png")).string(), cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3)));
            qvx_test::write_file(dir / "img/labels.csv", "file,hair\na.png,0\nb.png,0\nc.png,0\nd.png,0\ne.png,0\n");
            if (c.tool == Tool::accuracy)
                args.insert(args.end(), {"accuracy", "--labels", (dir / "img/labels.csv").string()});
            else if (c.tool == Tool::record)
                args.insert(args.end(), {"record", "--images", (dir / "img").string(), "--process", "--out",
                                         (dir / "r.db").string()});
            else
                args.insert(args.end(), {"compare", "--lib", kLib, "--images", (dir / "img").string(), "--process"});
            args.insert(args.end(), {"--call-timeout", "1"});
        } else {
            // A hang: one check that hangs, with a short limit.
            const bool hang = std::string(c.misbehave).rfind("hang", 0) == 0;
            args.insert(args.end(), {"conform", "--timeout", hang ? "2" : "30"});
            if (hang)
                for (const char* skip : {"determinism", "batch_equals_process", "no_overrun", "input_untouched", "two_threads"})
                    args.insert(args.end(), {"--skip", skip});
        }
        args.insert(args.end(), {"--lib", kLib});
        if (c.tool != Tool::record) args.insert(args.end(), {"--json", json_file});
        run = qvx_test::run_program(args, dir.string(), env);
        kept = -1;
        if (fs::exists(json_file)) {
            const json j = json::parse(qvx_test::read_file(json_file));
            if (c.tool == Tool::perf_open) {
                kept = j["open_loop"]["answered"].get<long>();
            } else if (c.tool == Tool::perf_sweep) {
                kept = 0;
                for (const json& point : j["points"])
                    for (const json& lib : point["libraries"]) kept += lib["calls"].get<long>();
            } else if (perf) {
                kept = 0;
                for (const json& lib : j["libraries"]) kept += lib["calls"].get<long>();
            } else if (c.tool == Tool::compare) {
                kept = j["in_both"].get<long>();
            } else {
                kept = c.tool == Tool::accuracy ? j["scored"].get<long>() : j["passed"].get<long>();
            }
        }
        if (c.tool == Tool::record) {
            long recorded = -1;
            for (const std::string& l : qvx_test::split_lines(run.out))
                if (l.rfind("recorded ", 0) == 0) recorded = std::stol(l.substr(9));
            kept = recorded;
        }
        if (c.tool == Tool::conform) {
            const std::vector<std::string> lines = qvx_test::split_lines(run.out);
            where = lines.empty() ? "" : lines.back();
        } else {
            where = run.err;
        }
        const std::string pattern = replaced(replaced(c.line, "{lib}", kLib), "{dir}", dir.string());
        if (!c.line.empty()) {
            EXPECT_TRUE(has_line(where, pattern)) << "no line like\n" << pattern << "\nin\n" << where;
        }
    }
    EXPECT_EQ(run.status, c.status) << run.out.substr(run.out.size() > 2000 ? run.out.size() - 2000 : 0) << run.err;
    if ((c.tool == Tool::test || c.tool == Tool::report) && !c.line.empty()) {
        EXPECT_TRUE(has_line(where, c.line)) << "last line: " << where;
    }
    EXPECT_EQ(kept, c.kept) << run.err;
}

const std::string kCrashed = "the library crashed (signal 11, Segmentation fault)";

// A worker that dies leaves qvx_perf's outputs as a run that ended early:
// the older JSON replaced by one that says so, the CSV of every call
// received, and none of the worker's temporary files beside them.
TEST(PerfWorkerDies, WritesWhatWasReceivedMarkedAsEndedEarly)
{
    struct Case {
        const char* misbehave;
        const char* line;    // fnmatch pattern of ended_early
        long timed;          // timed calls kept: the blocks before the one holding the call
        long rows;           // CSV rows: those and the warm-up call
    };
    const Case cases[] = {
        {"crash:50", "the library crashed (signal 11, *) during qvx_batch call 50 (library *)", 40, 41},
        {"hang:25", "qvx_batch call 25 did not return within 1 s (library *; killed, see --call-timeout)", 20, 21},
        {"crash:1", "the library crashed (signal 11, *) during qvx_batch call 1 (library *)", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.misbehave);
        qvx_test::ScratchTree tree;
        const fs::path dir = tree.root() / "out";
        fs::create_directory(dir);
        qvx_test::write_file(dir / "r.json", "{\"ok\": true}\n");
        const RunResult run = qvx_test::run_program(
            {QVX_PERF_BIN, "--lib", kLib, "--iterations", "100", "--call-timeout", "1", "--json", (dir / "r.json").string(),
             "--csv", (dir / "r.csv").string()},
            tree.root().string(), {std::string("QVX_MISBEHAVE=") + c.misbehave});
        EXPECT_EQ(run.status, 1) << run.err;
        const json j = json::parse(qvx_test::read_file(dir / "r.json"));
        EXPECT_EQ(j["complete"], false);
        EXPECT_EQ(j["ok"], false);
        EXPECT_EQ(fnmatch(c.line, j["ended_early"].get<std::string>().c_str(), 0), 0) << j["ended_early"];
        EXPECT_EQ(j["libraries"][0]["calls"], c.timed);
        const std::vector<std::string> rows = qvx_test::split_lines(qvx_test::read_file(dir / "r.csv"));
        EXPECT_EQ(static_cast<long>(rows.size()) - 1, c.rows);
        EXPECT_NE(run.out.find("Ended early: "), std::string::npos) << run.out;
        std::vector<std::string> files;
        for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path().filename().string());
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, (std::vector<std::string>{"r.csv", "r.json"}));
    }
}

// The same for the open loop: a run keeps the images answered before the
// call that crashed (summary, JSON replacing an older one, page, stored
// run); a search keeps the steps that finished and names the one (or the
// capacity probe) it ended in.
TEST(PerfWorkerDies, AnOpenLoopKeepsWhatWasAnsweredAndASearchItsFinishedSteps)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* misbehave;
        long answered;      // a run: images answered
        long steps;         // a search: steps kept (-1: a run)
        int ended_in_step;  // a search: the step it ended in (0: the probe)
        const char* said;   // a line on stdout (a glob)
    };
    // Every image in a call of its own, after 1 warm-up call. The run: one
    // image every 100 ms, call 5 is image 3's. The search: steps of 40
    // images (at p50), from 200 images/s; call 60 is the 19th of step 2,
    // whose rate is 400 images/s, or 100 on a machine too busy to keep up
    // with step 1. Without --rate, the probe (20 images at once) holds call 5.
    const std::vector<std::string> search = {"--latency-budget", "50", "--percentile", "50", "--duration", "0.1",
                                             "--arrival", "constant"};
    std::vector<std::string> from_200 = search;
    from_200.insert(from_200.end(), {"--rate", "200"});
    const Case cases[] = {
        {"run", {"--rate", "10", "--arrival", "constant", "--duration", "1"}, "crash:5", 3, -1, -1, "Open loop*"},
        {"search", from_200, "crash:60", 0, 1, 2,
         "Step 2 (*00.0 images/s) did not finish: the run ended in it"},
        {"probe", search, "crash:5", 0, 0, 0, "The capacity probe did not finish: the run ended in it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvx_test::ScratchTree tree;
        const fs::path dir = tree.root() / "out";
        fs::create_directory(dir);
        qvx_test::write_file(dir / "r.json", "{\"ok\": true}\n");
        std::vector<std::string> args = {QVX_PERF_BIN,         "--lib", kLib, "--batch", "1", "--call-timeout", "1",
                                         "--json",             (dir / "r.json").string(),
                                         "--html",             (dir / "r.html").string(),
                                         "--db",               (dir / "r.db").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult run = qvx_test::run_program(args, tree.root().string(), {std::string("QVX_MISBEHAVE=") + c.misbehave});
        const std::string line = "the library crashed (signal 11, *) during qvx_batch call " +
                                 std::string(c.misbehave).substr(6) + " (library *)";
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(has_line(run.err, "qvx_perf: " + line)) << run.err;
        EXPECT_EQ(qvx_test::split_lines(run.err).size(), 1u) << run.err;
        const json j = json::parse(qvx_test::read_file(dir / "r.json"));
        EXPECT_EQ(j["complete"], false);
        EXPECT_EQ(j["ok"], false);
        EXPECT_EQ(fnmatch(line.c_str(), j["ended_early"].get<std::string>().c_str(), 0), 0) << j["ended_early"];
        if (c.steps < 0) {
            const json& o = j["open_loop"];
            EXPECT_EQ(o["answered"], c.answered);
            EXPECT_EQ(o["failed"], 0);
            // Every image that had arrived is accounted for: the one in the
            // crashed call and those behind it as unanswered.
            EXPECT_EQ(o["answered"].get<long>() + o["unanswered"].get<long>(), o["offered"].get<long>()) << o;
        } else {
            const json& b = j["latency_budget"];
            ASSERT_EQ(b["steps"].size(), static_cast<size_t>(c.steps)) << b;
            for (const json& step : b["steps"]) {
                EXPECT_EQ(step["offered"], 40);
                EXPECT_EQ(step["answered"], 40);
            }
            EXPECT_EQ(b["ended_in_step"], c.ended_in_step);
        }
        EXPECT_NE(run.out.find("Ended early: "), std::string::npos) << run.out;
        EXPECT_TRUE(has_line(run.out, c.said)) << run.out;
        EXPECT_NE(qvx_test::read_file(dir / "r.html").find("This run ended early"), std::string::npos);
        std::vector<std::string> files;
        for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path().filename().string());
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, (std::vector<std::string>{"r.db", "r.html", "r.json"}));
        qvx::driver::ResultsDb db((dir / "r.db").string(), true);
        const std::vector<qvx::driver::StoredRun> stored = db.runs();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].exit_status, 1);
        EXPECT_EQ(fnmatch(line.c_str(), stored[0].ended.c_str(), 0), 0) << stored[0].ended;
    }
}

// SIGINT or SIGTERM while the library hangs in call 3 (no call timeout):
// the run stops, the two images answered before are reported and written,
// and the exit status is 128 + the signal.
TEST(EvalStopSignal, EndsTheRunKeepingWhatWasAnswered)
{
    struct Case {
        const char* sub;
        const char* signal;
        int status;
        const char* name;
    };
    for (const Case& c : {Case{"accuracy", "INT", 130, "SIGINT"}, Case{"record", "TERM", 143, "SIGTERM"}}) {
        SCOPED_TRACE(c.sub);
        qvx_test::ScratchTree tree;
        const fs::path dir = tree.root();
        for (const char* name : {"a", "b", "c", "d", "e"})
            cv::imwrite((dir / (std::string(name) + ".png")).string(), cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3)));
        qvx_test::write_file(dir / "labels.csv", "file,hair\na.png,0\nb.png,0\nc.png,0\nd.png,0\ne.png,0\n");
        // The signal is sent once the hang has begun (the double creates the
        // mark), not after a fixed time a loaded machine may not keep.
        const std::string mark = (dir / "hanging").string();
        std::vector<std::string> args = {
            "/bin/sh", "-c",
            std::string("\"$@\" & p=$!; i=0; while [ ! -e '") + mark +
                "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done; kill -s " + c.signal + " $p; wait $p",
            "sh", QVX_EVAL_BIN, c.sub, "--lib", kLib, "--call-timeout", "0"};
        if (std::string(c.sub) == "accuracy")
            args.insert(args.end(), {"--labels", (dir / "labels.csv").string(), "--json", (dir / "r.json").string()});
        else
            args.insert(args.end(), {"--images", dir.string(), "--process", "--out", (dir / "r.db").string()});
        const RunResult run = qvx_test::run_program(args, dir.string(), {"QVX_MISBEHAVE=hang:3", "QVX_MISBEHAVE_MARK=" + mark});
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_TRUE(has_line(run.err, std::string("qvx_eval: *stopped by ") + c.name + " during qvx_process call 3 (library " +
                                          kLib + ")*"))
            << run.err;
        if (std::string(c.sub) == "accuracy")
            EXPECT_EQ(json::parse(qvx_test::read_file(dir / "r.json"))["scored"], 2);
        else
            EXPECT_TRUE(has_line(run.out, "recorded 2 images in * s to *")) << run.out;
    }
}

// A signal that comes before the run starts (here already pending, and
// blocked, when the tool starts) ends it with one line saying so and
// 128 + the signal; nothing is written.
TEST(StopSignal, BeforeTheRunStartsIsNamedInOneLine)
{
    qvx_test::ScratchTree tree;
    const fs::path dir = tree.root();
    cv::imwrite((dir / "a.png").string(), cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3)));
    qvx_test::write_file(dir / "labels.csv", "file,hair\na.png,0\n");
    const std::string out = (dir / "out.json").string(), answers = (dir / "a.qvxa").string();
    const struct {
        std::vector<std::string> args;
        int signal;
        const char* line;
    } cases[] = {
        {{QVX_PERF_BIN, "--lib", kLib, "--iterations", "5", "--json", out}, SIGTERM,
         "qvx_perf: stopped by SIGTERM before the run started\n"},
        {{QVX_EVAL_BIN, "record", "--lib", kLib, "--images", dir.string(), "--out", answers}, SIGINT,
         "qvx_eval: stopped by SIGINT before the run started\n"},
        {{QVX_EVAL_BIN, "accuracy", "--lib", kLib, "--labels", (dir / "labels.csv").string(), "--json", out}, SIGTERM,
         "qvx_eval: stopped by SIGTERM before the run started\n"},
        {{QVX_EVAL_BIN, "conform", "--lib", kLib, "--json", out}, SIGINT,
         "qvx_eval: stopped by SIGINT before the run started\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        sigset_t one, before;
        sigemptyset(&one);
        sigaddset(&one, c.signal);
        pthread_sigmask(SIG_BLOCK, &one, &before);
        std::vector<std::string> args = {"/bin/sh", "-c", "kill -s " + std::string(c.signal == SIGINT ? "INT" : "TERM") +
                                                              " $$; exec \"$@\"",
                                         "sh"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult run = qvx_test::run_program(args, dir.string(), {});
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        EXPECT_EQ(run.status, 128 + c.signal) << run.err;
        EXPECT_EQ(run.err, c.line);
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(fs::exists(out));
        EXPECT_FALSE(fs::exists(answers));
    }
}

INSTANTIATE_TEST_SUITE_P(
    ToolsByDoubles, Misbehaving,
    testing::Values(
        // The harness runs in process: a crash ends it, but what it printed
        // before stays; an exit() is named, and the status is 1. A write of
        // one whole result past the array (its first byte zero) lands in the
        // guard and ends the run after that call, before its cost or block.
        Case{Tool::test, "crash:50", 128 + 11, "qvx_batch cost= *", 49},
        Case{Tool::test, "exit:0", 1, "the library exited with status 0 during qvx_init", 0},
        Case{Tool::test, "overrun:3", 1, "qvx_batch call 3 wrote past its 20 results (byte 0 behind the last one was changed)", 2},
        Case{Tool::test, "lockthread", 0, "", 1000},
        Case{Tool::report, "crash:3", 128 + 11, "*", 2},
        Case{Tool::report, "exit:0", 1, "the library exited with status 0 during qvx_init", 0},
        Case{Tool::report, "overrun:3", 1, "qvx_process call 3 wrote past its 1 result (byte 0 behind the last one was changed)", 2},
        Case{Tool::report, "lockthread", 0, "", 10},
        // accuracy: rows 1 and 2 are scored before call 3 misbehaves.
        Case{Tool::accuracy, "crash:3", 1, "qvx_eval: " + kCrashed + " during qvx_process call 3 (library {lib})", 2},
        Case{Tool::accuracy, "hang:3", 1,
             "qvx_eval: qvx_process call 3 did not return within 1 s (library {lib}; killed, see --call-timeout)", 2},
        Case{Tool::accuracy, "exit:0", 1, "qvx_eval: the library exited with status 0 during qvx_init (library {lib})", -1},
        Case{Tool::accuracy, "exit:3", 1, "qvx_eval: the library exited with status 3 during qvx_init (library {lib})", -1},
        Case{Tool::accuracy, "overrun:3", 1,
             "qvx_eval: qvx_process call 3 wrote past its 1 result (byte 0 behind the last one was changed) on "
             "{dir}/img/c.png (line 4) (library {lib})",
             2},
        // 8 MiB a call over the 4 calls after the first: about 32 MiB.
        Case{Tool::accuracy, "leak:8", 0, "qvx_eval: warning: the library's process grew by 3? MiB over 4 calls (*", 5},
        Case{Tool::accuracy, "lockthread", 0, "", 5},
        // conform: every check in a worker of its own that loads the library
        // after its fork. A crash or exit fails the checks that call; the
        // load-time thread's lock is never held across a fork.
        Case{Tool::conform, "crash:1", 1, "10 checks: 4 passed, 6 failed, 0 skipped", 4},
        Case{Tool::conform, "hang:1", 1, "10 checks: 4 passed, 1 failed, 5 skipped", 4},
        Case{Tool::conform, "exit:0", 1, "10 checks: 1 passed, 2 failed, 7 skipped", 1},
        Case{Tool::conform, "overrun:1", 1, "10 checks: 9 passed, 1 failed, 0 skipped", 9},
        Case{Tool::conform, "leak:1", 0, "10 checks: 10 passed, 0 failed, 0 skipped", 10},
        Case{Tool::conform, "lockthread", 0, "10 checks: 10 passed, 0 failed, 0 skipped", 10},
        // record (one qvx_process call per image) and compare (both
        // libraries recorded so): the images answered before the call that
        // misbehaved are kept, and the line says where it stopped.
        Case{Tool::record, "crash:3", 1,
             "qvx_eval: " + kCrashed + " during qvx_process call 3 (library {lib}) on c.png; 2 of 5 images recorded", 2},
        Case{Tool::record, "hang:3", 1,
             "qvx_eval: qvx_process call 3 did not return within 1 s (library {lib}; killed, see --call-timeout) on "
             "c.png; 2 of 5 images recorded",
             2},
        Case{Tool::record, "exit:0", 1, "qvx_eval: the library exited with status 0 during qvx_init (library {lib})", 0},
        Case{Tool::record, "overrun:3", 1,
             "qvx_eval: qvx_process call 3 wrote past its 1 result (byte 0 behind the last one was changed) on c.png "
             "(library {lib}); 2 of 5 images recorded",
             2},
        Case{Tool::record, "lockthread", 0, "", 5},
        Case{Tool::compare, "crash:3", 1,
             "qvx_eval: " + kCrashed + " during qvx_process call 3 (library {lib}) on c.png; 2 of 5 images recorded", 2},
        Case{Tool::compare, "exit:0", 1, "qvx_eval: the library exited with status 0 during qvx_init (library {lib})", 0},
        // qvx_perf: the run in a worker that sends each block of records as
        // it is done. 1 warm-up call, then blocks of 10 timed ones: call 50
        // is in the fifth block, so the four before it are kept and
        // written, marked as ended early. Ended in qvx_init, nothing was
        // measured, and the JSON says so.
        Case{Tool::perf, "crash:50", 1, "qvx_perf: " + kCrashed + " during qvx_batch call 50 (library {lib})", 40},
        Case{Tool::perf, "hang:50", 1,
             "qvx_perf: qvx_batch call 50 did not return within 1 s (library {lib}; killed, see --call-timeout)", 40},
        Case{Tool::perf, "exit:0", 1, "qvx_perf: the library exited with status 0 during qvx_init (library {lib})", 0},
        // Found in the worker itself: the run ends there, and the blocks
        // finished before the one holding call 50 are kept.
        Case{Tool::perf, "overrun:50", 1,
             "qvx_perf: the run ended early: a measuring thread failed (thread 0: qvx_batch call 50 wrote past its 20 "
             "results (byte 0 behind the last one was changed) (library {lib}))*",
             40},
        Case{Tool::perf, "leak:1", 0, "", 100},
        Case{Tool::perf, "lockthread", 0, "", 100},
        Case{Tool::perf_ab, "exit:7", 1,
             "qvx_perf: the library exited with status 7 during qvx_init (libraries {lib}, {lib})", 0},
        // B is a private copy of A, counting its own calls: whichever copy
        // makes its call 50 first (the 9th of its fifth block) crashes, and
        // the four pairs of blocks before are kept.
        Case{Tool::perf_ab, "crash:50", 1, "qvx_perf: " + kCrashed + " during qvx_batch call 50 (library {lib})", 80},
        Case{Tool::perf_ab, "lockthread", 0, "", 200},
        // A sweep: the first point whole (the double's calls 1-21); the
        // second point's first block (its handle's calls 2-11, the double's
        // 23-32) holds the double's call 30, its handle's 9th, and is lost.
        Case{Tool::perf_sweep, "crash:30", 1, "qvx_perf: " + kCrashed + " during qvx_batch call 9 (library {lib})", 20},
        // The open loop: images 0-2 answered by calls 2-4 are kept; call 5
        // (image 3) misbehaves.
        Case{Tool::perf_open, "crash:5", 1, "qvx_perf: " + kCrashed + " during qvx_batch call 5 (library {lib})", 3},
        Case{Tool::perf_open, "hang:5", 1,
             "qvx_perf: qvx_batch call 5 did not return within 1 s (library {lib}; killed, see --call-timeout)", 3},
        Case{Tool::perf_open, "exitcall:5", 1,
             "qvx_perf: the library exited with status 0 during qvx_batch call 5 (library {lib})", 3},
        Case{Tool::perf_open, "exit:0", 1, "qvx_perf: the library exited with status 0 during qvx_init (library {lib})", 0},
        Case{Tool::perf_open, "overrun:5", 1,
             "qvx_perf: the run ended early: a measuring thread failed (thread 0: qvx_batch call 5 wrote past its 1 "
             "result (byte 0 behind the last one was changed) (library {lib}))*",
             3},
        Case{Tool::perf_open, "lockthread", 0, "", 10}),
    [](const testing::TestParamInfo<Case>& info) {
        std::string name = std::string(tool_name(info.param.tool)) + "_" + info.param.misbehave;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

}  // namespace
