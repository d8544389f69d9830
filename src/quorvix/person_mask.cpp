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
// Lab colour clusters, so that two surfaces side by side are modelled too.
// Blocks far from every cluster of their band are the person; a 3x3 majority
// vote cleans the block mask (it fills thin seams where a pattern's blended
// edges match the background and removes isolated specks); the mask is cut
// to the person's extent, and the upper body and torso are located from the
// silhouette's row and column profiles.
#include <algorithm>
#include <climits>
#include <cstring>

#include "workspace.h"

namespace qvx {

namespace {

const int kBW = kWorkW / 2;     // the block grid
const int kBH = kWorkH / 2;
const int kBlocks = kBW * kBH;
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
const int kMinUpperFillPct = 45; // share of the upper-body box the mask must cover

// The block grid of one image.
struct Grid {
    int16_t lab[kBlocks][3];  // block means of L*, a* + 128, b* + 128
    uint8_t opaque[kBlocks];  // opaque pixels in the block, 0 .. 4
    uint8_t accepted[kBlocks]; // border blocks taken as background samples
    uint8_t person[kBlocks];
};

struct Cluster {
    int n;
    int sum[3];
    int centre[3];
    int threshold2;
};

struct Band {
    int n;
    Cluster clusters[kMaxClusters];
};

inline int dist2(const int16_t* p, const int* c)
{
    const int d0 = p[0] - c[0], d1 = p[1] - c[1], d2 = p[2] - c[2];
    return d0 * d0 + d1 * d1 + d2 * d2;
}

inline int dist2(const int16_t* p, const int16_t* q)
{
    const int d0 = p[0] - q[0], d1 = p[1] - q[1], d2 = p[2] - q[2];
    return d0 * d0 + d1 * d1 + d2 * d2;
}

int nearest(const Cluster* cs, int n, const int16_t* p, int* best_d2)
{
    int best = -1;
    *best_d2 = INT_MAX;
    for (int k = 0; k < n; ++k) {
        const int d = dist2(p, cs[k].centre);
        if (d < *best_d2) {
            *best_d2 = d;
            best = k;
        }
    }
    return best;
}

// Leader clustering of the listed blocks in their order (deterministic); the
// samples are then reassigned to their final nearest centre for counts and
// spreads. With prune, clusters under kMinClusterPct of the samples are
// dropped. Returns the number of clusters.
int cluster_blocks(const Grid& g, const int* idx, int count, Cluster* out, int max_clusters, bool prune)
{
    Cluster cs[kMaxRefClusters];
    int n = 0;
    for (int i = 0; i < count; ++i) {
        const int16_t* px = g.lab[idx[i]];
        int d;
        int k = nearest(cs, n, px, &d);
        if (d > kJoinDist2 && n < max_clusters) {
            k = n++;
            cs[k] = Cluster{};
        }
        Cluster& c = cs[k];
        ++c.n;
        for (int ch = 0; ch < 3; ++ch) {
            c.sum[ch] += px[ch];
            c.centre[ch] = (c.sum[ch] + c.n / 2) / c.n;
        }
    }
    int sq[kMaxRefClusters] = {}, cnt[kMaxRefClusters] = {};
    for (int i = 0; i < count; ++i) {
        int d;
        const int k = nearest(cs, n, g.lab[idx[i]], &d);
        ++cnt[k];
        sq[k] += d;
    }
    int kept = 0;
    for (int k = 0; k < n; ++k) {
        if (cnt[k] == 0 || (prune && cnt[k] * 100 < kMinClusterPct * count)) continue;
        Cluster c = cs[k];
        c.n = cnt[k];
        c.threshold2 = std::clamp(sq[k] * 25 / (4 * cnt[k]), kMinDist2, kMaxDist2);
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

bool is_corner(int b) { return b == 0 || b == kBW - 1 || b == kBlocks - kBW || b == kBlocks - 1; }

// Marks g.accepted: the border blocks that are background samples (the
// rule at the top of this file).
void accept_border(Grid& g)
{
    int ring[kRing];
    make_ring(ring);
    int step[kRing], sorted[kRing];
    for (int i = 0; i < kRing; ++i) {
        const int a = ring[i], b = ring[(i + 1) % kRing];
        step[i] = g.opaque[a] == 4 && g.opaque[b] == 4 ? dist2(g.lab[a], g.lab[b]) : INT_MAX;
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
        if (corner_run[run_of[i]] && g.opaque[ring[i]] == 4) g.accepted[ring[i]] = 1;
    for (int k = 0; k < kBands; ++k) {
        const int y0 = k * kBandBlocks, y1 = y0 + kBandBlocks;
        int refs[kRing], n_refs = 0;
        for (int i = 0; i < kRing; ++i) {
            const int y = ring[i] / kBW;
            if (g.accepted[ring[i]] && y >= y0 - kRefReach && y < y1 + kRefReach) refs[n_refs++] = ring[i];
        }
        if (n_refs == 0) continue;
        Cluster ref[kMaxRefClusters];
        const int n_ref = cluster_blocks(g, refs, n_refs, ref, kMaxRefClusters, false);
        for (int i = 0; i < kRing; ++i) {
            const int b = ring[i], y = b / kBW;
            if (y < y0 || y >= y1 || corner_run[run_of[i]] || g.opaque[b] != 4) continue;
            int d;
            nearest(ref, n_ref, g.lab[b], &d);
            g.accepted[b] = d <= kMinDist2;
        }
    }
}

// The background model of band k: the accepted blocks of both side columns
// in the band's rows and kBandReach rows round them, of the top row for the
// first band, of the bottom row for the last.
int background_band(const Grid& g, int k, Band& out)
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
    return n;
}

// The Lab image averaged over 2x2 blocks, written to every pixel of the block.
[[maybe_unused]]
void block_mean(const uint8_t* src, uint8_t* dst)
{
    for (int y = 0; y < kWorkH; y += 2) {
        const uint8_t* r0 = src + 3 * y * kWorkW;
        const uint8_t* r1 = r0 + 3 * kWorkW;
        uint8_t* d0 = dst + 3 * y * kWorkW;
        uint8_t* d1 = d0 + 3 * kWorkW;
        for (int x = 0; x < 3 * kWorkW; x += 6)
            for (int c = 0; c < 3; ++c) {
                const uint8_t v = static_cast<uint8_t>((r0[x + c] + r0[x + 3 + c] + r1[x + c] + r1[x + 3 + c] + 2) / 4);
                d0[x + c] = d0[x + 3 + c] = d1[x + c] = d1[x + 3 + c] = v;
            }
    }
}

// 3x3 erosion (take_max false) or dilation (true) of a 0/1 mask, separable,
// with the border pixels replicated.
[[maybe_unused]]
void morph3(const uint8_t* src, uint8_t* tmp, uint8_t* dst, bool take_max)
{
    auto pick = [take_max](uint8_t a, uint8_t b) -> uint8_t { return take_max ? std::max(a, b) : std::min(a, b); };
    for (int y = 0; y < kWorkH; ++y) {
        const uint8_t* s = src + y * kWorkW;
        uint8_t* t = tmp + y * kWorkW;
        t[0] = pick(s[0], s[1]);
        for (int x = 1; x < kWorkW - 1; ++x) t[x] = pick(pick(s[x - 1], s[x]), s[x + 1]);
        t[kWorkW - 1] = pick(s[kWorkW - 2], s[kWorkW - 1]);
    }
    for (int y = 0; y < kWorkH; ++y) {
        const uint8_t* up = tmp + std::max(0, y - 1) * kWorkW;
        const uint8_t* mid = tmp + y * kWorkW;
        const uint8_t* down = tmp + std::min(kWorkH - 1, y + 1) * kWorkW;
        uint8_t* d = dst + y * kWorkW;
        for (int x = 0; x < kWorkW; ++x) d[x] = pick(pick(up[x], mid[x]), down[x]);
    }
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

// The upper body, in block rows and columns, from the row profile of the
// block mask inside the person's box: the shoulders are the first rows,
// below the head, as wide as 70% of the torso's widest row; the upper body
// runs from just below them over the next 36% of the distance to the
// person's lowest row (above the hands and the waist). Measured from the
// shoulders, not from the box's top, so raised arms do not push it down.
Box locate_upper_body(const uint8_t* person, const Box& box)
{
    int widths[kBH] = {};
    for (int y = box.y0; y < box.y1; ++y)
        for (int x = box.x0; x < box.x1; ++x) widths[y] += person[y * kBW + x];
    const int hp = box.height();
    const int top = box.y0;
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

// The torso's columns, in blocks: round the fullest column of the upper
// body, the columns that are person over at least half as many of its rows
// as that one. Arms held out or raised cover few of these rows, so they are
// left out, while an open jacket's panels, which cover all of them, stay in.
void torso_columns(const uint8_t* person, const Box& upper, int* x0, int* x1)
{
    int cols[kBW] = {};
    for (int y = upper.y0; y < upper.y1; ++y)
        for (int x = upper.x0; x < upper.x1; ++x) cols[x] += person[y * kBW + x];
    const int peak = argmax(cols, upper.x0, upper.x1);
    extent(cols, kBW, peak, std::max(1, (cols[peak] + 1) / 2), 1, x0, x1);
}

// The torso's clothing pixels: within the torso's columns and the upper
// body's rows, less one pixel all round, where the mask, eroded once, is
// person.
void collect_core(Workspace& ws)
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
    const uint8_t* m = ws.mask;
    int first_in_col[kWorkW], last_in_col[kWorkW];
    for (int x = core.x0; x < core.x1; ++x) {
        first_in_col[x] = kWorkH;
        last_in_col[x] = -1;
        for (int y = core.y0; y < core.y1; ++y)
            if (m[y * kWorkW + x]) {
                first_in_col[x] = std::min(first_in_col[x], y);
                last_in_col[x] = y;
            }
    }
    int n = 0;
    for (int y = core.y0; y < core.y1; ++y) {
        int first = kWorkW, last = -1;
        for (int x = core.x0; x < core.x1; ++x)
            if (m[y * kWorkW + x]) {
                first = std::min(first, x);
                last = x;
            }
        for (int x = core.x0; x < core.x1; ++x) {
            const int p = y * kWorkW + x;
            const bool solid = m[p] && m[p - 1] && m[p + 1] && m[p - kWorkW] && m[p + kWorkW] && m[p - kWorkW - 1] &&
                               m[p - kWorkW + 1] && m[p + kWorkW - 1] && m[p + kWorkW + 1];
            const bool hole = !m[p] && x > first && x < last && y > first_in_col[x] && y < last_in_col[x];
            if (solid || hole) ws.samples[n++] = p;
        }
    }
    ws.core_count = n;
}

void make_grid(const Workspace& ws, Grid& g)
{
    for (int by = 0; by < kBH; ++by) {
        const uint8_t* r0 = ws.lab + 3 * (2 * by) * kWorkW;
        const uint8_t* r1 = r0 + 3 * kWorkW;
        const uint8_t* o0 = ws.opaque + 2 * by * kWorkW;
        const uint8_t* o1 = o0 + kWorkW;
        for (int bx = 0; bx < kBW; ++bx) {
            const int x = 6 * bx;
            int16_t* d = g.lab[by * kBW + bx];
            for (int c = 0; c < 3; ++c) d[c] = static_cast<int16_t>((r0[x + c] + r0[x + 3 + c] + r1[x + c] + r1[x + 3 + c] + 2) >> 2);
            g.opaque[by * kBW + bx] = static_cast<uint8_t>(o0[2 * bx] + o0[2 * bx + 1] + o1[2 * bx] + o1[2 * bx + 1]);
        }
    }
}

// A block is person when at least 5 of the 9 blocks of its 3x3 neighbourhood
// are (outside the grid counts as background).
void majority3(uint8_t* person)
{
    uint8_t row_sum[kBlocks];
    for (int y = 0; y < kBH; ++y) {
        const uint8_t* s = person + y * kBW;
        uint8_t* t = row_sum + y * kBW;
        t[0] = static_cast<uint8_t>(s[0] + s[1]);
        for (int x = 1; x < kBW - 1; ++x) t[x] = static_cast<uint8_t>(s[x - 1] + s[x] + s[x + 1]);
        t[kBW - 1] = static_cast<uint8_t>(s[kBW - 2] + s[kBW - 1]);
    }
    for (int y = 0; y < kBH; ++y) {
        const uint8_t* up = y > 0 ? row_sum + (y - 1) * kBW : nullptr;
        const uint8_t* mid = row_sum + y * kBW;
        const uint8_t* down = y < kBH - 1 ? row_sum + (y + 1) * kBW : nullptr;
        for (int x = 0; x < kBW; ++x)
            person[y * kBW + x] = (mid[x] + (up ? up[x] : 0) + (down ? down[x] : 0)) >= 5;
    }
}

}  // namespace

void find_person(Workspace& ws)
{
    Grid g;
    make_grid(ws, g);
    accept_border(g);
    Band bands[kBands];
    int samples[kBands];
    for (int k = 0; k < kBands; ++k) samples[k] = background_band(g, k, bands[k]);
    // A band whose border is all person (sleeves on both sides) borrows the
    // model of the nearest band that has samples.
    for (int k = 0; k < kBands; ++k) {
        if (samples[k] > 0) continue;
        for (int d = 1; d < kBands; ++d) {
            if (k - d >= 0 && samples[k - d] > 0) {
                bands[k] = bands[k - d];
                break;
            }
            if (k + d < kBands && samples[k + d] > 0) {
                bands[k] = bands[k + d];
                break;
            }
        }
    }

    for (int b = 0; b < kBlocks; ++b) {
        const Band& band = bands[b / kBW / kBandBlocks];
        int is_person = g.opaque[b] > 0;
        for (int k = 0; k < band.n && is_person; ++k)
            is_person = dist2(g.lab[b], band.clusters[k].centre) > band.clusters[k].threshold2;
        g.person[b] = static_cast<uint8_t>(is_person);
    }
    int person = 0, opaque = 0;
    for (int b = 0; b < kBlocks; ++b) {
        person += g.person[b] ? g.opaque[b] : 0;
        opaque += g.opaque[b];
    }
    majority3(g.person);

    // The person's extent: the columns around the fullest one, then the rows
    // within those columns around the fullest row.
    int cols[kBW] = {}, rows[kBH] = {};
    for (int y = 0; y < kBH; ++y)
        for (int x = 0; x < kBW; ++x) cols[x] += g.person[y * kBW + x];
    Box box{0, 0, kBW, kBH};
    const int peak_col = argmax(cols, 0, kBW);
    extent(cols, kBW, peak_col, std::max(1, cols[peak_col] / 12), 1, &box.x0, &box.x1);
    for (int y = 0; y < kBH; ++y)
        for (int x = box.x0; x < box.x1; ++x) rows[y] += g.person[y * kBW + x];
    const int peak_row = argmax(rows, 0, kBH);
    extent(rows, kBH, peak_row, 1, 1, &box.y0, &box.y1);

    int inside = 0;
    for (int y = 0; y < kBH; ++y)
        for (int x = 0; x < kBW; ++x) {
            uint8_t& m = g.person[y * kBW + x];
            if (x < box.x0 || x >= box.x1 || y < box.y0 || y >= box.y1) m = 0;
            inside += m;
        }
    for (int y = 0; y < kWorkH; ++y) {
        const uint8_t* pb = g.person + (y / 2) * kBW;
        const uint8_t* o = ws.opaque + y * kWorkW;
        uint8_t* m = ws.mask + y * kWorkW;
        for (int x = 0; x < kWorkW; ++x) m[x] = pb[x / 2] & o[x];
    }

    // The mask is trusted when it found a person-sized region that is neither
    // nearly empty nor nearly everything (the background model failed).
    Silhouette& s = ws.silhouette;
    s.reliable = cols[peak_col] > 0 && box.height() * 100 >= 45 * kBH && box.width() * 100 >= 12 * kBW &&
                 inside * 100 >= 5 * kBlocks && person * 100 <= 85 * std::max(1, opaque);
    if (s.reliable) {
        const Box upper = locate_upper_body(g.person, box);
        // The upper body must be mostly person: when the garment matched the
        // background, only its outline is left.
        int filled = 0;
        for (int y = upper.y0; y < upper.y1; ++y)
            for (int x = upper.x0; x < upper.x1; ++x) filled += g.person[y * kBW + x];
        s.reliable = filled * 100 >= kMinUpperFillPct * std::max(1, upper.width() * upper.height());
        if (s.reliable) {
            int x0, x1;
            torso_columns(g.person, upper, &x0, &x1);
            s.person = Box{2 * box.x0, 2 * box.y0, 2 * box.x1, 2 * box.y1};
            s.upper = Box{2 * upper.x0, 2 * upper.y0, 2 * upper.x1, 2 * upper.y1};
            // Inset by an eighth of the torso's width on each side, off the
            // seams between the torso and arms held against it.
            const int inset = (x1 - x0) / 8;
            s.core = Box{2 * (x0 + inset), s.upper.y0, 2 * (x1 - inset), s.upper.y1};
        }
    }
    if (!s.reliable) {
        // Fall back on where the upper body of a centred, full-height crop
        // lies, over every opaque pixel.
        s.person = Box{0, 0, kWorkW, kWorkH};
        s.upper = Box{kWorkW * 30 / 100, kWorkH * 22 / 100, kWorkW * 70 / 100, kWorkH * 47 / 100};
        s.core = Box{kWorkW * 38 / 100, s.upper.y0, kWorkW * 62 / 100, s.upper.y1};
        std::memcpy(ws.mask, ws.opaque, sizeof(ws.mask));
    }
    collect_core(ws);
}

}  // namespace qvx
