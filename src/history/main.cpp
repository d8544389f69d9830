// qvx_history: what the results database (--db of qvx_perf and qvx_eval)
// holds: the runs, one run again, a figure's trend across library drops,
// and the runs of another machine's database merged in.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>

#include <CLI/CLI.hpp>

#include "cli.h"
#include "error.h"
#include "results_db.h"
#include "html.h"
#include "output.h"
#include "report.h"
#include "trend_plot.h"
#include "trend_query.h"

namespace {

using namespace qvx;
using driver::StoredRun;

using history::Filters;

// Every text from the database is shown through this: a stored library
// version, path or host (or a hand-edited file) may hold control bytes,
// which must neither break the lines nor reach the terminal.
std::string shown(const std::string& text) { return driver::printable(text); }

// Names the run as its tool, or as the tool and subcommand joined by a space when a subcommand is
// stored (for example "qvx_eval conform"), and passes the result through shown.
std::string what(const StoredRun& r) { return shown(r.subcommand.empty() ? r.tool : r.tool + " " + r.subcommand); }

// Formats with %.6g, so six significant digits at most: 0.5 prints as "0.5" and 1234567 as
// "1.23457e+06". The 32-byte buffer holds any double in this format.
std::string number(double v)
{
    char s[32];
    std::snprintf(s, sizeof s, "%.6g", v);
    return s;
}

// The run's library versions, A's first ("1.2 vs 1.3" for an A/B run).
std::string versions(const StoredRun& r)
{
    std::string out = shown(r.library_version);
    // The table's A entry is skipped because the run's own library_version already stands for A.
    // Every other label adds " vs <version>", so a table holding A and B gives "1.2 vs 1.3".
    for (const driver::RunLibrary& l : r.libraries)
        if (l.label != "A") out += " vs " + shown(l.version);
    return out;
}

// Prints one row per stored run that passes history::matches, newest first. It reverses the order
// db.runs() gives, which the "newest first" help text implies is oldest first. It returns 0 even
// when no run matches, so an empty listing is not a failure.
int run_list(driver::ResultsDb& db, const Filters& f)
{
    std::vector<StoredRun> runs = db.runs();
    std::reverse(runs.begin(), runs.end());
    std::cout << std::left << std::setw(10) << "run" << std::setw(22) << "date" << std::setw(18) << "tool" << std::setw(6)
              << "exit" << std::setw(14) << "sha256" << std::setw(14) << "host" << "library\n";
    for (const StoredRun& r : runs) {
        if (!history::matches(r, f)) continue;
        // The run id is cut to 8 characters and the SHA-256 to 12. setw only pads and never
        // truncates, so a long tool, host or date pushes the later columns of that row to the
        // right.
        std::cout << std::setw(10) << shown(r.id.substr(0, 8)) << std::setw(22) << shown(r.date) << std::setw(18) << what(r)
                  << std::setw(6) << r.exit_status << std::setw(14) << shown(r.library_sha256.substr(0, 12))
                  << std::setw(14) << shown(r.machine.host) << versions(r) << "\n";
    }
    return 0;
}

// The run's libraries, one block of path, version and SHA-256 each (a run
// stored without its library table shows the run's own).
std::string libraries_text(const StoredRun& r)
{
    // The copy lets the fallback entry be added without touching the stored run.
    std::vector<driver::RunLibrary> libs = r.libraries;
    // A run stored without a library table is shown as a single library labelled A, built from the
    // run's own path, hash and version.
    if (libs.empty()) libs.push_back({"A", r.library_path, r.library_sha256, r.library_version});
    std::string out;
    for (const driver::RunLibrary& l : libs) {
        // The label is appended only when there are several libraries. One library prints
        // "library", while two print "library A" and "library B".
        const std::string tag = libs.size() > 1 ? " " + l.label : "";
        const auto row = [&](const std::string& head, const std::string& value) {
            std::string h = head + tag;
            // Pads the head to 10 columns, and always leaves at least one space after it. "sha256
            // B" (8 characters) becomes 10 wide, and a 12-character head becomes 13 wide so the
            // value never touches it.
            h.resize(std::max<size_t>(h.size() + 1, 10), ' ');
            out += h + shown(value) + "\n";
        };
        row("library", l.path);
        row("version", l.version);
        row("sha256", l.sha256);
    }
    return out;
}

// Prints the run's identity, its libraries, machine and settings, then each A/B comparison. After
// a blank line it prints every figure, then a one-line summary of the histogram when one is
// stored.
int run_show(driver::ResultsDb& db, const std::string& id)
{
    const StoredRun r = db.run(id);
    std::cout << "run       " << shown(r.id) << "\n"
              << "tool      " << what(r) << "\n"
              << "date      " << shown(r.date) << "\n"
              << "exit      " << r.exit_status << (r.ended.empty() ? "" : " (" + shown(r.ended) + ")") << "\n"
              << libraries_text(r)
              << "machine   " << shown(r.machine.host) << ": " << shown(r.machine.cpu_model) << ", " << r.machine.cores
              << " cores, " << shown(r.machine.kernel) << "\n"
              << "settings  " << shown(r.settings) << "\n";
    for (const driver::StoredComparison& c : r.comparisons) {
        std::cout << "compared  " << shown(c.point.empty() ? "" : c.point + ": ") << shown(c.b) << "/" << shown(c.a)
                  << " latency ";
        // The interval is printed only when a ratio is stored. confidence is a fraction, so 0.95
        // prints as "95 %".
        if (c.ratio)
            std::cout << number(*c.ratio) << " [" << number(*c.ci_low) << ", " << number(*c.ci_high) << "] at "
                      << number(c.confidence * 100) << " %";
        else
            std::cout << "not measured";
        std::cout << ": " << shown(c.verdict) << (c.reason.empty() ? "" : " (" + shown(c.reason) + ")") << "\n";
    }
    std::cout << "\n";
    // A figure that carries detail text shows that text in place of its number.
    for (const driver::Figure& f : r.figures)
        std::cout << std::left << std::setw(40) << shown(f.name) << (f.detail.empty() ? number(f.value) : shown(f.detail))
                  << "\n";
    if (!r.histogram.empty()) {
        // The calls of each series are summed over all its bins. std::map prints the series in
        // name order.
        std::map<std::string, int64_t> calls;
        for (const driver::HistogramBin& b : r.histogram) calls[b.series] += b.count;
        // The range is taken from the lower edge of the first stored bin and the upper edge of the
        // last one.
        std::cout << "\nhistogram " << r.histogram.size() << " bins from " << number(r.histogram.front().lower_ms)
                  << " to " << number(r.histogram.back().upper_ms) << " ms";
        for (const auto& [series, n] : calls) std::cout << ", " << shown(series) << ": " << n << " calls";
        std::cout << "\n";
    }
    return 0;
}

// gather_trend supplies the reference run, the points, the steps and one version text per point.
// The rows are printed oldest first, with each step's line printed just above the first run of the
// new library.
int run_trend(driver::ResultsDb& db, const history::TrendRequest& o, const std::string& plot, bool fail_on_regression)
{
    const history::TrendSeries t = history::gather_trend(db, o);
    const StoredRun* ref = &t.reference;
    const std::vector<history::Point>& points = t.points;
    const std::vector<history::Step>& steps = t.steps;
    const history::Better better = t.better;
    std::cout << shown(o.figure) << " of " << what(*ref) << " on " << shown(ref->machine.host) << " (" << points.size()
              << " runs with the same settings; " << (better == history::Better::higher ? "higher" : "lower")
              << " is better)\n\n";
    std::cout << std::left << std::setw(10) << "run" << std::setw(22) << "date" << std::setw(14) << "sha256"
              << std::right << std::setw(14) << o.figure << "  " << std::left << "library\n";
    size_t next = 0;
    for (size_t k = 0; k < points.size(); ++k) {
        // A single cursor walks the steps, so they must be in increasing order of at. A step whose
        // at is never reached in this loop is not printed.
        if (next < steps.size() && steps[next].at == k) {
            const history::Step& s = steps[next++];
            std::cout << "  -- library changed: median " << number(s.before) << " -> " << number(s.after)
                      << ", spread " << number(s.spread) << " (" << s.runs_before << " and " << s.runs_after
                      << " runs): " << s.verdict << "\n";
            const std::string by_histograms = history::histogram_step_text(t, k);
            if (!by_histograms.empty()) std::cout << "     " << by_histograms << "\n";
        }
        std::cout << std::setw(10) << shown(points[k].run_id.substr(0, 8)) << std::setw(22) << shown(points[k].date)
                  << std::setw(14) << shown(points[k].library.substr(0, 12)) << std::right << std::setw(14)
                  << number(points[k].value) << "  " << std::left << shown(t.versions[k]) << "\n";
    }
    // Only the most recent step decides the summary line and the exit status. Earlier regressions
    // do not count.
    const std::string last = steps.empty() ? "no library change" : steps.back().verdict;
    std::cout << "\nlatest library change: " << last << "\n";
    if (!plot.empty()) {
        // Flushes the table to stdout before draw_trend runs, so the text comes out first.
        std::cout.flush();
        history::draw_trend(t, plot);
    }
    // The run fails only when --fail-on-regression is set and the latest verdict is exactly
    // "regression". An "improvement" verdict, or no library change at all, exits 0.
    return fail_on_regression && last == "regression" ? cli::kExitFailed : cli::kExitOk;
}

// Every id is resolved before the page is started. One run gives a title made of its tool, its
// 8-character id and its date. Several runs give a count in the title, and each run gets its own
// section heading from add_run.
int run_report(driver::ResultsDb& db, const std::vector<std::string>& ids, const std::vector<std::string>& figures,
               const std::string& out, const std::string& db_path)
{
    std::vector<StoredRun> runs;
    for (const std::string& id : ids) runs.push_back(db.run(id));
    report::Page page(runs.size() == 1 ? what(runs[0]) + " run " + runs[0].id.substr(0, 8) + ", " + runs[0].date
                                       : "qvx_history: " + std::to_string(runs.size()) + " runs");
    for (const StoredRun& r : runs) history::add_run(page, db, r, figures, runs.size() > 1);
    page.footer("Written by " + cli::version_line("qvx_history") + " from " + db_path + " on " +
                driver::utc_now() + ".");
    page.write(out, "--out");
    std::cout << "wrote " << out << " (" << runs.size() << (runs.size() == 1 ? " run" : " runs") << ")\n";
    return 0;
}

// The other database is read before this one is opened, so that a file that
// is not a results database leaves --db as it was; a --db this import made
// is removed again when the copy fails.
int run_import(const std::string& path, const std::string& other)
{
    driver::ResultsDb source(other, true);
    std::error_code ec;
    // symlink_status makes a dangling symlink count as existing, so it is not deleted below. The
    // error_code overload returns false instead of throwing when the status cannot be read.
    const bool existed = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
    size_t copied = 0;
    try {
        driver::ResultsDb db(path);
        copied = db.import(source);
    } catch (const driver::Error& e) {
        // The database file and the SQLite side files named from it are removed only when this
        // import created them. ec absorbs the error for a side file that was never made.
        if (!existed)
            for (const char* end : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path + end, ec);
        throw driver::Error("import of " + other + " failed, nothing copied: " + e.what());
    }
    std::cout << "imported " << copied << (copied == 1 ? " run" : " runs") << " from " << other << "\n";
    return 0;
}

}  // namespace

// Parses the command line and resolves the database path. It rejects outputs that would overwrite
// the database, then dispatches the one subcommand given. A driver::Error from any subcommand
// becomes a message on stderr and exit status 1.
int main(int argc, char** argv)
{
    CLI::App app{"qvx_history: the runs stored in a results database (--db of qvx_perf and qvx_eval): list them, "
                 "show one, follow a figure across library drops, import another database. Exit status: 0 "
                 "success, 1 a failure or, with trend --fail-on-regression, a regression, 2 bad usage.",
                 "qvx_history"};
    cli::add_version(app);
    // Exactly one subcommand is required. This is what lets the dispatch below treat trend as the
    // remaining case.
    app.require_subcommand(1);
    // The database may be named before the subcommand or after it.
    std::string db_option;
    // Every --db option, the main one and each subcommand's, writes to the same string, so the
    // database may be named on either side of the subcommand.
    const auto add_db = [&db_option](CLI::App* cmd) {
        cmd->add_option("--db", db_option, "Results database (default: $QVX_DB)")->type_name("FILE");
    };
    add_db(&app);

    Filters filters;
    // list and trend share one Filters object. Only one subcommand parses, so their options never
    // mix.
    const auto add_filters = [&filters](CLI::App* cmd) {
        cmd->add_option("--tool", filters.tool, "Only runs of TOOL (qvx_perf, qvx_eval, or 'qvx_eval conform')")->type_name("TOOL");
        cmd->add_option("--lib", filters.lib, "Only runs of a library whose version or path holds TEXT, or whose SHA-256 starts with it")
            ->type_name("TEXT");
        cmd->add_option("--machine", filters.machine, "Only runs on the host HOST")->type_name("HOST");
        cmd->add_option("--since", filters.since, "Only runs on or after DATE (2026-12-01, or a full UTC time)")
            ->type_name("DATE")
            ->check(cli::utc_date());
        cmd->add_option("--until", filters.until, "Only runs on or before DATE")->type_name("DATE")->check(cli::utc_date());
    };
    CLI::App* list = app.add_subcommand("list", "The runs, newest first");
    add_filters(list);
    std::string show_id;
    CLI::App* show = app.add_subcommand("show", "One run again: its identity, settings and figures");
    show->add_option("run", show_id, "Run id (or its first digits)")->required()->type_name("RUN");
    history::TrendRequest to;
    std::string plot;
    bool fail_on_regression = false;
    CLI::App* trend = app.add_subcommand(
        "trend", "A figure over the runs with the settings and machine of the newest one, steps at library changes");
    trend->add_option("--figure", to.figure, "Figure name, as qvx_history show lists them (p50, images_per_s, ...)")
        ->required()
        ->type_name("NAME");
    trend->add_option("--run", to.run, "Follow the settings and machine of this run instead of the newest")->type_name("RUN");
    trend->add_option("--better", to.better, "Which way is better (default: from the figure's name)")
        ->type_name("lower|higher")
        ->transform(cli::one_of({"lower", "higher"}));
    // capture_default_str shows the request's initial min_runs as the default in the help text.
    trend->add_option("--min-runs", to.min_runs, "Runs of each library needed before a step is judged")
        ->check(cli::whole_number(1, 1000000))
        ->capture_default_str();
    trend->add_flag("--fail-on-regression", fail_on_regression, "Exit 1 when the latest library change is a regression");
    trend->add_option("--plot", plot, "Draw the trend into FILE (.png or .svg): a point per run, the library changes marked")
        ->type_name("FILE")
        ->check(cli::plot_file());
    add_filters(trend);
    std::string other;
    CLI::App* import = app.add_subcommand("import", "Merge another database's runs in (runs already here are skipped)");
    import->add_option("other", other, "The other results database")->required()->type_name("OTHER.db")->check(cli::existing_file());

    std::vector<std::string> report_runs, report_figures;
    std::string out;
    CLI::App* report = app.add_subcommand(
        "report", "One self-contained HTML page of runs: settings, libraries, tables, plots and each headline figure's trend");
    report->add_option("run", report_runs, "Run ids (or their first digits)")->required()->type_name("RUN...");
    report->add_option("--out", out, "The page to write")->required()->type_name("FILE")->check(cli::output_file());
    report->add_option("--figure", report_figures,
                       "A figure whose trend to show (repeatable; default: the tool's headline figures)")
        ->type_name("NAME");

    // --db is added to every subcommand after that subcommand's own options.
    for (CLI::App* cmd : {list, show, trend, import, report}) add_db(cmd);

    // A non-negative result is an exit status to return at once. Any other value means parsing
    // succeeded and the program goes on.
    const int parsed = cli::parse(app, argc, argv);
    if (parsed >= 0) return parsed;
    // Per the --db help text, an empty option falls back to $QVX_DB. An empty result means neither
    // one named a database.
    const std::string path = driver::results_db_path(db_option);
    if (path.empty()) return cli::usage_error(app, "--db: no results database given (--db FILE or QVX_DB)");
    // The --plot and --out files are checked against the --db path before anything is opened or
    // written.
    const std::string refused = driver::refuse_outputs({{plot, "--plot"}, {out, "--out"}}, {{path, "--db"}});
    if (!refused.empty()) return cli::usage_error(app, refused);
    // Importing the database into itself is a usage error (exit 2). It is caught here, before
    // either file is opened.
    if (import->parsed() && driver::same_file(other, path))
        return cli::usage_error(app, "import: " + other + " is the results database itself (--db " + path + ")");
    try {
        // import is dispatched before the existence check because it may create the --db file. The
        // other subcommands only read the database.
        if (import->parsed()) return run_import(path, other);
        // For list, show, report and trend, a missing database is bad usage (exit 2), not a
        // failure.
        if (!std::filesystem::exists(path)) return cli::usage_error(app, "--db: no results database " + path);
        driver::ResultsDb db(path, true);
        if (list->parsed()) return run_list(db, filters);
        if (show->parsed()) return run_show(db, show_id);
        if (report->parsed()) return run_report(db, report_runs, report_figures, out, path);
        // The filters are copied into the trend request only here. Thanks to
        // require_subcommand(1), trend is the only subcommand left at this point.
        to.filters = filters;
        return run_trend(db, to, plot, fail_on_regression);
    } catch (const driver::Error& e) {
        std::cerr << "qvx_history: " << e.what() << "\n";
        return cli::kExitFailed;
    }
}
