// Where the torso is found, and what small crops answer: the colour is
// judged on the garment whatever stands beside the head, and a crop smaller
// than the working copy, seen through a surveillance camera's degradations,
// answers as it does at full size.
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "library_handle.h"
#include "person_crop.h"
#include "quorvix.h"

namespace {

using namespace qvx_draw;
using qvx_test::analyse;
using qvx_test::Library;

const int kColour = 5;

cv::Mat jpeg(const cv::Mat& img, int quality)
{
    std::vector<uint8_t> bytes;
    cv::imencode(".jpg", img, bytes, {cv::IMWRITE_JPEG_QUALITY, quality});
    return cv::imdecode(bytes, cv::IMREAD_COLOR);
}

// A person in a plain garment standing in a 128 x 256 crop with a margin of
// background all round, and a sign of another colour on the wall beside the
// head, touching it but not the crop's border: the background model never
// samples it, so the mask takes it for part of the person.
cv::Mat with_sign(const Colour& garment, const cv::Scalar& sign)
{
    Figure f;
    f.upper.ground = garment;
    f.lower = kDenim;
    View v;
    v.crop = cv::Size(128, 256);
    v.figure = cv::Rect(20, 12, 88, 236);
    v.top.a = kGrey.bgr;
    v.bottom.a = kGrey.bgr;
    cv::Mat img = draw(f, v);
    // The head spans about 38% .. 62% of the figure's width and its rows
    // 2% .. 16%; the sign reaches from above it to the shoulders, almost half
    // the figure's width.
    cv::rectangle(img, cv::Rect(20 + 88 * 60 / 100, 2, 40, 12 + 236 * 18 / 100 - 2), sign, cv::FILLED);
    return jpeg(img, 85);
}

// The sign makes the rows beside the head as wide as the shoulders; were
// they taken for the shoulders, the torso would hold the head and the sign
// and the garment would read several colours. Found on the garment, it
// keeps its one colour with no distinct second colour set aside (whose
// doubt factor, 0.6, a score above it has not had).
TEST(Torso, FoundOnTheGarmentWithASignBesideTheHead)
{
    const struct {
        const char* name;
        Colour garment;
        cv::Scalar sign;
    } cases[] = {
        {"red, green sign", kRed, cv::Scalar(60, 170, 40)},
        {"white, blue sign", kWhite, cv::Scalar(190, 90, 30)},
        {"black, yellow sign", kBlack, cv::Scalar(40, 210, 230)},
        {"navy, white sign", kNavy, cv::Scalar(245, 245, 245)},
    };
    Library lib;
    for (const auto& c : cases) {
        const qvx_analysis_result r = analyse(lib, with_sign(c.garment, c.sign));
        EXPECT_EQ(r.res_objs[kColour].res_index, c.garment.colour_class) << c.name;
        EXPECT_GT(r.res_objs[kColour].res_prob, 0.6f) << c.name;
    }
}

}  // namespace

// A white garment under a camera's colour cast (white balance off by 12%
// warm or 8% cool, in front of a grey wall, which shows the cast) is white;
// a cream garment as tinted, seen without a cast, stays other: its tint is
// its own, not the scene's. (A stronger cool cast clips the white's blue
// channel, which no correction can give back.)
TEST(Cast, WhiteUnderACastIsWhiteWhereTheBackgroundShowsTheCast)
{
    const Colour cream{"cream", cv::Scalar(175, 222, 245), 4, "cream"};
    const struct {
        const char* name;
        Colour garment;
        double warmth;
        int colour;
    } cases[] = {
        {"white, warm cast", kWhite, 0.12, 1},
        {"white, cool cast", kWhite, -0.08, 1},
        {"cream, no cast", cream, 0, 4},
        {"grey, warm cast", kGrey, 0.12, 4},
    };
    Library lib;
    for (const auto& c : cases) {
        Figure f;
        f.upper.ground = c.garment;
        f.lower = kDenim;
        View v;
        v.crop = cv::Size(128, 256);
        v.figure = cv::Rect(16, 8, 96, 240);
        v.top.a = cv::Scalar(150, 150, 150);
        v.bottom.a = cv::Scalar(100, 100, 100);
        v.split = 85;
        v.warmth = c.warmth;
        const qvx_analysis_result r = analyse(lib, jpeg(draw(f, v), 80));
        EXPECT_EQ(r.res_objs[kColour].res_index, c.colour) << c.name;
    }
}
