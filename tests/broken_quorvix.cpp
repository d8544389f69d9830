// A small, well-behaved libquorvix.so whose answers follow from the pixels in
// a way a test can work out by hand, built once as it is and once for each
// promise of the header with exactly that promise broken (one QVX_BROKEN_*
// definition per build).
//
// Answers, from the first three bytes b0, b1, b2 of the image (byte k of an
// image of n bytes is byte k % n): every position's index is b0 modulo its
// class count, every score is b1 / 255, and the feature vector is
// (cos b2 degrees, sin b2 degrees, 0, 0, ...).
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "quorvix.h"

namespace {

const int kCounts[QVX_ATTRI_INDEX_SIZE] = {3, 2, 2, 2, 6, 5, 4, 2, 3, 3, 5, 3, 2, 2};

struct Handle {
    int max_batch;
};

std::atomic<int> g_live_handles{0};

int check_image(const zt_img& img)
{
    if (img.data_ == nullptr) return QVX_ERR_IMAGE_DATA;
    if (img.w_ <= 0 || img.h_ <= 0) return QVX_ERR_IMAGE_SIZE;
    if (img.c_ != 1 && img.c_ != 3 && img.c_ != 4) return QVX_ERR_IMAGE_CHANNELS;
    return QVX_OK;
}

void analyse(const zt_img& img, qvx_analysis_result* r)
{
    std::memset(static_cast<void*>(r), 0, sizeof *r);
    const int status = check_image(img);
    if (status != QVX_OK) return;
    const size_t n = static_cast<size_t>(img.w_) * img.h_ * img.c_;
    const uint8_t b0 = img.data_[0], b1 = img.data_[1 % n], b2 = img.data_[2 % n];
    for (int i = 0; i < QVX_ATTRI_INDEX_SIZE; ++i) {
        r->res_objs[i].res_index = b0 % kCounts[i];
        r->res_objs[i].res_prob = b1 / 255.0f;
    }
    const double angle = b2 * M_PI / 180.0;
    r->feature[0] = static_cast<float>(std::cos(angle));
    r->feature[1] = static_cast<float>(std::sin(angle));
#if defined(QVX_BROKEN_INDEX)
    r->res_objs[4].res_index = kCounts[4];
#elif defined(QVX_BROKEN_SCORE)
    r->res_objs[2].res_prob = 1.5f;
#elif defined(QVX_BROKEN_FEATURE)
    r->feature[7] = std::numeric_limits<float>::quiet_NaN();
#elif defined(QVX_BROKEN_DETERMINISM)
    // Depends on where the pixels are, not only on what they are.
    r->feature[2] = static_cast<float>(reinterpret_cast<uintptr_t>(img.data_) % 251) / 251.0f;
#elif defined(QVX_BROKEN_THREADS)
    // State shared by all handles.
    r->res_objs[13].res_index = (b0 + (g_live_handles.load() > 1 ? 1 : 0)) % 2;
#endif
#if defined(QVX_BROKEN_INPUT)
    if (n > 3) img.data_[n - 1] ^= 1;  // a byte the answers do not read
#endif
}

}  // namespace

extern "C" {

const char* qvx_get_version(void)
{
#if defined(QVX_BROKEN_VERSION_NULL)
    return nullptr;
#elif defined(QVX_BROKEN_VERSION)
    static thread_local std::string text;
    static std::atomic<int> calls{0};
    text = "broken-quorvix call " + std::to_string(++calls);
    return text.c_str();
#else
    return "broken-quorvix 1.0";
#endif
}

int qvx_init(void** handle, qvx_param param)
{
    if (handle == nullptr) return QVX_ERR_NULL_HANDLE_ADDR;
    *handle = nullptr;
#if defined(QVX_BROKEN_INIT)
    return QVX_ERR_INTERNAL;
#endif
    if (param.mode != QVX_MODE_DEFAULT) return QVX_ERR_MODE;
    if (param.engine != QVX_ENGINE_DEFAULT) return QVX_ERR_ENGINE;
    if (param.max_batch < 1 || param.max_batch > QVX_MAX_BATCH_LIMIT) return QVX_ERR_MAX_BATCH;
    if (param.serialize_file == nullptr || *param.serialize_file == '\0') return QVX_ERR_SERIALIZE_FILE;
    Handle* h = new (std::nothrow) Handle{param.max_batch};
    if (h == nullptr) return QVX_ERR_NO_MEMORY;
    ++g_live_handles;
    *handle = h;
    return QVX_OK;
}

int qvx_process(void* handle, zt_img img, qvx_analysis_result* result)
{
#if defined(QVX_BROKEN_REFUSED_STATUS)
    if (handle == nullptr) return QVX_OK;
#endif
    if (handle == nullptr) return QVX_ERR_NULL_HANDLE;
    if (result == nullptr) return QVX_ERR_NULL_ARRAY;
    analyse(img, result);
    return check_image(img);
}

int qvx_batch(void* handle, zt_img* imgs, int count, qvx_analysis_result* results)
{
    if (handle == nullptr) return QVX_ERR_NULL_HANDLE;
    if (imgs == nullptr || results == nullptr) return QVX_ERR_NULL_ARRAY;
#if defined(QVX_BROKEN_REFUSED_WRITES)
    if (count < 1) std::memset(static_cast<void*>(results), 0, sizeof *results);
#endif
    if (count < 1 || count > static_cast<Handle*>(handle)->max_batch) return QVX_ERR_COUNT;
    int status = QVX_OK;
    for (int k = 0; k < count; ++k) {
        analyse(imgs[k], &results[k]);
        const int s = check_image(imgs[k]);
        if (status == QVX_OK) status = s;
#if defined(QVX_BROKEN_RECORD)
        // Rewrites a record it was given: a 4-channel image "seen as" 3. The
        // answers read only the first bytes, so no other check notices.
        if (imgs[k].c_ == 4) imgs[k].c_ = 3;
#endif
#if defined(QVX_BROKEN_BATCH)
        if (k > 0) results[k].res_objs[0].res_index = (results[k].res_objs[0].res_index + 1) % kCounts[0];
#endif
    }
#if defined(QVX_BROKEN_OVERRUN)
    results[count].res_objs[0].res_index = 0;
#endif
    return status;
}

void qvx_release(void** handle)
{
#if defined(QVX_BROKEN_RELEASE_CRASH)
    if (handle == nullptr) {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    }
#elif defined(QVX_BROKEN_RELEASE_HANG)
    if (handle == nullptr)
        for (;;) pause();
#endif
    if (handle == nullptr || *handle == nullptr) return;
    delete static_cast<Handle*>(*handle);
    --g_live_handles;
    *handle = nullptr;
}

}  // extern "C"
