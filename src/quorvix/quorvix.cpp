// The five calls of libquorvix.so: argument checks, handle lifetime, and
// the hand-over to the analysis module. No exception leaves a call.
#include "quorvix.h"

#include <new>
#include <string>

#include "analysis.h"

#ifndef QVX_VERSION_TEXT
#define QVX_VERSION_TEXT "unknown"
#endif

namespace {

// All state of one initialised library instance.
struct Handle {
    int gpuid;
    int max_batch;
    std::string engine_name;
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
int analyse_one(const zt_img& img, qvx_analysis_result* result)
{
    const int status = qvx::check_image(img);
    if (status != QVX_OK) {
        qvx::clear_result(result);
        return status;
    }
    qvx::analyse_image(img, result);
    return QVX_OK;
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
        *handle = new Handle{param.gpuid, param.max_batch, std::string(param.serialize_file)};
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
    try {
        return analyse_one(img, result);
    } catch (...) {
        qvx::clear_result(result);
        return QVX_ERR_INTERNAL;
    }
}

__attribute__((visibility("default"))) int qvx_batch(void* handle, zt_img* imgs, int count,
                                                     qvx_analysis_result* results)
{
    if (handle == nullptr) return QVX_ERR_NULL_HANDLE;
    if (imgs == nullptr || results == nullptr) return QVX_ERR_NULL_ARRAY;
    const Handle* h = static_cast<const Handle*>(handle);
    if (count < 1 || count > h->max_batch) return QVX_ERR_COUNT;

    int first_failure = QVX_OK;
    for (int k = 0; k < count; ++k) {
        int status;
        try {
            status = analyse_one(imgs[k], &results[k]);
        } catch (...) {
            qvx::clear_result(&results[k]);
            status = QVX_ERR_INTERNAL;
        }
        if (status != QVX_OK && first_failure == QVX_OK) first_failure = status;
    }
    return first_failure;
}

__attribute__((visibility("default"))) void qvx_release(void** handle)
{
    if (handle == nullptr) return;
    delete static_cast<Handle*>(*handle);
    *handle = nullptr;
}

}  // extern "C"
