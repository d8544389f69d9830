// Clothing pattern, from the texture of the upper-body clothing pixels: the
// middle 60% of the upper body's width (the torso, without the arms and the
// seams between arms and torso), with the person mask eroded once so that the
// silhouette's own edges do not count.
//
// At each clothing pixel the 3x3 Sobel gradient is taken on L*, a* and b*,
// and the channel with the strongest one kept (so red on blue stripes of
// equal lightness still show). A pixel is an edge when its gradient is at
// least kFloor (a step of about 10 in Lab, above noise and JPEG blocking) and
// at least 30% of the 95th percentile (so that shading next to a strong
// pattern does not count). Then:
//  - fewer than kPlainDensity of the pixels are edges: plain (0);
//  - the edge orientations, weighted by strength in 8 bins of 22.5 degrees,
//    put at least 60% round one orientation and under 20% round the
//    perpendicular one: stripes (2), whatever the orientation;
//  - they put at least 30% round one orientation, 25% round the perpendicular
//    one and 70% on the two together: checks (3);
//  - otherwise small flowers / other (1).
// Fewer than kMinPixels clothing pixels: not determined (1, score 0).
#include <algorithm>
#include <cmath>

#include "workspace.h"

namespace qvx {

namespace {

const int kMinPixels = 30;
const float kFloor = 40.0f;
const float kRelative = 0.3f;
const float kPlainDensity = 0.08f;
const int kBins = 8;
const float kUnreliableFactor = 0.5f;

enum { kPlain = 0, kOtherPattern = 1, kStripes = 2, kChecks = 3 };

// Share of the histogram round bin k: the bin and half of each neighbour.
float band(const float* h, int k)
{
    return h[k] + 0.5f * (h[(k + kBins - 1) % kBins] + h[(k + 1) % kBins]);
}

}  // namespace

Verdict classify_pattern(Workspace& ws)
{
    const Box& u = ws.silhouette.upper;
    // Erode the mask over the torso (one pixel of margin inside the box).
    const int x0 = std::max(1, u.x0 + u.width() / 5), x1 = std::min(kWorkW - 1, u.x1 - u.width() / 5);
    const int y0 = std::max(1, u.y0 + 1), y1 = std::min(kWorkH - 1, u.y1 - 1);
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const int p = y * kWorkW + x;
            const uint8_t* m = ws.mask;
            if (m[p] && m[p - 1] && m[p + 1] && m[p - kWorkW] && m[p + kWorkW] && m[p - kWorkW - 1] &&
                m[p - kWorkW + 1] && m[p + kWorkW - 1] && m[p + kWorkW + 1])
                ws.samples[n++] = p;
        }
    if (n < kMinPixels) return Verdict{kOtherPattern, 0.0f};
    const float reliability = ws.silhouette.reliable ? 1.0f : kUnreliableFactor;

    // Strongest channel's gradient at each pixel, kept in gx / gy.
    int mag_hist[256] = {};
    for (int i = 0; i < n; ++i) {
        const int p = ws.samples[i];
        const uint8_t* c = ws.lab + 3 * p;
        int best = -1, bx = 0, by = 0;
        for (int ch = 0; ch < 3; ++ch) {
            int sx, sy;
            sobel3(c + ch, &sx, &sy);
            const int m2 = sx * sx + sy * sy;
            if (m2 > best) {
                best = m2;
                bx = sx;
                by = sy;
            }
        }
        ws.gx[p] = static_cast<int16_t>(bx);
        ws.gy[p] = static_cast<int16_t>(by);
        ++mag_hist[std::min(255, static_cast<int>(std::sqrt(static_cast<float>(best))) / 4)];
    }
    int m95 = 0;
    for (int v = 255, seen = 0; v >= 0; --v) {
        seen += mag_hist[v];
        if (seen * 20 >= n) {
            m95 = 4 * v + 2;
            break;
        }
    }
    const float threshold = std::max(kFloor, kRelative * m95);
    const float t2 = threshold * threshold;

    float hist[kBins] = {};
    float total = 0;
    int edges = 0;
    for (int i = 0; i < n; ++i) {
        const int p = ws.samples[i];
        const float m2 = static_cast<float>(ws.gx[p]) * ws.gx[p] + static_cast<float>(ws.gy[p]) * ws.gy[p];
        if (m2 < t2) continue;
        ++edges;
        const float w = std::sqrt(m2);
        hist[orientation_bin(ws.gx[p], ws.gy[p])] += w;
        total += w;
    }
    const float density = static_cast<float>(edges) / n;
    if (density < kPlainDensity)
        return Verdict{kPlain, reliability * (0.5f + 0.5f * (1.0f - density / kPlainDensity))};

    for (float& h : hist) h /= total;
    int peak = 0;
    for (int k = 1; k < kBins; ++k)
        if (band(hist, k) > band(hist, peak)) peak = k;
    const float main = band(hist, peak);
    const float cross = band(hist, (peak + kBins / 2) % kBins);
    const float edge_margin = std::clamp((density - kPlainDensity) / kPlainDensity, 0.0f, 1.0f);
    if (main >= 0.6f && cross < 0.2f) {
        const float m = std::min((main - 0.6f) / 0.2f, (0.2f - cross) / 0.1f);
        return Verdict{kStripes, reliability * (0.5f + 0.25f * std::clamp(m, 0.0f, 1.0f) + 0.25f * edge_margin)};
    }
    if (main >= 0.3f && cross >= 0.25f && main + cross >= 0.7f) {
        const float m = std::min((cross - 0.25f) / 0.1f, (main + cross - 0.7f) / 0.15f);
        return Verdict{kChecks, reliability * (0.5f + 0.25f * std::clamp(m, 0.0f, 1.0f) + 0.25f * edge_margin)};
    }
    // Spread orientations: the flatter the histogram, the surer.
    const float spread = std::clamp((0.7f - (main + cross)) / 0.2f, 0.0f, 1.0f);
    return Verdict{kOtherPattern, reliability * (0.4f + 0.3f * spread + 0.2f * edge_margin)};
}

}  // namespace qvx
