// The appearance feature: a stripe descriptor for re-identification.
//
// The person's extent (from the mask; the whole crop when the mask is not
// trusted) is cut into kStripes horizontal stripes of equal height, top to
// bottom. Stripe s fills feature[160 s .. 160 s + 159]:
//   [0, 144)   colour histogram over the stripe's person pixels: bin
//              36 * l + 6 * a + b, with l = L* in 4 bins (centres 12.5,
//              37.5, 62.5, 87.5), a and b = a*, b* in 6 bins (centres -35,
//              -17, -5, 5, 17, 35); each pixel votes into the 8 bins round
//              it with trilinear weights, so that a small change of light
//              or colour moves the histogram only a little;
//   [144, 160) texture histogram: 8 * strength + orientation, orientation in
//              8 bins of 22.5 degrees (modulo 180) of the L* gradient,
//              strength 0 for edges of 40 .. 119 (Sobel), 1 for stronger ones.
// Each histogram counts pixels and is divided by the stripe's pixel count
// (so the size of the crop does not matter), square-rooted (Hellinger), the
// texture part weighted by 0.5; the whole vector is then L2-normalised.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "workspace.h"

namespace qvx {

namespace {

const int kStripes = 8;
const int kPerStripe = QVF_FEATURE_SIZE / kStripes;  // 160
const int kColourBins = 144;
const float kTextureWeight = 0.5f;
const int kEdgeFloor2 = 40 * 40;
const int kStrongEdge2 = 120 * 120;
const int kVote = kSoftOne * kSoftOne * kSoftOne;  // one pixel's total colour weight

static_assert(kPerStripe == kColourBins + 16, "stripe layout");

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
    for (int v = 0; v < 256; ++v) {
        soft(kLightCentres, 4, static_cast<float>(std::min(v, 100)), &t.soft_bin[0][v], &t.soft_weight[0][v]);
        soft(kChromaCentres, 6, v - 128.0f, &t.soft_bin[1][v], &t.soft_weight[1][v]);
        soft(kChromaCentres, 6, v - 128.0f, &t.soft_bin[2][v], &t.soft_weight[2][v]);
    }
}

void describe_appearance(const Tables& t, const Workspace& ws, float* feature)
{
    std::memset(feature, 0, sizeof(float) * QVF_FEATURE_SIZE);
    const Box& box = ws.silhouette.person;
    for (int s = 0; s < kStripes; ++s) {
        const int y0 = box.y0 + s * box.height() / kStripes;
        const int y1 = box.y0 + (s + 1) * box.height() / kStripes;
        int counts[kPerStripe] = {};
        int pixels = 0;
        // Colour from every other pixel of every other row (the histogram is
        // of shares, and a quarter of the pixels estimates it as well at a
        // quarter of the cost); texture from every pixel, since edges are thin.
        int colour_pixels = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = box.x0; x < box.x1; ++x) {
                const int p = y * kWorkW + x;
                if (!ws.mask[p]) continue;
                ++pixels;
                const uint8_t* c = ws.lab + 3 * p;
                if (((x - box.x0) | (y - y0)) % 2 == 0) {
                    ++colour_pixels;
                    const int l = t.soft_bin[0][c[0]], a = t.soft_bin[1][c[1]], b = t.soft_bin[2][c[2]];
                    const int wl = t.soft_weight[0][c[0]], wa = t.soft_weight[1][c[1]], wb = t.soft_weight[2][c[2]];
                    for (int dl = 0; dl < 2; ++dl) {
                        const int fl = dl ? wl : kSoftOne - wl;
                        for (int da = 0; da < 2; ++da) {
                            const int fla = fl * (da ? wa : kSoftOne - wa);
                            int* bin = counts + 36 * (l + dl) + 6 * (a + da) + b;
                            bin[0] += fla * (kSoftOne - wb);
                            bin[1] += fla * wb;
                        }
                    }
                }
                if (x == 0 || y == 0 || x == kWorkW - 1 || y == kWorkH - 1) continue;
                int sx, sy;
                sobel3(c, &sx, &sy);
                const int m2 = sx * sx + sy * sy;
                if (m2 >= kEdgeFloor2) ++counts[kColourBins + 8 * (m2 >= kStrongEdge2) + orientation_bin(sx, sy)];
            }
        if (pixels == 0 || colour_pixels == 0) continue;
        float* out = feature + s * kPerStripe;
        const float colour_inv = 1.0f / (static_cast<float>(colour_pixels) * kVote);
        const float texture_inv = 1.0f / static_cast<float>(pixels);
        for (int k = 0; k < kColourBins; ++k) out[k] = std::sqrt(counts[k] * colour_inv);
        for (int k = kColourBins; k < kPerStripe; ++k) out[k] = std::sqrt(counts[k] * texture_inv) * kTextureWeight;
    }
    double norm2 = 0;
    for (int k = 0; k < QVF_FEATURE_SIZE; ++k) norm2 += static_cast<double>(feature[k]) * feature[k];
    if (norm2 <= 0) return;  // cannot happen: the mask always keeps some pixels
    const float inv = static_cast<float>(1.0 / std::sqrt(norm2));
    for (int k = 0; k < QVF_FEATURE_SIZE; ++k) feature[k] *= inv;
}

}  // namespace qvx
