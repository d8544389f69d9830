/*
 * Runs one check's body in a worker process and turns the way that worker ended into a
 * CheckResult. The body's verdict comes back as one 'R' message: the outcome's number as its first
 * character, then the detail. Every other ending, such as a signal, an exit, the time limit,
 * memory or an exception, becomes a failure whose detail says how the worker ended.
 */
#include "isolate.h"

#include <cstring>
#include <string>

#include "worker.h"

namespace qvx_eval {

CheckResult run_isolated(const std::function<CheckResult()>& body, double timeout_seconds)
{
    using qvx::driver::WorkerEnd;
    qvx::driver::WorkerSettings settings;
    // Beyond any run: no limit, and no clock overflow.
    settings.total_timeout_s = timeout_seconds < 1e7 ? timeout_seconds : 0;
    std::string message;
    const WorkerEnd end = qvx::driver::run_worker(
        settings,
        [&](qvx::driver::WorkerContext& ctx) {
            const CheckResult r = body();
            // The outcome travels as one digit, following the enum's order (pass 0, fail 1, skip
            // 2), so the parent can split it from the detail without a separator.
            ctx.send('R', std::to_string(static_cast<int>(r.outcome)) + r.detail);
        },
        [&](char, const std::string& payload) { message = payload; });

    switch (end.how) {
    case WorkerEnd::How::finished:
        // A payload that does not start with 0, 1 or 2, or no payload at all, means the body never
        // reported.
        if (!message.empty() && message[0] >= '0' && message[0] <= '2')
            return {static_cast<Outcome>(message[0] - '0'), message.substr(1)};
        return {Outcome::fail, "the check's process ended without a verdict"};
    case WorkerEnd::How::out_of_time: return {Outcome::fail, qvx::driver::describe(end, {}, "--timeout")};
    case WorkerEnd::How::crashed:
        return {Outcome::fail, "crashed: signal " + std::to_string(end.signal) + " (" + strsignal(end.signal) + ")"};
    case WorkerEnd::How::exited:
        return {Outcome::fail, "the check's process exited with status " + std::to_string(end.status) +
                                   " before reporting (the library exited or crashed)"};
    case WorkerEnd::How::out_of_memory: return {Outcome::fail, "ran out of memory"};
    default: break;
    }
    return {Outcome::fail, "threw an exception: " + end.detail};
}

}  // namespace qvx_eval
