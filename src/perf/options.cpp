/*
 * Parses qvx_perf's command line into an Options with CLI11, then checks what single options can't
 * check alone: at most two libraries, the --batch and --threads texts expanded into integer lists,
 * the --max-delay values, and what a sweep may not be combined with. parse_options returns -1 when
 * the run should go on, and otherwise the exit status to end with. The list helpers below read the
 * lists parse_options fills, so they rely on those lists being non-empty once parsing ends.
 */
#include "options.h"

#include <algorithm>
#include <climits>
#include <limits>

#include <CLI/CLI.hpp>

#include "cli.h"
#include "quorvix.h"

namespace qvx::perf {

namespace {

const char* kDescription =
    "qvx_perf: measures the batch call of a libquorvix.so: latency percentiles, throughput with\n"
    "several handles at once, and an interleaved A/B comparison of two builds. Results on stdout;\n"
    "diagnostics and the progress bar (on a terminal only) on stderr. Exit status: 0 success,\n"
    "1 a failed load, initialisation or call, or a run that ended before what was asked, 2 bad usage;\n"
    "stopped by SIGINT or SIGTERM, what was measured is still written, and the status is 130 or 143.";

const char* kListHelp = ": a value, or a list and ranges (1,8,32; 1:32:x2 doubles; 2:8:2 steps by 2; "
                        "repeatable); every combination of --batch and --threads is a point";

// The values of a list option's occurrences, in order, each once.
bool list_of(const std::vector<std::string>& texts, long long max, std::vector<int>& out, std::string& error)
{
    // With no occurrences, out keeps whatever it already held in Options, so an option left off
    // the command line keeps its default list.
    if (texts.empty()) return true;
    std::string joined;
    // Occurrences are joined with commas and parsed as one list, so "--batch 1:4:x2 --batch 8"
    // becomes "1:4:x2,8" and yields 1, 2, 4, 8.
    for (const std::string& t : texts) joined += (joined.empty() ? "" : ",") + t;
    std::vector<long long> values;
    // Every value must lie in 1..max; on failure error carries the message and out is left
    // unchanged.
    if (!cli::list_values(joined, 1, max, values, error)) return false;
    out.assign(values.begin(), values.end());
    return true;
}

}  // namespace

// A sweep is more than one batch/threads combination: batches {1,8} with threads {1} give 2 points
// and are a sweep; {20} with {1} give 1 point and are not.
bool is_sweep(const Options& o) { return o.batches.size() * o.thread_counts.size() > 1; }
// std::max_element is dereferenced, so the list must hold at least one value.
int most_batch(const Options& o) { return *std::max_element(o.batches.begin(), o.batches.end()); }
int most_threads(const Options& o) { return *std::max_element(o.thread_counts.begin(), o.thread_counts.end()); }

int parse_options(int argc, char** argv, Options& o)
{
    CLI::App app(kDescription, "qvx_perf");
    // Captures each option's starting value from Options so the help text shows the defaults in
    // force.
    app.option_defaults()->always_capture_default();
    cli::add_version(app);

    // take_all keeps every occurrence, so "--lib A --lib B" fills two entries; the count is
    // checked after parsing.
    app.add_option("--lib", o.libs,
                   "libquorvix.so to measure, by path; give it twice to compare A (first) with B (second). "
                   "Default: the one qvx_test loads (libquorvix.so found through LD_LIBRARY_PATH, else the "
                   "build's lib/ directory)")
        ->type_name("PATH")
        ->default_str("libquorvix.so")
        ->check(cli::existing_file())
        ->take_all();
    app.add_option("--image", o.images, "image file to use (repeatable); default: the committed RC_75547.jpg "
                                        "of the source tree, else ../../data/QuorvixImageData/RC_75547.jpg")
        ->type_name("FILE")
        ->default_str("RC_75547.jpg")
        ->check(cli::existing_file())
        ->take_all();
    app.add_option("--images", o.images_dir, "every decodable image in DIR, in sorted order")
        ->type_name("DIR")
        ->check(cli::existing_dir());
    // The list options land in plain strings first, because ranges such as 1:32:x2 are expanded by
    // list_of only after parsing.
    std::vector<std::string> batch_text, threads_text;
    app.add_option("--batch", batch_text, std::string("images per qvx_batch call (the handle's max_batch)") + kListHelp)
        ->type_name("N|LIST")
        ->default_str("20")
        ->allow_extra_args(false)
        ->check(cli::whole_number_list(1, QVX_MAX_BATCH_LIMIT));
    // The handle is kept so --duration can exclude --iterations; a run is bounded either by a
    // number of calls or by a time, never by both.
    auto* iterations = app.add_option("--iterations", o.plan.iterations, "timed calls per library and thread")
                           ->check(cli::whole_number(1, kMaxIterations));
    app.add_option("--duration", o.plan.duration_s,
                   "call for this many seconds instead of a number of calls (0: use --iterations)")
        ->type_name("SECONDS")
        ->check(cli::number(0, 86400, "seconds"))
        ->excludes(iterations);
    app.add_option("--warmup", o.plan.warmup, "warm-up calls per library and thread, reported apart")
        ->check(cli::whole_number(0, 1000000));
    app.add_option("--threads", threads_text, std::string("handles calling at once, one per thread") + kListHelp)
        ->type_name("N|LIST")
        ->default_str("1")
        ->allow_extra_args(false)
        ->check(cli::whole_number_list(1, kMaxThreads));
    app.add_option("--workers", o.workers,
                   "workers inside each handle of the project's library: sets QVX_THREADS for the run "
                   "(default: QVX_THREADS as it is, else one per core)")
        ->check(cli::whole_number(1, 64));
    app.add_option("--gpuid", o.init.gpuid, "qvx_param.gpuid")->check(cli::whole_number(0, INT_MAX));
    app.add_option("--engine-file", o.init.engine_file, "qvx_param.serialize_file")
        ->type_name("NAME")
        ->check(cli::non_empty());
    app.add_option("--mode", o.init.mode, "qvx_param.mode")->check(cli::whole_number(INT_MIN, INT_MAX));
    app.add_option("--engine", o.init.engine, "qvx_param.engine")->check(cli::whole_number(INT_MIN, INT_MAX));
    app.add_option("--block", o.plan.block, "A/B: calls of one library in a row")->check(cli::whole_number(1, 1000000));
    app.add_option("--seed", o.plan.seed, "seed of the A/B block order, of the bootstrap and of Poisson arrivals (--arrival)")
        ->check(cli::whole_number(0));
    app.add_option("--resamples", o.resamples, "A/B: bootstrap resamples of the ratio's interval")
        ->check(cli::whole_number(100, 10000000));
    app.add_option("--confidence", o.confidence_pct,
                   "A/B: confidence level of the ratio's interval; 99 calls an unchanged build different in "
                   "about 1 run of 100, 95 in 1 of 20")
        ->type_name("PERCENT")
        ->check(cli::number(50, 99.9, "percent"));
    app.add_option("--noise-threshold", o.noise_pct,
                   "A/B: an interval wholly within 1 +- this many percent is no difference")
        ->type_name("PERCENT")
        ->check(cli::number(0, 50, "percent"));
    app.add_option("--json", o.json, "write every setting and statistic as JSON to FILE")
        ->type_name("FILE")
        ->check(cli::output_file());
    app.add_option("--db", o.db, "store the run in the results database FILE (made if missing; default: $QVX_DB)")
        ->type_name("FILE")
        ->check(cli::output_file());
    app.add_option("--csv", o.csv, "write one row per call to FILE; in a sweep, one row per point")
        ->type_name("FILE")
        ->check(cli::output_file());
    app.add_option("--calls-csv", o.calls_csv, "write one row per call of every point to FILE, its batch and threads first")
        ->type_name("FILE")
        ->check(cli::output_file());
    app.add_option("--plot", o.plot,
                   "draw latency per call and a histogram into FILE (1200 x 900), a PNG or an SVG by its extension; "
                   "in a sweep, throughput against p99 per call, a line per thread count (1200 x 800)")
        ->type_name("FILE.png|FILE.svg")
        ->check(cli::plot_file())
        ->check(cli::output_file());
    app.add_option("--html", o.html,
                   "write one self-contained HTML page of the run to FILE: settings, library identity, tables "
                   "and plots (no scripts, no external files)")
        ->type_name("FILE")
        ->check(cli::output_file());
    // The health-watch and open-loop options are registered by their own helpers and write into
    // o.watch and o.open.
    add_watch_options(app, o.watch);
    add_open_loop_options(app, o.open);
    app.add_option("--call-timeout", o.call_timeout,
                   "seconds one library call may take before the run is ended (0: no limit)")
        ->type_name("SECONDS")
        ->check(cli::number(0, std::numeric_limits<double>::infinity(), "seconds"))
        ->capture_default_str();
    // The flag is read as "in process" and turned around after parsing, so isolation in a worker
    // process is the default.
    bool in_process = false;
    app.add_flag("--no-isolation", in_process,
                 "call the library in this process, not in a worker process (a crash then ends the run)");

    // A non-negative result means parsing already decided the outcome (its exit status); only a
    // negative one lets the checks below run.
    const int parsed = cli::parse(app, argc, argv);
    if (parsed >= 0) return parsed;
    o.isolated = !in_process;
    if (o.libs.size() > 2) return cli::usage_error(app, "--lib: at most two libraries (A and B)");
    std::string error;
    // Expands the texts into o.batches and o.thread_counts; a failed expansion is reported as bad
    // usage, naming the option.
    if (!list_of(batch_text, QVX_MAX_BATCH_LIMIT, o.batches, error)) return cli::usage_error(app, "--batch: " + error);
    if (!list_of(threads_text, kMaxThreads, o.thread_counts, error))
        return cli::usage_error(app, "--threads: " + error);
    if (!read_max_delays(o.open, error)) return cli::usage_error(app, "--max-delay: " + error);
    // The plan takes the first value of each list, which for a single point is the only value.
    o.plan.batch = o.batches.front();
    o.plan.threads = o.thread_counts.front();
    if (is_sweep(o)) {
        // The message names --batch when it holds several values, else --threads, since that
        // option made the sweep.
        const char* which = o.batches.size() > 1 ? "--batch" : "--threads";
        // A fixed --rate run (budget_ms 0) measures exactly one point; only the --latency-budget
        // search may go over several combinations.
        if (open_loop_mode(o.open) && o.open.budget_ms == 0)
            return cli::usage_error(app, std::string(which) + ": one value with --rate (a list with --latency-budget "
                                                              "searches each combination)");
        // A/B comparison and a sweep exclude each other: two libraries must be compared at a
        // single batch size and thread count.
        if (o.libs.size() == 2)
            return cli::usage_error(app, std::string(which) +
                                             ": a sweep measures one library; compare two (--lib A --lib B) "
                                             "at one batch size and thread count");
        // Any of the three watch settings asks for the health watch, which follows one point only.
        if (o.watch.watch || o.watch.fail_on_leak || o.watch.fail_on_drift)
            return cli::usage_error(app, std::string(which) +
                                             ": the health watch follows one point; give one batch size and "
                                             "thread count with --watch");
    }
    // open_loop_conflict returns an empty string when the open-loop settings fit together, else
    // the message to report.
    const std::string open_loop = open_loop_conflict(app, o);
    if (!open_loop.empty()) return cli::usage_error(app, open_loop);
    // -1 tells the caller the options are complete and the run may start.
    return -1;
}

}  // namespace qvx::perf
