/*
 * Puts guard bytes of kGuardByte behind result records and checks them after a call:
 * GuardedResults allocates kGuardRecords extra records in the same vector and fills their bytes
 * after the n_ real ones, so that a write past the end lands in them.
 */
#include "results.h"

#include <cstring>

namespace qvx::driver {

namespace {

// The intact guard, to compare with in one memcmp.
const unsigned char* intact_guard()
{
    static const std::vector<unsigned char> guard(kGuardBytes, kGuardByte);
    return guard.data();
}

}  // namespace

void fill_guard(unsigned char* guard) { std::memset(guard, kGuardByte, kGuardBytes); }

long changed_guard_byte(const unsigned char* guard)
{
    // The memcmp against the static copy is the quick path; the byte loop runs only when something
    // changed, to find the first changed offset.
    if (std::memcmp(guard, intact_guard(), kGuardBytes) == 0) return -1;
    for (size_t i = 0; i < kGuardBytes; ++i)
        if (guard[i] != kGuardByte) return static_cast<long>(i);
    return -1;
}

GuardedResults::GuardedResults(size_t count) : n_(count), v_(count + kGuardRecords)
{
    fill_guard(reinterpret_cast<unsigned char*>(v_.data() + n_));
}

long GuardedResults::overrun() const
{
    return changed_guard_byte(reinterpret_cast<const unsigned char*>(v_.data() + n_));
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
