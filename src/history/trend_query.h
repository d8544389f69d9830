// A figure's series over stored runs: the runs alike to one reference run
// (same tool, settings and machine), each with the library the figure is of,
// and the steps at its library changes.
#ifndef QVX_HISTORY_TREND_QUERY_H
#define QVX_HISTORY_TREND_QUERY_H

#include <string>
#include <vector>

#include "results_db.h"
#include "trend_steps.h"

namespace qvx::history {

// Which runs to consider; an empty field does not filter.
struct Filters {
    std::string tool;     // "qvx_perf", "qvx_eval" or "qvx_eval conform"
    std::string lib;      // text in the version or path of one of the run's libraries, or the start of its SHA-256
    std::string machine;  // host name
    std::string since, until;  // UTC dates; until takes the whole of a shorter date
};

bool matches(const driver::StoredRun& run, const Filters& filters);

// The library a figure is of: "B" for B's figures (B.p50, <point>.B.p50),
// "A/B" for the comparison's (ab.ratio, <point>.ab.verdict), else "A".
std::string figure_library(const std::string& figure);

// A library's name across its drops: the first word of its version text
// ("libquorvix" of "libquorvix 0.1.0 (CPU implementation)"), else its
// file's name.
std::string library_name(const std::string& version, const std::string& path);

struct TrendRequest {
    std::string figure;
    std::string run;     // the reference run's id (or its first digits); "" for the newest
    bool until_reference = false;  // only the reference and the runs before it
    bool same_name = false;        // only runs whose figure's library has the reference's library_name
    std::string better;  // "lower", "higher", or "" to go by the figure's name
    size_t min_runs = 3;
    Filters filters;
};

// At a change of library, for a latency figure of qvx_perf: the two runs
// either side of it compared from their stored histograms, median(new) /
// median(old) over their calls with a 95 % bootstrap interval. The ratio
// puts each call at its bin's middle; the interval's low end puts the new
// run's calls at their bins' lower edges and the old run's at their upper
// ones (the high end the other way round), so that the bins' width (1/60 of
// each run's range) widens it instead of being taken for certainty.
struct HistogramStep {
    size_t at = 0;  // as Step::at
    double ratio = 0, low = 0, high = 0;
};

struct TrendSeries {
    std::string figure;
    driver::StoredRun reference;       // without its figures
    Better better = Better::lower;
    std::vector<Point> points;         // oldest first; library: the figure's library's SHA-256
    std::vector<std::string> versions; // the figure's library's version text, per point
    std::vector<Step> steps;
    std::vector<HistogramStep> histogram_steps;  // the steps whose both runs have the histogram
};

// The finished runs (exit 0) that have the figure, pass the filters and are
// alike to the reference. For B's figures the library is B's and for the
// comparison's the pair "shaA/shaB"; a run that did not store that library
// (a run stored before B was) has an empty one. Throws driver::Error when no
// finished run has the figure, or the reference is not among them.
TrendSeries gather_trend(driver::ResultsDb& db, const TrendRequest& request);

// "runs either side by their histograms: median x1.099 [1.097, 1.101] (95 %)"
// for the change of library whose new run is point at, "" when there is none.
std::string histogram_step_text(const TrendSeries& series, size_t at);

}  // namespace qvx::history

#endif  // QVX_HISTORY_TREND_QUERY_H
