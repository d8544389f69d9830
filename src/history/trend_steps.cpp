/*
 * Classifies each library change in a figure's series. better_for picks the good direction from
 * the figure's name. library_steps cuts the points into runs of one library and compares the
 * medians of neighbouring runs against the larger of their ranges.
 */
#include "trend_steps.h"

#include <algorithm>
#include <cmath>

namespace qvx::history {

Better better_for(const std::string& figure)
{
    // Substring tests, so any name containing one of these words, such as "rank1" or
    // "images_per_s", is higher-better; every other name is lower-better.
    for (const char* up : {"per_s", "accuracy", "coverage", "rank", "map", "passed", "same", "agree", "cosine"})
        if (figure.find(up) != std::string::npos) return Better::higher;
    return Better::lower;
}

namespace {

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    // Called only on segments, which each hold at least one value. An even count averages the two
    // middle values.
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double range(const std::vector<double>& v)
{
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return *hi - *lo;
}

}  // namespace

std::vector<Step> library_steps(const std::vector<Point>& points, Better better, size_t min_runs)
{
    // Runs of consecutive points of one library.
    std::vector<std::pair<size_t, std::vector<double>>> segments;
    for (size_t k = 0; k < points.size(); ++k) {
        if (k == 0 || points[k].library != points[k - 1].library) segments.push_back({k, {}});
        segments.back().second.push_back(points[k].value);
    }
    std::vector<Step> steps;
    for (size_t s = 1; s < segments.size(); ++s) {
        const std::vector<double>& a = segments[s - 1].second;
        const std::vector<double>& b = segments[s].second;
        Step step;
        step.at = segments[s].first;
        step.runs_before = a.size();
        step.runs_after = b.size();
        step.before = median(a);
        step.after = median(b);
        step.spread = std::max(range(a), range(b));
        const double diff = step.after - step.before;
        // Example: values 10, 11, 12 before and 14, 15, 16 after give medians 11 and 15, spread 2
        // and diff 4. Since 4 > 2, a lower-better figure gets "regression".
        if (a.size() < min_runs || b.size() < min_runs)
            step.verdict = "inconclusive";
        else if (std::fabs(diff) <= step.spread)
            step.verdict = "no change";
        else
            step.verdict = (diff > 0) == (better == Better::higher) ? "improvement" : "regression";
        steps.push_back(step);
    }
    return steps;
}

}  // namespace qvx::history
