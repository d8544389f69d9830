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

json to_json(const RunDescription& run, const Analysis& a, const driver::Machine& machine, const std::string& date)
{
    const Options& o = *run.options;
    json settings = {{"batch", o.plan.batch},
                     {"iterations", o.plan.duration_s > 0 ? json(nullptr) : json(o.plan.iterations)},
                     {"duration_s", o.plan.duration_s > 0 ? json(o.plan.duration_s) : json(nullptr)},
                     {"warmup", o.plan.warmup},
                     {"threads", o.plan.threads},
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
    json libs = json::array();
    for (size_t l = 0; l < a.libraries.size(); ++l) {
        const LibraryFigures& lib = a.libraries[l];
        json threads = json::array();
        for (const ThreadFigures& t : lib.threads) {
            json tj = {{"thread", t.thread}};
            tj.update(figures_json(t.figures));
            threads.push_back(tj);
        }
        const Workers& w = run.workers[l];
        json lj = {{"label", lib.label},
                   {"path", run.library_paths[l]},
                   {"sha256", run.sha256[l]},
                   {"private_copy", static_cast<bool>(run.private_copies[l])},
                   {"version", run.versions[l]},
                   {"workers", w.count > 0 ? json(w.count) : json(nullptr)},
                   {"workers_from", w.source},
                   {"images_timed", Slots::inputs_used(static_cast<long>(run.inputs.size()), o.plan.batch,
                                                       lib.most_calls)}};
        lj.update(figures_json(lib.all));
        lj["threads"] = threads;
        libs.push_back(lj);
    }
    json comparison = nullptr;
    if (a.comparison) {
        const Comparison& c = *a.comparison;
        comparison = {{"method", "pairs of blocks: median over pairs of median(B block) / median(A block)"},
                      {"ratio", c.pairs > 0 ? json(c.interval.estimate) : json(nullptr)},
                      {"ci_low", c.pairs > 0 ? json(c.interval.low) : json(nullptr)},
                      {"ci_high", c.pairs > 0 ? json(c.interval.high) : json(nullptr)},
                      {"confidence", c.level},
                      {"pairs", c.pairs},
                      {"pairs_per_value", c.pairs_per_unit},
                      {"bootstrap_block", c.bootstrap_block},
                      {"pair_ratio_spread",
                       {{"p5", c.spread_p5}, {"p25", c.spread_p25}, {"p75", c.spread_p75}, {"p95", c.spread_p95}}},
                      {"ratio_of_medians", c.ratio_of_medians},
                      {"resamples", c.resamples},
                      {"seed", c.seed},
                      {"noise_threshold_pct", c.noise_pct},
                      {"inconclusive_beyond_pct", kInconclusivePct},
                      {"min_pairs", kMinPairs},
                      {"verdict", verdict_text(c.verdict)},
                      {"reason", c.why}};
    }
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
            {"wall_s", a.wall_s},
            {"libraries", libs},
            {"comparison", comparison},
            {"failed_calls", a.failed},
            {"ok", a.failed == 0 && complete}};
}

CsvWriter::CsvWriter(const std::string& path, int threads)
    : path_(path), file_(path, "--csv"), next_call_(static_cast<size_t>(threads), 0)
{
    out_.open(file_.temp_path(), std::ios::binary | std::ios::trunc);
    out_ << "thread,call,start_us,duration_us,status,library,warmup\n";
    if (!out_) throw driver::Error("cannot write --csv file " + path);
}

void CsvWriter::block(int thread, const CallRecord* calls, size_t n)
{
    char line[128];
    std::lock_guard<std::mutex> lock(mutex_);
    long& next = next_call_[static_cast<size_t>(thread)];
    for (size_t i = 0; i < n; ++i) {
        const CallRecord& c = calls[i];
        std::snprintf(line, sizeof(line), "%d,%ld,%.3f,%.3f,%d,%c,%d\n", thread, next++, c.start_ns / 1e3,
                      c.duration_ns / 1e3, c.status, c.library == 0 ? 'A' : 'B', c.warmup ? 1 : 0);
        out_ << line;
    }
    if (!out_) throw driver::Error("cannot write --csv file " + path_ + " (disk full?)");
}

void CsvWriter::commit()
{
    std::lock_guard<std::mutex> lock(mutex_);
    out_.close();
    if (out_.fail()) throw driver::Error("cannot write --csv file " + path_);
    file_.commit();
}

HistogramRange histogram_range(const Analysis& a)
{
    HistogramRange r;
    bool any = false;
    for (const LibraryFigures& lib : a.libraries) {
        const driver::Summary& s = lib.all.per_call_ms;
        if (s.count == 0) continue;
        const double q25 = lib.all.p25_ms, q75 = lib.all.p75_ms;
        double top = std::min(s.p99, q75 + 5 * (q75 - q25));
        if (top <= s.p50) top = s.p99;
        r.lo = any ? std::min(r.lo, s.min) : s.min;
        r.hi = any ? std::max(r.hi, top) : top;
        any = true;
    }
    if (!(r.hi > r.lo)) r.hi = r.lo + 0.001;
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
            if (v >= r.lo && v <= r.hi)
                counts[l][static_cast<size_t>(std::min(kHistogramBins - 1, static_cast<int>((v - r.lo) / width)))] += n;
        });
    char cell[64];
    for (int b = 0; b < kHistogramBins; ++b) {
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
        const std::string title = a.libraries.size() == 2 ? " title '" + label + "'" : " notitle";
        if (l > 0) {
            top += ", ";
            bottom += ", ";
        }
        // Columns: thread, call, start_us, duration_us, status, library, warmup.
        top += data + " skip 1 using (strcol(6) eq '" + label + "' && $7 == 0 && $5 == 0 ? $3/1e6 : 1/0):($4/1e3)" +
               " with points pt 7 ps 0.3" + colour + title;
        bottom += driver::gnuplot_quote(hist) + " using 1:" + std::to_string(l + 2) +
                  " with boxes fs transparent solid 0.5" + colour + title;
    }
    s += top + "\n";
    const HistogramRange r = histogram_range(a);
    char title[160];
    std::snprintf(title, sizeof(title), "set title 'Histogram of call times (%ld slower than %s ms not drawn)'\n",
                  r.left_out, format_ms(r.hi).c_str());
    if (watched) s += "set size 1,0.26\nset origin 0,0.44\n";
    s += std::string("set datafile separator whitespace\n") + title +
         "set xlabel 'call time (ms)'\nset ylabel 'calls'\nset boxwidth 0.9 relative\nset yrange [0:*]\n";
    s += bottom + "\n";
    if (watched) s += "set boxwidth\n" + health_panels(driver::gnuplot_quote(health), 0.0, 0.44);
    s += "unset multiplot\n";
    return s;
}

}  // namespace qvx::perf
