// What qvx_perf keeps of a run in the results database (--db): its
// settings, the first library's identity, each library's summary figures
// and latency histogram, and the A/B verdict.
#ifndef QVX_PERF_STORE_H
#define QVX_PERF_STORE_H

#include "analysis.h"
#include "results_db.h"
#include "summary.h"
#include "sweep.h"

namespace qvx::perf {

// The settings and the library, known before anything is measured.
void describe_run(driver::StoredRun& stored, const RunDescription& run);

// The figures. Library A's are named p50, p90, p95, p99, mean_ms (per call),
// images_per_s, calls, failed; library B's the same behind "B."; the A/B
// comparison ab.ratio, ab.ci_low, ab.ci_high and ab.verdict (its text).
void add_figures(driver::StoredRun& stored, const Analysis& analysis);

// A sweep's figures: each point's as add_figures names library A's, behind
// point_prefix() ("b8.t2." for batch 8 and 2 threads); failed_calls and
// wall_s over all points. No histogram.
std::string point_prefix(int batch, int threads);
void add_point_figures(driver::StoredRun& stored, const std::vector<PointResult>& points);

}  // namespace qvx::perf

#endif  // QVX_PERF_STORE_H
