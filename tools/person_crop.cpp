#include "person_crop.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace qvx_draw {

const Colour kBlack{"black", cv::Scalar(25, 25, 25)};
const Colour kWhite{"white", cv::Scalar(240, 240, 240)};
const Colour kRed{"red", cv::Scalar(40, 30, 200)};
const Colour kBlue{"blue", cv::Scalar(200, 110, 30)};
const Colour kNavy{"navy", cv::Scalar(110, 40, 20)};
const Colour kGreen{"green", cv::Scalar(60, 150, 40)};
const Colour kGrey{"grey", cv::Scalar(128, 128, 128)};
const Colour kYellow{"yellow", cv::Scalar(40, 210, 230)};
const Colour kBeige{"beige", cv::Scalar(190, 210, 220)};
const Colour kDenim{"denim", cv::Scalar(140, 90, 50)};
const Colour kKhaki{"khaki", cv::Scalar(110, 160, 180)};

namespace {

const cv::Scalar kSkin(150, 180, 225);
const cv::Scalar kHair(30, 40, 60);
const cv::Scalar kShoe(40, 40, 40);

// The garment cloth over the whole crop; the body mask cuts it to shape.
cv::Mat cloth(const Person& p, cv::Size size)
{
    cv::Mat c(size, CV_8UC3, p.upper.bgr);
    const int period = std::max(6, p.width / 12);
    switch (p.pattern) {
        case Pattern::Plain:
            break;
        case Pattern::Stripes:
            for (int y = 0; y < size.height; y += period)
                cv::rectangle(c, cv::Rect(0, y, size.width, period / 2), p.second.bgr, cv::FILLED);
            break;
        case Pattern::Checks:
            for (int y = 0; y < size.height; y += period)
                for (int x = 0; x < size.width; x += period)
                    if ((x / period + y / period) % 2) cv::rectangle(c, cv::Rect(x, y, period, period), p.second.bgr, cv::FILLED);
            break;
        case Pattern::Flowers: {
            // Small flowers, sparse enough that the ground colour dominates.
            const int r = std::max(2, p.width / 45);
            const int spacing = std::max(10, p.width / 7);
            for (int y = spacing / 2, row = 0; y < size.height; y += spacing, ++row)
                for (int x = (row % 2) * spacing / 2; x < size.width; x += spacing) {
                    // Five petals round a yellow heart.
                    for (int k = 0; k < 5; ++k) {
                        const double a = k * 2 * CV_PI / 5;
                        const cv::Point petal(x + static_cast<int>(r * std::cos(a)), y + static_cast<int>(r * std::sin(a)));
                        cv::circle(c, petal, std::max(1, r * 2 / 3), p.second.bgr, cv::FILLED, cv::LINE_AA);
                    }
                    cv::circle(c, cv::Point(x, y), std::max(1, r / 2), kYellow.bgr, cv::FILLED, cv::LINE_AA);
                }
            break;
        }
    }
    return c;
}

}  // namespace

const char* pattern_name(Pattern p)
{
    switch (p) {
        case Pattern::Plain: return "plain";
        case Pattern::Stripes: return "stripes";
        case Pattern::Checks: return "checks";
        case Pattern::Flowers: return "flowers";
    }
    return "?";
}

cv::Mat draw_person(const Person& p)
{
    const int w = p.width;
    const int h = 2 * w;
    cv::Mat img(h, w, CV_8UC3, p.background.bgr);
    // A darker floor behind the feet.
    cv::rectangle(img, cv::Rect(0, h * 9 / 10, w, h - h * 9 / 10), p.background.bgr * 0.8, cv::FILLED);

    // Lower body: two legs and shoes.
    cv::rectangle(img, cv::Rect(w * 27 / 100, h * 50 / 100, w * 21 / 100, h * 43 / 100), p.lower.bgr, cv::FILLED);
    cv::rectangle(img, cv::Rect(w * 52 / 100, h * 50 / 100, w * 21 / 100, h * 43 / 100), p.lower.bgr, cv::FILLED);
    cv::rectangle(img, cv::Rect(w * 25 / 100, h * 93 / 100, w * 23 / 100, h * 3 / 100), kShoe, cv::FILLED);
    cv::rectangle(img, cv::Rect(w * 52 / 100, h * 93 / 100, w * 23 / 100, h * 3 / 100), kShoe, cv::FILLED);

    // Upper body: torso and arms, cut from the patterned cloth.
    cv::Mat mask(h, w, CV_8UC1, cv::Scalar(0));
    const std::vector<cv::Point> torso = {
        {w * 30 / 100, h * 17 / 100}, {w * 70 / 100, h * 17 / 100}, {w * 82 / 100, h * 22 / 100},
        {w * 80 / 100, h * 53 / 100}, {w * 20 / 100, h * 53 / 100}, {w * 18 / 100, h * 22 / 100}};
    cv::fillConvexPoly(mask, torso, cv::Scalar(255), cv::LINE_AA);
    cv::rectangle(mask, cv::Rect(w * 8 / 100, h * 20 / 100, w * 12 / 100, h * 28 / 100), cv::Scalar(255), cv::FILLED);
    cv::rectangle(mask, cv::Rect(w * 80 / 100, h * 20 / 100, w * 12 / 100, h * 28 / 100), cv::Scalar(255), cv::FILLED);
    cloth(p, img.size()).copyTo(img, mask);
    // Hands below the sleeves.
    cv::circle(img, cv::Point(w * 14 / 100, h * 50 / 100), std::max(2, w / 18), kSkin, cv::FILLED, cv::LINE_AA);
    cv::circle(img, cv::Point(w * 86 / 100, h * 50 / 100), std::max(2, w / 18), kSkin, cv::FILLED, cv::LINE_AA);

    // Neck, head and hair.
    cv::rectangle(img, cv::Rect(w * 45 / 100, h * 14 / 100, w * 10 / 100, h * 4 / 100), kSkin, cv::FILLED);
    cv::ellipse(img, cv::Point(w / 2, h * 10 / 100), cv::Size(w * 13 / 100, h * 7 / 100), 0, 0, 360, kSkin, cv::FILLED, cv::LINE_AA);
    cv::ellipse(img, cv::Point(w / 2, h * 8 / 100), cv::Size(w * 14 / 100, h * 5 / 100), 0, 180, 360, kHair, cv::FILLED, cv::LINE_AA);

    // Soften the hard edges a little, as a camera would.
    cv::GaussianBlur(img, img, cv::Size(3, 3), 0);
    return img;
}

std::vector<Person> committed_people()
{
    return {
        {"RC_75547.jpg", 128, kRed, Pattern::Plain, kRed, kDenim, kBeige},
        {"0.jpg", 120, kBlack, Pattern::Plain, kBlack, kDenim, kBeige},
        {"1.jpg", 140, kWhite, Pattern::Plain, kWhite, kBlack, kGrey},
        {"2.jpg", 160, kRed, Pattern::Plain, kRed, kBlack, kBeige},
        {"3.jpg", 128, kRed, Pattern::Stripes, kWhite, kDenim, kBeige},
        {"4.jpg", 150, kBlue, Pattern::Checks, kWhite, kKhaki, kGrey},
        {"5.jpg", 136, kNavy, Pattern::Flowers, kWhite, kBlack, kBeige},
        {"6.jpg", 112, kGreen, Pattern::Plain, kGreen, kDenim, kBeige},
        {"7.jpg", 176, kBlack, Pattern::Stripes, kWhite, kKhaki, kGrey},
        {"8.jpg", 104, kGrey, Pattern::Plain, kGrey, kBlack, kBeige},
        {"9.jpg", 192, kYellow, Pattern::Checks, kBlack, kDenim, kGrey},
    };
}

}  // namespace qvx_draw
