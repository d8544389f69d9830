// Where two arrays of results differ, byte for byte, named by field.
#ifndef QVX_DRIVER_RESULT_DIFF_H
#define QVX_DRIVER_RESULT_DIFF_H

#include <cstddef>
#include <string>

#include "quorvix.h"

namespace qvx::driver {

constexpr size_t kResultBytes = sizeof(qvx_analysis_result);

// Offset of the first byte where the n bytes at a and b differ, or -1.
long first_difference(const void* a, const void* b, size_t n);

// The field at byte offset off of one result: "res_objs[3].res_prob",
// "feature[7]". off must be below kResultBytes.
std::string result_field(size_t off);

struct ResultDifference {
    long result = -1;   // index of the first result that differs; -1: none
    size_t offset = 0;  // byte offset of the first difference in that result
    std::string field;  // result_field(offset)
};

// The first difference between the count results at a and at b.
ResultDifference first_result_difference(const qvx_analysis_result* a, const qvx_analysis_result* b, size_t count);

}  // namespace qvx::driver

#endif  // QVX_DRIVER_RESULT_DIFF_H
