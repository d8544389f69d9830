/*
 * Writes the HTML page of one qvx_eval run from its stored record and the JSON figures its
 * subcommand produced. write_page opens with a verdict or check-count banner, adds the shared run
 * sections, then hands off by subcommand to one of four body builders, each reading that
 * subcommand's named report fields into tables, paragraphs, banners and heatmaps. The small
 * helpers turn JSON values into text so that a missing or non-numeric field gives NaN or 0 instead
 * of throwing. A report that is null or empty gets a single failure paragraph, and a subcommand
 * outside the four gets no body.
 */
#include "page.h"

#include <cmath>
#include <vector>

#include "cli.h"
#include "html.h"
#include "plot.h"
#include "plot_confusion.h"
#include "run_page.h"

namespace qvx_eval {

namespace {

using json = nlohmann::ordered_json;
using qvx::report::cell_text;
using qvx::report::Column;
using qvx::report::Mark;
using qvx::report::Page;
using qvx::report::Table;

// Two heatmaps side by side fill the page's width.
const int kPageHeatmapWidth = 640, kPageHeatmapHeight = 500;

// Any non-numeric value, null included, becomes NaN before formatting.
double value(const json& v) { return v.is_number() ? v.get<double>() : NAN; }
std::string fixed(const json& v, int decimals) { return qvx::report::number(value(v), decimals); }
// A share (0 .. 1) as a percentage with one decimal.
std::string percent(const json& v) { return qvx::report::number(value(v) * 100, 1); }
// A missing or non-numeric count reads as 0, so such a field never marks a row bad.
long count(const json& v) { return v.is_number() ? v.get<long>() : 0; }

// At most show entries of a list of file names as one line.
std::string some_files(const json& files, size_t show = 10)
{
    std::string s;
    // Example: twelve names with show 10 give the first ten joined by commas, then ", ... (12 in
    // all)".
    for (size_t k = 0; k < files.size() && k < show; ++k) s += (k ? ", " : "") + cell_text(files[k]);
    if (files.size() > show) s += ", ... (" + std::to_string(files.size()) + " in all)";
    return s;
}

void conform_body(Page& page, const json& r)
{
    page.section("Checks");
    page.paragraph("On the images of " + cell_text(r["images"]));
    Table t({{"check", "", false}, {"result", "", false}, {"detail", "", false}, {"time", "s", true}});
    for (const json& c : r["checks"]) {
        const std::string result = cell_text(c["result"]);
        // Rows marked bad on fail and as a note on skip; any other result is left unmarked.
        t.row({cell_text(c["name"]), result, cell_text(c["detail"]), fixed(c["seconds"], 3)},
              result == "fail" ? Mark::bad : result == "skip" ? Mark::note : Mark::none);
    }
    page.table(t);
}

// A banner for answers that break the header's promises (r's
// "broken_answers", when it has one and it names a first one).
void broken_banner(Page& page, const json& r, const std::string& whose)
{
    // The contains test comes first, so the lookup of "first" runs only on an object that has
    // broken_answers; no banner without a first example.
    if (!r.contains("broken_answers") || !r["broken_answers"]["first"].is_string()) return;
    const json& b = r["broken_answers"];
    page.banner(whose + " break the header's promises: " + cell_text(b["indices"]) + " indices out of range, " +
                cell_text(b["scores"]) + " scores outside 0..1, " + cell_text(b["features"]) +
                " features not finite (first: " + cell_text(b["first"]) + ")");
}

void accuracy_body(Page& page, const json& r)
{
    // The early-end and broken-answer banners go before the first section, where they are seen
    // first.
    if (!r["ended_early"].is_null()) page.banner("The run ended early: " + cell_text(r["ended_early"]));
    broken_banner(page, r, "The answers");
    page.section("Answers");
    // unreadable and refused are lists here, shown by their length.
    page.paragraph("Labels " + cell_text(r["labels"]) + ": " + cell_text(r["rows"]) + " rows, " + cell_text(r["scored"]) +
                   " scored, " + std::to_string(r["unreadable"].size()) + " unreadable, " +
                   std::to_string(r["refused"].size()) + " refused");
    Table t({{"attribute", "", false},
             {"labelled", "", true},
             {"correct", "", true},
             {"accuracy", "%", true},
             {"coverage", "%", true},
             {"accuracy covered", "%", true},
             {"score right", "mean", true},
             {"score wrong", "mean", true},
             {"invalid", "", true}},
            "Accuracy per attribute, in images: answers equal to the label, of the labelled images; covered: answers "
            "other than \"not determined\"; invalid: answers out of range");
    // An attribute with any out-of-range answers is marked bad.
    for (const json& a : r["attributes"])
        t.row({cell_text(a["name"]), cell_text(a["labelled"]), cell_text(a["correct"]), percent(a["accuracy"]),
               percent(a["coverage"]), percent(a["accuracy_covered"]), fixed(a["mean_score_right"], 3),
               fixed(a["mean_score_wrong"], 3), cell_text(a["invalid"])},
              count(a["invalid"]) > 0 ? Mark::bad : Mark::none);
    page.table(t);
    const json& reid = r["reid"];
    // The re-identification table appears only when the report carries reid figures.
    if (!reid.is_null()) {
        Table q({{"queries", "", true}, {"gallery", "", true}, {"unusable features", "", true}, {"rank-1", "%", true},
                 {"rank-5", "%", true}, {"mAP", "%", true}},
                "Re-identification by the appearance feature");
        q.row({cell_text(reid["queries"]), cell_text(reid["gallery"]), cell_text(reid["unusable_features"]),
               percent(reid["rank1"]), percent(reid["rank5"]), percent(reid["map"])});
        page.table(q);
    }
    // Without attributes there is no Confusion section at all.
    if (r["attributes"].empty()) return;
    page.section("Confusion");
    for (const json& a : r["attributes"]) {
        // These typed reads need each attribute to carry classes, confusion, name and labelled of
        // these shapes; nlohmann::json throws on a mismatch.
        const std::vector<std::string> classes = a["classes"].get<std::vector<std::string>>();
        const std::vector<std::vector<int>> confusion = a["confusion"].get<std::vector<std::vector<int>>>();
        const std::string name = a["name"].get<std::string>();
        const int labelled = a["labelled"].get<int>();
        // The lambda builds the heatmap script for the SVG output name it is given, at the width
        // that fits two heatmaps per row.
        page.figure(qvx::driver::gnuplot_svg([&](const std::string& svg) {
                        return qvx::report::page_plot_font(
                            confusion_script(name, classes, labelled, confusion, svg, kPageHeatmapWidth, kPageHeatmapHeight));
                    }),
                    name + ": rows are the labelled class, columns the answer; each cell's shade is its share of the row",
                    true);
    }
}

void record_body(Page& page, const json& r)
{
    page.section("Answers recorded");
    if (!r["stopped"].is_null()) page.banner("The recording stopped: " + cell_text(r["stopped"]));
    broken_banner(page, r, "The answers");
    Table t({{"images", "", true}, {"answered", "", true}, {"refused", "", true}, {"undecodable", "", true},
             {"time", "s", true}, {"answers file", "", false}});
    t.row({cell_text(r["images"]), cell_text(r["answered"]), cell_text(r["refused"]), cell_text(r["undecodable"]),
           fixed(r["seconds"], 2), cell_text(r["out"])},
          count(r["refused"]) > 0 ? Mark::bad : Mark::none);
    page.table(t);
}

void compare_body(Page& page, const json& r)
{
    page.section("Recordings");
    // Each side gets its own banner, checked independently.
    broken_banner(page, r["a"], "A's answers");
    broken_banner(page, r["b"], "B's answers");
    Table who({{"", "", false}, {"library", "", false}, {"version", "", false}, {"SHA-256", "", false}, {"call", "", false},
               {"recorded", "", false}, {"images", "", true}});
    for (const char* side : {"a", "b"}) {
        const json& x = r[side];
        // A side whose recording stopped is marked bad.
        who.row({side[0] == 'a' ? "A" : "B", cell_text(x["library"]["path"]), cell_text(x["library"]["version"]),
                 cell_text(x["library"]["sha256"]),
                 cell_text(x["call"]) + (cell_text(x["call"]) == "qvx_batch" ? " of " + cell_text(x["batch"]) : ""),
                 cell_text(x["date"]) + " on " + cell_text(x["machine"]["host"]), cell_text(x["images"])},
                x["stopped"].is_null() ? Mark::none : Mark::bad);
    }
    page.table(who);
    page.paragraph("Images: " + cell_text(r["in_both"]) + " in both, " + cell_text(r["answered_by_both"]) +
                   " answered by both, " + std::to_string(r["statuses"].size()) + " with another status, " +
                   std::to_string(r["changed_images"].size()) + " changed since recorded, " +
                   std::to_string(r["only_a"].size()) + " only in A, " + std::to_string(r["only_b"].size()) +
                   " only in B. Tolerances: feature cosine at least " + cell_text(r["tolerances"]["min_cosine"]) +
                   ", |score difference| at most " + cell_text(r["tolerances"]["max_score_diff"]) + ".");
    for (const json& reason : r["reasons"]) page.paragraph("Why: " + cell_text(reason));

    page.section("Answers per position");
    const long both = count(r["answered_by_both"]);
    Table t({{"position", "", false}, {"agree", "images", true}, {"agreement", "%", true}, {"changed", "images", true},
             {"max |Δscore|", "", true}, {"mean |Δscore|", "", true}, {"p99 |Δscore|", "", true},
             {"largest at", "", false}});
    for (const json& p : r["positions"]) {
        // Changed is counted from images both answered. Example: 1000 answered by both and 990
        // agreeing give 10 changed, which marks the row bad.
        const long changed = both - count(p["agree"]);
        const json& d = p["score_diff"];
        t.row({cell_text(p["name"]), cell_text(p["agree"]), percent(p["agreement"]), std::to_string(changed),
               fixed(d["max"], 4), fixed(d["mean"], 4), fixed(d["p99"], 4), d["max_file"].is_null() ? "" : cell_text(d["max_file"])},
              changed > 0 ? Mark::bad : Mark::none);
    }
    page.table(t);
    Table changes({{"position", "", false}, {"A's class", "", false}, {"B's class", "", false}, {"images", "", true}},
                  "Changed answers");
    for (const json& p : r["positions"])
        for (const json& c : p["changes"])
            changes.row({cell_text(p["name"]), cell_text(c["a_class"]), cell_text(c["b_class"]), cell_text(c["images"])});
    // Rows are collected over all positions first, and the table is shown only if any exist.
    if (changes.rows() > 0) page.table(changes);

    const json& f = r["features"];
    Table feat({{"cosine min", "", true}, {"cosine p1", "", true}, {"cosine median", "", true},
                {"zero or non-finite", "images", true}, {"same nearest neighbour", "%", true}},
               "Features: cosine similarity of A's and B's feature of each image");
    feat.row({fixed(f["cosine_min"], 6), fixed(f["cosine_p1"], 6), fixed(f["cosine_median"], 6), cell_text(f["unusable"]),
              percent(f["nn_agreement"]) + " (" + cell_text(f["nn_agree"]) + " of " + cell_text(f["nn_images"]) + ")"});
    page.table(feat);

    if (!r["statuses"].empty()) {
        Table st({{"image", "", false}, {"A", "", false}, {"B", "", false}}, "Statuses that differ");
        for (const json& s : r["statuses"]) st.row({cell_text(s["file"]), cell_text(s["a"]), cell_text(s["b"])}, Mark::bad);
        page.table(st);
    }
    // Each file list is shown only when non-empty, at most ten names per line.
    for (const auto& [key, title] : {std::pair<const char*, const char*>{"changed_images", "Changed since recorded (skipped)"},
                                     {"only_a", "Only in A"}, {"only_b", "Only in B"}})
        if (!r[key].empty()) page.paragraph(std::string(title) + ": " + some_files(r[key]));
    for (const auto& [key, title] : {std::pair<const char*, const char*>{"worst_by_agreement", "Images with the fewest agreeing positions"},
                                     {"worst_by_cosine", "Images with the lowest feature cosine"}}) {
        // Either worst-images table is skipped when its list is empty.
        if (r[key].empty()) continue;
        Table w({{"image", "", false}, {"agree", "of 14", true}, {"cosine", "", true}, {"max |Δscore|", "", true},
                 {"changed positions", "", false}},
                title);
        for (const json& d : r[key])
            w.row({cell_text(d["file"]), cell_text(d["agree"]), fixed(d["cosine"], 6), fixed(d["max_score_diff"], 4),
                   some_files(d["changed"], 14)});
        page.table(w);
    }
}

}  // namespace

void write_page(const std::string& path, const qvx::driver::StoredRun& stored, const json& report)
{
    Page page("qvx_eval " + stored.subcommand + ", " + stored.date);
    // Only a non-empty object counts as figures; null from a failed run, or an empty object, falls
    // through to the failure paragraph.
    const bool figures = report.is_object() && !report.empty();
    // What a reader looks for first.
    if (stored.subcommand == "compare" && figures)
        page.banner("Verdict: " + cell_text(report["verdict"]), !(report["same"].is_boolean() && report["same"].get<bool>()));
    if (stored.subcommand == "conform" && figures)
        page.banner(std::to_string(report["checks"].size()) + " checks: " + cell_text(report["passed"]) + " passed, " +
                        cell_text(report["failed"]) + " failed, " + cell_text(report["skipped"]) + " skipped",
                    count(report["failed"]) > 0);
    // The shared run sections sit between the headline banners and the subcommand's body.
    qvx::report::run_sections(page, stored);
    if (figures) {
        if (stored.subcommand == "conform") conform_body(page, report);
        else if (stored.subcommand == "accuracy") accuracy_body(page, report);
        else if (stored.subcommand == "record") record_body(page, report);
        else if (stored.subcommand == "compare") compare_body(page, report);
    } else {
        page.paragraph("The run failed before it had figures.");
    }
    page.footer("Written by qvx_eval " + std::string(qvx::cli::project_version()) + " (revision " +
                qvx::cli::source_revision() + "). One file: no scripts, no external files.");
    page.write(path, "--html");
}

}  // namespace qvx_eval
