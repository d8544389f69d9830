/*
 * Builds arrival schedules for an open-loop load, decides when the images that have arrived form a
 * batch, and turns the finished batches into queueing figures. The same decide rule drives
 * simulate, which replays the arrivals against a service-time function, and OpenLoop::run, which
 * does it live with one thread per handle. In the live run the threads take turns holding a
 * futex-based lead: the holder moves the queue forward and claims a batch, lets the lead go, then
 * calls the library. Finished records pass through per-handle single-writer rings to the calling
 * thread, which drains them into QueueStats every 10 ms; QueueStats::finish then adds the lost and
 * still-queued images and returns OpenLoopFigures.
 */
#include "openloop.h"

#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <random>
#include <thread>

#include "analysis.h"
#include "error.h"

namespace qvx::perf {

const char* arrival_name(Arrival a)
{
    switch (a) {
    case Arrival::poisson: return "poisson";
    case Arrival::constant: return "constant";
    case Arrival::at_once: return "at once";
    }
    return "?";
}

// Times are nanoseconds from zero, in ascending order. at_once gives all zeros and ignores rate.
// constant spaces them by 1e9 / rate, so 200 per second gives 0, 5,000,000, 10,000,000 and so on.
// poisson draws exponential gaps with that mean, and the same seed always gives the same times.
// The test !(rate > 0) also refuses a NaN rate.
std::vector<int64_t> arrival_times(double rate, long count, Arrival kind, uint64_t seed)
{
    if ((!(rate > 0) && kind != Arrival::at_once) || count < 0 || count > kMaxOpenLoopImages)
        throw driver::Error("arrival_times: rate must be positive and count within 0 .. " +
                            std::to_string(kMaxOpenLoopImages));
    std::vector<int64_t> t(static_cast<size_t>(count));
    if (kind == Arrival::at_once) return t;
    const double gap_ns = 1e9 / rate;
    if (kind == Arrival::constant) {
        for (long k = 0; k < count; ++k) t[static_cast<size_t>(k)] = std::llround(static_cast<double>(k) * gap_ns);
        return t;
    }
    std::mt19937_64 rng(seed);
    double at = 0;
    for (long k = 0; k < count; ++k) {
        // 1 - u lies in (0, 1], so the logarithm is finite.
        const double u = std::generate_canonical<double, 64>(rng);
        at += -std::log(1.0 - u) * gap_ns;
        t[static_cast<size_t>(k)] = std::llround(at);
    }
    return t;
}

// The images at head .. arrived - 1 are waiting, and arrivals must be sorted. A full batch is
// ready when its last image arrived, or at the head's deadline if that comes first. With batch 4,
// max delay 2 ms, the head at 0 and the fourth image at 3 ms, ready_ns is 2 ms.
Decision decide(const int64_t* arrivals, long n, long head, long arrived, int64_t now, const DispatchRule& rule)
{
    Decision d;
    const long waiting = arrived - head;
    if (waiting >= rule.batch) {
        d.take = rule.batch;
        d.ready_ns = std::min(arrivals[head + rule.batch - 1], arrivals[head] + rule.max_delay_ns);
        return d;
    }
    // Once the head's deadline has passed, a partial batch takes every waiting image and counts as
    // ready at that deadline.
    if (waiting > 0 && now >= arrivals[head] + rule.max_delay_ns) {
        d.take = waiting;
        d.ready_ns = arrivals[head] + rule.max_delay_ns;
        return d;
    }
    // Nothing to take: wake at the next arrival, or at INT64_MAX when every image has arrived and
    // none is waiting.
    d.wake_ns = arrived < n ? arrivals[arrived] : INT64_MAX;
    if (waiting > 0) d.wake_ns = std::min(d.wake_ns, arrivals[head] + rule.max_delay_ns);
    return d;
}

bool keeps_up(long backlog, long offered, int batch, int handles)
{
    // The backlog may be the largest of 5% of the images offered, two batches per handle, or 10.
    // With 1000 offered, batch 8 and 4 handles the limit is max(50, 64, 10) = 64.
    const double limit = std::max({0.05 * static_cast<double>(offered), 2.0 * batch * handles, 10.0});
    return static_cast<double>(backlog) <= limit;
}

// The four recorders are built with shares of kExactCalls: a half for latency, a quarter each for
// wait and call, an eighth for dispatch.
QueueStats::QueueStats(const std::vector<int64_t>& arrivals, const DispatchRule& rule, int handles, double percentile)
    : arrivals_(arrivals),
      rule_(rule),
      handles_(handles),
      percentile_(percentile),
      latency_(kExactCalls / 2),
      wait_(kExactCalls / 4),
      call_(kExactCalls / 4),
      dispatch_(kExactCalls / 8)
{
}

void QueueStats::add(const BatchRecord& r)
{
    ++calls_;
    // A failed batch adds its images to failed_ but no latency or wait. Only the status of the
    // first failing call is kept.
    if (r.status != 0) {
        if (failed_calls_++ == 0) first_failed_status_ = r.status;
        failed_ += r.count;
    } else {
        for (long j = r.first; j < r.first + r.count; ++j) {
            const int64_t at = arrivals_[static_cast<size_t>(j)];
            latency_.add(r.end_ns - at);
            wait_.add(r.start_ns - at);
        }
        answered_ += r.count;
        call_.add(r.end_ns - r.start_ns);
        last_end_ = std::max(last_end_, r.end_ns);
    }
    // Per image, from when its batch could have started, or from its own
    // arrival when it came later (it joined a batch that was already late).
    const int64_t late = std::max<int64_t>(0, r.start_ns - r.ready_ns);
    for (long j = r.first; j < r.first + r.count; ++j)
        dispatch_ns_ += static_cast<double>(
            std::max<int64_t>(0, r.start_ns - std::max(r.ready_ns, arrivals_[static_cast<size_t>(j)])));
    dispatch_.add(late);
    // Counts the images whose batch started by the time of the last arrival. finish takes the rest
    // as the backlog left when the arrivals ended.
    if (!arrivals_.empty() && r.start_ns <= arrivals_.back()) before_last_ += r.count;
}

// Charges an image that was never answered the time from its arrival to end_ns, as latency and as
// wait, so it raises the percentiles rather than dropping out.
void QueueStats::lost(long image, int64_t end_ns)
{
    const int64_t waited = std::max<int64_t>(0, end_ns - arrivals_[static_cast<size_t>(image)]);
    latency_.add(waited);
    wait_.add(waited);
    ++lost_;
}

OpenLoopFigures QueueStats::finish(int64_t end_ns, long dispatched, double offered_rate)
{
    OpenLoopFigures f;
    f.offered_rate = offered_rate;
    f.percentile = percentile_;
    // Images are offered if they arrived by end_ns, or if they were dispatched anyway. Those never
    // dispatched are charged the time from their arrival to end_ns. With 100 arrived, 90
    // dispatched and 2 lost, unanswered is 12.
    const long arrived =
        static_cast<long>(std::upper_bound(arrivals_.begin(), arrivals_.end(), end_ns) - arrivals_.begin());
    f.offered = std::max(dispatched, arrived);
    f.unanswered = f.offered - dispatched + lost_;
    for (long j = dispatched; j < f.offered; ++j) {
        const int64_t waited = std::max<int64_t>(0, end_ns - arrivals_[static_cast<size_t>(j)]);
        latency_.add(waited);
        wait_.add(waited);
    }
    saw_queue(f.unanswered);
    f.answered = answered_;
    f.failed = failed_;
    f.calls = calls_;
    f.failed_calls = failed_calls_;
    f.first_failed_status = first_failed_status_;
    f.mean_batch = calls_ > 0 ? static_cast<double>(answered_ + failed_) / static_cast<double>(calls_) : 0;
    f.latency_ms = latency_.summary_ms();
    f.latency_at_ms = latency_.count() > 0 ? latency_.percentile_ms(percentile_) : 0;
    f.wait_ms = wait_.summary_ms();
    f.call_ms = call_.summary_ms();
    f.max_queue = max_queue_;
    f.backlog = f.offered - std::min(before_last_, f.offered);
    f.kept_up = keeps_up(f.backlog, f.offered, rule_.batch, handles_);
    const long handed = answered_ + failed_;
    // The mean is per image handed to the library, while the dispatch percentiles below are per
    // batch.
    f.dispatch_us = handed > 0 ? dispatch_ns_ / static_cast<double>(handed) / 1e3 : 0;
    const driver::Summary d = dispatch_.summary_ms();
    f.dispatch_p50_us = d.p50 * 1e3;
    f.dispatch_p99_us = d.p99 * 1e3;
    f.dispatch_max_us = d.max * 1e3;
    if (answered_ > 0 && !arrivals_.empty()) {
        // The span runs from the first arrival to the last successful end, so failed calls do not
        // stretch it.
        f.span_s = static_cast<double>(last_end_ - arrivals_.front()) / 1e9;
        f.achieved_rate = f.span_s > 0 ? static_cast<double>(answered_) / f.span_s : 0;
    }
    return f;
}

// Event-driven replay: each round takes the handle free earliest (the lowest index on a tie) and
// moves the time to when it is free. It then jumps from wake time to wake time until decide takes
// a batch, and gives the batch service(count) nanoseconds on that handle. Records come back in
// dispatch order, and stats sees each one as it is made.
std::vector<BatchRecord> simulate(const std::vector<int64_t>& arrivals, const DispatchRule& rule, int handles,
                                  const std::function<int64_t(int)>& service, QueueStats* stats)
{
    std::vector<BatchRecord> out;
    std::vector<int64_t> free_at(static_cast<size_t>(handles), 0);
    const long n = static_cast<long>(arrivals.size());
    long head = 0;
    int64_t t = 0;
    while (head < n) {
        const size_t h = static_cast<size_t>(std::min_element(free_at.begin(), free_at.end()) - free_at.begin());
        t = std::max(t, free_at[h]);
        Decision d;
        long arrived = 0;
        for (;;) {
            arrived = static_cast<long>(std::upper_bound(arrivals.begin(), arrivals.end(), t) - arrivals.begin());
            d = decide(arrivals.data(), n, head, arrived, t, rule);
            if (d.take > 0) break;
            t = d.wake_ns;
        }
        if (stats != nullptr) stats->saw_queue(arrived - head);
        BatchRecord r;
        r.first = head;
        r.count = static_cast<int32_t>(d.take);
        r.handle = static_cast<int32_t>(h);
        // A batch waiting for a busy handle counts as ready only once that handle is free. The
        // library's queue on the handle is then not billed as dispatch delay.
        r.ready_ns = std::max(d.ready_ns, free_at[h]);
        r.start_ns = t;
        r.end_ns = t + service(r.count);
        free_at[h] = r.end_ns;
        head += d.take;
        out.push_back(r);
        if (stats != nullptr) stats->add(r);
    }
    return out;
}

// ---- the threads of a run -----------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// A thread close to its next event spins rather than sleep, since waking
// from a sleep takes tens of microseconds on a busy machine: for at least
// kMinSpinNs, at most kMaxSpinNs.
constexpr int64_t kMinSpinNs = 20'000;
constexpr int64_t kMaxSpinNs = 500'000;
// The longest sleep between looks at the stop flag.
constexpr int64_t kNapNs = 20'000'000;
// A handle whose ring is full yields until the collecting thread drains it.
constexpr size_t kRingSize = 4096;  // records per handle between two drains

void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Calls the futex system call directly, since it has no libc wrapper.
long futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout)
{
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

// Splits nanoseconds into whole seconds and the remaining nanoseconds.
timespec to_timespec(int64_t ns) { return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}; }

// One handle's finished records, from its thread (the only writer) to the
// collecting thread (the only reader).
class Ring {
public:
    Ring() : slots_(kRingSize) {}
    // False when full.
    bool push(const BatchRecord& r)
    {
        const size_t w = write_.load(std::memory_order_relaxed);
        if (w - read_.load(std::memory_order_acquire) == kRingSize) return false;
        slots_[w % kRingSize] = r;
        write_.store(w + 1, std::memory_order_release);
        return true;
    }
    template <class F>
    void drain(F&& f)
    {
        const size_t w = write_.load(std::memory_order_acquire);
        size_t r = read_.load(std::memory_order_relaxed);
        for (; r != w; ++r) f(slots_[r % kRingSize]);
        read_.store(r, std::memory_order_release);
    }

private:
    std::vector<BatchRecord> slots_;
    alignas(64) std::atomic<size_t> write_{0};
    alignas(64) std::atomic<size_t> read_{0};
};

}  // namespace

// sleepers lets release_lead skip the wake call when no thread is waiting for the lead.
struct OpenLoop::Shared {
    Clock::time_point origin;
    // The lead: 1 while a free thread holds it (a futex word).
    alignas(64) std::atomic<uint32_t> lead{0};
    std::atomic<int> sleepers{0};
    std::atomic<bool> done{false};
    // Touched by the leader only (the lead's atomics order them).
    long head = 0, arrived = 0, max_queue = 0;
    std::atomic<long> answered{0};
    std::vector<Ring> rings;
    std::mutex failure_mutex;
    std::string failure;

    // Nanoseconds since origin: negative for the few milliseconds before it.
    int64_t now() const { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - origin).count(); }
};

OpenLoop::OpenLoop(const std::vector<int64_t>& arrivals, const OpenLoopPlan& plan, OpenLoopHandles& handles)
    : arrivals_(arrivals), plan_(plan), handles_(handles)
{
}

OpenLoop::~OpenLoop() = default;

// Warm-up runs first, one handle after the other. Then each handle gets a thread, and the calling
// thread waits for them all, draining the rings every 10 ms.
OpenLoopEnd OpenLoop::run(QueueStats& stats, const std::function<void(long, double)>& progress, OpenLoopSink* sink)
{
    OpenLoopEnd end;
    const int threads = handles_.count();
    // Warm-up calls first, one handle after the other, before the load's clock starts.
    for (int h = 0; h < threads && !stop_.load(); ++h)
        for (int i = 0; i < plan_.warmup; ++i) {
            const Clock::time_point t1 = Clock::now();
            handles_.warm_up(h, i);
            end.warmup_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
        }
    if (sink != nullptr) sink->warmed_up(end.warmup_ms);

    Shared s;
    s.rings = std::vector<Ring>(static_cast<size_t>(threads));
    const long n = static_cast<long>(arrivals_.size());
    const int64_t last = n > 0 ? arrivals_.back() : 0;
    // The threads start before the first arrival can be due.
    s.origin = Clock::now() + std::chrono::milliseconds(5);

    // Sleeps, then spins, until the load's clock reads at least t. The spin
    // starts early by three times the thread's mean oversleep (within
    // kMinSpinNs .. kMaxSpinNs), which on a busy machine is tens of
    // microseconds.
    auto wait_until = [&](int64_t t, double& oversleep_ns) {
        for (;;) {
            const int64_t now = s.now();
            if (now >= t || stop_.load(std::memory_order_relaxed)) return;
            // With a mean oversleep of 50 µs the spin window is 150 µs. With none it is the 20 µs
            // floor, and with 1 ms it is clamped to 500 µs.
            const int64_t spin = std::clamp(static_cast<int64_t>(3 * oversleep_ns), kMinSpinNs, kMaxSpinNs);
            if (t - now > spin) {
                // Sleeps until the spin window opens, but never longer than kNapNs, so the stop
                // flag is read at least every 20 ms.
                const int64_t until = std::min(t - spin, now + kNapNs);
                // The deadline is origin's steady_clock count plus until, given as an absolute
                // CLOCK_MONOTONIC time.
                const timespec ts = to_timespec(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(s.origin.time_since_epoch()).count() + until);
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
                // A moving average that takes 1/16 of each new oversleep.
                oversleep_ns += (static_cast<double>(s.now() - until) - oversleep_ns) / 16;
            } else {
                cpu_relax();
            }
        }
    };
    // Registering as a sleeper before the second try means a release_lead that stored 0 in between
    // either lets that try succeed or sees the sleeper and wakes it. The futex wait returns when
    // the word is no longer 1, or after 40 ms, so done and stop are read again. Returns false once
    // either is set.
    auto acquire_lead = [&]() {
        for (;;) {
            if (s.done.load() || stop_.load()) return false;
            uint32_t free = 0;
            if (s.lead.compare_exchange_strong(free, 1)) return true;
            s.sleepers.fetch_add(1);
            free = 0;
            if (s.lead.compare_exchange_strong(free, 1)) {
                s.sleepers.fetch_sub(1);
                return true;
            }
            const timespec nap = to_timespec(kNapNs * 2);
            futex(&s.lead, FUTEX_WAIT_PRIVATE, 1, &nap);
            s.sleepers.fetch_sub(1);
        }
    };
    // Normally wakes one waiter. When done, it wakes all of them so each sees done and ends.
    auto release_lead = [&](bool all) {
        s.lead.store(0);
        if (s.sleepers.load() > 0) futex(&s.lead, FUTEX_WAKE_PRIVATE, all ? INT_MAX : 1, nullptr);
    };

    auto body = [&](int h) {
        // A timer slack of 1 ns makes clock_nanosleep wake close to its deadline.
        prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
        // Call numbers go on from the warm-up calls, which used 0 .. warmup - 1.
        long call = plan_.warmup;
        // When this handle would be free had every batch started the moment
        // it could: an image queued behind a late start is the dispatcher's
        // cost too, not the library's.
        int64_t ideal_free = 0;
        double oversleep_ns = 0;
        Ring& ring = s.rings[static_cast<size_t>(h)];
        while (acquire_lead()) {
            BatchRecord r;
            bool took = false;
            while (!s.done.load(std::memory_order_relaxed)) {
                // Stopping, or having handed out every image, ends the run for all threads.
                if (stop_.load(std::memory_order_relaxed) || s.head >= n) {
                    s.done = true;
                    break;
                }
                const int64_t now = s.now();
                while (s.arrived < n && arrivals_[static_cast<size_t>(s.arrived)] <= now) ++s.arrived;
                s.max_queue = std::max(s.max_queue, s.arrived - s.head);
                const bool draining = s.arrived == n;
                // The run ends drain_ns after the last arrival even with images still queued.
                // finish counts those images as unanswered.
                if (draining && now > last + plan_.drain_ns) {
                    s.done = true;
                    break;
                }
                const Decision d = decide(arrivals_.data(), n, s.head, s.arrived, now, plan_.rule);
                if (d.take > 0) {
                    r.first = s.head;
                    r.count = static_cast<int32_t>(d.take);
                    r.ready_ns = std::max(d.ready_ns, ideal_free);
                    s.head += d.take;
                    took = true;
                    break;
                }
                // While draining, the leader wakes no later than just past the drain deadline,
                // because decide's wake time may be INT64_MAX.
                wait_until(draining ? std::min(d.wake_ns, last + plan_.drain_ns + 1) : d.wake_ns, oversleep_ns);
            }
            release_lead(s.done.load());
            // Without a batch the run is done or stopped, and the thread ends.
            if (!took) break;
            handles_.before(h, call);
            const Clock::time_point t1 = Clock::now();
            const int status = handles_.call(h, r.count, call);
            const Clock::time_point t2 = Clock::now();
            handles_.after(h, r.count, call);
            ++call;
            r.status = status;
            r.handle = h;
            r.start_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - s.origin).count();
            r.end_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t2 - s.origin).count();
            while (!ring.push(r)) std::this_thread::yield();
            s.answered.fetch_add(r.count, std::memory_order_relaxed);
            // If the batch was ready at 10 ms and the call took 3 ms, the next batch on this
            // handle counts as ready no earlier than 13 ms, even when this one started at 11 ms.
            ideal_free = r.ready_ns + (r.end_ns - r.start_ns);
        }
    };

    std::mutex finished_mutex;
    std::condition_variable finished_cv;
    int finished = 0;
    // Only the first thread's exception is kept. Setting stop_ ends the other threads. The
    // finished count grows either way, so the wait below always ends.
    auto guarded = [&](int h) {
        try {
            body(h);
        } catch (const std::exception& e) {
            {
                std::lock_guard<std::mutex> lock(s.failure_mutex);
                if (s.failure.empty()) s.failure = "thread " + std::to_string(h) + ": " + e.what();
            }
            stop_ = true;
        }
        std::lock_guard<std::mutex> lock(finished_mutex);
        ++finished;
        finished_cv.notify_all();
    };
    // What one drain took, for the sink (room for every ring full).
    std::vector<BatchRecord> drained;
    // One drain can take up to kRingSize records from each ring.
    if (sink != nullptr) drained.reserve(kRingSize * static_cast<size_t>(threads));
    auto drain = [&] {
        drained.clear();
        for (Ring& ring : s.rings)
            ring.drain([&](const BatchRecord& r) {
                stats.add(r);
                if (sink != nullptr) drained.push_back(r);
            });
        // The sink is called on each drain, even one that found no records.
        if (sink != nullptr) sink->records(drained.data(), drained.size(), s.now());
    };

    std::vector<std::thread> pool;
    try {
        // If a thread cannot be started, the ones already running are stopped and joined before
        // the error goes on.
        for (int h = 0; h < threads; ++h) pool.emplace_back(guarded, h);
    } catch (...) {
        stop_ = true;
        for (std::thread& t : pool) t.join();
        throw;
    }
    {
        std::unique_lock<std::mutex> lock(finished_mutex);
        int ticks = 0;
        // The lock is released while draining, so a finishing thread is not held up by the drain.
        while (!finished_cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return finished == threads; })) {
            lock.unlock();
            drain();
            // Progress is reported every tenth tick, about every 100 ms, with elapsed time held at
            // zero before origin.
            if (progress && ++ticks % 10 == 0) progress(s.answered.load(), std::max<int64_t>(0, s.now()) / 1e9);
            lock.lock();
        }
    }
    for (std::thread& t : pool) t.join();
    // Collects the records pushed after the last periodic drain.
    drain();
    end.end_ns = s.now();
    end.dispatched = s.head;
    end.failure = s.failure;
    // A run that hit a thread failure is reported by its failure, not as stopped.
    end.stopped = stop_.load() && s.failure.empty();
    end.max_queue = s.max_queue;
    stats.saw_queue(s.max_queue);
    return end;
}

}  // namespace qvx::perf
