/*
 * Checks filled results against the promises stated in contract.h: each position's res_index below
 * its kClassCount, each score within 0..1, and each feature value finite. contract_violation
 * reports only the first broken promise as one line of text, checking positions before features.
 * ContractTally counts every broken index and score position by position, counts each result with
 * any non-finite feature, and keeps the violation text of the first broken result. summary and
 * broken_answers_json turn a tally into a line of text or a JSON object.
 */
#include "contract.h"

#include <cmath>
#include <sstream>

namespace qvx::driver {

namespace {

const char* const kAttributeNames[QVX_ATTRI_INDEX_SIZE] = {
    "hair", "glasses", "face_mask", "scarf", "upper_garment", "upper_colour", "clothing_pattern",
    "bag",  "sex",     "age_group", "car_colour", "orientation", "umbrella", "carried_object",
};

std::string counted(long n, const char* one, const char* many)
{
    // Only exactly 1 takes the singular: counted(1, ...) gives "1 feature not finite", while
    // counted(3, ...) gives "3 features not finite".
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

const char* attribute_name(int pos)
{
    return pos >= 0 && pos < QVX_ATTRI_INDEX_SIZE ? kAttributeNames[pos] : "?";
}

bool index_in_range(int pos, int index)
{
    // pos is tested before kClassCount[pos] is read, so an out-of-range position never indexes the
    // table. For example, position 4 has 6 classes, so index 5 passes and index 6 fails.
    return pos >= 0 && pos < QVX_ATTRI_INDEX_SIZE && index >= 0 && index < kClassCount[pos];
}

namespace {

bool feature_finite(const float* feature, size_t features)
{
    for (size_t j = 0; j < features; ++j)
        if (!std::isfinite(feature[j])) return false;
    return true;
}

}  // namespace

bool feature_finite(const qvx_analysis_result& r) { return feature_finite(r.feature, QVF_FEATURE_SIZE); }

std::string contract_violation(const classify_obj_res* objs, const float* feature, size_t features)
{
    std::ostringstream os;
    // Positions are walked in order, and each index is checked before its score. The message
    // therefore names the earliest fault, and features are examined only when every position
    // passes.
    for (int i = 0; i < QVX_ATTRI_INDEX_SIZE; ++i) {
        const classify_obj_res& o = objs[i];
        if (!index_in_range(i, o.res_index)) {
            os << "position " << i << " (" << attribute_name(i) << ") index " << o.res_index << " outside 0.."
               << kClassCount[i] - 1;
            return os.str();
        }
        if (!score_in_range(o.res_prob)) {
            os << "position " << i << " (" << attribute_name(i) << ") score " << o.res_prob << " outside 0..1";
            return os.str();
        }
    }
    for (size_t j = 0; j < features; ++j)
        if (!std::isfinite(feature[j])) {
            os << "feature[" << j << "] is " << feature[j] << " (not finite, or never written)";
            return os.str();
        }
    return "";
}

std::string contract_violation(const qvx_analysis_result& r)
{
    return contract_violation(r.res_objs, r.feature, QVF_FEATURE_SIZE);
}

void ContractTally::add(const classify_obj_res* objs, const float* feature, size_t n)
{
    for (int i = 0; i < QVX_ATTRI_INDEX_SIZE; ++i) {
        if (!index_in_range(i, objs[i].res_index)) ++indices;
        if (!score_in_range(objs[i].res_prob)) ++scores;
    }
    if (!feature_finite(feature, n)) ++features;
    // A clean result yields "" and leaves first empty, so a later broken result can still fill it.
    // Once first is set, no later result replaces it.
    if (first.empty()) first = contract_violation(objs, feature, n);
}

void ContractTally::add(const qvx_analysis_result& r) { add(r.res_objs, r.feature, QVF_FEATURE_SIZE); }

std::string ContractTally::summary() const
{
    if (clean()) return "";
    std::string s;
    const auto part = [&s](const std::string& p) { s += (s.empty() ? "" : ", ") + p; };
    if (indices > 0) part(counted(indices, "index out of range", "indices out of range"));
    if (scores > 0) part(counted(scores, "score outside 0..1", "scores outside 0..1"));
    if (features > 0) part(counted(features, "feature not finite", "features not finite"));
    // For example, indices 0, scores 3 and features 2 give "3 scores outside 0..1, 2 features not
    // finite (first: ...)".
    return s + " (first: " + first + ")";
}

nlohmann::ordered_json broken_answers_json(const ContractTally& t)
{
    return {{"indices", t.indices},
            {"scores", t.scores},
            {"features", t.features},
            {"first", t.first.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(t.first)}};
}

}  // namespace qvx::driver
