// Open-loop load: single images arrive on their own clock, and whichever
// handle is free groups the waiting ones into a batch and calls the library.
//
// Arrival times are drawn before the run (arrival_times) and never depend on
// how fast the library answers, so a stall of the library shows in every
// image that queued behind it. Each image's latency runs from its scheduled
// arrival to the end of the call that answered it.
//
// The rule (decide): the images waiting form a FIFO queue. A free handle
// takes min(waiting, batch) of them as soon as batch are waiting, or as soon
// as the oldest one has waited max_delay; otherwise it waits for the next
// arrival or that deadline, whichever comes first. With max_delay 0 a free
// handle takes whatever is waiting.
//
// The dispatcher (OpenLoop) runs in the handles' own threads, one leader at
// a time: the free thread that holds the lead watches the queue, claims the
// next batch (a plain index move: only the leader moves it), hands the lead
// to another free thread and makes the call. Between "batch ready" and the
// call there is no allocation and no lock: the lead passes through an atomic
// word (a futex wake only when a thread sleeps on it), and each finished
// batch's record goes into that thread's preallocated ring, which the
// collecting thread drains. The dispatcher's own cost is measured per batch:
// from the moment the batch could have started to the clock reading right
// before the call, where "could have started" is the later of the moment
// the rule let it go and the moment its handle would have been free had
// every earlier batch of that handle started the moment it could (with the
// calls taking the times they took), or the image's own arrival when it
// came later. With one handle and batches of one, that is exactly the
// latency a perfect dispatcher would have saved.
#ifndef QVX_PERF_OPENLOOP_H
#define QVX_PERF_OPENLOOP_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runner.h"
#include "stats.h"

namespace qvx::perf {

// at_once: every image waiting from the start (the capacity probe; not an
// option).
enum class Arrival { poisson, constant, at_once };
const char* arrival_name(Arrival a);  // "poisson", "constant", "at once"

// Most images one open-loop run may offer (8 bytes of arrival time each).
constexpr long kMaxOpenLoopImages = 1L << 24;

// The arrival times, in ns from the start of the load, of count images
// offered at rate images per second. constant: image k at k / rate.
// poisson: independent exponential gaps of mean 1 / rate from
// std::mt19937_64 seeded with seed, the first image after one gap. at_once:
// every time 0 (rate unused). The same arguments give the same times.
std::vector<int64_t> arrival_times(double rate, long count, Arrival kind, uint64_t seed);

struct DispatchRule {
    int batch = 1;             // images per call at most
    int64_t max_delay_ns = 0;  // how long the oldest waiting image may wait for a batch to fill
};

// What a free handle does next.
struct Decision {
    long take = 0;         // > 0: take images head .. head + take - 1 now
    int64_t wake_ns = 0;   // take == 0: look again at this time (INT64_MAX: no more arrivals)
    int64_t ready_ns = 0;  // take > 0: when the rule first let this batch go
};

// The rule for a free handle at time now, with images head .. arrived - 1
// waiting (arrived: how many of the n arrivals are at or before now).
Decision decide(const int64_t* arrivals, long n, long head, long arrived, int64_t now, const DispatchRule& rule);

// One call of the open loop.
struct BatchRecord {
    long first = 0;      // its first image
    int32_t count = 0;   // its images: first .. first + count - 1
    int32_t status = 0;  // what the call returned
    int32_t handle = 0;
    int64_t ready_ns = 0;  // when it could have started (see above)
    int64_t start_ns = 0;  // the clock readings around the call
    int64_t end_ns = 0;
};

// The figures of an open-loop run. Latency is per image, from its scheduled
// arrival to the end of its call; images still waiting when the run ended
// count with the time they had waited by then (a lower bound), and images of
// failed calls are counted apart and enter no time figure.
struct OpenLoopFigures {
    double offered_rate = 0;  // images/s asked for
    long offered = 0;         // images whose arrival fell within the run
    long answered = 0;        // by successful calls
    long failed = 0;          // images of calls that returned a non-zero status
    long unanswered = 0;      // still waiting when the run ended
    long calls = 0, failed_calls = 0;
    int first_failed_status = 0;
    double achieved_rate = 0;  // answered images / (last answer - first arrival)
    double mean_batch = 0;     // images per call
    driver::Summary latency_ms;
    double latency_at_ms = 0;  // at the percentile asked for (--percentile)
    double percentile = 99;
    driver::Summary wait_ms;  // from arrival to the start of its call
    driver::Summary call_ms;  // per call
    long max_queue = 0;       // most images seen waiting at once
    long backlog = 0;         // images waiting, not yet in a call, at the last arrival
    bool kept_up = true;      // see keeps_up()
    double dispatch_us = 0;   // the dispatcher's cost per image (mean)
    double dispatch_p50_us = 0, dispatch_p99_us = 0, dispatch_max_us = 0;  // per call
    double span_s = 0;        // first arrival to last answer
};

// Whether a backlog of this many images at the last arrival is one that a
// library keeping up would not leave: more than 5% of the images offered
// and more than two full batches per handle (and 10 images). A queue that
// keeps growing leaves a backlog in proportion to the run's length; a
// stable one, a backlog that does not grow with it.
bool keeps_up(long backlog, long offered, int batch, int handles);

// Gathers the records of a run into its figures.
class QueueStats {
public:
    QueueStats(const std::vector<int64_t>& arrivals, const DispatchRule& rule, int handles, double percentile);
    void add(const BatchRecord& r);
    // A queue length seen by the dispatcher.
    void saw_queue(long waiting) { max_queue_ = std::max(max_queue_, waiting); }
    // An image handed to a call whose record never came (the run ended
    // during it): unanswered, with its wait until end_ns as a lower bound.
    void lost(long image, int64_t end_ns);
    // The figures, with the run ended at end_ns (from the start of the load)
    // and images 0 .. dispatched - 1 handed to calls. Sorts in place; call once.
    OpenLoopFigures finish(int64_t end_ns, long dispatched, double offered_rate);

private:
    const std::vector<int64_t>& arrivals_;
    DispatchRule rule_;
    int handles_;
    double percentile_;
    driver::Distribution latency_, wait_, call_, dispatch_;
    long answered_ = 0, failed_ = 0, calls_ = 0, failed_calls_ = 0, lost_ = 0;
    int first_failed_status_ = 0;
    long before_last_ = 0;  // images whose call started at or before the last arrival
    long max_queue_ = 0;
    int64_t last_end_ = 0;
    double dispatch_ns_ = 0;
};

// The dispatcher's arithmetic with simulated time, for tests: handles whose
// calls of n images take service(n) ns, the arrivals given, records in the
// order the batches were taken. Ends when every image is taken.
std::vector<BatchRecord> simulate(const std::vector<int64_t>& arrivals, const DispatchRule& rule, int handles,
                                  const std::function<int64_t(int)>& service, QueueStats* stats = nullptr);

// The handles of a run, as the dispatcher drives them. call() is the only
// thing between the two clock readings; before() and after() run outside
// them (marks for the worker's parent, checks of the results), and after()
// may throw to end the run.
class OpenLoopHandles {
public:
    virtual ~OpenLoopHandles() = default;
    virtual int count() const = 0;
    virtual int batch() const = 0;
    // A warm-up call of a full batch on handle h (before the load starts).
    virtual int warm_up(int h, long call) = 0;
    virtual void before(int, long) {}
    virtual int call(int h, int images, long call) = 0;  // call: its number on handle h, from 0
    virtual void after(int, int, long) {}
};

struct OpenLoopPlan {
    DispatchRule rule;
    int warmup = 1;          // calls per handle before the load
    int64_t drain_ns = 0;    // after the last arrival, waiting images are served this much longer at most
};

// How the threads end: images not handed to a call stay unanswered.
struct OpenLoopEnd {
    bool stopped = false;
    std::string failure;
    long dispatched = 0;
    long max_queue = 0;  // most images the dispatcher saw waiting
    int64_t end_ns = 0;  // from the start of the load
    std::vector<double> warmup_ms;
};

// Where the collecting thread hands on what it gathers, besides the
// statistics: the warm-up calls' times, then, about every 10 ms, the records
// drained from the handles' rings with the load's clock (ns) after the
// drain. The handles' threads never call it.
class OpenLoopSink {
public:
    virtual ~OpenLoopSink() = default;
    virtual void warmed_up(const std::vector<double>& warmup_ms) = 0;
    virtual void records(const BatchRecord* r, size_t n, int64_t now_ns) = 0;
};

class OpenLoop {
public:
    OpenLoop(const std::vector<int64_t>& arrivals, const OpenLoopPlan& plan, OpenLoopHandles& handles);
    ~OpenLoop();
    OpenLoop(const OpenLoop&) = delete;
    OpenLoop& operator=(const OpenLoop&) = delete;

    // Runs the load to its end; records go to stats as they come (from the
    // calling thread, which calls progress(answered, elapsed_s) about ten
    // times a second), and to sink when there is one.
    OpenLoopEnd run(QueueStats& stats, const std::function<void(long, double)>& progress,
                    OpenLoopSink* sink = nullptr);
    void request_stop() { stop_.store(true); }

private:
    struct Shared;
    const std::vector<int64_t>& arrivals_;
    OpenLoopPlan plan_;
    OpenLoopHandles& handles_;
    std::atomic<bool> stop_{false};
};

}  // namespace qvx::perf

#endif  // QVX_PERF_OPENLOOP_H
