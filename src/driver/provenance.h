// What a result file says about where it came from: the library by content
// and absolute path, this tool's version, the date and the machine.
#ifndef QVX_DRIVER_PROVENANCE_H
#define QVX_DRIVER_PROVENANCE_H

#include <string>

namespace qvx::driver {

struct Machine {
    std::string host;       // host name; "" if unknown
    std::string cpu_model;  // "model name" of /proc/cpuinfo; "" if unknown
    unsigned cores = 0;     // logical processors the system reports
    std::string kernel;     // uname: system, release, machine
};
Machine this_machine();

// The current time in UTC, as 2026-12-16T09:30:00Z.
std::string utc_now();

// The SHA-256 of the file's bytes, as 64 lower-case hex digits. Throws Error
// naming the path when it cannot be read.
std::string sha256_file(const std::string& path);

// path made absolute against the working directory, without resolving
// symbolic links; path itself if that fails.
std::string absolute_path(const std::string& path);

// The version of quorvix-bench these tools were built from.
const char* tool_version();

}  // namespace qvx::driver

#endif  // QVX_DRIVER_PROVENANCE_H
