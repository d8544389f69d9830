/*
 * Maps attribute column names to positions and class indices to English names. attribute_position
 * searches attribute_name position by position, and class_name checks both the position and the
 * index against kClassCount before reading the per-position list in kClassNames.
 */
#include "classes.h"

namespace qvx_eval {
namespace {

// Each list is in class-index order, since class_name reads entry index directly.
const char* const kHair[] = {"long hair", "short hair", "other"};
const char* const kGlasses[] = {"no glasses", "glasses"};
const char* const kMask[] = {"no mask", "mask"};
const char* const kScarf[] = {"no scarf", "scarf"};
const char* const kGarment[] = {"T-shirt/vest", "shirt", "sweater", "coat/jacket", "dress", "other"};
const char* const kColours[] = {"black", "white", "red", "several colours", "other"};
const char* const kPattern[] = {"plain", "flowers/other", "stripes", "checks"};
const char* const kBag[] = {"no bag", "backpack"};
const char* const kSex[] = {"male", "female", "other"};
const char* const kAge[] = {"child", "adult", "other"};
const char* const kOrientation[] = {"front", "back", "side"};
const char* const kNoYes[] = {"no", "yes"};

// Entry k of row pos names class k of position pos; colour and yes/no lists
// serve two positions each.
const char* const* const kClassNames[kAttributes] = {
    kHair, kGlasses, kMask, kScarf, kGarment, kColours, kPattern,
    kBag,  kSex,     kAge,  kColours, kOrientation, kNoYes, kNoYes,
};

}  // namespace

// Names must match exactly, case included; an unknown name gives -1.
int attribute_position(const std::string& name)
{
    for (int pos = 0; pos < kAttributes; ++pos)
        if (name == attribute_name(pos)) return pos;
    return -1;
}

// Checking first keeps out-of-range input from reading past a list: class_name(-1, 3) gives
// "[?3]".
std::string class_name(int pos, int index)
{
    if (pos < 0 || pos >= kAttributes || index < 0 || index >= kClassCount[pos])
        return "[?" + std::to_string(index) + "]";
    return kClassNames[pos][index];
}

}  // namespace qvx_eval
