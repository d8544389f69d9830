/*
 * Turns a run's measured figures into the files qvx_perf writes. to_json assembles one ordered
 * JSON document from helpers that render summaries, call figures, libraries, the A/B comparison
 * and each point. CsvWriter streams call records under a mutex into a pending file that commit()
 * renames into place; with point columns, the prefix set by start_point() begins each row, so it
 * is called before a point's blocks. histogram_range fixes the span that write_histogram bins and
 * plot_script names in its title, and both script builders emit gnuplot text that reads the CSV,
 * histogram and sweep data files written here.
 */
#include "exports.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "cli.h"
#include "error.h"
#include "plot.h"
#include "watch.h"

namespace qvx::perf {

using json = nlohmann::ordered_json;

namespace {

json summary_json(const driver::Summary& s)
{
    return {{"count", s.count}, {"min", s.min}, {"mean", s.mean}, {"stddev", s.stddev},
            {"p50", s.p50},     {"p90", s.p90}, {"p95", s.p95},   {"p99", s.p99},
            {"max", s.max},     {"percentiles_exact", s.exact}};
}

json figures_json(const CallFigures& f)
{
    // first_failed_status is null unless some call failed, so a reader never takes a default
    // status for a real one.
    return {{"calls", f.calls},
            {"failed", f.failed},
            {"first_failed_status", f.failed > 0 ? json(f.first_failed_status) : json(nullptr)},
            {"images", f.images},
            {"per_call_ms", summary_json(f.per_call_ms)},
            {"per_image_ms_mean", f.per_image_ms},
            {"throughput_images_per_s", f.throughput},
            {"outliers", f.outliers},
            {"outlier_fence_ms", f.outlier_fence_ms},
            {"warmup_ms", f.warmup_ms}};
}

}  // namespace

namespace {

// A library's identity, and with a of a point its figures over all threads
// and per thread.
json library_json(const RunDescription& run, size_t l, const LibraryFigures* lib, int batch, const Workers& w)
{
    // Index 0 is labelled A and any other index B, the same letters the CSV rows use; workers is
    // null when no positive count is known.
    json lj = {{"label", l == 0 ? "A" : "B"},
               {"path", run.library_paths[l]},
               {"sha256", run.sha256[l]},
               {"private_copy", static_cast<bool>(run.private_copies[l])},
               {"version", run.versions[l]},
               {"workers", w.count > 0 ? json(w.count) : json(nullptr)},
               {"workers_from", w.source}};
    // Without figures (the run-level entries of a sweep), only the library's identity is written.
    if (lib == nullptr) return lj;
    lj["images_timed"] = Slots::inputs_used(static_cast<long>(run.inputs.size()), batch, lib->most_calls);
    // update merges the figure keys into this object at the top level, so the overall figures sit
    // beside the identity rather than under a sub-key.
    lj.update(figures_json(lib->all));
    // Each thread gets its own object: its index plus the same figure keys as the library total.
    json threads = json::array();
    for (const ThreadFigures& t : lib->threads) {
        json tj = {{"thread", t.thread}};
        tj.update(figures_json(t.figures));
        threads.push_back(tj);
    }
    lj["threads"] = threads;
    return lj;
}

json comparison_json(const Comparison& c)
{
    // The ratio and its interval are null when there are no pairs, while the settings that shaped
    // the comparison are written either way.
    return {{"method", "pairs of blocks: median over pairs of median(B block) / median(A block)"},
            {"ratio", c.pairs > 0 ? json(c.interval.estimate) : json(nullptr)},
            {"ci_low", c.pairs > 0 ? json(c.interval.low) : json(nullptr)},
            {"ci_high", c.pairs > 0 ? json(c.interval.high) : json(nullptr)},
            {"confidence", c.level},
            {"pairs", c.pairs},
            {"pairs_per_value", c.pairs_per_unit},
            {"bootstrap_block", c.bootstrap_block},
            {"pair_ratio_spread", {{"p5", c.spread_p5}, {"p25", c.spread_p25}, {"p75", c.spread_p75}, {"p95", c.spread_p95}}},
            {"ratio_of_medians", c.ratio_of_medians},
            {"resamples", c.resamples},
            {"seed", c.seed},
            {"noise_threshold_pct", c.noise_pct},
            {"inconclusive_beyond_pct", kInconclusivePct},
            {"min_pairs", kMinPairs},
            {"verdict", verdict_text(c.verdict)},
            {"reason", c.why}};
}

json point_json(const RunDescription& run, const PointResult& p)
{
    json libs = json::array();
    // Workers are worked out per point from the library's version and this point's batch, whereas
    // to_json's run-level entries use run.workers.
    for (size_t l = 0; l < p.analysis.libraries.size(); ++l)
        libs.push_back(library_json(run, l, &p.analysis.libraries[l], p.plan.batch,
                                    workers_of(run.versions[l], p.plan.batch)));
    return {{"batch", p.plan.batch},
            {"threads", p.plan.threads},
            {"wall_s", p.analysis.wall_s},
            {"failed_calls", p.analysis.failed},
            {"libraries", libs}};
}

}  // namespace

// Scans points in order and returns the first tally for this library that is not clean; a default
// tally when none broke or the index is past every point's answers.
driver::ContractTally broken_answers(const std::vector<PointResult>& points, size_t library)
{
    for (const PointResult& p : points)
        if (library < p.end.answers.size() && !p.end.answers[library].clean()) return p.end.answers[library];
    return {};
}

json to_json(const RunDescription& run, const std::vector<PointResult>& points, const driver::Machine& machine,
             const std::string& date)
{
    const Options& o = *run.options;
    const bool sweep = is_sweep(o);
    // In a sweep, batch and threads list every value swept; otherwise the single plan value. A
    // positive duration nulls iterations, and otherwise duration_s is null.
    json settings = {{"batch", sweep ? json(o.batches) : json(o.plan.batch)},
                     {"iterations", o.plan.duration_s > 0 ? json(nullptr) : json(o.plan.iterations)},
                     {"duration_s", o.plan.duration_s > 0 ? json(o.plan.duration_s) : json(nullptr)},
                     {"warmup", o.plan.warmup},
                     {"threads", sweep ? json(o.thread_counts) : json(o.plan.threads)},
                     {"workers_option", o.workers > 0 ? json(o.workers) : json(nullptr)},
                     {"mode", o.init.mode},
                     {"gpuid", o.init.gpuid},
                     {"engine", o.init.engine},
                     {"engine_file", o.init.engine_file},
                     {"block", o.plan.block},
                     {"seed", o.plan.seed},
                     {"resamples", o.resamples},
                     {"confidence_pct", o.confidence_pct},
                     {"noise_threshold_pct", o.noise_pct},
                     {"images", run.inputs}};
    // One point: its figures are the libraries' own, as before sweeps.
    const Analysis* one = !sweep && !points.empty() ? &points[0].analysis : nullptr;
    json libs = json::array();
    // With one point, paths without figures in its analysis are skipped; in a sweep every path
    // gets an identity entry, with the options' batch and run.workers.
    for (size_t l = 0; l < run.library_paths.size(); ++l)
        if (one == nullptr || l < one->libraries.size()) {
            libs.push_back(library_json(run, l, one != nullptr ? &one->libraries[l] : nullptr, o.plan.batch,
                                        run.workers[l]));
            // Broken answers are searched over all points, even when the run has only one.
            libs.back()["broken_answers"] = driver::broken_answers_json(broken_answers(points, l));
        }
    json point_list = json::array();
    double wall_s = 0;
    long failed = 0;
    // The top-level wall_s and failed_calls are sums over every point.
    for (const PointResult& p : points) {
        point_list.push_back(point_json(run, p));
        wall_s += p.analysis.wall_s;
        failed += p.analysis.failed;
    }
    // The run is complete only when nothing ended it early, and ok additionally needs zero failed
    // calls.
    const bool complete = run.ended_early.empty();
    return {{"schema", "qvx_perf"},
            {"schema_version", kJsonSchemaVersion},
            {"tool_version", cli::project_version()},
            {"tool_revision", cli::source_revision()},
            {"date", date},
            {"machine",
             {{"host", machine.host},
              {"cpu_model", machine.cpu_model},
              {"cores", machine.cores},
              {"kernel", machine.kernel}}},
            {"settings", settings},
            {"complete", complete},
            {"ended_early", complete ? json(nullptr) : json(run.ended_early)},
            {"wall_s", wall_s},
            {"libraries", libs},
            {"comparison", one != nullptr && one->comparison ? comparison_json(*one->comparison) : json(nullptr)},
            {"points", point_list},
            {"failed_calls", failed},
            {"ok", failed == 0 && complete}};
}

// One call counter per thread, each starting at 0; rows go to the pending file's temporary path,
// never to path itself.
CsvWriter::CsvWriter(const std::string& path, int threads, const char* option, bool point_columns)
    : path_(path), option_(option), file_(path, option), next_call_(static_cast<size_t>(threads), 0),
      point_columns_(point_columns)
{
    out_.open(file_.temp_path(), std::ios::binary | std::ios::trunc);
    out_ << (point_columns_ ? "batch,threads," : "") << "thread,call,start_us,duration_us,status,library,warmup\n";
    // Checked after writing the header, so this catches a temporary file that failed to open as
    // well as a failed first write.
    if (!out_) throw driver::Error("cannot write " + option_ + " file " + path);
}

void CsvWriter::start_point(int batch, int threads)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Resizes the counters for the new point's thread count and restarts every index at 0.
    next_call_.assign(static_cast<size_t>(threads), 0);
    prefix_ = std::to_string(batch) + "," + std::to_string(threads) + ",";
}

// thread indexes next_call_ directly, so it must be below the thread count given to the
// constructor or the latest start_point().
void CsvWriter::block(int thread, const CallRecord* calls, size_t n)
{
    char line[128];
    // Holding the lock for the whole block keeps one block's rows contiguous in the file.
    std::lock_guard<std::mutex> lock(mutex_);
    long& next = next_call_[static_cast<size_t>(thread)];
    for (size_t i = 0; i < n; ++i) {
        const CallRecord& c = calls[i];
        // Nanoseconds become microseconds with three decimals, so a start_ns of 1500 prints 1.500;
        // next++ carries a thread's call index on across its blocks.
        std::snprintf(line, sizeof(line), "%d,%ld,%.3f,%.3f,%d,%c,%d\n", thread, next++, c.start_ns / 1e3,
                      c.duration_ns / 1e3, c.status, c.library == 0 ? 'A' : 'B', c.warmup ? 1 : 0);
        if (point_columns_) out_ << prefix_;
        out_ << line;
    }
    // The stream's fail state is sticky, so one check after the rows reports any failed write
    // within this block.
    if (!out_) throw driver::Error("cannot write " + option_ + " file " + path_ + " (disk full?)");
}

void CsvWriter::commit()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Closing flushes buffered rows; checking fail() afterwards stops a file with a failed flush
    // from being renamed into place.
    out_.close();
    if (out_.fail()) throw driver::Error("cannot write " + option_ + " file " + path_);
    file_.commit();
}

void write_points_csv(std::ostream& out, const std::vector<PointResult>& points)
{
    out << "batch,threads,calls,failed,p50_ms,p90_ms,p95_ms,p99_ms,mean_ms,per_image_ms,images_per_s,wall_s\n";
    char line[320];
    for (const PointResult& p : points) {
        // Only the first library's figures go into the sweep CSV; at(0) throws when an analysis
        // has no libraries.
        const CallFigures& f = p.analysis.libraries.at(0).all;
        const driver::Summary& s = f.per_call_ms;
        // A point without a successful call leaves its five latency cells and per_image_ms empty,
        // and its images_per_s is 0.
        if (s.count == 0) {
            std::snprintf(line, sizeof(line), "%d,%d,%ld,%ld,,,,,,,0,%.6f\n", p.plan.batch, p.plan.threads, f.calls,
                          f.failed, p.analysis.wall_s);
        } else {
            std::snprintf(line, sizeof(line), "%d,%d,%ld,%ld,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.3f,%.6f\n", p.plan.batch,
                          p.plan.threads, f.calls, f.failed, s.p50, s.p90, s.p95, s.p99, s.mean, f.per_image_ms,
                          f.throughput, p.analysis.wall_s);
        }
        out << line;
    }
}

void write_sweep_data(std::ostream& out, const std::vector<PointResult>& points, const std::vector<int>& thread_counts)
{
    char line[128];
    // The outer loop follows thread_counts, so gnuplot's index i is thread_counts[i], as
    // sweep_plot_script assumes.
    for (int t : thread_counts) {
        for (const PointResult& p : points) {
            const CallFigures& f = p.analysis.libraries.at(0).all;
            if (p.plan.threads != t || f.per_call_ms.count == 0) continue;
            std::snprintf(line, sizeof(line), "%.9g %.9g %d\n", f.per_call_ms.p99, f.throughput, p.plan.batch);
            out << line;
        }
        // The two blank lines close a block even when no point matched, which keeps later indexes
        // aligned with their thread counts.
        out << "\n\n";
    }
}

std::string sweep_plot_script(const std::string& data, const std::string& png, const std::vector<int>& thread_counts)
{
    const std::string d = driver::gnuplot_quote(data);
    std::string s = driver::plot_terminal(kPlotWidth, kSweepPlotHeight, png);
    s += "set grid\nset key top left\nset title 'Throughput against p99 latency per call (points: batch size)'\n"
         "set xlabel 'p99 per call (ms)'\nset ylabel 'throughput (images/s)'\nset xrange [0:*]\nset yrange [0:*]\n"
         "set offsets graph 0.05, graph 0.05, graph 0.08, 0\n";
    std::string plot = "plot ";
    // Each thread count is plotted twice from the same block: a line through columns 1:2, and the
    // batch in column 3 as labels one character above.
    for (size_t i = 0; i < thread_counts.size(); ++i) {
        const std::string index = " index " + std::to_string(i);
        const int t = thread_counts[i];
        // Colour numbers run from 1 with the thread count's position, and a count of 1 reads
        // "thread" rather than "threads".
        plot += std::string(i == 0 ? "" : ", ") + d + index + " using 1:2 with linespoints pt 7 ps 1.2 lw 2 lc " +
                std::to_string(i + 1) + " title '" + std::to_string(t) + (t == 1 ? " thread'" : " threads'") + ", " +
                d + index + " using 1:2:3 with labels offset char 0,1 notitle";
    }
    return s + plot + "\n";
}

HistogramRange histogram_range(const Analysis& a)
{
    HistogramRange r;
    bool any = false;
    for (const LibraryFigures& lib : a.libraries) {
        const driver::Summary& s = lib.all.per_call_ms;
        if (s.count == 0) continue;
        // Example: p25 2, p75 3, p99 20 gives a fence of 3 + 5 * 1 = 8, so top is 8. When p25, p75
        // and p50 are all 5, the fence is 5, which is not above the median, so top falls back to
        // p99.
        const double q25 = lib.all.p25_ms, q75 = lib.all.p75_ms;
        double top = std::min(s.p99, q75 + 5 * (q75 - q25));
        if (top <= s.p50) top = s.p99;
        // Libraries without successful calls are skipped; lo is the smallest minimum, and hi the
        // largest top.
        r.lo = any ? std::min(r.lo, s.min) : s.min;
        r.hi = any ? std::max(r.hi, top) : top;
        any = true;
    }
    // The negated test also catches NaN and the case of no data; widening by 0.001 ms keeps the
    // bin width positive.
    if (!(r.hi > r.lo)) r.hi = r.lo + 0.001;
    // Calls of every library above hi are counted, and this count appears in the plot's title.
    for (const LibraryFigures& lib : a.libraries) r.left_out += static_cast<long>(lib.distribution.count_above_ms(r.hi));
    return r;
}

void write_histogram(std::ostream& out, const Analysis& a)
{
    const HistogramRange r = histogram_range(a);
    const double width = (r.hi - r.lo) / kHistogramBins;
    std::vector<std::vector<uint64_t>> counts(a.libraries.size(), std::vector<uint64_t>(kHistogramBins, 0));
    for (size_t l = 0; l < a.libraries.size(); ++l)
        a.libraries[l].distribution.for_each_ms([&](double v, uint64_t n) {
            // Values outside the span are dropped. A value equal to hi would index bin
            // kHistogramBins (lo 0, hi 6, width 0.1, v 6 gives 60), so min puts it in the last
            // bin.
            if (v >= r.lo && v <= r.hi)
                counts[l][static_cast<size_t>(std::min(kHistogramBins - 1, static_cast<int>((v - r.lo) / width)))] += n;
        });
    char cell[64];
    for (int b = 0; b < kHistogramBins; ++b) {
        // Each row's x value is the bin's centre, lo + (b + 0.5) * width.
        std::snprintf(cell, sizeof(cell), "%.9g", r.lo + (b + 0.5) * width);
        out << cell;
        for (const auto& c : counts) out << ' ' << c[static_cast<size_t>(b)];
        out << '\n';
    }
}

std::string plot_script(const std::string& csv, const std::string& hist, const std::string& png, const Analysis& a,
                        const std::string& health)
{
    const std::string data = driver::gnuplot_quote(csv);
    const bool watched = !health.empty();
    std::string s = driver::plot_terminal(kPlotWidth, watched ? kPlotHeightWatched : kPlotHeight, png);
    // Watched: latency and histogram share the upper 56%, the panels the rest.
    s += watched ? "set multiplot\nset size 1,0.30\nset origin 0,0.70\n" : "set multiplot layout 2,1\n";
    s += "set grid\nset key top right\n";
    s += "set datafile separator ','\n"
         "set title 'Latency per call'\nset xlabel 'time since the start of the run (s)'\n"
         "set ylabel 'call time (ms)'\n";
    const char* colours[] = {"#1f77b4", "#d62728"};
    std::string top = "plot ", bottom = "plot ";
    for (size_t l = 0; l < a.libraries.size(); ++l) {
        const std::string label = a.libraries[l].label;
        const std::string colour = std::string(" lc rgb '") + colours[l] + "'";
        // Titles, and so a key, appear only when there are two libraries to tell apart.
        const std::string title = a.libraries.size() == 2 ? " title '" + label + "'" : " notitle";
        if (l > 0) {
            top += ", ";
            bottom += ", ";
        }
        // Columns: thread, call, start_us, duration_us, status, library, warmup.
        top += data + " skip 1 using (strcol(6) eq '" + label + "' && $7 == 0 && $5 == 0 ? $3/1e6 : 1/0):($4/1e3)" +
               " with points pt 7 ps 0.3" + colour + title;
        // A library's counts are in column l + 2, since column 1 holds the bin centre.
        bottom += driver::gnuplot_quote(hist) + " using 1:" + std::to_string(l + 2) +
                  " with boxes fs transparent solid 0.5" + colour + title;
    }
    s += top + "\n";
    // This is the same range write_histogram computes, so the count and limit in the title match
    // the drawn bins.
    const HistogramRange r = histogram_range(a);
    char title[160];
    std::snprintf(title, sizeof(title), "set title 'Histogram of call times (%ld slower than %s ms not drawn)'\n",
                  r.left_out, format_ms(r.hi).c_str());
    if (watched) s += "set size 1,0.26\nset origin 0,0.44\n";
    // The histogram file is space separated, so the separator set to a comma for the CSV is
    // switched back first.
    s += std::string("set datafile separator whitespace\n") + title +
         "set xlabel 'call time (ms)'\nset ylabel 'calls'\nset boxwidth 0.9 relative\nset yrange [0:*]\n";
    s += bottom + "\n";
    // A bare set boxwidth resets the relative width before the health panels draw into the lower
    // 0.44 of the image.
    if (watched) s += "set boxwidth\n" + health_panels(driver::gnuplot_quote(health), 0.0, 0.44);
    s += "unset multiplot\n";
    return s;
}

}  // namespace qvx::perf
