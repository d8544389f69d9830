/*
 * Holds the checks shared by the fuzz targets. require sends every failure to violation, which
 * prints one line and aborts. fill_guard and untouched work as a pair: a result is first filled
 * with the guard byte, and later compared byte for byte to see whether a call wrote it.
 * check_filled and check_empty test the two shapes a written result may take. shared_handle
 * creates one library handle on its first call and returns that same handle from then on.
 */
#include "result_contract.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "class_counts.h"

namespace qvx_fuzz {

namespace {

// untouched compares against this same byte, so a result counts as unwritten only if all of its
// bytes still hold it.
const unsigned char kGuardByte = 0xA5;

char engine_name[] = "QVX";

}  // namespace

void violation(const char* what, long value)
{
    std::fprintf(stderr, "contract violation: %s (%ld)\n", what, value);
    std::abort();
}

void fill_guard(qvx_analysis_result* results, size_t n)
{
    // The memset covers n whole results, so results must point to at least n of them.
    std::memset(static_cast<void*>(results), kGuardByte, n * sizeof(qvx_analysis_result));
}

bool untouched(const qvx_analysis_result& result)
{
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&result);
    for (size_t i = 0; i < sizeof(result); ++i)
        if (bytes[i] != kGuardByte) return false;
    return true;
}

void check_filled(const qvx_analysis_result& result)
{
    for (int pos = 0; pos < QVX_ATTRI_INDEX_SIZE; ++pos) {
        const classify_obj_res& r = result.res_objs[pos];
        require(r.res_index >= 0 && r.res_index < qvx_test::kClassCount[pos], "res_index out of range at position", pos);
        require(r.res_prob >= 0.0f && r.res_prob <= 1.0f, "res_prob outside 0..1 at position", pos);
    }
    for (int i = 0; i < QVF_FEATURE_SIZE; ++i) require(std::isfinite(result.feature[i]), "feature value not finite at", i);
}

void check_empty(const qvx_analysis_result& result)
{
    for (int pos = 0; pos < QVX_ATTRI_INDEX_SIZE; ++pos) {
        require(result.res_objs[pos].res_index == 0, "empty result has a res_index at position", pos);
        require(result.res_objs[pos].res_prob == 0.0f, "empty result has a res_prob at position", pos);
    }
    for (int i = 0; i < QVF_FEATURE_SIZE; ++i) require(result.feature[i] == 0.0f, "empty result has a feature value at", i);
}

void* shared_handle(int max_batch)
{
    // A function-local static runs this lambda once, on the first call, so the max_batch of any
    // later call has no effect; a refused qvx_init aborts the run through require.
    static void* handle = [max_batch] {
        qvx_param param;
        param.engine = QVX_ENGINE_DEFAULT;
        param.max_batch = max_batch;
        param.serialize_file = engine_name;
        void* h = nullptr;
        require(qvx_init(&h, param) == QVX_OK && h != nullptr, "qvx_init refused valid settings");
        return h;
    }();
    return handle;
}

}  // namespace qvx_fuzz
