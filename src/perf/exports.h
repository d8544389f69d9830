// The files qvx_perf writes: JSON of every setting and figure, CSV of every
// call, and the latency plot drawn from that CSV.
#ifndef QVX_PERF_EXPORTS_H
#define QVX_PERF_EXPORTS_H

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis.h"
#include "provenance.h"
#include "summary.h"

namespace qvx::perf {

constexpr int kJsonSchemaVersion = 1;
constexpr int kPlotWidth = 1200;
constexpr int kPlotHeight = 900;
constexpr int kPlotHeightWatched = 1600;

using driver::Machine;
using driver::this_machine;
using driver::utc_now;

nlohmann::ordered_json to_json(const RunDescription& run, const Analysis& analysis, const Machine& machine,
                       const std::string& date);

// Header "thread,call,start_us,duration_us,status,library,warmup", then one
// row per call: thread index, the call's index in its thread (warm-up calls
// first), start offset from the start of the run and duration in
// microseconds (three decimals), status, library label (A or B), and 1 for a
// warm-up call, 0 for a timed one.
void write_csv(std::ostream& out, const std::vector<ThreadRecord>& threads);

// The span of the histogram: from the fastest successful timed call to the
// largest, over the libraries, of min(p99, p75 + 5 * (p75 - p25)) (p99 when
// that is not above the median), so that calls delayed by the machine
// (preempted, say) do not squeeze the rest into one bar. The calls left out
// are counted in the plot's title.
struct HistogramRange {
    double lo = 0, hi = 0;  // ms
    long left_out = 0;      // successful timed calls above hi
};
constexpr int kHistogramBins = 60;
HistogramRange histogram_range(const Analysis& analysis);

// kHistogramBins equal bins over histogram_range(): one row per bin, its
// centre in ms, then the count of each library's calls in it.
void write_histogram(std::ostream& out, const Analysis& analysis);

// A gnuplot script that draws, into a kPlotWidth x kPlotHeight PNG or SVG
// (by its extension) at png,
// the latency of each timed successful call over the run from the CSV at csv
// (top), and the histogram written by write_histogram at hist (bottom), one
// colour per library.
// With health (a file of write_series), the PNG is kPlotHeightWatched tall
// and the health watch's four panels fill its lower part.
std::string plot_script(const std::string& csv, const std::string& hist, const std::string& png,
                        const Analysis& analysis, const std::string& health = "");

}  // namespace qvx::perf

#endif  // QVX_PERF_EXPORTS_H
