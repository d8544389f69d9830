// The HTML page of a qvx_perf run (--html), and the latency plot it shares
// with --plot.
#ifndef QVX_PERF_REPORT_H
#define QVX_PERF_REPORT_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis.h"
#include "sweep.h"
#include "temp_dir.h"
#include "watch.h"

namespace qvx::perf {

// Calls drawn per library in the page's latency plot: beyond it every k-th
// call is drawn, with every call slower than the p99, so that the page of a
// long run stays small and its outliers still show.
constexpr long kPagePoints = 2000;

// The script of the latency plot (plot_script) drawing into output, from
// the calls' CSV at csv; the histogram, and the health series when health
// is not null, go into files in scratch.
std::string latency_plot(const driver::TempDir& scratch, const std::string& csv, const std::string& output,
                         const Analysis& analysis, const Series* health);

// Writes the page to path (whole, through driver::write_whole): from run,
// the object the JSON export writes (settings, library identity, figures,
// comparison, health), and for the plots the calls' CSV at csv, the
// analysis, and the health series when watched (else null). Throws
// driver::Error.
void write_page(const std::string& path, const nlohmann::ordered_json& run, const std::string& csv,
                const Analysis& analysis, const Series* health);

// The page of a sweep: settings and libraries from run (the JSON export of
// the sweep), one row per point and library, and the sweep plot
// (throughput against p99, one line per thread count) drawn from points.
void write_sweep_page(const std::string& path, const nlohmann::ordered_json& run,
                      const std::vector<PointResult>& points, const std::vector<int>& thread_counts);

}  // namespace qvx::perf

#endif  // QVX_PERF_REPORT_H
