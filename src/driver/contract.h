// What the header promises of a filled result: every position's index within
// its class count, every score within 0 .. 1, every feature value finite.
// One place for the tools that check answers (conform fails on a broken
// promise; accuracy, record and qvx_perf name it).
#ifndef QVX_DRIVER_CONTRACT_H
#define QVX_DRIVER_CONTRACT_H

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "quorvix.h"

namespace qvx::driver {

// Class count of each position: every filled res_index lies below it.
inline constexpr int kClassCount[QVX_ATTRI_INDEX_SIZE] = {3, 2, 2, 2, 6, 5, 4, 2, 3, 3, 5, 3, 2, 2};

// Column name of position pos ("hair", "upper_colour", ...); "?" outside.
const char* attribute_name(int pos);

bool index_in_range(int pos, int index);
// False for NaN too.
inline bool score_in_range(float score) { return score >= 0.0f && score <= 1.0f; }
bool feature_finite(const qvx_analysis_result& r);

// The first broken promise of one filled result, or "": "position 4
// (upper_garment) index 6 outside 0..5", "... score 1.5 outside 0..1",
// "feature[7] is nan (not finite, or never written)".
std::string contract_violation(const qvx_analysis_result& r);
// The same of the parts of one, as an answers file keeps them (features
// values of the feature vector).
std::string contract_violation(const classify_obj_res* objs, const float* feature, size_t features);

// How many results broke which promise, and the first one named.
struct ContractTally {
    long indices = 0;   // answers (positions) with an index out of range
    long scores = 0;    // answers with a score outside 0..1 or NaN
    long features = 0;  // results with a feature value that is not finite
    std::string first;  // contract_violation of the first result that broke one

    void add(const qvx_analysis_result& r);
    void add(const classify_obj_res* objs, const float* feature, size_t features);
    bool clean() const { return indices == 0 && scores == 0 && features == 0; }
    // "3 scores outside 0..1, 2 features not finite (first: ...)"; "" when clean.
    std::string summary() const;
};

// {"indices": N, "scores": N, "features": N, "first": "..." or null}.
nlohmann::ordered_json broken_answers_json(const ContractTally& t);

}  // namespace qvx::driver

#endif  // QVX_DRIVER_CONTRACT_H
