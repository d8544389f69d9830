/*
 * Runs a task over a range of item indices on the calling thread plus a fixed set of pool threads.
 * The constructor starts the threads and waits on done_ until each has run init and brought
 * starting_ to zero. run() publishes the task under mutex_, bumps generation_ to wake the threads,
 * joins in as worker 0 and waits until busy_ reaches zero. Workers claim items from the shared
 * atomic next_. The destructor sets stop_ and joins every thread.
 */
#include "pool.h"

#include <chrono>
#include <system_error>

namespace qvx {

namespace {
const auto kSpin = std::chrono::microseconds(50);
}

WorkerPool::WorkerPool(int workers, Task init, void* context)
{
    // Starts at 1 because worker 0 is the calling thread, which runs init itself below.
    for (int w = 1; w < workers; ++w) {
        try {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Raised before the thread exists, so its decrement in loop() can never come
                // first.
                ++starting_;
            }
            threads_.emplace_back(&WorkerPool::loop, this, w, init, context);
        } catch (const std::system_error&) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Undoes the count for the thread that failed to start, so the wait below still ends.
            --starting_;
            break;  // run with the threads the system gave
        }
    }
    init(context, 0, 0);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return starting_ == 0; });
}

WorkerPool::~WorkerPool()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    start_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void WorkerPool::run(Task task, void* context, int items)
{
    // With no pool threads or at most one item, the caller runs everything inline as worker 0.
    if (threads_.empty() || items <= 1) {
        for (int i = 0; i < items; ++i) task(context, 0, i);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        task_ = task;
        context_ = context;
        items_ = items;
        next_.store(0);
        // Only pool threads are counted; the caller leaves work(0) before it waits.
        busy_ = static_cast<int>(threads_.size());
        ++generation_;
    }
    start_.notify_all();
    work(0);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return busy_ == 0; });
}

void WorkerPool::work(int worker)
{
    for (;;) {
        // Each index goes to exactly one worker; with items 3, values 0 to 2 run and any later
        // value returns.
        const int item = next_.fetch_add(1);
        if (item >= items_) return;
        task_(context_, worker, item);
    }
}

void WorkerPool::loop(int worker, Task init, void* context)
{
    init(context, worker, 0);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--starting_ == 0) done_.notify_all();
    }
    uint64_t seen = 0;
    for (;;) {
        // Batches often come back to back (a caller's loop): look for the
        // next one for up to kSpin before sleeping, so that it starts
        // without waiting for this thread to be woken.
        const auto give_up = std::chrono::steady_clock::now() + kSpin;
        while (generation_.load() == seen && !stop_.load() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::yield();
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Checked again under mutex_, since the spin above may end by timeout with nothing
            // new.
            start_.wait(lock, [&] { return stop_ || generation_ != seen; });
            if (stop_) return;
            seen = generation_;
        }
        work(worker);
        std::lock_guard<std::mutex> lock(mutex_);
        // The last thread to finish wakes run().
        if (--busy_ == 0) done_.notify_one();
    }
}

}  // namespace qvx
