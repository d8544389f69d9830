// Person against background. The crop's border (its side columns, and its
// top rows) is taken as background. Because a background changes from top to
// bottom (wall and pavement, a light gradient, a floor), it is modelled per
// band of rows: the border pixels of each band and its neighbourhood are
// summarised as a few Lab colour clusters, so that two surfaces side by side
// are modelled too. The test runs on 2x2 blocks of the Lab image, averaged,
// so that sensor noise and fine background texture do not read as the
// person. Blocks far from every cluster of their band are the person; the mask is cleaned with a 3x3
// closing and opening, cut to the person's extent, and the upper body is
// located from the silhouette's row profile.
#include <algorithm>
#include <cstring>

#include "workspace.h"

namespace qvx {

namespace {

const int kBorderRows = 2;      // top rows sampled as background (first band)
const int kBorderCols = 2;      // columns sampled on each side
const int kBandRows = 16;       // rows per background band
const int kBandReach = 6;       // border rows above and below a band that it also samples
const int kBands = kWorkH / kBandRows;
const int kMaxClusters = 4;     // per band
const int kJoinDist2 = 12 * 12; // a sample this close (Lab) joins a cluster
const int kMinClusterPct = 8;   // smaller clusters are taken as the person touching the border
const int kMinDist2 = 14 * 14;  // a person pixel is at least this far from every cluster ...
const int kMaxDist2 = 30 * 30;  // ... or 2.5 cluster spreads, capped here
const int kMinUpperFillPct = 45; // share of the upper-body box the mask must cover

struct Cluster {
    int n;
    int sum[3];
    float centre[3];
    int threshold2;
};

struct Band {
    int n;
    Cluster clusters[kMaxClusters];
};

inline int dist2(const uint8_t* p, const float* c)
{
    const float d0 = p[0] - c[0], d1 = p[1] - c[1], d2 = p[2] - c[2];
    return static_cast<int>(d0 * d0 + d1 * d1 + d2 * d2);
}

// Offsets of the border samples of band k: the top rows for the first band,
// then both sides of the band's rows and kBandReach rows round them.
template <typename F>
void for_each_border_pixel(int k, F f)
{
    if (k == 0)
        for (int y = 0; y < kBorderRows; ++y)
            for (int x = kBorderCols; x < kWorkW - kBorderCols; ++x) f(y * kWorkW + x);
    const int y0 = std::max(0, k * kBandRows - kBandReach), y1 = std::min(kWorkH, (k + 1) * kBandRows + kBandReach);
    for (int y = y0; y < y1; ++y) {
        for (int x = 0; x < kBorderCols; ++x) f(y * kWorkW + x);
        for (int x = kWorkW - kBorderCols; x < kWorkW; ++x) f(y * kWorkW + x);
    }
}

int nearest(const Cluster* cs, int n, const uint8_t* p, int* best_d2)
{
    int best = -1;
    *best_d2 = 1 << 30;
    for (int k = 0; k < n; ++k) {
        const int d = dist2(p, cs[k].centre);
        if (d < *best_d2) {
            *best_d2 = d;
            best = k;
        }
    }
    return best;
}

void background_band(const uint8_t* lab, const uint8_t* opaque, int band, Band& out)
{
    Cluster cs[kMaxClusters];
    int n = 0;
    // Leader clustering in a fixed order: deterministic.
    for_each_border_pixel(band, [&](int p) {
        if (!opaque[p]) return;
        const uint8_t* px = lab + 3 * p;
        int d;
        int k = nearest(cs, n, px, &d);
        if (d > kJoinDist2 && n < kMaxClusters) {
            k = n++;
            cs[k] = Cluster{};
        }
        Cluster& c = cs[k];
        ++c.n;
        for (int i = 0; i < 3; ++i) {
            c.sum[i] += px[i];
            c.centre[i] = static_cast<float>(c.sum[i]) / c.n;
        }
    });
    // Reassign every sample to its final nearest centre for counts and spreads.
    int total = 0;
    float sq[kMaxClusters] = {};
    int cnt[kMaxClusters] = {};
    for_each_border_pixel(band, [&](int p) {
        if (!opaque[p]) return;
        int d;
        const int k = nearest(cs, n, lab + 3 * p, &d);
        ++cnt[k];
        sq[k] += d;
        ++total;
    });
    out.n = 0;
    for (int k = 0; k < n; ++k) {
        if (cnt[k] * 100 < kMinClusterPct * total) continue;
        Cluster c = cs[k];
        c.n = cnt[k];
        c.threshold2 = std::clamp(static_cast<int>(6.25f * sq[k] / cnt[k]), kMinDist2, kMaxDist2);
        out.clusters[out.n++] = c;
    }
}

// The Lab image averaged over 2x2 blocks, written to every pixel of the block.
// The two rows are summed first (a loop the compiler vectorises), then each
// block's pair of column sums is rounded and written four times.
void block_mean(const uint8_t* src, uint8_t* dst)
{
    const int n = 3 * kWorkW;
    for (int y = 0; y < kWorkH; y += 2) {
        const uint8_t* r0 = src + 3 * y * kWorkW;
        const uint8_t* r1 = r0 + n;
        uint8_t* d0 = dst + 3 * y * kWorkW;
        uint8_t* d1 = d0 + n;
        uint16_t sum[3 * kWorkW];
        for (int i = 0; i < n; ++i) sum[i] = static_cast<uint16_t>(r0[i] + r1[i]);
        for (int x = 0; x < n; x += 6)
            for (int c = 0; c < 3; ++c) {
                const uint8_t v = static_cast<uint8_t>((sum[x + c] + sum[x + 3 + c] + 2) / 4);
                d0[x + c] = d0[x + 3 + c] = d1[x + c] = d1[x + 3 + c] = v;
            }
    }
}

// 3x3 erosion (take_max false) or dilation (true) of a 0/1 mask, separable,
// with the border pixels replicated; fixed-length loops the compiler
// vectorises (byte min / max).
template <bool take_max>
void morph3_pass(const uint8_t* src, uint8_t* tmp, uint8_t* dst)
{
    auto pick = [](uint8_t a, uint8_t b) -> uint8_t { return take_max ? std::max(a, b) : std::min(a, b); };
    // Rows in one run over the whole image, then each row's two ends redone.
    for (int p = 1; p < kWorkPixels - 1; ++p) tmp[p] = pick(pick(src[p - 1], src[p]), src[p + 1]);
    for (int y = 0; y < kWorkH; ++y) {
        const uint8_t* s = src + y * kWorkW;
        uint8_t* t = tmp + y * kWorkW;
        t[0] = pick(s[0], s[1]);
        t[kWorkW - 1] = pick(s[kWorkW - 2], s[kWorkW - 1]);
    }
    for (int x = 0; x < kWorkW; ++x) dst[x] = pick(tmp[x], tmp[kWorkW + x]);
    for (int p = kWorkW; p < kWorkPixels - kWorkW; ++p) dst[p] = pick(pick(tmp[p - kWorkW], tmp[p]), tmp[p + kWorkW]);
    for (int p = kWorkPixels - kWorkW; p < kWorkPixels; ++p) dst[p] = pick(tmp[p - kWorkW], tmp[p]);
}

void morph3(const uint8_t* src, uint8_t* tmp, uint8_t* dst, bool take_max)
{
    if (take_max)
        morph3_pass<true>(src, tmp, dst);
    else
        morph3_pass<false>(src, tmp, dst);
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

int argmax(const int* v, int n)
{
    int best = 0;
    for (int i = 1; i < n; ++i)
        if (v[i] > v[best]) best = i;
    return best;
}

// The upper body, from the row profile of the mask inside the person's box:
// the shoulders are the first rows, below the head, as wide as 70% of the
// torso's widest row; the upper body runs from just below them to 47% of
// the person's height (above the hands and the waist).
Box locate_upper_body(const uint8_t* mask, const Box& person)
{
    int widths[kWorkH] = {};
    for (int y = person.y0; y < person.y1; ++y)
        for (int x = person.x0; x < person.x1; ++x) widths[y] += mask[y * kWorkW + x];
    const int hp = person.height();
    const int top = person.y0;
    int widest = 0;
    for (int y = top + hp * 15 / 100; y < top + hp * 45 / 100; ++y) widest = std::max(widest, widths[y]);
    int shoulder = -1;
    for (int y = top + hp * 5 / 100; y < top + hp * 35 / 100; ++y)
        if (widths[y] * 10 >= widest * 7) {
            shoulder = y;
            break;
        }
    if (shoulder < 0) shoulder = top + hp * 18 / 100;
    Box upper{person.x0, shoulder + std::max(1, hp * 3 / 100), person.x1, top + hp * 47 / 100};
    if (upper.height() < hp / 10) upper.y0 = top + hp * 18 / 100;
    return upper;
}

// The torso: the middle 60% of the upper body's width (without the arms and
// the seams between arms and torso), less one pixel all round, and only
// where the mask, eroded once, is person.
void collect_core(Workspace& ws)
{
    const Box& u = ws.silhouette.upper;
    Box& core = ws.silhouette.core;
    core = Box{std::max(1, u.x0 + u.width() / 5), std::max(1, u.y0 + 1), std::min(kWorkW - 1, u.x1 - u.width() / 5),
               std::min(kWorkH - 1, u.y1 - 1)};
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

}  // namespace

void find_person(Workspace& ws)
{
    block_mean(ws.lab, ws.lab_smooth);
    Band bands[kBands];
    for (int k = 0; k < kBands; ++k) background_band(ws.lab_smooth, ws.opaque, k, bands[k]);

    int opaque = 0, person = 0;
    for (int y = 0; y < kWorkH; y += 2) {
        const Band& band = bands[y / kBandRows];
        for (int x = 0; x < kWorkW; x += 2) {
            const int p = y * kWorkW + x;
            uint8_t is_person = 1;
            const uint8_t* px = ws.lab_smooth + 3 * p;
            for (int k = 0; k < band.n; ++k)
                if (dist2(px, band.clusters[k].centre) <= band.clusters[k].threshold2) {
                    is_person = 0;
                    break;
                }
            for (int q : {p, p + 1, p + kWorkW, p + kWorkW + 1}) {
                const uint8_t m = is_person & ws.opaque[q];
                ws.mask[q] = m;
                person += m;
                opaque += ws.opaque[q];
            }
        }
    }

    // Closing first fills the thin seams where a pattern's blended edges
    // match the background; opening then removes isolated specks.
    morph3(ws.mask, ws.scratch, ws.clothing, true);
    morph3(ws.clothing, ws.scratch, ws.mask, false);
    morph3(ws.mask, ws.scratch, ws.clothing, false);
    morph3(ws.clothing, ws.scratch, ws.mask, true);

    // The person's extent: the columns around the fullest one, then the rows
    // within those columns around the fullest row.
    int cols[kWorkW] = {}, rows[kWorkH] = {};
    for (int y = 0; y < kWorkH; ++y)
        for (int x = 0; x < kWorkW; ++x) cols[x] += ws.mask[y * kWorkW + x];
    Box box{0, 0, kWorkW, kWorkH};
    const int peak_col = argmax(cols, kWorkW);
    extent(cols, kWorkW, peak_col, std::max(2, cols[peak_col] / 12), 2, &box.x0, &box.x1);
    for (int y = 0; y < kWorkH; ++y)
        for (int x = box.x0; x < box.x1; ++x) rows[y] += ws.mask[y * kWorkW + x];
    const int peak_row = argmax(rows, kWorkH);
    extent(rows, kWorkH, peak_row, 1, 3, &box.y0, &box.y1);

    int inside = 0;
    for (int y = 0; y < kWorkH; ++y)
        for (int x = 0; x < kWorkW; ++x) {
            uint8_t& m = ws.mask[y * kWorkW + x];
            if (x < box.x0 || x >= box.x1 || y < box.y0 || y >= box.y1) m = 0;
            inside += m;
        }

    // The mask is trusted when it found a person-sized region that is neither
    // nearly empty nor nearly everything (the background model failed).
    Silhouette& s = ws.silhouette;
    s.reliable = cols[peak_col] > 0 && box.height() * 100 >= 45 * kWorkH && box.width() * 100 >= 12 * kWorkW &&
                 inside * 100 >= 5 * kWorkPixels && person * 100 <= 85 * std::max(1, opaque);
    if (s.reliable) {
        s.person = box;
        s.upper = locate_upper_body(ws.mask, box);
        // The upper body must be mostly person: when the garment matched the
        // background (arms touching the border carry its colour into the
        // model), only its outline is left.
        int filled = 0;
        for (int y = s.upper.y0; y < s.upper.y1; ++y)
            for (int x = s.upper.x0; x < s.upper.x1; ++x) filled += ws.mask[y * kWorkW + x];
        s.reliable = filled * 100 >= kMinUpperFillPct * std::max(1, s.upper.width() * s.upper.height());
    }
    if (!s.reliable) {
        // Fall back on where the upper body of a centred, full-height crop
        // lies, over every opaque pixel.
        s.person = Box{0, 0, kWorkW, kWorkH};
        s.upper = Box{kWorkW * 30 / 100, kWorkH * 22 / 100, kWorkW * 70 / 100, kWorkH * 47 / 100};
        std::memcpy(ws.mask, ws.opaque, sizeof(ws.mask));
    }
    collect_core(ws);
}

}  // namespace qvx
