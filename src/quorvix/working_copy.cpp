// The working copy: the image resized once into the workspace, its alpha,
// and its Lab values after exposure normalisation.
#include <algorithm>
#include <cstring>

// core.hpp before the intrinsics: their C++ fallback (no vector unit) needs it.
#include <opencv2/core.hpp>
#include <opencv2/core/hal/hal.hpp>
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
const double kGreyTolerance = 10;
const int kGreyFirstRows[2] = {kWorkH * 3 / 8, kWorkH / 2};  // where the torso usually is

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
    make_skin_table(*this);
}

Workspace::Workspace()
{
    for (int c : {1, 3, 4}) resized[c].create(kWorkH, kWorkW, CV_8UC(c));
}

namespace {

// The image at kWorkW x kWorkH, C channels, packed: the record's own pixels
// when it already has that size, otherwise its INTER_AREA reduction in ws.
const uint8_t* resize_to_work(const zt_img& img, Workspace& ws)
{
    if (img.w_ == kWorkW && img.h_ == kWorkH) return img.data_;
    cv::Mat& small = ws.resized[img.c_];
    small.create(kWorkH, kWorkW, CV_8UC(img.c_));
    // The record has no row stride: rows are packed, w_ * c_ bytes each.
    const cv::Mat src(img.h_, img.w_, CV_8UC(img.c_), img.data_);
    cv::resize(src, small, small.size(), 0, 0, cv::INTER_AREA);
    return small.data;
}

// Whether every pixel of rows [y0, y1) of the split planes is within
// kGreyTolerance of B = G = R. A plain loop that the compiler vectorises:
// on a thousand pixels, OpenCV's absdiff, max and minMaxIdx cost ten times
// as much in their dispatch as in their work.
bool grey_rows(const Workspace& ws, int y0, int y1)
{
    const uint8_t *b = ws.planes[0], *g = ws.planes[1], *r = ws.planes[2];
    uint8_t largest = 0;
    for (int p = y0 * kWorkW; p < y1 * kWorkW; ++p) {
        const uint8_t lo = std::min({b[p], g[p], r[p]}), hi = std::max({b[p], g[p], r[p]});
        largest = std::max(largest, static_cast<uint8_t>(hi - lo));
    }
    return largest <= kGreyTolerance;
}

// The exposure gain and the Lab lookup, for C-channel pixels (C = 1: grey,
// read as B = G = R; C = 4: B, G, R and alpha). The pixels are first split
// into planes by OpenCV (vectorised for the machine it runs on), so that
// the rest works on 16 values of one channel at a time.
template <int C>
void to_lab(const uint8_t* px, const Tables& tables, Workspace& ws)
{
    static_assert(kWorkPixels % 16 == 0 && kWorkW % 16 == 0, "whole 16-pixel chunks");
    const uint8_t* bgr[3] = {px, px, px};
    ws.grey = true;
    if (C > 1) {
        uint8_t* planes[4] = {ws.planes[0], ws.planes[1], ws.planes[2], ws.planes[3]};
        cv::hal::split8u(px, planes, kWorkPixels, C);
        for (int c = 0; c < 3; ++c) bgr[c] = planes[c];
        // Grey: every pixel within kGreyTolerance of B = G = R (a greyscale
        // photograph stored as colour, after JPEG's rounding). The torso's
        // rows are looked at first: in a colour photograph they nearly always
        // show chroma, and then the rest need not be looked at.
        ws.grey = grey_rows(ws, kGreyFirstRows[0], kGreyFirstRows[1]) && grey_rows(ws, 0, kGreyFirstRows[0]) &&
                  grey_rows(ws, kGreyFirstRows[1], kWorkH);
    }
    // Alpha below 128 is background: such pixels are never the person and
    // take no part in the background model or the exposure estimate.
    bool any_opaque = false;
    if (C == 4) {
        // alpha >= 128 is its top bit: negative as a signed byte. 16 pixels at once.
        const uint8_t* alpha = ws.planes[3];
        const cv::v_int8x16 zero = cv::v_setzero_s8();
        const cv::v_uint8x16 one = cv::v_setall_u8(1);
        cv::v_uint8x16 any = cv::v_setzero_u8();
        for (int p = 0; p < kWorkPixels; p += 16) {
            const cv::v_uint8x16 opaque = cv::v_reinterpret_as_u8(cv::v_reinterpret_as_s8(cv::v_load(alpha + p)) < zero) & one;
            cv::v_store(ws.opaque + p, opaque);
            any = any | opaque;
        }
        any_opaque = cv::v_reduce_max(any) != 0;
    }
    // Without alpha, or with no opaque pixel at all (then alpha says nothing),
    // every pixel is analysed.
    if (!any_opaque) std::memset(ws.opaque, 1, sizeof(ws.opaque));

    // The scene's white, from every other pixel of every other row: the
    // largest of B, G, R of 16 pixels at once, then the even ones counted,
    // taken out of 16-bit lanes (stored as 16-bit values, which the
    // histogram's stores cannot alias, so they are stored once).
    int hist[256] = {};
    int counted = 0;
    auto even_pixels = [](const cv::v_uint8x16& m) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        return cv::v_shr<8>(cv::v_reinterpret_as_u16(m));
#else
        return cv::v_reinterpret_as_u16(m) & cv::v_setall_u16(0xff);
#endif
    };
    for (int y = 0; y < kWorkH; y += 2)
        for (int x = 0; x < kWorkW; x += 16) {
            const int p = y * kWorkW + x;
            uint16_t top[8];
            const cv::v_uint8x16 m = cv::v_max(cv::v_load(bgr[0] + p), cv::v_max(cv::v_load(bgr[1] + p), cv::v_load(bgr[2] + p)));
            cv::v_store(top, even_pixels(m));
            for (int i = 0; i < 8; ++i) {
                if (C == 4 && !ws.opaque[p + 2 * i]) continue;
                ++hist[top[i]];
                ++counted;
            }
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

    // The gain and the quantisation to the table's cells, 16 pixels at once:
    // the cell of a channel value v is min(255, v * gain >> 8) >> (8 -
    // kLutBits), which is min(kLutLevels - 1, v * gain >> (16 - kLutBits)),
    // the high half of v * (gain << kLutBits). That cell exceeds
    // kLutLevels - 1 exactly when v * gain > 65535, so v may be clamped
    // first, with one 8-bit min, at vmax = 65535 / gain: vmax * gain >
    // 65535 - gain, so vmax's cell is already kLutLevels - 1 (the cell
    // grows by less than 1 per gain's worth of v * gain). Then each pixel's
    // packed L*, a*, b* is looked up and stored as 4 bytes; the fourth lands
    // on the next pixel's first and is overwritten by it (lab has a spare
    // byte at the end for the last one). The planes are split off afterwards
    // by OpenCV.
    static_assert((kMaxGain256 << kLutBits) < 65536, "16-bit lanes, at most one cell per step of v");
    const cv::v_uint8x16 top_value = cv::v_setall_u8(static_cast<uint8_t>(std::min(255, 65535 / gain)));
    const cv::v_uint16x8 gain16 = cv::v_setall_u16(static_cast<uint16_t>(gain << kLutBits));
    auto cells = [&](const uint8_t* v, cv::v_uint16x8& lo, cv::v_uint16x8& hi) {
        cv::v_expand(cv::v_min(cv::v_load(v), top_value), lo, hi);
        lo = cv::v_mul_hi(lo, gain16);
        hi = cv::v_mul_hi(hi, gain16);
    };
    uint8_t* out = ws.lab;
    for (int p = 0; p < kWorkPixels; p += 16) {
        cv::v_uint16x8 b0, b1, g0, g1, r0, r1;
        cells(bgr[0] + p, b0, b1);
        if (C == 1) {
            g0 = r0 = b0;
            g1 = r1 = b1;
        } else {
            cells(bgr[1] + p, g0, g1);
            cells(bgr[2] + p, r0, r1);
        }
        uint16_t index[16];
        cv::v_store(index, cv::v_shl<2 * kLutBits>(b0) | cv::v_shl<kLutBits>(g0) | r0);
        cv::v_store(index + 8, cv::v_shl<2 * kLutBits>(b1) | cv::v_shl<kLutBits>(g1) | r1);
        for (int i = 0; i < 16; ++i) {
            const uint32_t lab = tables.lab[index[i]];
            std::memcpy(out + 3 * (p + i), &lab, 4);
        }
    }
    uint8_t* planes[3] = {ws.lab_planes[0], ws.lab_planes[1], ws.lab_planes[2]};
    cv::hal::split8u(ws.lab, planes, kWorkPixels, 3);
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
