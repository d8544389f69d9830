// The five calls of libquorvix.so: argument checks, handle lifetime, and
// the hand-over to the analysis module. No exception leaves a call.
#include "quorvix.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "analysis.h"
#include "pool.h"

#ifndef QVX_VERSION_TEXT
#define QVX_VERSION_TEXT "unknown"
#endif

namespace {

// Most workers a handle starts, whatever QVX_THREADS says.
const int kMaxWorkers = 64;

// The number of workers for a handle: QVX_THREADS when it is a whole number
// from 1 to kMaxWorkers, otherwise every core; never more than max_batch.
int worker_count(int max_batch)
{
    int n = 0;
    if (const char* env = std::getenv("QVX_THREADS")) {
        char* end = nullptr;
        const long v = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && v >= 1 && v <= kMaxWorkers) n = static_cast<int>(v);
    }
    if (n == 0) n = std::min<int>(kMaxWorkers, std::max(1u, std::thread::hardware_concurrency()));
    return std::min(n, max_batch);
}

// All state of one initialised library instance: the shared tables, one
// workspace per worker, and the workers.
struct Handle {
    int gpuid;
    int max_batch;
    std::string engine_name;
    std::unique_ptr<qvx::Tables> tables;
    std::vector<std::unique_ptr<qvx::Workspace>> workspaces;
    std::mutex warm_up_mutex;  // before pool: the workers use it while the pool starts
    std::unique_ptr<qvx::WorkerPool> pool;

    Handle(const qvx_param& p)
        : gpuid(p.gpuid), max_batch(p.max_batch), engine_name(p.serialize_file), tables(new qvx::Tables)
    {
        const int workers = worker_count(max_batch);
        for (int w = 0; w < workers; ++w) workspaces.emplace_back(new qvx::Workspace);
        pool.reset(new qvx::WorkerPool(workers, &warm_up, this));
    }

    // Each worker analyses a blank image of each channel count once, so that
    // what OpenCV sets up per thread on first use is in place before the
    // first call. The image is one pixel smaller than the working copy each
    // way, so that it goes through cv::resize (an image of the working size
    // is read in place). One worker at a time: OpenCV skips that set-up for
    // a call made while another thread is inside one of its parallel loops
    // (the call runs nested), which would leave it to a real call.
    static void warm_up(void* context, int worker, int)
    {
        Handle& h = *static_cast<Handle*>(context);
        std::lock_guard<std::mutex> lock(h.warm_up_mutex);
        static const uint8_t blank[qvx::kWorkPixels * 4] = {};
        for (int c : {1, 3, 4}) {
            zt_img img;
            img.set_data(qvx::kWorkW - 1, qvx::kWorkH - 1, c, const_cast<uint8_t*>(blank));
            qvx_analysis_result result;
            try {
                qvx::analyse_image(img, *h.tables, *h.workspaces[worker], &result);
            } catch (...) {
                // A failure here shows again, and is reported, on a real call.
            }
        }
    }
};

int check_param(const qvx_param& param)
{
    if (param.mode != QVX_MODE_DEFAULT) return QVX_ERR_MODE;
    if (param.gpuid < 0) return QVX_ERR_GPUID;
    if (param.engine != QVX_ENGINE_DEFAULT) return QVX_ERR_ENGINE;
    if (param.max_batch < 1 || param.max_batch > QVX_MAX_BATCH_LIMIT) return QVX_ERR_MAX_BATCH;
    if (param.serialize_file == nullptr || param.serialize_file[0] == '\0') return QVX_ERR_SERIALIZE_FILE;
    return QVX_OK;
}

// Analyses one record into one result; an invalid record gets the empty
// result. Returns the record's status.
int analyse_one(Handle& h, int worker, const zt_img& img, qvx_analysis_result* result)
{
    const int status = qvx::check_image(img);
    if (status != QVX_OK) {
        qvx::clear_result(result);
        return status;
    }
    try {
        qvx::analyse_image(img, *h.tables, *h.workspaces[worker], result);
    } catch (...) {
        qvx::clear_result(result);
        return QVX_ERR_INTERNAL;
    }
    return QVX_OK;
}

// One qvx_batch call as the workers see it.
struct BatchJob {
    Handle* handle;
    const zt_img* imgs;
    qvx_analysis_result* results;
    int* statuses;
};

void analyse_batch_item(void* context, int worker, int item)
{
    BatchJob& job = *static_cast<BatchJob*>(context);
    job.statuses[item] = analyse_one(*job.handle, worker, job.imgs[item], &job.results[item]);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const char* qvx_get_version(void)
{
    return "libquorvix " QVX_VERSION_TEXT " (CPU implementation)";
}

__attribute__((visibility("default"))) int qvx_init(void** handle, qvx_param param)
{
    if (handle == nullptr) return QVX_ERR_NULL_HANDLE_ADDR;
    *handle = nullptr;
    const int status = check_param(param);
    if (status != QVX_OK) return status;
    try {
        *handle = new Handle(param);
    } catch (const std::bad_alloc&) {
        return QVX_ERR_NO_MEMORY;
    } catch (...) {
        return QVX_ERR_INTERNAL;
    }
    return QVX_OK;
}

__attribute__((visibility("default"))) int qvx_process(void* handle, zt_img img, qvx_analysis_result* result)
{
    if (handle == nullptr) return QVX_ERR_NULL_HANDLE;
    if (result == nullptr) return QVX_ERR_NULL_ARRAY;
    return analyse_one(*static_cast<Handle*>(handle), 0, img, result);
}

__attribute__((visibility("default"))) int qvx_batch(void* handle, zt_img* imgs, int count,
                                                     qvx_analysis_result* results)
{
    if (handle == nullptr) return QVX_ERR_NULL_HANDLE;
    if (imgs == nullptr || results == nullptr) return QVX_ERR_NULL_ARRAY;
    Handle* h = static_cast<Handle*>(handle);
    if (count < 1 || count > h->max_batch) return QVX_ERR_COUNT;

    // Each image is analysed on its own by whichever worker takes it; its
    // status goes to its own slot, and the first bad one (lowest k) is
    // returned, whatever order the workers finished in.
    int statuses[QVX_MAX_BATCH_LIMIT];
    BatchJob job{h, imgs, results, statuses};
    h->pool->run(&analyse_batch_item, &job, count);
    for (int k = 0; k < count; ++k)
        if (statuses[k] != QVX_OK) return statuses[k];
    return QVX_OK;
}

__attribute__((visibility("default"))) void qvx_release(void** handle)
{
    if (handle == nullptr) return;
    delete static_cast<Handle*>(*handle);
    *handle = nullptr;
}

}  // extern "C"
