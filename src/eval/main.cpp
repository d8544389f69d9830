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
#include <limits>
#include <memory>
#include <set>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "accuracy.h"
#include "cli.h"
#include "conform.h"
#include "error.h"
#include "images.h"
#include "isolate.h"
#include "labels.h"
#include "library.h"
#include "plot_confusion.h"

namespace {

using namespace qvx_eval;
using qvx::driver::Library;

using qvx::cli::kExitFailed;
// Thrown for bad usage or an unusable input file: exit 2.
using qvx::cli::UsageError;

std::unique_ptr<Library> load_library(const std::string& path)
{
    return path.empty() ? Library::open_default() : Library::open(path);
}

nlohmann::ordered_json library_json(const Library& lib, const std::string& version)
{
    return {{"path", lib.path()}, {"version", version}};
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

    std::unique_ptr<Library> lib = load_library(o.lib);
    input.calls = lib->calls();
    // Asked in a child too: a library that crashes here fails the version
    // check below instead of ending the run.
    const auto ask_version = [&]() -> CheckResult {
        const char* v = input.calls.get_version();
        return {Outcome::pass, v != nullptr ? printable(v) : "(null)"};
    };
    const CheckResult v = o.in_process ? ask_version() : run_isolated(ask_version, o.timeout);
    const std::string version = v.outcome == Outcome::pass ? v.detail : "(qvx_get_version failed: " + v.detail + ")";
    std::cout << "library  " << lib->path() << "\n"
              << "version  " << version << "\n"
              << "images   " << dir << " (" << input.committed.size() << " decoded)\n\n"
              << std::flush;

    nlohmann::ordered_json report = {{"schema", "qvx_eval conform"}, {"schema_version", 1}, {"library", library_json(*lib, version)},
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
            const auto body = [&] { return c.run(input); };
            r = o.in_process ? body() : run_isolated(body, o.timeout);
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
        std::filesystem::create_directory(o.plot, ec);  // its parent was checked to exist
        if (!std::filesystem::is_directory(o.plot)) throw UsageError("--plot: cannot create the directory " + o.plot);
    }

    std::unique_ptr<Library> lib = load_library(o.lib);
    std::cout << "library  " << lib->path() << "\n"
              << "version  " << printable(lib->version()) << "\n";
    qvx::driver::Handle handle;
    const int status = handle.init(*lib, qvx::driver::InitSettings());
    if (status != 0) {
        std::cerr << "qvx_eval: qvx_init of " << lib->path() << " returned " << status << "\n";
        return kExitFailed;
    }
    const AccuracyRun run = evaluate(lib->calls(), handle.get(), labels);
    handle.release();
    print_accuracy(std::cout, run);

    int invalid = 0;
    for (const AttributeFigures& a : run.attributes) invalid += a.tally.invalid();
    nlohmann::ordered_json report = {{"schema", "qvx_eval accuracy"}, {"schema_version", 1},
                                     {"library", library_json(*lib, lib->version())}};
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

    if (run.scored == 0) std::cerr << "qvx_eval: no image was scored\n";
    if (invalid > 0) std::cerr << "qvx_eval: " << invalid << " answers had an index out of range\n";
    const bool ok = run.scored > 0 && run.failed.empty() && invalid == 0 && !plot_failed;
    return ok ? 0 : kExitFailed;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"qvx_eval: checks a libquorvix.so against its contract (conform), and measures its answers on "
                 "a labelled image set (accuracy). Exit status: 0 success, 1 a failed check or run, 2 bad usage.",
                 "qvx_eval"};
    qvx::cli::add_version(app);
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "Print the help of every subcommand");

    ConformOptions co;
    CLI::App* conform = app.add_subcommand("conform", "Run the library through the promises of its header");
    conform->add_option("--lib", co.lib, "libquorvix.so to check (default: the one qvx_test loads)")
        ->type_name("PATH")
        ->check(qvx::cli::existing_file());
    std::string names;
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
    conform->add_flag("--in-process", co.in_process,
                      "Run the checks in this process, not one child process each (a crash then ends the run)");
    conform->add_flag("--list", co.list, "List the checks and exit");
    conform->add_option("--json", co.json, "Write a JSON report to FILE")->type_name("FILE")->check(qvx::cli::output_file());

    AccuracyOptions ao;
    CLI::App* accuracy = app.add_subcommand("accuracy", "Measure the answers on a labelled image set");
    accuracy->add_option("--labels", ao.labels, "Labels file (CSV: file, attribute columns, optional identity)")
        ->type_name("FILE.csv")
        ->required()
        ->check(qvx::cli::existing_file());
    accuracy->add_option("--lib", ao.lib, "libquorvix.so to measure (default: the one qvx_test loads)")
        ->type_name("PATH")
        ->check(qvx::cli::existing_file());
    accuracy->add_option("--json", ao.json, "Write a JSON report to FILE")->type_name("FILE")->check(qvx::cli::output_file());
    accuracy->add_option("--plot", ao.plot,
                         "Write one confusion-matrix heatmap PNG per attribute into DIR (created if its parent exists)")
        ->type_name("DIR")
        ->check(qvx::cli::output_dir());

    const int parsed = qvx::cli::parse(app, argc, argv);
    if (parsed >= 0) return parsed;

    try {
        if (conform->parsed()) return run_conform(co);
        return run_accuracy(ao);
    } catch (const UsageError& e) {
        return qvx::cli::usage_error(app, e.what());
    } catch (const qvx::driver::Error& e) {
        std::cerr << "qvx_eval: " << e.what() << "\n";
        return kExitFailed;
    } catch (const std::exception& e) {
        std::cerr << "qvx_eval: " << e.what() << "\n";
        return kExitFailed;
    }
}
