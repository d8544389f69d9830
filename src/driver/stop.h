// SIGINT and SIGTERM as a request to stop a run cleanly: the tool stops
// measuring, summarises and writes what it has, and exits 128 + the signal.
#ifndef QVX_DRIVER_STOP_H
#define QVX_DRIVER_STOP_H

#include <atomic>

namespace qvx::driver {

// The signal that asked the run to stop (SIGINT, SIGTERM), or 0.
std::atomic<int>& stop_signal();

// Installs the handler and unblocks both signals: the first signal sets
// stop_signal(); another one a second or more later ends the process at
// once. (One sooner is the same request again: timeout(1), for one, signals
// both the program and its process group.)
void catch_stop_signals();

// Puts SIGINT and SIGTERM back to their actions before catch_stop_signals
// (the default, or ignored as a background job): a run that has no clean
// stop ends at once.
void restore_stop_signals();

// For a signal caught from the start of main that came before the run
// began: prints "<tool>: stopped by SIGINT before the run started" on
// stderr and returns 128 + the signal. -1 when none came.
int stopped_before_start(const char* tool);

// "SIGINT", "SIGTERM" or "a signal".
const char* stop_signal_name(int sig);

}  // namespace qvx::driver

#endif  // QVX_DRIVER_STOP_H
