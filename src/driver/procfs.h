// What a running process holds, read from Linux's /proc: resident memory,
// threads and open file descriptors.
#ifndef QVX_DRIVER_PROCFS_H
#define QVX_DRIVER_PROCFS_H

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace qvx::driver {

struct ProcessUsage {
    int64_t rss_bytes = 0;  // VmRSS of /proc/PID/status, in bytes
    int threads = 0;        // Threads of /proc/PID/status
    int fds = 0;            // entries of /proc/PID/fd
};

// Reads pid's usage (0: this process). Returns false and sets error to one
// line naming what could not be read when the process is gone or /proc
// cannot be read; usage is then left as it was.
bool read_process_usage(pid_t pid, ProcessUsage& usage, std::string& error);

}  // namespace qvx::driver

#endif  // QVX_DRIVER_PROCFS_H
