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
    for (int k = 0; k < kLutSize; ++k) {
        lab[3 * k] = static_cast<uint8_t>((src[3 * k] * 100 + 127) / 255);
        lab[3 * k + 1] = src[3 * k + 1];
        lab[3 * k + 2] = src[3 * k + 2];
    }
    make_feature_bins(*this);
}

Workspace::Workspace()
{
    for (int c : {1, 3, 4}) resized[c].create(kWorkH, kWorkW, CV_8UC(c));
    bgr.create(kWorkH, kWorkW, CV_8UC3);
}

void make_working_copy(const zt_img& img, const Tables& tables, Workspace& ws)
{
    // The record has no row stride: rows are packed, w_ * c_ bytes each.
    const cv::Mat src(img.h_, img.w_, CV_8UC(img.c_), img.data_);
    cv::Mat& small = ws.resized[img.c_];
    small.create(kWorkH, kWorkW, CV_8UC(img.c_));
    cv::resize(src, small, small.size(), 0, 0, cv::INTER_AREA);

    const cv::Mat* bgr = &small;
    if (img.c_ != 3) {
        ws.bgr.create(kWorkH, kWorkW, CV_8UC3);
        cv::cvtColor(small, ws.bgr, img.c_ == 1 ? cv::COLOR_GRAY2BGR : cv::COLOR_BGRA2BGR);
        bgr = &ws.bgr;
    }

    // Alpha below 128 is background: such pixels are never the person and
    // take no part in the background model or the exposure estimate.
    if (img.c_ == 4) {
        for (int y = 0; y < kWorkH; ++y) {
            const uint8_t* row = small.ptr<uint8_t>(y);
            for (int x = 0; x < kWorkW; ++x) ws.opaque[y * kWorkW + x] = row[4 * x + 3] >= 128;
        }
    }
    // Without alpha, or with no opaque pixel at all (then alpha says nothing),
    // every pixel is analysed.
    if (img.c_ != 4 || std::find(ws.opaque, ws.opaque + kWorkPixels, 1) == ws.opaque + kWorkPixels)
        std::memset(ws.opaque, 1, sizeof(ws.opaque));

    // The scene's white, from every other pixel of every other row.
    int hist[256] = {};
    int counted = 0;
    for (int y = 0; y < kWorkH; y += 2) {
        const uint8_t* row = bgr->ptr<uint8_t>(y);
        for (int x = 0; x < kWorkW; x += 2) {
            if (!ws.opaque[y * kWorkW + x]) continue;
            ++hist[std::max(row[3 * x], std::max(row[3 * x + 1], row[3 * x + 2]))];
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

    // The gain and the quantisation to the table's cells, per channel value.
    uint8_t cell[256];
    for (int v = 0; v < 256; ++v) cell[v] = static_cast<uint8_t>(std::min(255, (v * gain) >> 8) >> (8 - kLutBits));
    for (int y = 0; y < kWorkH; ++y) {
        const uint8_t* row = bgr->ptr<uint8_t>(y);
        uint8_t* out = ws.lab + 3 * y * kWorkW;
        for (int x = 0; x < kWorkW; ++x) {
            const int index = (cell[row[3 * x]] << (2 * kLutBits)) | (cell[row[3 * x + 1]] << kLutBits) | cell[row[3 * x + 2]];
            const uint8_t* lab = tables.lab + 3 * index;
            out[3 * x] = lab[0];
            out[3 * x + 1] = lab[1];
            out[3 * x + 2] = lab[2];
        }
    }
}

}  // namespace qvx
