#include "analysis.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace qvx {

namespace {

// Largest pixel buffer, w_ * h_ * c_ bytes, that an image record may describe.
const uint64_t kMaxImageBytes = uint64_t(1) << 40;

const int kPosUpperColour = 5;
const int kPosImageColour = 10;

// The class reported, with score 0, for a position this build does not
// analyse yet: the position's "other" class where it has one (hair, upper
// garment, clothing pattern "small flowers / other", sex, age group),
// class 0 otherwise.
const int kUndetermined[QVX_ATTRI_INDEX_SIZE] = {2, 0, 0, 0, 5, 4, 1, 0, 2, 2, 4, 0, 0, 0};

// Colour classes of positions 5 and 10.
enum ColourClass { kBlack = 0, kWhite = 1, kRed = 2, kSeveral = 3, kOtherColour = 4 };

// What one pixel looks like. Chromatic pixels are binned by hue so that two
// different hues count as two colours.
enum PixelBin { kBinBlack, kBinWhite, kBinGrey, kBinRed, kBinYellow, kBinGreen, kBinBlue, kBinPurple, kBinCount };

// At most this many samples per side of a region, on an even grid, so that
// the cost per image does not grow with its size.
const int64_t kMaxSamplesPerSide = 32;

struct Region {
    int64_t x0, y0, x1, y1;  // half-open pixel rectangle
};

struct ColourVerdict {
    int index;
    float prob;
};

// Bins a B-G-R pixel. Dark pixels are black whatever their hue; pixels whose
// channels differ by less than a fifth of the brightest are neutral (white
// when bright, grey otherwise); the rest are binned by hue.
PixelBin bin_pixel(int b, int g, int r)
{
    const int mx = std::max(r, std::max(g, b));
    const int mn = std::min(r, std::min(g, b));
    const int delta = mx - mn;
    if (mx < 60) return kBinBlack;
    if (delta * 5 < mx) return mx >= 170 ? kBinWhite : kBinGrey;

    // Hue in degrees, 0 .. 360.
    int hue;
    if (mx == r)
        hue = (60 * (g - b) / delta + 360) % 360;
    else if (mx == g)
        hue = 60 * (b - r) / delta + 120;
    else
        hue = 60 * (r - g) / delta + 240;

    if (hue < 20 || hue >= 330) return kBinRed;
    if (hue < 70) return kBinYellow;
    if (hue < 165) return kBinGreen;
    if (hue < 260) return kBinBlue;
    return kBinPurple;
}

// The colour rule, over the share of each pixel bin in the region:
//  - one bin holds at least 75%: black, white or red if it is one of those,
//    otherwise "other" (the margin leaves room for the blended pixels at the
//    edges of a pattern);
//  - else, the two largest bins each hold at least 20%: "several colours";
//  - else "other".
// The score is the share of the samples that support the verdict.
ColourVerdict classify_colour(const zt_img& img, const Region& reg)
{
    const int64_t rw = reg.x1 - reg.x0;
    const int64_t rh = reg.y1 - reg.y0;
    const int64_t nx = std::min(rw, kMaxSamplesPerSide);
    const int64_t ny = std::min(rh, kMaxSamplesPerSide);
    const int64_t c = img.c_;
    const int64_t row_bytes = static_cast<int64_t>(img.w_) * c;

    int64_t counts[kBinCount] = {};
    for (int64_t j = 0; j < ny; ++j) {
        const int64_t y = reg.y0 + (2 * j + 1) * rh / (2 * ny);
        const uint8_t* row = img.data_ + y * row_bytes;
        for (int64_t i = 0; i < nx; ++i) {
            const int64_t x = reg.x0 + (2 * i + 1) * rw / (2 * nx);
            const uint8_t* px = row + x * c;
            const PixelBin bin = c >= 3 ? bin_pixel(px[0], px[1], px[2]) : bin_pixel(px[0], px[0], px[0]);
            ++counts[bin];
        }
    }

    int first = 0;
    for (int k = 1; k < kBinCount; ++k)
        if (counts[k] > counts[first]) first = k;
    int second = first == 0 ? 1 : 0;
    for (int k = 0; k < kBinCount; ++k)
        if (k != first && counts[k] > counts[second]) second = k;

    const double total = static_cast<double>(nx * ny);
    const double top = counts[first] / total;
    const double next = counts[second] / total;
    if (top >= 0.75) {
        switch (first) {
            case kBinBlack: return {kBlack, static_cast<float>(top)};
            case kBinWhite: return {kWhite, static_cast<float>(top)};
            case kBinRed: return {kRed, static_cast<float>(top)};
            default: return {kOtherColour, static_cast<float>(top)};
        }
    }
    if (next >= 0.2) return {kSeveral, static_cast<float>(top + next)};
    return {kOtherColour, static_cast<float>(top)};
}

// The upper body of a person crop: rows 20% .. 50% of the height, the middle
// half of the width. Never empty for an image of at least one pixel.
Region upper_body(const zt_img& img)
{
    const int64_t w = img.w_;
    const int64_t h = img.h_;
    Region r{w / 4, h / 5, w - w / 4, h / 2};
    if (r.y1 <= r.y0) r.y1 = r.y0 + 1;
    return r;
}

Region whole_image(const zt_img& img)
{
    return Region{0, 0, img.w_, img.h_};
}

void set(qvx_analysis_result* result, int pos, ColourVerdict v)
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
    // No buffer this large can exist; refusing it keeps every offset the
    // sampling computes far from overflow.
    if (static_cast<uint64_t>(img.w_) * static_cast<uint64_t>(img.h_) * static_cast<uint64_t>(img.c_) > kMaxImageBytes)
        return QVX_ERR_IMAGE_SIZE;
    return QVX_OK;
}

void clear_result(qvx_analysis_result* result)
{
    std::memset(static_cast<void*>(result), 0, sizeof(*result));
}

void analyse_image(const zt_img& img, qvx_analysis_result* result)
{
    for (int pos = 0; pos < QVX_ATTRI_INDEX_SIZE; ++pos) {
        result->res_objs[pos].res_index = kUndetermined[pos];
        result->res_objs[pos].res_prob = 0.0f;
    }
    set(result, kPosUpperColour, classify_colour(img, upper_body(img)));
    set(result, kPosImageColour, classify_colour(img, whole_image(img)));
    std::memset(result->feature, 0, sizeof(result->feature));
}

}  // namespace qvx
