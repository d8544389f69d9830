// The command line of qvx_perf.
#ifndef QVX_PERF_OPTIONS_H
#define QVX_PERF_OPTIONS_H

#include <string>
#include <vector>

#include "library.h"
#include "openloop_options.h"
#include "runner.h"
#include "watch_options.h"

namespace qvx::perf {

struct Options {
    std::vector<std::string> libs;    // none: the library qvx_test loads; two: A/B
    std::vector<std::string> images;  // --image, in order
    std::string images_dir;           // --images
    Plan plan;  // the settings of every point; its batch and threads are the first point's
    // --batch and --threads: one point per combination, each measured in turn.
    std::vector<int> batches{20};
    std::vector<int> thread_counts{1};
    driver::InitSettings init;
    int workers = 0;  // > 0: QVX_THREADS for the run
    int resamples = 10000;
    double confidence_pct = 99.0;  // of the A/B interval
    double noise_pct = 1.0;  // differences below this are "no difference detected"
    std::string json, csv, plot;
    std::string calls_csv;  // every call of every point, its batch and threads in front
    std::string html;  // the run's page (--html)
    bool isolated = true;       // the run in a worker process (--no-isolation: in this one)
    double call_timeout = 120;  // seconds one call may take in a worker; 0: no limit
    std::string db;  // results database (--db, else $QVX_DB)
    WatchOptions watch;
    OpenLoopOptions open;  // --rate, --latency-budget and theirs
};

// More than one point: a sweep.
bool is_sweep(const Options& o);
// The largest batch and thread count of any point.
int most_batch(const Options& o);
int most_threads(const Options& o);

// Parses the command line into options. Returns -1 when the run should go
// on; otherwise the exit status, having printed what was asked (0 after
// --help) or one line saying what is wrong and the usage hint (2).
int parse_options(int argc, char** argv, Options& options);

}  // namespace qvx::perf

#endif  // QVX_PERF_OPTIONS_H
