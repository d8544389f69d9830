// The working copy: whatever the image's size and channel count, the library
// answers exactly as it does for the image's cv::resize INTER_AREA reduction
// to 64 x 128 (an image already at that size is read in place).
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "library_handle.h"
#include "person_crop.h"

namespace {

// A drawn person at size with strong noise (so that block means hit every
// rounding case), as 1, 3 or 4 channels; the alpha of the 4-channel form
// varies, with transparent patches at the sides.
cv::Mat test_image(cv::Size size, int channels)
{
    using namespace qvx_draw;
    cv::Mat img;
    cv::resize(draw_person({"x", 96, kRed, Pattern::Checks, kWhite, kDenim, kBeige}), img, size, 0, 0, cv::INTER_LINEAR);
    cv::Mat noise(img.size(), CV_16SC3), wide;
    cv::RNG rng(static_cast<uint64_t>(size.width) * 7919 + static_cast<uint64_t>(size.height));
    rng.fill(noise, cv::RNG::NORMAL, 0, 25);
    img.convertTo(wide, CV_16SC3);
    cv::add(wide, noise, wide);
    wide.convertTo(img, CV_8UC3);
    if (channels == 1) cv::cvtColor(img, img, cv::COLOR_BGR2GRAY);
    if (channels == 4) {
        cv::cvtColor(img, img, cv::COLOR_BGR2BGRA);
        for (int y = 0; y < img.rows; ++y)
            for (int x = 0; x < img.cols; ++x)
                if (x < img.cols / 6 || x >= img.cols * 5 / 6) img.at<cv::Vec4b>(y, x)[3] = static_cast<uint8_t>((x * 37 + y * 11) % 256);
    }
    return img;
}

TEST(WorkingCopy, AnySizeAnswersAsItsAreaReduction)
{
    qvx_test::Library lib(1);
    // Identity, 2 x 2, other whole factors (equal and unequal per axis, up to
    // 20x), non-integer factors (also over 16x) and enlargements.
    const cv::Size sizes[] = {{64, 128},   {128, 256},  {192, 384}, {256, 512},  {64, 256},  {320, 384},
                              {1280, 2560}, {90, 217},  {200, 400}, {367, 725},  {65, 129},  {1100, 2100},
                              {50, 101},   {70, 100}};
    for (cv::Size size : sizes)
        for (int channels : {1, 3, 4}) {
            const cv::Mat img = test_image(size, channels);
            cv::Mat small;
            cv::resize(img, small, cv::Size(64, 128), 0, 0, cv::INTER_AREA);
            const qvx_analysis_result direct = qvx_test::analyse(lib, img), reduced = qvx_test::analyse(lib, small);
            EXPECT_EQ(std::memcmp(&direct, &reduced, sizeof(direct)), 0)
                << size.width << "x" << size.height << "x" << channels;
        }
}

}  // namespace
