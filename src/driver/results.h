// Result records handed to a library, with guard bytes behind them.
#ifndef QVX_DRIVER_RESULTS_H
#define QVX_DRIVER_RESULTS_H

#include <cstddef>
#include <string>
#include <vector>

#include "quorvix.h"

namespace qvx::driver {

// count default-constructed result records followed by two records' worth of
// guard bytes (0xA5), so that a library that writes past the last result
// hits the guard instead of the tool's memory, and the write can be seen
// after the call. Nothing moves after construction. Move-only.
class GuardedResults {
public:
    static constexpr unsigned char kGuardByte = 0xA5;
    static constexpr size_t kGuardRecords = 2;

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
