// Images as the conformance checks hand them to a library: packed pixel
// bytes the check owns, and the record that points at them.
#ifndef QVX_EVAL_PIXELS_H
#define QVX_EVAL_PIXELS_H

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "zt_common.h"

namespace qvx_eval {

struct Pixels {
    std::string name;  // file name, or "WxHxC" for a generated image
    int w = 0, h = 0, c = 0;
    std::vector<uint8_t> bytes;  // w * h * c bytes, rows packed

    // A record pointing at this image's bytes (valid while they are).
    zt_img record() { zt_img r; r.set_data(w, h, c, bytes.data()); return r; }
};

// A deterministic test pattern of w x h pixels with c channels: gradients,
// blocks and a bright patch, so every size and channel count has structure.
Pixels generated_image(int w, int h, int c);

// Generated images of every size from 1x1 to 1920x1080, each with 1, 3 and
// 4 channels.
std::vector<Pixels> generated_images();

// A packed copy of a decoded 8-bit image.
Pixels from_mat(const cv::Mat& m, const std::string& name);

}  // namespace qvx_eval

#endif  // QVX_EVAL_PIXELS_H
