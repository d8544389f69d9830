// qvx_perf's open-loop modes on one library: a run at --rate, or the search
// for the highest rate within --latency-budget; the handles they drive, and
// what they print and write.
#ifndef QVX_PERF_OPENLOOP_RUN_H
#define QVX_PERF_OPENLOOP_RUN_H

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "budget.h"
#include "library.h"
#include "openloop.h"
#include "results_db.h"
#include "runner.h"
#include "stream.h"
#include "summary.h"

namespace qvx::perf {

// The settings line of an open-loop run or a search.
std::string open_loop_settings(const Options& o);

// The block of an open-loop run's figures.
void print_open_loop(std::ostream& out, const OpenLoopFigures& f, const Options& o);
// The table of a search's steps and its answer.
void print_budget(std::ostream& out, const BudgetSearch& s, const Options& o, double probe_rate, int batch,
                  int threads);

nlohmann::ordered_json open_loop_json(const OpenLoopFigures& f);

// Runs the mode o asks for on lib and reports it; returns the exit status.
// init_failed reports a qvx_init that failed and gives the status; stop()
// says whether a signal asked the run to stop; stream (null in process)
// gets the run and each load as it goes.
int run_open_loop(const Options& o, RunDescription& run, const driver::Library& lib,
                  const std::vector<cv::Mat>& sources, driver::StoredRun& stored,
                  const std::function<int(const InitFailure&)>& init_failed, const std::function<int()>& stop,
                  BlockSender* stream);

// What a worker that died sent of its loads (run.ended_early says how it
// ended), printed, stored and written as run_open_loop would have: a run's
// figures so far; a search's steps that finished, and the step it ended in.
void report_received_open_loop(const Options& o, RunDescription& run,
                               std::vector<std::unique_ptr<ReceivedRun::Load>>& loads, driver::StoredRun& stored);

}  // namespace qvx::perf

#endif  // QVX_PERF_OPENLOOP_RUN_H
