// Statistics and gnuplot plumbing of the driver library.
#include <cmath>
#include <cstdlib>
#include <algorithm>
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
std::pair<double, double> naive_interval(const std::vector<double>& a, const std::vector<double>& b, int rounds)
{
    std::mt19937_64 rng(99);
    auto median_of_draw = [&](const std::vector<double>& v) {
        std::vector<double> d(v.size());
        for (double& x : d) x = v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
        std::sort(d.begin(), d.end());
        return percentile_sorted(d, 50);
    };
    std::vector<double> r;
    for (int i = 0; i < rounds; ++i) r.push_back(median_of_draw(b) / median_of_draw(a));
    std::sort(r.begin(), r.end());
    return {percentile_sorted(r, 2.5), percentile_sorted(r, 97.5)};
}

TEST(Stats, BootstrapIntervalMatchesPlainResampling)
{
    // Odd and even sample sizes take different paths to the median.
    for (size_t n : {201u, 200u}) {
        const auto a = noisy(n, 1.0, 1), b = noisy(n + 7, 1.05, 2);
        const auto fast = bootstrap_median_ratio(a, b, 20000, 7);
        const auto plain = naive_interval(a, b, 6000);
        EXPECT_NEAR(fast.low, plain.first, 0.004) << n;
        EXPECT_NEAR(fast.high, plain.second, 0.004) << n;
        EXPECT_LT(fast.low, fast.ratio);
        EXPECT_GT(fast.high, fast.ratio);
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
    // With a one-value sample a, every resampled ratio is a resampled median
    // of b, so the interval's ends at each level are quantiles of its law.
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
            const auto r = bootstrap_median_ratio({1.0}, b, 40000, 5, level);
            double want = 0;
            if (quantile_of(law, (1 - level) / 2, &want)) {
                EXPECT_EQ(r.low, want) << b.size() << " values, level " << level;
            }
            if (quantile_of(law, (1 + level) / 2, &want)) {
                EXPECT_EQ(r.high, want) << b.size() << " values, level " << level;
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
