/*
 * Registers the health watch's command-line flags and options on a CLI11 app, writing into a
 * WatchOptions, and decides from those fields whether a run is watched. add_watch_options must run
 * before the app parses, so that watch_wanted reads the parsed values.
 */
#include "watch_options.h"

#include "cli.h"

namespace qvx::perf {

void add_watch_options(CLI::App& app, WatchOptions& w)
{
    auto* on = app.add_flag("--watch", w.watch,
                            "watch the library's health: resident memory, threads, open files and latency "
                            "sampled every --sample-every seconds, answers checked every --check-every "
                            "seconds, with verdicts (default: on for a --duration of 600 s or more)");
    // --no-watch cannot be given with --watch, and both fail flags exclude it too, so an explicit
    // refusal never meets a request that implies watching.
    auto* off = app.add_flag("--no-watch", w.no_watch, "do not watch, even in a long run")->excludes(on);
    app.add_option("--sample-every", w.sample_every_s, "watch: seconds between samples")
        ->type_name("SECONDS")
        ->check(cli::number(0.01, 3600, "seconds"));
    app.add_option("--check-every", w.check_every_s,
                   "watch: seconds between comparisons of a call's results with the first timed call's")
        ->type_name("SECONDS")
        ->check(cli::number(0.001, 86400, "seconds"));
    app.add_option("--leak-threshold", w.health.leak_mb_per_hour,
                   "watch: memory growth (MB an hour) below which memory counts as flat; threads and "
                   "files count as flat below 1 an hour")
        ->type_name("MB")
        ->check(cli::number(0, 1e6, "MB an hour"));
    app.add_option("--drift-threshold", w.health.drift_pct,
                   "watch: a latency change within this many percent is no drift")
        ->type_name("PERCENT")
        ->check(cli::number(0, 1000, "percent"));
    app.add_flag("--fail-on-leak", w.fail_on_leak,
                 "watch: exit 1 when memory, threads or open files grow (implies --watch)")
        ->excludes(off);
    app.add_flag("--fail-on-drift", w.fail_on_drift, "watch: exit 1 when latency drifts slower (implies --watch)")
        ->excludes(off);
}

bool watch_wanted(const WatchOptions& w, double duration_s)
{
    // --no-watch overrides everything. Otherwise any explicit request, or a long run, turns
    // watching on: a --duration of 600 gives true, while 599, or 0 for a run of --iterations,
    // gives false unless a flag asks for it.
    if (w.no_watch) return false;
    return w.watch || w.fail_on_leak || w.fail_on_drift || duration_s >= kWatchByDefaultS;
}

}  // namespace qvx::perf
