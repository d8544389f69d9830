// A fixed set of worker threads owned by a library handle. run() hands out
// item indices to the calling thread (worker 0) and the pool's threads
// (workers 1 .. size - 1) until all are done; nothing is allocated per run.
#ifndef QUORVIX_POOL_H
#define QUORVIX_POOL_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace qvx {

class WorkerPool {
public:
    // Must not throw: the pool catches every exception a task would raise.
    using Task = void (*)(void* context, int worker, int item);

    // Starts workers - 1 threads (fewer if the system refuses more). Each
    // worker, the calling thread included, first runs init(context, worker,
    // 0) once; the constructor returns when all have.
    WorkerPool(int workers, Task init, void* context);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int size() const { return static_cast<int>(threads_.size()) + 1; }

    // Calls task(context, worker, item) for item = 0 .. items - 1, each once,
    // and returns when all calls have returned.
    void run(Task task, void* context, int items);

private:
    void loop(int worker, Task init, void* context);
    void work(int worker);

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable start_;
    std::condition_variable done_;
    // Written under mutex_; read without it only by the short spin in loop().
    std::atomic<uint64_t> generation_{0};
    std::atomic<bool> stop_{false};
    int busy_ = 0;
    int starting_ = 0;
    Task task_ = nullptr;
    void* context_ = nullptr;
    int items_ = 0;
    std::atomic<int> next_{0};
};

}  // namespace qvx

#endif  // QUORVIX_POOL_H
