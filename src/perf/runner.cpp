/*
 * Runs the timed measurement. init() gives each thread a Worker with one handle per library and
 * its own Slots. run() starts one thread per Worker; each thread makes its warm-up blocks, waits
 * at a StartGate, then makes timed blocks until its iterations are used up, the deadline passes or
 * stop_ is set. Each block goes to the sink as soon as it is done. Meanwhile the calling thread
 * reports progress every 100 ms until every thread has counted itself finished. The threads share
 * done_, stop_, timed_start_ns_, sampler_stopped_, the first failure text and the per-library
 * answer tallies, and only thread 0 writes those tallies.
 */
#include "runner.h"

#include <algorithm>
#include <exception>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "images.h"
#include "error.h"
#include "watch.h"
#include "worker.h"

namespace qvx::perf {

using Clock = std::chrono::steady_clock;

namespace {

// The result is signed, so it is negative when b lies before a.
int64_t ns_between(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
}

}  // namespace

// For each call it marks the call for the parent, reads the clock, calls lib.batch, reads the
// clock again and ends the mark. The guard check, the record, the watch and the done count all
// come after the second reading, so they stay out of the measured duration.
void time_calls(const driver::Calls& lib, void* handle, Slots& slots, long first, long count, int16_t library,
                bool warmup, Clock::time_point start, CallRecord* out, std::atomic<long>* done, CallWatch* watch,
                int thread)
{
    qvx_analysis_result* const results = slots.results();
    const int n = slots.batch();
    // The call in progress, for the worker's parent (outside the timed span).
    driver::CallMark* const mark = driver::active_mark(static_cast<size_t>(thread));
    for (long i = 0; i < count; ++i) {
        zt_img* const images = slots.images(first + i);
        // The mark carries the call's 1-based number within this library's sequence: first 0 and i
        // 2 give call 3.
        if (mark != nullptr) mark->begin(driver::Call::batch, library, static_cast<int64_t>(first + i) + 1);
        const Clock::time_point t1 = Clock::now();
        const int status = lib.batch(handle, images, n, results);
        const Clock::time_point t2 = Clock::now();
        if (mark != nullptr) mark->end();
        // An overrun throws before this call's record is written, and the caller passes out to the
        // sink only after a whole block, so none of the block's records reach the sink.
        const long overrun = slots.guard_touched() ? slots.overrun() : -1;
        if (overrun >= 0)
            throw driver::LibraryFault(driver::overrun_line("qvx_batch call " + std::to_string(first + i + 1) +
                                                                (thread > 0 ? " of thread " + std::to_string(thread) : ""),
                                                            static_cast<size_t>(n), overrun),
                                       library);
        // start_ns is measured from the run's origin, not from the block, so records from
        // different threads and libraries share one time axis.
        out[i] = CallRecord{ns_between(start, t1), ns_between(t1, t2), status, library, warmup};
        if (watch != nullptr) watch->after_call(thread, library, out[i].start_ns, out[i].duration_ns, results);
        // Warm-up calls pass a null counter, so done_ counts only timed calls.
        if (done != nullptr) done->fetch_add(1, std::memory_order_relaxed);
    }
}

// Each thread uses only its own Worker, reached by the thread's index.
struct Runner::Worker {
    std::vector<driver::Handle> handles;  // one per library
    Slots slots;
};

Runner::Runner(std::vector<const driver::Library*> libraries, driver::InitSettings settings,
               std::vector<cv::Mat> sources, Plan plan)
    : libraries_(std::move(libraries)), settings_(std::move(settings)), sources_(std::move(sources)), plan_(plan)
{
    // The handles are initialized for exactly the batch size every call will use.
    settings_.max_batch = plan_.batch;
}

Runner::~Runner() = default;

long Runner::planned_timed_calls() const
{
    if (plan_.duration_s > 0) return 0;
    // For example, 1000 iterations with 2 libraries and 4 threads give 8000.
    return plan_.iterations * static_cast<long>(libraries_.size()) * plan_.threads;
}

bool Runner::init(InitFailure& failure)
{
    // On failure the vector is cleared again, so a false return leaves no workers behind.
    workers_.clear();
    for (int t = 0; t < plan_.threads; ++t) {
        // The Slots constructor throws driver::Error when sources is empty or the batch is below
        // 1.
        Worker w{{}, Slots(sources_, plan_.batch)};
        for (size_t l = 0; l < libraries_.size(); ++l) {
            driver::Handle h;
            const int status = h.init(*libraries_[l], settings_);
            if (status != QVX_OK) {
                // Only the library index and status are kept, not which thread's handle failed.
                failure = InitFailure{l, status};
                workers_.clear();
                return false;
            }
            w.handles.push_back(std::move(h));
        }
        workers_.push_back(std::move(w));
    }
    return true;
}

namespace {

// All threads wait here after their warm-up; the last to arrive takes the
// common start time of the timed calls and lets everyone go.
class StartGate {
public:
    // waiting_ counts the parties that have neither arrived nor left.
    explicit StartGate(int parties) : waiting_(parties) {}
    Clock::time_point arrive_and_wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The last party stamps start_ under the lock, so every waiter returns the same time
        // point. The predicate covers spurious wake-ups.
        if (--waiting_ == 0) {
            start_ = Clock::now();
            cv_.notify_all();
        } else {
            cv_.wait(lock, [this] { return waiting_ == 0; });
        }
        return start_;
    }
    // For a thread that failed before arriving: the others need not wait
    // for it.
    void leave()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A leaving party that was the last one outstanding has to release the others itself, or
        // they would wait forever.
        if (--waiting_ == 0) {
            start_ = Clock::now();
            cv_.notify_all();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int waiting_;
    Clock::time_point start_;
};

}  // namespace

RunEnd Runner::run(CallSink& sink, const std::function<void(long, long, double)>& progress)
{
    // Every nanosecond value of the run, including records and thread spans, is measured from
    // origin.
    const Clock::time_point origin = Clock::now();
    StartGate gate(plan_.threads);
    std::mutex finished_mutex;
    std::condition_variable finished_cv;
    int finished = 0;
    // These per-run counters are reset here, but stop_ is not reset.
    done_ = 0;
    timed_start_ns_ = -1;
    sampler_stopped_ = false;

    std::mutex error_mutex;
    std::string failure;
    // There is one tally per library, filled only by thread 0, because checked starts out true on
    // every other thread.
    std::vector<driver::ContractTally> answers(libraries_.size());
    auto measure = [&](size_t index, bool& passed_gate) {
        Worker& w = workers_[index];
        const int thread = static_cast<int>(index);
        const size_t libs = libraries_.size();
        const bool timed_by_clock = plan_.duration_s > 0;
        // The buffer holds either one timed block or one warm-up chunk. With block 10 and warmup
        // 5000 it is max(10, 1024) = 1024 records.
        std::vector<CallRecord> out(std::max<size_t>(static_cast<size_t>(plan_.block),
                                                     std::min<size_t>(kWarmupChunk, static_cast<size_t>(plan_.warmup))));
        // Timed calls continue the image rotation from where the warm-up left off, because made
        // carries over.
        std::vector<long> made(libs, 0);  // calls of each library so far: the slots' rotation
        // The answers of each library's first block (its last call's, when
        // that call succeeded), checked once on thread 0 outside any timed span.
        std::vector<bool> checked(libs, index != 0);
        // results() holds the answers of the most recent call, because each call overwrites the
        // same results array. A failed last call still marks the library as checked, so that
        // library never gets a tally.
        const auto check_answers = [&](size_t l, const CallRecord& last) {
            if (checked[l]) return;
            checked[l] = true;
            if (last.status != QVX_OK) return;
            const qvx_analysis_result* r = w.slots.results();
            for (int k = 0; k < w.slots.batch(); ++k) answers[l].add(r[k]);
        };

        for (size_t l = 0; l < libs; ++l) {
            // All of library 0's warm-up comes before library 1's. stop_ is checked only between
            // chunks.
            for (long left = plan_.warmup; left > 0 && !stop_.load();) {
                const long n = std::min<long>(left, static_cast<long>(kWarmupChunk));
                time_calls(libraries_[l]->calls(), w.handles[l].get(), w.slots, made[l], n, static_cast<int16_t>(l),
                           true, origin, out.data(), nullptr, nullptr, thread);
                sink.block(thread, out.data(), static_cast<size_t>(n));
                check_answers(l, out[static_cast<size_t>(n - 1)]);
                made[l] += n;
                left -= n;
            }
        }

        // The flag is set before arriving, so a later exception does not make this thread leave a
        // gate it has already counted down.
        passed_gate = true;
        const Clock::time_point start = gate.arrive_and_wait();
        // Thread 0 publishes the common start; run() uses it for the elapsed time it passes to
        // progress.
        if (index == 0) timed_start_ns_ = ns_between(origin, start);
        if (index == 0 && sampler_ != nullptr) sampler_->start();
        std::mt19937_64 rng(plan_.seed + index);
        // Duration runs cap each library at kMaxIterations, so left never limits them in practice.
        std::vector<long> left(libs, timed_by_clock ? kMaxIterations : plan_.iterations);
        // The deadline counts from the thread's own start, so that its wall
        // time is never shorter than the duration asked for.
        const Clock::time_point begin = Clock::now();
        const Clock::time_point deadline =
            begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(plan_.duration_s));
        const int64_t timed_begin = ns_between(origin, begin);
        bool more = true;
        while (more && !stop_.load(std::memory_order_relaxed)) {
            // One block of each library, in an order drawn afresh for each pair.
            size_t order[2] = {0, 1};
            // The order is shuffled only with exactly two libraries. With one library, order[0] is
            // 0.
            if (libs == 2 && (rng() & 1)) std::swap(order[0], order[1]);
            bool any = false;
            for (size_t k = 0; k < libs; ++k) {
                const size_t l = order[k];
                // A library whose count is spent gives n 0 and is skipped, while the other library
                // goes on.
                const long n = std::min<long>(left[l], plan_.block);
                if (n <= 0) continue;
                // The deadline is checked only before each block, so a block started just before
                // it runs to its end.
                if (timed_by_clock && Clock::now() >= deadline) break;
                time_calls(libraries_[l]->calls(), w.handles[l].get(), w.slots, made[l], n, static_cast<int16_t>(l),
                           false, origin, out.data(), &done_, watch_, thread);
                sink.block(thread, out.data(), static_cast<size_t>(n));
                check_answers(l, out[static_cast<size_t>(n - 1)]);
                made[l] += n;
                left[l] -= n;
                any = true;
            }
            // The loop ends when no library had calls left, or when the deadline has passed after
            // the round.
            more = any && !(timed_by_clock && Clock::now() >= deadline);
        }
        sink.thread_end(thread, timed_begin, ns_between(origin, Clock::now()));
        // The exchange lets only the first thread to finish stop the sampler.
        if (sampler_ != nullptr && !sampler_stopped_.exchange(true)) sampler_->stop();
    };
    // An exception must not leave a thread (that would end the process), nor
    // leave the others waiting at the gate: the first one is kept, and every
    // thread stops.
    auto body = [&](size_t index) {
        bool passed_gate = false;
        try {
            measure(index, passed_gate);
        } catch (const driver::LibraryFault& e) {
            // The library's own fault (a write past its results): named with it.
            std::lock_guard<std::mutex> lock(error_mutex);
            if (failure.empty()) {
                failure = std::string("thread ") + std::to_string(index) + ": " + e.what();
                // The library index comes from the exception, so it is range-checked before the
                // path is looked up.
                if (e.library() >= 0 && static_cast<size_t>(e.library()) < libraries_.size())
                    failure += " (library " + libraries_[static_cast<size_t>(e.library())]->path() + ")";
            }
            stop_ = true;
            if (!passed_gate) gate.leave();
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> lock(error_mutex);
            if (failure.empty()) failure = std::string("thread ") + std::to_string(index) + ": " + e.what();
            stop_ = true;
            if (!passed_gate) gate.leave();
        }
        // Every path counts itself as finished, including failures, so the calling thread's wait
        // loop always ends.
        std::lock_guard<std::mutex> lock(finished_mutex);
        ++finished;
        finished_cv.notify_all();
    };

    std::vector<std::thread> threads;
    try {
        // Creating a std::thread can throw, which is handled below.
        for (size_t t = 0; t < workers_.size(); ++t) threads.emplace_back(body, t);
    } catch (...) {
        // No more threads to be had: release those waiting for the others.
        stop_ = true;
        // Each thread that was never created leaves the gate in its place, so the threads already
        // started can get past it and be joined.
        for (size_t t = threads.size(); t < workers_.size(); ++t) gate.leave();
        for (std::thread& t : threads) t.join();
        throw;
    }
    const long total = planned_timed_calls();
    {
        std::unique_lock<std::mutex> lock(finished_mutex);
        // The lock is released around progress(), so the callback never holds finished_mutex while
        // the threads try to finish.
        while (!finished_cv.wait_for(lock, std::chrono::milliseconds(100),
                                     [&] { return finished == static_cast<int>(threads.size()); })) {
            lock.unlock();
            const int64_t started = timed_start_ns_.load();
            // Elapsed stays 0 until thread 0 has stored the timed start.
            const double elapsed = started < 0 ? 0.0 : (ns_between(origin, Clock::now()) - started) / 1e9;
            if (progress) progress(done_.load(std::memory_order_relaxed), total, elapsed);
            lock.lock();
        }
    }
    for (std::thread& t : threads) t.join();
    // This also covers runs where no thread reached its own stop of the sampler, such as when
    // every thread failed early.
    if (sampler_ != nullptr) sampler_->stop();
    RunEnd end;
    end.failure = failure;
    // A failure also sets stop_, so stopped is true only for a stop requested without any failure.
    end.stopped = stop_.load() && failure.empty();
    end.answers = std::move(answers);
    return end;
}

}  // namespace qvx::perf
