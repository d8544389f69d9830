// qvx_eval: checks a libquorvix.so against the promises of its header
// (conform), and measures its answers on a labelled image set (accuracy).
//
// Exit status: 0 success; 1 a check failed, or the run failed (library not
// loadable, qvx_init refused, a call refused, an answer out of range); 2 bad
// usage or an unusable input file.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <set>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "accuracy.h"
#include "conform.h"
#include "error.h"
#include "images.h"
#include "isolate.h"
#include "labels.h"
#include "library.h"
#include "plot_confusion.h"
#include "rows_worker.h"

namespace {

using namespace qvx_eval;
using qvx::driver::Library;

const int kExitFailed = 1;
const int kExitUsage = 2;

// Thrown for bad usage or an unusable input file: exit 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

nlohmann::ordered_json library_json(const std::string& path, const std::string& version)
{
    return {{"path", path}, {"version", version}};
}

void write_json(const std::string& path, const nlohmann::ordered_json& j)
{
    std::ofstream out(path);
    out << j.dump(2) << "\n";
    out.close();
    if (!out) throw UsageError("cannot write the JSON report " + path);
}

// True for the file names of images: .jpg, .jpeg, .png, .bmp in any case.
bool image_file_name(const std::string& path)
{
    std::string ext = std::filesystem::path(path).extension().string();
    for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".bmp";
}

// ---- conform -----------------------------------------------------------------

struct ConformOptions {
    std::string lib, images, json;
    std::vector<std::string> skip;
    double timeout = 300;
    bool in_process = false, list = false;
};

int run_conform(const ConformOptions& o)
{
    const auto& checks = conformance_checks();
    if (o.list) {
        for (const Check& c : checks) std::cout << std::left << std::setw(22) << c.name << c.summary << "\n";
        return 0;
    }
    std::set<std::string> skip;
    for (const std::string& name : o.skip) {
        if (find_check(name) == nullptr) {
            std::string names;
            for (const Check& c : checks) names += std::string(names.empty() ? "" : ", ") + c.name;
            throw UsageError("--skip: no check called '" + name + "' (checks: " + names + ")");
        }
        skip.insert(name);
    }

    CheckInput input;
    const std::string dir =
        o.images.empty() ? std::filesystem::path(qvx::driver::committed_image_path()).parent_path().string() : o.images;
    std::vector<std::string> files;
    try {
        files = qvx::driver::list_directory(dir);
    } catch (const qvx::driver::Error& e) {
        throw UsageError(e.what());
    }
    for (const std::string& f : files) {
        if (!image_file_name(f)) continue;  // manifests and notes beside the images
        cv::Mat image;
        std::string error;
        if (qvx::driver::decode_image(f, image, error))
            input.committed.push_back(from_mat(image, std::filesystem::path(f).filename().string()));
        else
            std::cerr << "qvx_eval: " << error << " (skipped)\n";
    }
    if (input.committed.empty()) throw UsageError("no decodable images in " + dir + " (see --images)");

    // Isolated, the library is loaded only in each check's worker process,
    // after its fork, so that a thread the library starts when it loads
    // cannot hold a lock across the fork. A first worker finds the file
    // (with the default search) and loads it once, to fail early.
    std::unique_ptr<Library> lib;
    std::string path;
    if (o.in_process) {
        lib = Library::open_or_default(o.lib);
        input.calls = lib->calls();
        path = lib->path();
    } else {
        const CheckResult loaded = run_isolated(
            [&]() -> CheckResult {
                try {
                    return {Outcome::pass, Library::open_or_default(o.lib)->path()};
                } catch (const qvx::driver::Error& e) {
                    return {Outcome::skip, e.what()};  // does not load: said as it is
                }
            },
            o.timeout);
        if (loaded.outcome == Outcome::skip) throw qvx::driver::Error(loaded.detail);
        if (loaded.outcome == Outcome::fail)
            throw qvx::driver::Error("cannot load library " + (o.lib.empty() ? std::string(Library::kSoname) : o.lib) +
                                     ": its loading " + loaded.detail);
        path = loaded.detail;
    }
    // The check's body with the library loaded where it runs.
    const auto with_library = [&](const std::function<CheckResult(const CheckInput&)>& body) -> CheckResult {
        if (o.in_process) return body(input);
        return run_isolated(
            [&] {
                const std::unique_ptr<Library> here = Library::open(path);
                CheckInput in{here->calls(), input.committed};
                return body(in);
            },
            o.timeout);
    };
    // Asked in a worker too: a library that crashes here fails the version
    // check below instead of ending the run.
    const CheckResult v = with_library([](const CheckInput& in) -> CheckResult {
        const char* text = in.calls.get_version();
        return {Outcome::pass, text != nullptr ? printable(text) : "(null)"};
    });
    const std::string version = v.outcome == Outcome::pass ? v.detail : "(qvx_get_version failed: " + v.detail + ")";
    std::cout << "library  " << path << "\n"
              << "version  " << version << "\n"
              << "images   " << dir << " (" << input.committed.size() << " decoded)\n\n"
              << std::flush;

    nlohmann::ordered_json report = {{"schema", "qvx_eval conform"}, {"schema_version", 1}, {"library", library_json(path, version)},
                             {"images", dir}, {"checks", nlohmann::ordered_json::array()}};
    int passed = 0, failed = 0, skipped = 0;
    bool init_failed = false;
    for (const Check& c : checks) {
        CheckResult r;
        const auto start = std::chrono::steady_clock::now();
        if (skip.count(c.name) != 0) {
            r = {Outcome::skip, "skipped by --skip"};
        } else if (c.needs_handle && init_failed) {
            r = {Outcome::skip, "needs a handle, and the init check failed"};
        } else {
            r = with_library(c.run);
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (std::string(c.name) == "init" && r.outcome == Outcome::fail) init_failed = true;
        (r.outcome == Outcome::pass ? passed : r.outcome == Outcome::fail ? failed : skipped)++;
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
    if (!o.json.empty()) write_json(o.json, report);
    return failed == 0 ? 0 : kExitFailed;
}

// ---- accuracy ----------------------------------------------------------------

struct AccuracyOptions {
    std::string lib, labels, json, plot;
    bool isolated = true;
    double call_timeout = 120;
};

int run_accuracy(const AccuracyOptions& o)
{
    LabelSet labels;
    try {
        labels = read_labels(o.labels);
    } catch (const LabelsError& e) {
        throw UsageError(e.what());
    }
    if (!o.plot.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(o.plot, ec);
        if (!std::filesystem::is_directory(o.plot)) throw UsageError("--plot: cannot create the directory " + o.plot);
    }

    AccuracyTally tally(labels);
    qvx::driver::WorkerSettings settings;
    settings.isolated = o.isolated;
    settings.call_timeout_s = o.call_timeout;
    const RowsRun rows = answer_in_worker(
        o.lib, labels, settings,
        [](const std::string& path, const std::string& version) {
            std::cout << "library  " << path << "\n"
                      << "version  " << version << "\n"
                      << std::flush;
        },
        [&](const RowAnswer& a) { tally.add(a); });
    if (!rows.growth.empty()) std::cerr << "qvx_eval: warning: " << rows.growth << "\n";
    if (!rows.line.empty() && !rows.initialised) {
        // Nothing was measured: nothing to write.
        std::cerr << "qvx_eval: " << rows.line << "\n";
        return kExitFailed;
    }
    if (!rows.initialised) {
        std::cerr << "qvx_eval: qvx_init of " << rows.path << " returned " << rows.init_status << "\n";
        return kExitFailed;
    }
    const AccuracyRun run = tally.finish(rows.line);
    print_accuracy(std::cout, run);

    int invalid = 0;
    for (const AttributeFigures& a : run.attributes) invalid += a.tally.invalid();
    nlohmann::ordered_json report = {{"schema", "qvx_eval accuracy"}, {"schema_version", 1},
                                     {"library", library_json(rows.path, rows.version)}};
    const nlohmann::ordered_json figures = accuracy_json(run);
    for (const auto& item : figures.items()) report[item.key()] = item.value();
    if (!o.json.empty()) write_json(o.json, report);

    bool plot_failed = false;
    if (!o.plot.empty()) {
        for (const AttributeFigures& a : run.attributes) {
            std::string error;
            const std::string png = (std::filesystem::path(o.plot) / ("confusion_" + std::string(attribute_name(a.position)) + ".png")).string();
            if (!plot_confusion(a.position, a.tally, png, error)) {
                std::cerr << "qvx_eval: " << error << "\n";
                plot_failed = true;
            }
        }
    }

    if (!run.ended_early.empty()) std::cerr << "qvx_eval: " << run.ended_early << "\n";
    if (run.scored == 0) std::cerr << "qvx_eval: no image was scored\n";
    if (invalid > 0) std::cerr << "qvx_eval: " << invalid << " answers had an index out of range\n";
    const bool ok = run.ended_early.empty() && run.scored > 0 && run.failed.empty() && invalid == 0 && !plot_failed;
    return ok ? 0 : kExitFailed;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"qvx_eval: checks a libquorvix.so against its contract (conform), and measures its answers on "
                 "a labelled image set (accuracy). Exit status: 0 success, 1 a failed check or run, 2 bad usage."};
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "Print the help of every subcommand");

    ConformOptions co;
    CLI::App* conform = app.add_subcommand("conform", "Run the library through the promises of its header");
    conform->add_option("--lib", co.lib, "libquorvix.so to check (default: the one qvx_test loads)")
        ->type_name("PATH")
        ->check(CLI::ExistingFile);
    std::string names;
    for (const Check& c : conformance_checks()) names += std::string(names.empty() ? "" : ", ") + c.name;
    conform->add_option("--skip", co.skip, "Skip the check NAME (repeatable); checks: " + names)->type_name("NAME");
    conform->add_option("--images", co.images,
                        "Folder of committed images to check on (default: data/QuorvixImageData of the source tree)")
        ->type_name("DIR");
    conform->add_option("--timeout", co.timeout, "Seconds each check may take before it fails; 0: no limit")
        ->type_name("SECONDS")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    conform->add_flag("--in-process,--no-isolation", co.in_process,
                      "Run the checks in this process, not one child process each (a crash then ends the run)");
    conform->add_flag("--list", co.list, "List the checks and exit");
    conform->add_option("--json", co.json, "Write a JSON report to FILE")->type_name("FILE");

    AccuracyOptions ao;
    CLI::App* accuracy = app.add_subcommand("accuracy", "Measure the answers on a labelled image set");
    accuracy->add_option("--labels", ao.labels, "Labels file (CSV: file, attribute columns, optional identity)")
        ->type_name("FILE.csv")
        ->required();
    accuracy->add_option("--lib", ao.lib, "libquorvix.so to measure (default: the one qvx_test loads)")
        ->type_name("PATH")
        ->check(CLI::ExistingFile);
    accuracy->add_option("--json", ao.json, "Write a JSON report to FILE")->type_name("FILE");
    accuracy->add_option("--call-timeout", ao.call_timeout,
                         "Seconds one library call may take before the run is ended; 0: no limit")
        ->type_name("SECONDS")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    bool accuracy_in_process = false;
    accuracy->add_flag("--no-isolation", accuracy_in_process,
                       "Call the library in this process, not in a worker process (a crash then ends the run)");
    accuracy->add_option("--plot", ao.plot, "Write one confusion-matrix heatmap PNG per attribute into DIR")->type_name("DIR");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        std::cerr << "qvx_eval: " << e.what() << "\nRun with --help for more information.\n";
        return kExitUsage;
    }

    ao.isolated = !accuracy_in_process;
    try {
        if (conform->parsed()) return run_conform(co);
        return run_accuracy(ao);
    } catch (const UsageError& e) {
        std::cerr << "qvx_eval: " << e.what() << "\n";
        return kExitUsage;
    } catch (const qvx::driver::Error& e) {
        std::cerr << "qvx_eval: " << e.what() << "\n";
        return kExitFailed;
    } catch (const std::exception& e) {
        std::cerr << "qvx_eval: " << e.what() << "\n";
        return kExitFailed;
    }
}
