/*
 * Computes the statistics for latency reports: interpolated percentiles and summaries, bootstrap
 * and rank-based confidence intervals for a median or a ratio of medians, a bucketed histogram of
 * nanosecond latencies, and Distribution over it. Distribution updates min, max, mean and m2_ on
 * every add or merge. It keeps exact values up to a limit; past that, percentiles come from bucket
 * midpoints clamped to min and max. The bootstraps draw from a std::mt19937_64 seeded by the
 * caller, so equal seeds and inputs give equal intervals.
 */
#include "stats.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "error.h"

namespace qvx::driver {

double percentile_sorted(const std::vector<double>& sorted, double p)
{
    if (sorted.empty()) throw Error("percentile of no values");
    if (!(p >= 0 && p <= 100)) throw Error("percentile " + std::to_string(p) + " outside 0 .. 100");
    // Interpolates linearly at h = (n - 1) p / 100. For five values and p = 90, h = 3.6, giving
    // sorted[3] + 0.6 (sorted[4] - sorted[3]). p = 100 or a single value returns the last value.
    // The negated range test above also refuses a NaN p.
    const double h = static_cast<double>(sorted.size() - 1) * p / 100.0;
    const size_t lo = static_cast<size_t>(std::floor(h));
    if (lo + 1 >= sorted.size()) return sorted.back();
    if (h == static_cast<double>(lo)) return sorted[lo];
    return sorted[lo] + (h - static_cast<double>(lo)) * (sorted[lo + 1] - sorted[lo]);
}

Summary summarize(std::vector<double> values)
{
    Summary s;
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    s.count = values.size();
    s.min = values.front();
    s.max = values.back();
    double sum = 0;
    for (double v : values) sum += v;
    s.mean = sum / static_cast<double>(s.count);
    if (s.count > 1) {
        double sq = 0;
        for (double v : values) sq += (v - s.mean) * (v - s.mean);
        s.stddev = std::sqrt(sq / static_cast<double>(s.count - 1));
    }
    s.p50 = percentile_sorted(values, 50);
    s.p90 = percentile_sorted(values, 90);
    s.p95 = percentile_sorted(values, 95);
    s.p99 = percentile_sorted(values, 99);
    return s;
}

namespace {

double beta(std::mt19937_64& rng, double a, double b)
{
    // X / (X + Y) of independent Gamma(a) and Gamma(b) draws follows Beta(a, b). <random> offers
    // no beta distribution of its own.
    const double x = std::gamma_distribution<double>(a, 1.0)(rng);
    const double y = std::gamma_distribution<double>(b, 1.0)(rng);
    return x / (x + y);
}

// The value at position floor(n * u) of sorted, u in [0, 1).
double at_uniform(const std::vector<double>& sorted, double u)
{
    const size_t n = sorted.size();
    return sorted[std::min(n - 1, static_cast<size_t>(std::floor(u * static_cast<double>(n))))];
}

// The median of n draws with replacement from sorted. A draw is
// sorted[floor(n * U)] with U uniform on [0, 1); floor is monotone, so the
// m-th smallest draw is sorted[floor(n * U(m))], U(m) being the m-th smallest
// of n uniforms. For even n the next one, U(m+1), is U(m) plus the smallest
// of the n - m uniforms above it.
double resampled_median(const std::vector<double>& sorted, std::mt19937_64& rng)
{
    const size_t n = sorted.size();
    if (n == 1) return sorted[0];
    const size_t m = (n + 1) / 2;
    // The m-th smallest of n uniforms follows Beta(m, n - m + 1), so one draw stands in for a
    // whole resample. For n = 4, m = 2: um ~ Beta(2, 3) picks the 2nd value. The 3rd is um + (1 -
    // um) Beta(1, 2), the least of the 2 uniforms above it. The median is the mean of the two.
    const double um = beta(rng, static_cast<double>(m), static_cast<double>(n - m + 1));
    const double lower = at_uniform(sorted, um);
    if (n % 2 == 1) return lower;
    const double next = um + (1.0 - um) * beta(rng, 1.0, static_cast<double>(n - m));
    return (lower + at_uniform(sorted, next)) / 2.0;
}

}  // namespace

RatioInterval bootstrap_median_ratio(const std::vector<double>& a, const std::vector<double>& b, int resamples,
                                     uint64_t seed, double level)
{
    if (a.empty() || b.empty()) throw Error("ratio of medians of an empty sample");
    if (resamples < 1) throw Error("bootstrap needs at least one resample");
    if (!(level > 0 && level < 1)) throw Error("confidence level outside (0, 1)");
    std::vector<double> sa(a), sb(b);
    std::sort(sa.begin(), sa.end());
    std::sort(sb.begin(), sb.end());
    const double ma = percentile_sorted(sa, 50);
    if (!(ma > 0)) throw Error("the median of the first sample is not positive: no ratio");

    RatioInterval r;
    r.ratio = percentile_sorted(sb, 50) / ma;
    std::mt19937_64 rng(seed);
    std::vector<double> ratios;
    ratios.reserve(static_cast<size_t>(resamples));
    for (int i = 0; i < resamples; ++i) {
        const double ra = resampled_median(sa, rng);
        const double rb = resampled_median(sb, rng);
        // A resample whose median of a is 0 has no finite ratio: it counts
        // as an unbounded one.
        ratios.push_back(ra > 0 ? rb / ra : HUGE_VAL);
    }
    std::sort(ratios.begin(), ratios.end());
    // The bounds are the matching two-sided percentiles of the sorted ratios, so level 0.99 takes
    // the 0.5th and 99.5th. HUGE_VAL ratios sort last, so enough of them make high infinite.
    r.low = percentile_sorted(ratios, 100.0 * (1.0 - level) / 2.0);
    r.high = percentile_sorted(ratios, 100.0 * (1.0 + level) / 2.0);
    return r;
}

namespace {

// The median of values (reordered).
double median_in_place(std::vector<double>& v)
{
    const size_t n = v.size(), mid = n / 2;
    // nth_element puts the mid-th smallest value at mid, with no larger value before it. For even
    // n the lower middle is the largest of that front part. With n = 4, mid = 2: v[2] is the 3rd
    // smallest and the front's maximum is the 2nd.
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
    if (n % 2 == 1) return v[mid];
    const double upper = v[mid];
    return (*std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid)) + upper) / 2.0;
}

}  // namespace

Interval block_bootstrap_median(const std::vector<double>& series, size_t block, int resamples, uint64_t seed,
                                double level)
{
    if (series.empty()) throw Error("median of an empty series");
    if (block < 1) throw Error("bootstrap blocks need at least one value");
    if (resamples < 1) throw Error("bootstrap needs at least one resample");
    if (!(level > 0 && level < 1)) throw Error("confidence level outside (0, 1)");
    const size_t n = series.size();
    block = std::min(block, n);
    Interval r;
    std::vector<double> draw(series);
    r.estimate = median_in_place(draw);
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<size_t> start(0, n - 1);
    std::vector<double> medians;
    medians.reserve(static_cast<size_t>(resamples));
    for (int i = 0; i < resamples; ++i) {
        size_t filled = 0;
        // Fills a resample of n values from circular blocks of neighbouring values, so short runs
        // of correlated values stay together. With n = 5, block 3 and a start of 4, the block is
        // series[4], series[0], series[1]. The last block is cut off at n.
        while (filled < n) {
            size_t at = start(rng);
            for (size_t k = 0; k < block && filled < n; ++k) {
                draw[filled++] = series[at];
                if (++at == n) at = 0;
            }
        }
        medians.push_back(median_in_place(draw));
    }
    std::sort(medians.begin(), medians.end());
    r.low = percentile_sorted(medians, 100.0 * (1.0 - level) / 2.0);
    r.high = percentile_sorted(medians, 100.0 * (1.0 + level) / 2.0);
    return r;
}

Interval median_rank_interval(const std::vector<double>& series, double level)
{
    if (series.empty()) throw Error("median of an empty series");
    if (!(level > 0 && level < 1)) throw Error("confidence level outside (0, 1)");
    const size_t n = series.size();
    double mean = 0;
    for (double v : series) mean += v;
    mean /= static_cast<double>(n);
    // c0 and c1 are the lag-0 and lag-1 sums of products about the mean, so c1 / c0 is the lag-1
    // autocorrelation.
    double c0 = 0, c1 = 0;
    for (size_t i = 0; i < n; ++i) {
        c0 += (series[i] - mean) * (series[i] - mean);
        if (i > 0) c1 += (series[i] - mean) * (series[i - 1] - mean);
    }
    // Values alike but for rounding have no runs to speak of.
    double scale = 0;
    for (double v : series) scale = std::max(scale, std::fabs(v));
    // The series is flat when its root-mean-square deviation is at most 1e-9 of its largest
    // magnitude. An all-zero series has scale 0 and is flat, so c0 is never a zero divisor below.
    const bool flat = c0 <= static_cast<double>(n) * (1e-9 * scale) * (1e-9 * scale);
    const double r = flat ? 0.0 : std::max(0.0, c1 / c0);
    // Positive correlation shrinks the count: n = 100 and r = 0.5 give floor(100 × 0.5 / 1.5) = 33
    // values. A negative r is clamped to 0 and leaves n.
    const auto n_eff = static_cast<size_t>(std::floor(static_cast<double>(n) * (1 - r) / (1 + r)));

    // k: the largest with P(X <= k - 1) <= tail, X ~ Binomial(n_eff, 1/2).
    const double tail = (1 - level) / 2;
    size_t k = 0;
    double below = 0;  // P(X <= k - 1)
    for (size_t j = 0; j < n_eff; ++j) {
        // Each binomial probability is computed in logs, as lgamma terms minus n_eff log 2. This
        // way a large n_eff neither overflows the factorials nor underflows 2^-n_eff.
        const double pj = std::exp(std::lgamma(double(n_eff) + 1) - std::lgamma(double(j) + 1) -
                                   std::lgamma(double(n_eff - j) + 1) - double(n_eff) * std::log(2.0));
        if (below + pj > tail) break;
        below += pj;
        k = j + 1;
    }
    std::vector<double> sorted(series);
    std::sort(sorted.begin(), sorted.end());
    Interval out;
    out.estimate = percentile_sorted(sorted, 50);
    out.low = -std::numeric_limits<double>::infinity();
    out.high = std::numeric_limits<double>::infinity();
    // k stays 0 when n_eff is 0 or when P(X = 0) alone exceeds the tail. With n_eff = 5 and level
    // 0.95, P(X = 0) = 1/32 > 0.025, so both bounds stay infinite.
    if (k == 0) return out;
    // Scales k from n_eff ranks back to n ranks, kept within 1 .. n/2 so the bounds are symmetric
    // order statistics that never cross. n = 100, n_eff = 33 and k = 10 give 30, so low is
    // sorted[29] and high is sorted[70].
    const size_t scaled = std::min(n / 2, std::max<size_t>(1, k * n / n_eff));
    out.low = sorted[scaled - 1];
    out.high = sorted[n - scaled];
    return out;
}

// ---- LatencyHistogram -------------------------------------------------------

size_t LatencyHistogram::bucket_of(int64_t ns)
{
    constexpr int64_t kLinear = int64_t{2} << kSubBits;
    // Values below 2 << kSubBits get one bucket each and so stay exact. A negative value is
    // counted in bucket 0.
    if (ns < kLinear) return ns < 0 ? 0 : static_cast<size_t>(ns);
    // Above that, power is the index of the leading one bit. Each power of two splits into 1 <<
    // kSubBits buckets by the next kSubBits bits. If kSubBits were 2, 13 (binary 1101) would have
    // power 3, shift 1 and sub 6 - 4 = 2. It would go to bucket 8 + 0 + 2 = 10, whose range
    // bucket_low and bucket_high give as [12, 14).
    const int power = 63 - __builtin_clzll(static_cast<unsigned long long>(ns));
    if (power >= kTopPower) return kBuckets - 1;
    const int shift = power - kSubBits;
    const int64_t sub = (ns >> shift) - (int64_t{1} << kSubBits);
    return static_cast<size_t>(kLinear) + static_cast<size_t>(power - kSubBits - 1) * (size_t{1} << kSubBits) +
           static_cast<size_t>(sub);
}

int64_t LatencyHistogram::bucket_low(size_t bucket)
{
    constexpr size_t kLinear = size_t{2} << kSubBits;
    if (bucket < kLinear) return static_cast<int64_t>(bucket);
    const size_t k = bucket - kLinear;
    const int shift = static_cast<int>(k >> kSubBits) + 1;
    const int64_t sub = static_cast<int64_t>((size_t{1} << kSubBits) + (k & ((size_t{1} << kSubBits) - 1)));
    return sub << shift;
}

int64_t LatencyHistogram::bucket_high(size_t bucket)
{
    constexpr size_t kLinear = size_t{2} << kSubBits;
    if (bucket < kLinear) return static_cast<int64_t>(bucket) + 1;
    const int shift = static_cast<int>((bucket - kLinear) >> kSubBits) + 1;
    return bucket_low(bucket) + (int64_t{1} << shift);
}

double LatencyHistogram::bucket_mid(size_t bucket)
{
    constexpr size_t kLinear = size_t{2} << kSubBits;
    if (bucket < kLinear) return static_cast<double>(bucket);
    return (static_cast<double>(bucket_low(bucket)) + static_cast<double>(bucket_high(bucket))) / 2.0;
}

void LatencyHistogram::add(int64_t ns)
{
    ++counts_[bucket_of(ns)];
    ++total_;
}

void LatencyHistogram::merge(const LatencyHistogram& other)
{
    for (size_t b = 0; b < kBuckets; ++b) counts_[b] += other.counts_[b];
    total_ += other.total_;
}

double LatencyHistogram::value_at_rank(uint64_t rank) const
{
    uint64_t seen = 0;
    for (size_t b = 0; b < kBuckets; ++b) {
        seen += counts_[b];
        if (seen > rank) return bucket_mid(b);
    }
    throw Error("rank " + std::to_string(rank) + " beyond the " + std::to_string(total_) + " values of a histogram");
}

void LatencyHistogram::for_each(const std::function<void(double, uint64_t)>& f) const
{
    for (size_t b = 0; b < kBuckets; ++b)
        if (counts_[b] > 0) f(bucket_mid(b), counts_[b]);
}

// ---- Distribution -------------------------------------------------------------

Distribution::Distribution(size_t exact_limit) : exact_limit_(exact_limit) {}

void Distribution::add(int64_t ns)
{
    // n is the count including this value. mean_ and m2_ follow Welford's update, where m2_ is the
    // sum of squared deviations that summary_ms divides by n - 1.
    const uint64_t n = histogram_.count() + 1;
    histogram_.add(ns);
    if (n == 1) {
        min_ = max_ = ns;
    } else {
        min_ = std::min(min_, ns);
        max_ = std::max(max_, ns);
    }
    const double x = static_cast<double>(ns), delta = x - mean_;
    mean_ += delta / static_cast<double>(n);
    m2_ += delta * (x - mean_);
    if (!exact_) return;
    // Exact values are kept while fewer than exact_limit_ are held. The add that finds them full
    // drops them all for good, and the histogram, updated above for every value, serves from then
    // on.
    if (values_.size() < exact_limit_) {
        values_.push_back(ns);
        sorted_ = false;
    } else {
        exact_ = false;
        std::vector<int64_t>().swap(values_);  // the memory goes back now
    }
}

void Distribution::merge(const Distribution& other)
{
    const uint64_t na = histogram_.count(), nb = other.histogram_.count();
    if (nb == 0) return;
    if (na == 0) {
        min_ = other.min_;
        max_ = other.max_;
    } else {
        min_ = std::min(min_, other.min_);
        max_ = std::max(max_, other.max_);
    }
    // Chan's update of the moments of two parts.
    const double n = static_cast<double>(na + nb), delta = other.mean_ - mean_;
    // m2_ uses delta taken before the mean moves, so it must be updated first. Merging the single
    // values 0 and 2 gives delta 2, m2_ = 0 + 0 + 4 × 1 × 1 / 2 = 2, and mean 1.
    m2_ += other.m2_ + delta * delta * static_cast<double>(na) * static_cast<double>(nb) / n;
    mean_ += delta * static_cast<double>(nb) / n;
    histogram_.merge(other.histogram_);
    if (exact_ && other.exact_ && values_.size() + other.values_.size() <= exact_limit_) {
        values_.insert(values_.end(), other.values_.begin(), other.values_.end());
        sorted_ = false;
    } else {
        exact_ = false;
        std::vector<int64_t>().swap(values_);
    }
}

void Distribution::sort_values()
{
    if (sorted_) return;
    std::sort(values_.begin(), values_.end());
    sorted_ = true;
}

double Distribution::percentile_ms(double p)
{
    const uint64_t n = histogram_.count();
    if (n == 0) throw Error("percentile of no values");
    if (!(p >= 0 && p <= 100)) throw Error("percentile " + std::to_string(p) + " outside 0 .. 100");
    // Uses the same interpolation as percentile_sorted, over ranks 0 .. n - 1. add and merge clear
    // sorted_, so the exact values are sorted at most once between changes.
    const double h = static_cast<double>(n - 1) * p / 100.0;
    const uint64_t lo = static_cast<uint64_t>(std::floor(h));
    const uint64_t hi = std::min(lo + 1, n - 1);
    double a, b;
    if (exact_) {
        sort_values();
        a = static_cast<double>(values_[lo]);
        b = static_cast<double>(values_[hi]);
    } else {
        // The extremes are known exactly, and a midpoint never lies beyond them.
        auto at = [&](uint64_t rank) {
            if (rank == 0) return static_cast<double>(min_);
            if (rank == n - 1) return static_cast<double>(max_);
            const double v = histogram_.value_at_rank(rank);
            return std::min(static_cast<double>(max_), std::max(static_cast<double>(min_), v));
        };
        a = at(lo);
        b = at(hi);
    }
    return (a + (h - static_cast<double>(lo)) * (b - a)) / 1e6;
}

Summary Distribution::summary_ms()
{
    Summary s;
    s.count = count();
    s.exact = exact_;
    if (s.count == 0) return s;
    s.min = static_cast<double>(min_) / 1e6;
    s.max = static_cast<double>(max_) / 1e6;
    s.mean = mean_ / 1e6;
    s.stddev = s.count > 1 ? std::sqrt(m2_ / static_cast<double>(s.count - 1)) / 1e6 : 0;
    s.p50 = percentile_ms(50);
    s.p90 = percentile_ms(90);
    s.p95 = percentile_ms(95);
    s.p99 = percentile_ms(99);
    return s;
}

size_t Distribution::count_above_ms(double ms) const
{
    size_t n = 0;
    // From the histogram, every value in a bucket counts as its midpoint, so a bucket that
    // straddles ms is counted wholly or not at all.
    for_each_ms([&](double v, uint64_t c) {
        if (v > ms) n += static_cast<size_t>(c);
    });
    return n;
}

void Distribution::for_each_ms(const std::function<void(double, uint64_t)>& f) const
{
    if (exact_) {
        for (int64_t v : values_) f(static_cast<double>(v) / 1e6, 1);
        return;
    }
    histogram_.for_each([&](double mid_ns, uint64_t c) { f(mid_ns / 1e6, c); });
}

}  // namespace qvx::driver
