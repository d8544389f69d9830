// The measurement of qvx_perf: handles, threads, the schedule of calls and
// the timing of each one.
//
// Every thread owns one handle per library and its own Slots (a copy of the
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
// call. Records are handed on a block at a time, after the block, to a
// CallSink (the statistics, the CSV file), so nothing grows with the length
// of a run.
#ifndef QVX_PERF_RUNNER_H
#define QVX_PERF_RUNNER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "contract.h"
#include "library.h"
#include "slots.h"

namespace qvx::perf {

class CallWatch;
class Watcher;

// Most timed calls per library and thread that --iterations asks for.
constexpr long kMaxIterations = 1'000'000'000'000;
// Most threads (handles at once) of a point.
constexpr int kMaxThreads = 256;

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

// Where finished records go. block() receives one block: consecutive calls
// of one library by one thread, in call order (a thread's warm-up calls of
// one library come as blocks of their own, at most kWarmupChunk calls each,
// before its timed blocks). Each thread's blocks arrive in its call order,
// from one thread at a time per thread index; blocks of different threads
// may arrive at once. thread_end() comes once per thread after its last
// block, with the span of its timed calls.
class CallSink {
public:
    virtual ~CallSink() = default;
    virtual void block(int thread, const CallRecord* calls, size_t n) = 0;
    virtual void thread_end(int thread, int64_t timed_begin_ns, int64_t timed_end_ns) = 0;
};
constexpr size_t kWarmupChunk = 1024;

// Hands every block on to each of several sinks, in order.
class SinkList : public CallSink {
public:
    explicit SinkList(std::vector<CallSink*> sinks) : sinks_(std::move(sinks)) {}
    void block(int thread, const CallRecord* calls, size_t n) override
    {
        for (CallSink* s : sinks_) s->block(thread, calls, n);
    }
    void thread_end(int thread, int64_t timed_begin_ns, int64_t timed_end_ns) override
    {
        for (CallSink* s : sinks_) s->thread_end(thread, timed_begin_ns, timed_end_ns);
    }

private:
    std::vector<CallSink*> sinks_;
};

// A library whose qvx_init failed on one of the handles.
struct InitFailure {
    size_t library;
    int status;
};

// How a run ended.
struct RunEnd {
    bool stopped = false;  // request_stop() came before the plan was done
    std::string failure;   // what went wrong in a thread, "" if nothing
    // Per library: the header's promises broken by the answers of its first
    // block of calls on thread 0 (checked once, between blocks).
    std::vector<driver::ContractTally> answers;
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

    // Runs every thread to the end of the plan, or until request_stop() or
    // a failure in one thread stops them all after the block they are in.
    // Records go to sink as they are made. Calls progress(done, total,
    // elapsed_s) about ten times a second from the calling thread while the
    // threads work: timed calls done, planned_timed_calls(), and seconds
    // since the timed calls began (0 before). Needs a successful init().
    RunEnd run(CallSink& sink, const std::function<void(long, long, double)>& progress);

    // Safe from any thread; a signal handler should set a flag that
    // progress() reads instead.
    void request_stop() { stop_.store(true); }

    // Timed calls a full run makes (0 in a duration run).
    long planned_timed_calls() const;

    // Health watch (either may be null): calls hands each timed call to the
    // watch; sampler starts when the timed calls begin and stops when the
    // first thread has made its last one (so that its last sample still sees
    // every thread). Set before run().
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
    std::atomic<bool> stop_{false};
    CallWatch* watch_ = nullptr;
    Watcher* sampler_ = nullptr;
    std::atomic<bool> sampler_stopped_{false};
};

// Makes count calls of lib on handle, call k (from first on) over
// slots.images(k), writing one record each to out[0 .. count - 1]. start is
// the run's time origin. The timing loop of Runner. With a watch, each call
// is handed to it as thread's, after the second clock reading.
void time_calls(const driver::Calls& lib, void* handle, Slots& slots, long first, long count, int16_t library,
                bool warmup, std::chrono::steady_clock::time_point start, CallRecord* out, std::atomic<long>* done,
                CallWatch* watch = nullptr, int thread = 0);

}  // namespace qvx::perf

#endif  // QVX_PERF_RUNNER_H
