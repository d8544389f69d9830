// What qvx_perf keeps of a run in the results database (--db): its
// settings, every library's identity, each library's summary figures and
// latency histogram, and the A/B comparison with its verdict.
#ifndef QVX_PERF_STORE_H
#define QVX_PERF_STORE_H

#include "analysis.h"
#include "results_db.h"
#include "summary.h"
#include "sweep.h"

namespace qvx::perf {

// The settings and the libraries (labelled A, B in --lib order), known
// before anything is measured.
void describe_run(driver::StoredRun& stored, const RunDescription& run);

// The figures of one measured point. Library A's are named p50, p90, p95,
// p99, mean_ms (per call), images_per_s, calls, failed; library B's the same
// behind "B."; the A/B comparison ab.ratio, ab.ci_low, ab.ci_high and
// ab.verdict (its text), and as a comparison record with its confidence and
// reason. A point of a sweep passes its name ("batch8.threads2"): its
// figures are named behind "<point>.", its histogram bins and comparison
// carry it; a run of one point passes "" and keeps the names above. The
// run-wide failed_calls and wall_s come with the point "" only.
void add_figures(driver::StoredRun& stored, const Analysis& analysis, const std::string& point = "");

// A sweep's figures: each point's through add_figures, under its
// point_name() ("batch8.threads2"); failed_calls and wall_s over all points.
std::string point_name(int batch, int threads);
void add_point_figures(driver::StoredRun& stored, const std::vector<PointResult>& points);

}  // namespace qvx::perf

#endif  // QVX_PERF_STORE_H
