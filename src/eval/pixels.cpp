/*
 * Makes the images the conformance checks feed to a library: deterministic generated patterns over
 * a fixed list of sizes and channel counts, and packed copies of decoded images. Both paths fill a
 * Pixels with its name, dimensions and a tightly packed byte buffer.
 */
#include "pixels.h"

#include <algorithm>

namespace qvx_eval {

Pixels generated_image(int w, int h, int c)
{
    Pixels p;
    p.name = std::to_string(w) + "x" + std::to_string(h) + "x" + std::to_string(c);
    p.w = w;
    p.h = h;
    p.c = c;
    p.bytes.resize(static_cast<size_t>(w) * h * c);
    uint8_t* out = p.bytes.data();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Exclusive bounds give a bright patch over the middle third of the width and the
            // second quarter of the height; images too small to have a pixel strictly inside, such
            // as 1x1, have no patch.
            const bool patch = x > w / 3 && x < 2 * w / 3 && y > h / 4 && y < h / 2;
            for (int ch = 0; ch < c; ++ch)
                *out++ = patch ? static_cast<uint8_t>(200 + 20 * ch)
                               : static_cast<uint8_t>(x * 3 + y * 5 + ch * 85 + ((x / 8) ^ (y / 8)) * 37 + w + h);
        }
    return p;
}

std::vector<Pixels> generated_images()
{
    static const int sizes[][2] = {{1, 1},    {1, 2},    {2, 1},    {3, 3},    {17, 31},
                                   {64, 128}, {128, 256}, {333, 101}, {640, 480}, {1920, 1080}};
    std::vector<Pixels> out;
    for (const auto& s : sizes)
        for (int c : {1, 3, 4}) out.push_back(generated_image(s[0], s[1], c));
    return out;
}

Pixels from_mat(const cv::Mat& m, const std::string& name)
{
    Pixels out;
    out.name = name;
    out.w = m.cols;
    out.h = m.rows;
    out.c = m.channels();
    const size_t row = static_cast<size_t>(m.cols) * m.channels();
    out.bytes.resize(row * m.rows);
    // Row by row, so a Mat with padded rows still packs tightly; reading it through uint8_t
    // assumes 8-bit depth.
    for (int y = 0; y < m.rows; ++y) std::copy(m.ptr<uint8_t>(y), m.ptr<uint8_t>(y) + row, out.bytes.data() + row * y);
    return out;
}

}  // namespace qvx_eval
