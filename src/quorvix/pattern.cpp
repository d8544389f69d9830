// Clothing pattern, from the texture of the torso's clothing pixels (see
// collect_core: the silhouette's own edges and the arms do not count).
//
// At each clothing pixel the 3x3 Sobel gradient is taken on L*, a* and b*,
// and the channel with the strongest one kept (so red on blue stripes of
// equal lightness still show). A pixel is an edge when its gradient is at
// least kFloor (a step of about 10 in Lab, above noise and JPEG blocking) and
// at least 30% of the 95th percentile (so that shading next to a strong
// pattern does not count). Then:
//  - fewer than kPlainDensity of the pixels are edges: plain (0);
//  - the edges are not spread over the torso (split in 3 x 3 cells, at least
//    kTexturedCells cells must hold a fair share of edges): plain (0), since
//    a garment's pattern covers the garment while straps, a bag, a zip or a
//    fold are local;
//  - the edge orientations, weighted by strength in 8 bins of 22.5 degrees,
//    put at least 60% round one orientation and under 20% round the
//    perpendicular one, and the pattern repeats across the torso: stripes
//    (2), whatever the orientation. Repeats means that projected on the
//    gradient's direction, the edges of that orientation make at least
//    kMinLines separate lines or cover most of the torso (fine stripes),
//    a position being on a line when a quarter of the torso's pixels there
//    are such edges (a stripe's edge crosses the garment, a fold does not);
//    fewer lines are an edge of a jacket, a strap or a fold: plain (0);
//  - they put at least 30% round one orientation and 20% round the
//    perpendicular one, with those two bins holding at least 1.8 times the
//    two diagonal ones between them, and its lines are edge along at least
//    half their length (a grid, not motifs in rows; two orientations at once
//    are not a strap or a jacket's edge, so a few large checks suffice):
//    checks (3). Also checks, whatever the histogram, when the vertical and
//    the horizontal edges each make at least kMinGridLines lines that are
//    edge along at least kUprightGridFill of their length on average: a
//    garment's grid stands upright with the person, and a small or blurred
//    grid (a tartan at 64 x 128) spreads its orientations over every bin at
//    the crossings, while motifs in rows leave most of each line plain and
//    a colour block's boundary or a jacket's edges make fewer lines;
//  - otherwise small flowers / other (1).
// Fewer than kMinPixels clothing pixels: not determined (1, score 0).
// Scores grow with the margin of the deciding test: for plain, how few
// edges, how few textured cells, or how few and sparse the lines of one
// orientation are; halved when the person mask is not trusted.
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
const int kTexturedCells = 8;
const int kMinLines = 5;
const float kGridContrast = 1.8f;
const float kMinGridFill = 0.5f;
const float kMinCoverage = 0.6f;
const float kUprightGridFill = 0.45f;
const int kMinGridLines = 3;
const float kUnreliableFactor = 0.5f;

enum { kPlain = 0, kOtherPattern = 1, kStripes = 2, kChecks = 3 };

// Share of the histogram round bin k: the bin and half of each neighbour.
float band(const float* h, int k)
{
    return h[k] + 0.5f * (h[(k + kBins - 1) % kBins] + h[(k + 1) % kBins]);
}

// Whether the edges of orientation bin k repeat across the samples: their
// positions along the gradient direction form kMinLines separate lines or
// cover kMinCoverage of the range the torso spans in that direction. A
// position is on a line when at least a quarter of the torso's pixels there
// are such edges: a stripe's edge runs across the whole garment, while a
// fold, a crease or noise in a plain garment touches a position here and
// there.
struct Lines {
    int count;       // separate lines
    float coverage;  // share of the positions on a line
    float fill;      // how much of its line the fullest position of a line is edge, on average
};

Lines find_lines(const Workspace& ws, int n, float threshold2, int k)
{
    // Gradient direction of bin k: cos, sin of k * 22.5 degrees (y down).
    static const float kCos[kBins] = {1, 0.92388f, 0.70711f, 0.38268f, 0, -0.38268f, -0.70711f, -0.92388f};
    static const float kSin[kBins] = {0, 0.38268f, 0.70711f, 0.92388f, 1, 0.92388f, 0.70711f, 0.38268f};
    const int kOffset = 2 * kWorkW;  // |t| < kWorkW + kWorkH
    int counts[4 * kWorkW + 2 * kWorkH] = {};
    int all[4 * kWorkW + 2 * kWorkH] = {};
    int lo = 1 << 20, hi = -(1 << 20);
    for (int i = 0; i < n; ++i) {
        const int p = ws.samples[i];
        const int t = static_cast<int>(std::lround((p % kWorkW) * kCos[k] + (p / kWorkW) * kSin[k])) + kOffset;
        lo = std::min(lo, t);
        hi = std::max(hi, t);
        ++all[t];
        const float m2 = static_cast<float>(ws.gx[p]) * ws.gx[p] + static_cast<float>(ws.gy[p]) * ws.gy[p];
        if (m2 < threshold2) continue;
        const int b = orientation_bin(ws.gx[p], ws.gy[p]);
        if (b == k || b == (k + 1) % kBins || b == (k + kBins - 1) % kBins) ++counts[t];
    }
    int lines = 0, covered = 0;
    bool in_line = false;
    // Fill: how much of the line through the torso its fullest position is
    // edge, averaged over the lines (a checks boundary is edge all along, a
    // row of motifs only where the motifs are).
    float fill_sum = 0, line_fill = 0;
    for (int t = lo; t <= hi + 1; ++t) {
        const bool on = t <= hi && counts[t] >= 2 && counts[t] * 4 >= all[t];
        if (on) line_fill = std::max(line_fill, static_cast<float>(counts[t]) / all[t]);
        if (in_line && !on) {
            fill_sum += line_fill;
            line_fill = 0;
        }
        covered += on;
        if (on && !in_line) ++lines;
        in_line = on;
    }
    return Lines{lines, static_cast<float>(covered) / (hi - lo + 1), lines ? fill_sum / lines : 0.0f};
}

bool repeats(const Lines& l)
{
    return l.count >= kMinLines || l.coverage >= kMinCoverage;
}

}  // namespace

Verdict classify_pattern(Workspace& ws)
{
    const int n = ws.core_count;
    const Box& core = ws.silhouette.core;
    const int x0 = core.x0, x1 = core.x1, y0 = core.y0, y1 = core.y1;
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
    int cell_pixels[9] = {}, cell_edges[9] = {};
    for (int i = 0; i < n; ++i) {
        const int p = ws.samples[i];
        const int cell = 3 * std::min(2, 3 * (p / kWorkW - y0) / (y1 - y0)) + std::min(2, 3 * (p % kWorkW - x0) / (x1 - x0));
        ++cell_pixels[cell];
        const float m2 = static_cast<float>(ws.gx[p]) * ws.gx[p] + static_cast<float>(ws.gy[p]) * ws.gy[p];
        if (m2 < t2) continue;
        ++edges;
        ++cell_edges[cell];
        const float w = std::sqrt(m2);
        hist[orientation_bin(ws.gx[p], ws.gy[p])] += w;
        total += w;
    }
    const float density = static_cast<float>(edges) / n;
    if (density < kPlainDensity)
        return Verdict{kPlain, reliability * (0.5f + 0.5f * (1.0f - density / kPlainDensity))};
    // A cell is textured when its edge share is at least a third of the
    // torso's; cells with few clothing pixels count as textured.
    int textured = 0;
    for (int c = 0; c < 9; ++c)
        textured += cell_pixels[c] < 4 || 3 * cell_edges[c] >= density * cell_pixels[c];
    // The fewer textured cells, the surer that the edges are local.
    if (textured < kTexturedCells)
        return Verdict{kPlain, reliability * (0.5f + 0.5f * (kTexturedCells - textured) / kTexturedCells)};

    for (float& h : hist) h /= total;
    int peak = 0;
    for (int k = 1; k < kBins; ++k)
        if (band(hist, k) > band(hist, peak)) peak = k;
    const float main = band(hist, peak);
    const float cross = band(hist, (peak + kBins / 2) % kBins);
    const float edge_margin = std::clamp((density - kPlainDensity) / kPlainDensity, 0.0f, 1.0f);
    const Lines along = find_lines(ws, n, t2, peak);
    if (main >= 0.6f && cross < 0.2f) {
        if (!repeats(along)) {
            // One orientation that does not repeat: the fewer and sparser
            // its lines, the surer it is an edge, a strap or a fold.
            const float m = std::min(1.0f - static_cast<float>(along.count) / kMinLines, 1.0f - along.coverage / kMinCoverage);
            return Verdict{kPlain, reliability * (0.5f + 0.4f * std::clamp(m, 0.0f, 1.0f))};
        }
        const float m = std::min((main - 0.6f) / 0.2f, (0.2f - cross) / 0.1f);
        return Verdict{kStripes, reliability * (0.5f + 0.25f * std::clamp(m, 0.0f, 1.0f) + 0.25f * edge_margin)};
    }
    const float axes = hist[peak] + hist[(peak + 4) % kBins];
    const float diagonals = hist[(peak + 2) % kBins] + hist[(peak + 6) % kBins];
    const Lines vertical = find_lines(ws, n, t2, 0), horizontal = find_lines(ws, n, t2, kBins / 2);
    const float upright_fill = std::min(vertical.fill, horizontal.fill);
    const bool upright_grid = upright_fill >= kUprightGridFill && std::min(vertical.count, horizontal.count) >= kMinGridLines;
    if (upright_grid || (main >= 0.3f && cross >= 0.2f && axes >= kGridContrast * diagonals && along.fill >= kMinGridFill)) {
        const float m = std::max(std::min((cross - 0.2f) / 0.1f, (axes / std::max(diagonals, 1e-3f) - kGridContrast) / 1.5f),
                                 upright_grid ? (upright_fill - kUprightGridFill) / 0.2f : 0.0f);
        return Verdict{kChecks, reliability * (0.5f + 0.25f * std::clamp(m, 0.0f, 1.0f) + 0.25f * edge_margin)};
    }
    // Spread orientations: the flatter the histogram, the surer.
    const float spread = std::clamp((kGridContrast - axes / std::max(diagonals, 1e-3f)) / 0.8f, 0.0f, 1.0f);
    return Verdict{kOtherPattern, reliability * (0.4f + 0.3f * spread + 0.2f * edge_margin)};
}

}  // namespace qvx
