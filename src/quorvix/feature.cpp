// The appearance feature: a stripe descriptor for re-identification.
//
// The person's extent (from the mask; the whole crop when the mask is not
// trusted) is cut into kStripes horizontal stripes of equal height, top to
// bottom. Only the person mask's pixels vote (background left in the box
// does not).
// Colour votes take the camera's cast off first: the mean a* and b* of the
// background's border blocks (grey world over the scene behind the person),
// each clamped to +-kMaxCast (a wall or a lawn of one colour is not all
// cast). Stripe s fills feature[160 s .. 160 s + 159]:
//   [0, 144)   colour histogram over the stripe's person pixels (every
//              other pixel of its even rows, counted from its top): bin
//              36 * l + 6 * a + b, with l = L* in 4 bins (centres 12.5,
//              37.5, 62.5, 87.5), a and b = a*, b* in 6 bins (centres -35,
//              -17, -5, 5, 17, 35); each pixel votes into the 8 bins round
//              it with trilinear weights, so that a small change of light
//              or colour moves the histogram only a little;
//   [144, 160) texture histogram over the person pixels of the stripe's odd
//              rows: 8 * strength + orientation, orientation in 8 bins of
//              22.5 degrees (modulo 180) of the L* gradient, strength 0 for
//              edges of 40 .. 119 (Sobel), 1 for stronger ones.
// Each histogram counts pixels and is divided by the number of pixels it
// looked at (so the size of the crop does not matter), square-rooted
// (Hellinger), the
// texture part weighted by 0.5; the whole vector is then L2-normalised.
#include <algorithm>
#include <cmath>
#include <cstring>

// core.hpp before the intrinsics: their C++ fallback (no vector unit) needs it.
#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>

#include "workspace.h"

namespace qvx {

namespace {

const int kStripes = 8;
const int kPerStripe = QVF_FEATURE_SIZE / kStripes;  // 160
const int kColourBins = 144;
const int kTextureBins = 16;
const float kTextureWeight = 0.5f;
const int kMaxCast = 3;
const int kEdgeFloor2 = 40 * 40;
const int kStrongEdge2 = 120 * 120;
const int kVote = kSoftOne * kSoftOne * kSoftOne;  // one pixel's total colour weight

static_assert(kPerStripe == kColourBins + kTextureBins, "stripe layout");

const float kLightCentres[] = {12.5f, 37.5f, 62.5f, 87.5f};
const float kChromaCentres[] = {-35, -17, -5, 5, 17, 35};

// Lower bin and upper-bin weight of value v between sorted centres.
void soft(const float* centres, int n, float v, uint8_t* bin, uint8_t* weight)
{
    if (v <= centres[0]) {
        *bin = 0;
        *weight = 0;
        return;
    }
    for (int k = 0; k + 1 < n; ++k)
        if (v < centres[k + 1]) {
            *bin = static_cast<uint8_t>(k);
            *weight = static_cast<uint8_t>(std::lround(kSoftOne * (v - centres[k]) / (centres[k + 1] - centres[k])));
            return;
        }
    *bin = static_cast<uint8_t>(n - 2);
    *weight = kSoftOne;
}

}  // namespace

void make_feature_bins(Tables& t)
{
    const int stride[3] = {25, 5, 1};  // cells: 3 x 5 x 5
    for (int v = 0; v < 256; ++v) {
        uint8_t bin[3], upper[3];
        soft(kLightCentres, 4, static_cast<float>(std::min(v, 100)), &bin[0], &upper[0]);
        soft(kChromaCentres, 6, v - 128.0f, &bin[1], &upper[1]);
        soft(kChromaCentres, 6, v - 128.0f, &bin[2], &upper[2]);
        for (int c = 0; c < 3; ++c) {
            t.soft_cell[c][v] = static_cast<uint8_t>(stride[c] * bin[c]);
            for (int corner = 0; corner < 8; ++corner) {
                const bool up = (corner >> (2 - c)) & 1;
                t.soft_weight[c][v][corner] = static_cast<int16_t>(up ? upper[c] : kSoftOne - upper[c]);
            }
        }
    }
}

namespace {

// The colour histogram's cells: the lower corner of the 2 x 2 x 2 bins a
// pixel votes into, 25 l + 5 a + b (l 0 .. 2, a and b 0 .. 4); each cell
// accumulates the 8 corner weights of its votes, and is marked as used.
const int kCells = 3 * 5 * 5;
const int kCellBytes = (kCells + 15) / 16 * 16;
struct CornerVotes {
    int32_t w[kCells][8];
    uint8_t used[kCellBytes];  // 1 where the cell has votes (a byte: one store per vote)
};

// Adds the trilinear colour vote of one Lab pixel: kVote in all, spread
// over the 8 corners of its cell, the weights as products of one 8-lane
// row per channel (each weight 0 .. kVote, so widened as unsigned). The
// indices are unsigned words, so that they need no sign extension.
inline void vote_colour(const Tables& t, const uint8_t* c, CornerVotes& votes)
{
    const size_t l = c[0], a = c[1], b = c[2];
    const cv::v_int16x8 w = cv::v_mul_wrap(cv::v_mul_wrap(cv::v_load(t.soft_weight[0][l]), cv::v_load(t.soft_weight[1][a])),
                                           cv::v_load(t.soft_weight[2][b]));
    const size_t k = size_t(t.soft_cell[0][l]) + t.soft_cell[1][a] + t.soft_cell[2][b];
    votes.used[k] = 1;
    int32_t* cell = votes.w[k];
    cv::v_uint32x4 lo, hi;
    cv::v_expand(cv::v_reinterpret_as_u16(w), lo, hi);
    cv::v_store(cell, cv::v_load(cell) + cv::v_reinterpret_as_s32(lo));
    cv::v_store(cell + 4, cv::v_load(cell + 4) + cv::v_reinterpret_as_s32(hi));
}

// Spreads the used cells' corner weights over the 144 bins 36 l + 6 a + b,
// and empties those cells for the next stripe.
void add_corner_votes(CornerVotes& votes, int* counts)
{
    const int corner[8] = {0, 1, 6, 7, 36, 37, 42, 43};
    for (int group = 0; group < kCellBytes; group += 16) {
        const int used = cv::v_signmask(cv::v_reinterpret_as_s8(cv::v_load(votes.used + group)) != cv::v_setzero_s8());
        for (unsigned u = static_cast<unsigned>(used); u; u &= u - 1) {
            const int k = group + __builtin_ctz(u);
            int* bin = counts + 36 * (k / 25) + 6 * (k / 5 % 5) + k % 5;
            for (int j = 0; j < 8; ++j) bin[corner[j]] += votes.w[k][j];
            std::memset(votes.w[k], 0, sizeof(votes.w[k]));
        }
    }
    std::memset(votes.used, 0, sizeof(votes.used));
}

// The texture bins, 8 * strength + orientation, of 8 columns in lanes; the
// orientation compared against the tangents themselves.
inline void texture_bins(const int16_t* gx, const int16_t* gy, const int32_t* m2, uint8_t* out)
{
    static const float kTangents[4] = {0.19891f, 0.66818f, 1.49661f, 5.02734f};
    const cv::v_int16x8 bin = orientation_bins<0>(cv::v_load(gx), cv::v_load(gy), kTangents);
    const cv::v_int32x4 strong2 = cv::v_setall_s32(kStrongEdge2 - 1);
    const cv::v_int16x8 strong = cv::v_pack(cv::v_load(m2) > strong2, cv::v_load(m2 + 4) > strong2);
    cv::v_pack_u_store(out, bin + (strong & cv::v_setall_s16(8)));
}

// Adds the edges of row y (an interior row) at the columns of person (bits,
// interior columns only) to the texture histogram. The Sobel gradient of L*
// is taken for the whole row, 8 columns at a time (the outermost columns
// against zeros beyond the row; they are not interior), and so is the set
// of columns that are strong enough, as one bit per column; only those of
// the person are binned.
inline void add_edges(const Workspace& ws, int y, uint64_t person, int* texture)
{
    const uint8_t* mid = ws.lab_planes[0] + y * kWorkW;
    const int pad = 8;  // v and d are stored from pad on, so that x - 1 may be -1
    int16_t v[kWorkW + 2 * pad], d[kWorkW + 2 * pad], gx[kWorkW], gy[kWorkW];
    int32_t m2[kWorkW];
    v[pad - 1] = d[pad - 1] = v[pad + kWorkW] = d[pad + kWorkW] = 0;
    for (int x = 0; x < kWorkW; x += 8) sobel_sums(mid, x, v + pad, d + pad);
    for (int x = 0; x < kWorkW; x += 8) {
        cv::v_int16x8 a, b;
        sobel_gradient(v + pad + x, d + pad + x, a, b);
        cv::v_store(gx + x, a);
        cv::v_store(gy + x, b);
    }
    uint64_t edges = 0;
#if CV_SIMD128
    // gx^2 + gy^2 of 8 columns at once (interleaved, one multiply-add of
    // pairs), compared with the floor; 16 columns' answers make 16 bits.
    const cv::v_int32x4 floor2 = cv::v_setall_s32(kEdgeFloor2);
    for (int x = 0; x < kWorkW; x += 16) {
        cv::v_int16x8 strong[2];
        for (int h = 0; h < 2; ++h) {
            const cv::v_int16x8 a = cv::v_load(gx + x + 8 * h), b = cv::v_load(gy + x + 8 * h);
            cv::v_int16x8 lo, hi;
            cv::v_zip(a, b, lo, hi);
            const cv::v_int32x4 s0 = cv::v_dotprod(lo, lo), s1 = cv::v_dotprod(hi, hi);
            cv::v_store(m2 + x + 8 * h, s0);
            cv::v_store(m2 + x + 8 * h + 4, s1);
            strong[h] = cv::v_pack(cv::v_reinterpret_as_s32(s0 >= floor2), cv::v_reinterpret_as_s32(s1 >= floor2));
        }
        const cv::v_int8x16 on = cv::v_pack(strong[0], strong[1]);
        edges |= static_cast<uint64_t>(static_cast<uint16_t>(cv::v_signmask(on))) << x;
    }
#else
    for (int x = 0; x < kWorkW; ++x) {
        m2[x] = gx[x] * gx[x] + gy[x] * gy[x];
        edges |= static_cast<uint64_t>(m2[x] >= kEdgeFloor2) << x;
    }
#endif
    edges &= person;
    // Bins of the 8-column chunks that hold edges, then one count per edge.
    uint8_t bins[kWorkW];
    for (uint64_t left = edges; left; left &= ~(uint64_t(0xff) << (__builtin_ctzll(left) & ~7))) {
        const int x = __builtin_ctzll(left) & ~7;
        texture_bins(gx + x, gy + x, m2 + x, bins + x);
    }
    for (; edges; edges &= edges - 1) ++texture[bins[__builtin_ctzll(edges)]];
}

}  // namespace

void describe_appearance(const Tables& t, const Workspace& ws, float* feature)
{
    std::memset(feature, 0, sizeof(float) * QVF_FEATURE_SIZE);
    const Box& box = ws.silhouette.person;
    // Texture needs the 3 x 3 neighbourhood: interior columns only.
    const uint64_t in_box = columns(box.x0, box.x1);
    const uint64_t interior = columns(std::max(box.x0, 1), std::min(box.x1, kWorkW - 1));
    // Every other column from the box's first.
    const uint64_t sampled = in_box & (UINT64_C(0x5555555555555555) << (box.x0 & 1));
    CornerVotes votes;
    std::memset(&votes, 0, sizeof(votes));
    // The camera's colour cast: the mean a* and b* of the background's
    // border blocks (the person mask's samples of it; grey world over the
    // scene behind the person), clamped to +-kMaxCast, taken off every
    // colour vote, so that two cameras' casts move the histogram less.
    int sum_a = 0, sum_b = 0, border = 0;
    for_each_border_block([&](int b) {
        if (!ws.grid.accepted[b]) return;
        sum_a += ws.grid.lab[1][b] - 128;
        sum_b += ws.grid.lab[2][b] - 128;
        ++border;
    });
    const int cast_a = border ? std::clamp(sum_a / border, -kMaxCast, kMaxCast) : 0;
    const int cast_b = border ? std::clamp(sum_b / border, -kMaxCast, kMaxCast) : 0;
    uint8_t off_a[256], off_b[256];
    for (int v = 0; v < 256; ++v) {
        off_a[v] = static_cast<uint8_t>(std::clamp(v - cast_a, 0, 255));
        off_b[v] = static_cast<uint8_t>(std::clamp(v - cast_b, 0, 255));
    }
    auto vote = [&](const uint8_t* c) {
        const uint8_t px[3] = {c[0], off_a[c[1]], off_b[c[2]]};
        vote_colour(t, px, votes);
    };
    for (int s = 0; s < kStripes; ++s) {
        const int y0 = box.y0 + s * box.height() / kStripes;
        const int y1 = box.y0 + (s + 1) * box.height() / kStripes;
        int counts[kPerStripe] = {};
        bool any = false;  // the stripe holds person pixels
        // The stripe's rows take turns: colour from every other pixel of the
        // even rows (the histogram is of shares, and a quarter of the pixels
        // estimates it as well at a quarter of the cost), texture from every
        // pixel of the odd rows (edges are thin across a row, and a 3 x 3
        // gradient spans the rows on either side).
        int colour_pixels = 0, texture_pixels = 0;
        for (int y = y0; y < y1; ++y) {
            const uint64_t person = nonzero_bits(ws.mask + y * kWorkW) & in_box;
            if (person == 0) continue;
            any = true;
            if ((y - y0) % 2 == 0) {
                const uint8_t* row = ws.lab + 3 * y * kWorkW;
                for (uint64_t c = person & sampled; c; c &= c - 1) {
                    ++colour_pixels;
                    vote(row + 3 * static_cast<size_t>(__builtin_ctzll(c)));
                }
            } else if (y < kWorkH - 1) {
                texture_pixels += __builtin_popcountll(person);
                add_edges(ws, y, person & interior, counts + kColourBins);
            }
        }
        // A mask that the sparse grid misses (alpha on odd rows or columns
        // only, a single opaque pixel) is sampled in full.
        if (any && colour_pixels == 0)
            for (int y = y0; y < y1; ++y)
                for (int x = box.x0; x < box.x1; ++x)
                    if (ws.mask[y * kWorkW + x]) {
                        ++colour_pixels;
                        vote(ws.lab + 3 * (y * kWorkW + x));
                    }
        add_corner_votes(votes, counts);
        if (!any) continue;
        float* out = feature + s * kPerStripe;
        const float colour_inv = 1.0f / (static_cast<float>(colour_pixels) * kVote);
        const float texture_inv = 1.0f / static_cast<float>(std::max(1, texture_pixels));
        // Empty bins stay 0 (the square root of 0 is 0); 4 bins at a time.
        static_assert(kColourBins % 4 == 0 && kTextureBins % 4 == 0, "whole groups of 4 bins");
        const cv::v_float32x4 colour_scale = cv::v_setall_f32(colour_inv), texture_scale = cv::v_setall_f32(texture_inv);
        const cv::v_float32x4 texture_weight = cv::v_setall_f32(kTextureWeight);
        for (int k = 0; k < kColourBins; k += 4)
            cv::v_store(out + k, cv::v_sqrt(cv::v_cvt_f32(cv::v_load(counts + k)) * colour_scale));
        for (int k = kColourBins; k < kPerStripe; k += 4)
            cv::v_store(out + k, cv::v_sqrt(cv::v_cvt_f32(cv::v_load(counts + k)) * texture_scale) * texture_weight);
    }
    // The squares summed in double, in four running sums (bins 4 i + j go
    // to sum j, so that the additions do not wait on each other), then
    // (sum 0 + sum 2) + (sum 1 + sum 3): always in the same order, so the
    // same values give the same norm on every machine.
    static_assert(QVF_FEATURE_SIZE % 4 == 0, "whole groups of 4 bins");
    double sums[4] = {};
    for (int k = 0; k < QVF_FEATURE_SIZE; k += 4)
        for (int j = 0; j < 4; ++j) sums[j] += static_cast<double>(feature[k + j]) * feature[k + j];
    const double norm2 = (sums[0] + sums[2]) + (sums[1] + sums[3]);
    if (norm2 <= 0) return;  // cannot happen: the mask always keeps some pixels
    const float inv = static_cast<float>(1.0 / std::sqrt(norm2));
    for (int k = 0; k < QVF_FEATURE_SIZE; ++k) feature[k] *= inv;
}

}  // namespace qvx
