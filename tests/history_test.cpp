// Steps of a figure's history at library changes, on hand-made series.
#include <gtest/gtest.h>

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
