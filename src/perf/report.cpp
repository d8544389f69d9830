/*
 * Builds the HTML page of a run (write_page) or of a sweep (write_sweep_page) from the JSON object
 * the export writes, one report::Page section after another: libraries, settings, then either the
 * closed-loop figures or the open-loop results, the A/B comparison, health, plots and a footer.
 * Each figure is a gnuplot script handed to driver::gnuplot_svg, which calls back with the SVG
 * path to draw into. The data files these scripts read live in a driver::TempDir that stays in
 * scope until the figure is made. Before plotting, the calls' CSV is thinned so a long run's page
 * stays small.
 */
#include "report.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "error.h"
#include "exports.h"
#include "html.h"
#include "plot.h"
#include "run_page.h"
#include "summary.h"

namespace qvx::perf {

using json = nlohmann::ordered_json;
using report::Column;
using report::Facts;
using report::Mark;
using report::Table;

namespace {

// A JSON value as a cell's text.
std::string text(const json& v) { return report::cell_text(v); }

// Null, missing or non-numeric values become NaN. ab_script's finite_or swaps them for 1.0, and in
// health_section's tenth lambda NaN > 0 is false, so such a value shows as "-".
double number(const json& v) { return v.is_number() ? v.get<double>() : NAN; }

// Any non-number, such as a null figure of a library without successful calls, prints as "-"
// rather than a time.
std::string ms(const json& v) { return v.is_number() ? format_ms(v.get<double>()) : "-"; }

// 1st, 2nd, 3rd, 4th, ..., 11th, 12th, 13th, ..., 21st.
std::string ordinal(long n)
{
    // The 11–13 test comes first, so 112 gives "112th" even though its last digit is 2, while 22
    // has tens 22 and gives "22nd".
    const long tens = n % 100, units = n % 10;
    const char* suffix = tens >= 11 && tens <= 13 ? "th" : units == 1 ? "st" : units == 2 ? "nd" : units == 3 ? "rd" : "th";
    return std::to_string(n) + suffix;
}

// The timed successful calls of csv that the page draws, into out: every
// k-th of each library's (k keeps about kPagePoints), and every one slower
// than its p99. The caption's words for what was left out, or "".
std::string thin_calls(const std::string& csv, const std::string& out, const Analysis& a)
{
    // The header is copied unchanged so the plot script can read the thinned file the same way as
    // the full CSV.
    std::ifstream in(csv);
    std::ofstream o(out, std::ios::binary | std::ios::trunc);
    std::string line;
    std::getline(in, line);
    o << line << "\n";
    // stride[l] is k for library l, and seen[l] counts that library's kept rows so far; both are
    // indexed like a.libraries.
    std::vector<long> stride, seen(a.libraries.size(), 0);
    std::vector<double> p99;
    bool thinned = false;
    for (const LibraryFigures& lib : a.libraries) {
        // The count is of successful timed calls, the same rows the loop below keeps. So for n =
        // 5000 the stride is (5000 + 1999) / 2000 = 3 and about 1667 calls are drawn, plus the
        // slow ones; for n = 2000 or fewer the stride is 1 and every call is drawn.
        const long n = static_cast<long>(lib.all.per_call_ms.count);
        stride.push_back(n > kPagePoints ? (n + kPagePoints - 1) / kPagePoints : 1);
        thinned = thinned || stride.back() > 1;
        p99.push_back(lib.all.per_call_ms.p99);
    }
    while (std::getline(in, line)) {
        int thread = 0, status = 0, warmup = 0;
        long call = 0;
        double start_us = 0, duration_us = 0;
        char label = 'A';
        // Columns are thread, call, start µs, duration µs, status, library label character and
        // warm-up flag. A line that does not yield all seven fields, a warm-up call or a failed
        // call is dropped.
        if (std::sscanf(line.c_str(), "%d,%ld,%lf,%lf,%d,%c,%d", &thread, &call, &start_us, &duration_us, &status,
                        &label, &warmup) != 7 ||
            warmup != 0 || status != 0)
            continue;
        // Label B goes to the second library only when there are two. Otherwise every row counts
        // in slot 0, so a one-library run never indexes past its vectors.
        const size_t l = label == 'B' && a.libraries.size() > 1 ? 1 : 0;
        // Because seen is post-incremented, the first kept call of each library is always drawn;
        // with stride 3 the 1st, 4th, 7th, … are drawn. The duration is divided by 1e3 because it
        // is in µs and p99 is in ms.
        if (seen[l]++ % stride[l] == 0 || duration_us / 1e3 > p99[l]) o << line << "\n";
    }
    // Only a failed write or flush of the output is an error; read trouble on the input just ends
    // the loop.
    if (!o.flush()) throw driver::Error("cannot write the page's plot data in " + out);
    // When no library was thinned, the caption gets no extra words.
    if (!thinned) return "";
    // With one library this yields e.g. "; drawn: every 3rd call, and every call slower than the
    // p99". With two, each entry names its library's label after "of".
    std::string s = "; drawn: every ";
    for (size_t l = 0; l < stride.size(); ++l)
        s += (l ? ", " : "") + ordinal(stride[l]) + " call" +
             (stride.size() > 1 ? " of " + a.libraries[l].label : "");
    return s + ", and every call slower than the p99";
}

// B/A with its interval, the pairs' spread and the band of no difference.
std::string ab_script(const json& c, const std::string& output)
{
    // These come from the comparison object; any missing or null entry is NaN through number().
    double est = number(c["ratio"]), lo = number(c["ci_low"]), hi = number(c["ci_high"]);
    const json& sp = c["pair_ratio_spread"];
    const double p5 = number(sp["p5"]), p25 = number(sp["p25"]), p75 = number(sp["p75"]), p95 = number(sp["p95"]);
    // The threshold is stored in percent: 1.0 becomes 0.01, so the grey band spans 0.99 to 1.01.
    const double noise = number(c["noise_threshold_pct"]) / 100;
    // The range comes from the finite values; an end of the interval that
    // is unbounded (too few pairs for the rank interval) runs to the edge.
    const auto finite_or = [](double v, double fallback) { return std::isfinite(v) ? v : fallback; };
    // The x range covers the interval, the pairs' p5–p95 spread, the estimate and the noise band.
    // Non-finite values stand in as 1.0, which always lies inside the band, so they never widen
    // the range.
    double left = std::min({finite_or(lo, 1.0), finite_or(p5, 1.0), finite_or(est, 1.0), 1 - noise});
    double right = std::max({finite_or(hi, 1.0), finite_or(p95, 1.0), finite_or(est, 1.0), 1 + noise});
    // The 1e-4 keeps the range from having zero width. For example, with left 0.97 and right 1.03
    // the margin is 0.06 × 0.08 + 0.0001 = 0.005, giving a range of 0.965 to 1.035.
    const double margin = (right - left) * 0.08 + 1e-4;
    left -= margin;
    right += margin;
    // An unbounded interval end, or one beyond the padded range, is pinned to the plot edge, so
    // its error bar runs to the edge.
    lo = std::isfinite(lo) && lo > left ? lo : left;
    hi = std::isfinite(hi) && hi < right ? hi : right;
    // With no finite estimate, the point is drawn at 1, the line of no difference.
    est = finite_or(est, 1.0);
    char buf[1024];
    // Arguments in order: the confidence as a percent for the title; the x range; the band edges 1
    // ± noise; the noise percent and the label's x of 1; the interval row (x = estimate, y = 1.4,
    // error bars lo–hi); then two vectors at y = 0.6, p5 with length p95 − p5 drawn thin and p25
    // with length p75 − p25 drawn thick.
    std::snprintf(buf, sizeof(buf),
                  "set termoption noenhanced\nset title 'B/A: median over pairs of blocks with its %g%% interval'\n"
                  "set xlabel 'B / A (below 1: B is faster)'\nset xrange [%.6g:%.6g]\nset yrange [0:2]\n"
                  "set ytics ('B/A and interval' 1.4, 'pairs: middle half, 90 in 100' 0.6)\nset grid xtics\nunset key\n"
                  "set object 1 rect from %.6g, graph 0 to %.6g, graph 1 fc rgb '#e6e6e6' fs solid 1 noborder behind\n"
                  "set arrow 1 from 1, graph 0 to 1, graph 1 nohead dt 2 lc rgb '#555555'\n"
                  "set label 1 'no difference within %g%%' at %.6g, graph 0.93 center textcolor rgb '#555555'\n"
                  "$iv << EOD\n%.6g 1.4 %.6g %.6g\nEOD\n$sp << EOD\n%.6g 0.6 %.6g 0\n%.6g 0.6 %.6g 0\nEOD\n"
                  "plot $sp every ::0::0 using 1:2:3:4 with vectors nohead lw 2 lc rgb '#9ecae1', "
                  "$sp every ::1::1 using 1:2:3:4 with vectors nohead lw 10 lc rgb '#3182bd', "
                  "$iv using 1:2:3:4 with xerrorbars pt 7 ps 1.6 lw 2 lc rgb '#d62728'\n",
                  number(c["confidence"]) * 100, left, right, 1 - noise, 1 + noise, noise * 100, 1.0, est, lo, hi,
                  p5, p95 - p5, p25, p75 - p25);
    // The terminal line, kPlotWidth wide and 280 high drawing into output, is prepended to the
    // script, and page_plot_font then applies to the whole script.
    return report::page_plot_font(driver::plot_terminal(kPlotWidth, 280, output) + buf);
}

// The heading is plural and each library gets a labelled subsection only when there are two or
// more. private_copy must be a JSON boolean, because get<bool> throws on null.
void library_section(report::Page& page, const json& libs)
{
    page.section(libs.size() > 1 ? "Libraries" : "Library");
    for (const json& l : libs) {
        if (libs.size() > 1) page.subsection(text(l["label"]));
        std::string workers = l["workers"].is_null() ? "unknown (not the project's library)"
                                                     : text(l["workers"]) + " per handle (" + text(l["workers_from"]) + ")";
        page.facts({{"path", text(l["path"]) + (l["private_copy"].get<bool>() ? " (a private copy, loaded beside the first)" : "")},
                    {"version", text(l["version"])},
                    {"SHA-256", text(l["sha256"])},
                    {"workers", workers}});
    }
}

// Facts appear in a fixed order: batch, calls, warm-up, threads, qvx_param and inputs. The A/B row
// is added only for more than one library and the open-loop row only when settings has one, then
// machine and date come last.
void settings_section(report::Page& page, const json& run)
{
    const json& s = run["settings"];
    page.section("Settings");
    const json& images = s["images"];
    std::string inputs = std::to_string(images.size()) + (images.size() == 1 ? " image: " : " images: ");
    // At most three image names are listed: five images give "5 images: a, b, c, ...".
    for (size_t k = 0; k < images.size() && k < 3; ++k) inputs += (k ? ", " : "") + text(images[k]);
    if (images.size() > 3) inputs += ", ...";
    // A non-null duration_s marks a run bounded by time, so its call count is shown as seconds
    // instead of iterations. warmup is read as long only to choose "call" or "calls".
    Facts f = {{"batch", text(s["batch"]) + " images per call"},
               {"calls", s["duration_s"].is_null() ? text(s["iterations"]) + " timed per library and thread"
                                                   : text(s["duration_s"]) + " s of calls"},
               {"warm-up", text(s["warmup"]) + (s["warmup"].get<long>() == 1 ? " call" : " calls") + " per library and thread"},
               {"threads", text(s["threads"])},
               {"qvx_param", "mode " + text(s["mode"]) + ", gpuid " + text(s["gpuid"]) + ", engine " +
                                 text(s["engine"]) + ", engine file " + text(s["engine_file"])},
               {"inputs", inputs}};
    if (run["libraries"].size() > 1)
        f.push_back({"A/B", "blocks of " + text(s["block"]) + ", seed " + text(s["seed"]) + ", " +
                                text(s["resamples"]) + " resamples, " + text(s["confidence_pct"]) +
                                "% interval, noise threshold " + text(s["noise_threshold_pct"]) + "%"});
    if (s.contains("open_loop")) {
        const json& ol = s["open_loop"];
        f.push_back({"open loop", (ol["rate_images_per_s"].is_null() ? std::string("rate searched")
                                                                     : text(ol["rate_images_per_s"]) + " images/s") +
                                      ", " + text(ol["arrival"]) + " arrivals, at most " + text(ol["max_delay_ms"]) +
                                      " ms waiting for a batch" +
                                      (ol["latency_budget_ms"].is_null() ? std::string()
                                                                         : ", budget p" + text(ol["percentile"]) + " within " +
                                                                               text(ol["latency_budget_ms"]) + " ms")});
    }
    const json& m = run["machine"];
    f.push_back({"machine", text(m["host"]) + ": " + text(m["cpu_model"]) + ", " + text(m["cores"]) + " cores, " +
                                text(m["kernel"])});
    f.push_back({"date", text(run["date"])});
    page.facts(f);
}

// The first column's name is the parameter, so the same columns serve the library table and the
// per-thread tables; the sweep page drops this first column.
std::vector<Column> time_columns(const std::string& first)
{
    return {{first, "", false},       {"calls", "", true},   {"failed", "", true},   {"min", "ms", true},
            {"mean", "ms", true},     {"σ", "ms", true},     {"p50", "ms", true},    {"p90", "ms", true},
            {"p95", "ms", true},      {"p99", "ms", true},   {"max", "ms", true},    {"per image", "ms", true},
            {"throughput", "images/s", true}};
}

// The thirteen cells must stay in the order of time_columns. Times go through ms(), so missing
// ones show "-", and throughput has one decimal.
std::vector<std::string> time_row(const std::string& first, const json& f)
{
    const json& s = f["per_call_ms"];
    return {first,          text(f["calls"]),  text(f["failed"]), ms(s["min"]), ms(s["mean"]),
            ms(s["stddev"]), ms(s["p50"]),     ms(s["p90"]),      ms(s["p95"]), ms(s["p99"]),
            ms(s["max"]),   ms(f["per_image_ms_mean"]), report::number(number(f["throughput_images_per_s"]), 1)};
}

// Per-thread tables appear only when the run used more than one thread, one table per library.
void figures_section(report::Page& page, const json& run)
{
    const json& libs = run["libraries"];
    const json& s = run["settings"];
    page.section("Time per call");
    Table t(time_columns("library"), "Successful timed calls of " + text(s["batch"]) + " images each; " +
                                         report::number(number(run["wall_s"]), 3) + " s of wall time");
    // Any failed call of a library marks its row bad.
    for (const json& l : libs) t.row(time_row(text(l["label"]), l), l["failed"].get<long>() > 0 ? Mark::bad : Mark::none);
    page.table(t);
    if (s["threads"].get<int>() > 1) {
        for (const json& l : libs) {
            Table th(time_columns("thread"), "Per thread" + (libs.size() > 1 ? " of " + text(l["label"]) : std::string()));
            for (const json& x : l["threads"]) th.row(time_row(text(x["thread"]), x), x["failed"].get<long>() > 0 ? Mark::bad : Mark::none);
            page.table(th);
        }
    }
    for (const json& l : libs) {
        const json& w = l["warmup_ms"];
        std::string line = (libs.size() > 1 ? text(l["label"]) + ": " : std::string()) + "warm-up: ";
        // An empty warm-up list prints "none"; otherwise at most the first five times are listed,
        // followed by the note that they are excluded.
        if (w.empty()) line += "none";
        for (size_t k = 0; k < w.size() && k < 5; ++k) line += (k ? ", " : "") + ms(w[k]) + " ms";
        if (w.size() > 5) line += ", ...";
        if (!w.empty()) line += " (not in the figures)";
        const long outliers = l["outliers"].get<long>();
        // The fence is read as it stands from the JSON; this line only reports it when a library
        // has outliers.
        if (outliers > 0) line += "; " + std::to_string(outliers) + " calls over " + ms(l["outlier_fence_ms"]) + " ms (p75 + 3 IQR)";
        page.paragraph(line);
    }
}

// Without any pair of blocks there is no ratio or interval, so only the verdict and its reason are
// printed, with no table or figure.
void comparison_section(report::Page& page, const json& c)
{
    page.section("Comparison of B with A");
    if (c["pairs"].get<long>() == 0) {
        page.paragraph("Verdict: " + text(c["verdict"]) + " (" + text(c["reason"]) + ")");
        return;
    }
    Table t({{"B/A", "", true}, {"interval low", "", true}, {"interval high", "", true}, {"pairs", "", true},
             {"verdict", "", false}, {"why", "", false}},
            "Median over pairs of blocks of median(B block) / median(A block), with its " +
                report::number(number(c["confidence"]) * 100, 1) + "% interval");
    const std::string v = text(c["verdict"]);
    t.row({report::number(number(c["ratio"]), 4), report::number(number(c["ci_low"]), 4),
           report::number(number(c["ci_high"]), 4), text(c["pairs"]), v, text(c["reason"])},
          v == "B slower" ? Mark::bad : v == "B faster" ? Mark::good : v == "inconclusive" ? Mark::note : Mark::none);
    page.table(t);
    // gnuplot_svg calls the lambda with the SVG path to draw into; c is captured by reference and
    // outlives the call.
    page.figure(driver::gnuplot_svg([&](const std::string& svg) { return ab_script(c, svg); }),
                "B/A with its interval (red), the spread of the pairs' ratios (blue: middle 50% thick, middle 90% thin) "
                "and the band within the noise threshold (grey)");
}

// Each row shows start, end and peak with its verdict text. Only a "grows" verdict marks a row
// bad.
void health_section(report::Page& page, const json& h)
{
    page.section("Health over the run");
    Table t({{"figure", "", false}, {"start", "", true}, {"end", "", true}, {"peak", "", true}, {"verdict", "", false}},
            "Sampled every " + text(h["period_s"]) + " s over " + report::number(number(h["span_s"]), 1) + " s");
    const auto mark = [](const json& g) { return text(g["verdict"]) == "grows" ? Mark::bad : Mark::none; };
    const json& m = h["memory"];
    // Bytes become MB in units of 1024²: 52428800 bytes show as "50.0 MB".
    const auto mb = [](const json& v) { return report::number(number(v) / (1024.0 * 1024.0), 1) + " MB"; };
    t.row({"resident memory", mb(m["start_bytes"]), mb(m["end_bytes"]), mb(m["peak_bytes"]), text(m["text"])}, mark(m));
    for (const auto& [key, name] : {std::pair<const char*, const char*>{"threads", "threads"}, {"fds", "open files"}}) {
        const json& g = h[key];
        t.row({name, text(g["start"]), text(g["end"]), text(g["max"]), text(g["text"])}, mark(g));
    }
    const json& d = h["latency_drift"];
    // A tenth without calls has no median (0 in the JSON).
    const auto tenth = [&](const char* key) { return number(d[key]) > 0 ? ms(d[key]) + " ms" : std::string("-"); };
    t.row({"latency (median of a tenth)", tenth("first_tenth_median_ms"), tenth("last_tenth_median_ms"), "",
           text(d["text"])},
          text(d["verdict"]) == "slower" ? Mark::bad : Mark::none);
    // The answers row appears only when answers were checked, and is marked bad when any check
    // differed.
    const json& a = h["answers"];
    if (a["checked"].get<bool>())
        t.row({"answers", "", "", "", text(a["differences"]) + " of " + text(a["checks"]) + " checks differ"},
              a["differences"].get<long>() > 0 ? Mark::bad : Mark::none);
    page.table(t);
    // A sampling error string that is non-empty gets a banner after the table.
    if (!text(h["error"]).empty() && !h["error"].is_null()) page.banner("sampling failed: " + text(h["error"]));
}

// The twelve cells must stay in the order of open_loop_columns. The percentile latency column is
// the one named by the run's percentile.
std::vector<std::string> open_loop_row(const std::string& first, const json& f)
{
    const json& l = f["latency_ms"];
    return {first,
            report::number(number(f["offered_images_per_s"]), 1),
            report::number(number(f["achieved_images_per_s"]), 1),
            text(f["answered"]) + " of " + text(f["offered"]),
            text(f["failed"]),
            ms(l["p50"]),
            ms(f["latency_at_percentile_ms"]),
            ms(l["max"]),
            ms(f["wait_ms"]["p99"]),
            ms(f["call_ms"]["p50"]),
            text(f["max_queue"]),
            text(f["kept_up"])};
}

// The percentile column is named from the JSON value: 99 gives "p99".
std::vector<Column> open_loop_columns(const std::string& first, const json& percentile)
{
    return {{first, "", false},       {"offered", "images/s", true}, {"achieved", "images/s", true},
            {"answered", "", true},   {"failed", "", true},          {"p50", "ms", true},
            {"p" + text(percentile), "ms", true}, {"max", "ms", true}, {"wait p99", "ms", true},
            {"call p50", "ms", true}, {"max queue", "", true},       {"kept up", "", false}};
}

// Latency from arrival, per image, at an offered rate (--rate), or the
// steps of the search for the highest rate within --latency-budget.
void open_loop_section(report::Page& page, const json& run)
{
    const json& s = run["settings"]["open_loop"];
    // A top-level open_loop object means a single offered rate was run. Otherwise the page shows
    // the latency_budget search.
    if (run.contains("open_loop")) {
        page.section("Open loop");
        Table t(open_loop_columns("", s["percentile"]), "Latency of each image from its arrival (" + text(s["arrival"]) +
                                           " arrivals, at most " + text(s["max_delay_ms"]) + " ms of waiting for a batch)");
        // Comparing with false means a null or missing kept_up leaves the row unmarked.
        t.row(open_loop_row("", run["open_loop"]), run["open_loop"]["kept_up"] == false ? Mark::bad : Mark::none);
        page.table(t);
        return;
    }
    const json& b = run["latency_budget"];
    page.section("Highest rate within the latency budget");
    const json& best = b["best_images_per_s"];
    // The second argument is true only when no rate fit the budget.
    page.banner(best.is_null() ? "No rate tried keeps p" + text(b["percentile"]) + " within " + text(b["budget_ms"]) + " ms"
                               : "Highest rate with p" + text(b["percentile"]) + " within " + text(b["budget_ms"]) +
                                     " ms: " + report::number(number(best), 1) + " images/s",
                best.is_null());
    Table t(open_loop_columns("step", b["percentile"]),
            "Each step offers its rate for " + text(b["step_s"]) + " s; latency of each image from its arrival");
    // Steps are numbered from 1, and best_step uses the same numbering: best_step 3 marks the
    // third row good. A step not within the budget gets a note mark.
    long k = 0;
    for (const json& step : b["steps"]) {
        ++k;
        const bool is_best = !b["best_step"].is_null() && b["best_step"].get<long>() == k;
        t.row(open_loop_row(std::to_string(k), step), is_best ? Mark::good : step["within"] == true ? Mark::none : Mark::note);
    }
    page.table(t);
    // ended_in_step 0 stands for the capacity probe that precedes the numbered steps; any other
    // value names the step the run ended in.
    const json ended_in = b.contains("ended_in_step") ? b["ended_in_step"] : json();
    if (!ended_in.is_null())
        page.banner(ended_in == 0 ? std::string("The capacity probe did not finish: the run ended in it")
                                  : "Step " + text(ended_in) + " (" + report::number(number(b["ended_in_images_per_s"]), 1) +
                                        " images/s) did not finish: the run ended in it",
                    true);
}

}  // namespace

// Both data files are flushed before the script is built, so gnuplot reads complete files. The
// caller must keep scratch alive until the script has run.
std::string latency_plot(const driver::TempDir& scratch, const std::string& csv, const std::string& output,
                         const Analysis& analysis, const Series* health)
{
    const std::string hist = (scratch.path() / "hist.dat").string();
    // Without health the series path is empty, which is what plot_script receives to leave the
    // health plot out.
    const std::string series = health != nullptr ? (scratch.path() / "health.dat").string() : "";
    std::ofstream h(hist, std::ios::binary | std::ios::trunc);
    write_histogram(h, analysis);
    bool ok = static_cast<bool>(h.flush());
    if (health != nullptr) {
        std::ofstream w(series, std::ios::binary | std::ios::trunc);
        write_series(w, *health);
        ok = ok && static_cast<bool>(w.flush());
    }
    if (!ok) throw driver::Error("cannot write the plot's data files in " + scratch.path().string());
    return plot_script(csv, hist, output, analysis, series);
}

// Rows come from the JSON points and the plot from points, so both must describe the same sweep.
void write_sweep_page(const std::string& path, const json& run, const std::vector<PointResult>& points,
                      const std::vector<int>& thread_counts)
{
    report::Page page("qvx_perf: sweep, " + text(run["date"]));
    if (!run["ended_early"].is_null())
        page.banner("This run ended early: " + text(run["ended_early"]) + ". The points measured until then are shown.");
    if (run["failed_calls"].get<long>() > 0)
        page.banner(text(run["failed_calls"]) + " calls returned a non-zero status: the figures are not a clean measurement.");
    library_section(page, run["libraries"]);
    settings_section(page, run);
    page.section("Points");
    // A sweep measures one library: its label column goes.
    std::vector<Column> columns = {{"batch", "", true}, {"threads", "", true}};
    const std::vector<Column> times = time_columns("");
    columns.insert(columns.end(), times.begin() + 1, times.end());
    Table t(columns, "One row per point: successful timed calls");
    for (const json& p : run["points"])
        for (const json& l : p["libraries"]) {
            std::vector<std::string> row = {text(p["batch"]), text(p["threads"])};
            const std::vector<std::string> figures = time_row("", l);
            row.insert(row.end(), figures.begin() + 1, figures.end());
            t.row(row, l["failed"].get<long>() > 0 ? Mark::bad : Mark::none);
        }
    page.table(t);
    // The plot is made only when some point has at least one successful timed call.
    bool any = false;
    for (const PointResult& p : points)
        for (const LibraryFigures& l : p.analysis.libraries) any = any || l.all.per_call_ms.count > 0;
    if (any) {
        page.section("Plots");
        // The scratch directory lives until the end of this block, after gnuplot_svg has read
        // points.dat.
        driver::TempDir scratch("qvx-perf-page", "the page's plot data");
        const std::string data = (scratch.path() / "points.dat").string();
        std::ofstream d(data, std::ios::binary | std::ios::trunc);
        write_sweep_data(d, points, thread_counts);
        if (!d.flush()) throw driver::Error("cannot write the page's plot data in " + scratch.path().string());
        page.figure(driver::gnuplot_svg([&](const std::string& svg) {
                        return report::page_plot_font(sweep_plot_script(data, svg, thread_counts));
                    }),
                    "Throughput against p99 per call at each point, one line per thread count, each point labelled "
                    "with its batch size");
    }
    page.footer("Written by qvx_perf " + text(run["tool_version"]) + " (revision " + text(run["tool_revision"]) +
                "), JSON schema " + text(run["schema"]) + " " + text(run["schema_version"]) +
                ". One file: no scripts, no external files.");
    page.write(path, "--html");
}

// The title prefers open loop over A/B, and A/B over a plain run.
void write_page(const std::string& path, const json& run, const std::string& csv, const Analysis& analysis,
                const Series* health)
{
    const json& libs = run["libraries"];
    const bool ab = libs.size() > 1;
    const bool open_loop = run["settings"].contains("open_loop");
    report::Page page(std::string("qvx_perf: ") +
                      (open_loop ? "open loop" : ab ? "A/B comparison" : "latency and throughput") + ", " +
                      text(run["date"]));
    if (!run["ended_early"].is_null())
        page.banner("This run ended early: " + text(run["ended_early"]) + ". The figures cover the calls made until then.");
    if (run["failed_calls"].get<long>() > 0)
        page.banner(text(run["failed_calls"]) + " calls returned a non-zero status: the figures are not a clean measurement.");
    // The verdict banner appears only for a comparison that exists; its second argument false sets
    // it apart from the warning banners above.
    if (ab && !run["comparison"].is_null())
        page.banner("Verdict: " + text(run["comparison"]["verdict"]) + " (B/A " +
                        report::number(number(run["comparison"]["ratio"]), 4) + "; " + text(run["comparison"]["reason"]) + ")",
                    false);
    library_section(page, libs);
    settings_section(page, run);
    // An open-loop run shows its open-loop results in place of the per-call time tables.
    if (open_loop)
        open_loop_section(page, run);
    else
        figures_section(page, run);
    if (ab && !run["comparison"].is_null()) comparison_section(page, run["comparison"]);
    if (run.contains("health")) health_section(page, run["health"]);

    bool any = false;
    for (const LibraryFigures& l : analysis.libraries) any = any || l.all.per_call_ms.count > 0;
    // As on the sweep page, the plot is drawn only when some library has a successful timed call.
    if (any) {
        page.section("Plots");
        driver::TempDir scratch("qvx-perf-page", "the page's plot data");
        const std::string thinned = (scratch.path() / "calls.csv").string();
        // The thinned CSV sits in the same scratch directory as the histogram and health files,
        // and the words thin_calls returns end the caption.
        const std::string drawn = thin_calls(csv, thinned, analysis);
        page.figure(driver::gnuplot_svg([&](const std::string& svg) {
                        return report::page_plot_font(latency_plot(scratch, thinned, svg, analysis, health));
                    }),
                    "Latency of each successful timed call over the run, and their histogram" +
                        std::string(health != nullptr ? ", then the health samples" : "") + drawn);
    }
    page.footer("Written by qvx_perf " + text(run["tool_version"]) + " (revision " + text(run["tool_revision"]) +
                "), JSON schema " + text(run["schema"]) + " " + text(run["schema_version"]) +
                ". One file: no scripts, no external files.");
    page.write(path, "--html");
}

}  // namespace qvx::perf
