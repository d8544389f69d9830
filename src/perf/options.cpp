#include "options.h"

#include <climits>
#include <iostream>

#include <CLI/CLI.hpp>

#include "quorvix.h"

namespace qvx::perf {

namespace {

const char* kDescription =
    "qvx_perf: measures the batch call of a libquorvix.so: latency percentiles, throughput with\n"
    "several handles at once, and an interleaved A/B comparison of two builds. Results on stdout;\n"
    "diagnostics and the progress bar (on a terminal only) on stderr. Exit status: 0 success,\n"
    "1 a failed load, initialisation or call, or a run that ended before what was asked, 2 bad usage;\n"
    "stopped by SIGINT or SIGTERM, what was measured is still written, and the status is 130 or 143.";

}  // namespace

int parse_options(int argc, char** argv, Options& o)
{
    CLI::App app(kDescription, "qvx_perf");
    app.option_defaults()->always_capture_default();

    app.add_option("--lib", o.libs,
                   "libquorvix.so to measure, by path; give it twice to compare A (first) with B (second). "
                   "Default: the one qvx_test loads (libquorvix.so found through LD_LIBRARY_PATH, else the "
                   "build's lib/ directory)")
        ->type_name("PATH")
        ->default_str("libquorvix.so")
        ->take_all();
    app.add_option("--image", o.images, "image file to use (repeatable); default: the committed RC_75547.jpg "
                                        "of the source tree, else ../../data/QuorvixImageData/RC_75547.jpg")
        ->type_name("FILE")
        ->default_str("RC_75547.jpg")
        ->take_all();
    app.add_option("--images", o.images_dir, "every decodable image in DIR, in sorted order")->type_name("DIR");
    app.add_option("--batch", o.plan.batch, "images per qvx_batch call (the handle's max_batch)")
        ->check(CLI::Range(1, QVX_MAX_BATCH_LIMIT));
    auto* iterations = app.add_option("--iterations", o.plan.iterations, "timed calls per library and thread")
                           ->check(CLI::Range(1L, kMaxIterations));
    app.add_option("--duration", o.plan.duration_s,
                   "call for this many seconds instead of a number of calls (0: use --iterations)")
        ->type_name("SECONDS")
        ->check(CLI::Range(0.0, 86400.0))
        ->excludes(iterations);
    app.add_option("--warmup", o.plan.warmup, "warm-up calls per library and thread, reported apart")
        ->check(CLI::Range(0, 1000000));
    app.add_option("--threads", o.plan.threads, "handles calling at once, one per thread")->check(CLI::Range(1, 256));
    app.add_option("--workers", o.workers,
                   "workers inside each handle of the project's library: sets QVX_THREADS for the run "
                   "(default: QVX_THREADS as it is, else one per core)")
        ->check(CLI::Range(1, 64));
    app.add_option("--gpuid", o.init.gpuid, "qvx_param.gpuid")->check(CLI::NonNegativeNumber);
    app.add_option("--engine-file", o.init.engine_file, "qvx_param.serialize_file")
        ->type_name("NAME")
        ->check([](const std::string& v) { return v.empty() ? std::string("must not be empty") : std::string(); });
    app.add_option("--mode", o.init.mode, "qvx_param.mode");
    app.add_option("--engine", o.init.engine, "qvx_param.engine");
    app.add_option("--block", o.plan.block, "A/B: calls of one library in a row")->check(CLI::Range(1, 1000000));
    app.add_option("--seed", o.plan.seed, "A/B: seed of the block order and of the bootstrap");
    app.add_option("--resamples", o.resamples, "A/B: bootstrap resamples of the ratio's interval")
        ->check(CLI::Range(100, 10000000));
    app.add_option("--confidence", o.confidence_pct,
                   "A/B: confidence level of the ratio's interval; 99 calls an unchanged build different in "
                   "about 1 run of 100, 95 in 1 of 20")
        ->type_name("PERCENT")
        ->check(CLI::Range(50.0, 99.9));
    app.add_option("--noise-threshold", o.noise_pct,
                   "A/B: an interval wholly within 1 +- this many percent is no difference")
        ->type_name("PERCENT")
        ->check(CLI::Range(0.0, 50.0));
    app.add_option("--json", o.json, "write every setting and statistic as JSON to FILE")->type_name("FILE");
    app.add_option("--csv", o.csv, "write one row per call to FILE")->type_name("FILE");
    app.add_option("--plot", o.plot, "draw latency per call and a histogram into FILE.png (1200 x 900)")
        ->type_name("FILE.png");

    try {
        app.parse(argc, argv);
        if (o.libs.size() > 2) throw CLI::ValidationError("--lib", "at most two libraries (A and B)");
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::ParseError& e) {
        std::string msg = e.what();
        for (char& c : msg)
            if (c == '\n') c = ' ';
        std::cerr << "qvx_perf: " << msg << "\n"
                  << "Usage: qvx_perf [OPTIONS]; run qvx_perf --help for the options\n";
        return 2;
    }
    return -1;
}

}  // namespace qvx::perf
