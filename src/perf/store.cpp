/*
 * Fills a StoredRun for the results database. describe_run stores the settings and each library's
 * identity. add_figures appends one point's named figures, histogram bins and A/B comparison.
 * add_point_figures adds every sweep point under its name and then the run-wide totals that
 * add_figures leaves out for named points.
 */
#include "store.h"

#include <algorithm>

#include "exports.h"
#include "output.h"

namespace qvx::perf {

void describe_run(driver::StoredRun& stored, const RunDescription& run)
{
    // Only the "settings" part of the run's full JSON description is stored.
    stored.settings = driver::json_text(to_json(run, {}, stored.machine, stored.date)["settings"]);
    stored.libraries.clear();
    for (size_t l = 0; l < run.library_paths.size(); ++l)
        driver::add_library(stored, {std::string(1, char('A' + l)), run.library_paths[l], run.sha256[l], run.versions[l]});
}

void add_figures(driver::StoredRun& stored, const Analysis& analysis, const std::string& point)
{
    const std::string at = point.empty() ? "" : point + ".";
    const HistogramRange range = histogram_range(analysis);
    // The range is shared by all libraries of the point, so their bins line up.
    const double width = (range.hi - range.lo) / kHistogramBins;
    for (size_t l = 0; l < analysis.libraries.size(); ++l) {
        const LibraryFigures& lib = analysis.libraries[l];
        // Library 0's figures carry only the point prefix, while any other library's figures add
        // its label and a dot.
        const std::string p = at + (l == 0 ? "" : lib.label + ".");
        const CallFigures& f = lib.all;
        const driver::Summary& s = f.per_call_ms;
        for (const driver::Figure& fig : std::vector<driver::Figure>{{"p50", s.p50, ""},
                                                                     {"p90", s.p90, ""},
                                                                     {"p95", s.p95, ""},
                                                                     {"p99", s.p99, ""},
                                                                     {"mean_ms", s.mean, ""},
                                                                     {"images_per_s", f.throughput, ""},
                                                                     {"calls", double(f.calls), ""},
                                                                     {"failed", double(f.failed), ""}})
            stored.figures.push_back({p + fig.name, fig.value, ""});
        // Histograms are skipped when there are no calls or the range has no positive width; the
        // negated test also rejects a NaN width.
        if (s.count == 0 || !(width > 0)) continue;
        std::vector<int64_t> counts(kHistogramBins, 0);
        lib.distribution.for_each_ms([&](double v, uint64_t n) {
            if (v >= range.lo && v <= range.hi)
                counts[size_t(std::min(kHistogramBins - 1, int((v - range.lo) / width)))] += int64_t(n);
        });
        for (int b = 0; b < kHistogramBins; ++b)
            stored.histogram.push_back(
                {lib.label, range.lo + b * width, range.lo + (b + 1) * width, counts[size_t(b)], point});
    }
    // Run-wide totals go only with an unnamed point. add_point_figures supplies them for sweeps.
    if (point.empty()) {
        stored.figures.push_back({"failed_calls", double(analysis.failed), ""});
        stored.figures.push_back({"wall_s", analysis.wall_s, ""});
    }
    if (analysis.comparison && analysis.libraries.size() == 2) {
        const Comparison& c = *analysis.comparison;
        driver::StoredComparison sc{point, analysis.libraries[0].label, analysis.libraries[1].label, {}, {}, {},
                                    c.level, verdict_text(c.verdict), c.why};
        // Ratio and interval figures exist only when some pairs were compared. The verdict is
        // always stored, as text with the value 0.
        if (c.pairs > 0) {
            sc.ratio = c.interval.estimate;
            sc.ci_low = c.interval.low;
            sc.ci_high = c.interval.high;
            stored.figures.push_back({at + "ab.ratio", c.interval.estimate, ""});
            stored.figures.push_back({at + "ab.ci_low", c.interval.low, ""});
            stored.figures.push_back({at + "ab.ci_high", c.interval.high, ""});
        }
        stored.figures.push_back({at + "ab.verdict", 0, sc.verdict});
        stored.comparisons.push_back(sc);
    }
}

std::string point_name(int batch, int threads)
{
    return "batch" + std::to_string(batch) + ".threads" + std::to_string(threads);
}

void add_point_figures(driver::StoredRun& stored, const std::vector<PointResult>& points)
{
    // The sums add every point's wall time and failed calls, because add_figures omits these for
    // named points.
    double wall_s = 0;
    long failed = 0;
    for (const PointResult& p : points) {
        add_figures(stored, p.analysis, point_name(p.plan.batch, p.plan.threads));
        wall_s += p.analysis.wall_s;
        failed += p.analysis.failed;
    }
    stored.figures.push_back({"failed_calls", double(failed), ""});
    stored.figures.push_back({"wall_s", wall_s, ""});
}

}  // namespace qvx::perf
