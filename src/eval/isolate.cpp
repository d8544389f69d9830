#include "isolate.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace qvx_eval {
namespace {

void write_all(int fd, const std::string& s)
{
    size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// The child's side: run, report "<outcome digit><detail>", leave at once
// (no exit handlers, no destructors of the parent's objects).
[[noreturn]] void child(int fd, const std::function<CheckResult()>& body)
{
    dup2(STDERR_FILENO, STDOUT_FILENO);
    CheckResult r;
    try {
        r = body();
    } catch (const std::exception& e) {
        r = {Outcome::fail, std::string("threw an exception: ") + e.what()};
    } catch (...) {
        r = {Outcome::fail, "threw an exception"};
    }
    std::fflush(nullptr);
    write_all(fd, std::to_string(static_cast<int>(r.outcome)) + r.detail);
    close(fd);
    _exit(0);
}

}  // namespace

CheckResult run_isolated(const std::function<CheckResult()>& body, double timeout_seconds)
{
    int fds[2];
    if (pipe(fds) != 0) return {Outcome::fail, std::string("cannot create a pipe: ") + std::strerror(errno)};
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return {Outcome::fail, std::string("cannot fork: ") + std::strerror(errno)};
    }
    if (pid == 0) {
        close(fds[0]);
        child(fds[1], body);
    }
    close(fds[1]);

    if (!(timeout_seconds < 1e7)) timeout_seconds = 0;  // beyond any run: no limit, and no clock overflow
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration<double>(timeout_seconds);
    std::string message;
    bool timed_out = false;
    char buf[4096];
    for (;;) {
        int wait_ms = -1;
        if (timeout_seconds > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            if (left <= 0) {
                timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(std::min<long long>(left, 1000));
        }
        pollfd p = {fds[0], POLLIN, 0};
        const int ready = poll(&p, 1, wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) continue;
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of the report (or a broken pipe)
        message.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (timed_out) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }

    if (timed_out) {
        char secs[32];
        std::snprintf(secs, sizeof secs, "%g", timeout_seconds);
        return {Outcome::fail, std::string("did not finish within ") + secs + " s (killed; see --timeout)"};
    }
    if (!message.empty() && message[0] >= '0' && message[0] <= '2')
        return {static_cast<Outcome>(message[0] - '0'), message.substr(1)};
    if (WIFSIGNALED(status))
        return {Outcome::fail, "crashed: signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")"};
    return {Outcome::fail, "the check's process exited with status " + std::to_string(WEXITSTATUS(status)) +
                               " before reporting (the library exited or crashed)"};
}

}  // namespace qvx_eval
