/*
 * Fits a robust line: theil_sen sorts every pairwise slope, takes their median, and picks the
 * interval bounds from that sorted list. The rank offset comes from Kendall's variance, corrected
 * for ties by tie_term, and from normal_quantile.
 */
#include "trend.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "error.h"

namespace qvx::driver {

namespace {

// sum over groups of t equal values of t(t-1)(2t+5).
double tie_term(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    double sum = 0;
    // Sorting makes equal values adjacent, so each run of j - i equal values is one tie group: {1,
    // 1, 2} gives 2*1*9 + 0 = 18.
    for (size_t i = 0; i < v.size();) {
        size_t j = i;
        while (j < v.size() && v[j] == v[i]) ++j;
        const double t = static_cast<double>(j - i);
        sum += t * (t - 1) * (2 * t + 5);
        i = j;
    }
    return sum;
}

}  // namespace

double normal_quantile(double p)
{
    if (!(p > 0 && p < 1)) throw Error("normal quantile of a probability outside (0, 1)");
    // Bisection on the distribution function 0.5 * erfc(-z / sqrt 2): exact
    // to the last bits in 200 halvings of [-40, 40], and cheap next to a fit.
    double lo = -40, hi = 40;
    // Each halving keeps p between the distribution values at lo and hi.
    for (int i = 0; i < 200 && hi - lo > 1e-15; ++i) {
        const double mid = (lo + hi) / 2;
        (0.5 * std::erfc(-mid / std::sqrt(2.0)) < p ? lo : hi) = mid;
    }
    return (lo + hi) / 2;
}

Trend theil_sen(const std::vector<double>& x, const std::vector<double>& y, double level)
{
    if (x.size() != y.size()) throw Error("trend of series of different lengths");
    if (!(level > 0 && level < 1)) throw Error("confidence level outside (0, 1)");
    const double inf = std::numeric_limits<double>::infinity();
    Trend t;
    t.points = x.size();
    std::vector<double> slopes;
    const size_t n = x.size();
    slopes.reserve(n > 1 ? n * (n - 1) / 2 : 0);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j)
            if (x[j] != x[i]) slopes.push_back((y[j] - y[i]) / (x[j] - x[i]));
    if (slopes.empty()) {
        t.low = -inf;
        t.high = inf;
        return t;
    }
    std::sort(slopes.begin(), slopes.end());
    const size_t count = slopes.size();
    t.slope = count % 2 == 1 ? slopes[count / 2] : (slopes[count / 2 - 1] + slopes[count / 2]) / 2;

    const double nn = static_cast<double>(n);
    const double var = (nn * (nn - 1) * (2 * nn + 5) - tie_term(y) - tie_term(x)) / 18.0;
    const double c = normal_quantile((1 + level) / 2) * std::sqrt(std::max(var, 0.0));
    // With n = 10 distinct x and y at level 0.95: count 45, var 125, c ≈ 1.96 * 11.18 ≈ 21.9, m =
    // round(11.55) = 12, so the bounds are slopes[11] and slopes[33].
    const double m = std::round((static_cast<double>(count) - c) / 2);
    if (m < 1) {
        t.low = -inf;
        t.high = inf;
    } else {
        const size_t k = static_cast<size_t>(m);
        t.low = slopes[k - 1];
        t.high = slopes[count - k];
    }
    return t;
}

}  // namespace qvx::driver
