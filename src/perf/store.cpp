#include "store.h"

#include <algorithm>

#include "exports.h"

namespace qvx::perf {

void describe_run(driver::StoredRun& stored, const RunDescription& run)
{
    stored.settings = to_json(run, {}, stored.machine, stored.date)["settings"].dump();
    if (!run.library_paths.empty()) driver::set_library(stored, run.library_paths[0], run.versions[0]);
}

namespace {

void add_call_figures(driver::StoredRun& stored, const std::string& prefix, const CallFigures& f)
{
    const driver::Summary& s = f.per_call_ms;
    for (const driver::Figure& fig : std::vector<driver::Figure>{{"p50", s.p50, ""},
                                                                 {"p90", s.p90, ""},
                                                                 {"p95", s.p95, ""},
                                                                 {"p99", s.p99, ""},
                                                                 {"mean_ms", s.mean, ""},
                                                                 {"images_per_s", f.throughput, ""},
                                                                 {"calls", double(f.calls), ""},
                                                                 {"failed", double(f.failed), ""}})
        stored.figures.push_back({prefix + fig.name, fig.value, ""});
}

}  // namespace

void add_figures(driver::StoredRun& stored, const Analysis& analysis)
{
    const HistogramRange range = histogram_range(analysis);
    const double width = (range.hi - range.lo) / kHistogramBins;
    for (size_t l = 0; l < analysis.libraries.size(); ++l) {
        const LibraryFigures& lib = analysis.libraries[l];
        const driver::Summary& s = lib.all.per_call_ms;
        add_call_figures(stored, l == 0 ? "" : lib.label + ".", lib.all);
        if (s.count == 0 || !(width > 0)) continue;
        std::vector<int64_t> counts(kHistogramBins, 0);
        lib.distribution.for_each_ms([&](double v, uint64_t n) {
            if (v >= range.lo && v <= range.hi)
                counts[size_t(std::min(kHistogramBins - 1, int((v - range.lo) / width)))] += int64_t(n);
        });
        for (int b = 0; b < kHistogramBins; ++b)
            stored.histogram.push_back({lib.label, range.lo + b * width, range.lo + (b + 1) * width, counts[size_t(b)]});
    }
    stored.figures.push_back({"failed_calls", double(analysis.failed), ""});
    stored.figures.push_back({"wall_s", analysis.wall_s, ""});
    if (analysis.comparison) {
        const Comparison& c = *analysis.comparison;
        stored.figures.push_back({"ab.ratio", c.interval.estimate, ""});
        stored.figures.push_back({"ab.ci_low", c.interval.low, ""});
        stored.figures.push_back({"ab.ci_high", c.interval.high, ""});
        stored.figures.push_back({"ab.verdict", 0, verdict_text(c.verdict)});
    }
}

std::string point_prefix(int batch, int threads)
{
    return "b" + std::to_string(batch) + ".t" + std::to_string(threads) + ".";
}

void add_point_figures(driver::StoredRun& stored, const std::vector<PointResult>& points)
{
    double wall_s = 0;
    long failed = 0;
    for (const PointResult& p : points) {
        add_call_figures(stored, point_prefix(p.plan.batch, p.plan.threads), p.analysis.libraries.at(0).all);
        wall_s += p.analysis.wall_s;
        failed += p.analysis.failed;
    }
    stored.figures.push_back({"failed_calls", double(failed), ""});
    stored.figures.push_back({"wall_s", wall_s, ""});
}

}  // namespace qvx::perf
