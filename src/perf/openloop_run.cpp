/*
 * Runs the open loop on one loaded library and reports it. Without --latency-budget it is one load
 * at --rate. With a budget it is a search for each combination of batch, threads and max delay.
 * LibraryHandles adapts the library's handles to the OpenLoop dispatcher. run_point offers one
 * load and turns its records into figures, and search_combination drives the capacity probe and
 * the budget steps. report_run, report_search and write_outputs print, store and write the
 * results. report_received_open_loop rebuilds the same Combination and Point values from loads a
 * worker sent, so both paths share those reports.
 */
#include "openloop_run.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>

#include "error.h"
#include "exports.h"
#include "output.h"
#include "provenance.h"
#include "report.h"
#include "results.h"
#include "slots.h"
#include "sweep.h"
#include "worker.h"

namespace qvx::perf {

using json = nlohmann::ordered_json;

namespace {

// Formats one double with a printf format; snprintf truncates anything past 63 characters.
std::string fmt(const char* f, double v)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), f, v);
    return buf;
}

// Rates of 100 and above get one decimal, lower ones three: 1234.5678 gives "1234.6", 0.5 gives
// "0.500".
std::string rate_text(double r) { return fmt(r >= 100 ? "%.1f" : "%.3f", r); }

// How long a run lasts, and each step of a search.
double run_seconds(const Options& o) { return o.plan.duration_s > 0 ? o.plan.duration_s : kOpenLoopSeconds; }
// --duration sets both a plain run's length and each step's; without it a run lasts 10 s and a
// step 2 s.
double step_seconds(const Options& o) { return o.plan.duration_s > 0 ? o.plan.duration_s : kStepSeconds; }

// The library's handles, one per thread, each with its own copy of the
// inputs and its own results.
class LibraryHandles : public OpenLoopHandles {
public:
    // max_batch is set to the batch so that each handle is initialised for the largest call it
    // gets. Each thread gets Slots sized for a full batch, and every made_ count starts at 0.
    LibraryHandles(const driver::Library& lib, driver::InitSettings settings, const std::vector<cv::Mat>& sources,
                   int threads, int batch)
        : lib_(lib), calls_(lib.calls()), settings_(std::move(settings)), threads_(threads), batch_(batch)
    {
        settings_.max_batch = batch;
        for (int t = 0; t < threads; ++t) slots_.emplace_back(sources, batch);
        made_.assign(static_cast<size_t>(threads), 0);
    }
    // Initialises one handle per thread in order, inside that thread's call mark when one is
    // active. The first non-OK status stops it and is reported; handles made before it stay in
    // handles_.
    bool init(InitFailure& failure)
    {
        for (int t = 0; t < threads_; ++t) {
            driver::Handle h;
            driver::CallMark* mark = driver::active_mark(static_cast<size_t>(t));
            if (mark != nullptr) mark->begin(driver::Call::init, 0, 0);
            const int status = h.init(lib_, settings_);
            if (mark != nullptr) mark->end();
            if (status != QVX_OK) {
                failure = InitFailure{0, status};
                return false;
            }
            handles_.push_back(std::move(h));
        }
        return true;
    }
    int count() const override { return threads_; }
    int batch() const override { return batch_; }
    // Goes through the same before, call and after as the load's calls, so a warm-up call is
    // marked, counted in made_ and checked for overruns like any other.
    int warm_up(int h, long call) override
    {
        before(h, call);
        const int status = this->call(h, batch_, call);
        after(h, batch_, call);
        return status;
    }
    // Marks name a call by its number on the handle, counted over every
    // load of the run (call counts from 0 within one load).
    void before(int h, long) override
    {
        // The mark's number is made_ + 1: calls on this handle counted from 1 over warm-ups and
        // every earlier load.
        if (driver::CallMark* mark = driver::active_mark(static_cast<size_t>(h)))
            mark->begin(driver::Call::batch, 0, made_[static_cast<size_t>(h)] + 1);
    }
    // The inputs are chosen by the call's number within the load, and the handle and slots by h;
    // each thread touches only its own.
    int call(int h, int images, long call) override
    {
        Slots& s = slots_[static_cast<size_t>(h)];
        // A batch of fewer images than the slots hold gets the last records,
        // so that its array ends at the guard and a write past it is seen.
        return calls_.batch(handles_[static_cast<size_t>(h)].get(), s.images(call), images,
                            s.results() + (batch_ - images));
    }
    // Ends the mark, counts the call, then checks the guard. A touched guard throws LibraryFault,
    // which ends the run; the message names the call by its 1-based count and the thread when it
    // is not 0.
    void after(int h, int images, long) override
    {
        if (driver::CallMark* mark = driver::active_mark(static_cast<size_t>(h))) mark->end();
        const long made = ++made_[static_cast<size_t>(h)];
        const Slots& s = slots_[static_cast<size_t>(h)];
        if (s.guard_touched())
            throw driver::LibraryFault(driver::overrun_line("qvx_batch call " + std::to_string(made) +
                                                                (h > 0 ? " of thread " + std::to_string(h) : ""),
                                                            static_cast<size_t>(images), s.overrun()) +
                                           " (library " + lib_.path() + ")",
                                       0);
    }

private:
    const driver::Library& lib_;
    const driver::Calls& calls_;
    driver::InitSettings settings_;
    int threads_, batch_;
    std::vector<Slots> slots_;
    std::vector<driver::Handle> handles_;
    std::vector<long> made_;  // calls made on each handle; touched by its thread only
};

// One open-loop point: the load, its figures, and how it ended.
struct Point {
    OpenLoopFigures figures;
    OpenLoopEnd end;
};

// After the last arrival, waiting images are still served for half the
// load's span (at least a second); what is left then stays unanswered.
int64_t drain_ns(const std::vector<int64_t>& arrivals)
{
    // For example, a last arrival at 10 s gives 5 s of drain, and one at 1.2 s gives the 1 s
    // minimum. An empty load also gets 1 s.
    const int64_t span = arrivals.empty() ? 0 : arrivals.back();
    return std::max<int64_t>(1'000'000'000, span / 2);
}

// The load of a run, the capacity probe or a step on handles.
LoadPlan load_plan(const Options& o, const LibraryHandles& handles, double max_delay_ms, double rate, long count,
                   Arrival kind, uint64_t seed)
{
    // The batch and handle count come from the handles passed in, so each combination's plan
    // follows its own handles. Rate, count, kind and seed come from the caller: the probe passes
    // rate 0, all-at-once arrivals and seed 0.
    LoadPlan l;
    l.rate = rate;
    l.count = count;
    l.arrival = kind;
    l.seed = seed;
    // The delay in ms is rounded to whole ns: 0.5 ms becomes 500,000.
    l.rule = {handles.batch(), std::llround(max_delay_ms * 1e6)};
    l.handles = handles.count();
    l.percentile = o.open.percentile;
    return l;
}

// Offers the load to the handles; stream (null in process) gets it as it goes.
Point run_point(LibraryHandles& handles, const LoadPlan& load, int warmup, const std::function<int()>& stop,
                BlockSender* stream)
{
    // stats and loop keep references to this vector, so it must outlive both; all three are locals
    // of this call.
    const std::vector<int64_t> arrivals = load.arrivals();
    OpenLoopPlan plan;
    plan.rule = load.rule;
    plan.warmup = warmup;
    plan.drain_ns = drain_ns(arrivals);
    QueueStats stats(arrivals, plan.rule, handles.count(), load.percentile);
    OpenLoop loop(arrivals, plan, handles);
    // The progress line is drawn only when stderr is a terminal.
    const bool bar = isatty(STDERR_FILENO) != 0;
    // A stop already pending is passed on before the load starts. Afterwards the progress callback
    // polls stop(), about ten times a second.
    if (stop() != 0) loop.request_stop();
    if (stream != nullptr) stream->describe_load(load);
    Point p;
    p.end = loop.run(
        stats,
        [&](long answered, double elapsed) {
            if (stop() != 0) loop.request_stop();
            if (bar)
                std::cerr << "\r" << rate_text(load.rate) << " images/s: " << answered << " of " << arrivals.size()
                          << " images answered, " << fmt("%.1f", elapsed) << " s" << std::flush;
        },
        stream);
    if (stream != nullptr) stream->load_end(p.end);
    // Carriage return plus erase-line clears the progress line before the figures are printed.
    if (bar) std::cerr << "\r\033[K" << std::flush;
    // dispatched tells finish which images reached a call; the later ones count as unanswered.
    p.figures = stats.finish(p.end.end_ns, p.end.dispatched, load.rate);
    return p;
}

std::string ended_early(const OpenLoopEnd& end, int sig)
{
    // A thread's failure takes precedence over a stop. An empty result means the run was complete.
    if (!end.failure.empty()) return "a measuring thread failed (" + end.failure + ")";
    // Signal 2 is reported as SIGINT and 15 as SIGTERM; any other non-zero signal, or a stop with
    // no signal, reads "a signal".
    if (end.stopped || sig != 0) return std::string("stopped by ") + (sig == 2 ? "SIGINT" : sig == 15 ? "SIGTERM" : "a signal");
    return "";
}

json libraries_json(const RunDescription& run)
{
    // Only the first library appears, since open_loop_conflict allows one --lib in the open loop.
    // workers is null when its count is not positive.
    json libs = json::array();
    const Workers& w = run.workers[0];
    libs.push_back({{"label", "A"},
                    {"path", run.library_paths[0]},
                    {"sha256", run.sha256[0]},
                    {"private_copy", static_cast<bool>(run.private_copies[0])},
                    {"version", run.versions[0]},
                    {"workers", w.count > 0 ? json(w.count) : json(nullptr)},
                    {"workers_from", w.source}});
    return libs;
}

json open_loop_settings_json(const Options& o)
{
    // The rate is null when the search picks its own start. max_delay_ms is a list only when
    // several delays were given.
    return {{"rate_images_per_s", o.open.rate > 0 ? json(o.open.rate) : json(nullptr)},
            {"arrival", arrival_name(o.open.arrival)},
            {"max_delay_ms", o.open.max_delays_ms.size() > 1 ? json(o.open.max_delays_ms) : json(o.open.max_delay_ms)},
            {"latency_budget_ms", o.open.budget_ms > 0 ? json(o.open.budget_ms) : json(nullptr)},
            {"percentile", o.open.percentile}};
}

// Marks j as complete or ended early and writes --json and --html.
void write_outputs(const Options& o, const RunDescription& run, driver::StoredRun& stored, json& j, long failed_calls)
{
    // ok needs both a complete run and no failed call. stored.ended records why the run ended
    // early, or stays empty.
    const bool complete = run.ended_early.empty();
    j["complete"] = complete;
    j["ended_early"] = complete ? json(nullptr) : json(run.ended_early);
    j["failed_calls"] = failed_calls;
    j["ok"] = failed_calls == 0 && complete;
    if (!o.json.empty())
        driver::write_whole(o.json, "--json", [&](std::ostream& out) {
            out << j.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
        });
    if (!o.html.empty()) write_page(o.html, j, "", Analysis{}, nullptr);
    stored.ended = run.ended_early;
}

int finish(const Options& o, const RunDescription& run, driver::StoredRun& stored, json j, long failed_calls,
           int sig, bool ended_by_failure)
{
    // The outputs are written in every case, before the exit status is chosen.
    write_outputs(o, run, stored, j, failed_calls);
    if (!run.ended_early.empty()) {
        std::cerr << "qvx_perf: the run ended early: " << run.ended_early
                  << "; what was measured until then is shown and written\n";
        // A run ended by a signal exits with 128 + signal (SIGINT 2 gives 130). An ended run that
        // also had a thread failure exits with 1.
        return sig != 0 && !ended_by_failure ? 128 + sig : 1;
    }
    if (failed_calls > 0) {
        std::cerr << "qvx_perf: " << failed_calls << (failed_calls == 1 ? " call" : " calls")
                  << " returned a non-zero status: the figures are not a clean measurement\n";
        return 1;
    }
    return 0;
}

void store_figures(driver::StoredRun& stored, const OpenLoopFigures& f, const std::string& prefix)
{
    // Each name gets the prefix in front; the failed-call count is stored as a double like the
    // other figures.
    for (const driver::Figure& fig : std::vector<driver::Figure>{{"offered_images_per_s", f.offered_rate, ""},
                                                                 {"images_per_s", f.achieved_rate, ""},
                                                                 {"latency_p50", f.latency_ms.p50, ""},
                                                                 {"latency_p99", f.latency_ms.p99, ""},
                                                                 {"latency_max", f.latency_ms.max, ""},
                                                                 {"mean_batch", f.mean_batch, ""},
                                                                 {"failed", double(f.failed_calls), ""}})
        stored.figures.push_back({prefix + fig.name, fig.value, ""});
}


// One search at one batch size and thread count.
struct Combination {
    int batch = 0, threads = 0;
    double max_delay_ms = 0;
    double probe = 0;  // the capacity probe's rate (0: --rate gave the first rate)
    double step_s = 0;
    BudgetSearch search;
    int ended_in = -1;  // the step (0: the capacity probe) the run ended in before it finished; -1: none
    double ended_in_rate = 0;
    // search.best indexes steps; -1 means no step was within, and the rate is then 0.
    double best_rate() const { return search.best >= 0 ? search.steps[static_cast<size_t>(search.best)].rate : 0; }
};

// The combinations a search runs, in order: each --max-delay value with
// each plan of --batch and --threads.
std::vector<Combination> combinations(const Options& o)
{
    // Plans form the outer loop and delays the inner one. For example, two plans and delays 0,1
    // give (plan 1, 0), (plan 1, 1), (plan 2, 0), (plan 2, 1).
    std::vector<Combination> all;
    for (const Plan& plan : sweep_plans(o.plan, o.batches, o.thread_counts))
        for (const double delay : o.open.max_delays_ms) {
            Combination k;
            k.batch = plan.batch;
            k.threads = plan.threads;
            k.max_delay_ms = delay;
            k.step_s = step_seconds(o);
            all.push_back(k);
        }
    return all;
}

// The search on handles: a capacity probe unless --rate gives the first
// rate, then the steps. Adds to failed_calls and wall_ns; last_end is the
// end of the last load run.
Combination search_combination(LibraryHandles& handles, const Options& o, Combination k, int combination,
                               const std::function<int()>& stop, BlockSender* stream, long& failed_calls,
                               OpenLoopEnd& last_end, int64_t& wall_ns)
{
    const OpenLoopOptions& ol = o.open;
    // Warm-up calls go only to the first load on these handles; each load sets warmup to 0 after
    // it runs.
    int warmup = o.plan.warmup;
    // Without --rate a capacity probe runs first: batch × threads × 20 images, all waiting at time
    // 0. Batch 8 on 2 threads gives 320 images, and its achieved rate is the probe's rate.
    if (ol.rate == 0) {
        LoadPlan probe =
            load_plan(o, handles, k.max_delay_ms, 0, static_cast<long>(k.batch) * k.threads * 20, Arrival::at_once, 0);
        probe.combination = combination;
        const Point p = run_point(handles, probe, warmup, stop, stream);
        warmup = 0;
        k.probe = p.figures.achieved_rate;
        failed_calls += p.figures.failed_calls;
        last_end = p.end;
    }
    uint64_t step_no = 0;
    // No search follows a thread failure or a stop. It also stops when a probe ran but answered
    // nothing, and !(probe > 0) also catches a NaN rate.
    if (!last_end.failure.empty() || stop() != 0 || (ol.rate == 0 && !(k.probe > 0))) return k;
    // The search starts at --rate, or at half the probe. A search stops early on a stop, a thread
    // failure or any failed call. failed_calls is shared across combinations, so a failure ends
    // the later searches too.
    k.search = search_budget(
        ol.rate > 0 ? ol.rate : k.probe / 2, ol.budget_ms,
        [&](double rate) {
            // A step's images are rate × step seconds, at least min_step_images(percentile) and at
            // most kMaxOpenLoopImages. For example, 500 images/s for 2 s gives 1000 images unless
            // the minimum is higher.
            const long n = std::min(kMaxOpenLoopImages, std::max(min_step_images(ol.percentile),
                                                                 static_cast<long>(std::llround(rate * k.step_s))));
            // The seed advances with each step, so every step draws new arrivals. Steps are
            // numbered from 1 after the increment; 0 is left for the probe.
            LoadPlan step = load_plan(o, handles, k.max_delay_ms, rate, n, ol.arrival, o.plan.seed + step_no++);
            step.combination = combination;
            step.step = static_cast<int>(step_no);
            const Point p = run_point(handles, step, warmup, stop, stream);
            warmup = 0;
            failed_calls += p.figures.failed_calls;
            // Only steps add to wall_ns; the probe's time does not.
            wall_ns += p.end.end_ns;
            last_end = p.end;
            return p.figures;
        },
        [&] { return stop() != 0 || !last_end.failure.empty() || failed_calls > 0; },
        static_cast<double>(min_step_images(ol.percentile)) / kMaxStepSeconds);
    return k;
}

json combination_json(const Combination& k, const Options& o)
{
    json steps = json::array();
    for (const BudgetStep& b : k.search.steps) {
        // best_step is 1-based, matching the printed step numbers. ended_in_images_per_s is null
        // for the probe (step 0), which has no asked rate.
        json sj = open_loop_json(b.figures);
        sj["within"] = b.within;
        steps.push_back(sj);
    }
    const bool found = k.search.best >= 0;
    return {{"budget_ms", o.open.budget_ms},
            {"percentile", o.open.percentile},
            {"min_step_images", min_step_images(o.open.percentile)},
            {"step_s", k.step_s},
            {"tolerance", kTolerance},
            {"probe_images_per_s", k.probe > 0 ? json(k.probe) : json(nullptr)},
            {"steps", steps},
            {"best_step", found ? json(k.search.best + 1) : json(nullptr)},
            {"best_images_per_s", found ? json(k.best_rate()) : json(nullptr)},
            {"batch", k.batch},
            {"max_delay_ms", k.max_delay_ms},
            {"threads", k.threads},
            {"ended_in_step", k.ended_in >= 0 ? json(k.ended_in) : json(nullptr)},
            {"ended_in_images_per_s", k.ended_in > 0 ? json(k.ended_in_rate) : json(nullptr)}};
}

json base_json(const Options& o, const RunDescription& run, const driver::StoredRun& stored)
{
    json j = to_json(run, {}, driver::this_machine(), stored.date);
    j["settings"]["open_loop"] = open_loop_settings_json(o);
    j["libraries"] = libraries_json(run);
    return j;
}

// A run's figures: printed, kept for the results database and put in j.
void report_run(const Options& o, const RunDescription& run, driver::StoredRun& stored, json& j, const Point& p)
{
    print_summary(std::cout, run, Analysis{});
    std::cout << "\n";
    print_open_loop(std::cout, p.figures, o);
    const size_t w = p.end.warmup_ms.size();
    std::cout << "Warm-up:        " << w << (w == 1 ? " call" : " calls") << " (not in the figures)\n";
    std::cout.flush();
    store_figures(stored, p.figures, "");
    j["wall_s"] = static_cast<double>(p.end.end_ns) / 1e9;
    j["open_loop"] = open_loop_json(p.figures);
    j["warmup_ms"] = p.end.warmup_ms;
}

// The searches' tables, and the best combination: printed, stored and put
// in j. Returns the best one's index, or -1.
int report_search(const Options& o, const RunDescription& run, driver::StoredRun& stored, json& j,
                  const std::vector<Combination>& done, int64_t wall_ns)
{
    print_summary(std::cout, run, Analysis{});
    // several also counts the combinations planned, so the per-combination headers show even when
    // the run ended after the first.
    const bool several = done.size() > 1 || combinations(o).size() > 1;
    const bool delays = o.open.max_delays_ms.size() > 1;
    int best = -1;
    for (size_t c = 0; c < done.size(); ++c) {
        const Combination& k = done[c];
        std::cout << "\n";
        if (several)
            std::cout << "Batch " << k.batch << ", " << k.threads << (k.threads == 1 ? " thread" : " threads")
                      << (delays ? ", max delay " + fmt("%g", k.max_delay_ms) + " ms" : std::string()) << ":\n";
        print_budget(std::cout, k.search, o, k.probe, k.batch, k.threads, k.max_delay_ms);
        if (k.ended_in == 0)
            std::cout << "The capacity probe did not finish: the run ended in it\n";
        else if (k.ended_in > 0)
            std::cout << "Step " << k.ended_in << " (" << rate_text(k.ended_in_rate)
                      << " images/s) did not finish: the run ended in it\n";
        // The best combination is the one with the highest best rate; a tie keeps the earlier one,
        // and a best rate of 0 never qualifies.
        if (k.best_rate() > 0 && (best < 0 || k.best_rate() > done[static_cast<size_t>(best)].best_rate()))
            best = static_cast<int>(c);
    }
    if (done.size() > 1) {
        std::cout << "\n";
        if (best >= 0) {
            const Combination& k = done[static_cast<size_t>(best)];
            std::cout << "Best combination: batch " << k.batch << ", " << k.threads
                      << (k.threads == 1 ? " thread, " : " threads, ")
                      << (delays ? "max delay " + fmt("%g", k.max_delay_ms) + " ms, " : std::string())
                      << rate_text(k.best_rate()) << " images/s within the budget\n";
        } else {
            std::cout << "Best combination: none stays within the budget\n";
        }
    }
    std::cout.flush();

    j["wall_s"] = static_cast<double>(wall_ns) / 1e9;
    json all = json::array();
    for (const Combination& k : done) all.push_back(combination_json(k, o));
    // The best combination (or the first, when none is within), as one search's object.
    j["latency_budget"] = done.empty() ? json(nullptr) : all[static_cast<size_t>(std::max(best, 0))];
    j["combinations"] = all;
    // The stored figures are the best combination's best step, plus the rate found as
    // budget_images_per_s.
    if (best >= 0) {
        const Combination& k = done[static_cast<size_t>(best)];
        store_figures(stored, k.search.steps[static_cast<size_t>(k.search.best)].figures, "");
        stored.figures.push_back({"budget_images_per_s", k.best_rate(), ""});
    }
    return best;
}

}  // namespace

std::string open_loop_settings(const Options& o)
{
    const OpenLoopOptions& ol = o.open;
    // Builds two lines; the second is indented 12 spaces to sit under the first's text.
    std::string s;
    if (ol.budget_ms > 0) {
        s = "latency budget p" + fmt("%g", ol.percentile) + " within " + fmt("%g", ol.budget_ms) + " ms: steps of " +
            fmt("%g", step_seconds(o)) + " s, at least " +
            std::to_string(min_step_images(ol.percentile)) + " images each";
        if (ol.rate > 0) s += ", from " + rate_text(ol.rate) + " images/s";
    } else {
        s = "open loop at " + rate_text(ol.rate) + " images/s for " + fmt("%g", run_seconds(o)) + " s";
    }
    s += "\n            " + std::string(arrival_name(ol.arrival)) + " arrivals";
    // The seed is shown only for poisson arrivals, the only kind drawn from it.
    if (ol.arrival == Arrival::poisson) s += " (seed " + std::to_string(o.plan.seed) + ")";
    const auto listed = [](const std::vector<int>& v) {
        std::string t;
        for (int x : v) t += (t.empty() ? "" : ",") + std::to_string(x);
        return t;
    };
    // "thread" is singular only when one thread count was given and the plan runs one thread.
    const bool one_thread = o.thread_counts.size() == 1 && o.plan.threads == 1;
    std::string delays;
    for (const double d : ol.max_delays_ms) delays += (delays.empty() ? "" : ",") + fmt("%g", d);
    s += ", batches of at most " + listed(o.batches) + ", max delay " + delays + " ms, " +
         std::to_string(o.plan.warmup) + (o.plan.warmup == 1 ? " warm-up call, " : " warm-up calls, ") +
         listed(o.thread_counts) + (one_thread ? " thread" : " threads");
    return s;
}

void print_open_loop(std::ostream& out, const OpenLoopFigures& f, const Options& o)
{
    const driver::Summary& l = f.latency_ms;
    out << "Open loop (latency of each image: from its scheduled arrival to the end of its call):\n";
    out << "  offered:      " << rate_text(f.offered_rate) << " images/s, " << f.offered << " images\n";
    out << "  answered:     " << f.answered << " images, " << rate_text(f.achieved_rate) << " images/s achieved, "
        << f.failed << " failed, " << f.unanswered << " unanswered\n";
    // Latency and queue-wait lines appear only when some latency was recorded.
    if (l.count > 0) {
        out << "  latency:      mean " << format_ms(l.mean) << " ms; p50 " << format_ms(l.p50) << "  p90 "
            << format_ms(l.p90) << "  p99 " << format_ms(l.p99) << "  max " << format_ms(l.max) << " ms";
        // Images left waiting enter with the time they had waited, so the figures are lower
        // bounds.
        if (f.unanswered > 0) out << " (at least: images left waiting count with their wait)";
        out << "\n";
        out << "  queue wait:   mean " << format_ms(f.wait_ms.mean) << " ms, p99 " << format_ms(f.wait_ms.p99)
            << " ms; at most " << f.max_queue << (f.max_queue == 1 ? " image" : " images") << " waiting\n";
    }
    out << "  batches:      " << f.calls << " calls of " << fmt("%.2f", f.mean_batch) << " images (mean, at most "
        << o.plan.batch << ")";
    if (f.call_ms.count > 0)
        out << "; call time p50 " << format_ms(f.call_ms.p50) << "  p99 " << format_ms(f.call_ms.p99) << " ms";
    out << "\n";
    out << "  dispatcher:   " << fmt("%.2f", f.dispatch_us) << " µs per image (mean), per call p50 "
        << fmt("%.2f", f.dispatch_p50_us) << "  p99 " << fmt("%.1f", f.dispatch_p99_us) << "  max "
        << fmt("%.1f", f.dispatch_max_us) << " µs: from batch ready to the call\n";
    if (f.failed_calls > 0)
        out << "  FAILED:       " << f.failed_calls << " of " << f.calls
            << " calls returned a non-zero status (first: " << f.first_failed_status << ")\n";
    // kept_up and backlog come from QueueStats via keeps_up: the images still waiting at the last
    // arrival, judged against the images offered and the batch.
    if (f.kept_up)
        out << "  queue:        kept up (" << f.backlog << (f.backlog == 1 ? " image" : " images")
            << " waiting at the last arrival)\n";
    else
        out << "  queue:        the library could not keep up with " << rate_text(f.offered_rate)
            << " images/s: queue grew to " << f.max_queue << "\n";
}

void print_budget(std::ostream& out, const BudgetSearch& s, const Options& o, double probe_rate, int batch,
                  int threads, double max_delay_ms)
{
    const std::string p = "p" + fmt("%g", o.open.percentile);
    if (probe_rate > 0)
        out << "Capacity probe: " << rate_text(probe_rate)
            << " images/s with every image waiting at once; the search starts at half of it\n";
    out << "Steps (latency of each image from its scheduled arrival; " << p << " within "
        << fmt("%g", o.open.budget_ms) << " ms):\n";
    char line[256];
    std::snprintf(line, sizeof(line), "  %4s %12s %8s %12s %10s %10s %10s %7s %7s  %s\n", "step", "offered/s",
                  "images", "achieved/s", "p50 ms", (p + " ms").c_str(), "max ms", "batch", "queue", "result");
    out << line;
    for (size_t i = 0; i < s.steps.size(); ++i) {
        const BudgetStep& b = s.steps[i];
        const OpenLoopFigures& f = b.figures;
        // Each step is "within" when the budget holds. Otherwise it is "could not keep up" when
        // the queue grew, and "over" when it kept up but missed the budget.
        const std::string result = b.within ? "within" : !f.kept_up ? "could not keep up" : "over";
        std::snprintf(line, sizeof(line), "  %4zu %12s %8ld %12s %10s %10s %10s %7.2f %7ld  %s\n", i + 1,
                      rate_text(b.rate).c_str(), f.offered, rate_text(f.achieved_rate).c_str(),
                      format_ms(f.latency_ms.p50).c_str(), format_ms(f.latency_at_ms).c_str(),
                      format_ms(f.latency_ms.max).c_str(), f.mean_batch, f.max_queue, result.c_str());
        out << line;
    }
    if (s.best >= 0) {
        const BudgetStep& b = s.steps[static_cast<size_t>(s.best)];
        out << "Highest rate within the budget: " << rate_text(b.rate) << " images/s (" << p << " "
            << format_ms(b.figures.latency_at_ms) << " ms) at batch " << batch << ", max delay "
            << fmt("%g", max_delay_ms) << " ms, " << threads << (threads == 1 ? " thread" : " threads")
            << "\n";
    } else {
        // With no step within, the last step's percentile shows how far off the search ended.
        out << "No rate tried stays within the budget";
        if (!s.steps.empty()) {
            const BudgetStep& b = s.steps.back();
            out << ": at " << rate_text(b.rate) << " images/s, " << p << " was " << format_ms(b.figures.latency_at_ms)
                << " ms";
        }
        out << "\n";
    }
}

json open_loop_json(const OpenLoopFigures& f)
{
    // Latency, wait and call times share one JSON shape; percentiles_exact tells whether the
    // percentiles were exact.
    const auto summary = [](const driver::Summary& s) {
        return json{{"count", s.count}, {"min", s.min}, {"mean", s.mean}, {"p50", s.p50}, {"p90", s.p90},
                    {"p99", s.p99},     {"max", s.max}, {"percentiles_exact", s.exact}};
    };
    return {{"offered_images_per_s", f.offered_rate},
            {"offered", f.offered},
            {"answered", f.answered},
            {"failed", f.failed},
            {"unanswered", f.unanswered},
            {"calls", f.calls},
            {"failed_calls", f.failed_calls},
            {"achieved_images_per_s", f.achieved_rate},
            {"span_s", f.span_s},
            {"mean_batch", f.mean_batch},
            {"latency_ms", summary(f.latency_ms)},
            {"percentile", f.percentile},
            {"latency_at_percentile_ms", f.latency_at_ms},
            {"wait_ms", summary(f.wait_ms)},
            {"call_ms", summary(f.call_ms)},
            {"max_queue", f.max_queue},
            {"backlog_at_last_arrival", f.backlog},
            {"kept_up", f.kept_up},
            {"dispatcher_us_per_image", f.dispatch_us},
            {"dispatcher_us_p50", f.dispatch_p50_us},
            {"dispatcher_us_p99", f.dispatch_p99_us},
            {"dispatcher_us_max", f.dispatch_max_us}};
}

int run_open_loop(const Options& o, RunDescription& run, const driver::Library& lib,
                  const std::vector<cv::Mat>& sources, driver::StoredRun& stored,
                  const std::function<int(const InitFailure&)>& init_failed, const std::function<int()>& stop,
                  BlockSender* stream)
{
    if (stream != nullptr) stream->describe(run, o.plan);
    // These handles use the plan's threads and batch. A plain run uses them, and so does a
    // search's first combination.
    LibraryHandles handles(lib, o.init, sources, o.plan.threads, o.plan.batch);
    InitFailure failure{};
    if (!handles.init(failure)) return init_failed(failure);

    json j = base_json(o, run, stored);
    const OpenLoopOptions& ol = o.open;

    if (ol.budget_ms == 0) {
        // A plain run offers rate × duration images, at least 1: 0.01 images/s for 10 s rounds to
        // 0 and becomes 1.
        const long n = std::max(1L, static_cast<long>(std::llround(ol.rate * run_seconds(o))));
        const Point p =
            run_point(handles, load_plan(o, handles, ol.max_delay_ms, ol.rate, n, ol.arrival, o.plan.seed), o.plan.warmup,
                      stop, stream);
        // stop() is read again after the load, so a signal that came during it marks the run as
        // ended early.
        run.ended_early = ended_early(p.end, stop());
        report_run(o, run, stored, j, p);
        return finish(o, run, stored, j, p.figures.failed_calls, stop(), !p.end.failure.empty());
    }

    // One search per combination of batch size and thread count; the first
    // runs on the handles made above.
    std::vector<Combination> done;
    long failed_calls = 0;
    OpenLoopEnd last_end;
    int64_t wall_ns = 0;
    for (const Combination& k : combinations(o)) {
        // No further combination starts after a stop, a thread failure or any failed call.
        if (stop() != 0 || !last_end.failure.empty() || failed_calls > 0) break;
        std::unique_ptr<LibraryHandles> own;
        LibraryHandles* h = &handles;
        // Each later combination builds handles with its own threads and batch. They are destroyed
        // at the end of the iteration, before the next combination's are made.
        if (!done.empty()) {
            own = std::make_unique<LibraryHandles>(lib, o.init, sources, k.threads, k.batch);
            if (!own->init(failure)) return init_failed(failure);
            h = own.get();
        }
        done.push_back(search_combination(*h, o, k, static_cast<int>(done.size()), stop, stream, failed_calls,
                                          last_end, wall_ns));
    }
    run.ended_early = ended_early(last_end, stop());
    const int best = report_search(o, run, stored, j, done, wall_ns);
    const int status = finish(o, run, stored, j, failed_calls, stop(), !last_end.failure.empty());
    // A failed or early-ended run returns finish's status. A complete search that found no rate
    // within the budget still exits with 1.
    if (status != 0) return status;
    if (best < 0) {
        std::cerr << "qvx_perf: no rate tried keeps p" << fmt("%g", ol.percentile) << " within "
                  << fmt("%g", ol.budget_ms) << " ms\n";
        return 1;
    }
    return 0;
}

void report_received_open_loop(const Options& o, RunDescription& run,
                               std::vector<std::unique_ptr<ReceivedRun::Load>>& loads, driver::StoredRun& stored)
{
    json j = base_json(o, run, stored);
    long failed_calls = 0;
    for (auto& l : loads) {
        // finish turns each received load's records into its figures; its failed calls are summed
        // for the outputs.
        l->finish();
        failed_calls += l->figures.failed_calls;
    }
    if (o.open.budget_ms == 0) {
        // With no load received, the figures keep only the asked rate and percentile.
        Point p;
        p.figures.offered_rate = o.open.rate;
        p.figures.percentile = o.open.percentile;
        if (!loads.empty()) {
            p.figures = loads.front()->figures;
            p.end.warmup_ms = loads.front()->warmup_ms;
            p.end.end_ns = loads.front()->end_ns;
        }
        report_run(o, run, stored, j, p);
    } else {
        // The loads in the order offered: each combination's probe (step
        // 0) and steps; the one the worker died in did not end.
        const std::vector<Combination> all = combinations(o);
        std::vector<Combination> done;
        int64_t wall_ns = 0;
        for (const auto& l : loads) {
            // A combination index outside the planned ones is refused. done is filled up to it in
            // plan order, so a skipped combination appears with no steps.
            const size_t c = static_cast<size_t>(l->plan.combination);
            if (c >= all.size()) throw driver::Error("the worker sent a load of a combination it does not have");
            while (done.size() <= c) done.push_back(all[done.size()]);
            Combination& k = done[c];
            // A load that did not end is the one the worker died in. Step 0 is the probe and gives
            // its rate; each other ended load becomes a search step.
            if (!l->ended) {
                k.ended_in = l->plan.step;
                k.ended_in_rate = l->plan.rate;
            } else if (l->plan.step == 0) {
                k.probe = l->figures.achieved_rate;
            } else {
                k.search.steps.push_back({l->plan.rate, l->figures, within_budget(l->figures, o.open.budget_ms)});
                wall_ns += l->end_ns;
            }
        }
        // best is recomputed from the received steps, since the worker's search result did not
        // come with them.
        for (Combination& k : done) k.search.best = best_step(k.search.steps);
        report_search(o, run, stored, j, done, wall_ns);
    }
    // Unlike run_open_loop, this path writes the outputs but chooses no exit status.
    write_outputs(o, run, stored, j, failed_calls);
}

}  // namespace qvx::perf
