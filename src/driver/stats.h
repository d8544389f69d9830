// Statistics of measured call times.
//
// Percentiles interpolate linearly between the two closest ranks: for n
// sorted values x[0..n-1] and p in [0, 100], h = (n - 1) * p / 100 and the
// percentile is x[floor(h)] + (h - floor(h)) * (x[floor(h) + 1] - x[floor(h)]).
// So p0 is the minimum, p100 the maximum and p50 the usual median (the mean
// of the two middle values when n is even).
#ifndef QVX_DRIVER_STATS_H
#define QVX_DRIVER_STATS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvx::driver {

struct Summary {
    size_t count = 0;
    double min = 0, max = 0, mean = 0;
    double stddev = 0;  // sample standard deviation (n - 1); 0 below two values
    double p50 = 0, p90 = 0, p95 = 0, p99 = 0;
};

// The p-th percentile (0 .. 100) of values sorted in ascending order.
// Throws Error when sorted is empty or p is outside 0 .. 100.
double percentile_sorted(const std::vector<double>& sorted, double p);

// Every statistic of values; all zero (count 0) when values is empty.
Summary summarize(std::vector<double> values);

// A ratio with its confidence interval.
struct RatioInterval {
    double ratio = 0;  // the estimate from the data themselves
    double low = 0;    // lower and upper bounds of the interval
    double high = 0;
};

// Ratio of the medians median(b) / median(a), with a percentile bootstrap
// confidence interval at the given level (0 .. 1): each of resamples rounds
// draws a and b afresh with replacement (independently, as many values as
// each holds), and the interval spans the central level of the resampled
// ratios. A round needs only the medians of its draws, and those follow
// exactly from uniform order statistics (the m-th smallest of n uniform
// draws has a Beta(m, n - m + 1) law), so each round costs O(1) after one
// sort, whatever the sample sizes. The generator is std::mt19937_64 seeded
// with seed: the same data and seed give the same interval.
// Throws Error when a or b is empty, resamples < 1, level is outside (0, 1)
// or median(a) is not positive.
RatioInterval bootstrap_median_ratio(const std::vector<double>& a, const std::vector<double>& b, int resamples,
                                     uint64_t seed, double level = 0.95);

}  // namespace qvx::driver

#endif  // QVX_DRIVER_STATS_H
