/*
 * Works out how many workers a library handle runs. Only version text with the project's prefix
 * and suffix gets a count: QVX_THREADS when valid, otherwise the core count, and in either case no
 * more than max_batch.
 */
#include "workers.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace qvx::perf {

namespace {

const char kProjectPrefix[] = "libquorvix ";
const char kProjectSuffix[] = " (CPU implementation)";
constexpr int kMaxWorkers = 64;

bool ends_with(const std::string& s, const std::string& end)
{
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

bool is_project_library(const std::string& version)
{
    return version.rfind(kProjectPrefix, 0) == 0 && ends_with(version, kProjectSuffix);
}

Workers workers_of(const std::string& version, int max_batch)
{
    if (!is_project_library(version)) return {0, "unknown"};
    Workers w{0, "cores"};
    if (const char* env = std::getenv("QVX_THREADS")) {
        char* end = nullptr;
        const long v = std::strtol(env, &end, 10);
        // An empty value, trailing characters or a number outside 1 to 64 leave the variable
        // unused, so "8x" or "0" falls back to cores.
        if (end != env && *end == '\0' && v >= 1 && v <= kMaxWorkers) w = {static_cast<int>(v), "QVX_THREADS"};
    }
    if (w.count == 0)
        w.count = std::min<int>(kMaxWorkers, std::max(1u, std::thread::hardware_concurrency()));
    w.count = std::min(w.count, max_batch);
    return w;
}

}  // namespace qvx::perf
