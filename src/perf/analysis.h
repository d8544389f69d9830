// From the call records of a run to the figures qvx_perf reports.
//
// Statistics cover the timed calls that returned 0; failed calls are counted
// apart and never enter a figure, and warm-up calls are listed apart.
// Throughput is images per second: with one library, the images of the timed
// calls over the wall time of the timed phase (per thread: that thread's
// own; in aggregate: from the first thread's start to the last one's end).
// With two libraries both share the wall time, so each library's throughput
// is its images over the time spent inside its own calls, summed over the
// threads.
#ifndef QVX_PERF_ANALYSIS_H
#define QVX_PERF_ANALYSIS_H

#include <optional>
#include <string>
#include <vector>

#include "runner.h"
#include "stats.h"

namespace qvx::perf {

struct CallFigures {
    long calls = 0;   // timed calls
    long failed = 0;  // of those, with a non-zero status
    int first_failed_status = 0;
    long first_failed_call = -1;  // its index in the thread's calls
    long images = 0;              // images of the successful timed calls
    driver::Summary per_call_ms;  // successful timed calls
    double per_image_ms = 0;      // mean per image
    double throughput = 0;        // images per second
    long outliers = 0;            // successful timed calls over outlier_fence_ms
    double outlier_fence_ms = 0;  // p75 + 3 * (p75 - p25): Tukey's fence for far-out values
    std::vector<double> warmup_ms;
};

struct ThreadFigures {
    int thread = 0;
    CallFigures figures;
};

struct LibraryFigures {
    std::string label;  // "A" or "B"
    CallFigures all;    // every thread together
    std::vector<ThreadFigures> threads;
    std::vector<double> samples_ms;  // the successful timed calls, in order
};

struct Comparison {
    driver::RatioInterval interval;  // median(B) / median(A)
    double level = 0.95;
    int resamples = 0;
    uint64_t seed = 0;
    double noise_pct = 0;
    std::string verdict;  // "B faster", "B slower" or "no difference detected"
    bool within_noise = false;  // the interval excludes 1 but lies within the threshold
};

struct Analysis {
    double wall_s = 0;  // the timed phase, first start to last end
    std::vector<LibraryFigures> libraries;
    std::optional<Comparison> comparison;  // with two libraries that both have figures
    long failed = 0;                       // failed calls, warm-up included
};

// The verdict on a ratio interval of B over A, given the noise threshold.
std::string verdict_for(const driver::RatioInterval& interval, double noise_pct, bool& within_noise);

Analysis analyse(const std::vector<ThreadRecord>& threads, size_t libraries, int batch, int resamples,
                 uint64_t seed, double noise_pct);

}  // namespace qvx::perf

#endif  // QVX_PERF_ANALYSIS_H
