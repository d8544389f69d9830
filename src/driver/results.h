// Result records handed to a library, with guard bytes behind them.
#ifndef QVX_DRIVER_RESULTS_H
#define QVX_DRIVER_RESULTS_H

#include <cstddef>
#include <string>
#include <vector>

#include "quorvix.h"

namespace qvx::driver {

// The guard behind a results array: two records' worth of 0xA5, so that a
// library that writes past the last result hits the guard instead of the
// caller's memory, and the write can be seen after the call.
constexpr unsigned char kGuardByte = 0xA5;
constexpr size_t kGuardRecords = 2;
constexpr size_t kGuardBytes = kGuardRecords * sizeof(qvx_analysis_result);

// Sets the kGuardBytes bytes at guard to the guard byte.
void fill_guard(unsigned char* guard);
// Offset of the first of the kGuardBytes bytes at guard that changed; -1
// when the guard is intact.
long changed_guard_byte(const unsigned char* guard);

// N default-constructed result records with the guard right behind them, in
// one object that needs no heap (a caller that keeps its results on the
// stack). results is what the library is given.
template <size_t N>
struct GuardedArray {
    qvx_analysis_result results[N];
    unsigned char guard[kGuardBytes];

    GuardedArray()
    {
        static_assert(offsetof(GuardedArray, guard) == sizeof results, "the guard must follow the last result");
        fill_guard(guard);
    }
    // See GuardedResults::overrun.
    long overrun() const { return changed_guard_byte(guard); }
};

// count default-constructed result records followed by the guard, on the
// heap. Nothing moves after construction. Move-only.
class GuardedResults {
public:
    explicit GuardedResults(size_t count = 0);
    GuardedResults(GuardedResults&&) = default;
    GuardedResults& operator=(GuardedResults&&) = default;
    GuardedResults(const GuardedResults&) = delete;
    GuardedResults& operator=(const GuardedResults&) = delete;

    qvx_analysis_result* data() { return v_.data(); }
    const qvx_analysis_result* data() const { return v_.data(); }
    qvx_analysis_result& operator[](size_t k) { return v_[k]; }
    const qvx_analysis_result& operator[](size_t k) const { return v_[k]; }
    size_t size() const { return n_; }
    size_t bytes() const { return n_ * sizeof(qvx_analysis_result); }

    // Offset, from the end of the last result, of the first guard byte that
    // changed; -1 when the guard is intact.
    long overrun() const;
    // The quick test after each call: whether the guard's first 256 bytes,
    // where a write running on past the last result lands first, changed.
    bool guard_touched() const;

private:
    size_t n_ = 0;
    std::vector<qvx_analysis_result> v_;
};

// "qvx_batch wrote past its 20 results (byte 0 behind the last one was
// changed)": the one line that reports an overrun found at offset.
std::string overrun_line(const std::string& call, size_t count, long offset);

}  // namespace qvx::driver

#endif  // QVX_DRIVER_RESULTS_H
