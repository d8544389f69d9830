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
//
// Memory stays flat however long a run is: each library and thread keeps a
// driver::Distribution (exact times up to its share of kExactCalls, a
// bounded-error histogram beyond), and a comparison keeps one value per pair
// of blocks in the order they came, at most kMaxUnits of them (when full,
// neighbours are averaged two by two, and from then on each value stands
// for twice as many pairs).
//
// The comparison of B with A: in each thread, consecutive timed blocks form
// pairs (one block of each library, in the random order the runner drew).
// Each pair gives log(median of its B block / median of its A block). Noise
// that lasts longer than a pair (another process, a change of clock speed)
// falls on both of its blocks and cancels out in the ratio, so the pairs are
// nearer to independent than single calls, which come in runs of slow and
// fast ones. Noisy spells still make runs of pairs that lean one way, so the
// interval is a moving-block bootstrap over the pairs in time order (blocks
// of about sqrt(pairs) consecutive pairs): the estimate is the median over
// pairs, and the interval is as wide as such runs make it. In a short run
// that bootstrap is too narrow (30 pairs make 6 blocks, and its rounds'
// medians take few distinct values), so the interval also spans the median's
// rank interval (driver::median_rank_interval, which counts pairs that lean
// alike for fewer): the wider of the two at each end.
#ifndef QVX_PERF_ANALYSIS_H
#define QVX_PERF_ANALYSIS_H

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runner.h"
#include "stats.h"

namespace qvx::perf {

// Timed calls of a run whose exact times are kept, shared out equally among
// its libraries and threads (8 bytes each: 32 MB).
constexpr size_t kExactCalls = 4'000'000;
// Values kept for the comparison, each one pair of blocks or the mean of
// several consecutive ones (8 bytes each).
constexpr size_t kMaxUnits = 1u << 15;
// A comparison needs at least this many pairs for a verdict.
constexpr size_t kMinPairs = 20;
// A comparison whose interval holds 1 but reaches beyond 1 +- this is
// inconclusive rather than "no difference detected".
constexpr double kInconclusivePct = 10.0;

struct CallFigures {
    long calls = 0;   // timed calls
    long failed = 0;  // of those, with a non-zero status
    int first_failed_status = 0;
    long first_failed_call = -1;  // its index in the thread's calls
    long images = 0;              // images of the successful timed calls
    driver::Summary per_call_ms;  // successful timed calls
    double per_image_ms = 0;      // mean per image
    double throughput = 0;        // images per second
    double p25_ms = 0, p75_ms = 0;  // quartiles of the successful timed calls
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
    long most_calls = 0;                // timed calls of the busiest thread
    driver::Distribution distribution;  // the successful timed calls of all threads
};

enum class Verdict { faster, slower, same, inconclusive };
const char* verdict_text(Verdict v);  // "B faster", ..., "inconclusive"

struct Comparison {
    driver::Interval interval;  // B/A: the median over pairs of the ratio of block medians
    double ratio_of_medians = 0;  // median(B) / median(A) over all calls, for reference
    size_t pairs = 0;             // pairs that gave a ratio
    size_t pairs_per_unit = 1;    // > 1: consecutive pairs were averaged to stay within kMaxUnits
    size_t bootstrap_block = 0;   // consecutive values per bootstrap block
    double spread_p5 = 0, spread_p25 = 0, spread_p75 = 0, spread_p95 = 0;  // of the pairs' ratios
    double level = 0.99;
    int resamples = 0;
    uint64_t seed = 0;
    double noise_pct = 0;
    Verdict verdict = Verdict::inconclusive;
    std::string why;  // one phrase: why this verdict
};

struct Analysis {
    double wall_s = 0;  // the timed phase, first start to last end
    std::vector<LibraryFigures> libraries;
    std::optional<Comparison> comparison;  // with two libraries that both have figures
    long failed = 0;                       // failed calls, warm-up included
};

// The verdict on a ratio interval of B over A from pairs, given the noise
// threshold: too few pairs or an interval that holds 1 but reaches beyond
// 1 +- kInconclusivePct is inconclusive; an interval that holds 1, or lies
// wholly within 1 +- noise_pct, is no difference; otherwise B is slower
// (interval above 1) or faster (below).
Verdict verdict_for(const driver::Interval& interval, size_t pairs, double noise_pct, std::string& why);

// The statistics of a run, fed block by block as the run goes.
class Statistics : public CallSink {
public:
    Statistics(size_t libraries, int threads, int batch);
    void block(int thread, const CallRecord* calls, size_t n) override;
    void thread_end(int thread, int64_t timed_begin_ns, int64_t timed_end_ns) override;

    // The figures, once every thread has ended (or the run was stopped).
    // level: of the interval (0 .. 1).
    Analysis finish(int resamples, uint64_t seed, double noise_pct, double level = 0.99);

private:
    struct PerLibrary {
        CallFigures figures;
        long warmup_failed = 0;
        driver::Distribution times;
        explicit PerLibrary(size_t exact) : times(exact) {}
    };
    struct PerThread {
        std::vector<PerLibrary> libs;
        long calls = 0;  // records so far, warm-up included: the next call's index
        int64_t begin_ns = 0, end_ns = 0;
        bool ended = false;
        long timed_blocks = 0;
        int pending_library = -1;  // the first block of an open pair (-1: none usable), and its median
        double pending_median = 0;
        std::vector<double> scratch;
    };
    void add_pair(double log_ratio);

    size_t libraries_;
    int batch_;
    std::vector<PerThread> threads_;
    std::mutex pairs_mutex_;
    std::vector<double> units_;  // log(B/A) per pair (or mean over per_unit_ pairs), in arrival order
    size_t per_unit_ = 1;
    double unit_sum_ = 0;
    size_t unit_fill_ = 0;
    size_t pairs_seen_ = 0;
};

}  // namespace qvx::perf

#endif  // QVX_PERF_ANALYSIS_H
