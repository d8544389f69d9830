// Bare skin in the torso (arms held against it, hands, a neck or a face
// reaching into its rows, a deep neckline) is not clothing: it is left out of
// the samples that the colour and pattern rules judge.
//
// The rule:
//  1. Skin's colour, in any light: chromatic, reddish and of a yellow-red
//     hue, never saturated as a dyed garment is: a* >= 3, chroma 6 .. 48,
//     chroma at most 0.75 (L* + 16) (a red or an orange garment is more
//     saturated), hue 20 .. 80 degrees, L* 15 .. 94.
//  2. The face tells this person's skin in this light: the person pixels
//     of the head's lower part (from 45% of the way between the person's top
//     and the upper body's top, to two rows above the upper body; over the
//     middle third of the torso's columns) that have skin's colour. When there are at least
//     kMinFacePixels of them, making at least 30% of the zone (a face, not
//     hair or a hood), their mean is the reference, and a torso pixel is
//     skin when it has skin's colour and lies within 10 of the reference in
//     a* and b* and within -20 .. +12 of it in L* (arms are shaded a little
//     more than the face). Without a face (seen from behind, a hood, a low
//     crop) nothing is left out: a tan or brown garment has skin's colour.
//     The reference is kept (ws.skin_ref) for the pattern rule's garment
//     region beyond the torso, unless the torso turns out to be a garment
//     of the skin's colour (rule 4).
//  3. A greyscale image has no chroma: the face gives a lightness (the
//     median of the zone's person pixels), and torso pixels within 8 of it
//     in L* are skin, unless the torso's median lies within 12 of it too (a
//     garment of the skin's grey cannot be told from skin) or such pixels
//     make half the torso.
//  4. Skin is a region, not a line: skin pixels without skin all round them
//     (the blend between two inks of a print, or between cloth and the
//     background, can take skin's colour for a pixel or two) are not skin
//     (a 3 x 3 opening). The region is looked for over the torso and
//     kSkinReach columns and two rows round it, among the person's pixels,
//     so that an arm whose edge the torso's columns cut to a sliver is
//     seen whole (rule 2's colour; in a grey image the torso only). What is left, and its 8 neighbours (the blurred seam
//     between skin and cloth, neither colour), is left out. When under 40%
//     of the torso would remain, the torso is mostly skin's colour: when the
//     face is clear (60% of its zone has skin's colour) and the image has
//     colour, it is mostly skin (a bare chest, a sleeveless top seen from
//     the side) and its colour is not determined; otherwise it is a garment
//     of the skin's colour (or grey) and nothing is left out. Between 40%
//     and 60% of the torso is more than bare arms, hands and a neck
//     show: parts of a garment of the skin's colour (a jacket's panels over
//     a shirt), and nothing is left out either.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "bit_rows.h"
#include "workspace.h"

namespace qvx {

namespace {

const int kMinFacePixels = 10;
const int kMinFacePct = 30;
const int kClearFacePct = 60;
const int kGreyNear = 8;
const int kGreyGarment = 12;
const int kMaxGreySkinPct = 50;
const int kMinClothPct = 40;
const int kMaxSkinPct = 40;
const int kSkinReach = 3;  // columns beyond the torso's on each side where skin is looked for

// Rule 1, on the stored planes (L* 0 .. 100, a* + 128, b* + 128), through
// the table make_skin_table fills.
inline bool skin_colour(const Tables& t, int l, int a8, int b8) { return l >= t.skin_min_l[a8][b8] && l <= 94; }

}  // namespace

void make_skin_table(Tables& t)
{
    for (int a8 = 0; a8 < 256; ++a8)
        for (int b8 = 0; b8 < 256; ++b8) {
            const int a = a8 - 128, b = b8 - 128, c2 = a * a + b * b;
            // a* >= 3, chroma 6 .. 48, hue 20 .. 80 degrees (tan(20) a* <=
            // b* <= tan(80) a*), and chroma <= 0.75 (L* + 16), which holds
            // from L* = 4/3 chroma - 16 up; never below L* 15.
            const bool can = a >= 3 && c2 >= 6 * 6 && c2 <= 48 * 48 && 10000 * b >= 3640 * a && 10000 * b <= 56713 * a;
            int min_l = 255;
            if (can) {
                min_l = 15;
                while (min_l <= 100 && 16 * c2 > 9 * (min_l + 16) * (min_l + 16)) ++min_l;
            }
            t.skin_min_l[a8][b8] = static_cast<uint8_t>(std::min(min_l, 255));
        }
}

void leave_out_skin(const Tables& t, Workspace& ws)
{
    ws.skin_left_out = 0;
    ws.mostly_skin = false;
    ws.skin_known = false;
    const int n = ws.core_count;
    if (n == 0) return;
    const Silhouette& s = ws.silhouette;
    const uint8_t *L = ws.lab_planes[0], *A = ws.lab_planes[1], *B = ws.lab_planes[2];

    // Rules 2 and 3: the face zone.
    const int cx = (s.core.x0 + s.core.x1) / 2, half = std::max(2, s.core.width() / 6);
    const int fy0 = s.person.y0 + 45 * std::max(0, s.upper.y0 - s.person.y0) / 100, fy1 = s.upper.y0 - 2;
    int zone = 0, face = 0, sum[3] = {};
    int grey_hist[101] = {};
    for (int y = std::max(0, fy0); y < fy1; ++y)
        for (int x = std::max(0, cx - half); x < std::min(kWorkW, cx + half); ++x) {
            const int p = y * kWorkW + x;
            if (!ws.mask[p]) continue;
            ++zone;
            if (ws.grey) {
                ++grey_hist[std::min(100, static_cast<int>(L[p]))];
                ++face;
            } else if (skin_colour(t, L[p], A[p], B[p])) {
                ++face;
                sum[0] += L[p];
                sum[1] += A[p];
                sum[2] += B[p];
            }
        }
    const bool reference = face >= kMinFacePixels && face * 100 >= kMinFacePct * zone;

    // Which samples are skin, as bit sets of rows.
    uint64_t skin_rows[kWorkH] = {};
    int skin = 0;
    if (ws.grey) {
        if (!reference) return;
        int face_l = 0;
        for (int v = 0, seen = 0; v <= 100; ++v) {
            seen += grey_hist[v];
            if (2 * seen >= face) {
                face_l = v;
                break;
            }
        }
        int torso_hist[101] = {};
        for (int i = 0; i < n; ++i) ++torso_hist[std::min(100, static_cast<int>(L[ws.samples[i]]))];
        int torso_l = 0;
        for (int v = 0, seen = 0; v <= 100; ++v) {
            seen += torso_hist[v];
            if (2 * seen >= n) {
                torso_l = v;
                break;
            }
        }
        if (std::abs(torso_l - face_l) <= kGreyGarment) return;
        for (int i = 0; i < n; ++i) {
            const int p = ws.samples[i];
            if (std::abs(L[p] - face_l) <= kGreyNear) {
                skin_rows[p / kWorkW] |= uint64_t(1) << (p % kWorkW);
                ++skin;
            }
        }
        if (skin * 100 >= kMaxGreySkinPct * n) return;
    } else {
        if (!reference) return;
        // Over the torso and a margin round it (kSkinReach), so that an arm
        // whose edge the torso's columns cut to a sliver is seen as the
        // region it is; only the samples among them count as skin left out.
        int* ref = ws.skin_ref;
        ref[0] = sum[0] / face;
        ref[1] = sum[1] / face;
        ref[2] = sum[2] / face;
        ws.skin_known = true;
        const int x0 = std::max(0, s.core.x0 - kSkinReach), x1 = std::min(kWorkW, s.core.x1 + kSkinReach);
        for (int y = std::max(0, s.core.y0 - 2); y < std::min(kWorkH, s.core.y1 + 2); ++y)
            for (int x = x0; x < x1; ++x) {
                const int p = y * kWorkW + x;
                if (!ws.mask[p] || !skin_colour(t, L[p], A[p], B[p])) continue;
                if (!near_face_skin(ref, L[p], A[p], B[p])) continue;
                skin_rows[y] |= uint64_t(1) << x;
                // core_rows holds only the torso's rows.
                if (y >= s.core.y0 && y < s.core.y1) skin += static_cast<int>((ws.core_rows[y] >> x) & 1);
            }
    }
    if (skin == 0) return;

    // Rule 4: the opening (erosion, then dilation, over 3 x 3), then the
    // seam (one more dilation), on rows as bit sets.
    const int ry0 = std::max(0, s.core.y0 - 2), ry1 = std::min(kWorkH, s.core.y1 + 2);  // the samples' rows and a margin
    const Box rows{0, ry0, kWorkW, ry1};
    auto erode = [&rows](const uint64_t* in, uint64_t* out) { erode_rows(in, out, rows, Beyond::Unset); };
    auto dilate = [&rows](const uint64_t* in, uint64_t* out) { dilate_rows(in, out, rows); };
    uint64_t core[kWorkH] = {}, opened[kWorkH] = {}, drop[kWorkH] = {};
    erode(skin_rows, core);
    dilate(core, opened);
    for (int y = ry0; y < ry1; ++y) opened[y] &= skin_rows[y];
    dilate(opened, drop);
    // The samples are the bits of core_rows.
    int left = 0;
    for (int y = s.core.y0; y < s.core.y1; ++y) left += __builtin_popcountll(ws.core_rows[y] & ~drop[y]);
    if (left * 100 < kMinClothPct * n) {
        // Mostly skin: a bare chest when the face is clear, otherwise a
        // garment of the skin's colour, kept whole.
        ws.mostly_skin = !ws.grey && face * 100 >= kClearFacePct * zone;
        ws.skin_known = ws.mostly_skin;
        if (!ws.mostly_skin) return;
    } else if ((n - left) * 100 > kMaxSkinPct * n) {
        // More than arms, hands and a neck: parts of a garment of the
        // skin's colour (a jacket's panels), kept.
        ws.skin_known = false;
        return;
    }
    for (int y = s.core.y0; y < s.core.y1; ++y) ws.core_rows[y] &= ~drop[y];
    ws.core_count = list_core_samples(ws, s.core.y0, s.core.y1);
    ws.skin_left_out = n - ws.core_count;
}

}  // namespace qvx
