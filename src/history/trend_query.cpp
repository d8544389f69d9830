/*
 * Selects the stored runs that make up one figure's history and marks the library changes in it.
 * matches applies the user's filters, and figure_library and library_name work out which library a
 * figure measures and what that library is called. gather_trend uses them to pick a reference run,
 * keep the finished runs alike to it, build one point per run and pass the points to
 * library_steps. For a qvx_perf latency figure it also re-compares the runs either side of each
 * step from their stored histograms, and histogram_step_text formats that result for one step.
 */
#include "trend_query.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "error.h"
#include "stats.h"

namespace qvx::history {

using driver::StoredRun;

bool matches(const StoredRun& r, const Filters& f)
{
    // The bare tool matches every subcommand of it, while "tool subcommand" matches only that
    // subcommand.
    if (!f.tool.empty() && r.tool != f.tool && r.tool + " " + r.subcommand != f.tool) return false;
    if (!f.lib.empty()) {
        const auto has = [&f](const driver::RunLibrary& l) {
            // Version and path match on any substring; the SHA-256 matches only as a prefix (rfind
            // from 0).
            return l.version.find(f.lib) != std::string::npos || l.path.find(f.lib) != std::string::npos ||
                   l.sha256.rfind(f.lib, 0) == 0;
        };
        // The run's own library fields are wrapped as a RunLibrary so that the same test covers
        // them and each entry of r.libraries.
        const driver::RunLibrary own{"A", r.library_path, r.library_sha256, r.library_version};
        if (!has(own) && std::none_of(r.libraries.begin(), r.libraries.end(), has)) return false;
    }
    if (!f.machine.empty() && r.machine.host != f.machine) return false;
    if (!f.since.empty() && r.date < f.since) return false;
    // Only as many leading characters of the run's date as until has are compared. So an until
    // shorter than a full date lets every run within that period pass.
    if (!f.until.empty() && r.date.compare(0, f.until.size(), f.until) > 0) return false;
    return true;
}

namespace {

bool has_part(const std::string& figure, const std::string& part)
{
    // A part counts only as a whole dot-separated element at the start or in the middle.
    // "ab.ratio" and "x.ab.verdict" match; "tab.p50" and a trailing "ab" do not.
    return figure.rfind(part + ".", 0) == 0 || figure.find("." + part + ".") != std::string::npos;
}

}  // namespace

std::string figure_library(const std::string& figure)
{
    // ab is tested before B, so a comparison figure is never taken for B's.
    if (has_part(figure, "ab")) return "A/B";
    if (has_part(figure, "B")) return "B";
    return "A";
}

std::string library_name(const std::string& version, const std::string& path)
{
    // The first word after any leading spaces (find gives npos on the last word, so substr runs to
    // the end). When the version is empty or all spaces, the file name after the last '/' is used,
    // or the whole path when it has no '/'.
    const size_t start = version.find_first_not_of(' ');
    if (start != std::string::npos) return version.substr(start, version.find(' ', start) - start);
    return path.substr(path.rfind('/') + 1);
}

namespace {

// The calls of a stored histogram series, each at the fraction where of the
// way through its bin (0 its lower edge, 1 its upper).
std::vector<double> histogram_calls(const StoredRun& run, const std::string& series, double where)
{
    std::vector<double> calls;
    // Each bin adds count copies of one position within it, and a negative count adds none. Bins
    // with a non-empty point are left out.
    for (const driver::HistogramBin& b : run.histogram)
        if (b.series == series && b.point.empty())
            calls.insert(calls.end(), static_cast<size_t>(std::max<int64_t>(0, b.count)),
                         b.lower_ms + where * (b.upper_ms - b.lower_ms));
    return calls;
}

bool is_latency(const std::string& figure)
{
    const std::string last = figure.substr(figure.rfind('.') + 1);
    return last == "p50" || last == "p90" || last == "p95" || last == "p99" || last == "mean_ms";
}

}  // namespace

TrendSeries gather_trend(driver::ResultsDb& db, const TrendRequest& q)
{
    TrendSeries t;
    t.figure = q.figure;
    std::map<std::string, double> values;
    // Runs absent from this map lack the figure and are dropped below.
    for (const auto& [id, v] : db.figure(q.figure)) values[id] = v;
    // The runs that finished and have the figure, oldest first; the
    // reference (the newest, or q.run) picks the settings and machine.
    std::vector<StoredRun> runs;
    for (StoredRun& r : db.runs())
        if (r.exit_status == 0 && values.count(r.id) != 0 && matches(r, q.filters)) runs.push_back(std::move(r));
    if (runs.empty()) throw driver::Error("no finished run has the figure " + q.figure);
    // ref points into runs, and runs is not resized afterwards, so the pointer stays valid.
    const StoredRun* ref = &runs.back();
    if (!q.run.empty()) {
        // db.run resolves q.run, which may be an id or its first digits. The run must also be
        // among the finished runs kept above.
        const StoredRun picked = db.run(q.run);
        const auto it = std::find_if(runs.begin(), runs.end(), [&](const StoredRun& r) { return r.id == picked.id; });
        if (it == runs.end()) throw driver::Error("run " + picked.id + " did not finish or has no figure " + q.figure);
        ref = &*it;
    }
    t.reference = *ref;

    const std::string which = figure_library(q.figure);
    // The name of the library the figure is of (A's for the pair).
    const auto name_of = [&which](const StoredRun& r) {
        const driver::RunLibrary* b = which == "B" ? r.library("B") : nullptr;
        return b != nullptr ? library_name(b->version, b->path) : library_name(r.library_version, r.library_path);
    };
    const std::string name = q.same_name ? name_of(*ref) : "";
    for (const StoredRun& r : runs) {
        // Compares addresses within the same vector, so the loop stops at the first run placed
        // after the reference.
        if (q.until_reference && &r > ref) break;
        // The reference always passes its own test, so it is always a point unless the same_name
        // test drops it.
        if (r.tool != ref->tool || r.subcommand != ref->subcommand || r.settings != ref->settings ||
            r.machine.host != ref->machine.host)
            continue;
        std::string sha = r.library_sha256, version = r.library_version;
        if (which != "A") {
            const driver::RunLibrary* b = r.library("B");
            const std::string b_sha = b == nullptr ? "" : b->sha256;
            const std::string b_version = b == nullptr ? "(B not stored)" : b->version;
            // For A/B figures the pair changes when either library changes. A run without B gives
            // "shaA/".
            sha = which == "B" ? b_sha : sha + "/" + b_sha;
            version = which == "B" ? b_version : version + " vs " + b_version;
        }
        if (q.same_name && name_of(r) != name) continue;
        t.points.push_back({r.id, r.date, sha, values[r.id]});
        t.versions.push_back(version);
    }
    // An explicit better takes precedence; any value other than "higher" counts as lower.
    t.better = q.better.empty() ? better_for(q.figure) : q.better == "higher" ? Better::higher : Better::lower;
    t.steps = library_steps(t.points, t.better, q.min_runs);
    // The histograms are per library, so this applies only to one library's latency (A or B), not
    // to the pair.
    if (ref->tool == "qvx_perf" && which != "A/B" && is_latency(q.figure))
        for (const Step& s : t.steps) {
            // s.at is never 0, because the first segment has no step. So s.at - 1 is the old
            // library's last run.
            const StoredRun before = db.run(t.points[s.at - 1].run_id), after = db.run(t.points[s.at].run_id);
            // The position within the bin does not affect emptiness, so 0 serves only as a check.
            if (histogram_calls(before, which, 0).empty() || histogram_calls(after, which, 0).empty()) continue;
            // A call is known only to lie in its bin: the estimate takes bins'
            // middles, the interval's ends the bins' edges that push the
            // ratio furthest, so it never claims more than the bins tell.
            const auto ratio = [&](double old_at, double new_at, int resamples) {
                return driver::bootstrap_median_ratio(histogram_calls(before, which, old_at),
                                                      histogram_calls(after, which, new_at), resamples, 1, 0.95);
            };
            try {
                // The estimate puts calls at their bins' middles with one resample. low pairs old
                // calls at upper edges with new calls at lower edges, the smallest ratio the bins
                // allow, and high does the reverse. Both bounds use 1000 resamples with seed 1.
                t.histogram_steps.push_back({s.at, ratio(0.5, 0.5, 1).ratio, ratio(1, 0, 1000).low, ratio(0, 1, 1000).high});
            } catch (const driver::Error&) {
                // a median of 0 ms: no ratio to give
            }
        }
    return t;
}

std::string histogram_step_text(const TrendSeries& t, size_t at)
{
    // At most one entry per step, so the first match is the only one.
    for (const HistogramStep& h : t.histogram_steps)
        if (h.at == at) {
            char s[160];
            std::snprintf(s, sizeof s, "runs either side by their histograms: median x%.4g [%.4g, %.4g] (95 %%)", h.ratio,
                          h.low, h.high);
            return s;
        }
    return "";
}

}  // namespace qvx::history
