// The working copy: the image resized once into the workspace, its alpha,
// and its Lab values after exposure normalisation.
#include <algorithm>
#include <cstring>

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
