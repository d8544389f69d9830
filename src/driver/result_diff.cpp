/*
 * Compares result arrays byte by byte and translates the first differing byte into the index of a
 * result and the name of a field within it.
 */
#include "result_diff.h"

#include <cstdint>

namespace qvx::driver {

long first_difference(const void* a, const void* b, size_t n)
{
    const uint8_t* x = static_cast<const uint8_t*>(a);
    const uint8_t* y = static_cast<const uint8_t*>(b);
    for (size_t i = 0; i < n; ++i)
        if (x[i] != y[i]) return static_cast<long>(i);
    return -1;
}

std::string result_field(size_t off)
{
    const size_t objs = sizeof(classify_obj_res) * QVX_ATTRI_INDEX_SIZE;
    // Offsets in the res_objs block count 8 bytes per object, the first 4 named res_index and the
    // rest res_prob, and after it features take 4 bytes each; e.g. offset 13 gives
    // res_objs[1].res_prob.
    if (off < objs) return "res_objs[" + std::to_string(off / 8) + "]." + (off % 8 < 4 ? "res_index" : "res_prob");
    return "feature[" + std::to_string((off - objs) / 4) + "]";
}

ResultDifference first_result_difference(const qvx_analysis_result* a, const qvx_analysis_result* b, size_t count)
{
    ResultDifference d;
    const long off = first_difference(a, b, count * kResultBytes);
    if (off < 0) return d;
    d.result = off / static_cast<long>(kResultBytes);
    d.offset = static_cast<size_t>(off) % kResultBytes;
    d.field = result_field(d.offset);
    return d;
}

}  // namespace qvx::driver
