// qvx_perf --rate and --latency-budget run as a user runs them, against the
// test double with calls of a fixed time. Nothing here asserts a time: only
// what follows from the arrivals and the double's capacity (a library whose
// calls take 1 ms each answers at most 1000 single images a second, however
// the machine behaves).
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_util.h"
#include "perf_fixture.h"

namespace {

using nlohmann::json;
using qvx_test::RunResult;

const std::string kFake = QVX_FAKE_LIB_DIR "/libquorvix.so";

class OpenLoopRun : public qvx_test::PerfFixture {};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(OpenLoopRun, BadValuesAndCombinationsAreOneLineNamingTheOption)
{
    const std::string out = file("out");
    const struct {
        std::vector<std::string> args;
        const char* names;
    } cases[] = {
        {{"--rate", "0"}, "--rate"},
        {{"--rate", "-5"}, "--rate"},
        {{"--rate", "fast"}, "--rate"},
        {{"--rate", "2e7"}, "--rate"},
        {{"--rate", "2000000", "--duration", "10"}, "--rate"},  // more images than one run holds
        {{"--rate", "100", "--arrival", "uniform"}, "--arrival"},
        {{"--rate", "100", "--max-delay", "-1"}, "--max-delay"},
        {{"--rate", "100", "--max-delay", "70000"}, "--max-delay"},
        {{"--latency-budget", "0"}, "--latency-budget"},
        {{"--latency-budget", "soon"}, "--latency-budget"},
        {{"--latency-budget", "5", "--percentile", "100"}, "--percentile"},
        {{"--latency-budget", "5", "--percentile", "0.5"}, "--percentile"},
        {{"--latency-budget", "5", "--percentile", "99.999"}, "--percentile"},
        {{"--arrival", "constant"}, "--arrival"},  // without an open loop
        {{"--max-delay", "1"}, "--max-delay"},
        {{"--rate", "100", "--percentile", "90"}, "--percentile"},  // without a budget
        {{"--rate", "100", "--lib", kFake, "--lib", kFake}, "--rate"},
        {{"--latency-budget", "5", "--lib", kFake, "--lib", kFake}, "--latency-budget"},
        {{"--rate", "100", "--iterations", "5"}, "--iterations"},
        {{"--rate", "100", "--watch"}, "--watch"},
        {{"--rate", "100", "--fail-on-leak"}, "--fail-on-leak"},
        {{"--rate", "100", "--csv", out}, "--csv"},
        {{"--latency-budget", "5", "--plot", out + ".png"}, "--plot"},
        {{"--rate", "100", "--batch", "1,4"}, "--batch"},  // lists only with a search
        {{"--rate", "100", "--threads", "1:2"}, "--threads"},
        {{"--rate", "100", "--max-delay", "0,1"}, "--max-delay"},  // a list of delays only with a search
        {{"--latency-budget", "5", "--max-delay", "1,x"}, "--max-delay"},
        {{"--latency-budget", "5", "--max-delay", "0:70000"}, "--max-delay"},
        {{"--latency-budget", "5", "--max-delay", "0.5,1"}, "--max-delay"},  // a list holds whole ms
    };
    for (const auto& c : cases) expect_usage_error(perf(c.args), c.names);
}

TEST_F(OpenLoopRun, EveryOfferedImageIsAccountedForInBatchesWithinTheRule)
{
    // 2000 images/s for 1 s, evenly spaced: exactly 2000 images.
    const RunResult r = perf({"--lib", kFake, "--rate", "2000", "--arrival", "constant", "--duration", "1", "--batch",
                              "4", "--max-delay", "2", "--json", file("run.json")},
                             {"QVX_FAKE_BATCH_US=200"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "open loop at 2000.0 images/s for 1 s")) << r.out;
    EXPECT_TRUE(has(r.out, "constant arrivals, batches of at most 4, max delay 2 ms")) << r.out;
    EXPECT_TRUE(has(r.out, "from its scheduled arrival")) << r.out;
    const json j = read_json("run.json");
    EXPECT_EQ(j["settings"]["open_loop"]["rate_images_per_s"], 2000.0);
    EXPECT_EQ(j["settings"]["open_loop"]["arrival"], "constant");
    EXPECT_EQ(j["settings"]["open_loop"]["max_delay_ms"], 2.0);
    EXPECT_EQ(j["libraries"][0]["path"].get<std::string>().size() > 0, true);
    EXPECT_EQ(j["libraries"][0]["sha256"].get<std::string>().size(), 64u);
    const json& o = j["open_loop"];
    EXPECT_EQ(o["offered"], 2000);
    EXPECT_EQ(o["answered"], 2000);  // the double keeps up many times over, and the run drains its queue
    EXPECT_EQ(o["unanswered"], 0);
    EXPECT_EQ(o["latency_ms"]["count"], 2000);
    const double mean_batch = o["mean_batch"];
    EXPECT_GE(mean_batch, 1);
    EXPECT_LE(mean_batch, 4);
    EXPECT_NEAR(mean_batch * o["calls"].get<double>(), 2000, 1e-6);
    // Every image waits at least until its call and takes at least that call.
    EXPECT_GE(o["wait_ms"]["min"].get<double>(), 0);
    EXPECT_GE(o["latency_ms"]["min"].get<double>(), o["call_ms"]["min"].get<double>());
    EXPECT_TRUE(j["ok"]);
}

TEST_F(OpenLoopRun, ALoadBeyondTheLibrarySaysItCouldNotKeepUp)
{
    // Calls of 1 ms, one image each: at most about 1000 of the 3000 images
    // offered in the second have started when the last one arrives.
    const RunResult r = perf({"--lib", kFake, "--rate", "3000", "--arrival", "constant", "--duration", "1", "--batch",
                              "1", "--json", file("run.json")},
                             {"QVX_FAKE_BATCH_US=1000"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json o = read_json("run.json")["open_loop"];
    EXPECT_FALSE(o["kept_up"]);
    EXPECT_GE(o["backlog_at_last_arrival"].get<long>(), 1900);
    EXPECT_GE(o["max_queue"].get<long>(), o["backlog_at_last_arrival"].get<long>());
    EXPECT_TRUE(has(r.out, "the library could not keep up with 3000.0 images/s: queue grew to " +
                               std::to_string(o["max_queue"].get<long>())))
        << r.out;
    // The queue is served for a second after the last arrival, then the run
    // ends: the rest count with the time they waited.
    EXPECT_GT(o["unanswered"].get<long>(), 0);
    EXPECT_EQ(o["answered"].get<long>() + o["unanswered"].get<long>(), 3000);
    EXPECT_TRUE(has(r.out, "(at least: images left waiting count with their wait)")) << r.out;
}

TEST_F(OpenLoopRun, TheBudgetSearchFollowsItsRuleAndStaysBelowTheLibrarysCapacity)
{
    // At p90 a step needs 200 images, so the steps are short. Whether a rate
    // is found depends on how busy the machine is; what the steps show must
    // follow the rule either way.
    const RunResult r = perf({"--lib", kFake, "--batch", "1", "--latency-budget", "5", "--percentile", "90",
                              "--duration", "1", "--json", file("search.json")},
                             {"QVX_FAKE_BATCH_US=1000"});
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.err << r.out;
    const json b = read_json("search.json")["latency_budget"];
    EXPECT_EQ(b["min_step_images"], 200);
    const json& steps = b["steps"];
    ASSERT_GE(steps.size(), 1u);
    // The first step is half the capacity probe's rate, the second twice or half the first.
    EXPECT_DOUBLE_EQ(steps[0]["offered_images_per_s"].get<double>(), b["probe_images_per_s"].get<double>() / 2);
    if (steps.size() > 1) {
        const double ratio = steps[1]["offered_images_per_s"].get<double>() / steps[0]["offered_images_per_s"].get<double>();
        EXPECT_DOUBLE_EQ(ratio, steps[0]["within"] ? 2.0 : 0.5);
    }
    double highest_within = 0;
    for (const json& s : steps) {
        EXPECT_GE(s["offered"].get<long>(), 200);
        const bool within = s["kept_up"] && s["latency_at_percentile_ms"].get<double>() <= 5;
        EXPECT_EQ(s["within"], within);
        if (within) highest_within = std::max(highest_within, s["offered_images_per_s"].get<double>());
    }
    if (r.status == 0) {
        const double best = b["best_images_per_s"];
        EXPECT_EQ(highest_within, best);
        EXPECT_LE(best, 1000 * 1.05);  // calls of 1 ms answer at most 1000 images a second
        EXPECT_EQ(steps[b["best_step"].get<size_t>() - 1]["offered_images_per_s"], best);
        EXPECT_TRUE(has(r.out, "Highest rate within the budget: ")) << r.out;
        EXPECT_TRUE(has(r.out, "at batch 1, max delay 0 ms, 1 thread")) << r.out;
    } else {
        EXPECT_EQ(highest_within, 0);
        EXPECT_TRUE(b["best_images_per_s"].is_null());
        EXPECT_TRUE(has(r.out, "No rate tried stays within the budget")) << r.out;
    }
}

TEST_F(OpenLoopRun, AListOfBatchSizesSearchesEachAndKeepsTheBest)
{
    const RunResult r = perf({"--lib", kFake, "--batch", "1,4", "--latency-budget", "20", "--percentile", "90",
                              "--duration", "1", "--json", file("search.json")},
                             {"QVX_FAKE_BATCH_US=1000"});
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.err << r.out;
    const json j = read_json("search.json");
    const json& all = j["combinations"];
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["batch"], 1);
    EXPECT_EQ(all[1]["batch"], 4);
    EXPECT_TRUE(has(r.out, "Batch 1, 1 thread:")) << r.out;
    EXPECT_TRUE(has(r.out, "Batch 4, 1 thread:")) << r.out;
    double best = 0;
    for (const json& c : all)
        if (!c["best_images_per_s"].is_null()) best = std::max(best, c["best_images_per_s"].get<double>());
    if (best > 0) {
        EXPECT_EQ(j["latency_budget"]["best_images_per_s"], best);
        EXPECT_TRUE(has(r.out, "Best combination: batch " + std::to_string(j["latency_budget"]["batch"].get<int>()) +
                                   ", 1 thread, "))
            << r.out;
    } else {
        EXPECT_TRUE(has(r.out, "Best combination: none stays within the budget")) << r.out;
    }
}

TEST_F(OpenLoopRun, AListOfDelaysIsSearchedWithEveryBatchSize)
{
    const RunResult r = perf({"--lib", kFake, "--batch", "4", "--max-delay", "0", "--max-delay", "2", "--latency-budget",
                              "20", "--percentile", "50", "--duration", "0.2", "--json", file("search.json")},
                             {"QVX_FAKE_BATCH_US=1000"});
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.err << r.out;
    EXPECT_TRUE(has(r.out, "batches of at most 4, max delay 0,2 ms")) << r.out;
    const json j = read_json("search.json");
    EXPECT_EQ(j["settings"]["open_loop"]["max_delay_ms"], json::parse("[0.0, 2.0]"));
    const json& all = j["combinations"];
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["max_delay_ms"], 0.0);
    EXPECT_EQ(all[1]["max_delay_ms"], 2.0);
    EXPECT_TRUE(has(r.out, "Batch 4, 1 thread, max delay 0 ms:")) << r.out;
    EXPECT_TRUE(has(r.out, "Batch 4, 1 thread, max delay 2 ms:")) << r.out;
    if (!j["latency_budget"]["best_images_per_s"].is_null()) {
        const std::string delay = j["latency_budget"]["max_delay_ms"] == 0.0 ? "0" : "2";
        EXPECT_TRUE(has(r.out, "Best combination: batch 4, 1 thread, max delay " + delay + " ms, ")) << r.out;
        EXPECT_TRUE(has(r.out, "at batch 4, max delay " + delay + " ms, 1 thread")) << r.out;
    }
}

TEST_F(OpenLoopRun, ABudgetBelowTheCallTimeIsMetByNoRate)
{
    const RunResult r =
        perf({"--lib", kFake, "--batch", "1", "--latency-budget", "0.5", "--duration", "1"}, {"QVX_FAKE_BATCH_US=1000"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(has(r.out, "No rate tried stays within the budget")) << r.out;
    EXPECT_TRUE(has(r.err, "no rate tried keeps p99 within 0.5 ms")) << r.err;
}

}  // namespace
