/*
 * Builds the HTML report sections for one stored run. add_run writes the run's general sections,
 * then a library table when there are several libraries. It then passes a name-ordered map of
 * figures not yet shown through the table builders: perf_tables (qvx_perf only) and then
 * grouped_tables. Each builder erases the figures it places, so whatever remains makes up a final
 * table. After that, trend_section adds the history of each requested or headline figure from the
 * database. Figures that get no trend are listed in one sentence per reason.
 */
#include "report.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>

#include "error.h"
#include "output.h"
#include "plot.h"
#include "run_page.h"
#include "temp_dir.h"
#include "trend_plot.h"
#include "trend_query.h"

namespace qvx::history {

using driver::StoredRun;
using report::Column;
using report::Mark;
using report::Table;

namespace {

// A figure's value with the digits that mean something; counts whole.
std::string cell(double v)
{
    // NaN and the infinities print as "-".
    if (!std::isfinite(v)) return "-";
    // Whole values below 1e15 print with no decimals, so 42.0 becomes "42". Larger whole values
    // fall through to the rules below.
    if (v == std::round(v) && std::fabs(v) < 1e15) return report::number(v, 0);
    // From 100 up, one decimal is kept (123.456 gives "123.5"). From 1 up, three decimals are kept
    // (3.14159 gives "3.142").
    if (std::fabs(v) >= 100) return report::number(v, 1);
    if (std::fabs(v) >= 1) return report::number(v, 3);
    char s[32];
    // Values below 1 keep four significant digits: 0.25 gives "0.25", and 0.00001234 gives
    // "1.234e-05".
    std::snprintf(s, sizeof s, "%.4g", v);
    return s;
}

// Splits a figure name at every dot. "a.b.c" gives {"a","b","c"}, a name without dots gives one
// part, and "a..b" keeps an empty middle part.
std::vector<std::string> split(const std::string& name)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t dot; (dot = name.find('.', start)) != std::string::npos; start = dot + 1)
        parts.push_back(name.substr(start, dot - start));
    parts.push_back(name.substr(start));
    return parts;
}

std::string text_of(const driver::Figure& f) { return f.detail.empty() ? cell(f.value) : f.detail; }

// qvx_perf's figures: one row per library, the comparison, the histogram.
void perf_tables(report::Page& page, const StoredRun& run, std::map<std::string, const driver::Figure*>& left)
{
    // Each entry pairs the stored figure's suffix with the column it fills. The order of this list
    // is also the order of the table's columns.
    static const std::vector<std::pair<std::string, Column>> columns = {
        {"p50", {"p50", "ms", true}},           {"p90", {"p90", "ms", true}},    {"p95", {"p95", "ms", true}},
        {"p99", {"p99", "ms", true}},           {"mean_ms", {"mean", "ms", true}}, {"images_per_s", {"throughput", "images/s", true}},
        {"calls", {"calls", "", true}},         {"failed", {"failed", "", true}}};
    std::vector<Column> head = {{"library", "", false}};
    for (const auto& c : columns) head.push_back(c.second);
    Table t(head, "Latency per call and throughput, after the warm-up");
    std::vector<driver::RunLibrary> libs = run.libraries;
    // A run without a library table gets one A row built from the run's own library fields.
    if (libs.empty()) libs.push_back({"A", run.library_path, run.library_sha256, run.library_version});
    // A row per library, and per point of a sweep (<point>.p50, <point>.B.p50).
    std::vector<std::pair<std::string, std::string>> rows;  // (label, figure prefix)
    std::set<std::string> points;
    for (const auto& [name, f] : left) {
        const std::vector<std::string> p = split(name);
        // A sweep point is found from a name of three or more parts ending in p50. "batch.8.p50"
        // gives the point "batch.8" (the name minus its last 4 characters). A name whose part
        // before p50 is "B", such as "batch.8.B.p50", adds no point.
        if (p.size() >= 3 && p.back() == "p50" && p[p.size() - 2] != "B") points.insert(name.substr(0, name.size() - 4));
    }
    // When no point is found, one empty point stands in, so the table has one row per library.
    for (const std::string& point : points.empty() ? std::set<std::string>{""} : points)
        for (const driver::RunLibrary& l : libs) {
            // A's figures carry no label in their names, while other libraries' figures do. Point
            // "batch.8" and library B give the prefix "batch.8.B.", and A with no point gives "".
            const std::string prefix = (point.empty() ? "" : point + ".") + (l.label == "A" ? "" : l.label + ".");
            rows.push_back({(point.empty() ? "" : point + " ") + l.label + ": " + (l.version.empty() ? "-" : l.version),
                            prefix});
        }
    for (const auto& [label, prefix] : rows) {
        std::vector<std::string> cells = {label};
        for (const auto& c : columns) {
            const auto it = left.find(prefix + c.first);
            // A figure that is missing leaves "-" in its cell. A figure that is found is erased,
            // so it cannot reappear in the tables built later.
            cells.push_back(it == left.end() ? "-" : text_of(*it->second));
            if (it != left.end()) left.erase(it);
        }
        t.row(cells);
    }
    page.subsection("Figures");
    page.table(t);

    if (!run.comparisons.empty()) {
        Table c({{"point", "", false}, {"B/A", "", true}, {"interval", "", false}, {"confidence", "%", true},
                 {"verdict", "", false}, {"why", "", false}},
                "B's latency over A's: the median over pairs of blocks of the ratio of their medians");
        for (const driver::StoredComparison& k : run.comparisons) {
            // The ratio and the interval are printed only when all three values are stored.
            const bool measured = k.ratio && k.ci_low && k.ci_high;
            // The row's mark comes from the verdict text: a verdict containing "slower" is marked
            // bad, one containing "faster" is marked good, and any other is a note.
            const Mark mark = k.verdict.find("slower") != std::string::npos   ? Mark::bad
                              : k.verdict.find("faster") != std::string::npos ? Mark::good
                                                                             : Mark::note;
            c.row({k.point.empty() ? "the run" : k.point, measured ? report::number(*k.ratio, 4) : "-",
                   measured ? report::number(*k.ci_low, 4) + " to " + report::number(*k.ci_high, 4) : "-",
                   report::number(k.confidence * 100, 0), k.verdict, k.reason},
                  mark);
            // Drops the ab.* figures this table already shows, scoped by point when there is one
            // (for example "batch.8.ab.ratio"). Erasing a name that is absent does nothing.
            for (const char* f : {"ab.ratio", "ab.ci_low", "ab.ci_high", "ab.verdict"})
                left.erase(k.point.empty() ? std::string(f) : k.point + "." + f);
        }
        page.subsection("A/B comparison");
        page.table(c);
    }

    // The stored histogram, one column of counts per library.
    std::map<std::pair<double, double>, std::map<std::string, int64_t>> bins;
    std::set<std::string> series;
    for (const driver::HistogramBin& b : run.histogram)
        if (b.point.empty()) {
            bins[{b.lower_ms, b.upper_ms}][b.series] += b.count;
            series.insert(b.series);
        }
    if (bins.empty()) return;
    // scratch lives until this function returns, which is after gnuplot_svg has read the data
    // file.
    driver::TempDir scratch("qvx-history-report", "the histogram's data");
    const std::string data = (scratch.path() / "hist.dat").string();
    {
        std::ofstream f(data, std::ios::binary);
        char line[64];
        for (const auto& [range, counts] : bins) {
            // Each line holds the bin's centre followed by one count per series, in the set's
            // order. A bin from 2 to 3 ms is written at 2.5, and a series without counts in that
            // bin writes 0, so every line has the same number of columns.
            std::snprintf(line, sizeof line, "%.9g", (range.first + range.second) / 2);
            f << line;
            for (const std::string& s : series) f << ' ' << (counts.count(s) ? counts.at(s) : 0);
            f << '\n';
        }
        // The write is checked through flush, so a failed write throws instead of producing an
        // empty plot.
        if (!f.flush()) throw driver::Error("cannot write the histogram's data in " + scratch.path().string());
    }
    // The bin width comes from the first bin. Boxes are drawn at 90% of it so neighbouring bins
    // stay apart: 0.5 ms bins give a boxwidth of 0.45.
    const double width = bins.begin()->first.second - bins.begin()->first.first;
    const std::string svg = driver::gnuplot_svg([&](const std::string& file) {
        std::string s = driver::plot_terminal(900, 320, file) +
                        "set termoption noenhanced\nset style fill transparent solid 0.5 noborder\n"
                        "set xlabel 'latency per call (ms)'\nset ylabel 'calls'\nset grid ytics\nset boxwidth " +
                        std::to_string(width * 0.9) + "\nplot";
        // Data column 2 holds the first series. Both this loop and the file loop above iterate the
        // same sorted set, so "using 1:N" matches the right series.
        int column = 2;
        for (const std::string& name : series) {
            s += std::string(column == 2 ? " " : ", ") + driver::gnuplot_quote(data) + " using 1:" +
                 std::to_string(column) + " with boxes title " + driver::gnuplot_quote("library " + driver::printable(name));
            ++column;
        }
        return s + "\n";
    });
    page.figure(svg, "Latency histogram: calls per bin of " + cell(width) + " ms");
}

// qvx_eval's figures named <group>.<item>.<key> (checks.init.result,
// attributes.upper_colour.accuracy): one table per group, a row per item.
void grouped_tables(report::Page& page, std::map<std::string, const driver::Figure*>& left)
{
    // keys and items record parts in the order first seen. Since left is a std::map, that order is
    // name order.
    std::map<std::string, std::vector<std::string>> keys, items;  // by group, in name order
    std::map<std::string, const driver::Figure*> cells;
    for (const auto& [name, f] : left) {
        const std::vector<std::string> p = split(name);
        if (p.size() != 3) continue;
        auto& k = keys[p[0]];
        auto& i = items[p[0]];
        if (std::find(k.begin(), k.end(), p[2]) == k.end()) k.push_back(p[2]);
        if (std::find(i.begin(), i.end(), p[1]) == i.end()) i.push_back(p[1]);
        cells[name] = f;
    }
    for (const auto& [group, ks] : keys) {
        const std::vector<std::string>& is = items[group];
        if (is.size() < 2) continue;  // a lone item reads better by name
        const auto figure = [&](const std::string& item, const std::string& key) {
            const auto it = cells.find(group + "." + item + "." + key);
            return it == cells.end() ? nullptr : it->second;
        };
        // A row per item (a check), or, when items have more figures than
        // there are items (attributes), a row per figure so that the table
        // stays narrow. A column of outcomes or texts is left-aligned.
        const bool by_item = ks.size() <= 6 || ks.size() <= is.size();
        const std::vector<std::string>& across = by_item ? ks : is;
        const std::vector<std::string>& down = by_item ? is : ks;
        std::vector<Column> head = {{by_item ? group : "figure", "", false}};
        for (const std::string& a : across) {
            // A column is right-aligned as numbers only when none of its present figures has
            // detail text.
            bool numeric = true;
            for (const std::string& d : down) {
                const driver::Figure* f = by_item ? figure(d, a) : figure(a, d);
                numeric = numeric && (f == nullptr || f->detail.empty());
            }
            head.push_back({a, "", numeric});
        }
        Table t(head);
        for (const std::string& d : down) {
            std::vector<std::string> row = {d};
            Mark mark = Mark::none;
            for (const std::string& a : across) {
                const driver::Figure* f = by_item ? figure(d, a) : figure(a, d);
                row.push_back(f == nullptr ? "" : text_of(*f));
                // A row is marked bad when any of its cells has the detail text "fail".
                if (f != nullptr && f->detail == "fail") mark = Mark::bad;
                // Every name in the grid is erased, including names with no figure. Erasing a name
                // that is absent does nothing.
                left.erase(group + "." + (by_item ? d + "." + a : a + "." + d));
            }
            t.row(row, mark);
        }
        page.subsection(group);
        page.table(t);
    }
}

// The figure's trend up to the run, as a table and a plot; false (nothing
// added) when no earlier run has it, with why in alone.
bool trend_section(report::Page& page, driver::ResultsDb& db, const StoredRun& run, const std::string& figure,
                   std::string& alone)
{
    TrendRequest q;
    q.figure = figure;
    q.run = run.id;
    q.until_reference = true;
    q.same_name = true;
    TrendSeries t;
    try {
        t = gather_trend(db, q);
    } catch (const driver::Error& e) {
        alone = e.what();
        return false;
    }
    // A series with fewer than two points gives nothing to compare.
    if (t.points.size() < 2) {
        alone = "no earlier run has its tool, settings and machine and a library named " +
                library_name(t.versions.back(), "");
        return false;
    }
    page.subsection("Trend of " + figure);
    page.paragraph(std::to_string(t.points.size()) + (t.points.size() == 1 ? " run" : " runs") +
                   " up to this one with its settings on " +
                   run.machine.host + ", of libraries named " +
                   library_name(t.versions.back(), "") + " (" + (t.better == Better::higher ? "higher" : "lower") +
                   " is better). A step at a change of library beyond the spread of each library's runs is a "
                   "regression or an improvement.");
    Table table({{"run", "", false}, {"date", "UTC", false}, {"library", "", false}, {"SHA-256", "", false},
                 {figure, "", true}, {"change of library", "", false}});
    size_t next = 0;
    for (size_t k = 0; k < t.points.size(); ++k) {
        std::string change;
        Mark mark = Mark::none;
        // Uses the same single cursor walk as the trend subcommand. A step's text goes on the row
        // of the first run of the new library.
        if (next < t.steps.size() && t.steps[next].at == k) {
            const Step& s = t.steps[next++];
            change = s.verdict + ": median " + cell(s.before) + " to " + cell(s.after) + ", spread " + cell(s.spread);
            const std::string by_histograms = histogram_step_text(t, k);
            if (!by_histograms.empty()) change += "; " + by_histograms;
            // A regression is marked bad and an improvement good. Any other verdict is marked as a
            // note.
            mark = s.verdict == "regression" ? Mark::bad : s.verdict == "improvement" ? Mark::good : Mark::note;
        }
        const history::Point& p = t.points[k];
        table.row({p.run_id.substr(0, 8), p.date, t.versions[k], p.library.substr(0, 12), cell(p.value), change}, mark);
    }
    page.table(table);
    page.figure(trend_svg(t), figure + " per run, oldest first; dashed: a change of library");
    return true;
}

}  // namespace

// Returns only names the run actually stores. qvx_perf gives p50 then images_per_s, conform gives
// passed, and accuracy gives every attributes.<item>.accuracy figure plus reid.rank1, in stored
// order.
std::vector<std::string> headline_figures(const StoredRun& run)
{
    std::vector<std::string> wanted;
    if (run.tool == "qvx_perf") wanted = {"p50", "images_per_s"};
    if (run.subcommand == "conform") wanted = {"passed"};
    std::vector<std::string> out;
    for (const std::string& name : wanted)
        for (const driver::Figure& f : run.figures)
            if (f.name == name) out.push_back(name);
    if (run.subcommand == "accuracy")
        for (const driver::Figure& f : run.figures) {
            const std::vector<std::string> p = split(f.name);
            if ((p.size() == 3 && p[0] == "attributes" && p[2] == "accuracy") || f.name == "reid.rank1")
                out.push_back(f.name);
        }
    return out;
}

void add_run(report::Page& page, driver::ResultsDb& db, const StoredRun& run, const std::vector<std::string>& figures,
             bool heading)
{
    // The heading is written only when the page holds several runs. A single run's page title
    // already names it.
    if (heading)
        page.section((run.subcommand.empty() ? run.tool : run.tool + " " + run.subcommand) + ", run " +
                 run.id.substr(0, 8) + ", " + run.date);
    report::run_sections(page, run);
    if (run.libraries.size() > 1) {
        Table libs({{"label", "", false}, {"path", "", false}, {"version", "", false}, {"SHA-256", "", false}},
                   "Every library of the run");
        for (const driver::RunLibrary& l : run.libraries) libs.row({l.label, l.path, l.version, l.sha256});
        page.subsection("Libraries");
        page.table(libs);
    }
    std::map<std::string, const driver::Figure*> left;
    // left holds pointers into run.figures. If two figures share a name, the later one is kept.
    for (const driver::Figure& f : run.figures) left[f.name] = &f;
    // perf_tables runs first, so sweep figures such as "batch.8.p50" are gone before
    // grouped_tables could group them under "batch".
    if (run.tool == "qvx_perf") perf_tables(page, run, left);
    grouped_tables(page, left);
    size_t deeper = 0;
    Table rest({{"figure", "", false}, {"value", "", true}});
    for (const auto& [name, f] : left) {
        // Names of four or more parts are only counted. The paragraph below points to qvx_history
        // show for them.
        if (split(name).size() > 3) {
            ++deeper;  // confusion counts and the like: in qvx_history show
            continue;
        }
        rest.row({name, text_of(*f)});
    }
    if (rest.rows() > 0) {
        page.subsection(run.tool == "qvx_perf" ? "Other figures" : "Figures");
        page.table(rest);
    }
    if (deeper > 0)
        page.paragraph(std::to_string(deeper) + " more figures (confusion counts and the like) are stored: " +
                       "qvx_history show " + run.id.substr(0, 8) + " lists them.");
    // Figures without a trend are said once, with why.
    std::map<std::string, std::vector<std::string>> alone;
    // An explicit --figure list replaces the headline figures instead of adding to them.
    for (const std::string& f : figures.empty() ? headline_figures(run) : figures) {
        std::string why;
        // Reasons are collected as map keys, so figures with the same reason share one sentence,
        // for example "No trend of p50, images_per_s: ...".
        if (!trend_section(page, db, run, f, why)) alone[why].push_back(f);
    }
    for (const auto& [why, names] : alone) {
        std::string list;
        for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
        page.paragraph("No trend of " + list + ": " + why + ".");
    }
}

}  // namespace qvx::history
