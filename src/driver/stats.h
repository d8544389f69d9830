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
#include <functional>
#include <vector>

namespace qvx::driver {

struct Summary {
    size_t count = 0;
    double min = 0, max = 0, mean = 0;
    double stddev = 0;  // sample standard deviation (n - 1); 0 below two values
    double p50 = 0, p90 = 0, p95 = 0, p99 = 0;
    bool exact = true;  // percentiles from every value, not from a histogram
};

// The p-th percentile (0 .. 100) of values sorted in ascending order.
// Throws Error when sorted is empty or p is outside 0 .. 100.
double percentile_sorted(const std::vector<double>& sorted, double p);

// Every statistic of values; all zero (count 0) when values is empty.
Summary summarize(std::vector<double> values);

// Counts of durations in nanoseconds in buckets of bounded relative width, in
// fixed memory (kBuckets counters, 35 KiB) whatever the number of values.
// Values below 256 ns have a bucket each; above, every power of two is cut
// into 128 equal buckets, so a bucket is at most 1/128 of its lower bound
// wide, and its midpoint, which stands for every value in it, is within
// 1/256 (0.39%) of each. Values from 2^40 ns (18 minutes) up share the last
// bucket.
class LatencyHistogram {
public:
    static constexpr int kSubBits = 7;
    static constexpr int kTopPower = 40;
    static constexpr size_t kBuckets = (size_t{2} << kSubBits) + (kTopPower - kSubBits - 1) * (size_t{1} << kSubBits);

    LatencyHistogram() : counts_(kBuckets, 0) {}
    void add(int64_t ns);
    void merge(const LatencyHistogram& other);
    uint64_t count() const { return total_; }

    // The bucket of ns (negative values count as 0), and its bounds
    // [low, high) in ns.
    static size_t bucket_of(int64_t ns);
    static int64_t bucket_low(size_t bucket);
    static int64_t bucket_high(size_t bucket);
    static double bucket_mid(size_t bucket);

    // The midpoint of the bucket of the rank-th smallest value (rank from 0).
    // Needs rank < count().
    double value_at_rank(uint64_t rank) const;
    // Calls f(midpoint_ns, count) for every bucket that holds values, in
    // ascending order.
    void for_each(const std::function<void(double, uint64_t)>& f) const;

private:
    std::vector<uint64_t> counts_;
    uint64_t total_ = 0;
};

// The call times of one set of calls, added one at a time: count, minimum,
// maximum, mean and deviation exact always (Welford's running moments);
// percentiles exact from every value while at most exact_limit were added,
// and from a LatencyHistogram (within 0.39%) after that, when the exact
// values are given back.
class Distribution {
public:
    explicit Distribution(size_t exact_limit = 0);
    void add(int64_t ns);
    // Adds every value of other. Exact values stay only when both are exact
    // and together within this one's limit.
    void merge(const Distribution& other);

    size_t count() const { return static_cast<size_t>(histogram_.count()); }
    bool exact() const { return exact_; }
    // Every statistic in milliseconds (sorts the exact values in place).
    Summary summary_ms();
    // The p-th percentile in milliseconds; count() must not be 0.
    double percentile_ms(double p);
    // Values above ms (from the histogram's midpoints when not exact).
    size_t count_above_ms(double ms) const;
    // Calls f(value_ms, count) for every value, or every bucket's midpoint.
    void for_each_ms(const std::function<void(double, uint64_t)>& f) const;

private:
    void sort_values();

    size_t exact_limit_;
    bool exact_ = true;
    bool sorted_ = true;
    std::vector<int64_t> values_;
    LatencyHistogram histogram_;
    int64_t min_ = 0, max_ = 0;
    double mean_ = 0, m2_ = 0;  // running mean and sum of squared deviations, ns
};

// An estimate with its confidence interval.
struct Interval {
    double estimate = 0;  // from the data themselves
    double low = 0;       // lower and upper bounds of the interval
    double high = 0;
};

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

// The median of a series of values taken in time order, with a moving-block
// bootstrap interval at the given level: each round joins blocks of `block`
// consecutive values, each starting at a uniform position (wrapping around
// at the end), until it holds as many values as the series, and takes their
// median; the interval spans the central level of the rounds' medians.
// Values that come in runs (a noisy spell of several in a row) stay
// together in a block, so the interval is as wide as such runs make the
// uncertainty; with block 1 this is the ordinary bootstrap. Each round costs
// O(n). std::mt19937_64 seeded with seed. Throws Error when series is empty,
// block < 1, resamples < 1 or level is outside (0, 1).
Interval block_bootstrap_median(const std::vector<double>& series, size_t block, int resamples, uint64_t seed,
                                double level = 0.95);

// The median of a series in time order with a distribution-free interval
// from its order statistics: for n independent values the k-th smallest
// and k-th largest bound the median with probability at least level, k the
// largest with P(Binomial(n, 1/2) < k) <= (1 - level) / 2. Values that come
// in runs count for fewer: n is taken as n_eff = n (1 - r) / (1 + r), r the
// series' lag-1 autocorrelation when positive, and k scaled back by
// n / n_eff. Unlike a bootstrap, whose few distinct resampled medians leave
// its tails too narrow in a short series, it keeps its level whatever n;
// when n_eff is too small for any k, low is -inf and high +inf. Throws
// Error when series is empty or level is outside (0, 1).
Interval median_rank_interval(const std::vector<double>& series, double level = 0.95);

}  // namespace qvx::driver

#endif  // QVX_DRIVER_STATS_H
