// qvx_eval: checks a libquorvix.so against the promises of its header
// (conform), measures its answers on a labelled image set (accuracy), records
// its answers on a set of images (record) and checks another build against
// them (compare).
//
// Exit status: 0 success; 1 a check failed, or the run failed (library not
// loadable, qvx_init refused, a call refused, an answer out of range); 2 bad
// usage or an unusable input file.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <limits>
#include <memory>
#include <set>

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "accuracy.h"
#include "compare.h"
#include "cli.h"
#include "conform.h"
#include "error.h"
#include "images.h"
#include "isolate.h"
#include "labels.h"
#include "library.h"
#include "output.h"
#include "page.h"
#include "plot_confusion.h"
#include "record.h"
#include "rows_worker.h"
#include "results_db.h"
#include "stop.h"

namespace {

using namespace qvx_eval;
using qvx::driver::Library;

using qvx::cli::kExitFailed;
// Thrown for bad usage or an unusable input file: exit 2.
using qvx::cli::UsageError;
using qvx::driver::StoredRun;

// The keys a report starts with: what wrote it, where and when (the run's
// start), and the library by path, SHA-256 and version (set_library first).
const char* const kHeadKeys[] = {"schema", "schema_version", "tool_version", "tool_revision", "date", "machine", "library"};

// Builds the head in the order of kHeadKeys from what begin_run and set_library stored. Its keys
// must stay the same set as kHeadKeys, because add_report_figures erases exactly those to leave
// only the figures.
nlohmann::ordered_json report_head(const std::string& schema, const StoredRun& stored)
{
    const qvx::driver::Machine& m = stored.machine;
    return {{"schema", schema},
            {"schema_version", 1},
            {"tool_version", qvx::cli::project_version()},
            {"tool_revision", qvx::cli::source_revision()},
            {"date", stored.date},
            {"machine", {{"host", m.host}, {"cpu_model", m.cpu_model}, {"cores", m.cores}, {"kernel", m.kernel}}},
            {"library", {{"path", stored.library_path}, {"sha256", stored.library_sha256}, {"version", stored.library_version}}}};
}

// The figures of a JSON report, without its head.
void add_report_figures(StoredRun& stored, nlohmann::ordered_json report, const std::vector<std::string>& texts)
{
    // report is taken by value, so erasing the head here leaves the caller's report, which is
    // still written as JSON and shown on the page, whole.
    for (const char* key : kHeadKeys) report.erase(key);
    qvx::driver::add_json_figures(stored, "", report, texts);
}

void write_json(const std::string& path, const nlohmann::ordered_json& j)
{
    // The JSON is indented by 2 and ends with a newline; "--json" names the option in any message
    // from write_whole.
    qvx::driver::write_whole(path, "--json", [&](std::ostream& out) { out << qvx::driver::json_text(j, 2) << "\n"; });
}

// Refuses (exit 2) an output that cannot be used or names an input.
void check_outputs(const std::vector<qvx::driver::NamedPath>& outputs, const std::vector<qvx::driver::NamedPath>& inputs)
{
    // An empty string means every output is usable; otherwise the text is the reason, and the run
    // ends with exit 2 before anything is computed.
    const std::string refused = qvx::driver::refuse_outputs(outputs, inputs);
    if (!refused.empty()) throw UsageError(refused);
}

// Refuses (exit 1) a run whose decoded images would not fit in memory.
void check_memory(uint64_t bytes, const std::string& what)
{
    // An empty shortfall means the bytes fit in the available memory. Error ends the run through
    // main's failed handler, so the run is still stored.
    const std::string short_of = qvx::driver::memory_shortfall(bytes, qvx::driver::available_memory(), what);
    if (!short_of.empty()) throw qvx::driver::Error(short_of);
}

// ---- conform -----------------------------------------------------------------

struct ConformOptions {
    std::string lib, images, json, html;
    std::vector<std::string> skip;
    // Seconds per check; each check gets its own limit, not the run as a whole.
    double timeout = 300;
    bool in_process = false, list = false;
};

int run_conform(const ConformOptions& o, StoredRun& stored, nlohmann::ordered_json& page)
{
    // The order of this list is the order the checks run and are printed in.
    const auto& checks = conformance_checks();
    if (o.list) {
        // --list returns before any image is read or any library is looked for.
        for (const Check& c : checks) std::cout << std::left << std::setw(22) << c.name << c.summary << "\n";
        return 0;
    }
    std::set<std::string> skip;
    for (const std::string& name : o.skip) {
        // An unknown name is bad usage; the message lists every check name so the user can correct
        // it.
        if (find_check(name) == nullptr) {
            std::string names;
            for (const Check& c : checks) names += std::string(names.empty() ? "" : ", ") + c.name;
            throw UsageError("--skip: no check called '" + name + "' (checks: " + names + ")");
        }
        skip.insert(name);
    }

    CheckInput input;
    // Without --images, the committed images are the ones in the folder of committed_image_path.
    const std::string dir =
        o.images.empty() ? std::filesystem::path(qvx::driver::committed_image_path()).parent_path().string() : o.images;
    std::vector<std::string> files;
    try {
        files = qvx::driver::list_directory(dir);
    } catch (const qvx::driver::Error& e) {
        // A folder that cannot be listed is bad input (exit 2), not a failed run.
        throw UsageError(e.what());
    }
    std::vector<qvx::driver::NamedPath> inputs;
    uint64_t bytes = 0;
    for (const std::string& f : files) {
        if (!image_file_name(f)) continue;  // manifests and notes beside the images
        qvx::driver::ImageSize size;
        std::string error;
        if (!qvx::driver::probe_image(f, size, error)) continue;  // named when decoding below
        inputs.push_back({f, "--images"});
        // Only images that probe are summed, giving the decoded size of each image that decoding
        // below can keep.
        bytes += size.decoded_bytes();
    }
    // The library is found here, and loaded only where it is called.
    const std::string lib_file = o.lib.empty() ? Library::find_default() : o.lib;
    // When find_default finds nothing, no library path joins the inputs; loading it later reports
    // that problem.
    if (!lib_file.empty()) inputs.push_back({lib_file, "--lib"});
    // Outputs are checked against the images and the library before anything is decoded or loaded,
    // so a bad --json or --html path costs no work.
    check_outputs({{o.json, "--json"}, {o.html, "--html"}}, inputs);
    // page becomes an object only here, after the outputs passed; from now on main's write_page
    // writes an HTML page even if the run fails later.
    page = nlohmann::ordered_json::object();
    // Each image is kept decoded and as the packed copy the checks use.
    check_memory(2 * bytes, "the decoded images of " + dir);
    for (const std::string& f : files) {
        if (!image_file_name(f)) continue;
        cv::Mat image;
        std::string error;
        // An image that fails to decode is skipped with a message; one that decodes is kept under
        // its file name alone.
        if (qvx::driver::decode_image(f, image, error))
            input.committed.push_back(from_mat(image, std::filesystem::path(f).filename().string()));
        else
            std::cerr << "qvx_eval: " << error << " (skipped)\n";
    }
    // With no decodable image no check can run, so this is bad usage (exit 2).
    if (input.committed.empty()) throw UsageError("no decodable images in " + dir + " (see --images)");

    // Isolated, the library is loaded only in each check's worker process,
    // after its fork, so that a thread the library starts when it loads
    // cannot hold a lock across the fork. A first worker finds the file
    // (with the default search) and loads it once, to fail early.
    std::unique_ptr<Library> lib;
    std::string path;
    // Loaded in this process, lib stays alive until run_conform returns, so the library stays
    // loaded for every check.
    if (o.in_process) {
        lib = Library::open_or_default(o.lib);
        input.calls = lib->calls();
        path = lib->path();
    } else {
        const CheckResult loaded = run_isolated(
            [&]() -> CheckResult {
                try {
                    // The worker reports the path it resolved as its detail, so each later worker
                    // opens exactly that file instead of searching again.
                    return {Outcome::pass, Library::open_or_default(o.lib)->path()};
                } catch (const qvx::driver::Error& e) {
                    return {Outcome::skip, e.what()};  // does not load: said as it is
                }
            },
            o.timeout);
        // skip carries the library's own load error; fail means the loading worker crashed, ran
        // out of time or memory, exited or threw.
        if (loaded.outcome == Outcome::skip) throw qvx::driver::Error(loaded.detail);
        if (loaded.outcome == Outcome::fail)
            throw qvx::driver::Error("cannot load library " + (o.lib.empty() ? std::string(Library::kSoname) : o.lib) +
                                     ": its loading " + loaded.detail);
        path = loaded.detail;
    }
    // The check's body with the library loaded where it runs.
    const auto with_library = [&](const std::function<CheckResult(const CheckInput&)>& body) -> CheckResult {
        // In process, every check shares the calls loaded above. Otherwise each call forks a fresh
        // worker that opens the library itself, so one check's crash or leftover state cannot
        // reach the next.
        if (o.in_process) return body(input);
        return run_isolated(
            [&] {
                const std::unique_ptr<Library> here = Library::open(path);
                // The worker's CheckInput pairs the calls of the library loaded in that worker
                // with the images decoded before the fork.
                CheckInput in{here->calls(), input.committed};
                return body(in);
            },
            o.timeout);
    };
    // Asked in a worker too: a library that crashes here fails the version
    // check below instead of ending the run.
    const CheckResult v = with_library([](const CheckInput& in) -> CheckResult {
        // A null version text is shown as "(null)" rather than passed to printable.
        const char* text = in.calls.get_version();
        return {Outcome::pass, text != nullptr ? printable(text) : "(null)"};
    });
    // A failed version query does not stop the run; its reason becomes the version text that is
    // printed and stored.
    const std::string version = v.outcome == Outcome::pass ? v.detail : "(qvx_get_version failed: " + v.detail + ")";
    qvx::driver::set_library(stored, path, version);
    // The options that shape the result are stored with the run: the image folder, the skipped
    // checks, the timeout and the mode.
    stored.settings = qvx::driver::json_text(nlohmann::ordered_json{{"images", dir}, {"skip", o.skip}, {"timeout_s", o.timeout},
                                             {"in_process", o.in_process}});
    // Flushed so these lines are out before the first check starts, however long that check takes.
    std::cout << "library  " << path << "\n"
              << "version  " << version << "\n"
              << "images   " << dir << " (" << input.committed.size() << " decoded)\n\n"
              << std::flush;

    nlohmann::ordered_json report = report_head("qvx_eval conform", stored);
    report["images"] = dir;
    report["checks"] = nlohmann::ordered_json::array();
    int passed = 0, failed = 0, skipped = 0;
    bool init_failed = false;
    for (const Check& c : checks) {
        CheckResult r;
        const auto start = std::chrono::steady_clock::now();
        // --skip takes precedence over the init rule. An init check that is itself skipped leaves
        // init_failed false, so the checks that need a handle still run.
        if (skip.count(c.name) != 0) {
            r = {Outcome::skip, "skipped by --skip"};
        } else if (c.needs_handle && init_failed) {
            r = {Outcome::skip, "needs a handle, and the init check failed"};
        } else {
            r = with_library(c.run);
        }
        // Measured around with_library, so in a worker this includes forking and loading the
        // library as well as the check itself.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Only a failed init sets the flag, and only checks listed after it are affected, since
        // the list order is the run order.
        if (std::string(c.name) == "init" && r.outcome == Outcome::fail) init_failed = true;
        (r.outcome == Outcome::pass ? passed : r.outcome == Outcome::fail ? failed : skipped)++;
        // One line per check: the name padded to 22 columns, the outcome padded to 6, then the
        // detail.
        std::cout << std::left << std::setw(22) << c.name << std::setw(6) << outcome_name(r.outcome) << r.detail << "\n"
                  << std::flush;
        report["checks"].push_back({{"name", c.name}, {"result", outcome_name(r.outcome)}, {"detail", r.detail},
                                    {"seconds", seconds}});
    }
    std::cout << "\n" << checks.size() << " checks: " << passed << " passed, " << failed << " failed, " << skipped
              << " skipped\n";
    report["passed"] = passed;
    report["failed"] = failed;
    report["skipped"] = skipped;
    // The stored figures are the report without its head; result and detail are named as the keys
    // that hold text.
    add_report_figures(stored, report, {"result", "detail"});
    // The full report, head included, becomes the page so that the HTML shows the same figures as
    // the JSON.
    page = report;
    if (!o.json.empty()) write_json(o.json, report);
    // Skipped checks do not count against the run; any failed check gives kExitFailed.
    return failed == 0 ? 0 : kExitFailed;
}

// ---- accuracy ----------------------------------------------------------------

struct AccuracyOptions {
    std::string lib, labels, json, plot, html;
    // Accuracy runs in a worker by default; --no-isolation turns this off through a separate flag
    // in main.
    bool isolated = true;
    double call_timeout = 120;
    bool allow_outside = false;
};

// The heatmap files of --plot DIR, one per attribute column.
std::vector<qvx::driver::NamedPath> heatmap_files(const AccuracyOptions& o, const LabelSet& labels)
{
    std::vector<qvx::driver::NamedPath> files;
    if (o.plot.empty()) return files;
    for (int pos = 0; pos < kAttributes; ++pos)
        if (labels.has_column[pos])
            files.push_back({(std::filesystem::path(o.plot) / ("confusion_" + std::string(attribute_name(pos)) + ".png")).string(),
                             "--plot"});
    return files;
}

// --plot DIR itself is made when missing, its parent never.
void make_plot_directory(const std::string& dir)
{
    std::error_code ec;
    // An existing directory is used as it is, without any change.
    if (std::filesystem::is_directory(dir, ec)) return;
    // symlink_status also sees a dangling link or a plain file at dir, which is_directory does not
    // report as a directory.
    if (std::filesystem::exists(std::filesystem::symlink_status(dir, ec)))
        throw UsageError("--plot " + dir + ": is not a directory");
    const std::filesystem::path parent = std::filesystem::path(dir).parent_path();
    // Only the last component is created; a missing parent is refused instead of creating a chain
    // of folders.
    if (!parent.empty() && !std::filesystem::is_directory(parent, ec))
        throw UsageError("--plot " + dir + ": no directory " + parent.string() + " (none is created)");
    // create_directory returns false when dir already exists without an error, so a folder made at
    // the same moment by another process still counts as success.
    if (!std::filesystem::create_directory(dir, ec) && !std::filesystem::is_directory(dir))
        throw UsageError("--plot " + dir + ": cannot create the directory: " + ec.message());
}

// Reads and checks the labels, checks every output and the memory need, then lets answer_in_worker
// call the library on each row while the tally collects answers. The report, heatmaps and exit
// status come from the finished tally. Exit is 0 only if the run reached its end, scored at least
// one image, had no failed row, kept the header's promises and wrote every heatmap.
int run_accuracy(const AccuracyOptions& o, StoredRun& stored, nlohmann::ordered_json& page)
{
    LabelSet labels;
    try {
        labels = read_labels(o.labels, o.allow_outside);
    } catch (const LabelsError& e) {
        // A labels file that cannot be used is bad input (exit 2), not a failed run.
        throw UsageError(e.what());
    }

    // The library is found here, and loaded only where it is called.
    const std::string lib_file = o.lib.empty() ? Library::find_default() : o.lib;
    std::vector<qvx::driver::NamedPath> inputs = {{o.labels, "--labels"}};
    if (!lib_file.empty()) inputs.push_back({lib_file, "--lib"});
    uint64_t largest = 0;
    for (const LabelRow& row : labels.rows) {
        // Each image is named by labels file and line, so an output that names an image is refused
        // with the place the image was listed.
        inputs.push_back({row.path, o.labels + ":" + std::to_string(row.line) + ":"});
        qvx::driver::ImageSize size;
        std::string error;
        // An image that cannot be probed adds nothing to largest.
        if (qvx::driver::probe_image(row.path, size, error)) largest = std::max(largest, size.decoded_bytes());
    }
    // --plot DIR is made only once the JSON's path has passed.
    check_outputs({{o.json, "--json"}, {o.html, "--html"}}, inputs);
    if (!o.plot.empty()) make_plot_directory(o.plot);
    std::vector<qvx::driver::NamedPath> outputs = heatmap_files(o, labels);
    outputs.push_back({o.json, "--json"});
    outputs.push_back({o.html, "--html"});
    // The second check adds the heatmap files, now that their folder exists, so a heatmap that
    // would overwrite the labels file or an image is refused.
    check_outputs(outputs, inputs);
    page = nlohmann::ordered_json::object();
    // One image at a time, decoded and packed; every row's feature, kept,
    // normalised, and transposed for the ranking.
    const uint64_t features = labels.has_identity ? labels.rows.size() * uint64_t(QVF_FEATURE_SIZE) * 3 * sizeof(float) : 0;
    // Twice the largest image: decoded and packed copies of one image at a time.
    check_memory(2 * largest + features, "the largest decoded image and " + std::to_string(labels.rows.size()) + " features");

    AccuracyTally tally(labels);
    qvx::driver::WorkerSettings settings;
    settings.isolated = o.isolated;
    settings.call_timeout_s = o.call_timeout;
    // Only a worker run listens for the stop signal; in process a signal is left to its restored
    // handling.
    if (o.isolated) settings.stop = &qvx::driver::stop_signal();
    // The first callback prints the library once the worker knows its path and version; the second
    // adds each row's answer to the tally as it arrives.
    const RowsRun rows = answer_in_worker(
        o.lib, labels, settings,
        [](const std::string& path, const std::string& version) {
            std::cout << "library  " << path << "\n"
                      << "version  " << version << "\n"
                      << std::flush;
        },
        [&](const RowAnswer& a) { tally.add(a); });
    if (!rows.growth.empty()) std::cerr << "qvx_eval: warning: " << rows.growth << "\n";
    // A non-empty line without a successful init means the run ended before qvx_init answered, so
    // there is nothing to measure or write.
    if (!rows.line.empty() && !rows.initialised) {
        // Nothing was measured: nothing to write.
        std::cerr << "qvx_eval: " << rows.line << "\n";
        return kExitFailed;
    }
    // Here the worker reached qvx_init and it returned a refusing status.
    if (!rows.initialised) {
        std::cerr << "qvx_eval: qvx_init of " << rows.path << " returned " << rows.init_status << "\n";
        return kExitFailed;
    }
    // The library is recorded only after it initialised, with the path and version the worker
    // reported.
    qvx::driver::set_library(stored, rows.path, rows.version);
    stored.settings = qvx::driver::json_text(nlohmann::ordered_json{{"labels", o.labels}, {"allow_outside", o.allow_outside}});
    // rows.line, the reason the row run ended if it did, goes to finish, whose ended_early is
    // checked below.
    const AccuracyRun run = tally.finish(rows.line);
    print_accuracy(std::cout, run);

    nlohmann::ordered_json report = report_head("qvx_eval accuracy", stored);
    const nlohmann::ordered_json figures = accuracy_json(run);
    // The figures follow the head in the ordered report, so the head's keys stay first.
    for (const auto& item : figures.items()) report[item.key()] = item.value();
    add_report_figures(stored, report, {});
    page = report;
    // The JSON is written before the heatmaps, so a failing plot still leaves the report on disk.
    if (!o.json.empty()) write_json(o.json, report);

    bool plot_failed = false;
    if (!o.plot.empty()) {
        for (const AttributeFigures& a : run.attributes) {
            std::string error;
            const std::string png = (std::filesystem::path(o.plot) / ("confusion_" + std::string(attribute_name(a.position)) + ".png")).string();
            // A failed heatmap is reported and the loop goes on, so the other attributes still get
            // theirs.
            if (!plot_confusion(a.position, a.tally, png, error)) {
                std::cerr << "qvx_eval: " << error << "\n";
                plot_failed = true;
            }
        }
    }

    if (!run.ended_early.empty()) std::cerr << "qvx_eval: " << run.ended_early << "\n";
    if (run.scored == 0) std::cerr << "qvx_eval: no image was scored\n";
    if (!run.contract.clean()) std::cerr << "qvx_eval: the answers break the header's promises: " << run.contract.summary() << "\n";
    // A stopped or incomplete run, no scored image, any failed row, broken promises or a missing
    // heatmap each give kExitFailed.
    const bool ok = run.ended_early.empty() && run.scored > 0 && run.failed.empty() && run.contract.clean() && !plot_failed;
    return ok ? 0 : kExitFailed;
}

// ---- record and compare ---------------------------------------------------------

struct InputOptions {
    std::string images, labels;
    bool recursive = false;
    RecordOptions record;
};

// Gives record and compare their image list: either the file column of a labels file, relative to
// its folder, or the images found in a folder.
InputSet input_set(const InputOptions& o)
{
    if (!o.labels.empty()) {
        LabelSet labels;
        try {
            // Called without allow_outside, so record and compare refuse rows whose images are
            // outside the labels file's folder.
            labels = read_labels(o.labels);
        } catch (const LabelsError& e) {
            throw UsageError(e.what());
        }
        InputSet set;
        set.root = std::filesystem::path(o.labels).parent_path().string();
        // A labels file named without a folder has an empty parent; "." keeps root naming a
        // folder.
        if (set.root.empty()) set.root = ".";
        set.source = "labels " + o.labels;
        // The file column as written is kept, not the resolved path, since root is joined to it
        // wherever it is read.
        for (const LabelRow& row : labels.rows) set.files.push_back(row.file);
        return set;
    }
    try {
        InputSet set = images_in_directory(o.images, o.recursive);
        // A folder without images counts as bad usage rather than a failed run.
        if (set.files.empty()) throw UsageError("no image files (.jpg, .jpeg, .png, .bmp) in " + o.images);
        return set;
    } catch (const qvx::driver::Error& e) {
        throw UsageError(e.what());
    }
}

// What a record or compare run reads, for the refusal of an output that
// names one of them.
std::vector<qvx::driver::NamedPath> input_paths(const InputOptions& o, const InputSet* set,
                                                const std::vector<qvx::driver::NamedPath>& others)
{
    std::vector<qvx::driver::NamedPath> inputs = others;
    inputs.push_back({o.labels, "--labels"});
    if (set != nullptr)
        for (const std::string& f : set->files) inputs.push_back({(std::filesystem::path(set->root) / f).string(), "an image"});
    return inputs;
}

// The library is found here and loaded only in the worker that calls it.
Recording record_library(const std::string& path, const InputSet& inputs, const RecordOptions& o)
{
    // With no --lib, the message shows the library find_default would pick, while record itself
    // still gets the empty path.
    std::cerr << "qvx_eval: recording " << (path.empty() ? Library::find_default() : path) << " on "
              << inputs.files.size() << " images of " << inputs.source << "\n";
    Recording rec = record(path, inputs, o);
    for (const ImageAnswers& a : rec.images)
        if (!a.status) std::cerr << "qvx_eval: " << a.error << " (not analysed)\n";
    if (!rec.stopped.empty()) std::cerr << "qvx_eval: " << rec.stopped << "\n";
    return rec;
}

// Counts images the library answered with a non-zero status; images without a status, the
// undecodable ones, are not counted here.
int refused(const Recording& rec)
{
    int n = 0;
    // For example, statuses 0, 3, none and 1 give 2: the image without a status and the one with 0
    // add nothing.
    for (const ImageAnswers& a : rec.images) n += a.status && *a.status != 0;
    return n;
}

struct RecordCommand {
    std::string lib, out, html;
    InputOptions in;
};

// Records one library's answers on the chosen images into an answers file, stores the counts with
// the run and prints a summary. Exit is 0 only when the recording was not stopped and no image was
// refused.
int run_record(const RecordCommand& o, StoredRun& stored, nlohmann::ordered_json& page)
{
    const InputSet inputs = input_set(o.in);
    // The library and every image are inputs, so --out or --html cannot overwrite any of them.
    check_outputs({{o.out, "--out"}, {o.html, "--html"}}, input_paths(o.in, &inputs, {{o.lib, "--lib"}}));
    page = nlohmann::ordered_json::object();
    const auto start = std::chrono::steady_clock::now();
    const Recording rec = record_library(o.lib, inputs, o.in.record);
    // The answers are written even when the recording was stopped, so what was answered until then
    // is kept.
    write_answers(rec, o.out);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int unread = 0;
    // An image without a status could not be decoded.
    for (const ImageAnswers& a : rec.images) unread += !a.status;
    const int bad = refused(rec);
    qvx::driver::set_library(stored, rec.library.path, rec.library.version);
    stored.settings = qvx::driver::json_text(nlohmann::ordered_json{{"images", o.in.images}, {"labels", o.in.labels}, {"batch", o.in.record.batch},
                                             {"process", o.in.record.process}});
    stored.figures.push_back({"images", double(rec.images.size()), ""});
    stored.figures.push_back({"refused", double(bad), ""});
    stored.figures.push_back({"undecodable", double(unread), ""});
    stored.figures.push_back({"seconds", seconds, ""});
    const qvx::driver::ContractTally broken = broken_answers(rec);
    // answered is what remains after the undecodable and refused images: 100 images, 3 undecodable
    // and 2 refused give 95 answered.
    page = {{"out", o.out}, {"images", rec.images.size()}, {"answered", rec.images.size() - unread - bad}, {"refused", bad},
            {"undecodable", unread}, {"seconds", seconds},
            {"stopped", rec.stopped.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(rec.stopped)},
            {"broken_answers", qvx::driver::broken_answers_json(broken)}};
    std::cout << "library  " << rec.library.path << "\n"
              << "version  " << printable(rec.library.version) << "\n"
              << "sha256   " << rec.library.sha256 << "\n"
              << "images   " << inputs.source << ": " << rec.planned << " files, " << rec.call
              << (rec.call == "qvx_batch" ? " of " + std::to_string(rec.batch) : std::string()) << "\n";
    char secs[32];
    // The elapsed seconds are printed with two decimals.
    std::snprintf(secs, sizeof secs, "%.2f", seconds);
    std::cout << "recorded " << rec.images.size() << " images in " << secs << " s to " << o.out << ": "
              << rec.images.size() - unread - bad << " answered, " << bad << " refused, " << unread << " undecodable\n";
    if (!rec.stopped.empty()) std::cout << "stopped  " << rec.stopped << "\n";
    // Recorded as given, for compare to find; said so here.
    if (!broken.clean()) std::cout << "BROKEN ANSWERS: " << broken.summary() << "\n";
    // Broken answers alone do not change the exit status; only a stop or a refused image gives
    // kExitFailed.
    return rec.stopped.empty() && bad == 0 ? 0 : kExitFailed;
}

struct CompareCommand {
    std::vector<std::string> files, libs;
    std::string against, json, csv, html;
    InputOptions in;
    Tolerances tolerances;
    // At most this many of the worst images are listed in the printout and on the page.
    int show = 10;
};

Recording read_answers_file(const std::string& path)
{
    try {
        return read_answers(path);
    } catch (const AnswersFileError& e) {
        // An unreadable answers file is bad input, exit 2.
        throw UsageError(e.what());
    }
}

// Compares two recordings, taken from two answers files, from one file and a fresh recording of
// --lib, or from fresh recordings of two libraries. The comparison is stored, printed and written;
// exit is 0 only when the answers are the same within the tolerances and neither side was stopped.
int run_compare(const CompareCommand& o, StoredRun& stored, nlohmann::ordered_json& page)
{
    // Exactly one of the three forms must match; for example two files together with --lib match
    // none of them and are refused.
    const bool two_files = o.files.size() == 2 && o.libs.empty() && o.against.empty();
    const bool against = o.files.empty() && o.libs.size() == 1 && !o.against.empty();
    const bool two_libs = o.files.empty() && o.libs.size() == 2 && o.against.empty();
    if (!two_files && !against && !two_libs)
        throw UsageError("compare takes two answers files, or --against FILE --lib B, or --lib A --lib B with --images "
                         "or --labels");
    if (two_libs && o.in.images.empty() && o.in.labels.empty()) throw UsageError("--lib A --lib B needs --images DIR or --labels FILE");
    if (!two_libs && !o.in.labels.empty()) throw UsageError("--labels goes with --lib A --lib B");
    std::vector<qvx::driver::NamedPath> named = {{o.against, "--against"}};
    for (const std::string& f : o.files) named.push_back({f, "an answers file"});
    for (const std::string& l : o.libs) named.push_back({l, "--lib"});
    // Only two_libs lists its images before recording, so only there are the images part of the
    // inputs that the outputs are checked against.
    const std::optional<InputSet> set = two_libs ? std::optional<InputSet>(input_set(o.in)) : std::nullopt;
    check_outputs({{o.json, "--json"}, {o.csv, "--csv"}, {o.html, "--html"}}, input_paths(o.in, set ? &*set : nullptr, named));
    page = nlohmann::ordered_json::object();

    Recording a, b;
    if (two_files) {
        a = read_answers_file(o.files[0]);
        b = read_answers_file(o.files[1]);
    } else if (against) {
        a = read_answers_file(o.against);
        InputSet set;
        // Without --images, B is recorded on the folder stored in the answers file.
        set.root = o.in.images.empty() ? a.root : o.in.images;
        set.source = set.root + " (the images of " + o.against + ")";
        // B gets the same files as A, in A's order, so every image can be paired.
        for (const ImageAnswers& x : a.images) set.files.push_back(x.file);
        if (!std::filesystem::is_directory(set.root))
            throw UsageError("the images of " + o.against + " are not in " + set.root + " (see --images)");
        b = record_library(o.libs[0], set, o.in.record);
    } else {
        a = record_library(o.libs[0], *set, o.in.record);
        // When a stop signal arrived while A was being recorded, B is not recorded; b keeps only
        // its path and the reason, so the comparison and the report still run on what A gave.
        if (qvx::driver::stop_signal().load() == 0) {
            b = record_library(o.libs[1], *set, o.in.record);
        } else {
            b.library.path = o.libs[1];
            b.stopped = std::string("not recorded: stopped by ") + qvx::driver::stop_signal_name(qvx::driver::stop_signal());
        }
    }
    const Comparison c = compare(a, b, o.tolerances);
    // The run is stored under B, the library being checked; A appears only in the settings.
    qvx::driver::set_library(stored, b.library.path, b.library.version);
    stored.settings = qvx::driver::json_text(nlohmann::ordered_json{{"a", a.library.path}, {"min_cosine", o.tolerances.min_cosine},
                                             {"max_score_diff", o.tolerances.max_score_diff}});
    // The stored figures are built with 0 worst images listed, while the page and the JSON below
    // use --show.
    add_report_figures(stored, comparison_json(a, b, c, 0), {"verdict"});
    for (const std::string& file : c.changed_images)
        std::cerr << "qvx_eval: " << file << ": its pixels differ from those recorded (skipped)\n";
    print_comparison(std::cout, a, b, c, o.show);
    page = comparison_json(a, b, c, o.show);
    if (!o.json.empty()) write_json(o.json, page);
    if (!o.csv.empty()) qvx::driver::write_whole(o.csv, "--csv", [&](std::ostream& out) { write_comparison_csv(out, c); });
    const bool stopped = !a.stopped.empty() || !b.stopped.empty();
    // Different answers, or either side stopped, give kExitFailed.
    return c.same && !stopped ? 0 : kExitFailed;
}

// Adds the options that choose the images and how the library is called, shared by record and
// compare.
void add_input_options(CLI::App* cmd, InputOptions& o, bool labels_go_with_images)
{
    CLI::Option* images = cmd->add_option("--images", o.images, "Folder of images (sorted by name)")->type_name("DIR")->check(qvx::cli::existing_dir());
    CLI::Option* labels =
        cmd->add_option("--labels", o.labels, "Labels file: its file column names the images")->type_name("FILE.csv")->check(qvx::cli::existing_file());
    // With the flag set, --images and --labels cannot be given together; the two callers below
    // both pass true.
    if (labels_go_with_images) images->excludes(labels);
    cmd->add_flag("--recursive", o.recursive, "Take --images' subfolders too");
    // Between 1 and 20 images per qvx_batch call.
    cmd->add_option("--batch", o.record.batch, "Images per qvx_batch call")
        ->type_name("N")
        ->check(qvx::cli::whole_number(1, 20))
        ->capture_default_str();
    cmd->add_flag("--process", o.record.process, "One qvx_process call per image instead of qvx_batch");
    cmd->add_option("--call-timeout", o.record.call_timeout,
                    "Seconds one library call may take before the run is ended; 0: no limit")
        ->type_name("SECONDS")
        ->check(qvx::cli::number(0, std::numeric_limits<double>::infinity(), "seconds"))
        ->capture_default_str();
    // A callback, because the flag turns isolation off while the stored field says whether it is
    // on.
    cmd->add_flag_callback("--no-isolation", [&o] { o.record.isolated = false; },
                           "Call the library in this process (for debugging: a crash ends the tool)");
}

}  // namespace

int main(int argc, char** argv)
{
    // Caught from the start, so that a signal before the run is named.
    qvx::driver::catch_stop_signals();
    // The help text repeats the exit statuses given in the file's head.
    CLI::App app{"qvx_eval: checks a libquorvix.so against its contract (conform), measures its answers on "
                 "a labelled image set (accuracy), records its answers on a set of images (record) and compares "
                 "two builds' answers (compare). Exit status: 0 success, 1 a failed check or run or answers that "
                 "differ, 2 bad usage.",
                 "qvx_eval"};
    qvx::cli::add_version(app);
    // Exactly one subcommand, so the chains below can fall back to accuracy when no other
    // subcommand was parsed.
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "Print the help of every subcommand");

    ConformOptions co;
    CLI::App* conform = app.add_subcommand("conform", "Run the library through the promises of its header");
    conform->add_option("--lib", co.lib, "libquorvix.so to check (default: the one qvx_test loads)")
        ->type_name("PATH")
        ->check(qvx::cli::existing_file());
    std::string names;
    // The check names are listed in --skip's help, built from the same list run_conform checks
    // against.
    for (const Check& c : conformance_checks()) names += std::string(names.empty() ? "" : ", ") + c.name;
    conform->add_option("--skip", co.skip, "Skip the check NAME (repeatable); checks: " + names)->type_name("NAME");
    conform->add_option("--images", co.images,
                        "Folder of committed images to check on (default: data/QuorvixImageData of the source tree)")
        ->type_name("DIR")
        ->check(qvx::cli::existing_dir());
    conform->add_option("--timeout", co.timeout, "Seconds each check may take before it fails; 0: no limit")
        ->type_name("SECONDS")
        ->check(qvx::cli::number(0, std::numeric_limits<double>::infinity(), "seconds"))
        ->capture_default_str();
    conform->add_flag("--in-process,--no-isolation", co.in_process,
                      "Run the checks in this process, not one child process each (a crash then ends the run)");
    conform->add_flag("--list", co.list, "List the checks and exit");
    // One db string is shared by all subcommands; only the parsed one fills it.
    std::string db;
    const auto add_db = [&db](CLI::App* cmd) {
        cmd->add_option("--db", db, "Store the run in the results database FILE (made if missing; default: $QVX_DB)")
            ->type_name("FILE")
            ->check(qvx::cli::output_file());
    };
    add_db(conform);
    conform->add_option("--json", co.json, "Write a JSON report to FILE")->type_name("FILE")->check(qvx::cli::output_file());
    const auto add_html = [](CLI::App* cmd, std::string& path) {
        cmd->add_option("--html", path,
                        "Write one self-contained HTML page of the run to FILE (no scripts, no external files)")
            ->type_name("FILE")
            ->check(qvx::cli::output_file());
    };
    add_html(conform, co.html);

    AccuracyOptions ao;
    CLI::App* accuracy = app.add_subcommand("accuracy", "Measure the answers on a labelled image set");
    accuracy->add_option("--labels", ao.labels, "Labels file (CSV: file, attribute columns, optional identity)")
        ->type_name("FILE.csv")
        ->required()
        ->check(qvx::cli::existing_file());
    accuracy->add_option("--lib", ao.lib, "libquorvix.so to measure (default: the one qvx_test loads)")
        ->type_name("PATH")
        ->check(qvx::cli::existing_file());
    add_db(accuracy);
    accuracy->add_option("--json", ao.json, "Write a JSON report to FILE")->type_name("FILE")->check(qvx::cli::output_file());
    add_html(accuracy, ao.html);
    accuracy->add_option("--plot", ao.plot,
                         "Write one confusion-matrix heatmap PNG per attribute into DIR (made if missing; its parent "
                         "must exist)")
        ->type_name("DIR")
        ->check(qvx::cli::output_dir());
    accuracy->add_flag("--allow-outside", ao.allow_outside,
                       "Read images named by absolute paths or by paths that climb out of the labels file's folder");
    accuracy->add_option("--call-timeout", ao.call_timeout,
                         "Seconds one library call may take before the run is ended; 0: no limit")
        ->type_name("SECONDS")
        ->check(qvx::cli::number(0, std::numeric_limits<double>::infinity(), "seconds"))
        ->capture_default_str();
    // A separate flag that turns true when given; it is inverted into ao.isolated after parsing.
    bool accuracy_in_process = false;
    accuracy->add_flag("--no-isolation", accuracy_in_process,
                       "Call the library in this process, not in a worker process (a crash then ends the run)");

    RecordCommand rc;
    CLI::App* rec = app.add_subcommand("record", "Record what a library answers on a set of images into an answers file");
    rec->add_option("--lib", rc.lib, "libquorvix.so to record (default: the one qvx_test loads)")
        ->type_name("PATH")
        ->check(qvx::cli::existing_file());
    rec->add_option("--out", rc.out, "Answers file to write (SQLite)")->type_name("FILE")->required()->check(qvx::cli::output_file());
    add_input_options(rec, rc.in, true);
    add_db(rec);
    add_html(rec, rc.html);
    // images.empty() == labels.empty() is true both when neither option is given and when both
    // are.
    rec->callback([&] {
        if (rc.in.images.empty() == rc.in.labels.empty()) throw CLI::ValidationError("record needs --images DIR or --labels FILE");
    });

    CompareCommand cc;
    CLI::App* cmp = app.add_subcommand(
        "compare", "Compare two libraries' answers: two answers files, --against FILE --lib B, or --lib A --lib B");
    // Positional answers files for the two-file form of compare.
    cmp->add_option("files", cc.files, "Two answers files")->type_name("FILE")->check(qvx::cli::existing_file());
    cmp->add_option("--lib", cc.libs, "Library to run (A, then B)")->type_name("PATH")->check(qvx::cli::existing_file());
    cmp->add_option("--against", cc.against, "Answers file to check --lib against")->type_name("FILE")->check(qvx::cli::existing_file());
    add_input_options(cmp, cc.in, true);
    add_db(cmp);
    cmp->add_option("--min-cosine", cc.tolerances.min_cosine, "Lowest feature cosine that counts as the same answer")
        ->type_name("X")
        ->check(qvx::cli::number(-1.0, 1.0))
        ->capture_default_str();
    cmp->add_option("--max-score-diff", cc.tolerances.max_score_diff, "Largest |score difference| that counts as the same")
        ->type_name("X")
        ->check(qvx::cli::number(0))
        ->capture_default_str();
    cmp->add_option("--show", cc.show, "Worst images listed")->type_name("N")->check(qvx::cli::whole_number(0))->capture_default_str();
    cmp->add_option("--json", cc.json, "Write everything as JSON to FILE")->type_name("FILE")->check(qvx::cli::output_file());
    cmp->add_option("--csv", cc.csv, "Write one row per image to FILE")->type_name("FILE")->check(qvx::cli::output_file());
    add_html(cmp, cc.html);

    // parse returns a status to exit with right away, as after help or bad usage, or a negative
    // value to go on.
    const int parsed = qvx::cli::parse(app, argc, argv);
    if (parsed >= 0) return parsed;

    ao.isolated = !accuracy_in_process;
    // SIGINT and SIGTERM stop a run that calls the library in a worker:
    // what was answered until then is reported and written, exit 128 + the
    // signal. (conform's checks are short, each in a worker of its own.)
    const bool stoppable = rec->parsed() ? rc.in.record.isolated : cmp->parsed() ? cc.in.record.isolated
                                                                                 : !conform->parsed() && ao.isolated;
    // A signal caught between start-up and here ends the tool before any run is begun.
    if (const int stopped = qvx::driver::stopped_before_start("qvx_eval"); stopped >= 0) return stopped;
    // Only a stoppable run gets the stop flag; otherwise the signals get their earlier handling
    // back instead of waiting for a worker.
    if (stoppable)
        rc.in.record.stop = cc.in.record.stop = &qvx::driver::stop_signal();
    else
        qvx::driver::restore_stop_signals();
    // The results database gets the run however it ended, bad usage apart.
    const std::string sub = conform->parsed() ? "conform" : rec->parsed() ? "record" : cmp->parsed() ? "compare" : "accuracy";
    StoredRun stored = qvx::driver::begin_run("qvx_eval", sub);
    // A reference to the parsed subcommand's --html option, empty when no page was asked for.
    const std::string& html = conform->parsed() ? co.html : rec->parsed() ? rc.html : cmp->parsed() ? cc.html : ao.html;
    // The figures the page shows: an object once the outputs passed their
    // checks, the subcommand's report once it has one.
    nlohmann::ordered_json page;
    // No page is written when none was asked for or when the run failed before its outputs passed
    // their checks; a page that cannot be written turns the status into kExitFailed.
    const auto write_page = [&](int status) {
        if (html.empty() || !page.is_object()) return status;
        stored.exit_status = status;
        try {
            qvx_eval::write_page(html, stored, page);
        } catch (const std::exception& e) {
            std::cerr << "qvx_eval: " << e.what() << "\n";
            return kExitFailed;
        }
        return status;
    };
    // A run that threw is stored with its reason and exits with kExitFailed, after writing the
    // page if there is one.
    const auto failed = [&](const std::string& how) {
        std::cerr << "qvx_eval: " << how << "\n";
        stored.ended = how;
        return qvx::driver::finish_run(db, stored, write_page(kExitFailed));
    };
    try {
        int status = 0;
        if (conform->parsed()) status = run_conform(co, stored, page);
        else if (rec->parsed()) status = run_record(rc, stored, page);
        else if (cmp->parsed()) status = run_compare(cc, stored, page);
        else status = run_accuracy(ao, stored, page);
        const int sig = qvx::driver::stop_signal().load();
        // A run ended by a signal exits with 128 plus its number, so SIGINT gives 130.
        if (stoppable && sig != 0) status = 128 + sig;
        return qvx::driver::finish_run(db, stored, write_page(status));
    } catch (const UsageError& e) {
        // Bad usage returns without finish_run, so nothing goes to the results database or the
        // page.
        return qvx::cli::usage_error(app, e.what());
    } catch (const std::exception& e) {
        return failed(e.what());
    }
}
