// A libquorvix.so that misbehaves as a new drop might, in one way chosen by
// the environment variable QVX_MISBEHAVE (read at load time):
//   crash:N      the N-th analysis call (qvx_process and qvx_batch counted
//                together, from 1) dies of SIGSEGV
//   hang:N       the N-th analysis call never returns; if QVX_MISBEHAVE_MARK
//                names a file, it is created first, so that a test can
//                signal the tool once the hang has begun
//   exit:S       qvx_init calls exit(S)
//   exitcall:N   the N-th analysis call calls exit(0)
//   overrun:N    the N-th analysis call writes one result past the array
//   leak:M       every analysis call leaks M MiB (written, so it is resident)
//   lockthread   a thread started when the library loads holds a lock
//                nearly all the time; every call takes that lock
// Unset, it behaves. Its answers: every index 0, every score 0.5, feature
// (1, 0, 0, ...).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quorvix.h"

namespace {

struct Fault {
    std::string kind;
    long n = 0;
};

Fault read_fault()
{
    Fault f;
    const char* v = std::getenv("QVX_MISBEHAVE");
    if (v == nullptr) return f;
    const std::string s = v;
    const size_t colon = s.find(':');
    f.kind = s.substr(0, colon);
    if (colon != std::string::npos) f.n = std::strtol(s.c_str() + colon + 1, nullptr, 10);
    return f;
}

// Read on first use: the load-time constructor below may run before the
// file's other initialisers.
const Fault& fault()
{
    static const Fault f = read_fault();
    return f;
}
std::atomic<long> g_calls{0};
void* volatile g_leaked = nullptr;  // where the leaks are kept, so none is optimised away
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

void* hold_the_lock(void*)
{
    for (;;) {
        pthread_mutex_lock(&g_lock);
        usleep(2000);
        pthread_mutex_unlock(&g_lock);
        usleep(20);
    }
    return nullptr;
}

__attribute__((constructor)) void start_lock_thread()
{
    if (fault().kind != "lockthread") return;
    pthread_t t;
    if (pthread_create(&t, nullptr, hold_the_lock, nullptr) == 0) pthread_detach(t);
}

// Takes the lock for the call when the lock thread runs.
struct CallLock {
    bool held = fault().kind == "lockthread";
    CallLock()
    {
        if (held) pthread_mutex_lock(&g_lock);
    }
    ~CallLock()
    {
        if (held) pthread_mutex_unlock(&g_lock);
    }
};

void answer(qvx_analysis_result* r)
{
    std::memset(static_cast<void*>(r), 0, sizeof *r);
    for (int i = 0; i < QVX_ATTRI_INDEX_SIZE; ++i) r->res_objs[i].res_prob = 0.5f;
    r->feature[0] = 1.0f;
}

// The faults of one analysis call over count results.
void misbehave(qvx_analysis_result* results, int count)
{
    const long call = ++g_calls;
    if (fault().kind == "crash" && call == fault().n) {
        // Straight to the signal's default action: a sanitizer's handler
        // would otherwise turn the crash into an exit status.
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
    }
    if (fault().kind == "hang" && call == fault().n) {
        if (const char* mark = std::getenv("QVX_MISBEHAVE_MARK")) {
            FILE* f = std::fopen(mark, "w");
            if (f != nullptr) std::fclose(f);
        }
        for (;;) pause();
    }
    if (fault().kind == "exitcall" && call == fault().n) std::exit(0);
    if (fault().kind == "overrun" && call == fault().n) answer(&results[count]);
    if (fault().kind == "leak") {
        const size_t bytes = static_cast<size_t>(fault().n) << 20;
        void** p = static_cast<void**>(std::malloc(bytes));
        if (p != nullptr) {
            std::memset(static_cast<void*>(p), 1, bytes);
            *p = g_leaked;
            g_leaked = p;
        }
    }
}

}  // namespace

extern "C" {

const char* qvx_get_version(void) { return "misbehaving-quorvix 1.0"; }

int qvx_init(void** handle, qvx_param param)
{
    CallLock lock;
    if (handle == nullptr) return QVX_ERR_NULL_HANDLE_ADDR;
    *handle = nullptr;
    if (fault().kind == "exit") std::exit(static_cast<int>(fault().n));
    if (param.max_batch < 1 || param.max_batch > QVX_MAX_BATCH_LIMIT) return QVX_ERR_MAX_BATCH;
    *handle = new int(param.max_batch);
    return QVX_OK;
}

int qvx_process(void* handle, zt_img img, qvx_analysis_result* result)
{
    CallLock lock;
    if (handle == nullptr) return QVX_ERR_NULL_HANDLE;
    if (result == nullptr) return QVX_ERR_NULL_ARRAY;
    if (img.data_ == nullptr) return QVX_ERR_IMAGE_DATA;
    answer(result);
    misbehave(result, 1);
    return QVX_OK;
}

int qvx_batch(void* handle, zt_img* imgs, int count, qvx_analysis_result* results)
{
    CallLock lock;
    if (handle == nullptr) return QVX_ERR_NULL_HANDLE;
    if (imgs == nullptr || results == nullptr) return QVX_ERR_NULL_ARRAY;
    if (count < 1 || count > *static_cast<int*>(handle)) return QVX_ERR_COUNT;
    for (int k = 0; k < count; ++k) answer(&results[k]);
    misbehave(results, count);
    return QVX_OK;
}

void qvx_release(void** handle)
{
    CallLock lock;
    if (handle == nullptr || *handle == nullptr) return;
    delete static_cast<int*>(*handle);
    *handle = nullptr;
}

}  // extern "C"
