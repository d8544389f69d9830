// The points of a qvx_perf run: one per combination of --batch and
// --threads, each measured in turn by measure_point() with the same warm-up
// and duration rules, and its figures kept apart.
#ifndef QVX_PERF_SWEEP_H
#define QVX_PERF_SWEEP_H

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "analysis.h"
#include "library.h"
#include "runner.h"

namespace qvx::perf {

// What every point of a run shares: the loaded libraries, their settings,
// the decoded inputs, and how the statistics are finished.
struct PointSetup {
    std::vector<const driver::Library*> libraries;
    driver::InitSettings init;
    std::vector<cv::Mat> sources;
    int resamples = 10000;
    double noise_pct = 1.0;
    double level = 0.99;  // of the A/B interval
};

// What a point adds to its measurement: sinks beside the statistics (the
// CSV), a hook called with the runner after its handles are made and
// before it runs (the health watch), and the runner's progress callback,
// which may call request_stop().
struct PointHooks {
    std::vector<CallSink*> sinks;
    std::function<void(Runner&)> prepare;
    std::function<void(Runner&, long, long, double)> progress;
};

// One measured point.
struct PointResult {
    Plan plan;
    bool initialised = false;  // false: qvx_init failed (failure says where); nothing measured
    InitFailure failure{};
    RunEnd end;
    Analysis analysis;
};

// The plans of the points: base with each combination of batches and
// thread counts, thread count by thread count, batches in the order given.
std::vector<Plan> sweep_plans(const Plan& base, const std::vector<int>& batches, const std::vector<int>& threads);

// The table of points, one aligned row each: batch, threads, timed calls,
// p50, p90 and p99 per call, mean per image (ms), images/s, failed calls.
void print_points(std::ostream& out, const std::vector<PointResult>& points);

// Makes the handles of plan, runs it to its end (or a stop), and finishes
// its statistics. Throws what the runner throws.
PointResult measure_point(const PointSetup& setup, const Plan& plan, const PointHooks& hooks);

}  // namespace qvx::perf

#endif  // QVX_PERF_SWEEP_H
