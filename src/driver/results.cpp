#include "results.h"

#include <cstring>

namespace qvx::driver {

namespace {

constexpr size_t kGuardBytes = GuardedResults::kGuardRecords * sizeof(qvx_analysis_result);

// The intact guard, to compare with in one memcmp.
const unsigned char* intact_guard()
{
    static const std::vector<unsigned char> guard(kGuardBytes, GuardedResults::kGuardByte);
    return guard.data();
}

}  // namespace

GuardedResults::GuardedResults(size_t count) : n_(count), v_(count + kGuardRecords)
{
    std::memset(static_cast<void*>(v_.data() + n_), kGuardByte, kGuardBytes);
}

long GuardedResults::overrun() const
{
    const unsigned char* g = reinterpret_cast<const unsigned char*>(v_.data() + n_);
    if (std::memcmp(g, intact_guard(), kGuardBytes) == 0) return -1;
    for (size_t i = 0; i < kGuardBytes; ++i)
        if (g[i] != kGuardByte) return static_cast<long>(i);
    return -1;
}

bool GuardedResults::guard_touched() const
{
    const unsigned char* g = reinterpret_cast<const unsigned char*>(v_.data() + n_);
    return std::memcmp(g, intact_guard(), 256) != 0;
}

std::string overrun_line(const std::string& call, size_t count, long offset)
{
    return call + " wrote past its " + std::to_string(count) + (count == 1 ? " result" : " results") + " (byte " +
           std::to_string(offset) + " behind the last one was changed)";
}

}  // namespace qvx::driver
