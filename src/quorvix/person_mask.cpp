// Person against background, decided on 2x2 blocks of the Lab image (32 x 64
// block means), so that sensor noise and fine background texture do not read
// as the person.
//
// The crop's border is mostly background, but a person may touch it: sleeves
// at the sides, the head at the top, the legs at the bottom. So the ring of
// border blocks is first cut into runs where its colour jumps (by more than
// three times the ring's typical step between neighbours, at least 12 in
// Lab): a run that reaches a corner of the crop and is at least 10 blocks
// long (a raised hand crossing a corner is shorter) is background, as is any
// border block of a colour such a run holds (a textured wall breaks into
// many short runs of few colours). A run that a corner does not reach and
// whose colour no corner run has is something in front of the background:
// the person, not a sample of it.
//
// Because a background changes from top to bottom (wall and pavement, a
// light gradient, a floor), it is modelled per band of rows: the accepted
// border blocks of each band and its neighbourhood are summarised as a few
// Lab colour clusters, so that two surfaces side by side are modelled too,
// or, where its samples lie on one, as a smooth gradient (fit_gradient): a
// wall lit from one side. Blocks far from their band's model are the person;
// a 3x3 majority vote cleans the block mask (it fills thin seams where a
// pattern's blended edges match the background and removes isolated specks);
// the mask is cut to the person's extent, where blocks the person's blocks
// enclose are the person too (fill_holes), and the upper body and torso are
// located from the silhouette's row and column profiles. A torso found as a
// strip of a garment partly of the background's colour is widened, for the
// colour, to a torso's span (torso_strip).
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

// core.hpp before the intrinsics: their C++ fallback (no vector unit) needs it.
#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>

#include "bit_rows.h"
#include "workspace.h"

namespace qvx {

namespace {

const int kBW = kBlockW;        // the block grid
const int kBH = kBlockH;
const int kRing = 2 * kBW + 2 * (kBH - 2);
const int kBandBlocks = 8;      // block rows per background band (16 pixel rows)
const int kBandReach = 3;       // border block rows above and below a band that it also samples
const int kBands = kBH / kBandBlocks;
const int kMaxClusters = 4;     // per band
const int kMaxRefClusters = 8;  // colours of the corner runs
const int kJoinDist2 = 12 * 12; // a sample this close (Lab) joins a cluster
const int kMinClusterPct = 8;   // smaller clusters are taken as the person touching the border
const int kMinDist2 = 14 * 14;  // a person block is at least this far from every cluster ...
const int kMaxDist2 = 30 * 30;  // ... or 2.5 cluster spreads, capped here
const int kMinStep = 12;        // the ring's runs end at a jump of at least this (Lab) ...
const int kMaxStep = 30;        // ... or kStepFactor times its median step, capped here
const int kStepFactor = 3;
const int kMinCornerRun = 10;
const int kRefReach = 8;        // block rows round a band whose background runs give its texture colours   // blocks; shorter runs through a corner are arms or hands
const int kMinUpperFillPct = 45; // share of the upper-body box the mask must cover ...
const int kFullUpperFillPct = 85; // ... and from which it is fully trusted
const float kFallbackConfidence = 0.5f;
const int kMinDetachedBlocks = 8; // person blocks above the extent that are more than a speck
const int kMaxFitDist2 = 8 * 8; // a band's samples all this close to a plane: a smooth gradient
const int kMinFitSamples = 8;
const float kMaxSlopeDiff = 8.0f;  // a band's change across the crop, per channel, from the top row's
const int kStripTorsoPct = 60;  // a torso's share of the upper body's width, arms at its sides
const int kMinTorsoPct = 50;    // a torso found narrower than this share is a strip ...
const int kMinSidePct = 15;     // ... as is one reaching less than this to one side of the axis
const int kMinBeyondPct = 20;   // person blocks in the columns a strip is widened over

// The block grid of one image.
using Grid = BlockGrid;

struct Cluster {
    int n;
    int sum[3];
    int centre[3];
    int threshold2;
};

// A band's background as a smooth gradient: per channel, v = c0 + c1 (x -
// mx) + c2 (y - my) in block columns and rows, fitted to its samples.
struct Gradient {
    bool fits;         // every sample lies within kMaxFitDist2 of the plane
    float mx, my;
    float coef[3][3];  // per channel: c0, c1, c2
    int threshold2;
};

struct Band {
    int n;
    Cluster clusters[kMaxClusters];
    Gradient gradient;
};

inline int dist2(const int* p, const int* q)
{
    const int d0 = p[0] - q[0], d1 = p[1] - q[1], d2 = p[2] - q[2];
    return d0 * d0 + d1 * d1 + d2 * d2;
}

// The mean colour of block b.
inline void block_lab(const Grid& g, int b, int* p)
{
    for (int ch = 0; ch < 3; ++ch) p[ch] = g.lab[ch][b];
}

// Whether some cluster's centre is within sqrt(limit2) of p (the search
// stops at the first).
bool any_within(const Cluster* cs, int n, const int* p, int limit2)
{
    for (int k = 0; k < n; ++k)
        if (dist2(p, cs[k].centre) <= limit2) return true;
    return false;
}

// Leader clustering of the listed blocks in their order (deterministic): a
// block further than kJoinDist2 from every leader so far leads a new
// cluster. Every block then joins its nearest leader; a cluster's centre is
// the mean of its blocks and its threshold 2.5 times their spread round it.
// With prune, clusters under kMinClusterPct of the blocks are dropped.
// Returns the number of clusters.
int cluster_blocks(const Grid& g, const int* idx, int count, Cluster* out, int max_clusters, bool prune)
{
    // The blocks' colours, gathered: as integers, and as float planes padded
    // to whole vectors for the search of each one's nearest centre (exact:
    // integers below 2^24).
    int px[kRing][3];
    float pf[3][kRing + 3];
    for (int i = 0; i < count; ++i) {
        block_lab(g, idx[i], px[i]);
        for (int ch = 0; ch < 3; ++ch) pf[ch][i] = g.plane[ch][idx[i]];
    }
    for (int i = count; i < (count + 3) / 4 * 4; ++i)
        for (int ch = 0; ch < 3; ++ch) pf[ch][i] = 0.0f;
    Cluster cs[kMaxRefClusters];
    int n = 0;
    for (int i = 0; i < count && n < max_clusters; ++i)
        if (!any_within(cs, n, px[i], kJoinDist2)) {
            cs[n] = Cluster{};
            for (int ch = 0; ch < 3; ++ch) cs[n].centre[ch] = px[i][ch];
            ++n;
        }
    // Every block's nearest leader (the first of equally near ones), 4
    // blocks at a time.
    int of[kRing + 3];
    for (int i = 0; i < count; i += 4) {
        const cv::v_float32x4 l = cv::v_load(pf[0] + i), a = cv::v_load(pf[1] + i), b = cv::v_load(pf[2] + i);
        cv::v_float32x4 best = cv::v_setall_f32(FLT_MAX);
        cv::v_int32x4 best_k = cv::v_setzero_s32();
        for (int k = 0; k < n; ++k) {
            const cv::v_float32x4 dl = l - cv::v_setall_f32(static_cast<float>(cs[k].centre[0]));
            const cv::v_float32x4 da = a - cv::v_setall_f32(static_cast<float>(cs[k].centre[1]));
            const cv::v_float32x4 db = b - cv::v_setall_f32(static_cast<float>(cs[k].centre[2]));
            const cv::v_float32x4 d = dl * dl + da * da + db * db;
            const cv::v_float32x4 closer = d < best;
            best = cv::v_select(closer, d, best);
            best_k = cv::v_select(cv::v_reinterpret_as_s32(closer), cv::v_setall_s32(k), best_k);
        }
        cv::v_store(of + i, best_k);
    }
    // The squares are summed with the colours, so that the spread round the
    // mean c needs no second pass: the sum of |x - c|^2 is sum |x|^2 -
    // 2 c . sum x + n |c|^2, exactly, in integers. Counted 4 blocks at a
    // time, each cluster's under the mask of its blocks (the padding lanes
    // belong to none); a block's colour and square are integers below 2^24,
    // so exact in float.
    for (int i = count; i < (count + 3) / 4 * 4; ++i) of[i] = -1;
    cv::v_int32x4 acc[kMaxRefClusters][5];  // count (as minus the masks), L*, a*, b*, square
    for (int k = 0; k < n; ++k)
        for (cv::v_int32x4& a : acc[k]) a = cv::v_setzero_s32();
    for (int i = 0; i < count; i += 4) {
        const cv::v_float32x4 l = cv::v_load(pf[0] + i), a = cv::v_load(pf[1] + i), b = cv::v_load(pf[2] + i);
        const cv::v_int32x4 colour[4] = {cv::v_round(l), cv::v_round(a), cv::v_round(b), cv::v_round(l * l + a * a + b * b)};
        const cv::v_int32x4 cluster = cv::v_load(of + i);
        for (int k = 0; k < n; ++k) {
            const cv::v_int32x4 mine = cluster == cv::v_setall_s32(k);
            acc[k][0] -= mine;
            for (int j = 0; j < 4; ++j) acc[k][j + 1] += colour[j] & mine;
        }
    }
    int squares[kMaxRefClusters];
    for (int k = 0; k < n; ++k) {
        cs[k].n = cv::v_reduce_sum(acc[k][0]);
        for (int ch = 0; ch < 3; ++ch) cs[k].sum[ch] = cv::v_reduce_sum(acc[k][ch + 1]);
        squares[k] = cv::v_reduce_sum(acc[k][4]);
    }
    int kept = 0;
    for (int k = 0; k < n; ++k) {
        Cluster& c = cs[k];
        int spread = squares[k];
        for (int ch = 0; ch < 3; ++ch) {
            c.centre[ch] = c.n ? (c.sum[ch] + c.n / 2) / c.n : 0;
            spread += c.centre[ch] * (c.n * c.centre[ch] - 2 * c.sum[ch]);
        }
        if (c.n == 0 || (prune && c.n * 100 < kMinClusterPct * count)) continue;
        c.threshold2 = std::clamp(spread * 25 / (4 * c.n), kMinDist2, kMaxDist2);
        out[kept++] = c;
    }
    return kept;
}

// The border blocks in ring order: the top row left to right, the right
// column down, the bottom row right to left, the left column up.
void make_ring(int* ring)
{
    int n = 0;
    for (int x = 0; x < kBW; ++x) ring[n++] = x;
    for (int y = 1; y < kBH - 1; ++y) ring[n++] = y * kBW + kBW - 1;
    for (int x = kBW - 1; x >= 0; --x) ring[n++] = (kBH - 1) * kBW + x;
    for (int y = kBH - 2; y >= 1; --y) ring[n++] = y * kBW;
}

// The ring positions of the border blocks in block rows [y0, y1), in ring
// order: up to four spans (of the top row, the right column, the bottom row
// and the left column), so that a band's blocks are found without walking
// the whole ring.
struct RingSpans {
    int n;
    int lo[4], hi[4];
};

RingSpans ring_rows(int y0, int y1)
{
    y0 = std::max(y0, 0);
    y1 = std::min(y1, kBH);
    RingSpans s{};
    if (y0 >= y1) return s;
    auto add = [&s](int lo, int hi) {
        if (lo >= hi) return;
        s.lo[s.n] = lo;
        s.hi[s.n++] = hi;
    };
    const int c0 = std::max(y0, 1), c1 = std::min(y1, kBH - 1);  // rows of the side columns
    const int bottom = kBW + kBH - 2, left = 2 * kBW + kBH - 2;   // where those runs start
    if (y0 == 0) add(0, kBW);
    add(kBW + c0 - 1, kBW + c1 - 1);               // row y at kBW + y - 1
    if (y1 == kBH) add(bottom, left);
    add(left + kBH - 1 - c1, left + kBH - 1 - c0);  // row y at left + kBH - 2 - y
    return s;
}

bool is_corner(int b) { return b == 0 || b == kBW - 1 || b == kBlocks - kBW || b == kBlocks - 1; }

// Marks g.accepted: the border blocks that are background samples (the
// rule at the top of this file).
void accept_border(Grid& g)
{
    int ring[kRing];
    make_ring(ring);
    // The ring's colours and whether each block is wholly opaque, gathered
    // in ring order (one past the end: the first again), so that the steps
    // between neighbours are taken in a loop the compiler vectorises.
    int lab[3][kRing + 1], full[kRing + 1];
    for (int i = 0; i < kRing; ++i) {
        for (int ch = 0; ch < 3; ++ch) lab[ch][i] = g.lab[ch][ring[i]];
        full[i] = g.opaque[ring[i]] == 4;
    }
    for (int ch = 0; ch < 3; ++ch) lab[ch][kRing] = lab[ch][0];
    full[kRing] = full[0];
    int step[kRing], sorted[kRing];
    for (int i = 0; i < kRing; ++i) {
        const int d0 = lab[0][i] - lab[0][i + 1], d1 = lab[1][i] - lab[1][i + 1], d2 = lab[2][i] - lab[2][i + 1];
        step[i] = full[i] & full[i + 1] ? d0 * d0 + d1 * d1 + d2 * d2 : INT_MAX;
        sorted[i] = step[i];
    }
    std::nth_element(sorted, sorted + kRing / 2, sorted + kRing);
    const int median = sorted[kRing / 2];
    const int limit = median >= kMaxStep * kMaxStep / (kStepFactor * kStepFactor)
                          ? kMaxStep * kMaxStep
                          : std::max(kMinStep * kMinStep, kStepFactor * kStepFactor * median);
    // Runs: a new one starts after every jump. Walk from just after the first
    // jump so that no run wraps round the start.
    int first_jump = -1;
    for (int i = 0; i < kRing && first_jump < 0; ++i)
        if (step[i] > limit) first_jump = i;
    int run_of[kRing];
    bool corner_run[kRing] = {};
    int runs = 0;
    if (first_jump < 0) {
        std::fill(run_of, run_of + kRing, 0);
        corner_run[0] = true;
        runs = 1;
    } else {
        for (int j = 0; j < kRing; ++j) {
            const int i = (first_jump + 1 + j) % kRing;
            if (j == 0 || step[(i + kRing - 1) % kRing] > limit) ++runs;
            run_of[i] = runs - 1;
            if (is_corner(ring[i])) corner_run[runs - 1] = true;
        }
    }
    // Raised hands or an arm held out may cross a corner too, in a short
    // run: the background's own runs are the long ones. Short corner runs
    // count only when there is no long one.
    int length[kRing] = {};
    for (int i = 0; i < kRing; ++i) ++length[run_of[i]];
    bool any_long = false;
    for (int r = 0; r < runs; ++r) any_long |= corner_run[r] && length[r] >= kMinCornerRun;
    if (any_long)
        for (int r = 0; r < runs; ++r) corner_run[r] = corner_run[r] && length[r] >= kMinCornerRun;
    // Texture: a block of a colour that a background run holds in the same
    // rows (within kRefReach block rows) is background too. Only nearby rows
    // count, so that black sleeves are not taken for a dark floor.
    std::memset(g.accepted, 0, sizeof(g.accepted));
    for (int i = 0; i < kRing; ++i)
        if (corner_run[run_of[i]] && full[i]) g.accepted[ring[i]] = 1;
    // Bands with border blocks outside the background runs.
    bool open[kBands] = {};
    for (int i = 0; i < kRing; ++i)
        if (!corner_run[run_of[i]] && full[i]) open[ring[i] / kBW / kBandBlocks] = true;
    for (int k = 0; k < kBands; ++k) {
        if (!open[k]) continue;
        const int y0 = k * kBandBlocks, y1 = y0 + kBandBlocks;
        int refs[kRing], n_refs = 0;
        const RingSpans near = ring_rows(y0 - kRefReach, y1 + kRefReach);
        for (int j = 0; j < near.n; ++j)
            for (int i = near.lo[j]; i < near.hi[j]; ++i)
                if (g.accepted[ring[i]]) refs[n_refs++] = ring[i];
        if (n_refs == 0) continue;
        Cluster ref[kMaxRefClusters];
        const int n_ref = cluster_blocks(g, refs, n_refs, ref, kMaxRefClusters, false);
        const RingSpans own = ring_rows(y0, y1);
        for (int j = 0; j < own.n; ++j)
            for (int i = own.lo[j]; i < own.hi[j]; ++i) {
                const int b = ring[i];
                if (corner_run[run_of[i]] || g.opaque[b] != 4) continue;
                int p[3];
                block_lab(g, b, p);
                g.accepted[b] = any_within(ref, n_ref, p, kMinDist2);
            }
    }
}

// Least squares fit of a plane (in block column and row) to each channel of
// the listed blocks: a wall lit from one side, a vignette, a floor receding
// are smooth gradients, which one flat colour per cluster models only by
// clusters spread wide enough to take in a garment of a lightness between
// their ends. The plane is used only when every sample lies within
// kMaxFitDist2 of it; its threshold is the clusters' (2.5 times the
// samples' spread round it, kMinDist2 .. kMaxDist2).
// The light's slope across the crop as the top border row shows it (the
// only run of background blocks that spans the width): per channel, the
// change from the first column to the last, when its accepted blocks cover
// half the row and all lie within kMaxFitDist2 of one line. Side columns
// alone cannot tell a gradient across the crop from two surfaces side by
// side (a door beside a wall), since a line always joins two sides; a band
// may take a slope across only when it is the top row's.
struct Slope {
    bool known;
    float across[3];
};

Slope top_slope(const Grid& g)
{
    Slope out{};
    int idx[kBW], n = 0;
    for (int x = 0; x < kBW; ++x)
        if (g.accepted[x]) idx[n++] = x;
    if (2 * n < kBW) return out;
    double mx = 0;
    for (int i = 0; i < n; ++i) mx += idx[i];
    mx /= n;
    double xx = 0, xv[3] = {}, sv[3] = {};
    for (int i = 0; i < n; ++i) {
        const double x = idx[i] - mx;
        xx += x * x;
        for (int ch = 0; ch < 3; ++ch) {
            xv[ch] += x * g.lab[ch][idx[i]];
            sv[ch] += g.lab[ch][idx[i]];
        }
    }
    if (xx <= 0) return out;
    for (int i = 0; i < n; ++i) {
        double d2 = 0;
        for (int ch = 0; ch < 3; ++ch) {
            const double d = g.lab[ch][idx[i]] - (sv[ch] / n + xv[ch] / xx * (idx[i] - mx));
            d2 += d * d;
        }
        if (d2 > kMaxFitDist2) return out;
    }
    out.known = true;
    for (int ch = 0; ch < 3; ++ch) out.across[ch] = static_cast<float>(xv[ch] / xx * (kBW - 1));
    return out;
}

Gradient fit_gradient(const Grid& g, const int* idx, int n, const Slope& top)
{
    Gradient out{};
    if (n < kMinFitSamples) return out;
    // Each sample's column, row and colour, gathered once for the passes below.
    const int kMaxSamples = 2 * kBW + 2 * (kBandBlocks + 2 * kBandReach);
    int col[kMaxSamples], row[kMaxSamples], sx = 0, sy = 0;
    float v[3][kMaxSamples];
    for (int i = 0; i < n; ++i) {
        col[i] = idx[i] % kBW;
        row[i] = idx[i] / kBW;
        sx += col[i];
        sy += row[i];
        for (int ch = 0; ch < 3; ++ch) v[ch][i] = g.lab[ch][idx[i]];
    }
    out.mx = static_cast<float>(static_cast<double>(sx) / n);
    out.my = static_cast<float>(static_cast<double>(sy) / n);
    float fx[kMaxSamples], fy[kMaxSamples];  // about the mean, in float
    for (int i = 0; i < n; ++i) {
        fx[i] = col[i] - out.mx;
        fy[i] = row[i] - out.my;
    }
    double xx = 0, xy = 0, yy = 0, xv[3] = {}, yv[3] = {}, sv[3] = {};
    for (int i = 0; i < n; ++i) {
        const double x = fx[i], y = fy[i];
        xx += x * x;
        xy += x * y;
        yy += y * y;
        for (int ch = 0; ch < 3; ++ch) {
            sv[ch] += v[ch][i];
            xv[ch] += x * v[ch][i];
            yv[ch] += y * v[ch][i];
        }
    }
    // The 2 x 2 system of the slopes; a direction the samples do not span
    // (one side column only, one row only) has no slope.
    const double det = xx * yy - xy * xy;
    for (int ch = 0; ch < 3; ++ch) {
        double bx = 0, by = 0;
        if (det > 1e-6 * (xx * yy + 1)) {
            bx = (xv[ch] * yy - yv[ch] * xy) / det;
            by = (yv[ch] * xx - xv[ch] * xy) / det;
        } else if (xx > yy) {
            bx = xv[ch] / xx;
        } else if (yy > 0) {
            by = yv[ch] / yy;
        }
        out.coef[ch][0] = static_cast<float>(sv[ch] / n);
        out.coef[ch][1] = static_cast<float>(bx);
        out.coef[ch][2] = static_cast<float>(by);
    }
    // A slope across the crop must be the top row's.
    for (int ch = 0; ch < 3; ++ch) {
        const float across = out.coef[ch][1] * (kBW - 1);
        if (std::fabs(across - (top.known ? top.across[ch] : 0.0f)) > kMaxSlopeDiff) return out;
    }
    // Every sample's distance first (a loop the compiler vectorises), then
    // the test and the spread.
    float d2[kMaxSamples];
    for (int i = 0; i < n; ++i) {
        d2[i] = 0;
        for (int ch = 0; ch < 3; ++ch) {
            const float d = v[ch][i] - (out.coef[ch][0] + out.coef[ch][1] * fx[i] + out.coef[ch][2] * fy[i]);
            d2[i] += d * d;
        }
    }
    double spread = 0;
    for (int i = 0; i < n; ++i) {
        if (d2[i] > kMaxFitDist2) return out;
        spread += d2[i];
    }
    out.fits = true;
    out.threshold2 = std::clamp(static_cast<int>(spread * 25 / (4 * n)), kMinDist2, kMaxDist2);
    return out;
}

// The background model of band k: the accepted blocks of both side columns
// in the band's rows and kBandReach rows round them, of the top row for the
// first band, of the bottom row for the last.
int background_band(const Grid& g, int k, const Slope& top, Band& out)
{
    int idx[2 * kBW + 2 * (kBandBlocks + 2 * kBandReach)];
    int n = 0;
    if (k == 0)
        for (int x = 1; x < kBW - 1; ++x)
            if (g.accepted[x]) idx[n++] = x;
    const int y0 = std::max(0, k * kBandBlocks - kBandReach), y1 = std::min(kBH, (k + 1) * kBandBlocks + kBandReach);
    for (int y = y0; y < y1; ++y)
        for (int b : {y * kBW, y * kBW + kBW - 1})
            if (g.accepted[b]) idx[n++] = b;
    if (k == kBands - 1)
        for (int x = 1; x < kBW - 1; ++x)
            if (g.accepted[(kBH - 1) * kBW + x]) idx[n++] = (kBH - 1) * kBW + x;
    out.n = n == 0 ? 0 : cluster_blocks(g, idx, n, out.clusters, kMaxClusters, true);
    out.gradient = fit_gradient(g, idx, n, top);
    return n;
}

// Grows [lo, hi) around peak while counts stay at or above floor, bridging
// runs of at most max_gap entries below it.
void extent(const int* counts, int size, int peak, int floor, int max_gap, int* lo, int* hi)
{
    int a = peak, gap = 0;
    for (int i = peak - 1; i >= 0; --i) {
        if (counts[i] >= floor) {
            a = i;
            gap = 0;
        } else if (++gap > max_gap) {
            break;
        }
    }
    int b = peak;
    gap = 0;
    for (int i = peak + 1; i < size; ++i) {
        if (counts[i] >= floor) {
            b = i;
            gap = 0;
        } else if (++gap > max_gap) {
            break;
        }
    }
    *lo = a;
    *hi = b + 1;
}

int argmax(const int* v, int lo, int hi)
{
    int best = lo;
    for (int i = lo + 1; i < hi; ++i)
        if (v[i] > v[best]) best = i;
    return best;
}

// The body's axis, in block columns: the median column of the person
// blocks in the middle half of the person's rows (torso and thighs), which
// something beside the head (a sign, a second surface) or at the feet does
// not move, and a bag at one side moves little.
int body_axis(const uint32_t* person_rows, const Box& box)
{
    int cols[kBW] = {}, total = 0;
    const uint32_t in_box = static_cast<uint32_t>(columns(box.x0, box.x1));
    for (int y = box.y0 + box.height() / 4; y < box.y1 - box.height() / 4; ++y)
        for (uint32_t r = person_rows[y] & in_box; r; r &= r - 1) {
            ++cols[__builtin_ctz(r)];
            ++total;
        }
    if (total == 0) return (box.x0 + box.x1) / 2;
    int x = box.x0;
    for (int seen = cols[x]; 2 * seen < total; seen += cols[++x]) {
    }
    return x;
}

// The width of each row about the axis, counted symmetrically: twice the
// smaller of its person blocks left and right of the axis, plus the axis
// block. A standing person is about symmetric (arms held out on both
// sides count), while something at one side only (a sign or a lamp beside
// the head, a bag) does not widen the row.
void symmetric_widths(const uint32_t* person_rows, const Box& box, int axis, int* widths)
{
    const uint32_t left = static_cast<uint32_t>(columns(box.x0, axis)), right = static_cast<uint32_t>(columns(axis + 1, box.x1));
    for (int y = 0; y < kBH; ++y) {
        const int l = __builtin_popcount(person_rows[y] & left), r = __builtin_popcount(person_rows[y] & right);
        widths[y] = 2 * std::min(l, r) + static_cast<int>((person_rows[y] >> axis) & 1);
    }
}

// The upper body, in block rows and columns, from the symmetric row
// widths (symmetric_widths) inside the person's box: the person's top is
// the first row with a block at the axis or on both sides of it; the
// shoulders are the first rows below the head as wide as 70% of the
// torso's widest row; the upper body runs from just below them over the
// next 36% of the distance to the person's lowest row (above the hands and
// the waist). Measured from the shoulders, not from the box's top, so raised
// arms do not push it down.
Box locate_upper_body(const int* widths, const Box& box)
{
    int top = box.y0;
    while (top < box.y1 - 1 && widths[top] == 0) ++top;
    const int hp = box.y1 - top;
    int widest = 0;
    for (int y = top + hp * 15 / 100; y < top + hp * 45 / 100; ++y) widest = std::max(widest, widths[y]);
    int shoulder = -1;
    for (int y = top + hp * 5 / 100; y < top + hp * 40 / 100; ++y)
        if (widths[y] * 10 >= widest * 7) {
            shoulder = y;
            break;
        }
    if (shoulder < 0) shoulder = top + hp * 18 / 100;
    Box upper{box.x0, shoulder + std::max(1, hp * 3 / 200), box.x1, shoulder + (box.y1 - shoulder) * 36 / 100};
    if (upper.height() < std::max(1, hp / 10)) upper.y0 = std::max(top, upper.y1 - std::max(1, hp / 10));
    return upper;
}

// The torso's columns, in blocks: round the axis (or the fullest column of
// the upper body when the axis column is under half as full, as between
// the panels of an open jacket), the columns that are person over at least
// half as many of its rows as the fullest. Arms held out or raised cover
// few of these rows, so they are left out, while an open jacket's panels,
// which cover all of them, stay in; a sign beside the head that reaches
// into these rows is not joined to the torso unless it touches it.
void torso_columns(const uint8_t* person, const Box& upper, int axis, int* x0, int* x1)
{
    int cols[kBW] = {};
    for (int y = upper.y0; y < upper.y1; ++y)
        for (int x = upper.x0; x < upper.x1; ++x) cols[x] += person[y * kBW + x];
    const int peak = argmax(cols, upper.x0, upper.x1);
    const int start = 2 * cols[axis] >= cols[peak] ? axis : peak;
    extent(cols, kBW, start, std::max(1, (cols[peak] + 1) / 2), 1, x0, x1);
}

// A torso found as a strip. A standing person's torso, with the arms at its
// sides, spans about kStripTorsoPct of the upper body's width and lies about
// evenly either side of the body's axis. A garment of two colours, one of
// which the background test took for background (grey camouflage before a
// grey wall, white stripes before a pale one), leaves only the other
// colour's blocks, and torso_columns then finds a strip: under
// kMinTorsoPct of the upper body's width, or reaching under kMinSidePct of
// it to one side of the axis. That side (both, for a narrow strip) is taken
// to the expected half-width, kStripTorsoPct / 2 of the upper body's width
// from the axis, when the person's blocks in the columns added still cover
// kMinBeyondPct of them over the upper body's rows: the garment's other
// parts are there. Arms held out lie beyond the expected span and the
// background between them and the torso has no person blocks, so a torso
// between raised or outstretched arms is left as found. Returns whether the
// columns were widened.
bool torso_strip(const uint8_t* person, const Box& upper, int axis, int* x0, int* x1)
{
    const int half = std::max(1, upper.width() * kStripTorsoPct / 200);
    const bool narrow = (*x1 - *x0) * 100 < kMinTorsoPct * upper.width();
    const bool left = narrow || (axis - *x0) * 100 < kMinSidePct * upper.width();
    const bool right = narrow || (*x1 - 1 - axis) * 100 < kMinSidePct * upper.width();
    if (!left && !right) return false;
    const int s0 = left ? std::max(upper.x0, std::min(*x0, axis - half)) : *x0;
    const int s1 = right ? std::min(upper.x1, std::max(*x1, axis + half + 1)) : *x1;
    int beyond = 0, area = 0;
    for (int y = upper.y0; y < upper.y1; ++y)
        for (int x = s0; x < s1; ++x) {
            if (x >= *x0 && x < *x1) continue;
            ++area;
            beyond += person[y * kBW + x];
        }
    if (area == 0 || beyond * 100 < kMinBeyondPct * area) return false;
    *x0 = s0;
    *x1 = s1;
    return true;
}

// The torso's clothing pixels: within the torso's columns and the upper
// body's rows, less one pixel all round, where the mask, eroded once, is
// person.
void collect_core(Workspace& ws, bool all_opaque)
{
    Box& core = ws.silhouette.core;
    core.x0 = std::max(1, core.x0 + 1);
    core.y0 = std::max(1, core.y0 + 1);
    core.x1 = std::min(kWorkW - 1, core.x1 - 1);
    core.y1 = std::min(kWorkH - 1, core.y1 - 1);
    if (core.x1 <= core.x0 || core.y1 <= core.y0) core = Box{kWorkW / 2, kWorkH / 3, kWorkW / 2 + 1, kWorkH / 3 + 1};
    // Holes: pixels the background test took (a white stripe in front of a
    // white wall) but that the torso's person pixels enclose on all four
    // sides, within the torso's rows and columns, are garment too.
    // Worked on rows as bit sets: a pixel is solid where it and its 8
    // neighbours are person, the AND of three rows each ANDed with itself
    // shifted one column either way.
    uint64_t rows[kWorkH];
    for (int y = core.y0 - 1; y <= core.y1; ++y) rows[y] = nonzero_bits(ws.mask + y * kWorkW);
    // A torso widened past the mask (torso_strip) is garment wherever
    // opaque, as the fallback's box is.
    if (all_opaque)
        for (int y = core.y0 - 1; y <= core.y1; ++y) rows[y] |= nonzero_bits(ws.opaque + y * kWorkW) & columns(core.x0 - 1, core.x1 + 1);
    const uint64_t in_core = columns(core.x0, core.x1);
    auto eroded = [](uint64_t r) { return r & (r << 1) & (r >> 1); };
    // Columns with person in a later row of the core, and in an earlier one.
    uint64_t below[kWorkH];
    uint64_t seen = 0;
    for (int y = core.y1 - 1; y >= core.y0; --y) {
        below[y] = seen;
        seen |= rows[y] & in_core;
    }
    uint64_t above = 0;
    for (int y = core.y0; y < core.y1; ++y) {
        const uint64_t person = rows[y] & in_core;
        uint64_t between = 0;  // columns between the row's first and last person pixels
        if (person) {
            const int first = __builtin_ctzll(person), last = 63 - __builtin_clzll(person);
            between = ((uint64_t(1) << last) - 1) & ~((uint64_t(2) << first) - 1);
        }
        const uint64_t solid = eroded(rows[y - 1]) & eroded(rows[y]) & eroded(rows[y + 1]) & in_core;
        const uint64_t hole = ~rows[y] & between & above & below[y];
        ws.core_rows[y] = solid | hole;
        above |= person;
    }
    ws.core_count = list_core_samples(ws, core.y0, core.y1);
}

void make_grid(const Workspace& ws, Grid& g)
{
    static_assert(kWorkW % 16 == 0, "whole 8-block chunks per row");
    const cv::v_uint16x8 low_byte = cv::v_setall_u16(0xff), round = cv::v_setall_u16(2);
    // The sums of 8 pairs of neighbouring pixels of two rows (a 16-bit lane's
    // two bytes are a pair): 8 blocks.
    auto blocks = [&](const uint8_t* r0, const uint8_t* r1) {
        const cv::v_uint16x8 a = cv::v_reinterpret_as_u16(cv::v_load(r0)), b = cv::v_reinterpret_as_u16(cv::v_load(r1));
        return (a & low_byte) + cv::v_shr<8>(a) + (b & low_byte) + cv::v_shr<8>(b);
    };
    for (int by = 0; by < kBH; ++by) {
        const int row = by * kBW, top = 2 * by * kWorkW;
        for (int x = 0; x < kWorkW; x += 16) {
            const int b = row + x / 2;
            for (int c = 0; c < 3; ++c) {
                const cv::v_uint16x8 m = cv::v_shr<2>(blocks(ws.lab_planes[c] + top + x, ws.lab_planes[c] + top + kWorkW + x) + round);
                cv::v_store(g.lab[c] + b, cv::v_reinterpret_as_s16(m));
                cv::v_uint32x4 lo, hi;
                cv::v_expand(m, lo, hi);
                cv::v_store(g.plane[c] + b, cv::v_cvt_f32(cv::v_reinterpret_as_s32(lo)));
                cv::v_store(g.plane[c] + b + 4, cv::v_cvt_f32(cv::v_reinterpret_as_s32(hi)));
            }
            // Opaque pixels are 0 or 1: up to 4 a block.
            cv::v_pack_store(g.opaque + b, blocks(ws.opaque + top + x, ws.opaque + top + kWorkW + x));
        }
    }
}

// A block is person when at least 5 of the 9 blocks of its 3x3 neighbourhood
// are (outside the grid counts as background). Counted on rows of bits, a
// whole row at once: each row's sums of three neighbours (0 .. 3) as two bit
// planes, then three rows' sums (0 .. 9) added by bitwise binary adders.
void majority3(const uint32_t* rows, uint32_t* out)
{
    static_assert(kBW == 32, "one 32-bit word per block row");
    uint32_t h0[kBH + 2], h1[kBH + 2];  // bits 0 and 1 of the sums, with empty rows above and below
    h0[0] = h1[0] = h0[kBH + 1] = h1[kBH + 1] = 0;
    for (int y = 0; y < kBH; ++y) {
        const uint32_t l = rows[y] << 1, m = rows[y], r = rows[y] >> 1;
        h0[y + 1] = l ^ m ^ r;
        h1[y + 1] = (l & m) | (r & (l ^ m));
    }
    for (int y = 0; y < kBH; ++y) {
        // The row above plus this one: 0 .. 6, three bits.
        const uint32_t u0 = h0[y], u1 = h1[y], m0 = h0[y + 1], m1 = h1[y + 1];
        const uint32_t z0 = u0 ^ m0, c0 = u0 & m0;
        const uint32_t z1 = u1 ^ m1 ^ c0, z2 = (u1 & m1) | (c0 & (u1 ^ m1));
        // Plus the row below: 0 .. 9, four bits.
        const uint32_t d0 = h0[y + 2], d1 = h1[y + 2];
        const uint32_t s0 = z0 ^ d0, e0 = z0 & d0;
        const uint32_t s1 = z1 ^ d1 ^ e0, e1 = (z1 & d1) | (e0 & (z1 ^ d1));
        const uint32_t s2 = z2 ^ e1, s3 = z2 & e1;
        out[y] = s3 | (s2 & (s1 | s0));  // 8 or 9, or 5 .. 7
    }
}

// The 8 bytes (0 or 1) of the 8 bits of each byte value, lowest bit first.
struct ByteBits {
    uint8_t bytes[256][8];
    constexpr ByteBits() : bytes()
    {
        for (int v = 0; v < 256; ++v)
            for (int j = 0; j < 8; ++j) bytes[v][j] = static_cast<uint8_t>((v >> j) & 1);
    }
};
constexpr ByteBits kByteBits;

// Holes: blocks of the person's box that the background test took but that
// the person's blocks enclose (no path of such blocks, row or column
// neighbours, leads to the box's edge) are the person: a garment of the
// background's lightness between its printed parts, its outline or its
// shading, which a greyscale view or a wall under a slope of light leaves.
// The gap between an arm and the torso opens below the hand, and between the
// legs at the feet, so they stay background. Worked on rows as bit sets:
// the outside grows from the box's edge until it stops. Updates the rows'
// bits, their counts and the block bytes.
void fill_holes(const Box& box, uint32_t* person_rows, int* rows, uint8_t* person)
{
    const uint32_t in_box = static_cast<uint32_t>(columns(box.x0, box.x1));
    const uint32_t edge = (uint32_t(1) << box.x0) | (uint32_t(1) << (box.x1 - 1));
    uint32_t open[kBH] = {}, out[kBH] = {};
    for (int y = box.y0; y < box.y1; ++y) {
        open[y] = ~person_rows[y] & in_box;
        out[y] = open[y] & (y == box.y0 || y == box.y1 - 1 ? in_box : edge);
    }
    // Each row's outside grown along the row, and from the rows next to it.
    sweep_within(out, open, box.y0, box.y1, false);
    for (int y = box.y0; y < box.y1; ++y) {
        const uint32_t holes = open[y] & ~out[y];
        if (!holes) continue;
        person_rows[y] |= holes;
        rows[y] = __builtin_popcount(person_rows[y] & in_box);
        for (uint32_t h = holes; h; h &= h - 1) person[y * kBW + __builtin_ctz(h)] = 1;
    }
}

// How far a trusted mask's torso can be trusted, from 0.5 (as little as the
// fallback box) to 1: the less of the upper-body box the mask covers, the
// more of the garment may have been taken for background (a garment near
// the background's colour leaves holes, or only its outline), so the share
// of the box covered is mapped from kMinUpperFillPct (0.5) to
// kFullUpperFillPct (1).
float mask_confidence(int filled, int area)
{
    const float fill = (100.0f * filled / area - kMinUpperFillPct) / (kFullUpperFillPct - kMinUpperFillPct);
    return 0.5f + 0.5f * std::clamp(fill, 0.0f, 1.0f);
}

}  // namespace

void find_person(Workspace& ws)
{
    Grid& g = ws.grid;
    make_grid(ws, g);
    accept_border(g);
    Band bands[kBands];
    int samples[kBands];
    const Slope top = top_slope(g);
    for (int k = 0; k < kBands; ++k) samples[k] = background_band(g, k, top, bands[k]);
    // A band whose border is all person (sleeves on both sides) borrows the
    // model of the nearest band that has samples.
    for (int k = 0; k < kBands; ++k) {
        if (samples[k] > 0) continue;
        for (int d = 1; d < kBands; ++d) {
            // Its clusters only: a gradient fitted to other rows says little here.
            if (k - d >= 0 && samples[k - d] > 0) {
                bands[k] = bands[k - d];
                bands[k].gradient.fits = false;
                break;
            }
            if (k + d < kBands && samples[k + d] > 0) {
                bands[k] = bands[k + d];
                bands[k].gradient.fits = false;
                break;
            }
        }
    }

    // The opaque blocks far from every cluster of their band, 16 at a time:
    // distances in float (exact: integers below 2^24) compared in vector
    // lanes, the answers packed into bytes and then into one bit per block.
    const int kBandSize = kBandBlocks * kBW;
    uint32_t far_rows[kBH];  // bit x of word y: block (x, y)
    cv::v_uint16x8 person_sum = cv::v_setzero_u16(), opaque_sum = cv::v_setzero_u16();
    int smooth_person = 0, smooth_opaque = 0;  // the same, in bands judged against their gradient
    for (int k = 0; k < kBands; ++k) {
        // The gradient's value at a block, (c0 + c1 x) + c2 y: its column
        // part once per column of the band, its row part once per row.
        const Gradient& gr = bands[k].gradient;
        float column_part[3][kBW];
        if (gr.fits)
            for (int ch = 0; ch < 3; ++ch)
                for (int x = 0; x < kBW; ++x) column_part[ch][x] = gr.coef[ch][0] + gr.coef[ch][1] * (x - gr.mx);
        for (int b = k * kBandSize; b < (k + 1) * kBandSize; b += 16) {
            if (gr.fits) {
                // Far from the band's gradient where the block lies.
                const float y = b / kBW - gr.my;
                const float row_part[3] = {gr.coef[0][2] * y, gr.coef[1][2] * y, gr.coef[2][2] * y};
                // Every block's distance first (a loop the compiler
                // vectorises), then the opaque ones far from the plane.
                const int x0 = b % kBW;
                float d2[16];
                for (int i = 0; i < 16; ++i) {
                    d2[i] = 0;
                    for (int ch = 0; ch < 3; ++ch) {
                        const float d = g.plane[ch][b + i] - (column_part[ch][x0 + i] + row_part[ch]);
                        d2[i] += d * d;
                    }
                }
                uint32_t bits = 0;
                for (int i = 0; i < 16; ++i) {
                    const int op = g.opaque[b + i];
                    const bool far = op && d2[i] > gr.threshold2;
                    bits |= uint32_t(far) << i;
                    smooth_opaque += op;
                    smooth_person += far ? op : 0;
                }
                if (b % kBW == 0)
                    far_rows[b / kBW] = bits;
                else
                    far_rows[b / kBW] |= bits << (b % kBW);
                continue;
            }
            cv::v_int32x4 far[4];
            for (int j = 0; j < 4; ++j) far[j] = cv::v_setall_s32(-1);
            for (int c = 0; c < bands[k].n; ++c) {
                const Cluster& cl = bands[k].clusters[c];
                const cv::v_float32x4 l = cv::v_setall_f32(static_cast<float>(cl.centre[0])),
                                      a = cv::v_setall_f32(static_cast<float>(cl.centre[1])),
                                      bb = cv::v_setall_f32(static_cast<float>(cl.centre[2])),
                                      t = cv::v_setall_f32(static_cast<float>(cl.threshold2));
                for (int j = 0; j < 4; ++j) {
                    const int i = b + 4 * j;
                    const cv::v_float32x4 dl = cv::v_load(g.plane[0] + i) - l, da = cv::v_load(g.plane[1] + i) - a,
                                          db = cv::v_load(g.plane[2] + i) - bb;
                    far[j] = far[j] & cv::v_reinterpret_as_s32(dl * dl + da * da + db * db > t);
                }
            }
            const cv::v_uint8x16 op = cv::v_load(g.opaque + b);
            const cv::v_uint8x16 is_person =
                cv::v_reinterpret_as_u8(cv::v_pack(cv::v_pack(far[0], far[1]), cv::v_pack(far[2], far[3]))) &
                (op != cv::v_setzero_u8());
            const uint32_t bits = static_cast<uint16_t>(cv::v_signmask(is_person));
            if (b % kBW == 0)
                far_rows[b / kBW] = bits;
            else
                far_rows[b / kBW] |= bits << (b % kBW);
            // Opaque pixels of the person's blocks and of all blocks (at most
            // 8 a lane each time: no 16-bit lane overflows).
            cv::v_uint16x8 lo, hi;
            cv::v_expand(op & is_person, lo, hi);
            person_sum += lo + hi;
            cv::v_expand(op, lo, hi);
            opaque_sum += lo + hi;
        }
    }
    const int person = static_cast<int>(cv::v_reduce_sum(person_sum)) + smooth_person,
              opaque = static_cast<int>(cv::v_reduce_sum(opaque_sum)) + smooth_opaque;
    uint32_t person_rows[kBH];
    majority3(far_rows, person_rows);
    for (int y = 0; y < kBH; ++y)
        for (int j = 0; j < kBW / 8; ++j) std::memcpy(g.person + y * kBW + 8 * j, kByteBits.bytes[(person_rows[y] >> (8 * j)) & 0xff], 8);

    // The person's extent: the columns around the fullest one, then the rows
    // within those columns around the fullest row, bridging gaps of up to a
    // sixth of the height (a belt, a bag or a band of the garment that
    // matches the background splits the silhouette; the head above a
    // garment of the background's colour, a larger gap, is told apart by
    // the detached-part test below).
    // Column counts as bytes, 16 columns a vector (at most kBH = 64 a column).
    static_assert(kBW == 32 && kBH < 256, "two vectors of byte counts per block row");
    int cols[kBW], rows[kBH] = {};
    {
        cv::v_uint8x16 sums[2] = {cv::v_setzero_u8(), cv::v_setzero_u8()};
        for (int y = 0; y < kBH; ++y)
            for (int h = 0; h < 2; ++h) sums[h] += cv::v_load(g.person + y * kBW + 16 * h);
        uint8_t col_bytes[kBW];
        cv::v_store(col_bytes, sums[0]);
        cv::v_store(col_bytes + 16, sums[1]);
        for (int x = 0; x < kBW; ++x) cols[x] = col_bytes[x];
    }
    Box box{0, 0, kBW, kBH};
    const int peak_col = argmax(cols, 0, kBW);
    extent(cols, kBW, peak_col, std::max(1, cols[peak_col] / 12), 1, &box.x0, &box.x1);
    const uint32_t in_box = static_cast<uint32_t>(columns(box.x0, box.x1));
    for (int y = 0; y < kBH; ++y) rows[y] = __builtin_popcount(person_rows[y] & in_box);
    const int peak_row = argmax(rows, 0, kBH);
    extent(rows, kBH, peak_row, 1, kBH / 6, &box.y0, &box.y1);
    fill_holes(box, person_rows, rows, g.person);
    // Person blocks above the extent, in its columns, and the empty rows
    // between them and it.
    int above = 0, gap_top = box.y0;
    for (int y = 0; y < box.y0; ++y) {
        above += rows[y];
        if (rows[y]) gap_top = y + 1;
    }
    const int gap = box.y0 - gap_top;

    // Cut to the box, and each block written to its 2x2 pixels (where
    // opaque): a row's blocks within the box's columns, each byte zipped with
    // itself into two pixels, stored to both pixel rows.
    int inside = 0;
    std::memset(ws.mask, 0, 2 * box.y0 * kWorkW);
    std::memset(ws.mask + 2 * box.y1 * kWorkW, 0, (kWorkH - 2 * box.y1) * kWorkW);
    uint8_t box_cols[kBW];
    for (int x = 0; x < kBW; ++x) box_cols[x] = x >= box.x0 && x < box.x1 ? 0xff : 0;
    for (int y = box.y0; y < box.y1; ++y) {
        inside += rows[y];
        uint8_t* m0 = ws.mask + 2 * y * kWorkW;
        for (int x = 0; x < kBW; x += 16) {
            const cv::v_uint8x16 v = cv::v_load(g.person + y * kBW + x) & cv::v_load(box_cols + x);
            cv::v_uint8x16 lo, hi;
            cv::v_zip(v, v, lo, hi);
            for (uint8_t* m : {m0, m0 + kWorkW}) {
                cv::v_store(m + 2 * x, lo);
                cv::v_store(m + 2 * x + 16, hi);
            }
        }
    }
    if (opaque != kWorkPixels)
        for (int p = 0; p < kWorkPixels; ++p) ws.mask[p] &= ws.opaque[p];

    // The mask is trusted when it found a person-sized region that is neither
    // nearly empty nor nearly everything (the background model failed), and
    // no part of the person (the head) lies detached above it by more than a
    // third of its height: a face or a neck of the background's colour
    // leaves a smaller gap, a whole garment of that colour (from the
    // shoulders to the hem, a third of a standing person) a larger one, and
    // the extent is then the legs.
    Silhouette& s = ws.silhouette;
    s.widened = false;
    s.reliable = cols[peak_col] > 0 && box.height() * 100 >= 45 * kBH && box.width() * 100 >= 12 * kBW &&
                 inside * 100 >= 5 * kBlocks && person * 100 <= 85 * std::max(1, opaque) &&
                 !(above >= kMinDetachedBlocks && 3 * gap > box.height());
    if (s.reliable) {
        // rows: the person blocks of each row within the box's columns,
        // which are also the upper body's.
        const int axis = body_axis(person_rows, box);
        int widths[kBH];
        symmetric_widths(person_rows, box, axis, widths);
        const Box upper = locate_upper_body(widths, box);
        // The upper body must be mostly person: when the garment matched the
        // background, only its outline is left.
        int filled = 0;
        for (int y = upper.y0; y < upper.y1; ++y) filled += rows[y];
        const int area = std::max(1, upper.width() * upper.height());
        s.reliable = filled * 100 >= kMinUpperFillPct * area;
        // A standing person's shoulders lie in the top third of their
        // extent. Found lower, the garment's rows were taken for background
        // (a garment of the background's colour leaves only its outline)
        // and the "upper body" is the waist or the legs.
        s.reliable = s.reliable && 3 * (upper.y0 - box.y0) <= box.height();
        if (s.reliable) {
            int x0, x1;
            torso_columns(g.person, upper, axis, &x0, &x1);
            s.person = Box{2 * box.x0, 2 * box.y0, 2 * box.x1, 2 * box.y1};
            s.upper = Box{2 * upper.x0, 2 * upper.y0, 2 * upper.x1, 2 * upper.y1};
            // Inset by an eighth of the torso's width on each side, off the
            // seams between the torso and arms held against it.
            auto inset_core = [&s](int c0, int c1) {
                const int inset = (c1 - c0) / 8;
                return Box{2 * (c0 + inset), s.upper.y0, 2 * (c1 - inset), s.upper.y1};
            };
            s.core = inset_core(x0, x1);
            s.widened = torso_strip(g.person, upper, axis, &x0, &x1);
            s.wide_core = inset_core(x0, x1);
            s.confidence = mask_confidence(filled, area);
        }
    }
    if (!s.reliable) {
        // Fall back on where the upper body of a centred, full-height crop
        // lies, over every opaque pixel.
        s.person = Box{0, 0, kWorkW, kWorkH};
        s.upper = Box{kWorkW * 30 / 100, kWorkH * 22 / 100, kWorkW * 70 / 100, kWorkH * 47 / 100};
        s.core = Box{kWorkW * 38 / 100, s.upper.y0, kWorkW * 62 / 100, s.upper.y1};
        std::memcpy(ws.mask, ws.opaque, sizeof(ws.mask));
        s.confidence = kFallbackConfidence;
    }
    collect_core(ws, false);
}

bool widen_torso(Workspace& ws)
{
    Silhouette& s = ws.silhouette;
    if (!s.widened) return false;
    s.core = s.wide_core;
    collect_core(ws, true);
    return true;
}

}  // namespace qvx
