// How many workers a handle of the library under test runs its batch on.
//
// Threads (--threads) are handles called at once, one per thread of
// qvx_perf; workers are the threads inside one handle that share a batch.
// Only the project's own library is known to have workers: it starts
// QVX_THREADS of them (a whole number from 1 to 64), else one per core (at
// most 64), never more than max_batch. Of any other library nothing is known.
#ifndef QVX_PERF_WORKERS_H
#define QVX_PERF_WORKERS_H

#include <string>

namespace qvx::perf {

struct Workers {
    int count = 0;       // 0: unknown
    std::string source;  // "QVX_THREADS", "cores" or "unknown"
};

// Whether version is the version text of the project's own library.
bool is_project_library(const std::string& version);

// The workers of a handle of the library with this version text, created
// with max_batch, under the current environment.
Workers workers_of(const std::string& version, int max_batch);

}  // namespace qvx::perf

#endif  // QVX_PERF_WORKERS_H
