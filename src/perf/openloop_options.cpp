/*
 * Registers the open-loop and latency-budget options, reads --max-delay's text into numbers after
 * parsing, and checks that the open-loop options fit the rest of the command line.
 * add_open_loop_options binds each option to a field of OpenLoopOptions. read_max_delays then
 * fills max_delays_ms and max_delay_ms from the raw text. open_loop_conflict reads those fields,
 * so it needs read_max_delays to have run first. It also looks at which options appeared and at
 * the rest of Options, and returns the first conflict it finds.
 */
#include "openloop_options.h"

#include <cstdlib>

#include "cli.h"
#include "options.h"

namespace qvx::perf {

void add_open_loop_options(CLI::App& app, OpenLoopOptions& open)
{
    app.add_option("--rate", open.rate,
                   "open loop: offer single images at this rate, each on its own clock, for --duration seconds "
                   "(10 by default); handles take them in batches of at most --batch. With --latency-budget: "
                   "the search's first rate")
        ->type_name("IMAGES_PER_S")
        ->check(cli::number(0.001, 10'000'000, "images per second"));
    // Any name other than "constant" maps to poisson; one_of limits the accepted names to the two
    // shown, so at_once cannot be chosen here.
    app.add_option_function<std::string>(
           "--arrival",
           [&open](const std::string& name) { open.arrival = name == "constant" ? Arrival::constant : Arrival::poisson; },
           "open loop: how images arrive: poisson (independent exponential gaps drawn from --seed) or "
           "constant (evenly spaced)")
        ->type_name("poisson|constant")
        ->transform(cli::one_of({"poisson", "constant"}))
        ->default_str("poisson");
    // Kept as raw strings so that read_max_delays can tell a single decimal value from a list or
    // range. allow_extra_args(false) takes one token per occurrence.
    app.add_option("--max-delay", open.max_delay_text,
                   "open loop: how long the oldest waiting image may wait for its batch to fill before a free "
                   "handle takes what is there (0: take whatever waits). With --latency-budget, a list or range "
                   "of whole ms (0,1,2; 0:8:x2) searches each with every --batch and --threads")
        ->type_name("MS|LIST")
        ->default_str("0")
        ->allow_extra_args(false);
    app.add_option("--latency-budget", open.budget_ms,
                   "search the highest offered rate whose per-image --percentile latency stays within MS: "
                   "doubling, then bisection, steps of --duration seconds (2 by default)")
        ->type_name("MS")
        ->check(cli::number(0.001, 3'600'000, "ms"));
    app.add_option("--percentile", open.percentile, "latency budget: the percentile of per-image latency it is for")
        ->type_name("P")
        ->check(cli::number(1, 99.99, "percent"));
}

bool read_max_delays(OpenLoopOptions& open, std::string& error)
{
    // The upper limit for every delay, in ms; the lower limit is 0.
    constexpr double kMost = 60'000;
    // No --max-delay given: the defaults ({0} and 0) stay.
    if (open.max_delay_text.empty()) return true;
    std::string joined;
    // Repeated occurrences are joined with commas, so "--max-delay 1 --max-delay 2" reads as the
    // list "1,2".
    for (const std::string& t : open.max_delay_text) joined += (joined.empty() ? "" : ",") + t;
    open.max_delays_ms.clear();
    // Without a comma or colon the text is one decimal number, such as 2.5. It is checked by the
    // same validator a plain number option would use, and a non-empty refusal is the error.
    if (joined.find_first_of(",:") == std::string::npos) {
        error = cli::refusal(cli::number(0, kMost, "ms"), joined);
        if (!error.empty()) return false;
        open.max_delays_ms.push_back(std::strtod(joined.c_str(), nullptr));
    } else {
        std::vector<long long> values;
        if (!cli::list_values(joined, 0, static_cast<long long>(kMost), values, error)) return false;
        open.max_delays_ms.assign(values.begin(), values.end());
    }
    // A plain --rate run uses only this first value.
    open.max_delay_ms = open.max_delays_ms.front();
    return true;
}

// Both zero means the closed loop.
bool open_loop_mode(const OpenLoopOptions& open) { return open.rate > 0 || open.budget_ms > 0; }

std::string open_loop_conflict(const CLI::App& app, const Options& o)
{
    // count() > 0 means the option appeared on the command line, not merely that it has a default.
    const auto given = [&](const char* name) { return app.get_option(name)->count() > 0; };
    if (!open_loop_mode(o.open)) {
        for (const char* name : {"--arrival", "--max-delay", "--percentile"})
            if (given(name)) return std::string(name) + ": only with --rate or --latency-budget";
        return "";
    }
    // --percentile and a list of delays only matter to the search, so a plain --rate run refuses
    // them.
    if (o.open.budget_ms == 0 && given("--percentile")) return "--percentile: only with --latency-budget";
    if (o.open.budget_ms == 0 && o.open.max_delays_ms.size() > 1)
        return "--max-delay: one value with --rate (a list with --latency-budget searches each combination)";
    const std::string mode = o.open.budget_ms > 0 ? "--latency-budget" : "--rate";
    if (o.libs.size() > 1) return mode + ": one --lib only (compare two builds in the closed loop)";
    if (given("--iterations")) return "--iterations: not with " + mode + " (an open loop runs for --duration seconds)";
    for (const char* name : {"--watch", "--fail-on-leak", "--fail-on-drift", "--csv", "--calls-csv", "--plot"})
        if (given(name)) return std::string(name) + ": not with " + mode;
    // Only a plain run's image count is known here: rate times duration. For example, 2,000,000
    // images/s for the default 10 s is 20,000,000 images, above 1 << 24 = 16,777,216, so it is
    // refused.
    if (o.open.budget_ms == 0) {
        const double seconds = o.plan.duration_s > 0 ? o.plan.duration_s : kOpenLoopSeconds;
        if (o.open.rate * seconds > static_cast<double>(kMaxOpenLoopImages))
            return "--rate: " + std::to_string(static_cast<long long>(o.open.rate * seconds)) +
                   " images in --duration; at most " + std::to_string(kMaxOpenLoopImages) + " in one run";
    }
    return "";
}

}  // namespace qvx::perf
