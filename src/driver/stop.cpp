#include "stop.h"

#include <signal.h>
#include <time.h>

namespace qvx::driver {

namespace {

std::atomic<int> g_signal{0};
std::atomic<long> g_signal_s{0};  // when it came (CLOCK_MONOTONIC seconds)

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
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

const char* stop_signal_name(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "a signal"; }

}  // namespace qvx::driver
