/*
 * Turns a TrendSeries into a gnuplot plot. write_trend_data writes one numbered line per point,
 * with a library counter that gnuplot's "lc variable" uses as the colour. trend_plot_script builds
 * the script: title, axis labels, and a dashed, labelled marker at each library step. draw_trend
 * and trend_svg put the data in a scratch directory and run gnuplot on it. draw_trend draws into a
 * pending file that is committed only after gnuplot returns, while trend_svg hands the script
 * builder to driver::gnuplot_svg, which supplies the output path.
 */
#include "trend_plot.h"

#include <cstdio>
#include <fstream>

#include "error.h"
#include "output.h"
#include "plot.h"
#include "temp_dir.h"

namespace qvx::history {

// The counter rises only where a point's SHA-256 differs from the previous point's. Libraries A,
// A, B, A give colours 1, 1, 2, 3, so a library that comes back gets a new colour.
void write_trend_data(std::ostream& out, const TrendSeries& t)
{
    int library = 0;
    char line[96];
    for (size_t k = 0; k < t.points.size(); ++k) {
        if (k == 0 || t.points[k].library != t.points[k - 1].library) ++library;
        std::snprintf(line, sizeof line, "%zu %.9g %d\n", k + 1, t.points[k].value, library);
        out << line;
    }
}

namespace {

// The unit of a figure, from the end of its name ("" when it gives none).
std::string unit_of(const std::string& figure)
{
    // rfind gives npos when the name has no dot, and npos + 1 wraps to 0, so the whole name is
    // then taken.
    const std::string last = figure.substr(figure.rfind('.') + 1);
    const auto ends = [&last](const std::string& tail) {
        return last.size() >= tail.size() && last.compare(last.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (last == "p50" || last == "p90" || last == "p95" || last == "p99" || ends("_ms")) return " (ms)";
    // Cutting the six characters of "_per_s" turns "images_per_s" into " (images/s)".
    if (ends("_per_s")) return " (" + last.substr(0, last.size() - 6) + "/s)";
    // Tested after "_per_s", which also ends in "_s".
    if (ends("_s")) return " (s)";
    return "";
}

}  // namespace

std::string trend_plot_script(const TrendSeries& t, const std::string& data, const std::string& output)
{
    const driver::StoredRun& r = t.reference;
    const std::string what = r.subcommand.empty() ? r.tool : r.tool + " " + r.subcommand;
    std::string s = driver::plot_terminal(900, 420, output);
    s += "set termoption noenhanced\n"
         "set title " + driver::gnuplot_quote(driver::printable(t.figure + " of " + what + " on " + r.machine.host) + ", " +
                                              std::to_string(t.points.size()) + " runs (" +
                                              (t.better == Better::higher ? "higher" : "lower") + " is better)") + "\n"
         "set xlabel 'run, oldest first'\n"
         "set ylabel " + driver::gnuplot_quote(driver::printable(t.figure + unit_of(t.figure))) + "\n"
         "set grid ytics\n"
         "set key off\n"
         "set offsets 0.5, 0.5, graph 0.15, graph 0.05\n"
         "set xtics 1 nomirror\n"
         "if (" + std::to_string(t.points.size()) + " > 20) set xtics autofreq\n";
    // A change of library: a dashed line between its last and first runs,
    // labelled with the new library and the verdict on the step.
    for (const Step& step : t.steps) {
        // Step::at is the index of the new library's first point, and that point is plotted at x =
        // at + 1. So at + 0.5 falls between the last old run and the first new one: at = 4 draws
        // the line at 4.5, between points 4 and 5.
        const double x = double(step.at) + 0.5;
        char at[64];
        std::snprintf(at, sizeof at, "%.1f", x);
        s += std::string("set arrow from ") + at + ", graph 0 to " + at + ", graph 1 nohead dashtype 2 lc rgb '#777777'\n";
        // The first 8 hex digits of the SHA-256. An empty one, from a run that did not store that
        // library, shows as "?".
        const std::string sha = t.points[step.at].library.substr(0, 8);
        // Stored texts may hold line breaks (a library's version text): shown escaped.
        s += "set label " + driver::gnuplot_quote(driver::printable(t.versions[step.at] + " (" + (sha.empty() ? "?" : sha) + "): " + step.verdict)) + " at " + at +
             ", graph 0.04 offset 0.4, 0 font ',8' tc rgb '" +
             (step.verdict == "regression" ? "#b2182b" : step.verdict == "improvement" ? "#1a7837" : "#444444") + "'\n";
    }
    // Column 1 is the run number, column 2 the value, and column 3 the library counter, used as
    // the colour index.
    s += "plot " + driver::gnuplot_quote(data) + " using 1:2:3 with linespoints pt 7 ps 0.9 lw 1.5 lc variable\n";
    return s;
}

namespace {

// The plot's data in a file of scratch.
std::string data_file(const driver::TempDir& scratch, const TrendSeries& t)
{
    const std::string data = (scratch.path() / "trend.dat").string();
    std::ofstream f(data, std::ios::binary | std::ios::trunc);
    write_trend_data(f, t);
    // The flush fails when the file could not be opened or written. This check keeps gnuplot from
    // being run on a missing or partial data file.
    if (!f.flush()) throw driver::Error("cannot write the plot's data in " + scratch.path().string());
    return data;
}

}  // namespace

void draw_trend(const TrendSeries& t, const std::string& path)
{
    // scratch stays in scope until gnuplot has run, so the data file it holds is there while
    // gnuplot reads it.
    driver::TempDir scratch("qvx-history-plot", "the plot's data");
    const std::string data = data_file(scratch, t);
    driver::PendingFile file(path, "--plot");
    // gnuplot draws into the pending file's temporary path. commit is reached only if run_gnuplot
    // returns, so a failed plot does not replace path.
    driver::run_gnuplot(trend_plot_script(t, data, file.temp_path()));
    file.commit(false);
}

std::string trend_svg(const TrendSeries& t)
{
    driver::TempDir scratch("qvx-history-plot", "the plot's data");
    const std::string data = data_file(scratch, t);
    // The lambda builds the script for whatever SVG path gnuplot_svg chooses.
    return driver::gnuplot_svg([&](const std::string& svg) { return trend_plot_script(t, data, svg); });
}

}  // namespace qvx::history
