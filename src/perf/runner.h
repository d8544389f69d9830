// The measurement of qvx_perf: handles, threads, the schedule of calls and
// the timing of each one.
//
// Every thread owns one handle per library and one batch (its own copy of the
// inputs' pixels and its own results), so threads share nothing while they
// call. Each thread first makes its warm-up calls, then waits until every
// thread is ready, and then all make their timed calls at once.
//
// With two libraries, each thread alternates between them in blocks of
// `block` calls; every pair of blocks runs in a random order (A then B, or
// B then A; std::mt19937_64 seeded with seed + thread index), so drift and
// noise on the machine fall on both alike.
//
// Only the library call lies between the two steady_clock readings of a
// call; the record it produces goes into storage reserved beforehand.
#ifndef QVX_PERF_RUNNER_H
#define QVX_PERF_RUNNER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "images.h"
#include "library.h"

namespace qvx::perf {

class CallWatch;
class Watcher;

// Most calls one thread makes of one library in a run, and most calls of a
// whole run (each one's record is kept, 24 bytes); a --duration run stops
// at whichever it reaches first.
constexpr long kMaxCallsPerLibrary = 10'000'000;
constexpr long kMaxCallsPerRun = 100'000'000;

struct Plan {
    int batch = 20;
    long iterations = 1000;   // timed calls per library and thread, when duration_s is 0
    double duration_s = 0;    // > 0: call until this much time has passed instead
    int warmup = 1;           // warm-up calls per library and thread
    int threads = 1;
    int block = 10;           // calls in a row of one library, with two libraries
    uint64_t seed = 1;
};

struct CallRecord {
    int64_t start_ns;     // from the start of the run to the first clock reading
    int64_t duration_ns;  // between the two clock readings
    int32_t status;       // what qvx_batch returned
    int16_t library;      // index into the run's libraries
    bool warmup;
};

struct ThreadRecord {
    std::vector<CallRecord> calls;  // in call order: warm-up calls first
    int64_t timed_begin_ns = 0;     // when this thread's timed calls began and ended
    int64_t timed_end_ns = 0;
};

// A library whose qvx_init failed on one of the handles.
struct InitFailure {
    size_t library;
    int status;
};

class Runner {
public:
    // Does not call the libraries yet. sources must not be empty.
    Runner(std::vector<const driver::Library*> libraries, driver::InitSettings settings,
           std::vector<cv::Mat> sources, Plan plan);
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Creates every handle (threads x libraries, in the calling thread).
    // Returns false and sets failure at the first qvx_init that fails.
    bool init(InitFailure& failure);

    // Runs every thread to the end. Calls progress(done, total, elapsed_s)
    // about ten times a second from the calling thread while the threads
    // work: timed calls done, planned_timed_calls(), and seconds since the
    // timed calls began (0 before). Needs a successful init().
    std::vector<ThreadRecord> run(const std::function<void(long, long, double)>& progress);

    // Timed calls a full run makes (0 in a duration run).
    long planned_timed_calls() const;

    // Health watch (either may be null): calls hands each timed call to the
    // watch; sampler starts when the timed calls begin and stops when they
    // end. Set before run().
    void watch(CallWatch* calls, Watcher* sampler)
    {
        watch_ = calls;
        sampler_ = sampler;
    }
    // Timed calls made so far (any thread may ask).
    long timed_calls_done() const { return done_.load(std::memory_order_relaxed); }

private:
    struct Worker;

    std::vector<const driver::Library*> libraries_;
    driver::InitSettings settings_;
    std::vector<cv::Mat> sources_;
    Plan plan_;
    std::vector<Worker> workers_;
    std::atomic<long> done_{0};
    std::atomic<int64_t> timed_start_ns_{-1};
    CallWatch* watch_ = nullptr;
    Watcher* sampler_ = nullptr;
};

// Makes count calls of lib on handle over batch, appending one record each
// to out (which must have room for them: no allocation while timing).
// start is the run's time origin. The timing loop of Runner. With a watch,
// each call is handed to it as thread's, after the second clock reading.
void time_calls(const driver::Calls& lib, void* handle, driver::Batch& batch, long count, int16_t library,
                bool warmup, std::chrono::steady_clock::time_point start, std::vector<CallRecord>& out,
                std::atomic<long>* done, CallWatch* watch = nullptr, int thread = 0);

}  // namespace qvx::perf

#endif  // QVX_PERF_RUNNER_H
