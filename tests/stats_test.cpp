// Statistics and gnuplot plumbing of the driver library.
#include <cstdlib>
#include <algorithm>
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
    EXPECT_DOUBLE_EQ(s.p50, 4.5);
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
