// qvx_perf's figures: formatting, the verdict, and the analysis of records.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis.h"
#include "slots.h"
#include "summary.h"
#include "sweep.h"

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

TEST(PerfVerdict, IntervalPairsAndTheThresholds)
{
    const Verdict same = Verdict::same, slower = Verdict::slower, faster = Verdict::faster,
                  unsure = Verdict::inconclusive;
    const struct {
        double low, high;
        size_t pairs;
        Verdict verdict;
    } cases[] = {
        {0.98, 1.02, 100, same},    {1.0, 1.08, 100, same},      // holds 1, within 1 +- 10%
        {1.02, 1.2, 100, slower},   {0.7, 0.9, 100, faster},     // wholly beyond 1
        {1.002, 1.008, 100, same},  {0.992, 0.999, 100, same},   // within the 1% noise threshold
        {1.002, 1.02, 100, slower},                              // reaches beyond the threshold
        {0.85, 1.05, 100, unsure},  {0.95, 1.12, 100, unsure},   // holds 1, reaches beyond 10%
        {1.3, 1.7, 100, slower},                                 // wide but wholly above 1
        {1.02, 1.2, 19, unsure},    {0.99, 1.01, 19, unsure},    // too few pairs
        {1.02, 1.2, 20, slower},
        // "Within" includes the bounds 1 - 1% and 1 + 1% themselves.
        {1.002, 1.01, 100, same},   {0.99, 0.998, 100, same},
        {1.002, 1.0101, 100, slower}, {0.9899, 0.998, 100, faster},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(verdict_for({1.0, c.low, c.high}, c.pairs, 1.0, why), c.verdict)
            << c.low << " " << c.high << " " << c.pairs << ": " << why;
        EXPECT_FALSE(why.empty());
    }
    std::string why;
    verdict_for({1.0, 0.85, 1.05}, 100, 1.0, why);
    EXPECT_NE(why.find("too noisy to tell"), std::string::npos) << why;
    EXPECT_STREQ(verdict_text(Verdict::inconclusive), "inconclusive");
}

CallRecord rec(int64_t start_us, int64_t dur_us, int status, int16_t lib, bool warmup = false)
{
    return CallRecord{start_us * 1000, dur_us * 1000, status, lib, warmup};
}

// Feeds each call to stats as a block of its own.
void feed(Statistics& stats, int thread, const std::vector<CallRecord>& calls)
{
    for (const CallRecord& c : calls) stats.block(thread, &c, 1);
}

TEST(PerfAnalysis, FailedAndWarmUpCallsStayOutOfTheFigures)
{
    Statistics stats(1, 1, 4);
    feed(stats, 0, {rec(0, 9000, 0, 0, true), rec(10000, 1000, 0, 0), rec(11000, 3000, 0, 0),
                    rec(14000, 50000, -9, 0), rec(64000, 2000, 0, 0)});
    stats.thread_end(0, 10'000'000, 66'000'000);
    const Analysis a = stats.finish(100, 1, 1.0);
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
    EXPECT_EQ(a.libraries[0].most_calls, 4);
    EXPECT_EQ(a.failed, 1);
    EXPECT_FALSE(a.comparison);
}

// Timed blocks of n calls each of the given durations (us), in the given
// library order, one after the other in thread.
void feed_blocks(Statistics& stats, int thread, const std::vector<std::pair<int16_t, std::vector<int64_t>>>& blocks)
{
    int64_t t = 0;
    for (const auto& [lib, durations] : blocks) {
        std::vector<CallRecord> calls;
        for (int64_t d : durations) {
            calls.push_back(rec(t, d, 0, lib));
            t += d;
        }
        stats.block(thread, calls.data(), calls.size());
    }
    stats.thread_end(thread, 0, t * 1000);
}

TEST(PerfAnalysis, EachPairOfBlocksGivesTheRatioOfItsBlockMedians)
{
    // 30 pairs: in pair k, A's block median is 100 us and B's 120 us, or
    // 130 us every third pair; the order within a pair alternates.
    std::vector<std::pair<int16_t, std::vector<int64_t>>> blocks;
    for (int k = 0; k < 30; ++k) {
        const int64_t b = k % 3 == 2 ? 130 : 120;
        const std::pair<int16_t, std::vector<int64_t>> a_block{0, {90, 100, 400}}, b_block{1, {b, 10, b + 1}};
        if (k % 2 == 0) {
            blocks.push_back(a_block);
            blocks.push_back(b_block);
        } else {
            blocks.push_back(b_block);
            blocks.push_back(a_block);
        }
    }
    Statistics stats(2, 1, 1);
    feed_blocks(stats, 0, blocks);
    const Analysis a = stats.finish(1000, 1, 1.0);
    ASSERT_TRUE(a.comparison);
    const Comparison& c = *a.comparison;
    EXPECT_EQ(c.pairs, 30u);
    EXPECT_NEAR(c.interval.estimate, 1.2, 1e-12);  // 20 of the 30 pairs give 1.2
    EXPECT_NEAR(c.spread_p95, 1.3, 1e-12);
    EXPECT_NEAR(c.spread_p5, 1.2, 1e-12);
    EXPECT_GE(c.interval.low, 1.2 - 1e-12);
    EXPECT_EQ(c.verdict, Verdict::slower);
    EXPECT_NEAR(c.ratio_of_medians, 120.0 / 100.0, 1e-12);  // medians of all calls: 100 and 120
    EXPECT_EQ(a.libraries[1].all.calls, 90);
    // Throughput over the time inside each library's own calls.
    EXPECT_NEAR(a.libraries[0].all.throughput, 90 / (30 * 590e-6), 1e-6);
}

TEST(PerfAnalysis, PairsNeedOneBlockOfEachLibraryWithASuccessfulCall)
{
    Statistics stats(2, 2, 1);
    const CallRecord warm = rec(0, 50, 0, 0, true);
    stats.block(0, &warm, 1);  // warm-up blocks form no pair
    std::vector<std::pair<int16_t, std::vector<int64_t>>> blocks;
    for (int k = 0; k < 5; ++k) {
        blocks.push_back({0, {100}});
        blocks.push_back({1, {150}});
    }
    blocks.push_back({0, {100}});  // an unfinished pair at the end
    feed_blocks(stats, 0, blocks);
    // Thread 1: a pair whose B block failed, then a pair of A twice, then one good pair.
    std::vector<CallRecord> failed = {rec(0, 100, 0, 0), rec(100, 90, -3, 1), rec(200, 100, 0, 0),
                                      rec(300, 100, 0, 0), rec(400, 100, 0, 1), rec(500, 200, 0, 0)};
    feed(stats, 1, failed);
    stats.thread_end(1, 0, 700'000);
    const Comparison c = *stats.finish(1000, 1, 1.0).comparison;
    EXPECT_EQ(c.pairs, 6u);  // 5 in thread 0, 1 in thread 1
    EXPECT_NEAR(c.interval.estimate, 1.5, 1e-12);
    // Sorted logs: log 0.5, then log 1.5 five times; p5 lies a quarter of the way between the first two.
    EXPECT_NEAR(c.spread_p5, 0.5 * std::pow(3.0, 0.25), 1e-12);
    EXPECT_EQ(c.verdict, Verdict::inconclusive) << "fewer than " << kMinPairs << " pairs";
}

TEST(PerfAnalysis, ManyPairsAreAveragedTwoByTwoToStayWithinTheirMemory)
{
    // 40000 pairs: at 32768 values the values are averaged two by two, and
    // the 7232 later pairs make 3616 values of two: 16384 + 3616 in all.
    Statistics stats(2, 1, 1);
    for (int k = 0; k < 40000; ++k) {
        const CallRecord a = rec(0, 100, 0, 0), b = rec(0, k % 2 == 0 ? 110 : 121, 0, 1);
        stats.block(0, &a, 1);
        stats.block(0, &b, 1);
    }
    stats.thread_end(0, 0, 1'000'000);
    const Comparison c = *stats.finish(200, 1, 1.0).comparison;
    EXPECT_EQ(c.pairs, 40000u);
    EXPECT_EQ(c.pairs_per_unit, 2u);
    EXPECT_EQ(c.bootstrap_block, 141u);  // the square root of 20000 values, rounded
    // Each value is the mean of log 1.1 and log 1.21: log 1.1 * 1.5.
    EXPECT_NEAR(c.interval.estimate, std::pow(1.1, 1.5), 1e-9);
    EXPECT_EQ(c.verdict, Verdict::slower);
}

// The comparison of pairs of one-call blocks whose B/A are e^logs[k] (A's
// call 100 ms), in order.
Comparison compare_pairs(const std::vector<double>& logs)
{
    Statistics stats(2, 1, 1);
    for (double v : logs) {
        const CallRecord a = rec(0, 100000, 0, 0);
        const CallRecord b{0, static_cast<int64_t>(std::llround(100'000'000 * std::exp(v))), 0, 1, false};
        stats.block(0, &a, 1);
        stats.block(0, &b, 1);
    }
    stats.thread_end(0, 0, 1'000'000);
    return *stats.finish(4000, 1, 1.0).comparison;
}

TEST(PerfAnalysis, PairsThatLeanAlikeInRunsWidenTheInterval)
{
    // 40 pairs in 4 runs of 10 that lean alike (B/A about e^0.2, e^-0.15,
    // e^0.1, e^-0.05): the interval comes from blocks of consecutive pairs,
    // so it is wider than one that resamples the pairs one by one.
    const double lean[] = {0.2, -0.15, 0.1, -0.05};
    std::vector<double> logs;
    for (int k = 0; k < 40; ++k) logs.push_back(lean[k / 10] + 0.001 * (k % 10));
    const Comparison c = compare_pairs(logs);
    EXPECT_EQ(c.bootstrap_block, 6u);  // the square root of 40, rounded
    const qvx::driver::Interval single = qvx::driver::block_bootstrap_median(logs, 1, 4000, 1, 0.99);
    EXPECT_GT(std::log(c.interval.high) - std::log(c.interval.low), single.high - single.low);
}

TEST(PerfAnalysis, AShortRunCallsNoDifferenceWhereOnlyTheBootstrapWouldSeeOne)
{
    // 30 pairs: 22 lean 5% faster, 8 lean 5% slower, spread evenly. The
    // bootstrap over 6 blocks almost never draws 15 slower ones, so its
    // interval is e^-0.05 alone; the rank interval at 99% (8th smallest to
    // 8th largest) reaches e^+0.05 and holds 1.
    std::vector<double> logs;
    for (int k = 0; k < 30; ++k) logs.push_back(k % 4 == 1 ? 0.05 : -0.05);
    const Comparison c = compare_pairs(logs);
    ASSERT_EQ(c.pairs, 30u);
    EXPECT_NEAR(c.interval.estimate, std::exp(-0.05), 1e-6);
    EXPECT_NEAR(c.interval.high, std::exp(0.05), 1e-6);
    EXPECT_EQ(c.verdict, Verdict::same) << c.why;
}

TEST(PerfAnalysis, ABThroughputOfSeveralThreadsIsTheSumOverThreads)
{
    // Batch 2; thread 0: ten A calls of 100 us, ten B calls of 200 us;
    // thread 1: ten A calls of 50 us, ten B calls of 100 us.
    // A: 20 images / 1 ms + 20 images / 0.5 ms = 20000 + 40000 images/s.
    // B: 20 images / 2 ms + 20 images / 1 ms = 10000 + 20000 images/s.
    Statistics stats(2, 2, 2);
    const int64_t a_us[] = {100, 50}, b_us[] = {200, 100};
    for (int t = 0; t < 2; ++t) {
        std::vector<CallRecord> calls;
        for (int i = 0; i < 10; ++i) {
            calls.push_back(rec(i * 1000, a_us[t], 0, 0));
            calls.push_back(rec(i * 1000 + 500, b_us[t], 0, 1));
        }
        feed(stats, t, calls);
        stats.thread_end(t, 0, 10'000'000);
    }
    const Analysis a = stats.finish(100, 1, 1.0);
    ASSERT_EQ(a.libraries.size(), 2u);
    EXPECT_NEAR(a.libraries[0].threads[0].figures.throughput, 20000, 1e-6);
    EXPECT_NEAR(a.libraries[0].threads[1].figures.throughput, 40000, 1e-6);
    EXPECT_NEAR(a.libraries[0].all.throughput, 60000, 1e-6);
    EXPECT_NEAR(a.libraries[1].all.throughput, 30000, 1e-6);
}

TEST(PerfAnalysis, FarOutCallsAreCountedNotDropped)
{
    Statistics stats(1, 1, 1);
    std::vector<CallRecord> calls;
    for (int i = 0; i < 100; ++i) calls.push_back(rec(i * 1000, 1000 + i % 10, 0, 0));
    for (int i = 0; i < 5; ++i) calls.push_back(rec(200000 + i * 1000, 100000, 0, 0));
    feed(stats, 0, calls);
    stats.thread_end(0, 0, 300'000'000);
    const CallFigures f = stats.finish(100, 1, 1.0).libraries[0].all;
    EXPECT_EQ(f.outliers, 5);
    EXPECT_EQ(f.per_call_ms.count, 105u);
    EXPECT_GT(f.outlier_fence_ms, 1.009);
    EXPECT_LT(f.outlier_fence_ms, 2.0);
}

TEST(PerfSlots, CallsRotateThroughEveryInputWhenThereAreMoreThanSlots)
{
    std::vector<cv::Mat> sources;
    for (int w = 1; w <= 5; ++w) sources.emplace_back(1, w, CV_8UC3, cv::Scalar::all(0));
    Slots few(std::vector<cv::Mat>(sources.begin(), sources.begin() + 2), 3);  // 2 inputs, 3 slots
    Slots many(sources, 2);                                                   // 5 inputs, 2 slots
    const struct {
        Slots* slots;
        long call;
        std::vector<int> widths;  // input k has width k + 1
    } cases[] = {
        {&few, 0, {1, 2, 1}}, {&few, 7, {1, 2, 1}},  // slot s holds input s mod 2, always
        {&many, 0, {1, 2}},   {&many, 1, {3, 4}},   {&many, 2, {5, 1}},  // inputs 2k, 2k + 1 mod 5
        {&many, 3, {2, 3}},   {&many, 5, {1, 2}},
    };
    for (const auto& c : cases)
        for (size_t s = 0; s < c.widths.size(); ++s)
            EXPECT_EQ(c.slots->images(c.call)[s].w_, c.widths[s]) << "call " << c.call << " slot " << s;
    // Slots of one call never share pixels.
    EXPECT_NE(few.images(0)[0].data_, few.images(0)[2].data_);

    const struct {
        long inputs, calls, used;
        int batch;
    } used[] = {{2, 10, 2, 3}, {5, 1, 2, 2}, {5, 2, 4, 2}, {5, 3, 5, 2}, {238, 11, 220, 20}, {238, 12, 238, 20},
                {3, 0, 0, 2}};
    for (const auto& u : used) EXPECT_EQ(Slots::inputs_used(u.inputs, u.batch, u.calls), u.used) << u.inputs << " " << u.calls;
}

TEST(PerfSweep, PointsGoThreadCountByThreadCountKeepingTheRestOfThePlan)
{
    Plan base;
    base.iterations = 7;
    base.warmup = 3;
    const std::vector<Plan> plans = sweep_plans(base, {8, 1, 32}, {2, 1});
    const int expected[][2] = {{8, 2}, {1, 2}, {32, 2}, {8, 1}, {1, 1}, {32, 1}};
    ASSERT_EQ(plans.size(), 6u);
    for (size_t k = 0; k < plans.size(); ++k) {
        EXPECT_EQ(plans[k].batch, expected[k][0]) << k;
        EXPECT_EQ(plans[k].threads, expected[k][1]) << k;
        EXPECT_EQ(plans[k].iterations, 7);
        EXPECT_EQ(plans[k].warmup, 3);
    }
}

TEST(PerfProgress, BarShowsCallsAndTimeLeft)
{
    EXPECT_EQ(progress_line(250, 1000, 1.0, 0), "[#######.......................] 250/1000 calls, 3.0 s left");
    EXPECT_EQ(progress_line(0, 1000, 0, 0), "[..............................] 0/1000 calls, starting");
    EXPECT_EQ(progress_line(77, 0, 1.5, 6), "[#######.......................] 77 calls, 4.5 s left");
}

}  // namespace
