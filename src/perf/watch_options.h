// The command-line options of the health watch, added to qvx_perf's.
#ifndef QVX_PERF_WATCH_OPTIONS_H
#define QVX_PERF_WATCH_OPTIONS_H

#include <CLI/CLI.hpp>

#include "watch.h"

namespace qvx::perf {

struct WatchOptions {
    bool watch = false, no_watch = false;  // --watch, --no-watch
    double sample_every_s = 1;
    double check_every_s = 60;
    bool fail_on_leak = false, fail_on_drift = false;
    HealthSettings health;
};

// Runs this long or longer are watched unless --no-watch says otherwise.
constexpr double kWatchByDefaultS = 600;

void add_watch_options(CLI::App& app, WatchOptions& w);

// Whether a run of duration_s seconds (0: a run of --iterations) is watched.
bool watch_wanted(const WatchOptions& w, double duration_s);

}  // namespace qvx::perf

#endif  // QVX_PERF_WATCH_OPTIONS_H
