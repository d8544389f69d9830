#include "stop.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cstdio>

namespace qvx::driver {

namespace {

std::atomic<int> g_signal{0};
std::atomic<long> g_signal_s{0};  // when it came (CLOCK_MONOTONIC seconds)
struct sigaction g_before[2];      // SIGINT's and SIGTERM's actions before the handler

long monotonic_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

extern "C" void on_stop_signal(int sig)
{
    const long now = monotonic_seconds();
    if (g_signal.exchange(sig) == 0) {
        g_signal_s.store(now);
    } else if (now - g_signal_s.load() >= 1) {
        signal(sig, SIG_DFL);
        raise(sig);
    }
}

}  // namespace

std::atomic<int>& stop_signal() { return g_signal; }

void catch_stop_signals()
{
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // The actions found the first time are the ones to restore.
    static bool saved = false;
    sigaction(SIGINT, &sa, saved ? nullptr : &g_before[0]);
    sigaction(SIGTERM, &sa, saved ? nullptr : &g_before[1]);
    saved = true;
    // A parent may have started the tool with them blocked: one pending
    // since then is taken now.
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, SIGINT);
    sigaddset(&both, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &both, nullptr);
}

void restore_stop_signals()
{
    sigaction(SIGINT, &g_before[0], nullptr);
    sigaction(SIGTERM, &g_before[1], nullptr);
}

int stopped_before_start(const char* tool)
{
    const int sig = g_signal.load();
    if (sig == 0) return -1;
    std::fprintf(stderr, "%s: stopped by %s before the run started\n", tool, stop_signal_name(sig));
    return 128 + sig;
}

const char* stop_signal_name(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "a signal"; }

}  // namespace qvx::driver
