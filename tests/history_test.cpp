// Steps of a figure's history at library changes, on hand-made series; the
// trend query and its plot's data on hand-made runs.
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "results_db.h"
#include "temp_dir.h"
#include "trend_plot.h"
#include "trend_query.h"
#include "trend_steps.h"

namespace {

using namespace qvx::history;

// "aaabbb" with values: one library letter per run.
std::vector<Point> series(const std::string& libs, const std::vector<double>& values)
{
    std::vector<Point> p;
    for (size_t k = 0; k < libs.size(); ++k) p.push_back({"run" + std::to_string(k), "", std::string(1, libs[k]), values[k]});
    return p;
}

TEST(HistorySteps, StepBeyondTheSpreadOfEachLibraryIsFlagged)
{
    struct Case {
        const char* name;
        std::string libs;
        std::vector<double> values;
        Better better;
        std::vector<std::string> verdicts;
    } cases[] = {
        // medians 10 -> 12, spreads 1 and 0.5: step 2 > 1
        {"slower latency", "aaabbb", {10, 11, 9.5, 12, 11.5, 12}, Better::lower, {"regression"}},
        {"higher throughput", "aaabbb", {10, 11, 9.5, 12, 11.5, 12}, Better::higher, {"improvement"}},
        // medians 10 -> 10.5, spread 2 (8..10... a's range 9..11): step within it
        {"within the noise", "aaabbb", {9, 10, 11, 10.5, 10, 11}, Better::lower, {"no change"}},
        // the step equals the spread: not beyond it
        {"step equal to spread", "aaabbb", {9, 10, 11, 12, 12, 12}, Better::lower, {"no change"}},
        {"too few new runs", "aaab", {10, 10, 10, 50}, Better::lower, {"inconclusive"}},
        {"two changes", "aaabbbaaa", {1, 1, 1, 5, 5, 5, 1, 1, 1}, Better::lower, {"regression", "improvement"}},
        {"one library", "aaaa", {1, 2, 3, 4}, Better::lower, {}},
    };
    for (const Case& c : cases) {
        const std::vector<Step> steps = library_steps(series(c.libs, c.values), c.better, 3);
        std::vector<std::string> got;
        for (const Step& s : steps) got.push_back(s.verdict);
        EXPECT_EQ(got, c.verdicts) << c.name;
    }
}

TEST(HistorySteps, StepReportsWhereAndTheMedians)
{
    const std::vector<Step> s = library_steps(series("aabbb", {4, 6, 7, 9, 8}), Better::lower, 2);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].at, 2u);
    EXPECT_EQ(s[0].before, 5);
    EXPECT_EQ(s[0].after, 8);
    EXPECT_EQ(s[0].spread, 2);
    EXPECT_EQ(s[0].verdict, "regression");
}

TEST(HistorySteps, DirectionFollowsTheFigureName)
{
    for (const char* up : {"images_per_s", "attributes.upper_colour.accuracy", "passed"})
        EXPECT_EQ(better_for(up), Better::higher) << up;
    for (const char* down : {"p50", "p99", "B.mean_ms", "failed"}) EXPECT_EQ(better_for(down), Better::lower) << down;
}

}  // namespace

// The trend query over a database of hand-made runs: which library a figure
// is of decides where its library changes are.
namespace {

using namespace qvx::history;

using qvx::driver::ResultsDb;
using qvx::driver::StoredRun;

TEST(HistoryTrend, FigureBelongsToTheLibraryItsNameSays)
{
    const std::map<std::string, std::string> cases = {
        {"p50", "A"}, {"images_per_s", "A"}, {"B.p50", "B"}, {"batch8.B.p99", "B"}, {"ab.ratio", "A/B"},
        {"batch8.ab.verdict", "A/B"}, {"Bx.p50", "A"}, {"absent", "A"}, {"checks.B", "A"}};
    for (const auto& [figure, library] : cases) EXPECT_EQ(figure_library(figure), library) << figure;
}

// The k-th of up to ten qvx_perf runs of one setting on one machine, a day
// apart.
StoredRun alike_run(int k)
{
    StoredRun r;
    r.id = "run-" + std::to_string(k);
    r.tool = "qvx_perf";
    r.settings = "{}";
    r.machine.host = "box";
    r.date = "2026-12-1" + std::to_string(k) + "T00:00:00Z";
    return r;
}

// Six A/B runs of one setting: libraries a and b by letter, one per run.
void store_ab_runs(const std::string& path, const std::string& a, const std::string& b)
{
    ResultsDb db(path);
    for (size_t k = 0; k < a.size(); ++k) {
        StoredRun r = alike_run(int(k));
        add_library(r, {"A", "/a.so", std::string(1, a[k]), std::string("drop ") + a[k]});
        add_library(r, {"B", "/b.so", std::string(1, b[k]), std::string("drop ") + b[k]});
        r.figures = {{"p50", 1, ""}, {"B.p50", 2, ""}, {"ab.ratio", 2, ""}};
        db.store(r);
    }
}

TEST(HistoryTrend, LibraryChangesAreThoseOfTheFiguresLibrary)
{
    struct Case {
        const char* figure;
        std::vector<size_t> changes;  // first runs of a new library
        const char* first_version;
    } cases[] = {
        {"p50", {2}, "drop a"},
        {"B.p50", {3}, "drop x"},
        {"ab.ratio", {2, 3}, "drop a vs drop x"},
    };
    qvx::driver::TempDir dir("qvx-history-test", "the test's database");
    const std::string path = (dir.path() / "r.db").string();
    store_ab_runs(path, "aabbbb", "xxxyyy");
    ResultsDb db(path, true);
    for (const Case& c : cases) {
        TrendRequest q;
        q.figure = c.figure;
        const TrendSeries t = gather_trend(db, q);
        ASSERT_EQ(t.points.size(), 6u) << c.figure;
        std::vector<size_t> at;
        for (const Step& s : t.steps) at.push_back(s.at);
        EXPECT_EQ(at, c.changes) << c.figure;
        EXPECT_EQ(t.versions[0], c.first_version) << c.figure;
    }
    Filters by_b;
    by_b.lib = "drop y";  // B's version: the run is found by either library
    size_t found = 0;
    for (const StoredRun& r : db.runs()) found += matches(r, by_b) ? 1 : 0;
    EXPECT_EQ(found, 3u);
}

TEST(HistoryTrend, RunsEitherSideOfAChangeAreComparedByTheirHistograms)
{
    qvx::driver::TempDir dir("qvx-history-test", "the test's database");
    const std::string path = (dir.path() / "r.db").string();
    {
        ResultsDb db(path);
        // Every call of library a's runs in [1.0, 1.1) ms, of b's in [2.0, 2.1)
        // (B's series twice as slow again), so the medians are the bins'
        // middles and every resample gives the same ratio.
        for (int k = 0; k < 3; ++k) {
            StoredRun r = alike_run(k);
            const double lo = k == 0 ? 1.0 : 2.0;
            add_library(r, {"A", "/a.so", k == 0 ? "a" : "b", "drop"});
            add_library(r, {"B", "/b.so", k == 0 ? "a" : "b", "drop"});
            r.figures = {{"p50", lo, ""}, {"B.p50", 2 * lo, ""}, {"images_per_s", 1 / lo, ""}};
            r.histogram = {{"A", lo, lo + 0.1, 100, ""}, {"B", 2 * lo, 2 * lo + 0.2, 50, ""}, {"A", 9, 9.1, 0, "b8.t1"}};
            db.store(r);
        }
    }
    ResultsDb db(path, true);
    // The ratio of the bins' middles; the interval from the edges that
    // push it furthest: new lower over old upper, new upper over old lower.
    struct Case {
        const char* figure;
        size_t steps;
        double ratio, low, high;
    } cases[] = {{"p50", 1, 2.05 / 1.05, 2.0 / 1.1, 2.1 / 1.0},
                 {"B.p50", 1, 4.1 / 2.1, 4.0 / 2.2, 4.2 / 2.0},
                 {"images_per_s", 0, 0, 0, 0}};
    for (const Case& c : cases) {
        TrendRequest q;
        q.figure = c.figure;
        const TrendSeries t = gather_trend(db, q);
        ASSERT_EQ(t.histogram_steps.size(), c.steps) << c.figure;  // not for a throughput
        if (c.steps == 0) continue;
        EXPECT_EQ(t.histogram_steps[0].at, 1u);
        EXPECT_NEAR(t.histogram_steps[0].ratio, c.ratio, 1e-12) << c.figure;
        EXPECT_NEAR(t.histogram_steps[0].low, c.low, 1e-12) << c.figure;
        EXPECT_NEAR(t.histogram_steps[0].high, c.high, 1e-12) << c.figure;
    }
}

TEST(HistoryTrend, PlotDataNumbersRunsAndLibrariesInOrder)
{
    TrendSeries t;
    for (const char* lib : {"a", "a", "b", "a"}) t.points.push_back({"", "", lib, 1.5});
    std::ostringstream out;
    write_trend_data(out, t);
    // a library met again after another is a new change, so a new colour
    EXPECT_EQ(out.str(), "1 1.5 1\n2 1.5 1\n3 1.5 2\n4 1.5 3\n");
}

}  // namespace
