// The command-line options of the open loop (--rate) and of the latency
// budget search (--latency-budget), added to qvx_perf's.
#ifndef QVX_PERF_OPENLOOP_OPTIONS_H
#define QVX_PERF_OPENLOOP_OPTIONS_H

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "openloop.h"

namespace qvx::perf {

struct Options;

struct OpenLoopOptions {
    double rate = 0;  // images/s offered; 0: the closed loop (or the search's own start)
    Arrival arrival = Arrival::poisson;
    double max_delay_ms = 0;  // the oldest waiting image's longest wait for a batch to fill (the first of max_delays_ms)
    std::vector<double> max_delays_ms{0};  // --max-delay's values: several in a search, each a combination
    std::vector<std::string> max_delay_text;
    double budget_ms = 0;     // > 0: search the highest rate within it
    double percentile = 99;   // of the per-image latency the budget is for
};

// An open-loop run lasts this long without --duration; each step of the
// search this long.
constexpr double kOpenLoopSeconds = 10;
constexpr double kStepSeconds = 2;
// The search halves no lower than the rate whose shortest step lasts this long.
constexpr double kMaxStepSeconds = 60;

void add_open_loop_options(CLI::App& app, OpenLoopOptions& open);

// After parsing: reads --max-delay's values into open; false and why in
// error for a value that is not one. A single value is a decimal number of
// ms; a list or range (0,1,2; 0:8:x2) whole ms.
bool read_max_delays(OpenLoopOptions& open, std::string& error);

// After parsing: "" or the one line that says why the open-loop options
// do not go with the rest of the command line (which options app was given).
std::string open_loop_conflict(const CLI::App& app, const Options& o);

// Whether the run is an open loop or a search.
bool open_loop_mode(const OpenLoopOptions& open);

}  // namespace qvx::perf

#endif  // QVX_PERF_OPENLOOP_OPTIONS_H
