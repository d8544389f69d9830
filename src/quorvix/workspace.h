// The working copy of one image and everything the analysis of it needs,
// held in fixed-size buffers so that a call allocates nothing once the
// workspace exists. Each worker of a handle owns one Workspace; the read-only
// Tables are shared by all of them.
#ifndef QUORVIX_WORKSPACE_H
#define QUORVIX_WORKSPACE_H

#include <cstdint>

#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>

#include "quorvix.h"

namespace qvx {

// Every image is resized once to kWorkW x kWorkH (width x height, the 1:2
// shape of a standing person) and analysed there.
const int kWorkW = 64;
const int kWorkH = 128;
const int kWorkPixels = kWorkW * kWorkH;

// B-G-R quantised to kLutBits bits per channel indexes the Lab table.
const int kLutBits = 5;
const int kLutLevels = 1 << kLutBits;
const int kLutSize = kLutLevels * kLutLevels * kLutLevels;
const int kSoftOne = 16;

// Read-only tables built once per handle.
struct Tables {
    // Lab of the centre of each quantised B-G-R cell, from OpenCV's
    // cvtColor, packed L* 0..100 | (a* + 128) << 8 | (b* + 128) << 16.
    uint32_t lab[kLutSize];
    // Soft histogram bins of the appearance feature, per channel (L*, a*, b*)
    // and value: the lower of the two bins a value falls between, as its
    // share of the cell index 25 l + 5 a + b; and the weights (0 .. kSoftOne)
    // of the lower and the upper bin, laid out over the 8 corners of the
    // cell (corner 4 l' + 2 a' + b', l', a', b' = 1 for the upper bin).
    uint8_t soft_cell[3][256];
    int16_t soft_weight[3][256][8];
    // The skin colour rule (skin.cpp) by a* + 128 and b* + 128: the least
    // L* at which that chroma can be skin, 255 where it never is.
    uint8_t skin_min_l[256][256];
    Tables();
};

// A pixel rectangle, half-open.
struct Box {
    int x0, y0, x1, y1;
    int width() const { return x1 - x0; }
    int height() const { return y1 - y0; }
};

// Where the person is, as the person mask found it.
struct Silhouette {
    bool reliable;  // the mask separated a person-shaped region from the background
    Box person;     // the person's extent (the whole workspace when unreliable)
    Box upper;      // rows and columns of the upper body
    Box core;       // the torso within it, where colour and pattern are judged
    float confidence; // how far the mask's torso can be trusted: 0.5 (the fallback) .. 1
    bool widened;     // the mask's torso is a strip of the garment (person_mask.cpp) ...
    Box wide_core;    // ... whose whole span this is, judged for colour over every opaque pixel
};

// The person mask's grid of 2x2 block means (person_mask.cpp).
const int kBlockW = kWorkW / 2;
const int kBlockH = kWorkH / 2;
const int kBlocks = kBlockW * kBlockH;
struct BlockGrid {
    int16_t lab[3][kBlocks];    // block means of L*, a* + 128, b* + 128, one plane per channel
    float plane[3][kBlocks];    // the same as floats (vector loops)
    uint8_t opaque[kBlocks];    // opaque pixels in the block, 0 .. 4
    uint8_t accepted[kBlocks];  // border blocks taken as background samples
    uint8_t person[kBlocks];
};

// Calls f(b) for each border block b of the grid (its top and bottom rows,
// then the side columns between them): the only blocks accepted can mark.
template <class F>
inline void for_each_border_block(F&& f)
{
    for (int x = 0; x < kBlockW; ++x) {
        f(x);
        f((kBlockH - 1) * kBlockW + x);
    }
    for (int y = 1; y < kBlockH - 1; ++y) {
        f(y * kBlockW);
        f(y * kBlockW + kBlockW - 1);
    }
}

// The colour rule's samples (colour.cpp): the torso's clothing pixels
// (L*, a* + 128, b* + 128, one plane per channel), their columns,
// rows and clusters, packed.
struct ColourSamples {
    int n;
    uint8_t v[3][kWorkPixels];
    uint8_t x[kWorkPixels];
    uint8_t y[kWorkPixels];
    uint8_t cluster[kWorkPixels];
    uint8_t taken[kWorkPixels];  // 0xff at the collected samples' pixels, 0 elsewhere
    int y_min, y_max;            // their first and last row
};

// The pattern rule's working state (pattern.cpp). Positions are projections
// of a pixel on one of 8 gradient directions, offset to be non-negative.
const int kLinePositions = 4 * kWorkW + 2 * kWorkH;

// The torso's texture: the column and row of each sample, and the list of
// its edges (column, row, orientation bin and magnitude of each).
struct PatternTexture {
    Box box;  // holds every sample
    int n;
    const int32_t* samples;  // the workspace's samples
    int columns[kWorkW];  // samples per column and per row, within box
    int rows[kWorkH];
    int edges;
    uint8_t ex[kWorkPixels];
    uint8_t ey[kWorkPixels];
    uint8_t ebin[kWorkPixels];
    int16_t emag[kWorkPixels];
};

// The edges of orientation bin k projected on its gradient's direction. A
// position is on a line when at least a quarter of the torso's pixels there
// are such edges: a stripe's edge runs across the whole garment, while a
// fold, a crease or noise in a plain garment touches a position here and
// there. A line is long when its edges, counted over the position and its
// two neighbours (a straight edge a few degrees off the bin's centre spreads
// over neighbouring positions), are at least half the torso's pixels there.
struct PatternLines {
    int count;       // separate lines
    float coverage;  // share of the positions on a line
    float fill;      // how much of its line the fullest position of a line is edge, on average
    float extent;    // share of the positions from the first line's start to the last one's end
    bool repeats;    // the lines repeat across the torso (a pattern, not a strap or an edge)
    uint8_t is_long[kLinePositions];
    int all[kLinePositions];  // samples per position
    bool counted;         // all is filled
};

struct PatternState {
    PatternTexture texture;
    PatternLines lines[8];  // per orientation bin
    int16_t mag[kWorkPixels];  // gradient magnitude at the torso's pixels
    int16_t at[kWorkPixels];   // positions of samples or edges on one direction
    uint8_t bin[kWorkPixels];  // orientation bin at the torso's edges
    uint64_t edge_rows[kWorkH];  // the torso's edges as bit sets of their rows, before any is set aside
    float place[kWorkPixels];    // per sample: its colour's place along the colours' main axis
    uint8_t level[kWorkPixels];  // the same, 0 .. 255 over the samples' range
};

struct Workspace {
    cv::Mat resized[5];  // the input resized, one buffer per channel count (1, 3, 4)
    uint8_t planes[4][kWorkPixels];  // the working copy's B, G, R and alpha, split (working_copy.cpp)

    uint8_t lab[kWorkPixels * 3 + 1];  // L* 0..100, a* + 128, b* + 128, exposure-normalised (+1 spare byte)
    uint8_t lab_planes[3][kWorkPixels];  // lab split into planes: L*, a* + 128, b* + 128
    uint8_t opaque[kWorkPixels];   // 1 where the pixel may belong to the person (alpha >= 128)
    uint8_t mask[kWorkPixels];     // 1 where the pixel belongs to the person
    int16_t gx[kWorkPixels];       // texture gradient (Sobel) at the sampled pixels
    int16_t gy[kWorkPixels];
    int32_t samples[kWorkPixels];  // offsets of the torso's clothing pixels
    int core_count;                // how many
    bool grey;                     // no pixel carries chroma (see make_working_copy)
    int skin_left_out;             // torso samples left out as bare skin (skin.cpp)
    bool mostly_skin;              // the torso is mostly bare skin
    int skin_ref[3];               // the face's skin (L*, a* + 128, b* + 128), where skin_known
    bool skin_known;               // a colour image whose face told its skin, and a garment not of that colour
    uint64_t core_rows[kWorkH];       // the same as bit sets of their rows (bit x of word y), within the torso's rows
    Silhouette silhouette;
    // Working state of find_person, classify_pattern and classify_upper_colour, held here
    // rather than on the caller's stack (a thread may have a small one).
    BlockGrid grid;
    ColourSamples colour;
    PatternState pattern;

    // Creates every buffer up front (the working copy's size is fixed), so
    // that no call allocates, even a worker's first.
    Workspace();
};

// Resizes img into ws.bgr (and the alpha into ws.opaque) and fills ws.lab,
// ws.lab_planes and ws.grey.
void make_working_copy(const zt_img& img, const Tables& tables, Workspace& ws);

// Fills ws.mask, ws.silhouette and the torso's clothing pixels (ws.samples,
// ws.core_count, ws.core_rows) from ws.lab_planes and ws.opaque.
void find_person(Workspace& ws);

// When the mask's torso was a strip (ws.silhouette.widened), moves the
// torso to its whole span (silhouette.core = wide_core) and lists its
// samples anew over every opaque pixel; returns whether it did.
bool widen_torso(Workspace& ws);

// Leaves bare skin out of the torso's samples (ws.samples, ws.core_count,
// ws.core_rows) and sets ws.skin_left_out, ws.mostly_skin, ws.skin_ref and
// ws.skin_known.
void leave_out_skin(const Tables& tables, Workspace& ws);

// Whether a pixel of L* l, a* + 128 a8, b* + 128 b8 lies near the face's
// skin ref as skin.cpp's rule 2 asks: within 10 of it in a* and b*, and
// from 20 below to 12 above it in L* (arms are shaded a little more).
const int kSkinNearChroma = 10, kSkinBelowFace = 20, kSkinAboveFace = 12;
inline bool near_face_skin(const int* ref, int l, int a8, int b8)
{
    const int da = a8 - ref[1], db = b8 - ref[2], dl = l - ref[0];
    return da * da + db * db <= kSkinNearChroma * kSkinNearChroma && dl >= -kSkinBelowFace && dl <= kSkinAboveFace;
}

// Fills tables.skin_min_l.
void make_skin_table(Tables& tables);

static_assert(kWorkW == 64, "one bit per column of a row in a 64-bit word");

// Rows of the working copy as bit sets (feature.cpp, person_mask.cpp).
// The bits of columns x0 .. x1 - 1 (0 <= x0, x1 <= kWorkW).
inline uint64_t columns(int x0, int x1)
{
    if (x1 <= x0) return 0;
    const uint64_t below_x1 = x1 >= kWorkW ? ~uint64_t(0) : (uint64_t(1) << x1) - 1;
    return below_x1 & ~((uint64_t(1) << x0) - 1);
}

// Lists the bits of ws.core_rows[y0 .. y1) in ws.samples, row by row (each
// bit x of row y as the offset y * kWorkW + x), and returns how many. Run by
// run, 4 offsets per store: the stores may run up to 3 entries past the run,
// which the next run overwrites or which lie past the count. A run ends
// before column kWorkW - 1, which the torso never holds, so ~(take >> start)
// is never 0.
inline int list_core_samples(Workspace& ws, int y0, int y1);

// Bit x set where row[x] is not 0, 16 columns at a time.
inline uint64_t nonzero_bits(const uint8_t* row)
{
    uint64_t bits = 0;
#if CV_SIMD128
    const cv::v_uint8x16 zero = cv::v_setzero_u8();
    for (int x = 0; x < kWorkW; x += 16)
        bits |= static_cast<uint64_t>(static_cast<uint16_t>(cv::v_signmask(cv::v_load(row + x) != zero))) << x;
#else
    for (int x = 0; x < kWorkW; ++x) bits |= static_cast<uint64_t>(row[x] != 0) << x;
#endif
    return bits;
}

// The 3x3 Sobel filter on a kWorkW-wide plane, 8 columns at a time in
// 16-bit lanes (feature.cpp, pattern.cpp): the column sums of the 8 columns
// from x of the row at mid (v = up + 2 mid + down, d = down - up) ...
inline void sobel_sums(const uint8_t* mid, int x, int16_t* v, int16_t* d)
{
    const cv::v_int16x8 u = cv::v_reinterpret_as_s16(cv::v_load_expand(mid - kWorkW + x));
    const cv::v_int16x8 m = cv::v_reinterpret_as_s16(cv::v_load_expand(mid + x));
    const cv::v_int16x8 w = cv::v_reinterpret_as_s16(cv::v_load_expand(mid + kWorkW + x));
    cv::v_store(v + x, u + (m + m) + w);
    cv::v_store(d + x, w - u);
}

// ... and the gradient of the 8 columns from v and d on (gx = v[x+1] -
// v[x-1], gy = d[x-1] + 2 d[x] + d[x+1]; v[-1], d[-1], v[8] and d[8] are
// read).
inline void sobel_gradient(const int16_t* v, const int16_t* d, cv::v_int16x8& gx, cv::v_int16x8& gy)
{
    const cv::v_int16x8 dm = cv::v_load(d);
    gx = cv::v_load(v + 1) - cv::v_load(v - 1);
    gy = cv::v_load(d - 1) + (dm + dm) + cv::v_load(d + 1);
}

// Orientations of 8 gradients modulo 180 degrees in lanes (feature.cpp,
// pattern.cpp), in 8 bins of 22.5 degrees centred on 0, 22.5, ..., 157.5:
// k counts the bounds that |gy| 2^Shift reaches, each compared as |gy| 2^Shift
// >= bound |gx| in float (bounds: the tangents of 11.25, 33.75, 56.25 and
// 78.75 degrees, times 2^Shift, as the caller rounds them; the masks of the
// true comparisons are -1, their sum -k), and bins 1 .. 3 mirror to 7 .. 5
// when gx and gy differ in sign. Without branches or 32-bit multiplies.
template <int Shift>
inline cv::v_int16x8 orientation_bins(const cv::v_int16x8& gx, const cv::v_int16x8& gy, const float (&bounds)[4])
{
    cv::v_uint32x4 ax[2], ay[2];
    cv::v_expand(cv::v_abs(gx), ax[0], ax[1]);
    cv::v_expand(cv::v_abs(gy), ay[0], ay[1]);
    cv::v_int32x4 minus_k[2];
    for (int h = 0; h < 2; ++h) {
        const cv::v_float32x4 fx = cv::v_cvt_f32(cv::v_reinterpret_as_s32(ax[h]));
        const cv::v_float32x4 fy = cv::v_cvt_f32(cv::v_reinterpret_as_s32(cv::v_shl<Shift>(ay[h])));
        minus_k[h] = cv::v_reinterpret_as_s32(fy >= cv::v_setall_f32(bounds[0]) * fx) +
                     cv::v_reinterpret_as_s32(fy >= cv::v_setall_f32(bounds[1]) * fx) +
                     cv::v_reinterpret_as_s32(fy >= cv::v_setall_f32(bounds[2]) * fx) +
                     cv::v_reinterpret_as_s32(fy >= cv::v_setall_f32(bounds[3]) * fx);
    }
    const cv::v_int16x8 zero = cv::v_setzero_s16();
    const cv::v_int16x8 k = zero - cv::v_pack(minus_k[0], minus_k[1]);
    const cv::v_int16x8 mirror = ((gx ^ gy) < zero) & (k != zero) & (k != cv::v_setall_s16(4));
    return cv::v_select(mirror, cv::v_setall_s16(8) - k, k);
}

inline int list_core_samples(Workspace& ws, int y0, int y1)
{
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (uint64_t take = ws.core_rows[y]; take;) {
            const int start = __builtin_ctzll(take), length = __builtin_ctzll(~(take >> start));
            cv::v_int32x4 offsets = cv::v_setall_s32(y * kWorkW + start) + cv::v_int32x4(0, 1, 2, 3);
            for (int i = 0; i < length; i += 4, offsets += cv::v_setall_s32(4)) cv::v_store(ws.samples + n + i, offsets);
            n += length;
            take &= ~(((uint64_t(1) << length) - 1) << start);
        }
    return n;
}

struct Verdict {
    int index;
    float prob;
};

// Upper-body colour: 0 black, 1 white, 2 red, 3 several colours, 4 other;
// pattern is classify_pattern's answer, which becomes small flowers / other
// (1) when the colours show large patches that the texture left plain.
Verdict classify_upper_colour(Workspace& ws, Verdict& pattern);

// Clothing pattern: 0 plain, 1 small flowers / other, 2 stripes, 3 checks.
Verdict classify_pattern(Workspace& ws);

// The appearance feature, QVF_FEATURE_SIZE floats, L2-normalised.
void describe_appearance(const Tables& tables, const Workspace& ws, float* feature);

// Fills tables.soft_cell and tables.soft_weight.
void make_feature_bins(Tables& tables);

}  // namespace qvx

#endif  // QUORVIX_WORKSPACE_H
