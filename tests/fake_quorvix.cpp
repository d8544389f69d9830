// A test double of libquorvix.so, built under the same file name in its own
// directory and put first on LD_LIBRARY_PATH, so the harness's output can be
// checked against known behaviour. Controlled by environment variables:
//   QVX_FAKE_INIT_STATUS  status qvx_init returns (default 0); on failure
//                         *handle stays null
//   QVX_FAKE_FIRST_US     microseconds the first qvx_batch call takes
//   QVX_FAKE_REST_US      microseconds every later qvx_batch call takes
//   QVX_FAKE_INDICES      14 comma-separated res_index values written into
//                         every result; without it, qvx_batch writes
//                         call*10000 + slot*100 + position and qvx_process
//                         leaves the result untouched
//   QVX_FAKE_LOG          file that receives one line per call describing
//                         what the harness passed (images of the first batch)
//   QVX_FAKE_BATCH_STATUS    status qvx_batch returns (default 0)
//   QVX_FAKE_PROCESS_STATUS  status qvx_process returns (default 0)
//                         Either may be a comma-separated list: the n-th
//                         failing call returns the n-th status, the last one
//                         repeating, so that a test can tell calls apart.
//   QVX_FAKE_FAIL_EVERY   with one of the two above: only every k-th call of
//                         that kind (k = 1, 2, ...) returns the status, the
//                         others return 0 (default 1: every call)
// Built with QVX_FAKE_OMIT_BATCH defined, it lacks qvx_batch.
// For qvx_perf, which loads several copies by path into one process:
//   QVX_FAKE_BATCH_US     "base,spread": every qvx_batch call also takes base
//                         microseconds plus a uniform draw in [-spread, spread]
//                         from a generator with a fixed seed, one per thread
//                         and loaded copy (so two copies draw the same delays)
//   QVX_FAKE_FAIL_CALL    N: the N-th qvx_batch call of this copy returns
//                         QVX_ERR_IMAGE_DATA
//   QVX_FAKE_VERSION      the text qvx_get_version returns (any bytes)
//   QVX_FAKE_STALL        "every,us": every every-th qvx_batch call of this
//                         copy takes us microseconds more (busy-waited), a
//                         library that stalls now and then
//   Built with QVX_FAKE_DELAY_PERCENT=P, the QVX_FAKE_BATCH_US delays are P%
//   of the asked ones: a slowed copy for comparisons.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "quorvix.h"

namespace {

int g_handle_target;
// Calls so far; each call takes its own number from the increment, never from
// a second read, which another thread may have moved on.
[[maybe_unused]] std::atomic<int> g_batch_calls;
std::atomic<int> g_process_calls;

long env_long(const char* name, long fallback)
{
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

void log_line(const std::string& line)
{
    const char* path = std::getenv("QVX_FAKE_LOG");
    if (path == nullptr) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

std::string describe(const zt_img& img)
{
    return std::string("data=") + (img.data_ != nullptr ? "set" : "null") + " w=" + std::to_string(img.w_) +
           " h=" + std::to_string(img.h_) + " c=" + std::to_string(img.c_);
}

// Fills result from QVX_FAKE_INDICES; false when the variable is unset.
bool fill_fixed(qvx_analysis_result* result)
{
    const char* list = std::getenv("QVX_FAKE_INDICES");
    if (list == nullptr) return false;
    char* p = const_cast<char*>(list);
    for (int i = 0; i < QVX_ATTRI_INDEX_SIZE; ++i) {
        result->res_objs[i].res_index = static_cast<int>(std::strtol(p, &p, 10));
        if (*p == ',') ++p;
    }
    return true;
}

// Busy-waits so that the cost is close to the asked one.
[[maybe_unused]] void spend_microseconds(long us)
{
    if (us <= 0) return;
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    while (std::chrono::steady_clock::now() < end) {
    }
}

// The status the call-th call of a kind returns, from the kind's variable:
// its n-th entry for the n-th failing call, the last entry after that.
int status_of_call(const char* name, int call)
{
    const long every = env_long("QVX_FAKE_FAIL_EVERY", 1);
    const char* list = std::getenv(name);
    if (every <= 0 || call % every != 0 || list == nullptr) return 0;
    char* p = const_cast<char*>(list);
    long status = std::strtol(p, &p, 10);
    for (long n = call / every; n > 1 && *p == ','; --n) status = std::strtol(p + 1, &p, 10);
    return static_cast<int>(status);
}

// ---- qvx_perf's settings ----------------------------------------------------
#ifndef QVX_FAKE_DELAY_PERCENT
#define QVX_FAKE_DELAY_PERCENT 100
#endif

// The extra time of one batch call from QVX_FAKE_BATCH_US, busy-waited.
[[maybe_unused]] void spend_batch_delay()
{
    const char* v = std::getenv("QVX_FAKE_BATCH_US");
    if (v == nullptr || *v == '\0') return;
    char* p = nullptr;
    const double base = std::strtod(v, &p);
    const double spread = *p == ',' ? std::strtod(p + 1, nullptr) : 0.0;
    thread_local std::mt19937 rng(12345);
    const double us = base + spread * (2.0 * std::generate_canonical<double, 32>(rng) - 1.0);
    const double ns = us * 1000.0 * QVX_FAKE_DELAY_PERCENT / 100.0;
    if (ns <= 0) return;
    const auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(static_cast<long long>(ns));
    while (std::chrono::steady_clock::now() < end) {
    }
}

}  // namespace

extern "C" {

const char* qvx_get_version(void)
{
    const char* v = std::getenv("QVX_FAKE_VERSION");
    return v != nullptr ? v : "fake-quorvix 9.9";
}

int qvx_init(void** handle, qvx_param param)
{
    log_line("init mode=" + std::to_string(param.mode) + " gpuid=" + std::to_string(param.gpuid) +
             " engine=" + std::to_string(param.engine) + " max_batch=" + std::to_string(param.max_batch) +
             " serialize_file=" + (param.serialize_file != nullptr ? param.serialize_file : "(null)"));
    const int status = static_cast<int>(env_long("QVX_FAKE_INIT_STATUS", 0));
    if (status == 0) *handle = &g_handle_target;
    return status;
}

int qvx_process(void* handle, zt_img img, qvx_analysis_result* result)
{
    log_line(std::string("process handle=") + (handle != nullptr ? "set " : "null ") + describe(img));
    fill_fixed(result);
    return status_of_call("QVX_FAKE_PROCESS_STATUS", g_process_calls.fetch_add(1) + 1);
}

#ifndef QVX_FAKE_OMIT_BATCH
int qvx_batch(void* handle, zt_img* imgs, int count, qvx_analysis_result* results)
{
    const int call = g_batch_calls.fetch_add(1) + 1;
    spend_microseconds(env_long(call == 1 ? "QVX_FAKE_FIRST_US" : "QVX_FAKE_REST_US", 0));
    spend_batch_delay();
    const long stall_every = env_long("QVX_FAKE_STALL", 0);
    if (stall_every > 0 && call % stall_every == 0) {
        const char* comma = std::strchr(std::getenv("QVX_FAKE_STALL"), ',');
        spend_microseconds(comma != nullptr ? std::strtol(comma + 1, nullptr, 10) : 0);
    }
    if (call == 1) {
        log_line(std::string("batch handle=") + (handle != nullptr ? "set" : "null") + " count=" + std::to_string(count));
        for (int k = 0; k < count; ++k) log_line("img " + std::to_string(k) + " " + describe(imgs[k]));
    }
    for (int k = 0; k < count; ++k) {
        if (fill_fixed(&results[k])) continue;
        for (int i = 0; i < QVX_ATTRI_INDEX_SIZE; ++i) results[k].res_objs[i].res_index = call * 10000 + k * 100 + i;
    }
    if (call == env_long("QVX_FAKE_FAIL_CALL", 0)) return QVX_ERR_IMAGE_DATA;
    return status_of_call("QVX_FAKE_BATCH_STATUS", call);
}
#endif

void qvx_release(void** handle)
{
    log_line(std::string("release handle=") + (*handle != nullptr ? "set" : "null"));
    *handle = nullptr;
}

}  // extern "C"
