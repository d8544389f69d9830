// qvx_history report: one self-contained page of stored runs, each with its
// settings, libraries, summary tables and plots, and the trend of its
// headline figures across the earlier runs of the same library name.
#ifndef QVX_HISTORY_REPORT_H
#define QVX_HISTORY_REPORT_H

#include <string>
#include <vector>

#include "html.h"
#include "results_db.h"

namespace qvx::history {

// The figures whose trend a run's section shows when none is asked for:
// qvx_perf's p50 and images_per_s, conform's passed, accuracy's per
// attribute accuracy and re-identification rank1; those the run has.
std::vector<std::string> headline_figures(const driver::StoredRun& run);

// Adds the run's section to page: its head (report::run_sections), the
// libraries of an A/B run, its tables (qvx_perf: the libraries' latency and
// throughput, the comparison, the latency histogram plot; qvx_eval: a table
// per group of figures such as checks or attributes, the rest by name), and
// for each of figures (headline_figures when empty) the trend up to this run
// over the runs alike to it of the same library name, as a table and a plot
// when there are two runs or more.
// heading: begin with a heading naming the run (a page of several runs).
void add_run(report::Page& page, driver::ResultsDb& db, const driver::StoredRun& run,
             const std::vector<std::string>& figures, bool heading);

}  // namespace qvx::history

#endif  // QVX_HISTORY_REPORT_H
