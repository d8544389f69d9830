#include "analysis.h"

#include <cstdint>
#include <cstring>

namespace qvx {

namespace {

// Largest pixel buffer, w_ * h_ * c_ bytes, that an image record may describe.
const uint64_t kMaxImageBytes = uint64_t(1) << 40;

const int kPosUpperColour = 5;
const int kPosPattern = 6;

// The class reported, with score 0, for a position this build does not
// determine: the position's "other" class where it has one (hair, upper
// garment, clothing pattern "small flowers / other", sex, age group, car
// colour), class 0 otherwise. Car colour (10) is among them: nothing here
// looks for a vehicle.
const int kUndetermined[QVX_ATTRI_INDEX_SIZE] = {2, 0, 0, 0, 5, 4, 1, 0, 2, 2, 4, 0, 0, 0};

void set(qvx_analysis_result* result, int pos, Verdict v)
{
    result->res_objs[pos].res_index = v.index;
    result->res_objs[pos].res_prob = v.prob;
}

}  // namespace

int check_image(const zt_img& img)
{
    if (img.data_ == nullptr) return QVX_ERR_IMAGE_DATA;
    if (img.w_ <= 0 || img.h_ <= 0) return QVX_ERR_IMAGE_SIZE;
    if (img.c_ != 1 && img.c_ != 3 && img.c_ != 4) return QVX_ERR_IMAGE_CHANNELS;
    // No buffer this large can exist; refusing it keeps every offset far
    // from overflow.
    if (static_cast<uint64_t>(img.w_) * static_cast<uint64_t>(img.h_) * static_cast<uint64_t>(img.c_) > kMaxImageBytes)
        return QVX_ERR_IMAGE_SIZE;
    return QVX_OK;
}

void clear_result(qvx_analysis_result* result)
{
    std::memset(static_cast<void*>(result), 0, sizeof(*result));
}

void analyse_image(const zt_img& img, const Tables& tables, Workspace& ws, qvx_analysis_result* result)
{
    for (int pos = 0; pos < QVX_ATTRI_INDEX_SIZE; ++pos) {
        result->res_objs[pos].res_index = kUndetermined[pos];
        result->res_objs[pos].res_prob = 0.0f;
    }
    make_working_copy(img, tables, ws);
    find_person(ws);
    leave_out_skin(tables, ws);
    Verdict pattern = classify_pattern(ws);
    // Colour is judged over the whole torso where the mask kept a strip of it.
    if (widen_torso(ws)) leave_out_skin(tables, ws);
    set(result, kPosUpperColour, classify_upper_colour(ws, pattern));
    set(result, kPosPattern, pattern);
    describe_appearance(tables, ws, result->feature);
}

}  // namespace qvx
