// Running one check in a worker process, so that a library that crashes or
// hangs fails that check instead of taking the tool down with it.
#ifndef QVX_EVAL_ISOLATE_H
#define QVX_EVAL_ISOLATE_H

#include <functional>

#include "conform.h"

namespace qvx_eval {

// Runs body in a worker process of its own (see worker.h) and returns what
// it reported. A body that loads the library itself does so after the fork,
// so no thread of the library exists across it. A worker that dies before
// reporting (a signal, an exit) fails with a detail saying how; one still
// running after timeout_seconds (0: no limit) is killed and fails; an
// exception fails with its message. The worker's standard output goes to
// standard error, so that a library's own chatter cannot mix into the
// tool's results.
CheckResult run_isolated(const std::function<CheckResult()>& body, double timeout_seconds);

}  // namespace qvx_eval

#endif  // QVX_EVAL_ISOLATE_H
