// Upper-body colour, judged on the torso's clothing pixels (collect_core) in
// Lab after exposure normalisation.
//
// The rule:
//  1. The clothing pixels are split in two clusters (split along the
//     principal axis of their Lab values, then refined by 2-means).
//  2. "Several colours" (3) when the texture is not a motif (motifs are spots
//     on a ground, which keeps its colour), both clusters hold a substantial
//     share of the pixels (20%), the smaller one lies across the torso (a
//     fair share of 40% of its columns) or as a wide centred panel (a shirt
//     under an open jacket; see spread_across), and they are clearly
//     distinct colours: at least 30 apart in Lab
//     (20 under stripes or checks, whose two inks blur into each other at
//     the working copy's size), and not light and dark shades of one colour. Two shades are two
//     clusters of the same kind (both neutral, or both chromatic with hues
//     within 30 degrees) whose lightness ratio (L* + 16) is below 1.9, which
//     shading cannot exceed, and whose darker one is not clearly more
//     saturated (shade lowers chroma with lightness): white against shaded
//     white, red against dark red, but not red against pink. Under stripes or
//     checks two neutrals are never shades: shading draws no repeat, so they
//     are black, grey or white printed side by side; nor are two colours that
//     rule 4 names differently (black and red checks).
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
// (rule 2 judged it a shade or not spread across the torso), halved when the
// person mask is not trusted.
// Fewer than kMinPixels clothing pixels: not determined (4, score 0).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "workspace.h"

namespace qvx {

namespace {

const int kMinPixels = 24;
const float kMinShare = 0.2f;
const int kMinColumnPct = 40;
const int kMinColumnSharePct = 30;
const int kPatternMotif = 1;
const int kPatternStripes = 2;
const int kPatternChecks = 3;
const float kMinDistinct = 30.0f;
const float kMinDistinctPrinted = 20.0f;
const float kShadeRatio = 1.9f;
const float kShadeHueDeg = 30.0f;
const float kUnreliableFactor = 0.5f;
const float kDoubtFactor = 0.6f;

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

bool is_neutral(const Lab& c) { return c.chroma() < 12; }

// Light and dark of one colour, by rule 2. printed: the texture is stripes or
// checks, a repeat that shading does not draw, so two neutrals there are
// black, grey or white printed side by side, never one neutral in shade.
bool shades_of_one_colour(const Lab& p, const Lab& q, bool printed)
{
    const float lo = std::min(p.l, q.l) + 16, hi = std::max(p.l, q.l) + 16;
    if (hi > kShadeRatio * lo) return false;
    const Lab& dark = p.l < q.l ? p : q;
    const Lab& bright = p.l < q.l ? q : p;
    if (dark.chroma() > 1.25f * bright.chroma() + 6) return false;
    if (is_neutral(p) && is_neutral(q)) return !printed;
    if (is_neutral(p) || is_neutral(q)) return false;
    float dh = std::fabs(std::atan2(p.b, p.a) - std::atan2(q.b, q.a)) * 57.29578f;
    if (dh > 180) dh = 360 - dh;
    return dh <= kShadeHueDeg;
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
    for (int i = 0; i < s.n; ++i) {
        const int p = ws.samples[i];
        const uint8_t* a = ws.lab + 3 * p;
        std::memcpy(s.v[i], a, 3);
        s.x[i] = static_cast<uint8_t>(p % kWorkW);
    }
}

// Two clusters of the samples: split on the principal axis through the
// mean, then two rounds of 2-means (the split settles by then on a garment
// of one or two colours). Integer sums, so deterministic.
void two_means(Samples& s, Lab centre[2], int count[2])
{
    const int n = s.n;
    int32_t sum[3] = {}, sq[3][3] = {};  // 255 * 255 * kWorkPixels fits
    for (int i = 0; i < n; ++i)
        for (int r = 0; r < 3; ++r) {
            sum[r] += s.v[i][r];
            for (int k = r; k < 3; ++k) sq[r][k] += s.v[i][r] * s.v[i][k];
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
    // Each pass assigns every sample to a side of a plane and sums one
    // side: first the plane through the mean across the principal axis, then
    // the plane halfway between the two centres (nearer centre, one dot
    // product per sample).
    float w[3] = {static_cast<float>(axis[0]), static_cast<float>(axis[1]), static_cast<float>(axis[2])};
    float th = static_cast<float>(mean[0] * axis[0] + mean[1] * axis[1] + mean[2] * axis[2]);
    for (int round = 0; round < 3; ++round) {
        int ones[3] = {};
        int k1 = 0;
        for (int i = 0; i < n; ++i) {
            const int k = s.v[i][0] * w[0] + s.v[i][1] * w[1] + s.v[i][2] * w[2] > th;
            s.cluster[i] = static_cast<uint8_t>(k);
            k1 += k;
            for (int c = 0; c < 3; ++c) ones[c] += k * s.v[i][c];
        }
        count[1] = k1;
        count[0] = n - k1;
        float c4[2][3];
        for (int c = 0; c < 3; ++c) {
            c4[1][c] = k1 ? static_cast<float>(ones[c]) / k1 : static_cast<float>(mean[c]);
            c4[0][c] = n - k1 ? static_cast<float>(sum[c] - ones[c]) / (n - k1) : static_cast<float>(mean[c]);
        }
        for (int k = 0; k < 2; ++k) centre[k] = Lab{c4[k][0], c4[k][1] - 128.0f, c4[k][2] - 128.0f};
        th = 0;
        for (int c = 0; c < 3; ++c) {
            w[c] = c4[1][c] - c4[0][c];
            th += 0.5f * (c4[1][c] * c4[1][c] - c4[0][c] * c4[0][c]);
        }
    }
}

// Whether cluster k is a second colour of the garment rather than something
// lying on it (a strap, hair, a hand, background at one side): it takes a
// fair share (kMinColumnSharePct) of enough of the torso's columns
// (kMinColumnPct), or it is a centred panel, as a shirt is under a jacket
// open wide: the columns where it takes that share form one run, at least a
// quarter of the columns wide (a narrow opening or a gap between the legs
// is a detail), that leaves at least a sixth of them to the other colour
// on each side. (Hands held in front lie below the torso's rows.) Only the
// smaller colour in the centre counts: two flanks of it could be bare arms
// at both sides of a T-shirt.
bool spread_across(const Samples& s, int k)
{
    int total[kWorkW] = {}, mine[kWorkW] = {};
    for (int i = 0; i < s.n; ++i) {
        ++total[s.x[i]];
        mine[s.x[i]] += s.cluster[i] == k;
    }
    int columns = 0, covered = 0, first = -1, last = -1, runs = 0;
    bool in_run = false;
    for (int x = 0; x < kWorkW; ++x) {
        if (total[x] == 0) continue;
        const bool c = mine[x] * 100 >= kMinColumnSharePct * total[x];
        if (c) {
            if (first < 0) first = columns;
            last = columns;
            runs += !in_run;
            ++covered;
        }
        in_run = c;
        ++columns;
    }
    if (covered * 100 >= kMinColumnPct * columns) return true;
    return runs == 1 && 4 * covered >= columns && 6 * first >= columns && 6 * (columns - 1 - last) >= columns;
}

}  // namespace

Verdict classify_upper_colour(Workspace& ws, int pattern)
{
    if (ws.core_count < kMinPixels) return Verdict{kOther, 0.0f};
    Samples& samples = ws.colour;
    collect_samples(ws, samples);
    const int n = samples.n;
    const float reliability = ws.silhouette.reliable ? 1.0f : kUnreliableFactor;

    Lab centre[2];
    int count[2];
    two_means(samples, centre, count);
    const int big = count[1] > count[0] ? 1 : 0;
    const Lab& major = centre[big];
    const Lab& minor = centre[1 - big];
    const float minor_share = static_cast<float>(count[1 - big]) / n;
    const float apart = distance(major, minor);
    const bool printed = pattern == kPatternStripes || pattern == kPatternChecks;
    float ignored;
    const int major_class = colour_class(major, &ignored), minor_class = colour_class(minor, &ignored);
    const bool named_apart = major_class != minor_class && major_class != kOther && minor_class != kOther;
    const bool shades = !(printed && named_apart) && shades_of_one_colour(major, minor, printed);

    const float min_distinct = printed ? kMinDistinctPrinted : kMinDistinct;
    if (pattern != kPatternMotif && minor_share >= kMinShare && apart >= min_distinct && !shades &&
        spread_across(samples, 1 - big)) {
        const float share_margin = std::clamp((minor_share - kMinShare) / 0.2f, 0.0f, 1.0f);
        const float apart_margin = std::clamp((apart - min_distinct) / 40.0f, 0.0f, 1.0f);
        return Verdict{kSeveral, reliability * (0.5f + 0.25f * share_margin + 0.25f * apart_margin)};
    }

    const Lab* chosen = &major;
    if (shades && minor_share >= 0.3f && minor.l > major.l) chosen = &minor;
    float margin;
    const int cls = colour_class(*chosen, &margin);
    // Support: the share of pixels whose cluster agrees with the answer; the
    // other cluster agrees when it is a shade of the same colour or of the
    // same class.
    float other_margin;
    const Lab& other = chosen == &major ? minor : major;
    const bool agree = shades || colour_class(other, &other_margin) == cls;
    const float support = agree ? 1.0f : static_cast<float>(count[chosen == &major ? big : 1 - big]) / n;
    // A second colour that was substantial and distinct, but taken for a
    // shade or for something lying on the garment, leaves the answer in doubt.
    const float doubt = minor_share >= kMinShare && apart >= min_distinct ? kDoubtFactor : 1.0f;
    return Verdict{cls, reliability * doubt * support * (0.5f + 0.5f * margin)};
}

}  // namespace qvx
