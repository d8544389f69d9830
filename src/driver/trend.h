// A robust straight-line trend of a series: the Theil-Sen slope with its
// rank-based confidence interval.
#ifndef QVX_DRIVER_TREND_H
#define QVX_DRIVER_TREND_H

#include <cstddef>
#include <vector>

namespace qvx::driver {

struct Trend {
    double slope = 0;  // median of the pairwise slopes, units of y per unit of x
    double low = 0;    // bounds of the interval; -inf / +inf when the series
    double high = 0;   // is too short for the level asked
    size_t points = 0;
};

// The Theil-Sen fit of y against x: the slope is the median of
// (y[j] - y[i]) / (x[j] - x[i]) over all pairs i < j with x[i] != x[j]. The
// interval is Sen's, from Kendall's rank statistic: with N such slopes
// sorted, sigma^2 = (n(n-1)(2n+5) - sum over groups of t equal y values of
// t(t-1)(2t+5) - the same over equal x values) / 18, C = z * sigma (z the
// normal quantile of (1 + level) / 2) and M = round((N - C) / 2), it runs
// from the M-th smallest slope to the (N + 1 - M)-th (counting from 1); M < 1
// leaves it unbounded. Equal y values (a memory figure that stays put for a
// while) narrow it, as they should. It assumes independent deviations from
// the line, which per-second samples of a steady process roughly are.
// Costs O(n^2) time and memory: meant for series of at most a few thousand
// points. Fewer than two distinct x values give slope 0 and an unbounded
// interval. Throws Error when x and y differ in length or level is outside
// (0, 1).
Trend theil_sen(const std::vector<double>& x, const std::vector<double>& y, double level = 0.95);

// The standard normal quantile: the z with P(Z <= z) = p, for p in (0, 1).
double normal_quantile(double p);

}  // namespace qvx::driver

#endif  // QVX_DRIVER_TREND_H
