// The working copy: the image resized once into the workspace, its alpha,
// and its Lab values after exposure normalisation.
#include <algorithm>
#include <cstring>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "workspace.h"

namespace qvx {

namespace {

// The brightest 2% of the crop is taken as the scene's white. A dark scene is
// brightened until that white reaches kWhiteTarget, by at most kMaxGain, so
// that a white shirt at 0.6x exposure still reads white. A bright scene is
// never darkened: over-exposed pixels are clipped and cannot be recovered.
const int kWhiteTarget = 235;
const int kMaxGain256 = 410;  // 1.6 in 8.8 fixed point
const int kWhiteShareDiv = 50;  // 1 / 50 = 2%

}  // namespace

Tables::Tables()
{
    const int half = 1 << (7 - kLutBits);
    cv::Mat cells(1, kLutSize, CV_8UC3);
    for (int b = 0; b < kLutLevels; ++b)
        for (int g = 0; g < kLutLevels; ++g)
            for (int r = 0; r < kLutLevels; ++r) {
                uint8_t* px = cells.ptr<uint8_t>(0) + 3 * ((b << (2 * kLutBits)) | (g << kLutBits) | r);
                px[0] = static_cast<uint8_t>((b << (8 - kLutBits)) + half);
                px[1] = static_cast<uint8_t>((g << (8 - kLutBits)) + half);
                px[2] = static_cast<uint8_t>((r << (8 - kLutBits)) + half);
            }
    cv::Mat out;
    cv::cvtColor(cells, out, cv::COLOR_BGR2Lab);  // 8-bit: L* * 255 / 100, a* + 128, b* + 128
    const uint8_t* src = out.ptr<uint8_t>(0);
    for (int k = 0; k < kLutSize; ++k)
        lab[k] = static_cast<uint32_t>((src[3 * k] * 100 + 127) / 255) | static_cast<uint32_t>(src[3 * k + 1]) << 8 |
                 static_cast<uint32_t>(src[3 * k + 2]) << 16;
    make_feature_bins(*this);
}

Workspace::Workspace()
{
    for (int c : {1, 3, 4}) resized[c].create(kWorkH, kWorkW, CV_8UC(c));
}

namespace {

// Reduces a packed C-channel image of (kWorkW fx) x (kWorkH fy) pixels to
// kWorkW x kWorkH by block means: fy source rows are summed into one row of
// column sums (a plain loop the compiler vectorises), then each output value
// is the sum of fx of those, times 1 / (fx fy) in float, rounded to the
// nearest (ties to even). That is how cv::resize INTER_AREA computes an
// integer reduction other than 2 x 2, so the bytes are the same, at a
// fraction of the cost (it walks a table of fx fy offsets per output value).
template <int C>
void reduce_blocks(const uint8_t* src, int fx, int fy, uint16_t* sums, uint8_t* dst)
{
    const int width = kWorkW * fx * C;  // values per source row
    const float scale = 1.0f / static_cast<float>(fx * fy);
    for (int y = 0; y < kWorkH; ++y) {
        const uint8_t* row = src + static_cast<size_t>(y) * fy * width;
        int k = 1;
        if (fy % 2 == 0) {
            const uint8_t* next = row + width;
            for (int i = 0; i < width; ++i) sums[i] = static_cast<uint16_t>(row[i] + next[i]);
            k = 2;
        } else {
            for (int i = 0; i < width; ++i) sums[i] = row[i];
        }
        for (; k < fy; k += 2) {
            const uint8_t* r0 = row + static_cast<size_t>(k) * width;
            const uint8_t* r1 = r0 + width;
            for (int i = 0; i < width; ++i) sums[i] = static_cast<uint16_t>(sums[i] + r0[i] + r1[i]);
        }
        uint8_t* out = dst + y * kWorkW * C;
        const uint16_t* s = sums;
        auto mean = [scale](int sum) { return static_cast<uint8_t>(cvRound(static_cast<float>(sum) * scale)); };
        for (int x = 0; x < kWorkW; ++x, out += C) {
            int a0 = 0, a1 = 0, a2 = 0, a3 = 0;
            for (int j = 0; j < fx; ++j, s += C) {
                a0 += s[0];
                if (C > 1) a1 += s[1];
                if (C > 2) a2 += s[2];
                if (C > 3) a3 += s[3];
            }
            out[0] = mean(a0);
            if (C > 1) out[1] = mean(a1);
            if (C > 2) out[2] = mean(a2);
            if (C > 3) out[3] = mean(a3);
        }
    }
}

// Weights of an area reduction along one axis, as cv::resize INTER_AREA
// computes them for a non-integer factor: output cell d covers source
// [d scale, (d + 1) scale); each source pixel it touches gets the share of
// the cell it covers. Taps come in order of d, then of the source pixel.
int area_taps(int ssize, int dsize, AreaTap* tab)
{
    const double scale = 1.0 / (static_cast<double>(dsize) / ssize);
    int k = 0;
    for (int d = 0; d < dsize; ++d) {
        const double f1 = d * scale, f2 = f1 + scale;
        const double cell = std::min(scale, ssize - f1);
        int s1 = cvCeil(f1), s2 = cvFloor(f2);
        s2 = std::min(s2, ssize - 1);
        s1 = std::min(s1, s2);
        if (s1 - f1 > 1e-3) tab[k++] = AreaTap{s1 - 1, d, static_cast<float>((s1 - f1) / cell)};
        for (int s = s1; s < s2; ++s) tab[k++] = AreaTap{s, d, static_cast<float>(1.0 / cell)};
        if (f2 - s2 > 1e-3) tab[k++] = AreaTap{s2, d, static_cast<float>(std::min(std::min(f2 - s2, 1.0), cell) / cell)};
    }
    return k;
}

// The weighted sums of one source row per output column (taps of one column
// are consecutive), accumulated in float in tap order. With 3 or 4 channels
// the channels of a pixel are summed side by side in one 4-lane vector
// (OpenCV's universal intrinsics; the same float operations per lane). A
// 3-channel pixel is read as 4 bytes, the fourth unused, except the image's
// very last pixel (last_row, last column), as nothing follows it.
template <int C>
void area_row(const uint8_t* row, bool last_row, int width, const AreaTap* xtab, int xtaps, float* buf)
{
#if CV_SIMD128
    if (C > 1) {
        for (int k = 0; k < xtaps;) {
            const int d = xtab[k].dst;
            cv::v_float32x4 acc = cv::v_setzero_f32();
            for (; k < xtaps && xtab[k].dst == d; ++k) {
                const uint8_t* px = row + C * xtab[k].src;
                // Copied out, as v_load_expand_q reads the 4 bytes as one aligned word.
                alignas(4) uint8_t bytes[4] = {};
                std::memcpy(bytes, px, C == 3 && last_row && xtab[k].src == width - 1 ? 3 : 4);
                const cv::v_float32x4 v = cv::v_cvt_f32(cv::v_reinterpret_as_s32(cv::v_load_expand_q(bytes)));
                acc = acc + v * cv::v_setall_f32(xtab[k].alpha);
            }
            float lanes[4];
            cv::v_store(lanes, acc);
            std::memcpy(buf + C * d, lanes, sizeof(float) * C);
        }
        return;
    }
#endif
    (void)last_row;
    (void)width;
    for (int k = 0; k < xtaps;) {
        const int d = xtab[k].dst;
        float a[4] = {};
        for (; k < xtaps && xtab[k].dst == d; ++k) {
            const uint8_t* px = row + C * xtab[k].src;
            const float w = xtab[k].alpha;
            for (int ch = 0; ch < C; ++ch) a[ch] = a[ch] + px[ch] * w;
        }
        for (int ch = 0; ch < C; ++ch) buf[C * d + ch] = a[ch];
    }
}

// Area reduction by a non-integer factor, the same arithmetic in the same
// order as cv::resize INTER_AREA (so the same bytes), without its per-tap
// bookkeeping, and each source row's horizontal sums computed once even when
// the row straddles two output rows.
template <int C>
void reduce_area(const zt_img& img, Workspace& ws, uint8_t* dst)
{
    AreaTap* xtab = ws.area_taps;
    AreaTap* ytab = ws.area_taps + 2 * kWorkW * kMaxAreaFactor;
    const int xtaps = area_taps(img.w_, kWorkW, xtab);
    const int ytaps = area_taps(img.h_, kWorkH, ytab);
    const int n = kWorkW * C;
    float* buf = ws.area_row;
    float* sum = ws.area_row + n;
    for (int i = 0; i < n; ++i) sum[i] = 0;
    auto flush = [&](int dy) {
        uint8_t* out = dst + dy * n;
        for (int i = 0; i < n; ++i) out[i] = cv::saturate_cast<uint8_t>(sum[i]);
    };
    int prev_dy = ytab[0].dst, prev_sy = -1;
    for (int j = 0; j < ytaps; ++j) {
        const float beta = ytab[j].alpha;
        const int dy = ytab[j].dst, sy = ytab[j].src;
        if (sy != prev_sy)
            area_row<C>(img.data_ + static_cast<size_t>(sy) * img.w_ * C, sy == img.h_ - 1, img.w_, xtab, xtaps, buf);
        prev_sy = sy;
        if (dy != prev_dy) {
            flush(prev_dy);
            for (int i = 0; i < n; ++i) sum[i] = beta * buf[i];
            prev_dy = dy;
        } else {
            for (int i = 0; i < n; ++i) sum[i] += beta * buf[i];
        }
    }
    flush(prev_dy);
}

// The image at kWorkW x kWorkH, C channels, packed: the record's own pixels
// when it already has that size, otherwise its INTER_AREA reduction in ws.
const uint8_t* resize_to_work(const zt_img& img, Workspace& ws)
{
    if (img.w_ == kWorkW && img.h_ == kWorkH) return img.data_;
    cv::Mat& small = ws.resized[img.c_];
    small.create(kWorkH, kWorkW, CV_8UC(img.c_));
    const int fx = img.w_ / kWorkW, fy = img.h_ / kWorkH;
    const bool whole = fx * kWorkW == img.w_ && fy * kWorkH == img.h_;
    // 2 x 2 has its own SIMD path in cv::resize, and non-integer factors need
    // its fractional weights.
    if (whole && fx <= kMaxBlockFactor && fy <= kMaxBlockFactor && fx * fy > 1 && !(fx == 2 && fy == 2)) {
        if (img.c_ == 1)
            reduce_blocks<1>(img.data_, fx, fy, ws.column_sums, small.data);
        else if (img.c_ == 3)
            reduce_blocks<3>(img.data_, fx, fy, ws.column_sums, small.data);
        else
            reduce_blocks<4>(img.data_, fx, fy, ws.column_sums, small.data);
    } else if (!whole && img.w_ >= kWorkW && img.h_ >= kWorkH && img.w_ <= kWorkW * kMaxAreaFactor &&
               img.h_ <= kWorkH * kMaxAreaFactor) {
        if (img.c_ == 1)
            reduce_area<1>(img, ws, small.data);
        else if (img.c_ == 3)
            reduce_area<3>(img, ws, small.data);
        else
            reduce_area<4>(img, ws, small.data);
    } else {
        // The record has no row stride: rows are packed, w_ * c_ bytes each.
        const cv::Mat src(img.h_, img.w_, CV_8UC(img.c_), img.data_);
        cv::resize(src, small, small.size(), 0, 0, cv::INTER_AREA);
    }
    return small.data;
}

// The exposure gain and the Lab lookup, for C-channel pixels (C = 1: grey,
// read as B = G = R; C = 4: B, G, R and alpha).
template <int C>
void to_lab(const uint8_t* px, const Tables& tables, Workspace& ws)
{
    // Alpha below 128 is background: such pixels are never the person and
    // take no part in the background model or the exposure estimate.
    bool any_opaque = false;
    if (C == 4) {
        for (int p = 0; p < kWorkPixels; ++p) ws.opaque[p] = px[4 * p + 3] >= 128;
        for (int p = 0; p < kWorkPixels; ++p) any_opaque |= ws.opaque[p] != 0;
    }
    // Without alpha, or with no opaque pixel at all (then alpha says nothing),
    // every pixel is analysed.
    if (!any_opaque) std::memset(ws.opaque, 1, sizeof(ws.opaque));

    // The scene's white, from every other pixel of every other row.
    int hist[256] = {};
    int counted = 0;
    for (int y = 0; y < kWorkH; y += 2)
        for (int x = 0; x < kWorkW; x += 2) {
            const int p = y * kWorkW + x;
            if (C == 4 && !ws.opaque[p]) continue;
            const uint8_t* q = px + C * p;
            ++hist[C == 1 ? q[0] : std::max(q[0], std::max(q[1], q[2]))];
            ++counted;
        }
    int white = 255;
    for (int v = 255, seen = 0; v >= 0; --v) {
        seen += hist[v];
        if (seen * kWhiteShareDiv >= counted) {
            white = v;
            break;
        }
    }
    const int gain = std::clamp(white > 0 ? kWhiteTarget * 256 / white : kMaxGain256, 256, kMaxGain256);

    // The gain and the quantisation to the table's cells, per channel value,
    // already shifted to the channel's place in the cell index.
    uint16_t cell[3][256];
    for (int v = 0; v < 256; ++v) {
        const int q = std::min(255, (v * gain) >> 8) >> (8 - kLutBits);
        cell[0][v] = static_cast<uint16_t>(q << (2 * kLutBits));
        cell[1][v] = static_cast<uint16_t>(q << kLutBits);
        cell[2][v] = static_cast<uint16_t>(q);
    }
    // Each pixel's packed L*, a*, b* is stored as 4 bytes; the fourth lands on
    // the next pixel's first and is overwritten by it (lab has a spare byte
    // at the end for the last one).
    uint8_t* out = ws.lab;
    for (int p = 0; p < kWorkPixels; ++p) {
        const uint8_t* q = px + C * p;
        const int index = C == 1 ? cell[0][q[0]] | cell[1][q[0]] | cell[2][q[0]] : cell[0][q[0]] | cell[1][q[1]] | cell[2][q[2]];
        const uint32_t lab = tables.lab[index];
        std::memcpy(out + 3 * p, &lab, 4);
        ws.light[p] = static_cast<uint8_t>(lab);
    }
}

}  // namespace

void make_working_copy(const zt_img& img, const Tables& tables, Workspace& ws)
{
    const uint8_t* px = resize_to_work(img, ws);
    if (img.c_ == 1)
        to_lab<1>(px, tables, ws);
    else if (img.c_ == 3)
        to_lab<3>(px, tables, ws);
    else
        to_lab<4>(px, tables, ws);
}

}  // namespace qvx
