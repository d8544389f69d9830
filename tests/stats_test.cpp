// Statistics and gnuplot plumbing of the driver library.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "e2e_util.h"
#include "error.h"
#include "plot.h"
#include "stats.h"

namespace {

using qvx::driver::Error;
using qvx::driver::block_bootstrap_median;
using qvx::driver::Interval;
using qvx::driver::median_rank_interval;
using qvx::driver::bootstrap_median_ratio;
using qvx::driver::percentile_sorted;

TEST(Stats, PercentilesInterpolateBetweenClosestRanks)
{
    const std::vector<double> four = {1, 2, 3, 4};
    struct Case {
        std::vector<double> sorted;
        double p, want;
    } cases[] = {
        {four, 0, 1}, {four, 100, 4}, {four, 50, 2.5}, {four, 90, 3.7}, {four, 99, 3.97},
        {{7}, 50, 7}, {{7}, 99, 7},   {{1, 2, 3}, 50, 2},
    };
    for (const Case& c : cases) EXPECT_NEAR(percentile_sorted(c.sorted, c.p), c.want, 1e-12) << c.p;
    EXPECT_THROW(percentile_sorted({}, 50), Error);
    EXPECT_THROW(percentile_sorted(four, 101), Error);
}

TEST(Stats, SummaryOfUnsortedValues)
{
    const auto s = qvx::driver::summarize({9, 2, 4, 4, 5, 4, 5, 7});
    EXPECT_EQ(s.count, 8u);
    EXPECT_EQ(s.min, 2);
    EXPECT_EQ(s.max, 9);
    EXPECT_DOUBLE_EQ(s.mean, 5);
    EXPECT_NEAR(s.stddev, 2.13809, 1e-5);  // sample deviation, n - 1
    // Sorted: 2 4 4 4 5 5 7 9, h = 7 p / 100: p90 at h 6.3, p95 at 6.65 and
    // p99 at 6.93, between 7 and 9.
    EXPECT_DOUBLE_EQ(s.p50, 4.5);
    EXPECT_NEAR(s.p90, 7.6, 1e-12);
    EXPECT_NEAR(s.p95, 8.3, 1e-12);
    EXPECT_NEAR(s.p99, 8.86, 1e-12);
    EXPECT_EQ(qvx::driver::summarize({3}).stddev, 0);
    EXPECT_EQ(qvx::driver::summarize({}).count, 0u);
}

std::vector<double> noisy(size_t n, double scale, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::lognormal_distribution<double> d(0.0, 0.2);
    std::vector<double> v(n);
    for (double& x : v) x = scale * d(rng);
    return v;
}

// Percentile bootstrap done the plain way: draw every value, take medians.
std::pair<double, double> naive_interval(const std::vector<double>& v, int rounds)
{
    std::mt19937_64 rng(99);
    std::vector<double> r;
    for (int i = 0; i < rounds; ++i) {
        std::vector<double> d(v.size());
        for (double& x : d) x = v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
        std::sort(d.begin(), d.end());
        r.push_back(percentile_sorted(d, 50));
    }
    std::sort(r.begin(), r.end());
    return {percentile_sorted(r, 2.5), percentile_sorted(r, 97.5)};
}

TEST(Stats, BootstrapInBlocksOfOneIsPlainResampling)
{
    for (size_t n : {201u, 200u}) {  // odd and even counts take the median differently
        const auto v = noisy(n, 1.0, 1);
        const auto r = block_bootstrap_median(v, 1, 20000, 7);
        const auto plain = naive_interval(v, 6000);
        EXPECT_NEAR(r.low, plain.first, 0.004) << n;
        EXPECT_NEAR(r.high, plain.second, 0.004) << n;
        std::vector<double> sorted(v);
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(r.estimate, percentile_sorted(sorted, 50)) << n;
    }
}

// The exact law of the median of n draws with replacement from values, by
// going through all n^n draws: value -> probability.
std::map<double, double> exact_resampled_median(const std::vector<double>& values)
{
    const size_t n = values.size();
    size_t draws = 1;
    for (size_t k = 0; k < n; ++k) draws *= n;
    std::map<double, double> law;
    std::vector<double> d(n);
    for (size_t code = 0; code < draws; ++code) {
        size_t c = code;
        for (size_t k = 0; k < n; ++k, c /= n) d[k] = values[c % n];
        std::sort(d.begin(), d.end());
        law[percentile_sorted(d, 50)] += 1.0 / static_cast<double>(draws);
    }
    return law;
}

// The q-quantile of a discrete law; false when q lies within 0.02 of a step,
// where sampling error could tip the bootstrap either way.
bool quantile_of(const std::map<double, double>& law, double q, double* value)
{
    double cdf = 0;
    for (const auto& [v, p] : law) {
        cdf += p;
        if (std::fabs(cdf - q) < 0.02) return false;
        if (cdf > q) {
            *value = v;
            return true;
        }
    }
    *value = law.rbegin()->first;
    return true;
}

TEST(Stats, BootstrapMediansFollowTheLawOfPlainResampling)
{
    // In blocks of one, each round's median is a resampled median of b, so
    // the interval's ends at each level are quantiles of its law.
    // For b = {1, 2, 4}: the median is 1 when two or three of the three draws
    // are 1, 7 of the 27 draws; 4 in 7 as well; 2 in the other 13.
    const std::map<double, double> three = exact_resampled_median({1, 2, 4});
    ASSERT_EQ(three.size(), 3u);
    EXPECT_NEAR(three.at(1), 7.0 / 27, 1e-12);
    EXPECT_NEAR(three.at(2), 13.0 / 27, 1e-12);
    for (const std::vector<double>& b : {std::vector<double>{1, 2, 4}, std::vector<double>{1, 2, 4, 8},
                                         std::vector<double>{1, 3, 4, 6, 11}}) {
        const std::map<double, double> law = exact_resampled_median(b);
        for (double level : {0.1, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9}) {
            // In blocks of one, and as the ratio to a one-value sample.
            const auto blocks = block_bootstrap_median(b, 1, 40000, 5, level);
            const auto ratio = bootstrap_median_ratio({1.0}, b, 40000, 5, level);
            for (const auto& [low, high] :
                 {std::pair<double, double>{blocks.low, blocks.high}, {ratio.low, ratio.high}}) {
                double want = 0;
                if (quantile_of(law, (1 - level) / 2, &want)) {
                    EXPECT_EQ(low, want) << b.size() << " values, level " << level;
                }
                if (quantile_of(law, (1 + level) / 2, &want)) {
                    EXPECT_EQ(high, want) << b.size() << " values, level " << level;
                }
            }
        }
    }
}

TEST(Stats, BootstrapFindsAShiftAndNoneWhereThereIsNone)
{
    const auto a = noisy(1000, 1.0, 3);
    std::vector<double> slower(a);
    for (double& x : slower) x *= 1.10;
    const auto same = bootstrap_median_ratio(a, noisy(1000, 1.0, 4), 10000, 1);
    EXPECT_LE(same.low, 1.0);
    EXPECT_GE(same.high, 1.0);
    const auto shifted = bootstrap_median_ratio(a, slower, 10000, 1);
    EXPECT_NEAR(shifted.ratio, 1.10, 1e-12);
    EXPECT_GT(shifted.low, 1.0);

    const auto again = bootstrap_median_ratio(a, slower, 10000, 1);
    EXPECT_EQ(again.low, shifted.low);  // fixed seed, same interval
    EXPECT_EQ(again.high, shifted.high);

    EXPECT_THROW(bootstrap_median_ratio({}, a, 10, 1), Error);
    EXPECT_THROW(bootstrap_median_ratio({0, 0, 1}, a, 10, 1), Error);
    EXPECT_THROW(bootstrap_median_ratio(a, a, 0, 1), Error);
}

TEST(Stats, BootstrapBlocksWidenTheIntervalOfValuesThatComeInRuns)
{
    // 20 runs of 10 values that lean alike (a normal draw per run, plus a
    // little noise per value): 20 values' worth of information, not 200, so
    // the interval is wider (blocks straddle runs, so not quite sqrt(10) times).
    std::mt19937_64 rng(5);
    std::normal_distribution<double> run_level(0.0, 1.0), jitter(0.0, 0.01);
    std::vector<double> runs;
    for (int r = 0; r < 20; ++r) {
        const double level = run_level(rng);
        for (int k = 0; k < 10; ++k) runs.push_back(level + jitter(rng));
    }
    const auto single = block_bootstrap_median(runs, 1, 4000, 1);
    const auto blocks = block_bootstrap_median(runs, 10, 4000, 1);
    EXPECT_GT(blocks.high - blocks.low, 1.25 * (single.high - single.low));

    const auto again = block_bootstrap_median(runs, 10, 4000, 1);
    EXPECT_EQ(again.low, blocks.low);  // fixed seed, same interval
    EXPECT_EQ(again.high, blocks.high);
    EXPECT_EQ(block_bootstrap_median({4.0}, 3, 100, 1).low, 4.0);
    const std::vector<double> shifted = {1.1, 1.2, 1.15, 1.12, 1.18, 1.11, 1.13};
    EXPECT_GT(block_bootstrap_median(shifted, 2, 1000, 1).low, 1.0);

    EXPECT_THROW(block_bootstrap_median({}, 1, 10, 1), Error);
    EXPECT_THROW(block_bootstrap_median(runs, 0, 10, 1), Error);
    EXPECT_THROW(block_bootstrap_median(runs, 1, 0, 1), Error);
    EXPECT_THROW(block_bootstrap_median(runs, 1, 10, 1, 1.0), Error);
}

TEST(Stats, RankIntervalOfTheMedianTakesItsRanksFromTheBinomial)
{
    // 1 .. 30 in an order that alternates low and high (no positive
    // autocorrelation). Binomial(30, 1/2): P(X <= 7) = 0.0026 <= 0.005 <
    // P(X <= 8) = 0.0081, so at 99% the 8th smallest and 8th largest;
    // P(X <= 9) = 0.0214 <= 0.025 < P(X <= 10) = 0.0494: at 95% the 10th.
    std::vector<double> alternating;
    for (int i = 0; i < 15; ++i) {
        alternating.push_back(i + 1);
        alternating.push_back(30 - i);
    }
    const Interval at99 = median_rank_interval(alternating, 0.99);
    EXPECT_EQ(at99.estimate, 15.5);
    EXPECT_EQ(at99.low, 8);
    EXPECT_EQ(at99.high, 23);
    const Interval at95 = median_rank_interval(alternating, 0.95);
    EXPECT_EQ(at95.low, 10);
    EXPECT_EQ(at95.high, 21);

    // Seven values: P(X = 0) = 1/128 is above 0.005 (no interval at 99%)
    // and below 0.025, while P(X <= 1) = 8/128 is above: at 95%, min and max.
    const std::vector<double> seven = {5, 1, 7, 2, 6, 3, 4};
    EXPECT_TRUE(std::isinf(median_rank_interval(seven, 0.99).high));
    EXPECT_TRUE(std::isinf(median_rank_interval(seven, 0.99).low));
    EXPECT_EQ(median_rank_interval(seven, 0.95).low, 1);
    EXPECT_EQ(median_rank_interval(seven, 0.95).high, 7);

    // The same 30 values in one rising run hold nearly one value's worth of
    // information (lag-1 autocorrelation 0.9: n_eff = 30 * 0.1 / 1.9 = 1).
    std::vector<double> rising(alternating);
    std::sort(rising.begin(), rising.end());
    EXPECT_TRUE(std::isinf(median_rank_interval(rising, 0.99).high));
    EXPECT_THROW(median_rank_interval({}, 0.99), Error);
    EXPECT_THROW(median_rank_interval(seven, 1.0), Error);
}

TEST(Histogram, BucketsHoldTheirValuesWithinTheStatedError)
{
    using H = qvx::driver::LatencyHistogram;
    // Below 256 ns a bucket per value; above, 128 per power of two.
    const struct {
        int64_t ns;
        size_t bucket;
        int64_t low, high;
    } cases[] = {
        {-5, 0, 0, 1},           {0, 0, 0, 1},         {255, 255, 255, 256},
        {256, 256, 256, 258},    {257, 256, 256, 258}, {258, 257, 258, 260},
        {511, 383, 510, 512},    {512, 384, 512, 516},
        {1'000'000, 1780, 999'424, 1'003'520},  // 2^19 <= v < 2^20: width 2^12, 244 * 4096 = 999424
        {int64_t{1} << 40, H::kBuckets - 1, 255 * (int64_t{1} << 32), int64_t{1} << 40},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(H::bucket_of(c.ns), c.bucket) << c.ns;
        EXPECT_EQ(H::bucket_low(c.bucket), c.low) << c.ns;
        EXPECT_EQ(H::bucket_high(c.bucket), c.high) << c.ns;
    }
    EXPECT_EQ(H::kBuckets, 4352u);
    for (int64_t v = 256; v < (int64_t{1} << 40); v = v * 3 / 2 + 7) {
        const size_t b = H::bucket_of(v);
        EXPECT_LE(H::bucket_low(b), v);
        EXPECT_GT(H::bucket_high(b), v);
        EXPECT_LE(std::abs(H::bucket_mid(b) - static_cast<double>(v)), static_cast<double>(v) / 256) << v;
    }
}

TEST(Distribution, ExactWithinItsLimitAndWithinTheHistogramsErrorBeyond)
{
    const std::vector<int64_t> ms = {5, 1, 4, 2, 3};
    const struct {
        size_t limit;
        bool exact;
        double p50;
    } cases[] = {
        {10, true, 3.0},
        // 3e6 ns: 2^21 <= v < 2^22, buckets 2^14 wide: 183 * 16384 = 2998272 .. 3014656, midpoint 3006464.
        {3, false, 3.006464},
    };
    for (const auto& c : cases) {
        qvx::driver::Distribution d(c.limit);
        for (int64_t v : ms) d.add(v * 1'000'000);
        const auto s = d.summary_ms();
        EXPECT_EQ(s.exact, c.exact) << c.limit;
        EXPECT_EQ(s.count, 5u);
        EXPECT_DOUBLE_EQ(s.min, 1.0);  // extremes and moments are exact either way
        EXPECT_DOUBLE_EQ(s.max, 5.0);
        EXPECT_DOUBLE_EQ(s.mean, 3.0);
        EXPECT_NEAR(s.stddev, std::sqrt(2.5), 1e-12);
        EXPECT_NEAR(s.p50, c.p50, 1e-9) << c.limit;
        EXPECT_EQ(d.count_above_ms(3.5), 2u) << c.limit;
        EXPECT_DOUBLE_EQ(d.percentile_ms(100), 5.0) << "the top percentile is the exact maximum";
    }

    qvx::driver::Distribution a(10), b(10), all(10);
    for (int64_t v : {1, 2}) a.add(v * 1'000'000);
    for (int64_t v : {3, 4, 5}) b.add(v * 1'000'000);
    all.merge(a);
    all.merge(b);
    const auto s = all.summary_ms();
    EXPECT_TRUE(s.exact);
    EXPECT_DOUBLE_EQ(s.mean, 3.0);
    EXPECT_NEAR(s.stddev, std::sqrt(2.5), 1e-12);
    EXPECT_DOUBLE_EQ(s.p50, 3.0);
    qvx::driver::Distribution small(4);
    small.merge(all);
    EXPECT_FALSE(small.exact()) << "five values do not fit a limit of four";
    EXPECT_EQ(small.count(), 5u);
}

TEST(Plot, GnuplotDrawsAPngOfTheAskedSize)
{
    qvx_test::ScratchTree tree;
    const std::string png = (tree.root() / "it's.png").string();
    qvx::driver::run_gnuplot(qvx::driver::png_terminal(320, 200, png) + "plot x*x\n");
    const cv::Mat img = cv::imread(png);
    EXPECT_EQ(img.cols, 320);
    EXPECT_EQ(img.rows, 200);
}

TEST(Plot, FailuresSayWhatWentWrong)
{
    try {
        qvx::driver::run_gnuplot("plot no_such_function(x)\n");
        FAIL() << "a bad script passed";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("gnuplot failed"), std::string::npos) << e.what();
    }

    qvx_test::ScratchTree empty;  // a PATH without gnuplot on it
    const std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    setenv("PATH", empty.root().c_str(), 1);
    std::string msg;
    try {
        qvx::driver::run_gnuplot("plot x\n");
    } catch (const Error& e) {
        msg = e.what();
    }
    setenv("PATH", saved.c_str(), 1);
    EXPECT_NE(msg.find("gnuplot-nox"), std::string::npos) << msg;
    EXPECT_THROW(qvx::driver::gnuplot_quote("a\nb"), Error);
}

}  // namespace
