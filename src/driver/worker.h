// Running the calls into a library under test in a worker process.
//
// The worker is forked before the library is loaded: the body that the tool
// hands to run_worker loads it and makes the calls there, so a load-time
// thread of the library never holds a lock across the fork, and a library
// that crashes, hangs, calls exit() or runs out of memory takes only the
// worker down. The tool's own process keeps everything the body sent before
// (its finished records) and gets one WorkerEnd saying how the worker ended,
// which describe() turns into one line naming the signal or status, the call
// in progress and the library.
//
// What the parent knows of the calls in progress comes from one CallMark
// per thread of the body, in memory shared with the parent: the body marks
// each library call (outside any timed span: a few stores before the first
// clock reading and one after the second). The parent polls the marks, so a
// call that stays in progress longer than the call timeout is seen, the
// worker killed, and the call named.
//
// Without isolation (for debugging) the body runs in the calling process,
// with the same marks and messages, but nothing protects the tool.
#ifndef QVX_DRIVER_WORKER_H
#define QVX_DRIVER_WORKER_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qvx::driver {

// The library's calls, and its loading, as marks name them.
enum class Call : int32_t { none = 0, load, get_version, init, process, batch, release };
const char* call_name(Call c);  // "qvx_batch", ...; "loading" for load

// Which call one thread of the worker is in. Written by that thread only.
struct CallMark {
    std::atomic<uint32_t> seq{0};  // odd while a call is in progress
    std::atomic<int32_t> call{0};
    std::atomic<int32_t> library{-1};
    std::atomic<int64_t> number{0};  // the call's number on its handle, from 1

    void begin(Call c, int lib, int64_t n)
    {
        call.store(static_cast<int32_t>(c), std::memory_order_relaxed);
        library.store(lib, std::memory_order_relaxed);
        number.store(n, std::memory_order_relaxed);
        seq.store(seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    void end() { seq.store(seq.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
};

// Marks a call for the life of the object.
class MarkedCall {
public:
    MarkedCall(CallMark& m, Call c, int lib, int64_t n) : m_(m) { m_.begin(c, lib, n); }
    ~MarkedCall() { m_.end(); }
    MarkedCall(const MarkedCall&) = delete;
    MarkedCall& operator=(const MarkedCall&) = delete;

private:
    CallMark& m_;
};

// What the body works with.
class WorkerContext {
public:
    WorkerContext(CallMark* marks, size_t slots, std::function<void(char, const std::string&)> send)
        : marks_(marks), slots_(slots), send_(std::move(send))
    {
    }
    // The mark of thread slot (< WorkerSettings::slots).
    CallMark& mark(size_t slot) { return marks_[slot]; }
    size_t slots() const { return slots_; }
    // Sends one message to the tool's receiver, in order; safe from any
    // thread. Tags 'E', 'F' and 'X' belong to the worker itself.
    void send(char tag, const std::string& payload)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        send_(tag, payload);
    }
    void send(char tag, const void* data, size_t n) { send(tag, std::string(static_cast<const char*>(data), n)); }

private:
    CallMark* marks_;
    size_t slots_;
    std::function<void(char, const std::string&)> send_;
    std::mutex mutex_;
};

struct WorkerSettings {
    bool isolated = true;         // false: the body runs in this process
    size_t slots = 1;             // threads of the body that mark calls
    double call_timeout_s = 0;    // a call in progress longer than this is killed; 0: no limit
    double total_timeout_s = 0;   // the whole body; 0: no limit
    // A signal number set here (SIGINT, SIGTERM) ends the worker: the tool
    // stops the run. The worker then ignores SIGTERM as it does SIGINT.
    const std::atomic<int>* stop = nullptr;
    const std::atomic<int>* forward = nullptr;  // a signal number set here is passed on to the worker once
    bool keep_stdout = false;     // the worker writes the tool's standard output (else it goes to stderr)
};

struct WorkerEnd {
    enum class How {
        finished,       // the body returned
        fault,          // the body threw LibraryFault (detail: its line)
        error,          // the body threw another exception (detail: its message)
        out_of_memory,  // the body ran out of memory
        crashed,        // the worker died of a signal (signal)
        exited,         // the worker ended itself before the body returned (status)
        hung,           // a call stayed in progress beyond call_timeout_s; killed
        out_of_time,    // the body ran beyond total_timeout_s; killed
        stopped,        // *stop was set (signal: its value); killed
    };
    How how = How::finished;
    int signal = 0;
    int status = 0;
    double limit_s = 0;   // hung, out_of_time: the limit passed
    int library = -1;     // fault: the library at fault, or -1
    std::string detail;   // fault, error
    // The call in progress when the worker ended (in_call), or else the last
    // one begun (of thread 0); none before the first.
    bool in_call = false;
    Call call = Call::none;
    int call_library = -1;
    int64_t call_number = 0;
    int call_slot = -1;
    size_t slots = 1;
    int64_t resident_bytes = 0;  // the worker's memory when last seen (0: unknown)

    bool finished() const { return how == How::finished; }
};

// Runs body as the settings say; calls receive(tag, payload) in this process
// for every message the body sent, in order, as they come. receive may
// throw: the worker is then killed and the exception goes on.
WorkerEnd run_worker(const WorkerSettings& settings, const std::function<void(WorkerContext&)>& body,
                     const std::function<void(char, const std::string&)>& receive);

// The one line for an end other than finished, naming the libraries by
// path (by the index in the marks), the signal or status, the call and its
// number, and for hung what option sets the limit (option).
std::string describe(const WorkerEnd& end, const std::vector<std::string>& libraries,
                     const std::string& option = "--call-timeout");

// The mark of thread slot of the body running now, in this process; null
// outside a body or past its slots. For code that cannot be handed the
// context (a timing loop deep in a tool).
CallMark* active_mark(size_t slot);

// Writes one message (length, tag, payload) to the pipe of fd, as
// WorkerContext::send does in a worker; ends the process when the pipe's
// reader is gone (the worker has nobody left to report to).
void write_message(int fd, char tag, const std::string& payload);

// Resident memory of process pid (0: this one) in bytes, or 0 when unknown.
int64_t resident_bytes(pid_t pid = 0);

// "" or a warning that the process grew by a lot for each of calls calls
// between two readings of resident_bytes: a library that leaks.
std::string growth_line(int64_t before, int64_t after, int64_t calls);

}  // namespace qvx::driver

#endif  // QVX_DRIVER_WORKER_H
