// Checks shared by the fuzz targets: the result contract of the library's
// calls, and a guard pattern that shows whether a result was written at all.
// A violation prints one line naming it and aborts, so that libFuzzer keeps
// the input that caused it.
#ifndef QVX_FUZZ_RESULT_CONTRACT_H
#define QVX_FUZZ_RESULT_CONTRACT_H

#include <cstddef>

#include "quorvix.h"

namespace qvx_fuzz {

// Prints "contract violation: <what>" to stderr and aborts.
[[noreturn]] void violation(const char* what, long value = 0);

// Aborts unless cond holds.
inline void require(bool cond, const char* what, long value = 0)
{
    if (!cond) violation(what, value);
}

// Fills n results with the guard pattern.
void fill_guard(qvx_analysis_result* results, size_t n);

// True when the result still holds the guard pattern, byte for byte.
bool untouched(const qvx_analysis_result& result);

// Aborts unless every res_index is below its position's class count, every
// res_prob lies in 0 .. 1 and every feature value is finite.
void check_filled(const qvx_analysis_result& result);

// Aborts unless the result is the empty result: every res_index and
// res_prob 0, every feature value 0.
void check_empty(const qvx_analysis_result& result);

// A library handle for the whole fuzzing run, made on first use with the
// given max_batch (later calls must pass the same value).
void* shared_handle(int max_batch);

}  // namespace qvx_fuzz

#endif  // QVX_FUZZ_RESULT_CONTRACT_H
