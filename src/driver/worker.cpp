#include "worker.h"

#include <fcntl.h>
#include <stdlib.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "error.h"
#include "procfs.h"
#include "stop.h"

namespace qvx::driver {

const char* call_name(Call c)
{
    switch (c) {
    case Call::load: return "loading";
    case Call::get_version: return "qvx_get_version";
    case Call::init: return "qvx_init";
    case Call::process: return "qvx_process";
    case Call::batch: return "qvx_batch";
    case Call::release: return "qvx_release";
    case Call::none: break;
    }
    return "no call";
}

namespace {

CallMark* g_active_marks = nullptr;
size_t g_active_slots = 0;

// Makes marks the active ones for the life of the object.
struct ActiveMarks {
    ActiveMarks(CallMark* m, size_t n)
    {
        g_active_marks = m;
        g_active_slots = n;
    }
    ~ActiveMarks()
    {
        g_active_marks = nullptr;
        g_active_slots = 0;
    }
};

}  // namespace

CallMark* active_mark(size_t slot)
{
    return slot < g_active_slots ? &g_active_marks[slot] : nullptr;
}

int64_t resident_bytes(pid_t pid)
{
    ProcessUsage usage;
    std::string error;
    return read_process_usage(pid, usage, error) ? usage.rss_bytes : 0;
}

std::string growth_line(int64_t before, int64_t after, int64_t calls)
{
    const int64_t grown = after - before;
    // Below these a process's memory moves for reasons of its own
    // (allocator caches, lazily touched pages).
    const int64_t kLeastGrowth = int64_t(16) << 20, kLeastPerCall = int64_t(256) << 10;
    if (calls <= 0 || grown < kLeastGrowth || grown / calls < kLeastPerCall) return "";
    char buf[200];
    std::snprintf(buf, sizeof buf, "the library's process grew by %.0f MiB over %lld calls (%.2f MiB a call): "
                  "a leak in the library?", grown / 1048576.0, static_cast<long long>(calls),
                  grown / 1048576.0 / static_cast<double>(calls));
    return buf;
}

namespace {

// Messages on the pipe: a 4-byte length, the tag, the payload.
void write_all(int fd, const char* p, size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) _exit(127);  // the tool is gone: nobody to report to
        p += w;
        n -= static_cast<size_t>(w);
    }
}

}  // namespace

// One write for a small message: what a tool streams (a block of records)
// costs the worker one system call.
void write_message(int fd, char tag, const std::string& payload)
{
    const uint32_t len = static_cast<uint32_t>(payload.size());
    char head[5];
    std::memcpy(head, &len, 4);
    head[4] = tag;
    char small[4096];
    if (payload.size() <= sizeof small - 5) {
        std::memcpy(small, head, 5);
        std::memcpy(small + 5, payload.data(), payload.size());
        write_all(fd, small, 5 + payload.size());
        return;
    }
    write_all(fd, head, 5);
    write_all(fd, payload.data(), payload.size());
}

namespace {

using Clock = std::chrono::steady_clock;

// The worker's side: run the body, report how it ended, leave at once (no
// exit handlers, no destructors of the tool's objects).
[[noreturn]] void child(int fd, CallMark* marks, size_t slots, bool keep_stdout, bool tool_stops, bool forwarded,
                        const std::function<void(WorkerContext&)>& body)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A terminal's Ctrl-C goes to the whole group: the tool decides. A
    // worker the tool forwards signals to keeps the tool's handlers from
    // the fork on, so that none forwarded before its run begins is lost.
    if (!forwarded) {
        signal(SIGINT, SIG_IGN);
        if (tool_stops) signal(SIGTERM, SIG_IGN);
    }
    // The library's chatter must not mix into the tool's results.
    if (!keep_stdout) dup2(STDERR_FILENO, STDOUT_FILENO);
    // A library that calls exit() ends the worker there and then, with its
    // status: none of the tool's own exit handlers and destructors run here
    // (they could be slow or wait for threads, and would hide the exit
    // behind a call timeout).
    on_exit([](int status, void*) {
        std::fflush(nullptr);
        _exit(status);
    }, nullptr);
    ActiveMarks active(marks, slots);
    WorkerContext ctx(marks, slots, [fd](char tag, const std::string& p) { write_message(fd, tag, p); });
    char tag = 'E';
    std::string detail;
    try {
        body(ctx);
    } catch (const LibraryFault& e) {
        tag = 'F';
        detail = std::to_string(e.library()) + " " + e.what();
    } catch (const std::bad_alloc&) {
        tag = 'M';
    } catch (const std::exception& e) {
        tag = 'X';
        detail = e.what();
    } catch (...) {
        tag = 'X';
        detail = "unexpected failure in the worker process";
    }
    std::fflush(nullptr);
    ctx.send(tag, detail);
    _exit(0);
}

// The call in progress on the marks into end; with none in progress, the
// last one begun on slot 0 (end.in_call then false).
void note_calls(const CallMark* marks, size_t slots, WorkerEnd& end)
{
    size_t at = 0;
    end.in_call = false;
    for (size_t s = 0; s < slots; ++s)
        if ((marks[s].seq.load(std::memory_order_acquire) & 1u) != 0) {
            at = s;
            end.in_call = true;
            break;
        }
    end.call = static_cast<Call>(marks[at].call.load(std::memory_order_relaxed));
    end.call_library = marks[at].library.load(std::memory_order_relaxed);
    end.call_number = marks[at].number.load(std::memory_order_relaxed);
    end.call_slot = static_cast<int>(at);
}

// How the worker's own last message ended it (tag 'E', 'F', 'M', 'X').
void apply_last_message(char tag, const std::string& payload, WorkerEnd& end)
{
    if (tag == 'F') {
        const size_t space = payload.find(' ');
        end.how = WorkerEnd::How::fault;
        end.library = std::atoi(payload.c_str());
        end.detail = space == std::string::npos ? payload : payload.substr(space + 1);
    } else if (tag == 'M') {
        end.how = WorkerEnd::How::out_of_memory;
    } else if (tag == 'X') {
        end.how = WorkerEnd::How::error;
        end.detail = payload;
    }
}

// Kills and reaps the worker unless released: an exception in the tool's
// receiver must not leave it running.
struct Reaper {
    pid_t pid;
    bool reaped = false;
    int wait()
    {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
        return status;
    }
    ~Reaper()
    {
        if (reaped) return;
        kill(pid, SIGKILL);
        wait();
    }
};

struct SharedMarks {
    CallMark* marks = nullptr;
    size_t bytes = 0;
    explicit SharedMarks(size_t slots) : bytes(sizeof(CallMark) * slots)
    {
        void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED) throw Error(std::string("cannot map memory for the worker: ") + std::strerror(errno));
        marks = new (mem) CallMark[slots];
    }
    ~SharedMarks() { munmap(marks, bytes); }
};

WorkerEnd run_in_process(const WorkerSettings& s, const std::function<void(WorkerContext&)>& body,
                         const std::function<void(char, const std::string&)>& receive)
{
    std::vector<CallMark> marks(s.slots);
    ActiveMarks active(marks.data(), s.slots);
    WorkerContext ctx(marks.data(), s.slots, receive);
    WorkerEnd end;
    end.slots = s.slots;
    try {
        body(ctx);
    } catch (const LibraryFault& e) {
        apply_last_message('F', std::to_string(e.library()) + " " + e.what(), end);
    }
    return end;
}

}  // namespace

WorkerEnd run_worker(const WorkerSettings& s, const std::function<void(WorkerContext&)>& body,
                     const std::function<void(char, const std::string&)>& receive)
{
    if (!s.isolated) return run_in_process(s, body, receive);

    SharedMarks shared(s.slots);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw Error(std::string("cannot create a pipe for the worker: ") + std::strerror(errno));
    // Room for bursts of records while this process is busy (best effort).
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        throw Error(std::string("cannot start the worker process: ") + std::strerror(errno));
    }
    if (pid == 0) {
        close(fds[0]);
        child(fds[1], shared.marks, s.slots, s.keep_stdout, s.stop != nullptr, s.forward != nullptr, body);
    }
    close(fds[1]);
    Reaper reaper{pid};
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fds[0]};

    WorkerEnd end;
    end.slots = s.slots;
    bool ended_itself = false;  // the worker's last message came
    const Clock::time_point started = Clock::now();
    // Per slot: the mark's sequence number last seen, and since when.
    std::vector<std::pair<uint32_t, Clock::time_point>> seen(s.slots, {0, started});
    Clock::time_point last_sample = started;
    std::string buffer;
    std::vector<char> chunk(1 << 20);
    bool killed = false, forwarded = false;
    for (;;) {
        pollfd p = {fds[0], POLLIN, 0};
        const int ready = poll(&p, 1, 20);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) {
            const ssize_t n = read(fds[0], chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // the worker is gone
            buffer.append(chunk.data(), static_cast<size_t>(n));
            size_t at = 0;
            while (buffer.size() - at >= 5) {
                uint32_t len;
                std::memcpy(&len, buffer.data() + at, 4);
                if (buffer.size() - at - 5 < len) break;
                const char tag = buffer[at + 4];
                const std::string payload = buffer.substr(at + 5, len);
                at += 5 + len;
                if (tag == 'E' || tag == 'F' || tag == 'M' || tag == 'X') {
                    apply_last_message(tag, payload, end);
                    ended_itself = true;
                } else {
                    receive(tag, payload);
                }
            }
            buffer.erase(0, at);
            // Let messages pile up for a moment rather than be woken for
            // each one: a worker streaming records then writes to a pipe
            // nobody waits on, which costs it less.
            if (!killed) usleep(1000);
        }
        if (killed) continue;  // drain what was sent before the kill
        if (s.forward != nullptr && !forwarded && s.forward->load() != 0) {
            kill(pid, s.forward->load());
            forwarded = true;
        }

        const Clock::time_point now = Clock::now();
        if (now - last_sample > std::chrono::milliseconds(200)) {
            if (const int64_t r = resident_bytes(pid)) end.resident_bytes = r;
            last_sample = now;
        }
        bool kill_now = false;
        if (s.stop != nullptr && s.stop->load() != 0) {
            end.how = WorkerEnd::How::stopped;
            end.signal = s.stop->load();
            kill_now = true;
        } else if (s.total_timeout_s > 0 && std::chrono::duration<double>(now - started).count() > s.total_timeout_s) {
            end.how = WorkerEnd::How::out_of_time;
            end.limit_s = s.total_timeout_s;
            kill_now = true;
        } else if (s.call_timeout_s > 0) {
            for (size_t k = 0; k < s.slots && !kill_now; ++k) {
                const uint32_t seq = shared.marks[k].seq.load(std::memory_order_acquire);
                if (seq != seen[k].first) {
                    seen[k] = {seq, now};
                } else if ((seq & 1u) != 0 && std::chrono::duration<double>(now - seen[k].second).count() > s.call_timeout_s) {
                    end.how = WorkerEnd::How::hung;
                    end.limit_s = s.call_timeout_s;
                    kill_now = true;
                }
            }
        }
        if (kill_now) {
            note_calls(shared.marks, s.slots, end);
            kill(pid, SIGKILL);
            killed = true;
        }
    }
    const int status = reaper.wait();
    if (killed) return end;
    note_calls(shared.marks, s.slots, end);
    if (ended_itself) return end;
    if (WIFSIGNALED(status)) {
        end.how = WorkerEnd::How::crashed;
        end.signal = WTERMSIG(status);
    } else {
        end.how = WorkerEnd::How::exited;
        end.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return end;
}

namespace {

std::string library_of(int index, const std::vector<std::string>& libraries)
{
    if (index >= 0 && static_cast<size_t>(index) < libraries.size()) return "library " + libraries[index];
    if (libraries.size() == 1) return "library " + libraries[0];
    std::string all;
    for (const std::string& l : libraries) all += (all.empty() ? "" : ", ") + l;
    return "libraries " + all;
}

// "during qvx_batch call 50" (of thread 2, with several).
std::string during(const WorkerEnd& e)
{
    if (e.call == Call::none) return "outside any library call";
    if (e.call == Call::load) return e.in_call ? "while loading" : "after loading";
    std::string s = std::string(e.in_call ? "during " : "after ") + call_name(e.call);
    if (e.call_number > 0) s += " call " + std::to_string(e.call_number);
    if (e.slots > 1 && e.call_slot >= 0) s += " of thread " + std::to_string(e.call_slot);
    return s;
}

std::string mib(int64_t bytes)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f MiB", bytes / 1048576.0);
    return buf;
}

}  // namespace

std::string describe(const WorkerEnd& e, const std::vector<std::string>& libraries, const std::string& option)
{
    const std::string lib = library_of(e.call != Call::none ? e.call_library : e.library, libraries);
    char secs[32];
    std::snprintf(secs, sizeof secs, "%g", e.limit_s);
    switch (e.how) {
    case WorkerEnd::How::finished: return "";
    case WorkerEnd::How::fault: return e.detail + " (" + library_of(e.library, libraries) + ")";
    case WorkerEnd::How::error: return e.detail;
    case WorkerEnd::How::out_of_memory:
        return "the worker process ran out of memory " + during(e) + " (" + lib +
               (e.resident_bytes > 0 ? "; it had grown to " + mib(e.resident_bytes) : std::string()) +
               "): a leak in the library?";
    case WorkerEnd::How::crashed: {
        std::string s = "the library crashed (signal " + std::to_string(e.signal) + ", " + strsignal(e.signal) + ") " +
                        during(e) + " (" + lib;
        if (e.signal == SIGKILL && e.resident_bytes > 0)
            s += "; its process had grown to " + mib(e.resident_bytes) + ": out of memory?";
        return s + ")";
    }
    case WorkerEnd::How::exited:
        return "the library exited with status " + std::to_string(e.status) + " " + during(e) + " (" + lib + ")";
    case WorkerEnd::How::hung:
        return std::string(call_name(e.call)) + (e.call_number > 0 ? " call " + std::to_string(e.call_number) : "") +
               (e.slots > 1 && e.call_slot >= 0 ? " of thread " + std::to_string(e.call_slot) : "") +
               " did not return within " + secs + " s (" + lib + "; killed, see " + option + ")";
    case WorkerEnd::How::out_of_time:
        return std::string("did not finish within ") + secs + " s (killed; see " + option + ")";
    case WorkerEnd::How::stopped:
        return std::string("stopped by ") + stop_signal_name(e.signal) + " " + during(e) + " (" + lib + ")";
    }
    return "";
}

}  // namespace qvx::driver
