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
//    kMinGridFill (60%) of their length (a grid's boundaries run the whole
//    line, while large motifs in rows or scattered make lines that are edge
//    only where a motif is; two orientations at once are not a strap or a
//    jacket's edge, so a few large checks suffice):
//    checks (3). Also checks, whatever the histogram, when the vertical and
//    the horizontal edges each make at least kMinGridLines lines that are
//    edge along at least kUprightGridFill of their length on average: a
//    garment's grid stands upright with the person, and a small or blurred
//    grid (a tartan at 64 x 128) spreads its orientations over every bin at
//    the crossings, while motifs in rows leave most of each line plain and
//    a colour block's boundary or a jacket's edges make fewer lines. Either
//    way the lines of the second orientation (both, for the upright grid)
//    must reach, from the first to the last, over at least kMinGridExtent
//    (half) of the torso across them: a grid repeats over the garment,
//    while a sponsor's band, a yoke or a hem across stripes, or large
//    motifs that happen to line up, make such lines in one place only;
//  - otherwise small flowers / other (1).
// Large patches (a large print, camouflage) leave few edges, all of them
// local, so the texture finds them plain. Wherever the texture answers
// plain, the torso's colours are looked at as regions: small flowers /
// other (1) when all of these hold, plain otherwise:
//  - split in two at Otsu's threshold along the main axis of their Lab
//    values (the first eigenvector of their covariance), the two groups'
//    means lie at least kMinApart (25) apart along it (a little under the
//    colour rule's "clearly distinct" 30: a step between two such colours
//    that makes patches is a print, whether or not it counts as a second
//    colour; khaki and olive, grey and pink in a dim view);
//  - the regions are looked for over the garment, not only the torso's box
//    (which ends above the hem and, where the mask has holes, may cover a
//    strip of the garment): the samples and, connected to them, the person
//    pixels (the mask eroded once) whose colour lies within the larger of
//    kMinReach (20) and its group's spread (root mean square distance) of
//    that group's mean, each taken into the group its place on the axis
//    says, over the torso's columns widened by kSideGrowth (a quarter) of
//    its width on each side (within the upper body's) and its rows and
//    kMaxGrowth (half) as many again below. The trousers, a belt or the
//    hands stop it where their colour is neither group's, and bare skin of
//    the face's colour (skin.cpp's rule 2, where the face told it) is not
//    taken in: arms beside the torso are not the garment;
//  - each group's large parts (what survives opening away parts under 5
//    pixels across: small motifs, straps, seams, the blend at a boundary;
//    a thin part of the other group does not split a region, so a strap
//    across a block leaves one block) meet along a step: at least half of
//    the pixels along their boundary are edges (shading makes no edges);
//  - the boundary is not a grid of straight lines: its edge strength round
//    the strongest orientation and its perpendicular is under kPatchCurve
//    (5) times that round the diagonals (a circle's is equal; a few large
//    blotches seen at 64 x 128 show short stretches of boundary that often
//    lie near two perpendicular orientations, up to about 5; colour blocks,
//    a jacket's panels and checks are far above);
//  - the two groups hold at least kMinPatches (2) patches between them
//    (camouflage's blotches of either colour count): regions of
//    kMinPatchPixels (25, a 5 x 5 square) of large parts that do not reach
//    two opposite sides of the garment's box and lie on the other colour
//    (at least kMinRing, 30%, of the pixels just round them are the other
//    group's, not background or a gap in the garment, as where the mask
//    took in pieces of a wall beside the garment), and do not lie along
//    the box's left or right side while kArmShape (3) times as tall as
//    wide (an arm that JPEG tinted with the garment's colour, a sleeve, a
//    panel's edge). A print repeats, while blocks, panels and the shirt between them reach
//    across the box, and one print on the chest does not repeat. Pixels of
//    the box outside the garment count as garment for the opening, so a
//    patch at the garment's edge is not worn from it.
// Limits: at 64 x 128 a garment holds few patches, so a print with one or
// two large patches in view stays plain; blurred or low-contrast patches
// fail the step; where the mask is not trusted (every pixel is person) or
// took in a wall of the garment's colour, the region may take in that
// background too; trousers of the ground's colour are taken in down to
// the growth's limit (harmless: the patches must still be enclosed).
// Fewer than kMinPixels clothing pixels: not determined (1, score 0).
// Scores grow with the margin of the deciding test: for plain, how few
// edges, how few textured cells, or how few and sparse the lines of one
// orientation are; for large patches 0.4 .. 0.7, by how curved the boundary
// is and how many patches repeat; halved when the person mask is not
// trusted.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <type_traits>

// core.hpp before the intrinsics: their C++ fallback (no vector unit) needs it.
#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>

#include "bit_rows.h"
#include "workspace.h"

namespace qvx {

namespace {

const int kMinPixels = 30;
const int kFloor = 40;
const int kRelativePct = 30;
const float kPlainDensity = 0.08f;
const int kBins = 8;
const int kTexturedCells = 8;
const int kMinLines = 5;
const int kMinSpreadLines = 3;
const int kMaxLines = 8;
const float kMinBroadCoverage = 0.4f;
const float kMaxGap = 0.15f;
const float kMaxGapRatio = 1.5f;
const float kCandidateShare = 0.15f;
const float kGridContrast = 1.8f;
const float kMinGridFill = 0.6f;
const float kMinCoverage = 0.6f;
const float kMinStripeCover = 0.5f;
const float kUprightGridFill = 0.45f;
const float kGridHint = 0.35f;
const int kMinGridLines = 3;
const float kMinGridExtent = 0.5f;
const float kUnreliableFactor = 0.5f;
const float kMinApart = 25.0f;
const float kMinStepShare = 0.5f;
const int kMinPatches = 2;
const int kMinPatchPixels = 25;
const float kMinReach = 20.0f;
const float kReachFactor = 1.0f;
const float kSideGrowth = 0.25f;
const float kMaxGrowth = 0.5f;
const float kPatchCurve = 5.0f;
const float kMinRing = 0.3f;
const int kArmShape = 3;
const int kLevels = 256;  // steps of the colours' main axis for Otsu's threshold
const int kPositions = kLinePositions;
const int kPositionOffset = 2 * kWorkW;  // |projection| < kWorkW + kWorkH
const int kCopies = 4;  // interleaved copies of a histogram (see classify_pattern)

// A histogram counted in kCopies interleaved copies (item i into copy
// i % kCopies) and summed after: neighbouring items often fall in the same
// bin, and with one copy each increment would wait for the store of the one
// before. add(copies, i, c) adds item i to copy c; the loop is unrolled so
// that each copy is a fixed array.
template <int N, class Add>
inline void count_interleaved(int (&copies)[kCopies][N], int n, const Add& add)
{
    int i = 0;
    for (; i + kCopies <= n; i += kCopies)
        for (int c = 0; c < kCopies; ++c) add(copies[c], i + c);
    for (int c = 0; i < n; ++i, ++c) add(copies[c], i);
}

// Entry k of a histogram counted in kCopies interleaved copies.
template <int N>
inline int summed(const int (&copies)[kCopies][N], int k)
{
    int total = 0;
    for (int c = 0; c < kCopies; ++c) total += copies[c][k];
    return total;
}

enum { kPlain = 0, kOtherPattern = 1, kStripes = 2, kChecks = 3 };

// Gradient direction of orientation bin k (k * 22.5 degrees, y down), in
// 1/256: the projection of (x, y) on it is (x kCos + y kSin) / 256.
const int kCos[kBins] = {256, 237, 181, 98, 0, -98, -181, -237};
const int kSin[kBins] = {0, 98, 181, 237, 256, 237, 181, 98};

// Read-only tables: whether an edge of orientation bin b counts for lines
// of orientation k (b within one bin of k: an edge of a line of orientation
// k may lean by up to 33.75 degrees at 64 x 128; column kBins stands for
// "not an edge"), and the projections, in 1/256, of each column and row on
// each bin's gradient direction (the row's with the rounding and the offset
// that keeps positions non-negative).
struct LineTables {
    uint8_t near[kBins][kBins + 1];
    int column[kBins][kWorkW];
    int row[kBins][kWorkH];
    LineTables()
    {
        for (int k = 0; k < kBins; ++k) {
            for (int b = 0; b < kBins; ++b) {
                const int d = (b - k + kBins) % kBins;
                near[k][b] = d == 0 || d == 1 || d == kBins - 1;
            }
            near[k][kBins] = 0;
            for (int x = 0; x < kWorkW; ++x) column[k][x] = x * kCos[k];
            for (int y = 0; y < kWorkH; ++y) row[k][y] = y * kSin[k] + 128 + (kPositionOffset << 8);
        }
    }
};
const LineTables kLines;

// Bit j of each byte value moved to bit 8 j: a row's 8 columns as 8 byte
// counters (0 or 1) of one word.
struct SpreadBits {
    uint64_t of[256];
    constexpr SpreadBits() : of()
    {
        for (int v = 0; v < 256; ++v)
            for (int j = 0; j < 8; ++j) of[v] |= static_cast<uint64_t>((v >> j) & 1) << (8 * j);
    }
};
constexpr SpreadBits kSpreadBits;

// Orientations (bins 0 .. 7) of 8 gradients, against the tangents of the
// bins' bounds x 4096. In float, exactly (|gx|, |gy| <= 1020: each product
// is below 2^24, or even and below 2^25).
inline void orientations_of(const int16_t* gx, const int16_t* gy, uint8_t* out)
{
    static const float kBounds[4] = {815.0f, 2737.0f, 6130.0f, 20592.0f};
    static_assert(kBins == 8, "the bins of orientation_bins");
    cv::v_pack_u_store(out, orientation_bins<12>(cv::v_load(gx), cv::v_load(gy), kBounds));
}

// Gradient magnitude without a square root: max + 3/8 min of |gx|, |gy|
// (within 7% of the Euclidean length at every angle), 8 at a time.
inline cv::v_int16x8 magnitude_of(const cv::v_int16x8& gx, const cv::v_int16x8& gy)
{
    const cv::v_uint16x8 ax = cv::v_abs(gx), ay = cv::v_abs(gy);
    const cv::v_uint16x8 lo = cv::v_min(ax, ay);
    return cv::v_reinterpret_as_s16(cv::v_max(ax, ay) + cv::v_shr<3>(lo + (lo + lo)));
}

// Share of the histogram round bin k: the bin and half of each neighbour.
float band(const float* h, int k)
{
    return h[k] + 0.5f * (h[(k + kBins - 1) % kBins] + h[(k + 1) % kBins]);
}

static_assert(sizeof(PatternState::lines) / sizeof(PatternLines) == kBins, "one set of lines per bin");
using Texture = PatternTexture;
using Lines = PatternLines;

inline int position_of(int x, int y, int k)
{
    return (kLines.column[k][x] + kLines.row[k][y]) >> 8;
}

// position_of for n points at once, less kPositionOffset, in 16-bit lanes so
// that the compiler vectorises it: x kCos + y kSin + 128 lies in 0 .. 48768
// when kCos >= 0 (unsigned) and in -16128 .. 32640 otherwise (signed, the
// arithmetic shift rounding down as position_of does). point(i, x, y) sets
// the column and row of point i.
template <class Point>
void positions_of(const Point& point, int n, int k, int16_t* t)
{
    const int c = kCos[k], s = kSin[k];
    if (c >= 0) {
        const uint16_t uc = static_cast<uint16_t>(c), us = static_cast<uint16_t>(s);
        for (int i = 0; i < n; ++i) {
            uint16_t x, y;
            point(i, x, y);
            t[i] = static_cast<int16_t>(static_cast<uint16_t>(x * uc + y * us + 128) >> 8);
        }
    } else {
        for (int i = 0; i < n; ++i) {
            int16_t x, y;
            point(i, x, y);
            t[i] = static_cast<int16_t>(static_cast<int16_t>(x * c + y * s + 128) >> 8);
        }
    }
}

// Adds near[ebin[j]] (whether edge j counts for the orientation) at each
// edge's position at[j].
template <class Position>
inline void add_near(const Position* at, const uint8_t* ebin, const uint8_t* near, int edges, int* shifted)
{
#pragma GCC unroll 4
    for (int j = 0; j < edges; ++j) shifted[at[j]] += near[ebin[j]];
}

void find_lines(const Texture& tx, int k, Lines& l, int16_t* at)
{
    // The positions the box's corners project to bound the samples'; the
    // arrays are used one position beyond on either side.
    const Box& b = tx.box;
    const int c0 = position_of(b.x0, b.y0, k), c1 = position_of(b.x1 - 1, b.y0, k);
    const int c2 = position_of(b.x0, b.y1 - 1, k), c3 = position_of(b.x1 - 1, b.y1 - 1, k);
    int lo = std::min(std::min(c0, c1), std::min(c2, c3)), hi = std::max(std::max(c0, c1), std::max(c2, c3));
    int counts[kPositions];
    for (int t = lo - 1; t <= hi + 1; ++t) counts[t] = 0;
    int* all = l.all;
    // Held here: the counts' stores might otherwise be taken to change them.
    const int n = tx.n, edges = tx.edges;
    if (!l.counted && (k == 0 || k == kBins / 2)) {
        // Upright and level lines: a position is a column or a row.
        const int* per = k == 0 ? tx.columns : tx.rows;
        all[lo - 1] = all[hi + 1] = 0;
        for (int t = lo; t <= hi; ++t) all[t] = per[t - kPositionOffset];
        l.counted = true;
    }
    if (!l.counted) {
        for (int t = lo - 1; t <= hi + 1; ++t) all[t] = 0;
        // The samples' offsets hold their columns and rows.
        const int32_t* samples = tx.samples;
        positions_of(
            [samples](int i, auto& x, auto& y) {
                const unsigned p = static_cast<unsigned>(samples[i]);
                x = static_cast<std::remove_reference_t<decltype(x)>>(p % kWorkW);
                y = static_cast<std::remove_reference_t<decltype(y)>>(p / kWorkW);
            },
            n, k, at);
        int* shifted = all + kPositionOffset;
#pragma GCC unroll 4
        for (int i = 0; i < n; ++i) ++shifted[at[i]];
        l.counted = true;
    }
    // Upright and level lines: an edge's position is its column or its row.
    const uint8_t* near = kLines.near[k];
    int* shifted = counts + kPositionOffset;
    if (k == 0 || k == kBins / 2) {
        add_near(k == 0 ? tx.ex : tx.ey, tx.ebin, near, edges, shifted);
    } else {
        positions_of(
            [&tx](int j, auto& x, auto& y) {
                x = tx.ex[j];
                y = tx.ey[j];
            },
            edges, k, at);
        add_near(at, tx.ebin, near, edges, shifted);
    }
    while (lo < hi && all[lo] == 0) ++lo;
    while (hi > lo && all[hi] == 0) --hi;
    int lines = 0, covered = 0, gap = 0, last = lo - 1, first_on = lo;
    bool in_line = false;
    // Where each line starts and ends (the first kMaxLines).
    int first[kMaxLines], end[kMaxLines];
    // Fill: how much of the line through the torso its fullest position is
    // edge, averaged over the lines (a checks boundary is edge all along, a
    // row of motifs only where the motifs are).
    float fill_sum = 0, line_fill = 0;
    for (int t = lo; t <= hi + 1; ++t) {
        const bool on = t <= hi && counts[t] >= 2 && counts[t] * 4 >= all[t];
        if (on) {
            if (covered == 0) first_on = t;
            line_fill = std::max(line_fill, static_cast<float>(counts[t]) / all[t]);
            gap = std::max(gap, t - last - 1);
            last = t;
        }
        if (on && !in_line && lines < kMaxLines) first[lines] = t;
        if (in_line && !on) {
            fill_sum += line_fill;
            line_fill = 0;
            if (lines <= kMaxLines) end[lines - 1] = t;
        }
        covered += on;
        lines += on && !in_line;
        in_line = on;
    }
    gap = std::max(gap, hi - last);
    const int range = hi - lo + 1;
    l.count = lines;
    l.coverage = static_cast<float>(covered) / range;
    l.fill = lines ? fill_sum / lines : 0.0f;
    l.extent = lines ? static_cast<float>(last - first_on + 1) / range : 0.0f;
    // Evenly spread: the distances between the lines' centres differ by at
    // most kMaxGapRatio, and the plain stretches at the ends are no wider
    // than the widest distance (wide stripes: few lines, but both colours alternate across
    // the torso; two strands of hair, two straps or a jacket's opening are
    // narrow bands with wide plain stretches between or beside them).
    bool even = lines >= kMinSpreadLines && lines <= kMaxLines;
    if (even) {
        // Twice the centres, to stay in integers.
        int widest = 0, narrowest = 2 * range;
        for (int j = 1; j < lines; ++j) {
            const int d = first[j] + end[j] - first[j - 1] - end[j - 1];
            widest = std::max(widest, d);
            narrowest = std::min(narrowest, d);
        }
        even = widest <= kMaxGapRatio * static_cast<float>(narrowest) && first[0] + end[0] - 2 * lo <= widest &&
               2 * (hi + 1) - first[lines - 1] - end[lines - 1] <= widest;
    }
    // Repeats: kMinLines separate lines, or lines over kMinCoverage of the
    // range (fine stripes merge), or a few lines spread evenly, or a few
    // broad lines (kMinBroadCoverage of the range) that leave no plain
    // stretch wider than kMaxGap of it (wide stripes, blurred at 64 x 128).
    l.repeats = lines >= kMinLines || l.coverage >= kMinCoverage || even ||
                (lines >= kMinSpreadLines && l.coverage >= kMinBroadCoverage && gap <= kMaxGap * range);
    l.is_long[lo - 1] = l.is_long[hi + 1] = 0;
    for (int t = lo; t <= hi; ++t) l.is_long[t] = 2 * (counts[t - 1] + counts[t] + counts[t + 1]) >= all[t] && all[t] >= 3;
}

// The strongest channel's gradient at each pixel of rows y0 .. y1 - 1 and
// columns x0 .. x1 - 1 (0 < y0, y1 < kWorkH): a Sobel pass over each of the
// L*, a*, b* planes, 8 columns at a time in 16-bit lanes, from column sums
// (v = up + 2 mid + down and d = down - up: gx = v[x+1] - v[x-1], gy = d[x-1]
// + 2 d[x] + d[x+1]), then per pixel the channel with the largest magnitude
// (the first of equal ones), kept in ws.gx, ws.gy and ws.pattern.mag. The
// chunks cover the columns and may run past them (those values are not
// read).
void strongest_gradients(Workspace& ws, int y0, int y1, int x0, int x1)
{
    int16_t* mag_of = ws.pattern.mag;
    const int cx0 = x0 / 8 * 8, cx1 = (x1 + 7) / 8 * 8;
    const int vx0 = std::max(0, cx0 - 8), vx1 = std::min(kWorkW, cx1 + 8);
    const int pad = 8;  // v and d are stored from pad on, so that x - 1 may be -1
    int16_t v[3][kWorkW + 2 * pad], d[3][kWorkW + 2 * pad];
    for (int c = 0; c < 3; ++c) v[c][pad - 1] = d[c][pad - 1] = v[c][pad + kWorkW] = d[c][pad + kWorkW] = 0;
    for (int y = y0; y < y1; ++y) {
        for (int c = 0; c < 3; ++c)
            for (int x = vx0; x < vx1; x += 8) sobel_sums(ws.lab_planes[c] + y * kWorkW, x, v[c] + pad, d[c] + pad);
        for (int x = cx0; x < cx1; x += 8) {
            cv::v_int16x8 gx[3], gy[3], mag[3];
            for (int c = 0; c < 3; ++c) {
                sobel_gradient(v[c] + pad + x, d[c] + pad + x, gx[c], gy[c]);
                mag[c] = magnitude_of(gx[c], gy[c]);
            }
            for (int c = 1; c < 3; ++c) {
                const cv::v_int16x8 stronger = mag[c] > mag[0];
                mag[0] = cv::v_select(stronger, mag[c], mag[0]);
                gx[0] = cv::v_select(stronger, gx[c], gx[0]);
                gy[0] = cv::v_select(stronger, gy[c], gy[0]);
            }
            const int p = y * kWorkW + x;
            cv::v_store(ws.gx + p, gx[0]);
            cv::v_store(ws.gy + p, gy[0]);
            cv::v_store(mag_of + p, mag[0]);
        }
    }
}

// The edges of row y among the pixels of take (its bits): those whose
// magnitude reaches the threshold (at_least holds it less one), compared 8
// columns at a time over chunks cx0 .. cx1 - 1, with the orientations of
// the chunks that hold edges in ws.pattern.bin. Kept in
// ws.pattern.edge_rows[y] too.
uint64_t edges_of_row(Workspace& ws, int y, uint64_t take, int cx0, int cx1, const cv::v_int16x8& at_least)
{
    PatternState& st = ws.pattern;
    const int16_t* mags = st.mag + y * kWorkW;
    uint64_t strong = 0;
    for (int x = cx0; x < cx1; x += 8)
        strong |= static_cast<uint64_t>(cv::v_signmask(at_least < cv::v_load(mags + x)) & 0xff) << x;
    const uint64_t bits = take & strong;
    uint8_t* bins = st.bin + y * kWorkW;
    st.edge_rows[y] = bits;
    for (uint64_t left = bits; left; left &= ~(uint64_t(0xff) << (__builtin_ctzll(left) & ~7))) {
        const int x = __builtin_ctzll(left) & ~7;
        orientations_of(ws.gx + y * kWorkW + x, ws.gy + y * kWorkW + x, bins + x);
    }
    return bits;
}

// The edges' strength (summed magnitudes) per orientation bin.
void strength_by_bin(const Texture& tx, int* strength)
{
    int by_copy[kCopies][kBins] = {};
    const uint8_t* ebin = tx.ebin;
    const int16_t* emag = tx.emag;
    count_interleaved(by_copy, tx.edges, [ebin, emag](int* h, int j) { h[ebin[j]] += emag[j]; });
    for (int k = 0; k < kBins; ++k) strength[k] = summed(by_copy, k);
}

// The separate regions (8-connected) of a bit-set image within box b that
// hold at least kMinPatchPixels of its pixels, do not reach two opposite
// sides of the box and lie on the other colour (other: at least kMinRing of
// the pixels just round them are its), each grown from its first pixel
// until it stops growing. Clears set.
int count_enclosed_regions(uint64_t* set, const uint64_t* other, const Box& b)
{
    const int y0 = b.y0, y1 = b.y1;
    int regions = 0;
    uint64_t region[kWorkH], grown[kWorkH];
    for (int y = y0; y < y1; ++y) {
        while (set[y]) {
            for (int r = y0; r < y1; ++r) region[r] = 0;
            region[y] = set[y] & (~set[y] + 1);  // the row's first pixel
            grow_within(region, set, b);
            uint64_t across = 0;
            int top = y1, bottom = y0, pixels = 0;
            for (int r = y0; r < y1; ++r) {
                pixels += __builtin_popcountll(region[r]);
                set[r] &= ~region[r];
                across |= region[r];
                if (region[r]) {
                    top = std::min(top, r);
                    bottom = r;
                }
            }
            const int left = __builtin_ctzll(across), right = 63 - __builtin_clzll(across);
            const bool spans = (left <= b.x0 && right >= b.x1 - 1) || (top <= y0 && bottom >= y1 - 1);
            // Along the box's side and kArmShape times as tall as wide: an
            // arm, a sleeve or a panel's edge, not a patch.
            const bool along_side = (left <= b.x0 || right >= b.x1 - 1) && bottom - top + 1 >= kArmShape * (right - left + 1);
            if (spans || along_side || pixels < kMinPatchPixels) continue;
            dilate_rows(region, grown, b);
            int ring = 0, of_other = 0;
            for (int r = y0; r < y1; ++r) {
                const uint64_t around = grown[r] & ~region[r];
                ring += __builtin_popcountll(around);
                of_other += __builtin_popcountll(around & other[r]);
            }
            regions += of_other >= kMinRing * ring;
        }
    }
    return regions;
}

struct Patches {
    bool found;
    float margin;  // 0 .. 1: how clearly
};

// Large patches of a second colour (a large print, camouflage): see the
// rule at the top. edges: the torso's edges before any was set aside.
Patches large_patches(Workspace& ws, const Box& core, int edges, const cv::v_int16x8& at_least)
{
    PatternState& st = ws.pattern;
    const Patches none{false, 0.0f};
    Box b = core;  // the garment's box: the torso's, grown to the hem below
    // Each patch's boundary holds at least the 16 pixels round a 5 x 5
    // square, half of them edges.
    if (edges < kMinPatches * 8) return none;
    const int n = ws.core_count;
    const int32_t* samples = ws.samples;
    const uint8_t* const planes[3] = {ws.lab_planes[0], ws.lab_planes[1], ws.lab_planes[2]};
    // The main axis: the first eigenvector of the colours' covariance, by
    // power iteration from the axis of the largest variance.
    int sum1[3] = {}, sum2[3][3] = {};  // at most kWorkPixels * 255 * 255 < 2^31
    for (int i = 0; i < n; ++i) {
        const int p = samples[i];
        const int v[3] = {planes[0][p], planes[1][p], planes[2][p]};
        for (int r = 0; r < 3; ++r) {
            sum1[r] += v[r];
            for (int c = r; c < 3; ++c) sum2[r][c] += v[r] * v[c];
        }
    }
    float cov[3][3];
    for (int r = 0; r < 3; ++r)
        for (int c = r; c < 3; ++c)
            cov[r][c] = cov[c][r] = (static_cast<float>(sum2[r][c]) - static_cast<float>(sum1[r]) * sum1[c] / n) / n;
    int widest = 0;
    for (int c = 1; c < 3; ++c)
        if (cov[c][c] > cov[widest][widest]) widest = c;
    float axis[3] = {cov[0][widest], cov[1][widest], cov[2][widest]};
    for (int it = 0; it < 8; ++it) {
        float next[3], norm = 0;
        for (int r = 0; r < 3; ++r) {
            next[r] = cov[r][0] * axis[0] + cov[r][1] * axis[1] + cov[r][2] * axis[2];
            norm += next[r] * next[r];
        }
        if (norm <= 0) return none;
        norm = std::sqrt(norm);
        for (int r = 0; r < 3; ++r) axis[r] = next[r] / norm;
    }
    // Each sample's place on the axis, in kLevels steps over the samples'
    // range, split at Otsu's threshold: the cut that maximises the variance
    // between the two groups, w0 w1 (m0 - m1)^2.
    float lo = 1e9f, hi = -1e9f;
    for (int i = 0; i < n; ++i) {
        const int p = samples[i];
        const float t = axis[0] * planes[0][p] + axis[1] * planes[1][p] + axis[2] * planes[2][p];
        st.place[i] = t;
        lo = std::min(lo, t);
        hi = std::max(hi, t);
    }
    if (hi - lo < kMinApart) return none;
    const float scale = (kLevels - 1) / (hi - lo);
    int hist_levels[kLevels] = {};
    for (int i = 0; i < n; ++i) {
        st.level[i] = static_cast<uint8_t>((st.place[i] - lo) * scale + 0.5f);
        ++hist_levels[st.level[i]];
    }
    // Otsu's cut, and how far apart the two groups' means lie along the
    // axis (in Lab units).
    int cut = 0;
    float apart = 0;
    {
        double total = 0, below = 0, weight = 0, best = -1;
        for (int v = 0; v < kLevels; ++v) total += double(v) * hist_levels[v];
        for (int v = 0; v + 1 < kLevels; ++v) {
            weight += hist_levels[v];
            below += double(v) * hist_levels[v];
            if (weight == 0 || weight == n) continue;
            const double m0 = below / weight, m1 = (total - below) / (n - weight);
            const double between = weight * (n - weight) * (m0 - m1) * (m0 - m1);
            if (between > best) {
                best = between;
                cut = v;
                apart = static_cast<float>(m1 - m0) / scale;
            }
        }
    }
    if (apart < kMinApart) return none;
    // The two groups as bit sets of rows, and each one's mean colour and
    // spread (mean squared distance from the mean).
    uint64_t group[2][kWorkH] = {};
    float mean[2][3] = {}, spread[2] = {};
    int count[2] = {};
    for (int i = 0; i < n; ++i) {
        const unsigned p = static_cast<unsigned>(samples[i]);
        const int g = st.level[i] > cut;
        group[g][p / kWorkW] |= uint64_t(1) << (p % kWorkW);
        ++count[g];
        for (int c = 0; c < 3; ++c) mean[g][c] += planes[c][p];
    }
    for (int g = 0; g < 2; ++g)
        for (int c = 0; c < 3; ++c) mean[g][c] /= std::max(1, count[g]);
    auto distance2 = [&planes, &mean](int g, int p) {
        float d2 = 0;
        for (int c = 0; c < 3; ++c) d2 += (planes[c][p] - mean[g][c]) * (planes[c][p] - mean[g][c]);
        return d2;
    };
    for (int i = 0; i < n; ++i) spread[st.level[i] > cut] += distance2(st.level[i] > cut, samples[i]);
    float reach2[2];
    for (int g = 0; g < 2; ++g)
        reach2[g] = std::max(kMinReach * kMinReach, kReachFactor * kReachFactor * spread[g] / std::max(1, count[g]));
    // The garment's region: the torso's samples and, round them, the pixels
    // of either group's colour (within kReachFactor times its spread, at
    // least kMinReach, of its mean; each taken into the group its place on
    // the axis says) connected to them, over the upper body's columns and
    // the torso's rows and kMaxGrowth times as many below (to the hem).
    uint64_t outside[kWorkH] = {};  // in the box, not the garment
    {
        const Silhouette& s = ws.silhouette;
        const int margin = static_cast<int>(kSideGrowth * core.width());
        b = Box{std::min(core.x0, std::max({1, s.upper.x0, core.x0 - margin})), core.y0,
                std::max(core.x1, std::min({kWorkW - 1, s.upper.x1, core.x1 + margin})),
                std::min(kWorkH - 1, core.y1 + static_cast<int>(kMaxGrowth * core.height()))};
        const uint64_t inside = columns(b.x0, b.x1), torso = columns(core.x0, core.x1);
        // The person mask's pixels, eroded once (as the torso's samples).
        auto person_rows = [&ws](int y) {
            uint64_t r = ~uint64_t(0);
            for (int dy = -1; dy <= 1; ++dy) {
                const uint64_t m = nonzero_bits(ws.mask + (y + dy) * kWorkW);
                r &= m & (m << 1) & (m >> 1);
            }
            return r;
        };
        uint64_t member[2][kWorkH], either[kWorkH], region[kWorkH];
        for (int y = b.y0; y < b.y1; ++y) {
            const bool in_torso = y < core.y1;
            uint64_t test = (in_torso ? inside & ~torso : inside) & person_rows(y);
            member[0][y] = in_torso ? group[0][y] : 0;
            member[1][y] = in_torso ? group[1][y] : 0;
            region[y] = member[0][y] | member[1][y];
            for (; test; test &= test - 1) {
                const int x = __builtin_ctzll(test), p = y * kWorkW + x;
                const float t = axis[0] * planes[0][p] + axis[1] * planes[1][p] + axis[2] * planes[2][p];
                const int g = (t - lo) * scale + 0.5f > cut;
                const bool skin = ws.skin_known && near_face_skin(ws.skin_ref, planes[0][p], planes[1][p], planes[2][p]);
                member[g][y] |= static_cast<uint64_t>(distance2(g, p) <= reach2[g] && !skin) << x;
            }
        }
        for (int y = b.y0; y < b.y1; ++y) either[y] = member[0][y] | member[1][y];
        grow_within(region, either, b);
        uint64_t across = 0;
        int last = b.y0;
        for (int y = b.y0; y < b.y1; ++y) {
            group[0][y] = member[0][y] & region[y];
            group[1][y] = member[1][y] & region[y];
            across |= region[y];
            if (region[y]) last = y;
        }
        b.x0 = __builtin_ctzll(across);
        b.x1 = 64 - __builtin_clzll(across);
        b.y1 = last + 1;
        for (int y = b.y0; y < b.y1; ++y) outside[y] = columns(b.x0, b.x1) & ~region[y];
        strongest_gradients(ws, b.y0, b.y1, b.x0, b.x1);
        for (int y = b.y0; y < b.y1; ++y) edges_of_row(ws, y, region[y], b.x0 / 8 * 8, (b.x1 + 7) / 8 * 8, at_least);
    }
    const int y0 = b.y0, y1 = b.y1;
    // The large parts of each colour: what is left once parts narrower than
    // 5 pixels are opened away (small motifs, straps, seams, the blend
    // between two colours; two 3 x 3 erosions, then two dilations), where a
    // thin part of the other colour does not split a region (a strap across
    // a block leaves it one block). The garment goes on beyond the box, so a
    // region that reaches the box's side is not worn from it.
    auto open = [&b, &outside, y0, y1](const uint64_t* in, uint64_t* out) {
        uint64_t t[kWorkH];
        for (int y = y0; y < y1; ++y) t[y] = in[y] | outside[y];
        erode_rows(t, out, b, Beyond::Set);
        for (int y = y0; y < y1; ++y) t[y] = out[y] | outside[y];
        erode_rows(t, out, b, Beyond::Set);
        dilate_rows(out, t, b);
        dilate_rows(t, out, b);
        for (int y = y0; y < y1; ++y) out[y] &= in[y];
    };
    uint64_t thin[2][kWorkH], large[2][kWorkH];
    for (int g = 0; g < 2; ++g) {
        open(group[g], large[g]);
        for (int y = y0; y < y1; ++y) thin[g][y] = group[g][y] & ~large[g][y];
    }
    for (int g = 0; g < 2; ++g) {
        uint64_t with_thin[kWorkH];
        for (int y = y0; y < y1; ++y) with_thin[y] = group[g][y] | thin[1 - g][y];
        open(with_thin, large[g]);
    }
    // Their boundary (pixels of one next to the other) must be a step:
    // mostly edges.
    uint64_t near[2][kWorkH];
    dilate_rows(large[0], near[0], b);
    dilate_rows(large[1], near[1], b);
    int boundary = 0, on_edge = 0;
    float hist[kBins] = {};
    for (int y = y0; y < y1; ++y) {
        const uint64_t line = (large[0][y] & near[1][y]) | (large[1][y] & near[0][y]);
        uint64_t edge = line & st.edge_rows[y];
        boundary += __builtin_popcountll(line);
        on_edge += __builtin_popcountll(edge);
        for (; edge; edge &= edge - 1) {
            const int p = y * kWorkW + __builtin_ctzll(edge);
            hist[st.bin[p]] += st.mag[p];
        }
    }
    if (boundary == 0 || on_edge < kMinStepShare * boundary) return none;
    // Not a grid of straight lines (colour blocks, a jacket's panels,
    // checks): the boundary's strength round the strongest orientation and
    // its perpendicular is under kPatchCurve times that round the diagonals
    // between them (a circle's is equal, a rectangle's far more).
    int peak = 0;
    for (int k = 1; k < kBins; ++k)
        if (band(hist, k) > band(hist, peak)) peak = k;
    const float axes = hist[peak] + hist[(peak + 4) % kBins];
    const float diagonals = hist[(peak + 2) % kBins] + hist[(peak + 6) % kBins];
    if (axes >= kPatchCurve * diagonals) return none;
    // Repeated: at least kMinPatches enclosed regions, of either colour.
    int patches = 0;
    for (int g = 0; g < 2; ++g) patches += count_enclosed_regions(large[g], group[1 - g], b);
    if (patches < kMinPatches) return none;
    // The margin: how far the boundary is from a grid's, and how many
    // patches repeat.
    const float curved = std::clamp((kPatchCurve - axes / std::max(diagonals, 1e-3f)) / (kPatchCurve - 1.0f), 0.0f, 1.0f);
    return Patches{true, 0.5f * curved + 0.5f * std::clamp((patches - kMinPatches) / 2.0f, 0.0f, 1.0f)};
}

}  // namespace

Verdict classify_pattern(Workspace& ws)
{
    const int n = ws.core_count;
    const Box& core = ws.silhouette.core;
    const int x0 = core.x0, x1 = core.x1, y0 = core.y0, y1 = core.y1;
    if (n < kMinPixels) return Verdict{kOtherPattern, 0.0f};
    const float reliability = ws.silhouette.reliable ? 1.0f : kUnreliableFactor;

    PatternState& st = ws.pattern;
    int16_t* mag_of = st.mag;
    const int cx0 = x0 / 8 * 8, cx1 = (x1 + 7) / 8 * 8;
    strongest_gradients(ws, y0, y1, x0, x1);
    // The samples (listed by collect_core, and as bit sets of their rows),
    // their counts per row, per column and per cell of the torso's 3 x 3
    // grid, and the 95th percentile of their magnitudes.
    Texture& tx = st.texture;
    tx.box = core;
    tx.n = n;
    tx.samples = ws.samples;
    uint8_t cell_row[kWorkH], cell_col[kWorkW], band_of[kWorkH];
    uint64_t cell_columns[3] = {};  // the columns of each third of the box's columns
    for (int y = y0; y < y1; ++y) {
        band_of[y] = static_cast<uint8_t>(std::min(2, 3 * (y - y0) / (y1 - y0)));
        cell_row[y] = static_cast<uint8_t>(3 * band_of[y]);
    }
    for (int x = x0; x < x1; ++x) {
        cell_col[x] = static_cast<uint8_t>(std::min(2, 3 * (x - x0) / (x1 - x0)));
        cell_columns[cell_col[x]] |= uint64_t(1) << x;
    }
    // Per column in each third of the rows: each row's bits spread to one
    // byte per column (0 or 1) and added 8 columns at a time into a word of
    // 8 byte counters (a third holds at most kWorkH / 3 + 1 rows: no byte
    // overflows).
    uint64_t band_counts[3][kWorkW / 8] = {};
    const int g0 = x0 / 8, g1 = (x1 + 7) / 8;
    for (int y = y0; y < y1; ++y) {
        const uint64_t bits = ws.core_rows[y];
        tx.rows[y] = __builtin_popcountll(bits);
        uint64_t* counts = band_counts[band_of[y]];
        for (int g = g0; g < g1; ++g) counts[g] += kSpreadBits.of[(bits >> (8 * g)) & 0xff];
    }
    int cell_pixels[9] = {};
    for (int x = x0; x < x1; ++x) {
        tx.columns[x] = 0;
        for (int b = 0; b < 3; ++b) {
            const int count = static_cast<int>((band_counts[b][x / 8] >> (8 * (x % 8))) & 0xff);
            cell_pixels[3 * b + cell_col[x]] += count;
            tx.columns[x] += count;
        }
    }
    // Magnitudes / 4 (at most (1020 + 382) / 4), the 95th percentile read
    // with everything from 255 up as 255.
    const int kMagBins = 1402 / 4 + 1;
    int mag_hist[kCopies][kMagBins] = {};
    const int32_t* samples = ws.samples;
    count_interleaved(mag_hist, n, [samples, mag_of](int* h, int i) { ++h[mag_of[samples[i]] >> 2]; });
    int m95 = 0;
    for (int v = kMagBins - 1, seen = 0; v >= 0; --v) {
        seen += summed(mag_hist, v);
        if (seen * 20 >= n) {
            m95 = 4 * std::min(v, 255) + 2;
            break;
        }
    }
    const int threshold = std::max(kFloor, kRelativePct * m95 / 100);
    // The edges, row by row: the row's samples whose magnitude reaches the
    // threshold (compared 8 columns at a time, one bit per column), counted
    // per cell from the bits and listed with their magnitudes and
    // orientations.
    tx.edges = 0;
    int cell_edges[9] = {};
    const cv::v_int16x8 at_least = cv::v_setall_s16(static_cast<int16_t>(threshold - 1));
    for (int y = y0; y < y1; ++y) {
        const int16_t* mags = mag_of + y * kWorkW;
        const uint8_t* bins = st.bin + y * kWorkW;
        uint64_t bits = edges_of_row(ws, y, ws.core_rows[y], cx0, cx1, at_least);
        for (int c = 0; c < 3; ++c) cell_edges[cell_row[y] + c] += __builtin_popcountll(bits & cell_columns[c]);
        int j = tx.edges;
        for (; bits; bits &= bits - 1, ++j) {
            const int x = __builtin_ctzll(bits);
            tx.ex[j] = static_cast<uint8_t>(x);
            tx.ey[j] = static_cast<uint8_t>(y);
            tx.emag[j] = mags[x];
            tx.ebin[j] = bins[x];
        }
        tx.edges = j;
    }
    int strength[kBins];
    strength_by_bin(tx, strength);
    const int edges_found = tx.edges;  // before any is set aside

    // Straight edges that cross the torso without repeating (a strap, hair,
    // a zip, a jacket's opening, a colour block's boundary, a bag's strap)
    // are not the garment's pattern: their edges are set aside, unless the
    // perpendicular orientation has long lines too (a grid of large checks).
    // Only orientations holding kCandidateShare of the edge strength are
    // looked at.
    bool removed = false;
    Lines* lines = st.lines;
    bool looked[kBins] = {};
    for (int k = 0; k < kBins; ++k) lines[k].counted = false;
    {
        int total = 0;
        for (int s : strength) total += s;
        float share[kBins];
        for (int k = 0; k < kBins; ++k) share[k] = static_cast<float>(strength[k]) / std::max(1, total);
        for (int k = 0; k < kBins; ++k)
            if (band(share, k) >= kCandidateShare) {
                find_lines(tx, k, lines[k], st.at);
                looked[k] = true;
            }
        for (int k = 0; k < kBins; ++k) {
            if (!looked[k] || lines[k].repeats) continue;
            const int perp = (k + kBins / 2) % kBins;
            if (looked[perp] && lines[perp].count >= 2 && lines[k].count >= 2) continue;
            const uint8_t* near = kLines.near[k];
            const uint8_t* on = lines[k].is_long;
            int kept = 0;
            for (int j = 0; j < tx.edges; ++j) {
                const int t = position_of(tx.ex[j], tx.ey[j], k);
                tx.ex[kept] = tx.ex[j];
                tx.ey[kept] = tx.ey[j];
                tx.ebin[kept] = tx.ebin[j];
                tx.emag[kept] = tx.emag[j];
                kept += !((on[t - 1] | on[t] | on[t + 1]) & near[tx.ebin[j]]);
            }
            removed = removed || kept < tx.edges;
            tx.edges = kept;
        }
    }

    float hist[kBins] = {};
    float total = 0;
    const int edges = tx.edges;
    // Unless edges were set aside, the weights are the strengths, and the
    // cells' counts those taken from the rows.
    int weights[kBins];
    std::copy(strength, strength + kBins, weights);
    if (removed) {
        strength_by_bin(tx, weights);
        int cell_copies[kCopies][9] = {};
        count_interleaved(cell_copies, edges, [&tx, &cell_row, &cell_col](int* h, int j) { ++h[cell_row[tx.ey[j]] + cell_col[tx.ex[j]]]; });
        for (int c = 0; c < 9; ++c) cell_edges[c] = summed(cell_copies, c);
    }
    for (int k = 0; k < kBins; ++k) {
        hist[k] = static_cast<float>(weights[k]);
        total += hist[k];
    }
    const float density = static_cast<float>(edges) / n;
    // Plain by texture, unless the colours make large patches.
    auto plain = [&](float score) {
        const Patches p = large_patches(ws, core, edges_found, at_least);
        if (p.found) return Verdict{kOtherPattern, reliability * (0.4f + 0.3f * p.margin)};
        return Verdict{kPlain, reliability * score};
    };
    if (density < kPlainDensity)
        return plain(0.5f + 0.5f * (1.0f - density / kPlainDensity));
    // A cell is textured when its edge share is at least a third of the
    // torso's; cells with few clothing pixels count as textured.
    int textured = 0;
    for (int c = 0; c < 9; ++c)
        textured += cell_pixels[c] < 4 || 3 * cell_edges[c] >= density * cell_pixels[c];
    // The fewer textured cells, the surer that the edges are local.
    if (textured < kTexturedCells)
        return plain(0.5f + 0.5f * (kTexturedCells - textured) / kTexturedCells);

    for (float& h : hist) h /= total;
    int peak = 0;
    for (int k = 1; k < kBins; ++k)
        if (band(hist, k) > band(hist, peak)) peak = k;
    const float main = band(hist, peak);
    const float cross = band(hist, (peak + kBins / 2) % kBins);
    const float edge_margin = std::clamp((density - kPlainDensity) / kPlainDensity, 0.0f, 1.0f);
    // Lines found before are still those of the edges unless some were set
    // aside.
    bool fresh[kBins];
    for (int k = 0; k < kBins; ++k) fresh[k] = looked[k] && !removed;
    auto lines_of = [&](int k) -> const Lines& {
        if (!fresh[k]) find_lines(tx, k, lines[k], st.at);
        fresh[k] = true;
        return lines[k];
    };
    const Lines& along = lines_of(peak);
    if (main >= 0.6f && cross < 0.2f) {
        if (!along.repeats) {
            // One orientation that does not repeat: the fewer and sparser
            // its lines, the surer it is an edge, a strap or a fold.
            const float m = std::min(1.0f - static_cast<float>(along.count) / kMinLines, 1.0f - along.coverage / kMinCoverage);
            return plain(0.5f + 0.4f * std::clamp(m, 0.0f, 1.0f));
        }
        const float m = std::min((main - 0.6f) / 0.2f, (0.2f - cross) / 0.1f);
        // Stripes cover the garment with lines across their direction;
        // straps, hair or a jacket's edges that made it here cover less.
        const float cover = std::clamp((along.coverage - kMinStripeCover) / 0.4f, 0.0f, 1.0f);
        return Verdict{kStripes, reliability * (0.5f + 0.2f * std::clamp(m, 0.0f, 1.0f) + 0.3f * cover)};
    }
    const float axes = hist[peak] + hist[(peak + 4) % kBins];
    const float diagonals = hist[(peak + 2) % kBins] + hist[(peak + 6) % kBins];
    const Lines& vertical = lines_of(0);
    const Lines& horizontal = lines_of(kBins / 2);
    const float upright_fill = std::min(vertical.fill, horizontal.fill);
    // A grid repeats over the garment in both orientations: each one's lines
    // reach over at least kMinGridExtent of the torso across them, while a
    // sponsor's band, a yoke or a hem across stripes makes lines of the
    // second orientation in one place only.
    const Lines& second = lines_of((peak + kBins / 2) % kBins);
    const bool upright_grid = upright_fill >= kUprightGridFill && std::min(vertical.count, horizontal.count) >= kMinGridLines &&
                              std::min(vertical.extent, horizontal.extent) >= kMinGridExtent;
    if (upright_grid || (main >= 0.3f && cross >= 0.2f && axes >= kGridContrast * diagonals && along.fill >= kMinGridFill &&
                         second.extent >= kMinGridExtent)) {
        const float m = std::max(std::min((cross - 0.2f) / 0.1f, (axes / std::max(diagonals, 1e-3f) - kGridContrast) / 1.5f),
                                 upright_grid ? (upright_fill - kUprightGridFill) / 0.2f : 0.0f);
        return Verdict{kChecks, reliability * (0.5f + 0.25f * std::clamp(m, 0.0f, 1.0f) + 0.25f * edge_margin)};
    }
    // Spread orientations: the flatter the histogram, the surer; the less
    // sure, the nearer the upright lines come to a grid (a blurred check
    // whose lines fall short of kMinGridLines or kUprightGridFill).
    const float spread = std::clamp((kGridContrast - axes / std::max(diagonals, 1e-3f)) / 0.8f, 0.0f, 1.0f);
    const float grid = std::clamp((upright_fill - kGridHint) / (kUprightGridFill - kGridHint), 0.0f, 1.0f);
    return Verdict{kOtherPattern, reliability * (0.4f + 0.3f * spread * (1.0f - grid) + 0.2f * edge_margin)};
}

}  // namespace qvx
