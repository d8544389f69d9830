/*
 * Turns a run's description and analysis into the text summary, and builds the one-line progress
 * bar. print_summary first works out how many distinct inputs the timed calls reached, using the
 * largest call count of any library, and hands that to print_header. It then prints each library's
 * figures: a per-thread table plus an all-threads block when there is more than one thread. Runs
 * with two libraries add the B/A comparison and its verdict. The helpers in the anonymous
 * namespace format numbers, plurals and warm-up lists; format_ms is also used by the sweep's table
 * of points.
 */
#include "summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "openloop_run.h"
#include "slots.h"

namespace qvx::perf {

namespace {

// snprintf into the 64-byte buffer truncates longer output instead of overflowing it.
std::string printf_string(const char* fmt, double v)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), fmt, v);
    return buf;
}

// text with its control characters (a line break, say) shown as spaces, so
// that one value stays on its line.
std::string one_line(std::string text)
{
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return text;
}

// Only n == 1 takes the singular, so 0 gives "0 calls".
std::string plural(long n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string format_rate(double per_s)
{
    return printf_string(per_s >= 100 ? "%.1f" : "%.3f", per_s) + " images/s";
}

// At most the first five times are listed, then "...", so seven warm-up calls still fit on one
// line.
std::string warmup_text(const std::vector<double>& ms)
{
    if (ms.empty()) return "none";
    std::string s = plural(static_cast<long>(ms.size()), "call", "calls") + ":";
    const size_t shown = std::min<size_t>(ms.size(), 5);
    for (size_t i = 0; i < shown; ++i) s += " " + format_ms(ms[i]) + " ms";
    if (shown < ms.size()) s += " ...";
    return s + " (not in the statistics)";
}

// With no successful timed call, the per-image and throughput lines are skipped, but counts,
// failures and warm-up still print. A wall_s of 0 leaves out wall time; print_summary passes 0 for
// A/B runs because it prints one wall time for both libraries.
void print_figures(std::ostream& out, const CallFigures& f, int batch, double wall_s, const std::string& indent)
{
    const driver::Summary& s = f.per_call_ms;
    const std::string i2 = indent + "  ";
    out << indent << "Time per call (" << plural(batch, "image", "images") << "):\n";
    if (s.count == 0) {
        out << i2 << "no successful timed call: nothing to measure\n";
    } else {
        out << i2 << "mean ± σ:     " << format_ms(s.mean) << " ms ± " << format_ms(s.stddev) << " ms\n";
        out << i2 << "range:        " << format_ms(s.min) << " ms … " << format_ms(s.max) << " ms  (min … max)\n";
        out << i2 << "percentiles:  p50 " << format_ms(s.p50) << "  p90 " << format_ms(s.p90) << "  p95 "
            << format_ms(s.p95) << "  p99 " << format_ms(s.p99) << " ms\n";
        out << indent << "Per image:      " << format_ms(f.per_image_ms) << " ms (mean)\n";
        out << indent << "Throughput:     " << format_rate(f.throughput) << "\n";
    }
    out << indent << "Calls:          " << f.calls << " timed, " << f.images << " images";
    if (wall_s > 0) out << ", " << printf_string("%.3f", wall_s) << " s wall";
    out << ", " << f.failed << " failed\n";
    if (f.failed > 0)
        out << indent << "FAILED:         " << f.failed << " of " << f.calls
            << " timed calls returned a non-zero status (first: " << f.first_failed_status << ")\n";
    out << indent << "Warm-up:        " << warmup_text(f.warmup_ms) << "\n";
    // The warning appears only when outliers exceed 1% of successful calls, tested in integers: 11
    // of 1000 warns, 10 of 1000 does not.
    if (s.count > 0 && f.outliers * 100 > static_cast<long>(s.count)) {
        out << indent << "Warning:        " << f.outliers << " calls ("
            << printf_string("%.1f", 100.0 * static_cast<double>(f.outliers) / static_cast<double>(s.count))
            << "%) took over " << format_ms(f.outlier_fence_ms)
            << " ms (p75 + 3 IQR): the machine was busy\n"
            << indent << "                or the library stalled; trust the median over the mean, or run again on a "
               "quiet machine.\n";
    }
}

// The header and row formats use matching field widths, so a column changed in one must change in
// the other.
void print_threads(std::ostream& out, const LibraryFigures& lib, const std::string& indent)
{
    char line[160];
    out << indent << "Per thread:\n";
    std::snprintf(line, sizeof(line), "%s  %6s %9s %7s %12s %12s %12s %16s\n", indent.c_str(), "thread", "calls",
                  "failed", "mean ms", "p50 ms", "p99 ms", "images/s");
    out << line;
    for (const ThreadFigures& t : lib.threads) {
        const CallFigures& f = t.figures;
        std::snprintf(line, sizeof(line), "%s  %6d %9ld %7ld %12s %12s %12s %16.1f\n", indent.c_str(), t.thread,
                      f.calls, f.failed, format_ms(f.per_call_ms.mean).c_str(), format_ms(f.per_call_ms.p50).c_str(),
                      format_ms(f.per_call_ms.p99).c_str(), f.throughput);
        out << line;
    }
}

}  // namespace

// A value that is not finite, such as the mean of no calls, prints as "-". From 1 ms up, and for
// exactly 0, three decimals are used.
std::string format_ms(double ms)
{
    if (!std::isfinite(ms)) return "-";
    if (std::fabs(ms) >= 1 || ms == 0) return printf_string("%.3f", ms);
    // Four significant digits below 1 ms, but no finer than a nanosecond.
    const int decimals = std::min(6, 3 - static_cast<int>(std::floor(std::log10(std::fabs(ms)))));
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.*f", decimals, ms);
    return buf;
}

// Joins the values with commas: {1, 4, 16} gives "1, 4, 16", and an empty list gives "".
std::string values_text(const std::vector<int>& values)
{
    std::string s;
    for (int v : values) s += (s.empty() ? "" : ", ") + std::to_string(v);
    return s;
}

// Exactly two libraries make an A/B run labelled A and B; any other count labels each "Library:".
// Labels are padded to 12 columns so the values line up.
void print_header(std::ostream& out, const RunDescription& run, long inputs_used)
{
    const Options& o = *run.options;
    const Plan& p = o.plan;
    const bool ab = run.library_paths.size() == 2;
    const bool sweep = is_sweep(o);
    for (size_t l = 0; l < run.library_paths.size(); ++l) {
        const std::string who = ab ? std::string(l == 0 ? "A" : "B") + ":" : "Library:";
        out << who << std::string(12 - who.size(), ' ') << run.library_paths[l]
            << (run.private_copies[l] ? "  (a private copy, loaded beside the first)" : "") << "\n";
        // one_line turns line breaks in a reported version into spaces, so the header layout
        // holds.
        out << std::string(12, ' ') << "version " << one_line(run.versions[l]) << "\n";
        out << std::string(12, ' ') << "sha256 " << run.sha256[l] << "\n";
        const Workers& w = run.workers[l];
        out << std::string(12, ' ') << "workers ";
        if (w.count == 0)
            out << "unknown (not the project's library)\n";
        else
            out << (sweep ? "up to " : "") << w.count << " per handle ("
                << (w.source == "QVX_THREADS" ? "QVX_THREADS" : "one per core, at most the batch") << ")\n";
    }
    // In a sweep, the largest thread count decides whether call counts are said to be per thread.
    const bool per_thread = sweep ? most_threads(o) > 1 : p.threads > 1;
    // The open loop's settings replace the batch, call-count and thread text entirely.
    if (open_loop_mode(o.open)) {
        out << "Settings:   " << open_loop_settings(o);
    } else {
        out << "Settings:   batch " << (sweep ? values_text(o.batches) : std::to_string(p.batch)) << ", ";
        // A duration above 0 takes precedence over the iteration count.
        if (p.duration_s > 0)
            out << printf_string("%g", p.duration_s) << " s of calls";
        else
            out << plural(p.iterations, "call", "calls");
        out << (sweep ? " per point" : "") << (ab ? " per library" : "") << (per_thread ? " per thread" : "") << ", "
            << plural(p.warmup, "warm-up call", "warm-up calls") << ", "
            << (sweep ? "threads " + values_text(o.thread_counts) : plural(p.threads, "thread", "threads"));
        if (ab) out << ", blocks of " << p.block << ", seed " << p.seed;
    }
    out << "\n            mode " << o.init.mode << ", gpuid " << o.init.gpuid << ", engine " << o.init.engine
        << ", engine file " << o.init.engine_file << "\n";
    out << "Inputs:     " << plural(static_cast<long>(run.inputs.size()), "image", "images") << ":";
    // At most three input paths are shown, followed by ", ..." when there are more.
    const size_t shown = std::min<size_t>(run.inputs.size(), 3);
    for (size_t i = 0; i < shown; ++i) out << (i == 0 ? " " : ", ") << run.inputs[i];
    if (shown < run.inputs.size()) out << ", ...";
    out << "\n";
    // This line prints only when a count was given (>= 0) and there are several inputs. With 10
    // inputs and 4 used it reads "4 of them timed: too few calls to reach the rest".
    if (inputs_used >= 0 && run.inputs.size() > 1) {
        const long n = static_cast<long>(run.inputs.size());
        out << "            " << (inputs_used == n ? "all " + std::to_string(n) : std::to_string(inputs_used) + " of them")
            << " timed" << (inputs_used < n ? ": too few calls to reach the rest" : "") << "\n";
    }
    if (!run.ended_early.empty())
        out << "Ended early: " << run.ended_early << "; the figures cover the calls made until then\n";
}

void print_summary(std::ostream& out, const RunDescription& run, const Analysis& a)
{
    const Options& o = *run.options;
    const Plan& p = o.plan;
    const bool ab = a.libraries.size() == 2;
    // used stays -1 when there are no library figures, which makes print_header skip the
    // inputs-used line.
    long used = -1;
    if (!a.libraries.empty()) {
        long most = 0;
        for (const LibraryFigures& lib : a.libraries) most = std::max(most, lib.most_calls);
        // Slots::inputs_used is given the input count, the batch and the largest number of calls
        // any library made.
        used = Slots::inputs_used(static_cast<long>(run.inputs.size()), p.batch, most);
    }
    print_header(out, run, used);

    for (const LibraryFigures& lib : a.libraries) {
        out << "\n";
        if (ab) out << lib.label << ":\n";
        const std::string indent = ab ? "  " : "";
        // With several threads, the per-thread table comes first, then the combined figures
        // indented one level further.
        if (p.threads > 1) {
            print_threads(out, lib, indent);
            out << indent << "All threads:\n";
            print_figures(out, lib.all, p.batch, ab ? 0 : a.wall_s, indent + "  ");
        } else {
            print_figures(out, lib.all, p.batch, ab ? 0 : a.wall_s, indent);
        }
    }

    if (ab) {
        out << "\nWall time:  " << printf_string("%.3f", a.wall_s) << " s for both\n";
        out << "\nComparison (B/A, over pairs of blocks: median of a B block / median of an A block):\n";
        if (!a.comparison) {
            out << "  none: a library has no successful timed call\n";
        } else {
            const Comparison& c = *a.comparison;
            char line[240];
            // With no pairs, the interval and noise lines are skipped, but a verdict is still
            // printed.
            if (c.pairs > 0) {
                std::snprintf(line, sizeof(line),
                              "  B/A:        %.4f  %g%% CI [%.4f, %.4f]  (%zu pairs, bootstrap in blocks of %zu, %d "
                              "resamples, seed %llu)\n",
                              c.interval.estimate, c.level * 100, c.interval.low, c.interval.high, c.pairs,
                              c.bootstrap_block * c.pairs_per_unit, c.resamples,
                              static_cast<unsigned long long>(c.seed));
                out << line;
                std::snprintf(line, sizeof(line),
                              "  Noise:      the pairs' B/A spread %.3f … %.3f (middle 90%%), %.3f … %.3f (middle "
                              "50%%)\n",
                              c.spread_p5, c.spread_p95, c.spread_p25, c.spread_p75);
                out << line;
            }
            out << "  Verdict:    " << verdict_text(c.verdict);
            // An inconclusive verdict follows its reason after a colon, and "same" puts it in
            // parentheses. Any other verdict shows the size of the difference as |estimate - 1| *
            // 100, so an estimate of 0.93 prints "by 7.0%".
            if (c.verdict == Verdict::inconclusive)
                out << ": " << c.why;
            else if (c.verdict == Verdict::same)
                out << " (" << c.why << ")";
            else
                out << " (by " << printf_string("%.1f", std::fabs(c.interval.estimate - 1) * 100) << "%: " << c.why
                    << ")";
            out << "\n";
        }
    }
}

// Duration runs measure progress by elapsed time. Count runs use done/total and extrapolate the
// average pace so far: 250 of 1000 calls after 5 s gives 15 s left. With neither a duration nor a
// total, the bar stays empty.
std::string progress_line(long done, long total, double elapsed_s, double duration_s)
{
    const int width = 30;
    double fraction = 0, left = 0;
    if (duration_s > 0) {
        fraction = std::min(1.0, elapsed_s / duration_s);
        left = std::max(0.0, duration_s - elapsed_s);
    } else if (total > 0) {
        fraction = std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
        left = done > 0 ? elapsed_s * static_cast<double>(total - done) / static_cast<double>(done) : 0;
    }
    // fraction is clamped to 1, so filled never exceeds width. It truncates, so 0.5 gives 15 '#'.
    const int filled = static_cast<int>(fraction * width);
    std::string bar = "[" + std::string(filled, '#') + std::string(width - filled, '.') + "] ";
    bar += std::to_string(done) + (total > 0 ? "/" + std::to_string(total) : std::string()) + " calls, ";
    // A count run shows "starting" until its first call, when there is no pace yet to extrapolate
    // from.
    bar += (done > 0 || duration_s > 0) ? printf_string("%.1f", left) + " s left" : std::string("starting");
    return bar;
}

}  // namespace qvx::perf
