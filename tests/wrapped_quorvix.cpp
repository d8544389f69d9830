// A libquorvix.so that passes every call on to the project's library (loaded
// from QVX_REAL_LIB) and, when built with QVX_WRAP_PERTURBED, changes its
// answers in known ways, so that a comparison's figures can be worked out
// from the rule below. Images are counted from 0 per handle, in call order.
//
//   - position 5 (upper colour) of every 10th image (count % 10 == 9)
//     becomes (index + 1) % 5;
//   - every score s becomes s - 0.02 when s >= 0.5 and s + 0.02 otherwise,
//     so |difference| is 0.02 and the score stays within 0..1;
//   - the feature is turned by the same angle in each plane of coordinates
//     (2k, 2k + 1): an orthogonal map, so every image's feature has cosine
//     kCosine with its original, and the cosines between images, and so
//     their nearest neighbours, do not change;
//   - image 3's call returns kFailStatus (its batch's call, in qvx_batch).
//
// QVX_WRAP_CRASH instead crashes (a null write) in the call that holds
// image kCrashImage.
#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "quorvix.h"

namespace {

const double kCosine = 0.995;
const int kFailImage = 3;
const int kFailStatus = QVX_ERR_INTERNAL;
const long kCrashImage = 45;

struct Real {
    const char* (*get_version)(void);
    int (*init)(void**, qvx_param);
    int (*process)(void*, zt_img, qvx_analysis_result*);
    int (*batch)(void*, zt_img*, int, qvx_analysis_result*);
    void (*release)(void**);
};

const Real& real()
{
    static Real r;
    static std::once_flag once;
    std::call_once(once, [] {
        void* dl = dlopen(QVX_REAL_LIB, RTLD_NOW | RTLD_LOCAL);
        if (dl == nullptr) {
            std::fprintf(stderr, "wrapped libquorvix.so: %s\n", dlerror());
            std::abort();
        }
        r.get_version = reinterpret_cast<const char* (*)(void)>(dlsym(dl, "qvx_get_version"));
        r.init = reinterpret_cast<int (*)(void**, qvx_param)>(dlsym(dl, "qvx_init"));
        r.process = reinterpret_cast<int (*)(void*, zt_img, qvx_analysis_result*)>(dlsym(dl, "qvx_process"));
        r.batch = reinterpret_cast<int (*)(void*, zt_img*, int, qvx_analysis_result*)>(dlsym(dl, "qvx_batch"));
        r.release = reinterpret_cast<void (*)(void**)>(dlsym(dl, "qvx_release"));
    });
    return r;
}

struct Handle {
    void* inner = nullptr;
    long images = 0;  // images handed over so far
};

#ifdef QVX_WRAP_PERTURBED
void perturb(qvx_analysis_result& r, long image)
{
    if (image % 10 == 9) r.res_objs[5].res_index = (r.res_objs[5].res_index + 1) % 5;
    for (classify_obj_res& o : r.res_objs) o.res_prob = o.res_prob >= 0.5f ? o.res_prob - 0.02f : o.res_prob + 0.02f;
    const double s = std::sqrt(1 - kCosine * kCosine);
    for (int k = 0; k + 1 < QVF_FEATURE_SIZE; k += 2) {
        const double x = r.feature[k], y = r.feature[k + 1];
        r.feature[k] = static_cast<float>(kCosine * x - s * y);
        r.feature[k + 1] = static_cast<float>(s * x + kCosine * y);
    }
}
#endif

// Called after the real call on images first .. first + count - 1.
int after(int status, qvx_analysis_result* results, long first, int count)
{
#ifdef QVX_WRAP_CRASH
    if (first <= kCrashImage && kCrashImage < first + count) *static_cast<volatile int*>(nullptr) = 1;
#endif
#ifdef QVX_WRAP_PERTURBED
    for (int k = 0; k < count; ++k) perturb(results[k], first + k);
    if (first <= kFailImage && kFailImage < first + count) return kFailStatus;
#else
    (void)results;
    (void)first;
    (void)count;
#endif
    return status;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const char* qvx_get_version(void)
{
#ifdef QVX_WRAP_PERTURBED
    static const std::string v = std::string(real().get_version()) + " perturbed";
    return v.c_str();
#else
    return real().get_version();
#endif
}

__attribute__((visibility("default"))) int qvx_init(void** handle, qvx_param param)
{
    if (handle == nullptr) return QVX_ERR_NULL_HANDLE_ADDR;
    Handle* h = new Handle;
    const int status = real().init(&h->inner, param);
    if (status != QVX_OK) {
        delete h;
        *handle = nullptr;
        return status;
    }
    *handle = h;
    return QVX_OK;
}

__attribute__((visibility("default"))) int qvx_process(void* handle, zt_img img, qvx_analysis_result* result)
{
    if (handle == nullptr) return QVX_ERR_NULL_HANDLE;
    Handle* h = static_cast<Handle*>(handle);
    const int status = real().process(h->inner, img, result);
    if (status != QVX_OK) return status;
    const long first = h->images++;
    return after(status, result, first, 1);
}

__attribute__((visibility("default"))) int qvx_batch(void* handle, zt_img* imgs, int count, qvx_analysis_result* results)
{
    if (handle == nullptr) return QVX_ERR_NULL_HANDLE;
    Handle* h = static_cast<Handle*>(handle);
    const int status = real().batch(h->inner, imgs, count, results);
    if (status != QVX_OK) return status;
    const long first = h->images;
    h->images += count;
    return after(status, results, first, count);
}

__attribute__((visibility("default"))) void qvx_release(void** handle)
{
    if (handle == nullptr || *handle == nullptr) return;
    Handle* h = static_cast<Handle*>(*handle);
    real().release(&h->inner);
    delete h;
    *handle = nullptr;
}

}  // extern "C"
