// Upper-body colour, judged on the torso's clothing pixels (collect_core) in
// Lab after exposure normalisation.
//
// The rule:
//  1. The clothing pixels are split in two clusters (split along the
//     principal axis of their Lab values, then refined by 2-means).
//  2. "Several colours" (3) when both clusters hold a substantial share of
//     the pixels (20%; under motifs, which are spots on a ground that keeps
//     its colour, only large patches, as camouflage or a large print, whose
//     runs along the rows or down the columns, whichever are longer,
//     average kLargeRun pixels or more, covering 30%),
//     the smaller one lies across the torso (in
//     enough of its columns, alternating with the other across it, or as
//     the panels of an open jacket or the shirt between them; see
//     spread_across), and they are clearly distinct colours, not light and
//     dark shades of one colour. Under stripes or checks, whose two inks
//     blur into each other where they meet at the working copy's size, each
//     colour is its ink (the samples deepest in its cluster, see two_means),
//     otherwise its cluster's mean. A print's columns that hardly change
//     down the torso (a strap, hair) are left out first
//     (drop_lying_columns), so that a third colour lying on the print does
//     not stand for one of its inks.
//     Distinct: at least 30 apart in Lab (20 between inks).
//     Shades, on a plain garment (lighting): the same kind (both neutral,
//     or both chromatic with hues within 30 degrees and the darker keeping
//     at least half the brighter's saturation, chroma / (L* + 16), which
//     shading keeps), a lightness ratio (L* + 16) below 1.9, which shading
//     cannot exceed, and the darker not clearly more saturated (shade
//     lowers chroma with lightness): white against shaded white, red
//     against dark red, but not red against pink nor orange against taupe.
//     Shades, between inks (a repeat that lighting does not draw): tints of
//     one colour, as blue and light blue (hue within 35 degrees, see
//     tints_of_one_colour), or a lighter shade, as red and dark red (no
//     white mixed in: the two lie on one ray from Lab's black point, within
//     10 degrees, as shading scales L* + 16, a* and b* together; JPEG's
//     half-resolution chroma blends the hues of yellow and green stripes
//     towards one, but a blend of two hues leaves that ray, where a blend
//     of one hue stays on it); never two neutrals (black,
//     grey or white printed side by side), never a neutral and a colour,
//     never two inks that rule 4 names differently (black and red, red and
//     pink).
//     Motifs too: a second colour lying in patches enclosed by the first
//     both along the rows and down the columns (patches_both_ways), as spots
//     the texture rule did not see or a bag's strap crossing the chest, on a
//     garment it found plain (its pattern answer stays).
//     A distinct second colour that does not lie across the torso (bare
//     arms at its sides, a strap, hair or background at one side) is left
//     out, and the rest is split and judged once more: white and sky blue
//     stripes between dark arms are still two colours. Only a "several
//     colours" answer is taken from that second split.
//  3. Otherwise the garment has one colour: that of the larger cluster, or,
//     when the two are shades of one colour, of the brighter one if it holds
//     at least 30% (shading only darkens). A small motif never wins, so a
//     plain garment with small flowers keeps its ground colour.
//  4. That colour is black (0) when dark and neutral (L* < 35 and chroma < 16,
//     or L* < 22 and chroma < 28), white (1) when light and neutral (L* > 74,
//     chroma < 10), red (2) when saturated (chroma >= 28 and at least L*)
//     with a hue between -12 and 50 degrees and L* between 18 and 72, and
//     other (4) otherwise (grey, other hues, pink and other pastels, brown).
// The score is the answer's support (the share of pixels agreeing with it)
// times its margin inside its class (for other, its distance from the named
// colours), lowered when a substantial, distinct second colour was set aside
// (rule 2 judged it a shade or not spread across the torso), times the
// person mask's confidence (halved for the fallback box, lowered for a
// trusted mask that covers little of the upper body), and lowered for a
// small torso.
//  6. A garment the texture rule found plain (large patches leave few edges)
//     is a motif garment (pattern 1) when its second colour is distinct (30
//     apart, not a shade), holds kMinPatchShare (15%), makes runs along the
//     rows of kLargeRun pixels on average, and one colour lies in patches
//     enclosed by the other both along the rows and down the columns
//     (patches_both_ways), as camouflage or a large print does and colour
//     blocks or a jacket's panels do not. Rule 2 then treats it as motifs.
//  5. A greyscale image (no pixel carries chroma, see make_working_copy) is
//     judged by lightness alone: each colour's a* and b* are taken as 0, so
//     it is black, white or other (mid-grey), never red; two inks are
//     distinct 20 apart in L*, two colours of a plain garment 30 apart.
//     Its scores are lowered (kGreyFactor): there was less to go on.
//  7. A camera's colour cast tints a white garment (a warm or a cool white
//     balance lends it a chroma of 10 .. 20, which rule 4 calls other). The
//     cast is read from the background's near-grey surfaces (a grey wall,
//     a pavement): the median a* and b* of the border blocks the person
//     mask took as background whose chroma is under kNearGrey, when they
//     are at least a quarter of those blocks (otherwise the scene's own
//     colours cannot be told from a cast), each clamped to +-kMaxCast (a
//     residual cast; a tint beyond it is the surface's own). A colour that
//     rule 4 names other is white when, with that cast taken off as a
//     white balance would (each of R, G, B divided by the gain that makes
//     that grey neutral), it is white by rule 4. Only white is revised: a
//     cast moves a saturated colour (red) little against its bounds, and a
//     neutral dark one stays black. Limits: a cream garment in front of a
//     wall of the same tint reads white; a scene of coloured surfaces only
//     gives no cast; a cast that clipped a channel of the white (a strong
//     cool cast on a bright white) cannot be undone.
// Fewer than kMinPixels clothing pixels, or a torso that is mostly bare skin
// (skin.cpp): not determined (4, score 0).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <opencv2/imgproc.hpp>

#include "workspace.h"

namespace qvx {

namespace {

const int kMinPixels = 24;
const float kMinShare = 0.2f;
const float kMinMotifShare = 0.3f;
// A small motif (a flower, a dot) at the working copy's size is at most 4
// pixels across, blur included (on the drawn set, where motifs take 30% of
// the samples, their runs average at most 4.7 pixels either way); large
// patches are wider or taller.
const float kLargeRun = 5.0f;
const float kMinPatchShare = 0.15f;
const float kMinPatchRuns = 0.3f;
const int kMinColumnPct = 40;
const int kMinColumnSharePct = 30;
const int kMinColumnSteps = 8;
const int kPrintStep = 6;
const int kMinPrintRate = 16;  // of 64: a quarter of the steps
const int kMinLyingColumns = 6;
const int kPatternPlain = 0;
const int kPatternMotif = 1;
const int kPatternStripes = 2;
const int kPatternChecks = 3;
const float kMinDistinct = 30.0f;
const float kMinDistinctPrinted = 20.0f;
const float kShadeRatio = 1.9f;
const float kShadeHueDeg = 30.0f;
// Shading scales L* + 16, a* and b* together, so a shade lies on the ray
// from Lab's black point through its colour; JPEG, noise and the inks' blur
// turn it by a few degrees (on the drawn set at most 9 between the inks of
// red and dark red checks).
const float kShadeRayDeg = 10.0f;
// Mixing a colour with white drifts its hue in Lab, most of all for blue
// (light blue lies towards cyan of the blue it is a tint of).
const float kTintHueDeg = 35.0f;
const float kNeutralChroma = 12.0f;
// JPEG keeps colour at half resolution, so next to a saturated ink a white,
// grey or black one takes its tint while its lightness stays sharp.
const float kPrintedNeutralChroma = 16.0f;
const float kFullPixels = 500.0f;
const float kDoubtFactor = 0.6f;
// A residual cast of up to 15% in one channel's gain lends a grey surface a
// chroma of up to about 20 and shifts a* or b* by up to about 15.
const int kNearGrey = 15;  // chroma of a background block that may be grey under a cast
const int kMaxCast = 12;
const float kGreyFactor = 0.7f;

enum { kBlack = 0, kWhite = 1, kRed = 2, kSeveral = 3, kOther = 4 };

struct Lab {
    float l, a, b;
    float chroma() const { return std::sqrt(a * a + b * b); }
};

// How far c lies inside (> 0) or outside (< 0) each named colour of rule 4,
// in units of each bound's tolerance: the smallest slack of the bounds.
float black_slack(const Lab& c, float chroma)
{
    return std::max(std::min((35 - c.l) / 15, (16 - chroma) / 8), std::min((22 - c.l) / 10, (28 - chroma) / 8));
}

float white_slack(const Lab& c, float chroma) { return std::min((c.l - 74) / 12, (10 - chroma) / 5); }

float red_slack(const Lab& c, float chroma)
{
    const float hue = std::atan2(c.b, c.a) * 57.29578f;
    return std::min({(chroma - 28) / 20, (chroma - c.l) / 15, (hue + 12) / 15, (50 - hue) / 15, (c.l - 18) / 10,
                     (72 - c.l) / 10});
}

// The class of one colour by rule 4, and how far inside its class it lies
// (0 at a boundary, 1 well inside); for other (4), how far it lies from
// every named colour.
int colour_class(const Lab& c, float* margin)
{
    const float chroma = c.chroma();
    auto clamp01 = [](float v) { return std::clamp(v, 0.0f, 1.0f); };
    if ((c.l < 35 && chroma < 16) || (c.l < 22 && chroma < 28)) {
        *margin = clamp01(black_slack(c, chroma));
        return kBlack;
    }
    if (c.l > 74 && chroma < 10) {
        *margin = clamp01(white_slack(c, chroma));
        return kWhite;
    }
    // Hue between -12 and 50 degrees: a > 0, b >= -tan(12) a, b <= tan(50) a.
    // Saturated: chroma above L*, which pink (light, weak) and brown or rust
    // (dark, weak) stay below whatever the exposure, since both scale together.
    if (chroma >= 28 && chroma >= c.l && c.a > 0 && c.b >= -0.2126f * c.a && c.b <= 1.1918f * c.a && c.l >= 18 &&
        c.l <= 72) {
        *margin = clamp01(red_slack(c, chroma));
        return kRed;
    }
    *margin = clamp01(-std::max({black_slack(c, chroma), white_slack(c, chroma), red_slack(c, chroma)}));
    return kOther;
}

bool is_neutral(const Lab& c, float bound) { return c.chroma() < bound; }

float hue_difference_deg(const Lab& p, const Lab& q)
{
    float dh = std::fabs(std::atan2(p.b, p.a) - std::atan2(q.b, q.a)) * 57.29578f;
    return dh > 180 ? 360 - dh : dh;
}

// Light and dark of one colour in the light, by rule 2: a plain garment.
bool shades_in_light(const Lab& p, const Lab& q)
{
    const float lo = std::min(p.l, q.l) + 16, hi = std::max(p.l, q.l) + 16;
    if (hi > kShadeRatio * lo) return false;
    const Lab& dark = p.l < q.l ? p : q;
    const Lab& bright = p.l < q.l ? q : p;
    if (dark.chroma() > 1.25f * bright.chroma() + 6) return false;
    if (is_neutral(p, kNeutralChroma) && is_neutral(q, kNeutralChroma)) return true;
    if (is_neutral(p, kNeutralChroma) || is_neutral(q, kNeutralChroma)) return false;
    // Shading scales L* + 16, a* and b* together (Lab's cube root), so a
    // shade keeps its colour's saturation, chroma / (L* + 16); a darker
    // colour with under half the brighter's is a duller one (grey under
    // orange), not its shade.
    if (2 * dark.chroma() * (bright.l + 16) < bright.chroma() * (dark.l + 16)) return false;
    return hue_difference_deg(p, q) <= kShadeHueDeg;
}

// The angle between two colours seen from Lab's black point (L* = -16): 0
// for a colour and its shade.
float ray_angle_deg(const Lab& p, const Lab& q)
{
    const float dot = (p.l + 16) * (q.l + 16) + p.a * q.a + p.b * q.b;
    const float np = std::sqrt((p.l + 16) * (p.l + 16) + p.a * p.a + p.b * p.b);
    const float nq = std::sqrt((q.l + 16) * (q.l + 16) + q.a * q.a + q.b * q.b);
    return std::acos(std::clamp(dot / std::max(1e-6f, np * nq), -1.0f, 1.0f)) * 57.29578f;
}

// Two inks printed side by side (stripes or checks) that are tints of one
// colour, by rule 2: both chromatic, of one hue (within kTintHueDeg), and,
// when the lighter is the less saturated, paler by as much as it is lighter (a tint is the
// colour mixed with white: it loses chroma as it gains lightness, so
// t_chroma = 1 - C_light / C_dark is matched by a lightness gain of at least
// half of it, t_light = (L_light - L_dark) / (100 - L_dark)); a dull and a
// vivid ink of one lightness (grey and red) are two colours. A lighter ink
// that is not paler is a shade of the darker: within the light's ratio and
// on its shading ray (kShadeRayDeg), which JPEG's blend of two hues leaves
// (the blend loses chroma, most in the darker ink, and keeps the hues apart).
bool tints_of_one_colour(const Lab& p, const Lab& q)
{
    if (is_neutral(p, kPrintedNeutralChroma) || is_neutral(q, kPrintedNeutralChroma)) return false;
    if (hue_difference_deg(p, q) > kTintHueDeg) return false;
    const Lab& dark = p.l < q.l ? p : q;
    const Lab& light = p.l < q.l ? q : p;
    if (light.chroma() >= dark.chroma())
        return light.l + 16 <= kShadeRatio * (dark.l + 16) && ray_angle_deg(dark, light) <= kShadeRayDeg;
    const float t_chroma = 1 - light.chroma() / dark.chroma();
    const float t_light = (light.l - dark.l) / std::max(1.0f, 100 - dark.l);
    return t_light >= 0.5f * t_chroma;
}

float distance2(const Lab& p, const Lab& q)
{
    const float dl = p.l - q.l, da = p.a - q.a, db = p.b - q.b;
    return dl * dl + da * da + db * db;
}

float distance(const Lab& p, const Lab& q) { return std::sqrt(distance2(p, q)); }

using Samples = ColourSamples;

void collect_samples(const Workspace& ws, Samples& s)
{
    s.n = ws.core_count;
    const int32_t* at = ws.samples;
    int i = 0;
    uint8_t y_min = kWorkH - 1, y_max = 0;
#if CV_SIMD128
    // Columns and rows of 16 samples at once: offset & 63 and offset >> 6,
    // packed down to bytes (offsets are below kWorkPixels).
    static_assert(kWorkW == 64 && kWorkPixels <= 32767, "column and row by mask and shift, 16-bit packs");
    const cv::v_int32x4 column = cv::v_setall_s32(kWorkW - 1);
    cv::v_uint8x16 low = cv::v_setall_u8(y_min), high = cv::v_setall_u8(y_max);
    for (; i + 16 <= s.n; i += 16) {
        cv::v_int32x4 p[4];
        for (int k = 0; k < 4; ++k) p[k] = cv::v_load(at + i + 4 * k);
        cv::v_store(s.x + i, cv::v_pack_u(cv::v_pack(p[0] & column, p[1] & column), cv::v_pack(p[2] & column, p[3] & column)));
        const cv::v_uint8x16 y = cv::v_pack_u(cv::v_pack(cv::v_shr<6>(p[0]), cv::v_shr<6>(p[1])),
                                              cv::v_pack(cv::v_shr<6>(p[2]), cv::v_shr<6>(p[3])));
        cv::v_store(s.y + i, y);
        low = cv::v_min(low, y);
        high = cv::v_max(high, y);
    }
    y_min = cv::v_reduce_min(low);
    y_max = cv::v_reduce_max(high);
#endif
    for (; i < s.n; ++i) {
        const unsigned p = static_cast<unsigned>(at[i]);
        s.x[i] = static_cast<uint8_t>(p % kWorkW);
        s.y[i] = static_cast<uint8_t>(p / kWorkW);
        y_min = std::min(y_min, s.y[i]);
        y_max = std::max(y_max, s.y[i]);
    }
    s.y_min = y_min;
    s.y_max = y_max;
    std::memset(s.taken, 0, sizeof(s.taken));
    int k = 0;
#if CV_SIMD128
    // 16 samples at a time: each one's L*, a*, b* read as one 4-byte word of
    // the interleaved copy (the fourth byte is the next pixel's, or lab's
    // spare byte), the words then split into planes.
    for (; k + 16 <= s.n; k += 16) {
        uint32_t words[16];
        for (int j = 0; j < 16; ++j) {
            const int p = at[k + j];
            std::memcpy(&words[j], ws.lab + 3 * p, 4);
            s.taken[p] = 0xff;
        }
        cv::v_uint8x16 l, a, b, next;
        cv::v_load_deinterleave(reinterpret_cast<const uint8_t*>(words), l, a, b, next);
        cv::v_store(s.v[0] + k, l);
        cv::v_store(s.v[1] + k, a);
        cv::v_store(s.v[2] + k, b);
    }
#endif
    const uint8_t *l = ws.lab_planes[0], *a = ws.lab_planes[1], *b = ws.lab_planes[2];
    for (; k < s.n; ++k) {
        const int p = at[k];
        s.v[0][k] = l[p];
        s.v[1][k] = a[p];
        s.v[2][k] = b[p];
        s.taken[p] = 0xff;
    }
}

// Two clusters of the samples: split on the principal axis through the
// mean, then two rounds of 2-means (the split settles by then on a garment
// of one or two colours), and each cluster's ink. Integer sums and integer
// planes, so deterministic.
//
// Each cluster's ink is the mean of its samples lying beyond the centre
// that the last round started from, away from the other cluster. Blur
// mixes two inks where they meet, pulling both means towards each other;
// the samples deepest in each cluster keep the inks' own colours.
void two_means(Samples& s, Lab centre[2], Lab ink[2], int count[2])
{
    const int n = s.n;
    const uint8_t* v0 = s.v[0];
    const uint8_t* v1 = s.v[1];
    const uint8_t* v2 = s.v[2];
    int32_t sum[3] = {}, sq[3][3] = {};  // 255 * 255 * kWorkPixels fits
    int start = 0;
#if CV_SIMD128
    // 16 samples at a time in 16-bit lanes: the sums as a multiply-add of
    // the two halves' sum (at most 510) with ones, the products as
    // multiply-adds of pairs (at most 2 * 255 * 255) into 32-bit lanes.
    {
        const cv::v_int16x8 one = cv::v_setall_s16(1);
        cv::v_int32x4 vsum[3], vsq[3][3];
        for (int r = 0; r < 3; ++r) {
            vsum[r] = cv::v_setzero_s32();
            for (int k = r; k < 3; ++k) vsq[r][k] = cv::v_setzero_s32();
        }
        for (; start + 16 <= n; start += 16) {
            cv::v_uint16x8 lo[3], hi[3];
            for (int r = 0; r < 3; ++r) cv::v_expand(cv::v_load(s.v[r] + start), lo[r], hi[r]);
            cv::v_int16x8 a[3], b[3];
            for (int r = 0; r < 3; ++r) {
                a[r] = cv::v_reinterpret_as_s16(lo[r]);
                b[r] = cv::v_reinterpret_as_s16(hi[r]);
                vsum[r] += cv::v_dotprod(a[r] + b[r], one);
            }
            for (int r = 0; r < 3; ++r)
                for (int k = r; k < 3; ++k) vsq[r][k] += cv::v_dotprod(a[r], a[k]) + cv::v_dotprod(b[r], b[k]);
        }
        for (int r = 0; r < 3; ++r) {
            sum[r] = cv::v_reduce_sum(vsum[r]);
            for (int k = r; k < 3; ++k) sq[r][k] = cv::v_reduce_sum(vsq[r][k]);
        }
    }
#endif
    for (int r = 0; r < 3; ++r)
        for (int i = start; i < n; ++i) sum[r] += s.v[r][i];
    for (int r = 0; r < 3; ++r)
        for (int k = r; k < 3; ++k) {
            int32_t acc = 0;
            for (int i = start; i < n; ++i) acc += s.v[r][i] * s.v[k][i];
            sq[r][k] += acc;
        }
    double mean[3], cov[3][3];
    for (int r = 0; r < 3; ++r) mean[r] = static_cast<double>(sum[r]) / n;
    for (int r = 0; r < 3; ++r)
        for (int k = r; k < 3; ++k) cov[r][k] = cov[k][r] = static_cast<double>(sq[r][k]) - sum[r] * mean[k];
    double axis[3] = {1.0, 0.7, 0.4};
    for (int it = 0; it < 12; ++it) {
        double next[3] = {};
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k) next[r] += cov[r][k] * axis[k];
        const double len = std::sqrt(next[0] * next[0] + next[1] * next[1] + next[2] * next[2]);
        if (len < 1e-9) break;
        for (int r = 0; r < 3; ++r) axis[r] = next[r] / len;
    }
    // Each pass assigns every sample to a side of a plane, w . v > th, and
    // sums one side: first the plane through the mean across the principal
    // axis, then the plane halfway between the two centres (nearer centre).
    // The plane is held in integers: w scaled to at most 1024 (|v| < 442,
    // so w . v stays far inside 32 bits).
    double w[3] = {axis[0], axis[1], axis[2]};
    double th = mean[0] * axis[0] + mean[1] * axis[1] + mean[2] * axis[2];
    double c4[2][3] = {};
    for (int round = 0; round < 3; ++round) {
        const double top = std::max({std::fabs(w[0]), std::fabs(w[1]), std::fabs(w[2]), 1e-9});
        const double scale = 1024.0 / top;
        const int32_t w0 = static_cast<int32_t>(std::lround(w[0] * scale));
        const int32_t w1 = static_cast<int32_t>(std::lround(w[1] * scale));
        const int32_t w2 = static_cast<int32_t>(std::lround(w[2] * scale));
        const int32_t t = static_cast<int32_t>(std::lround(th * scale));
        // The last round also sums each cluster's samples beyond its
        // previous centre: depth w . v - th beyond w . c - th.
        const bool last = round == 2;
        int32_t deep1 = INT32_MAX, deep0 = INT32_MIN;
        if (last) {
            deep1 = static_cast<int32_t>(std::lround((c4[1][0] * w[0] + c4[1][1] * w[1] + c4[1][2] * w[2]) * scale));
            deep0 = static_cast<int32_t>(std::lround((c4[0][0] * w[0] + c4[0][1] * w[1] + c4[0][2] * w[2]) * scale));
        }
        int32_t ones[3] = {}, deep_sum[2][3] = {};
        int k1 = 0, deep_n[2] = {};
        // One pass over the samples; the ink sums only in the last round, so
        // that the earlier rounds' loop is the assignment alone.
        auto pass = [&](auto with_inks) {
            constexpr bool inks = decltype(with_inks)::value;
            int i = 0;
#if CV_SIMD128
            // 16 samples at a time. w . v in 32-bit lanes, 4 samples each:
            // w0 v0 + w1 v1 as a multiply-add of the interleaved pairs (v0,
            // v1), w2 v2 as one of (v2, 0) (|w| <= 1024 and v <= 255 fit 16
            // bits). The comparisons are packed to 16-bit masks, one lane per
            // sample, which select the values summed. The sums are held in
            // 16-bit lanes, at most 2 * 255 per lane per step, for up to
            // kSteps steps, then added up in 32 bits by a multiply-add with
            // ones.
            const int kSteps = 64;
            static_assert(kSteps * 2 * 255 <= 32767, "16-bit sums");
            // Lanes in memory order, so the pairs line up with the samples'
            // on any byte order.
            int16_t pair[8], third[8];
            for (int k = 0; k < 8; k += 2) {
                pair[k] = static_cast<int16_t>(w0);
                pair[k + 1] = static_cast<int16_t>(w1);
                third[k] = static_cast<int16_t>(w2);
                third[k + 1] = 0;
            }
            const cv::v_int16x8 w01 = cv::v_load(pair);
            const cv::v_int16x8 w2z = cv::v_load(third);
            // d >= deep1 as d > deep1 - 1 and d <= deep0 as deep0 + 1 > d: one
            // comparison each (deep0 and deep1 are far inside 32 bits when used).
            const cv::v_int32x4 tv = cv::v_setall_s32(t);
            const cv::v_int32x4 below1 = cv::v_setall_s32(inks ? deep1 - 1 : 0), above0 = cv::v_setall_s32(inks ? deep0 + 1 : 0);
            const cv::v_int16x8 one = cv::v_setall_s16(1), zero = cv::v_setzero_s16();
            const cv::v_int8x16 one8 = cv::v_setall_s8(1);
            auto add_up = [&](const cv::v_int16x8& v) { return cv::v_reduce_sum(cv::v_dotprod(v, one)); };
            while (i + 16 <= n) {
                cv::v_int16x8 k1v = zero, on[3] = {zero, zero, zero}, dn[2] = {zero, zero};
                cv::v_int16x8 ds[2][3] = {{zero, zero, zero}, {zero, zero, zero}};
                for (int step = 0; step < kSteps && i + 16 <= n; ++step, i += 16) {
                    cv::v_int16x8 a[2][3];  // [half][channel]
                    for (int ch = 0; ch < 3; ++ch) {
                        cv::v_uint16x8 lo, hi;
                        cv::v_expand(cv::v_load(s.v[ch] + i), lo, hi);
                        a[0][ch] = cv::v_reinterpret_as_s16(lo);
                        a[1][ch] = cv::v_reinterpret_as_s16(hi);
                    }
                    cv::v_int16x8 k[2], in1[2], in0[2];
                    for (int h = 0; h < 2; ++h) {
                        cv::v_int16x8 p01[2], p2[2];
                        cv::v_zip(a[h][0], a[h][1], p01[0], p01[1]);
                        cv::v_zip(a[h][2], zero, p2[0], p2[1]);
                        const cv::v_int32x4 d0 = cv::v_dotprod(p01[0], w01) + cv::v_dotprod(p2[0], w2z);
                        const cv::v_int32x4 d1 = cv::v_dotprod(p01[1], w01) + cv::v_dotprod(p2[1], w2z);
                        k[h] = cv::v_pack(d0 > tv, d1 > tv);  // all ones where true
                        if (inks) {
                            in1[h] = cv::v_pack(d0 > below1, d1 > below1);
                            in0[h] = cv::v_pack(above0 > d0, above0 > d1);
                        }
                    }
                    cv::v_store(s.cluster + i, cv::v_reinterpret_as_u8(cv::v_pack(k[0], k[1]) & one8));
                    for (int h = 0; h < 2; ++h) {
                        k1v -= k[h];
                        for (int ch = 0; ch < 3; ++ch) on[ch] += a[h][ch] & k[h];
                        if (inks) {
                            dn[1] -= in1[h];
                            dn[0] -= in0[h];
                            for (int ch = 0; ch < 3; ++ch) {
                                ds[1][ch] += a[h][ch] & in1[h];
                                ds[0][ch] += a[h][ch] & in0[h];
                            }
                        }
                    }
                }
                k1 += add_up(k1v);
                for (int ch = 0; ch < 3; ++ch) {
                    ones[ch] += add_up(on[ch]);
                    for (int side = 0; side < 2; ++side) deep_sum[side][ch] += add_up(ds[side][ch]);
                }
                for (int side = 0; side < 2; ++side) deep_n[side] += add_up(dn[side]);
            }
#endif
            for (; i < n; ++i) {
                const int32_t d = v0[i] * w0 + v1[i] * w1 + v2[i] * w2;
                const int k = d > t;
                s.cluster[i] = static_cast<uint8_t>(k);
                k1 += k;
                ones[0] += k * v0[i];
                ones[1] += k * v1[i];
                ones[2] += k * v2[i];
                if (inks) {
                    const int in1 = d >= deep1, in0 = d <= deep0;
                    deep_n[1] += in1;
                    deep_n[0] += in0;
                    deep_sum[1][0] += in1 * v0[i];
                    deep_sum[1][1] += in1 * v1[i];
                    deep_sum[1][2] += in1 * v2[i];
                    deep_sum[0][0] += in0 * v0[i];
                    deep_sum[0][1] += in0 * v1[i];
                    deep_sum[0][2] += in0 * v2[i];
                }
            }
        };
        if (last)
            pass(std::true_type{});
        else
            pass(std::false_type{});
        count[1] = k1;
        count[0] = n - k1;
        for (int c = 0; c < 3; ++c) {
            c4[1][c] = k1 ? static_cast<double>(ones[c]) / k1 : mean[c];
            c4[0][c] = n - k1 ? static_cast<double>(sum[c] - ones[c]) / (n - k1) : mean[c];
        }
        for (int k = 0; k < 2; ++k)
            centre[k] = Lab{static_cast<float>(c4[k][0]), static_cast<float>(c4[k][1] - 128),
                            static_cast<float>(c4[k][2] - 128)};
        if (last)
            for (int k = 0; k < 2; ++k) {
                if (deep_n[k] == 0) {
                    ink[k] = centre[k];
                    continue;
                }
                const float inv = 1.0f / deep_n[k];
                ink[k] = Lab{deep_sum[k][0] * inv, deep_sum[k][1] * inv - 128.0f, deep_sum[k][2] * inv - 128.0f};
            }
        th = 0;
        for (int c = 0; c < 3; ++c) {
            w[c] = c4[1][c] - c4[0][c];
            th += 0.5 * (c4[1][c] * c4[1][c] - c4[0][c] * c4[0][c]);
        }
    }
}

// Whether cluster k is a second colour of the garment rather than something
// lying on it (a strap, hair, a hand, background at one side). A column is
// the colour's when it takes a fair share (kMinColumnSharePct) of it. The
// colour lies across the torso when:
//  - it has enough of the torso's columns (kMinColumnPct);
//  - or its columns alternate with the other colour's in 3 or more runs
//    spanning two thirds of the torso (vertical stripes, checks): hair, a
//    hand or a strap make one or two runs;
//  - or it is a centred panel, as a shirt is under a jacket open wide: one
//    run, at least a quarter of the columns wide (a narrow opening or a gap
//    between the legs is a detail), leaving at least a sixth of them to the
//    other colour on each side (hands held in front lie below the torso's
//    rows);
//  - or it is the two panels of a jacket open wide over a shirt of the other
//    colour: two runs, one at each side of the torso, each at least an
//    eighth of its columns and together a third, with a quarter or more of
//    the columns between them. Bare arms at the sides of a T-shirt are
//    left out of the torso's columns (they cover few of the upper body's
//    rows) or cut off by its inset, so they do not reach this width.
bool spread_across(const Samples& s, int k)
{
    // Samples per column, and those of cluster 1 (cluster is 0 or 1).
    int total[kWorkW] = {}, ones[kWorkW] = {}, mine[kWorkW];
    for (int i = 0; i < s.n; ++i) {
        ++total[s.x[i]];
        ones[s.x[i]] += s.cluster[i];
    }
    for (int x = 0; x < kWorkW; ++x) mine[x] = k == 1 ? ones[x] : total[x] - ones[x];
    int columns = 0, covered = 0, first = -1, last = -1, runs = 0, first_run_end = -1;
    bool in_run = false;
    for (int x = 0; x < kWorkW; ++x) {
        if (total[x] == 0) continue;
        const bool c = mine[x] * 100 >= kMinColumnSharePct * total[x];
        if (c) {
            if (first < 0) first = columns;
            last = columns;
            runs += !in_run;
            ++covered;
        } else if (in_run && runs == 1) {
            first_run_end = columns;
        }
        in_run = c;
        ++columns;
    }
    if (covered * 100 >= kMinColumnPct * columns) return true;
    if (runs >= 3 && 3 * (last - first + 1) >= 2 * columns) return true;
    if (runs == 1) return 4 * covered >= columns && 6 * first >= columns && 6 * (columns - 1 - last) >= columns;
    if (runs != 2 || first != 0 || last != columns - 1) return false;
    const int left = first_run_end, right = covered - left;
    return 8 * left >= columns && 8 * right >= columns && 3 * covered >= columns && 4 * (columns - covered) >= columns;
}

// Keeps the samples i for which keep(i) holds, in their order (their
// values, columns and rows; clusters are found again after).
template <class Keep>
void keep_samples(Samples& s, Keep keep)
{
    int kept = 0;
    for (int i = 0; i < s.n; ++i) {
        if (!keep(i)) continue;
        for (int c = 0; c < 3; ++c) s.v[c][kept] = s.v[c][i];
        s.x[kept] = s.x[i];
        s.y[kept++] = s.y[i];
    }
    s.n = kept;
}

// Under stripes or checks, columns whose lightness hardly changes from row
// to row are something lying on the garment (a backpack's or a bag's strap,
// hair, a bare arm), not its print, whose inks alternate down every column:
// when they are a minority among columns that alternate (under a third of
// the columns, changing at under a third of the columns' median rate, which
// is at least a quarter of the steps), their samples and those of the
// columns beside them, which the strap's edge blurs, are left out, so that
// the strap's colour does not stand for one of the inks. Vertical stripes
// change along the rows, not down the columns, so nothing is left out there.
bool drop_lying_columns(Samples& s, const uint8_t* lightness)
{
    // Row by row, 16 columns at a time: a step is a column with a sample in
    // the row and in the row above (taken), which changes when their
    // lightness differs by kPrintStep or more. Counted in 8-bit lanes (at
    // most kWorkH rows) by subtracting the all-ones masks (modulo 256: the
    // operators saturate).
    static_assert(kWorkW % 16 == 0 && kWorkH < 256, "16-column chunks, 8-bit counts");
    const int kChunks = kWorkW / 16;
    const cv::v_uint8x16 zero = cv::v_setzero_u8(), min_step = cv::v_setall_u8(kPrintStep);
    cv::v_uint8x16 vchange[kChunks], vsteps[kChunks], vtotal[kChunks], taken_above[kChunks];
    for (int c = 0; c < kChunks; ++c) vchange[c] = vsteps[c] = vtotal[c] = taken_above[c] = zero;
    for (int y = s.y_min; y <= s.y_max; ++y)
        for (int c = 0; c < kChunks; ++c) {
            const int p = y * kWorkW + 16 * c;
            const cv::v_uint8x16 taken = cv::v_load(s.taken + p);
            const cv::v_uint8x16 both = taken & taken_above[c];
            taken_above[c] = taken;
            vtotal[c] = cv::v_sub_wrap(vtotal[c], taken);
            if (y == 0) continue;  // nothing above (taken_above is zero)
            const cv::v_uint8x16 big = cv::v_absdiff(cv::v_load(lightness + p), cv::v_load(lightness + p - kWorkW)) >= min_step;
            vsteps[c] = cv::v_sub_wrap(vsteps[c], both);
            vchange[c] = cv::v_sub_wrap(vchange[c], both & big);
        }
    uint8_t change[kWorkW], steps[kWorkW], total[kWorkW];
    for (int c = 0; c < kChunks; ++c) {
        cv::v_store(change + 16 * c, vchange[c]);
        cv::v_store(steps + 16 * c, vsteps[c]);
        cv::v_store(total + 16 * c, vtotal[c]);
    }
    // Share of steps that change (by kPrintStep or more, well above JPEG's
    // noise), in 64ths, per column with enough steps.
    int rate[kWorkW], sorted[kWorkW], columns = 0;
    for (int x = 0; x < kWorkW; ++x) {
        rate[x] = steps[x] >= kMinColumnSteps ? 64 * change[x] / steps[x] : -1;
        if (rate[x] >= 0) sorted[columns++] = rate[x];
    }
    if (columns < kMinLyingColumns) return false;
    std::nth_element(sorted, sorted + columns / 2, sorted + columns);
    const int median = sorted[columns / 2];
    if (median < kMinPrintRate) return false;
    bool lying[kWorkW] = {};
    int flat = 0;
    for (int x = 0; x < kWorkW; ++x)
        if (rate[x] >= 0 && 3 * rate[x] < median) {
            lying[x] = true;
            ++flat;
        }
    if (flat == 0 || 3 * flat >= columns) return false;
    bool drop[kWorkW] = {};
    for (int x = 0; x < kWorkW; ++x)
        drop[x] = lying[x] || (x > 0 && lying[x - 1]) || (x + 1 < kWorkW && lying[x + 1]);
    int left = 0;
    for (int x = 0; x < kWorkW; ++x) left += drop[x] ? 0 : total[x];
    if (left < kMinPixels) return false;
    keep_samples(s, [&](int i) { return !drop[s.x[i]]; });
    return true;
}

// The mean length of cluster k's runs along the rows (samples side by
// side in one row, in the same cluster): spots a few pixels wide make short
// runs, large patches long ones.
float mean_run(const Samples& s, int k)
{
    int pixels = 0, runs = 0;
    for (int i = 0; i < s.n; ++i) {
        if (s.cluster[i] != k) continue;
        ++pixels;
        const bool continues = i > 0 && s.cluster[i - 1] == k && s.y[i - 1] == s.y[i] && s.x[i - 1] + 1 == s.x[i];
        runs += !continues;
    }
    return runs ? static_cast<float>(pixels) / runs : 0.0f;
}

// The mean length of cluster k's runs down the columns.
float mean_run_down(const Samples& s, int k)
{
    int last_y[kWorkW];
    uint8_t last_c[kWorkW] = {};
    std::fill(last_y, last_y + kWorkW, -2);
    int pixels = 0, runs = 0;
    for (int i = 0; i < s.n; ++i) {
        const int x = s.x[i], y = s.y[i];
        if (s.cluster[i] == k) {
            ++pixels;
            runs += !(last_y[x] == y - 1 && last_c[x] == k);
        }
        last_y[x] = y;
        last_c[x] = s.cluster[i];
    }
    return runs ? static_cast<float>(pixels) / runs : 0.0f;
}

// The size of cluster k's patches: the mean length of its runs along the
// rows or down the columns, whichever is longer (a patch may be elongated
// either way).
float patch_run(const Samples& s, int k) { return std::max(mean_run(s, k), mean_run_down(s, k)); }

// Whether cluster k makes patches: runs of it enclosed by the other cluster
// on both sides, along the rows and down the columns, at least
// kMinPatchRuns per row and per column on average. Patches are enclosed both
// ways; colour blocks reach the torso's side or its top or bottom, a
// jacket's panels its sides, a shirt between them its top and bottom.
bool patches_both_ways(const Samples& s, int k)
{
    // Per column: the row and cluster of its last sample, and whether a run
    // of k in it began after a sample of the other cluster.
    int last_y[kWorkW];
    uint8_t last_c[kWorkW], opened[kWorkW] = {};
    bool seen[kWorkW] = {};
    std::fill(last_y, last_y + kWorkW, -2);
    int row_runs = 0, col_runs = 0, rows = 0, columns = 0;
    bool row_open = false;
    for (int i = 0; i < s.n; ++i) {
        const int x = s.x[i], y = s.y[i], c = s.cluster[i];
        const bool joined = i > 0 && s.y[i - 1] == y && s.x[i - 1] + 1 == x;
        if (i == 0 || s.y[i - 1] != y) ++rows;
        if (!joined) row_open = false;
        else if (s.cluster[i - 1] != k && c == k) row_open = true;
        else if (s.cluster[i - 1] == k && c != k && row_open) {
            ++row_runs;
            row_open = false;
        }
        if (!seen[x]) {
            seen[x] = true;
            ++columns;
        }
        if (last_y[x] != y - 1) opened[x] = 0;
        else if (last_c[x] != k && c == k) opened[x] = 1;
        else if (last_c[x] == k && c != k && opened[x]) {
            ++col_runs;
            opened[x] = 0;
        }
        last_y[x] = y;
        last_c[x] = static_cast<uint8_t>(c);
    }
    return rows > 0 && columns > 0 && row_runs >= kMinPatchRuns * rows && col_runs >= kMinPatchRuns * columns;
}

// Rule 7: the scene's grey as the camera saw it (L*, a*, b*): the median
// a* and b* and the mean L* of the background's near-grey border blocks,
// with a* and b* clamped to +-kMaxCast; false when they are too few to tell.
bool scene_grey(const BlockGrid& g, Lab* grey_seen)
{
    int a[kBlocks], b[kBlocks], grey = 0, background = 0, sum_l = 0;
    for_each_border_block([&](int k) {
        if (!g.accepted[k]) return;
        ++background;
        const int da = g.lab[1][k] - 128, db = g.lab[2][k] - 128;
        if (da * da + db * db >= kNearGrey * kNearGrey) return;
        sum_l += g.lab[0][k];
        a[grey] = da;
        b[grey++] = db;
    });
    if (grey == 0 || 4 * grey < background) return false;
    std::nth_element(a, a + grey / 2, a + grey);
    std::nth_element(b, b + grey / 2, b + grey);
    *grey_seen = Lab{static_cast<float>(sum_l) / grey, static_cast<float>(std::clamp(a[grey / 2], -kMaxCast, kMaxCast)),
                     static_cast<float>(std::clamp(b[grey / 2], -kMaxCast, kMaxCast))};
    return true;
}

// Rule 7: c with the cast taken off as a camera's white balance would: each
// of R, G, B divided by the gain that turns the scene's grey as seen into a
// grey of its mean (a diagonal correction, in linear-ish 8-bit values).
Lab without_cast(const Lab& c, const Lab& grey_seen)
{
    // Two pixels in buffers of their own, so that no call allocates.
    float lab[6] = {c.l, c.a, c.b, grey_seen.l, grey_seen.a, grey_seen.b}, bgr[6], out[3];
    cv::Mat lab_px(1, 2, CV_32FC3, lab), bgr_px(1, 2, CV_32FC3, bgr), out_px(1, 1, CV_32FC3, out);
    cv::cvtColor(lab_px, bgr_px, cv::COLOR_Lab2BGR);
    const float mean = (bgr[3] + bgr[4] + bgr[5]) / 3;
    for (int ch = 0; ch < 3; ++ch) bgr[ch] = std::min(1.0f, bgr[ch] * mean / std::max(1e-3f, bgr[3 + ch]));
    cv::cvtColor(bgr_px.colRange(0, 1), out_px, cv::COLOR_BGR2Lab);
    return Lab{out[0], out[1], out[2]};
}

// The samples split in two colours, and how rule 2 sees the pair.
struct Split {
    Lab centre[2], ink[2];
    int count[2];
    int big;            // the cluster of more samples
    float minor_share;  // the other's share of the samples
    float apart;        // between the colours judged (inks under a print)
    bool shades;        // the pair are shades (or tints) of one colour
    const Lab& major() const { return centre[big]; }
    const Lab& minor() const { return centre[1 - big]; }
};

void split_in_two(Samples& s, bool printed, bool grey, Split& p)
{
    two_means(s, p.centre, p.ink, p.count);
    if (grey)
        // Rule 5: lightness alone.
        for (Lab* c : {&p.centre[0], &p.centre[1], &p.ink[0], &p.ink[1]}) c->a = c->b = 0;
    p.big = p.count[1] > p.count[0] ? 1 : 0;
    p.minor_share = static_cast<float>(p.count[1 - p.big]) / s.n;
    // Under stripes or checks the two colours are judged by their inks.
    const Lab& first = printed ? p.ink[p.big] : p.major();
    const Lab& second = printed ? p.ink[1 - p.big] : p.minor();
    p.apart = distance(first, second);
    float ignored;
    const bool named_apart = colour_class(first, &ignored) != colour_class(second, &ignored);
    p.shades = printed ? !named_apart && tints_of_one_colour(first, second) : shades_in_light(first, second);
}

// Rule 2's "several colours" test of a split, and the verdict's score.
// motif() tells whether the second colour is judged as motifs, across()
// whether it lies across the torso; both are asked only when the cheaper
// tests pass.
template <class Motif, class Across>
bool several_colours(const Samples& s, const Split& p, Motif motif, Across across, float min_distinct, float reliability,
                     Verdict* out)
{
    if (p.minor_share < kMinShare || p.apart < min_distinct || p.shades) return false;
    const bool spots = motif();
    const float min_share = spots ? kMinMotifShare : kMinShare;
    const int k = 1 - p.big;
    if (p.minor_share < min_share || (spots && patch_run(s, k) < kLargeRun) || !across()) return false;
    const float share_margin = std::clamp((p.minor_share - min_share) / 0.2f, 0.0f, 1.0f);
    const float apart_margin = std::clamp((p.apart - min_distinct) / 40.0f, 0.0f, 1.0f);
    *out = Verdict{kSeveral, reliability * (0.5f + 0.25f * share_margin + 0.25f * apart_margin)};
    return true;
}

}  // namespace

Verdict classify_upper_colour(Workspace& ws, Verdict& pattern_verdict)
{
    int pattern = pattern_verdict.index;
    if (ws.core_count < kMinPixels || ws.mostly_skin) return Verdict{kOther, 0.0f};
    Samples& samples = ws.colour;
    collect_samples(ws, samples);
    // The mask's confidence (person_mask.cpp), and the torso's size: the
    // estimate's error shrinks as the square root of the pixels behind it,
    // so under kFullPixels (a torso of about 20 x 25 pixels) it is less sure.
    const float reliability = ws.silhouette.confidence * (ws.grey ? kGreyFactor : 1.0f) *
                              std::sqrt(std::min(1.0f, static_cast<float>(samples.n) / kFullPixels));

    const bool printed = pattern == kPatternStripes || pattern == kPatternChecks;
    Split split;
    split_in_two(samples, printed, ws.grey, split);
    if (printed && drop_lying_columns(samples, ws.lab_planes[0])) split_in_two(samples, printed, ws.grey, split);
    const int n = samples.n;
    const int big = split.big;
    const Lab& major = split.major();
    const Lab& minor = split.minor();
    const float minor_share = split.minor_share;
    const float apart = split.apart;
    const bool shades = split.shades;
    const float min_distinct = printed ? kMinDistinctPrinted : kMinDistinct;
    // Rule 6: large patches that the texture took for a plain garment.
    if (pattern == kPatternPlain && minor_share >= kMinPatchShare && apart >= kMinDistinct && !shades &&
        mean_run(samples, 1 - big) >= kLargeRun && patches_both_ways(samples, 1 - big)) {
        pattern = kPatternMotif;
        pattern_verdict = Verdict{kPatternMotif, reliability * 0.5f};
    }
    // Motifs are spots on a ground, which keeps its colour, unless they are
    // large patches covering a substantial share (kMinMotifShare). A second
    // colour in patches enclosed both ways lies on a ground too, whatever
    // the texture rule found (blur leaves small spots few edges); only the
    // colour takes it so, the pattern's answer stays.
    // Both are found once, on this split, when first asked.
    int motif_seen = -1, across_seen = -1;
    auto motif = [&] {
        if (motif_seen < 0)
            motif_seen = pattern == kPatternMotif || (pattern == kPatternPlain && patches_both_ways(samples, 1 - big));
        return motif_seen == 1;
    };
    auto across = [&] {
        if (across_seen < 0) across_seen = spread_across(samples, 1 - big);
        return across_seen == 1;
    };
    Verdict verdict;
    if (several_colours(samples, split, motif, across, min_distinct, reliability, &verdict)) return verdict;
    // A distinct second colour lying on the garment, not across it (bare
    // arms at its sides, a strap, hair, background at one side), may hide
    // the garment's own two colours in the other cluster: that is split once
    // more.
    if (apart >= min_distinct && !shades && n - split.count[1 - big] >= kMinPixels && !across()) {
        const bool spots = motif();
        keep_samples(samples, [&](int i) { return samples.cluster[i] == big; });
        Split rest;
        split_in_two(samples, printed, ws.grey, rest);
        if (several_colours(samples, rest, [&] { return spots; }, [&] { return spread_across(samples, 1 - rest.big); },
                            min_distinct, reliability, &verdict))
            return verdict;
    }

    const Lab* chosen = &major;
    if (shades && minor_share >= 0.3f && minor.l > major.l) chosen = &minor;
    float margin;
    int cls = colour_class(*chosen, &margin);
    if (cls == kOther && !ws.grey) {
        // Rule 7: white under the camera's cast.
        Lab grey_seen;
        float white_margin;
        if (scene_grey(ws.grid, &grey_seen) && colour_class(without_cast(*chosen, grey_seen), &white_margin) == kWhite) {
            cls = kWhite;
            margin = white_margin;
        }
    }
    // Support: the share of pixels whose cluster agrees with the answer; the
    // other cluster agrees when it is a shade of the same colour or of the
    // same class.
    float other_margin;
    const Lab& other = chosen == &major ? minor : major;
    const bool agree = shades || colour_class(other, &other_margin) == cls;
    const float support = agree ? 1.0f : static_cast<float>(split.count[chosen == &major ? big : 1 - big]) / n;
    // A second colour that was substantial and distinct, but taken for a
    // shade or for something lying on the garment, leaves the answer in doubt.
    const float doubt = minor_share >= kMinShare && apart >= min_distinct ? kDoubtFactor : 1.0f;
    return Verdict{cls, reliability * doubt * support * (0.5f + 0.5f * margin)};
}

}  // namespace qvx
