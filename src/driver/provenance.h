// What a stored result names about where it came from: the SHA-256 of a
// file or of bytes, the machine, the date.
#ifndef QVX_DRIVER_PROVENANCE_H
#define QVX_DRIVER_PROVENANCE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qvx::driver {

using Sha256 = std::array<uint8_t, 32>;

Sha256 sha256(const void* data, size_t size);
// The digest of the file's bytes. Throws Error naming the path when it
// cannot be read.
Sha256 sha256_file(const std::string& path);
// Lower-case hexadecimal, 64 digits.
std::string hex(const Sha256& digest);

struct Machine {
    std::string cpu_model;  // "model name" of /proc/cpuinfo; "" if unknown
    unsigned cores = 0;     // logical processors the system reports
    std::string kernel;     // uname: system, release, machine
    std::string host;       // the node name
};
Machine this_machine();

// The current time in UTC, as 2026-12-16T09:30:00Z.
std::string utc_now();

// path made absolute against the working directory, without resolving
// symbolic links; path itself if that fails.
std::string absolute_path(const std::string& path);

}  // namespace qvx::driver

#endif  // QVX_DRIVER_PROVENANCE_H
