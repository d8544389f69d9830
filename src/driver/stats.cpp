#include "stats.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "error.h"

namespace qvx::driver {

double percentile_sorted(const std::vector<double>& sorted, double p)
{
    if (sorted.empty()) throw Error("percentile of no values");
    if (!(p >= 0 && p <= 100)) throw Error("percentile " + std::to_string(p) + " outside 0 .. 100");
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
    r.low = percentile_sorted(ratios, 100.0 * (1.0 - level) / 2.0);
    r.high = percentile_sorted(ratios, 100.0 * (1.0 + level) / 2.0);
    return r;
}

}  // namespace qvx::driver
