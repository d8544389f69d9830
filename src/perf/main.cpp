// qvx_perf: a configurable benchmark of libquorvix.so builds. See --help and
// the README for what it prints and writes.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <new>

#include "analysis.h"
#include "cli.h"
#include "error.h"
#include "exports.h"
#include "images.h"
#include "library.h"
#include "output.h"
#include "openloop_run.h"
#include "options.h"
#include "plot.h"
#include "provenance.h"
#include "report.h"
#include "runner.h"
#include "stop.h"
#include "store.h"
#include "stream.h"
#include "summary.h"
#include "sweep.h"
#include "temp_dir.h"
#include "watch.h"
#include "workers.h"
#include "worker.h"

namespace {

using namespace qvx;
using namespace qvx::perf;

// The signal that asked the run to stop (SIGINT, SIGTERM), or 0.
std::atomic<int>& g_signal = driver::stop_signal();
using driver::catch_stop_signals;
const char* signal_name(int sig) { return driver::stop_signal_name(sig); }

int fail(const std::string& message)
{
    std::cerr << "qvx_perf: " << message << "\n";
    return 1;
}

// The option a refusing qvx_init status points at, or "" for a failure that
// is the library's own.
const char* refused_option(int status)
{
    switch (status) {
    case QVX_ERR_MODE: return "--mode";
    case QVX_ERR_ENGINE: return "--engine";
    case QVX_ERR_MAX_BATCH: return "--batch";
    case QVX_ERR_SERIALIZE_FILE: return "--engine-file";
    case QVX_ERR_GPUID: return "--gpuid";
    default: return "";
    }
}

// The status and line of a qvx_init that failed: bad usage when its status
// points at an option.
int init_failed(const RunDescription& run, const InitFailure& failure)
{
    const std::string& path = run.library_paths[failure.library];
    const std::string option = refused_option(failure.status);
    const std::string status = "(qvx_init status " + std::to_string(failure.status) + ")";
    if (!option.empty())
        return cli::usage_error("qvx_perf", false, option + ": value refused by library " + path + " " + status);
    return fail("qvx_init of library " + path + " failed " + status);
}

// The input files: --image files, then the regular files of --images DIR,
// else the committed image. Throws driver::Error when DIR cannot be listed.
std::vector<driver::NamedPath> input_files(const Options& o)
{
    std::vector<driver::NamedPath> files;
    for (const std::string& path : o.images) files.push_back({path, "--image"});
    if (o.images.empty() && o.images_dir.empty()) files.push_back({driver::committed_image_path(), "the committed image"});
    if (!o.images_dir.empty())
        for (const std::string& path : driver::list_directory(o.images_dir)) files.push_back({path, "--images"});
    return files;
}

// Decodes the inputs after reading every header: a named file that fails
// fails the run, a file of --images DIR that fails is skipped, and the run is
// refused when its decoded images (each kept once, and copied into every
// thread's batch slots) would not fit the memory available.
std::vector<driver::DecodedImage> decode_inputs(const Options& o, const std::vector<driver::NamedPath>& files)
{
    // A file of --images DIR that cannot be used is skipped; a named one
    // fails the run.
    const auto refuse = [](const driver::NamedPath& f, const std::string& error) {
        if (f.what != "--images") throw cli::UsageError(error);
        std::cerr << "qvx_perf: skipped: " << error << "\n";
    };
    std::vector<const driver::NamedPath*> kept;
    std::vector<driver::ImageSize> sizes;
    for (const driver::NamedPath& f : files) {
        driver::ImageSize size;
        std::string error;
        if (driver::probe_image(f.path, size, error)) {
            kept.push_back(&f);
            sizes.push_back(size);
        } else {
            refuse(f, error);
        }
    }
    if (kept.empty()) throw cli::UsageError("--images: no decodable image in " + o.images_dir);

    uint64_t bytes = 0;
    for (const driver::ImageSize& s : sizes) bytes += s.decoded_bytes();
    // Each thread copies every input, or fills every slot when there are more slots (see slots.h).
    // One point at a time holds its threads' copies: the largest one counts.
    const int threads = most_threads(o);
    const size_t per_thread = std::max(kept.size(), static_cast<size_t>(most_batch(o)));
    for (size_t k = 0; k < per_thread; ++k) bytes += uint64_t(threads) * sizes[k % sizes.size()].decoded_bytes();
    const long copies = long(kept.size()) + long(per_thread) * threads;
    const std::string what = kept.size() == 1 ? std::to_string(copies) + " decoded copies of " + kept[0]->path
                                              : std::to_string(copies) + " decoded images (" +
                                                    std::to_string(per_thread) + " copies x " +
                                                    std::to_string(threads) + " threads, and the inputs)";
    const std::string short_of = driver::memory_shortfall(bytes, driver::available_memory(), what);
    if (!short_of.empty()) throw driver::Error(short_of);

    std::vector<driver::DecodedImage> decoded;
    for (const driver::NamedPath* f : kept) {
        driver::DecodedImage d{f->path, cv::Mat()};
        std::string error;
        if (driver::decode_image(f->path, d.image, error))
            decoded.push_back(std::move(d));
        else
            refuse(*f, error);
    }
    if (decoded.empty()) throw cli::UsageError("--images: no decodable image in " + o.images_dir);
    return decoded;
}

void write_output(const std::string& path, const char* option, const std::function<void(std::ostream&)>& fill)
{
    if (!path.empty()) driver::write_whole(path, option, fill);
}

// Draws the plot from the run's CSV and a histogram (and the health watch's
// series, when watched) written to a scratch directory, into a temporary
// PNG beside the target that replaces it only once gnuplot has drawn it.
void draw_plot(const std::string& png, const std::string& csv, const Analysis& analysis, const Series* health)
{
    driver::TempDir scratch("qvx-perf-plot", "the plot's data");
    driver::PendingFile file(png, "--plot");
    driver::run_gnuplot(latency_plot(scratch, csv, file.temp_path(), analysis, health));
    file.commit(false);
}

// The health watch of a run: the sampler of this process, and the hook the
// call loop feeds.
struct Watch {
    std::unique_ptr<Watcher> sampler;
    std::unique_ptr<CallWatch> calls;
};

Watch watch_run(const Options& o, const RunDescription& run, Runner& runner, size_t libraries)
{
    Watch w;
    if (!watch_wanted(o.watch, o.plan.duration_s)) return w;
    w.sampler = std::make_unique<Watcher>(0, o.watch.sample_every_s, o.plan.threads);
    // The exact call times the statistics keep (8 bytes a call, up to
    // kExactCalls, then given back) are not the library's memory.
    w.sampler->exclude([&runner] {
        const long done = runner.timed_calls_done();
        return done <= static_cast<long>(kExactCalls) ? done * static_cast<int64_t>(sizeof(int64_t)) : int64_t{0};
    });
    std::vector<std::string> slots;
    for (int k = 0; k < o.plan.batch; ++k) slots.push_back(run.inputs[static_cast<size_t>(k) % run.inputs.size()]);
    // With more inputs than slots the slots rotate, and no later call holds
    // the first one's inputs in the same slots: its answers are not compared.
    const bool rotating = run.inputs.size() > static_cast<size_t>(o.plan.batch);
    w.calls = std::make_unique<CallWatch>(w.sampler.get(), o.plan.threads, static_cast<int>(libraries), slots,
                                          rotating ? 1e18 : o.watch.check_every_s);
    runner.watch(w.calls.get(), w.sampler.get());
    return w;
}

HealthReport health_of(const Options& o, const Watch& w, size_t libraries)
{
    AnswerCheck answers = w.calls->answers(0);
    for (size_t l = 1; l < libraries; ++l) answers.absorb(w.calls->answers(static_cast<int>(l)));
    HealthSettings settings = o.watch.health;
    settings.seed = o.plan.seed;  // the drift's bootstrap, as the A/B one
    settings.resamples = o.resamples;
    HealthReport h = assess(w.sampler->series(), o.watch.sample_every_s, &answers, settings);
    h.error = w.sampler->error();
    return h;
}

// Hooks that stop a point at a signal and draw the progress bar (on a
// terminal) as it goes.
PointHooks stoppable(const Options& o, bool bar)
{
    PointHooks hooks;
    hooks.prepare = [](Runner& runner) {
        if (g_signal.load() != 0) runner.request_stop();
    };
    hooks.progress = [&o, bar](Runner& runner, long done, long total, double elapsed) {
        if (g_signal.load() != 0) runner.request_stop();
        if (bar) std::cerr << "\r" << progress_line(done, total, elapsed, o.plan.duration_s) << std::flush;
    };
    return hooks;
}

// How a point that was stopped or failed ended, or "".
std::string ended_early(const RunEnd& end)
{
    if (!end.failure.empty()) return "a measuring thread failed (" + end.failure + ")";
    if (end.stopped || g_signal.load() != 0) return std::string("stopped by ") + signal_name(g_signal.load());
    return "";
}

// The --calls-csv writer, or null without it.
std::unique_ptr<CsvWriter> calls_csv(const Options& o)
{
    if (o.calls_csv.empty()) return nullptr;
    return std::make_unique<CsvWriter>(o.calls_csv, most_threads(o), "--calls-csv", true);
}

// A warning for each library whose answers break the header's promises: the
// speed measured is that of those answers.
void warn_broken_answers(const RunDescription& run, const std::vector<PointResult>& points)
{
    for (size_t l = 0; l < run.library_paths.size(); ++l) {
        const driver::ContractTally t = broken_answers(points, l);
        if (!t.clean())
            std::cerr << "qvx_perf: warning: the answers of " << run.library_paths[l] << " break the header's promises: "
                      << t.summary() << "; the speed measured is that of these answers\n";
    }
}

void write_json(std::ostream& out, const nlohmann::ordered_json& j)
{
    out << qvx::driver::json_text(j, 2) << "\n";
}

// Draws the sweep's plot from its points, as draw_plot does a run's.
void draw_sweep_plot(const std::string& png, const std::vector<PointResult>& points, const std::vector<int>& threads)
{
    driver::TempDir scratch("qvx-perf-plot", "the plot's data");
    const std::string data = (scratch.path() / "points.dat").string();
    std::ofstream d(data, std::ios::binary | std::ios::trunc);
    write_sweep_data(d, points, threads);
    if (!d.flush()) throw driver::Error("cannot write the plot's data file in " + scratch.path().string());
    driver::PendingFile file(png, "--plot");
    driver::run_gnuplot(sweep_plot_script(data, file.temp_path(), threads));
    file.commit(false);
}

// A run of one point: the summary, and the outputs of its calls.
int run_point(const Options& o, driver::StoredRun& stored, RunDescription& run, const PointSetup& setup,
              size_t libraries, BlockSender* stream)
{
    const std::string date = stored.date;
    // Every record goes to the statistics and, when asked for, to the CSV
    // as the run goes; the plot draws from a CSV too (a scratch one without
    // --csv).
    std::unique_ptr<driver::TempDir> scratch;
    std::string csv_path = o.csv;
    if (csv_path.empty() && (!o.plot.empty() || !o.html.empty())) {
        scratch = std::make_unique<driver::TempDir>("qvx-perf-calls", "the plot's calls");
        csv_path = (scratch->path() / "calls.csv").string();
    }
    std::unique_ptr<CsvWriter> csv;
    if (!csv_path.empty()) csv = std::make_unique<CsvWriter>(csv_path, o.plan.threads);
    std::unique_ptr<CsvWriter> calls = calls_csv(o);

    Watch watch;
    const bool bar = isatty(STDERR_FILENO) != 0;
    PointHooks hooks = stoppable(o, bar);
    if (csv) hooks.sinks.push_back(csv.get());
    if (stream != nullptr) {
        stream->describe(run, o.plan);
        if (csv) stream->pending(csv->temp_path());
        if (scratch) stream->pending(scratch->path().string());
        if (calls) stream->pending(calls->temp_path());
        hooks.sinks.push_back(stream);
    }
    if (calls) {
        calls->start_point(o.plan.batch, o.plan.threads);
        hooks.sinks.push_back(calls.get());
    }
    hooks.prepare = [&](Runner& runner) {
        watch = watch_run(o, run, runner, libraries);
        if (g_signal.load() != 0) runner.request_stop();
    };
    const PointResult point = measure_point(setup, o.plan, hooks);
    if (!point.initialised) return init_failed(run, point.failure);
    if (bar) std::cerr << "\r\033[K" << std::flush;
    const RunEnd& end = point.end;
    const int sig = g_signal.load();
    run.ended_early = ended_early(end);

    const Analysis& analysis = point.analysis;
    print_summary(std::cout, run, analysis);
    add_figures(stored, analysis);
    stored.ended = run.ended_early;
    HealthReport health;
    if (watch.sampler) {
        health = health_of(o, watch, libraries);
        std::cout << "\n";
        print_health(std::cout, health);
    }
    std::cout.flush();

    warn_broken_answers(run, {point});
    nlohmann::ordered_json j = to_json(run, {point}, driver::this_machine(), date);
    if (watch.sampler) {
        j["health"] = health_json(health);
        j["health"]["series"] = series_json(watch.sampler->series());
    }
    write_output(o.json, "--json", [&](std::ostream& out) {
        write_json(out, j);
    });
    if (csv) csv->commit();
    if (calls) calls->commit();
    const Series* series = watch.sampler ? &watch.sampler->series() : nullptr;
    if (!o.plot.empty()) draw_plot(o.plot, csv_path, analysis, series);
    if (!o.html.empty()) write_page(o.html, j, csv_path, analysis, series);

    if (analysis.comparison && analysis.comparison->verdict == Verdict::inconclusive)
        std::cerr << "qvx_perf: the comparison is inconclusive: run longer (--iterations, --duration) or on a "
                     "quieter machine; qvx_perf --lib X --lib X shows this machine's noise\n";
    if (!run.ended_early.empty()) {
        fail("the run ended early: " + run.ended_early + "; what was measured until then is shown and written");
        return sig != 0 && end.failure.empty() ? 128 + sig : 1;
    }
    if (analysis.failed > 0)
        return fail(std::to_string(analysis.failed) + (analysis.failed == 1 ? " call" : " calls") +
                    " returned a non-zero status: the figures are not a clean measurement");
    if (watch.sampler) {
        if (health.answer_differences > 0)
            return fail(std::to_string(health.answer_differences) + " of " + std::to_string(health.answer_checks) +
                        " answer checks differ from the first timed call's results");
        if (o.watch.fail_on_leak && leaks(health)) return fail("--fail-on-leak: memory, threads or open files grow");
        if (o.watch.fail_on_drift && drifts(health))
            return fail("--fail-on-drift: latency drifts " + drift_text(health.drift));
    }
    return 0;
}


// A run of several points, one after the other: one table row each.
int run_sweep(const Options& o, driver::StoredRun& stored, RunDescription& run, const PointSetup& setup,
              BlockSender* stream)
{
    const bool bar = isatty(STDERR_FILENO) != 0;
    std::unique_ptr<CsvWriter> calls = calls_csv(o);
    std::vector<PointResult> points;
    int status = 0;
    for (const Plan& plan : sweep_plans(o.plan, o.batches, o.thread_counts)) {
        PointHooks hooks = stoppable(o, bar);
        if (calls) {
            calls->start_point(plan.batch, plan.threads);
            hooks.sinks.push_back(calls.get());
        }
        if (stream != nullptr) {
            stream->describe(run, plan);
            if (calls && points.empty()) stream->pending(calls->temp_path());
            hooks.sinks.push_back(stream);
        }
        PointResult point = measure_point(setup, plan, hooks);
        if (bar) std::cerr << "\r\033[K" << std::flush;
        if (!point.initialised) {
            status = init_failed(run, point.failure);
            if (points.empty()) return status;  // nothing measured: as a run of one point
            run.ended_early = "qvx_init failed at batch " + std::to_string(plan.batch) + ", " +
                              std::to_string(plan.threads) + " threads";
            break;
        }
        points.push_back(std::move(point));
        run.ended_early = ended_early(points.back().end);
        if (!run.ended_early.empty()) break;
    }
    print_header(std::cout, run, -1);
    std::cout << "\n";
    print_points(std::cout, points);
    std::cout.flush();
    add_point_figures(stored, points);
    stored.ended = run.ended_early;
    warn_broken_answers(run, points);
    const nlohmann::ordered_json j = to_json(run, points, driver::this_machine(), stored.date);
    write_output(o.json, "--json", [&](std::ostream& out) { write_json(out, j); });
    write_output(o.csv, "--csv", [&](std::ostream& out) { write_points_csv(out, points); });
    if (calls) calls->commit();
    if (!o.plot.empty()) draw_sweep_plot(o.plot, points, o.thread_counts);
    if (!o.html.empty()) write_sweep_page(o.html, j, points, o.thread_counts);
    if (status != 0) return status;
    const int sig = g_signal.load();
    if (!run.ended_early.empty()) {
        fail("the run ended early: " + run.ended_early + "; what was measured until then is shown and written");
        return sig != 0 && points.back().end.failure.empty() ? 128 + sig : 1;
    }
    long failed = 0;
    for (const PointResult& p : points) failed += p.analysis.failed;
    if (failed > 0)
        return fail(std::to_string(failed) + (failed == 1 ? " call" : " calls") +
                    " returned a non-zero status: the figures are not a clean measurement");
    return 0;
}

// stream: where the worker sends what it measures as it goes (null in
// process).
int run(const Options& o, driver::StoredRun& stored, BlockSender* stream)
{
    // The library reads QVX_THREADS when a handle is created.
    if (o.workers > 0) setenv("QVX_THREADS", std::to_string(o.workers).c_str(), 1);
    std::vector<std::unique_ptr<driver::Library>> libs;
    {
        driver::CallMark* mark = driver::active_mark(0);
        if (mark != nullptr) mark->begin(driver::Call::load, -1, 0);
        if (o.libs.empty()) libs.push_back(driver::Library::open_default());
        for (const std::string& path : o.libs) libs.push_back(driver::Library::open(path));
        if (mark != nullptr) mark->end();
    }

    // Everything that can fail before the measurement fails first.
    const std::vector<driver::NamedPath> files = input_files(o);
    std::vector<driver::NamedPath> inputs = files;
    for (const auto& lib : libs) inputs.push_back({lib->path(), "--lib"});
    const std::string refused = driver::refuse_outputs(
        {{o.json, "--json"}, {o.csv, "--csv"}, {o.calls_csv, "--calls-csv"}, {o.plot, "--plot"}, {o.html, "--html"}},
        inputs);
    if (!refused.empty()) throw cli::UsageError(refused);
    if (!o.plot.empty() || !o.html.empty()) driver::run_gnuplot("");

    const std::vector<driver::DecodedImage> inputs_decoded = decode_inputs(o, files);
    RunDescription run;
    run.options = &o;
    std::vector<const driver::Library*> lib_ptrs;
    for (const auto& lib : libs) {
        lib_ptrs.push_back(lib.get());
        run.library_paths.push_back(driver::absolute_path(lib->path()));
        run.sha256.push_back(driver::hex(driver::sha256_file(lib->path())));
        run.versions.push_back(lib->version());
        run.private_copies.push_back(lib->private_copy());
        run.workers.push_back(workers_of(run.versions.back(), most_batch(o)));
    }
    std::vector<cv::Mat> sources;
    for (const driver::DecodedImage& d : inputs_decoded) {
        sources.push_back(d.image);
        run.inputs.push_back(d.path);
    }
    describe_run(stored, run);
    if (open_loop_mode(o.open))
        return run_open_loop(o, run, *libs[0], sources, stored,
                             [&](const InitFailure& f) { return init_failed(run, f); }, [] { return g_signal.load(); },
                             stream);

    PointSetup setup;
    setup.libraries = lib_ptrs;
    setup.init = o.init;
    setup.sources = sources;
    setup.resamples = o.resamples;
    setup.noise_pct = o.noise_pct;
    setup.level = o.confidence_pct / 100.0;

    if (is_sweep(o)) return run_sweep(o, stored, run, setup, stream);
    return run_point(o, stored, run, setup, libs.size(), stream);
}

// run(o) with its failures said and turned into an exit status; a library's
// fault goes on to the worker.
int run_and_report(const Options& options, BlockSender* stream)
{
    // The results database gets the run however it ended, bad usage apart.
    driver::StoredRun stored = driver::begin_run("qvx_perf", "");
    const auto ended = [&](int status, const std::string& how) {
        stored.ended = how;
        return driver::finish_run(options.db, stored, status);
    };
    try {
        const int status = run(options, stored, stream);
        return ended(status, stored.ended);
    } catch (const driver::LibraryFault&) {
        throw;
    } catch (const cli::UsageError& e) {
        return cli::usage_error("qvx_perf", false, e.what());
    } catch (const driver::Error& e) {
        return ended(fail(e.what()), e.what());
    } catch (const std::bad_alloc&) {
        return ended(fail("out of memory: a copy of every input's pixels is kept per thread; "
                          "try fewer --threads or inputs, or a smaller --batch"),
                     "out of memory");
    } catch (const std::exception& e) {
        return ended(fail(std::string("unexpected failure: ") + e.what()), e.what());
    }
}

// What the worker measured before it died, summarised and written as a run
// that ended early (line: how it ended): as run_point or run_sweep would
// have, without the health watch and --calls-csv.
void report_received(const Options& o, ReceivedRun& received, const std::string& line, driver::StoredRun& stored)
{
    received.remove_pending();
    received.close();
    if (open_loop_mode(o.open)) {
        if (received.points().empty()) return;
        RunDescription& run = received.points().front().run;
        run.ended_early = line;
        describe_run(stored, run);
        report_received_open_loop(o, run, received.loads(), stored);
        return;
    }
    std::vector<PointResult> points;
    for (ReceivedRun::Point& p : received.points()) {
        if (!p.stats) continue;
        PointResult point;
        point.plan = p.plan;
        point.initialised = true;
        point.analysis = p.stats->finish(o.resamples, o.plan.seed, o.noise_pct, o.confidence_pct / 100.0);
        points.push_back(std::move(point));
    }
    if (points.empty()) return;
    RunDescription& run = received.points().front().run;
    run.ended_early = line;
    describe_run(stored, run);
    const nlohmann::ordered_json j = to_json(run, points, driver::this_machine(), stored.date);
    write_output(o.json, "--json", [&](std::ostream& out) { write_json(out, j); });
    if (is_sweep(o)) {
        print_header(std::cout, run, -1);
        std::cout << "\n";
        print_points(std::cout, points);
        std::cout.flush();
        add_point_figures(stored, points);
        write_output(o.csv, "--csv", [&](std::ostream& out) { write_points_csv(out, points); });
        if (!o.plot.empty()) draw_sweep_plot(o.plot, points, o.thread_counts);
        return;
    }
    ReceivedRun::Point& p = received.points().front();
    const Analysis& analysis = points.front().analysis;
    print_summary(std::cout, run, analysis);
    add_figures(stored, analysis);
    std::cout.flush();
    if (p.csv) p.csv->commit();
    if (!o.plot.empty()) draw_plot(o.plot, p.csv_path, analysis, nullptr);
    if (!o.html.empty()) write_page(o.html, j, p.csv_path, analysis, nullptr);
}

}  // namespace

int main(int argc, char** argv)
{
    // From the start, so that a signal at any point ends in a summary (or,
    // before the run, in a line saying so): the worker stops its run and
    // writes what it measured; this process passes a signal sent to it
    // alone on to the worker.
    catch_stop_signals();
    Options options;
    const int parsed = parse_options(argc, argv, options);
    if (parsed >= 0) return parsed;
    if (const int stopped = driver::stopped_before_start("qvx_perf"); stopped >= 0) return stopped;
    // The whole run, loading included, happens in a worker process; this
    // one watches it and reports a library that crashes, hangs, exits or
    // writes past its results.
    driver::WorkerSettings settings;
    settings.isolated = options.isolated;
    settings.slots = static_cast<size_t>(most_threads(options));
    settings.call_timeout_s = options.call_timeout;
    settings.keep_stdout = true;
    settings.forward = &g_signal;
    // What the worker measures comes here as it goes, to be summarised and
    // written should the worker die.
    ReceivedRun received(options);
    int status = 1;
    try {
        const driver::WorkerEnd end = driver::run_worker(
            settings,
            [&](driver::WorkerContext& ctx) {
                if (options.isolated) catch_stop_signals();
                BlockSender stream(ctx);
                ctx.send('S', std::to_string(run_and_report(options, options.isolated ? &stream : nullptr)));
            },
            [&](char tag, const std::string& payload) {
                if (tag == 'S')
                    status = std::atoi(payload.c_str());
                else
                    received.receive(tag, payload);
            });
        if (end.finished()) return status;
        std::vector<std::string> libs = options.libs;
        if (libs.empty()) libs.push_back(driver::Library::find_default());
        const std::string line = driver::describe(end, libs);
        // The worker could not store its run: it is stored here, with what
        // was received and how it ended.
        driver::StoredRun stored = driver::begin_run("qvx_perf", "");
        stored.ended = line;
        try {
            report_received(options, received, line, stored);
        } catch (const driver::Error& e) {
            fail(e.what());
        }
        return driver::finish_run(options.db, stored, fail(line));
    } catch (const driver::Error& e) {
        return fail(e.what());
    }
}
