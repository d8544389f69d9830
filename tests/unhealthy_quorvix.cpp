// A double of libquorvix.so that stays fast and gives steady answers, but
// can be made unhealthy in the ways a long run must catch. Each setting is an
// environment variable (unset or 0: off), so one build serves every case:
//   QVX_HEALTH_US                 microseconds every qvx_batch call takes
//                                 (busy-waited; default 0)
//   QVX_HEALTH_LEAK_BYTES         bytes each call allocates, touches and never
//                                 frees
//   QVX_HEALTH_THREAD_EVERY       every N-th call starts a thread that never
//                                 ends
//   QVX_HEALTH_FD_EVERY           every N-th call opens /dev/null and never
//                                 closes it
//   QVX_HEALTH_SLOWDOWN_PCT_PER_MIN  each call takes QVX_HEALTH_US longer by
//                                 this share per minute since the handle's first call
//   QVX_HEALTH_CHANGE_AFTER       from the handle's call N + 1 on, slot 1 (slot 0 in a
//                                 batch of one) answers res_objs[5].res_index
//                                 one class higher
// Answers otherwise depend only on the slot: res_index (slot + position)
// modulo the position's class count, res_prob 0.5, feature[j] = slot + j / 1024.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "quorvix.h"

namespace {

const int kClassCount[QVX_ATTRI_INDEX_SIZE] = {3, 2, 2, 2, 6, 5, 4, 2, 3, 3, 5, 3, 2, 2};

void* volatile g_leaked = nullptr;  // the last leaked block; each holds the one before

// Calls are counted per handle, from its qvx_init.
struct State {
    long calls = 0;
    int64_t first_ns = -1;  // when the first qvx_batch call began
};

long env_long(const char* name)
{
    const char* v = std::getenv(name);
    return v != nullptr ? std::strtol(v, nullptr, 10) : 0;
}

double env_double(const char* name)
{
    const char* v = std::getenv(name);
    return v != nullptr ? std::strtod(v, nullptr) : 0.0;
}

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void spend_ns(int64_t ns)
{
    const int64_t end = now_ns() + ns;
    while (now_ns() < end) {
    }
}

void* sleep_forever(void*)
{
    for (;;) pause();
    return nullptr;
}

void start_lingering_thread()
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    pthread_create(&t, &attr, sleep_forever, nullptr);  // a refusal (no more threads) is ignored
    pthread_attr_destroy(&attr);
}

void fill(qvx_analysis_result& r, int slot, bool changed)
{
    for (int i = 0; i < QVX_ATTRI_INDEX_SIZE; ++i) {
        r.res_objs[i].res_index = (slot + i) % kClassCount[i];
        r.res_objs[i].res_prob = 0.5f;
    }
    if (changed) r.res_objs[5].res_index = (r.res_objs[5].res_index + 1) % kClassCount[5];
    for (int j = 0; j < QVF_FEATURE_SIZE; ++j) r.feature[j] = static_cast<float>(slot) + static_cast<float>(j) / 1024.0f;
}

}  // namespace

extern "C" {

const char* qvx_get_version(void) { return "unhealthy-quorvix 1.0"; }

int qvx_init(void** handle, qvx_param param)
{
    if (handle == nullptr) return QVX_ERR_NULL_HANDLE_ADDR;
    if (param.max_batch < 1 || param.max_batch > QVX_MAX_BATCH_LIMIT) return QVX_ERR_MAX_BATCH;
    *handle = new State;
    return QVX_OK;
}

int qvx_process(void* handle, zt_img img, qvx_analysis_result* result)
{
    if (handle == nullptr) return QVX_ERR_NULL_HANDLE;
    if (result == nullptr) return QVX_ERR_NULL_ARRAY;
    if (img.data_ == nullptr) return QVX_ERR_IMAGE_DATA;
    fill(*result, 0, false);
    return QVX_OK;
}

int qvx_batch(void* handle, zt_img* imgs, int count, qvx_analysis_result* results)
{
    if (handle == nullptr) return QVX_ERR_NULL_HANDLE;
    if (imgs == nullptr || results == nullptr) return QVX_ERR_NULL_ARRAY;
    if (count < 1 || count > QVX_MAX_BATCH_LIMIT) return QVX_ERR_COUNT;
    State& state = *static_cast<State*>(handle);
    const long call = ++state.calls;
    if (state.first_ns < 0) state.first_ns = now_ns();

    if (const long bytes = env_long("QVX_HEALTH_LEAK_BYTES"); bytes > 0) {
        // Touched, so that the pages become resident; chained from a global,
        // so that the compiler cannot drop the allocation; never freed.
        if (void* p = std::malloc(static_cast<size_t>(bytes) + sizeof(void*))) {
            std::memset(p, 1, static_cast<size_t>(bytes) + sizeof(void*));
            void* before = g_leaked;
            std::memcpy(p, &before, sizeof before);
            g_leaked = p;
        }
    }
    if (const long every = env_long("QVX_HEALTH_THREAD_EVERY"); every > 0 && call % every == 0) start_lingering_thread();
    if (const long every = env_long("QVX_HEALTH_FD_EVERY"); every > 0 && call % every == 0)
        (void)open("/dev/null", O_RDONLY | O_CLOEXEC);  // never closed: the leak asked for

    const double base_ns = env_double("QVX_HEALTH_US") * 1000.0;
    const double minutes = static_cast<double>(now_ns() - state.first_ns) / 60e9;
    spend_ns(static_cast<int64_t>(base_ns * (1.0 + env_double("QVX_HEALTH_SLOWDOWN_PCT_PER_MIN") / 100.0 * minutes)));

    const long change_after = env_long("QVX_HEALTH_CHANGE_AFTER");
    const int changed_slot = count > 1 ? 1 : 0;
    for (int k = 0; k < count; ++k) fill(results[k], k, change_after > 0 && call > change_after && k == changed_slot);
    return QVX_OK;
}

void qvx_release(void** handle)
{
    if (handle == nullptr) return;
    delete static_cast<State*>(*handle);
    *handle = nullptr;
}

}  // extern "C"
