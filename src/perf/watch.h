// The health of a library over a long run: the process that runs it sampled
// at a fixed period (resident memory, threads, open file descriptors and the
// latency of the calls in each period), answers checked against the first
// timed call's, and verdicts on growth, drift and changed answers.
//
// Memory stays bounded whatever the run's length: a Series holds at most its
// capacity of samples and, when full, merges neighbours in pairs (so the
// period doubles); start, end and peak come from every raw sample.
#ifndef QVX_PERF_WATCH_H
#define QVX_PERF_WATCH_H

#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "procfs.h"
#include "quorvix.h"
#include "stats.h"
#include "trend.h"

namespace qvx::perf {

// ---- Latency of one period -------------------------------------------------

// Call durations of one period in buckets 1% wide (from 1 ns to about
// 1000 s), so that a period's median costs fixed memory however many calls
// it holds; the median is exact to half a bucket (0.5%).
class LatencyWindow {
public:
    void add(int64_t duration_ns);
    void merge_from(const LatencyWindow& other);
    long count() const { return count_; }
    // The median of the durations added, in ms; NaN when none.
    double median_ms() const;
    void clear();

private:
    static constexpr int kBuckets = 2800;
    std::array<uint32_t, kBuckets> counts_{};
    long count_ = 0;
};

// ---- The series of samples -------------------------------------------------

struct Sample {
    double t_s = 0;         // seconds since the timed calls began
    double rss_bytes = 0;   // resident memory
    double threads = 0;
    double fds = 0;         // open file descriptors
    double latency_ms = 0;  // median call time of the period; NaN: no call ended in it
    long calls = 0;         // calls that ended in the period
};

// Figures over every raw sample, kept apart from the (merged) series.
struct Extremes {
    Sample first, last;
    double peak_rss = 0, max_threads = 0, max_fds = 0;
    long samples = 0;
};

class Series {
public:
    // capacity >= 2 (even); 1024 keeps 17 minutes at 1 s unmerged and the
    // end-of-run fit under 4 MB.
    explicit Series(size_t capacity = 1024);
    void push(const Sample& s);
    const std::vector<Sample>& samples() const { return samples_; }
    const Extremes& extremes() const { return extremes_; }
    // How many raw samples each kept one stands for (1, 2, 4, ...).
    long merged() const { return merged_; }

private:
    void halve();

    size_t capacity_;
    std::vector<Sample> samples_;
    Extremes extremes_;
    long merged_ = 1;
    Sample pending_;        // raw samples waiting to fill one merged sample
    long pending_count_ = 0;
};

// ---- Answers ------------------------------------------------------------------

struct AnswerDifference {
    int library = 0;    // index of the library (0: A, 1: B)
    long call = 0;      // timed call number (1 = the first timed call)
    int slot = 0;       // batch slot of the first differing result
    std::string image;  // the input in that slot
    std::string field;  // first differing field of that result: "res_objs[3].res_index"
};

// The results of a batch compared byte for byte with those of the first
// timed call on the same inputs. Keeps the reference and at most kKept
// differences (the rest are counted).
class AnswerCheck {
public:
    static constexpr size_t kKept = 10;

    // slot_images[k] names the input in slot k; every --check-every
    // seconds (> 0) a check is due.
    AnswerCheck(std::vector<std::string> slot_images, double every_s);
    // True when t_s (seconds since the timed calls began) has reached the
    // next check; moves the next check on by whole periods past t_s.
    bool due(double t_s);
    // The first call's results become the reference; every later one is
    // compared with it. Returns false when they differ.
    bool check(long call, const qvx_analysis_result* results);
    long checks() const { return checks_; }    // comparisons made (the reference excluded)
    long differing() const { return differing_; }
    const std::vector<AnswerDifference>& differences() const { return kept_; }
    double every_s() const { return every_s_; }
    // Adds other's checks and differences (kept ones in call order up to
    // kKept); the reference stays this one's.
    void absorb(const AnswerCheck& other);
    // Marks the kept differences as the library's.
    void set_library(int library)
    {
        for (AnswerDifference& d : kept_) d.library = library;
    }

private:
    std::vector<std::string> slot_images_;
    double every_s_;
    double next_s_ = 0;
    std::vector<qvx_analysis_result> reference_;
    long checks_ = 0, differing_ = 0;
    std::vector<AnswerDifference> kept_;
};

// ---- Sampling ---------------------------------------------------------------------

// Samples a process every period on a thread of its own (the first at once), joining each
// reading of /proc with the latency of the calls that ended since the last
// one. Calls are added from any thread through add_call; each caller thread
// index has its own window and lock, so callers do not contend.
class Watcher {
public:
    Watcher(pid_t pid, double period_s, int caller_threads, size_t capacity = 1024);
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Bytes of resident memory that are the tool's own and grow with the
    // run (call records kept in memory, say), taken off every reading. Set
    // before start().
    void exclude(std::function<int64_t()> own_bytes) { own_bytes_ = std::move(own_bytes); }
    // Starts sampling; t = 0 is now. The thread takes the first sample at
    // once, so that it counts itself among the threads from the start.
    void start();
    // Ends the thread; its last periodic sample is the series' end.
    void stop();
    void add_call(int caller, int64_t duration_ns);
    // A sample now (also what the thread does each period). Public for tests,
    // which drive it without the thread.
    void sample(double t_s);
    // Valid after stop() (or between manual samples).
    const Series& series() const { return series_; }
    // The first reading that failed (the process has gone), or "".
    std::string error() const;

private:
    struct Caller {
        std::mutex lock;
        LatencyWindow window;
    };
    void loop();

    pid_t pid_;
    double period_s_;
    std::vector<Caller> callers_;
    LatencyWindow merged_;  // used by the sampling thread only
    Series series_;
    mutable std::mutex state_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool started_ = false;
    std::string error_;
    std::thread thread_;
    int64_t start_ns_ = 0;
    std::function<int64_t()> own_bytes_;
};

// ---- What the call loop tells the watch --------------------------------------------

// The hook of a call loop: after each timed call, outside its timed span,
// the loop hands over the call's time and results. Latency goes to the
// Watcher (if any); answers are checked by one AnswerCheck per thread and
// library, each touched by its own thread only.
class CallWatch {
public:
    // watcher may be null (answers only). slot_images names the input in
    // each batch slot (every thread's batch holds the same inputs).
    CallWatch(Watcher* watcher, int threads, int libraries, const std::vector<std::string>& slot_images,
              double check_every_s);
    // Counts the thread's timed calls of each library from 1; start_ns is
    // when the call began, from any fixed origin (checks fall due every
    // check_every_s from the first call on).
    void after_call(int thread, int library, int64_t start_ns, int64_t duration_ns,
                    const qvx_analysis_result* results)
    {
        if (watcher_ != nullptr) watcher_->add_call(thread, duration_ns);
        const size_t i = static_cast<size_t>(thread * libraries_ + library);
        const long call = ++calls_[i];
        if (checks_[i].due(static_cast<double>(start_ns) / 1e9)) checks_[i].check(call, results);
    }
    // The checks of one library over all threads, as one.
    AnswerCheck answers(int library) const;

private:
    Watcher* watcher_;
    int libraries_;
    std::vector<AnswerCheck> checks_;
    std::vector<long> calls_;
};

// ---- Verdicts -------------------------------------------------------------------------

enum class Growth { flat, grows, falls, inconclusive };
enum class Drift { none, slower, faster, inconclusive };

struct HealthSettings {
    double leak_mb_per_hour = 1.0;     // memory growth below this is flat
    double count_per_hour = 1.0;       // threads or descriptors: the same for counts
    double drift_pct = 5.0;            // latency changes below this are no drift
    size_t min_points = 10;            // fewer fitted samples: inconclusive
    size_t min_tenth = 5;              // fewer samples with calls in a tenth: drift inconclusive
    int resamples = 10000;             // bootstrap of the drift ratio
    uint64_t seed = 1;
};

// A figure that should stay put: memory, threads or descriptors.
struct GrowthReport {
    double start = 0, end = 0, peak = 0;  // first, last and largest raw sample
    driver::Trend per_hour;               // Theil-Sen after warm-up, units per hour
    Growth verdict = Growth::inconclusive;
    std::string reason;                   // why inconclusive, else ""
};

struct DriftReport {
    double first_ms = 0, last_ms = 0;  // median of the per-period medians of each tenth
    size_t first_n = 0, last_n = 0;    // periods with calls in each tenth
    driver::RatioInterval ratio;       // last / first, bootstrap interval
    driver::Trend trend;               // Theil-Sen of the period medians over the run, ms per hour
    Drift verdict = Drift::inconclusive;
    std::string reason;
};

struct HealthReport {
    double period_s = 0;   // sampling period asked for
    double span_s = 0;     // from the first sample to the last
    double warmup_s = 0;   // samples before this are left out of the fits
    long samples = 0;      // raw samples taken
    long merged = 1;       // raw samples per kept sample
    GrowthReport memory;   // bytes
    GrowthReport threads, fds;
    DriftReport drift;
    bool answers_checked = false;
    double check_every_s = 0;
    long answer_checks = 0, answer_differences = 0;
    std::vector<AnswerDifference> differences;
    std::string error;     // a sampling failure, or ""
};

// The rule for a growth interval [low, high] with tolerance t (both per
// hour): grows when low > t; falls when high < -t; flat when the whole
// interval lies within [-t, t]; inconclusive otherwise (the run cannot tell
// a growth that matters from none). An unbounded interval is inconclusive.
Growth growth_verdict(const driver::Trend& per_hour, double tolerance);

// The rule for a drift: with r = last / first and its interval [lo, hi] and
// d = drift_pct / 100, slower when lo > 1 + d and the trend over the run
// rises (its low bound above 0); faster when hi < 1 - d and the trend falls;
// no drift when [lo, hi] lies within [1 - d, 1 + d]; inconclusive otherwise.
Drift drift_verdict(const driver::RatioInterval& ratio, const driver::Trend& trend, double drift_pct);

// Everything above, from the series. The first tenth of the span is warm-up
// for the growth fits; the drift compares the first and the last tenth.
// answers may be null (no check made).
HealthReport assess(const Series& series, double period_s, const AnswerCheck* answers, const HealthSettings& s);

// "flat", "grows about 3.6 MB/hour", "inconclusive" (unit "MB" for memory, ""
// for counts: "grows about 120 an hour").
std::string growth_text(const GrowthReport& g, bool memory);
// "no drift", "slower by 12.3%", "faster by 4.0%", "inconclusive".
std::string drift_text(const DriftReport& d);

// The health block of the summary.
void print_health(std::ostream& os, const HealthReport& h);
// The "health" object of the JSON export (schema in docs/formats.md).
nlohmann::ordered_json health_json(const HealthReport& h);

// The kept samples as whitespace-separated columns for gnuplot: t_s,
// resident MB, threads, descriptors, latency ms ("NaN" without calls).
void write_series(std::ostream& os, const Series& series);
// The "series" object of the JSON export: column names and one row each.
nlohmann::ordered_json series_json(const Series& series);
// gnuplot commands that draw four panels (memory, threads, descriptors,
// latency of each period) in a 2 x 2 grid filling the band of the canvas
// from bottom to bottom + height (screen fractions), inside a multiplot,
// from the file write_series wrote (data: already quoted for gnuplot).
std::string health_panels(const std::string& data, double bottom, double height);

// True when a verdict fails the run under --fail-on-leak (memory, threads
// or descriptors growing) or --fail-on-drift (slower).
bool leaks(const HealthReport& h);
bool drifts(const HealthReport& h);

}  // namespace qvx::perf

#endif  // QVX_PERF_WATCH_H
