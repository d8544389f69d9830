// A libquorvix.so that answers at once with a feature taken straight from
// the pixels (each of its 1280 values is one pixel byte, centred on zero,
// read round the image): re-identification on it costs only the ranking.
#include <cstddef>

#include "quorvix.h"

namespace {
int g_handle;
}

extern "C" {
const char* qvx_get_version(void) { return "feature-quorvix"; }
int qvx_init(void** handle, qvx_param) { return *handle = &g_handle, 0; }
int qvx_process(void*, zt_img img, qvx_analysis_result* result)
{
    const size_t bytes = static_cast<size_t>(img.w_) * img.h_ * img.c_;
    if (img.data_ == nullptr || bytes == 0) return QVX_ERR_IMAGE_DATA;
    for (int j = 0; j < QVF_FEATURE_SIZE; ++j) result->feature[j] = img.data_[static_cast<size_t>(j) % bytes] - 128.0f;
    return 0;
}
int qvx_batch(void*, zt_img*, int, qvx_analysis_result*) { return 0; }
void qvx_release(void** handle) { *handle = nullptr; }
}
