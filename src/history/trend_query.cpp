#include "trend_query.h"

#include <algorithm>
#include <map>

#include "error.h"

namespace qvx::history {

using driver::StoredRun;

bool matches(const StoredRun& r, const Filters& f)
{
    if (!f.tool.empty() && r.tool != f.tool && r.tool + " " + r.subcommand != f.tool) return false;
    if (!f.lib.empty()) {
        const auto has = [&f](const driver::RunLibrary& l) {
            return l.version.find(f.lib) != std::string::npos || l.path.find(f.lib) != std::string::npos ||
                   l.sha256.rfind(f.lib, 0) == 0;
        };
        const driver::RunLibrary own{"A", r.library_path, r.library_sha256, r.library_version};
        if (!has(own) && std::none_of(r.libraries.begin(), r.libraries.end(), has)) return false;
    }
    if (!f.machine.empty() && r.machine.host != f.machine) return false;
    if (!f.since.empty() && r.date < f.since) return false;
    if (!f.until.empty() && r.date.compare(0, f.until.size(), f.until) > 0) return false;
    return true;
}

namespace {

bool has_part(const std::string& figure, const std::string& part)
{
    return figure.rfind(part + ".", 0) == 0 || figure.find("." + part + ".") != std::string::npos;
}

}  // namespace

std::string figure_library(const std::string& figure)
{
    if (has_part(figure, "ab")) return "A/B";
    if (has_part(figure, "B")) return "B";
    return "A";
}

TrendSeries gather_trend(driver::ResultsDb& db, const TrendRequest& q)
{
    TrendSeries t;
    t.figure = q.figure;
    std::map<std::string, double> values;
    for (const auto& [id, v] : db.figure(q.figure)) values[id] = v;
    // The runs that finished and have the figure, oldest first; the
    // reference (the newest, or q.run) picks the settings and machine.
    std::vector<StoredRun> runs;
    for (StoredRun& r : db.runs())
        if (r.exit_status == 0 && values.count(r.id) != 0 && matches(r, q.filters)) runs.push_back(std::move(r));
    if (runs.empty()) throw driver::Error("no finished run has the figure " + q.figure);
    const StoredRun* ref = &runs.back();
    if (!q.run.empty()) {
        const StoredRun picked = db.run(q.run);
        const auto it = std::find_if(runs.begin(), runs.end(), [&](const StoredRun& r) { return r.id == picked.id; });
        if (it == runs.end()) throw driver::Error("run " + picked.id + " did not finish or has no figure " + q.figure);
        ref = &*it;
    }
    t.reference = *ref;

    const std::string which = figure_library(q.figure);
    for (const StoredRun& r : runs) {
        if (r.tool != ref->tool || r.subcommand != ref->subcommand || r.settings != ref->settings ||
            r.machine.host != ref->machine.host)
            continue;
        std::string sha = r.library_sha256, version = r.library_version;
        if (which != "A") {
            const driver::RunLibrary* b = r.library("B");
            const std::string b_sha = b == nullptr ? "" : b->sha256;
            const std::string b_version = b == nullptr ? "(B not stored)" : b->version;
            sha = which == "B" ? b_sha : sha + "/" + b_sha;
            version = which == "B" ? b_version : version + " vs " + b_version;
        }
        t.points.push_back({r.id, r.date, sha, values[r.id]});
        t.versions.push_back(version);
    }
    t.better = q.better.empty() ? better_for(q.figure) : q.better == "higher" ? Better::higher : Better::lower;
    t.steps = library_steps(t.points, t.better, q.min_runs);
    return t;
}

}  // namespace qvx::history
