// A libquorvix.so whose calls return at once: what is left of a timed call
// with it is the timing itself.
#include "quorvix.h"

namespace {
int g_handle;
}

extern "C" {
const char* qvx_get_version(void) { return "instant-quorvix"; }
int qvx_init(void** handle, qvx_param) { return *handle = &g_handle, 0; }
int qvx_process(void*, zt_img, qvx_analysis_result*) { return 0; }
int qvx_batch(void*, zt_img*, int, qvx_analysis_result*) { return 0; }
void qvx_release(void** handle) { *handle = nullptr; }
}
