// qvx_perf --watch end to end: the unhealthy double, one misbehaviour per
// run, each reported as such, and the project's library reported healthy.
// The doubles' rates are fast (calls of 50 us, so up to 20 000 a second; a
// leak of 256 bytes a call, a thread or a file every 1000 calls, 10% slower
// each second) so that 8 s runs sampled every 50 ms decide; only verdicts
// and counts are asserted. At that rate the call records qvx_perf keeps grow
// by several hundred MB an hour: the "none" row shows they are not taken
// for the library's memory.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_util.h"

namespace {

using qvx_test::run_program;

struct Row {
    const char* name;
    const char* lib;         // "unhealthy" or "project"
    std::vector<std::string> env;
    std::vector<std::string> flags;
    // Verdicts asked of memory, threads, descriptors and drift; "" leaves
    // one unchecked, "!x" asks for anything but x.
    const char *memory, *threads, *fds, *drift;
    bool answers_change;
    int status;
};

const Row kRows[] = {
    {"none", "unhealthy", {}, {"--fail-on-leak", "--fail-on-drift"}, "flat", "flat", "flat", "!slower", false, 0},
    {"leak", "unhealthy", {"QVX_HEALTH_LEAK_BYTES=256"}, {"--fail-on-leak"}, "grows", "flat", "flat", "", false, 1},
    {"thread", "unhealthy", {"QVX_HEALTH_THREAD_EVERY=1000"}, {"--fail-on-leak"}, "", "grows", "flat", "", false, 1},
    {"file", "unhealthy", {"QVX_HEALTH_FD_EVERY=1000"}, {"--fail-on-leak"}, "flat", "flat", "grows", "", false, 1},
    {"slowdown", "unhealthy", {"QVX_HEALTH_SLOWDOWN_PCT_PER_MIN=600"}, {"--fail-on-drift"}, "flat", "flat", "flat",
     "slower", false, 1},
    // A changed answer fails the run without any --fail-on flag.
    {"answer", "unhealthy", {"QVX_HEALTH_CHANGE_AFTER=15000"}, {}, "flat", "flat", "flat", "", true, 1},
    // The project's library spreads a batch over every core, so its latency
    // follows the machine's load (other tests starting and ending): its drift
    // is not asserted here. Its memory must never read as growing; on a loaded
    // machine 8 s may be too short to call it flat, and "inconclusive" is then
    // the honest answer.
    {"project", "project", {}, {"--fail-on-leak"}, "!grows", "flat", "flat", "", false, 0},
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class Watched : public ::testing::TestWithParam<Row> {};

void expect_verdict(const nlohmann::json& j, const char* want, const std::string& what)
{
    const std::string got = j.at("verdict");
    if (want[0] == '\0') return;
    if (want[0] == '!')
        EXPECT_NE(got, want + 1) << what << ": " << j.dump();
    else
        EXPECT_EQ(got, want) << what << ": " << j.dump();
}

TEST_P(Watched, EachMisbehaviourIsReportedAsSuch)
{
#ifdef QVX_SANITIZED
    // The sanitizer's allocator holds freed memory back (its quarantine), so
    // resident memory grows with any allocation: not the library's.
    GTEST_SKIP() << "resident memory figures mean nothing under the sanitizer";
#endif
    const Row& r = GetParam();
    qvx_test::ScratchTree tree;
    const std::string json = (tree.root() / "run.json").string();
    const std::string lib = std::string(r.lib == std::string("project") ? QVX_LIB_DIR : QVX_UNHEALTHY_DIR) +
                            "/libquorvix.so";
    std::vector<std::string> argv = {QVX_PERF_BIN, "--lib", lib, "--batch", "2", "--duration", "8",
                                     "--watch", "--sample-every", "0.05", "--check-every", "0.5",
                                     // 100 MB an hour is 220 kB over these 8 s: well above a page's noise.
                                     "--leak-threshold", "100", "--json", json};
    argv.insert(argv.end(), r.flags.begin(), r.flags.end());
    std::vector<std::string> env = {"QVX_HEALTH_US=50"};
    env.insert(env.end(), r.env.begin(), r.env.end());
    const qvx_test::RunResult run = run_program(argv, tree.workdir().string(), env);
    EXPECT_EQ(run.status, r.status) << run.err;

    const nlohmann::json h = nlohmann::json::parse(qvx_test::read_file(json)).at("health");
    expect_verdict(h.at("memory"), r.memory, "memory");
    expect_verdict(h.at("threads"), r.threads, "threads");
    expect_verdict(h.at("fds"), r.fds, "fds");
    expect_verdict(h.at("latency_drift"), r.drift, "drift");
    EXPECT_EQ(h.at("error"), "");
    EXPECT_EQ(h.at("series").at("rows").size(), h.at("samples").get<size_t>());

    const nlohmann::json& a = h.at("answers");
    EXPECT_TRUE(a.at("checked"));
    EXPECT_GE(a.at("checks").get<long>(), 10);  // every 0.5 s for 8 s, the reference apart
    EXPECT_EQ(a.at("differences").get<long>() > 0, r.answers_change) << a.dump();
    if (r.answers_change) {
        const nlohmann::json& first = a.at("first").at(0);
        EXPECT_GT(first.at("call").get<long>(), 15000);
        EXPECT_EQ(first.at("slot"), 1);
        EXPECT_EQ(first.at("field"), "results[1].res_objs[5].res_index");
        EXPECT_NE(run.err.find("answer checks differ"), std::string::npos) << run.err;
    }
    // The summary says the same in words.
    EXPECT_NE(run.out.find("Health (sampled every 0.05 s"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  memory:       start "), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Rows, Watched, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// Without --watch a short run is not watched; a sampling period of 0 is bad
// usage.
TEST(WatchedNot, OffByDefaultForShortRunsAndRefusedValues)
{
    qvx_test::ScratchTree tree;
    const std::string json = (tree.root() / "run.json").string();
    const std::string lib = std::string(QVX_UNHEALTHY_DIR) + "/libquorvix.so";
    const qvx_test::RunResult plain =
        run_program({QVX_PERF_BIN, "--lib", lib, "--iterations", "50", "--json", json}, tree.workdir().string(), {});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_FALSE(nlohmann::json::parse(qvx_test::read_file(json)).contains("health"));
    EXPECT_EQ(plain.out.find("Health"), std::string::npos);

    const qvx_test::RunResult bad =
        run_program({QVX_PERF_BIN, "--lib", lib, "--watch", "--sample-every", "0"}, tree.workdir().string(), {});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--sample-every"), std::string::npos) << bad.err;
}

}  // namespace
