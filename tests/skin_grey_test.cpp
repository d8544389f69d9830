// Bare skin over the garment, and greyscale photographs: what the colour
// rule answers when skin shows in the torso, and when no pixel has chroma.
#include <string>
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
enum { kBlackC = 0, kWhiteC = 1, kRedC = 2, kSeveralC = 3, kOtherC = 4 };

cv::Mat jpeg(const cv::Mat& img, int quality)
{
    std::vector<uint8_t> bytes;
    cv::imencode(".jpg", img, bytes, {cv::IMWRITE_JPEG_QUALITY, quality});
    return cv::imdecode(bytes, cv::IMREAD_COLOR);
}

// A person in a plain garment, drawn 128 wide, with bare skin of the face's
// colour painted over the garment's cloth: arms folded in front of it (a
// band at each side, a sixth of the garment's width, over its lower 70%,
// and forearms across it from 30% to 38% of its height), or the whole
// torso (a bare chest).
enum class Bare { None, Forearms, Chest };
cv::Mat with_skin(const Colour& garment, const cv::Scalar& skin, Bare bare)
{
    const Person p{"x", 128, garment, Pattern::Plain, garment, kDenim, kGrey};
    Figure f = figure_of(p);
    f.skin = skin;
    cv::Mat cloth;
    cv::Mat img = draw(f, view_of(p), &cloth);
    const cv::Rect box = cv::boundingRect(cloth);
    cv::Mat paint(img.size(), CV_8U, cv::Scalar(0));
    if (bare == Bare::Forearms) {
        const int w = box.width / 6, y0 = box.y + box.height * 30 / 100;
        cv::rectangle(paint, cv::Rect(box.x, y0, w, box.br().y - y0), 255, cv::FILLED);
        cv::rectangle(paint, cv::Rect(box.br().x - w, y0, w, box.br().y - y0), 255, cv::FILLED);
        cv::rectangle(paint, cv::Rect(box.x, box.y + box.height * 30 / 100, box.width, box.height * 8 / 100), 255, cv::FILLED);
    } else if (bare == Bare::Chest) {
        paint = cloth.clone();
    }
    cv::bitwise_and(paint, cloth, paint);
    img.setTo(skin, paint);
    return jpeg(img, 85);
}

cv::Mat greyscale(const cv::Mat& bgr, int channels)
{
    cv::Mat g, out;
    cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
    if (channels == 1) return g;
    cv::cvtColor(g, out, cv::COLOR_GRAY2BGR);
    return out;
}

const cv::Scalar kLightSkin(150, 180, 225), kDarkSkin(60, 85, 125);

// Arms folded in front of a plain garment are left out: the garment keeps
// its one colour, and its score is not lowered for a distinct second colour
// set aside (by the doubt factor, 0.6: a score above it had no doubt).
TEST(Skin, FoldedArmsOverTheGarmentAreNotASecondColour)
{
    const struct {
        const char* name;
        Colour garment;
        cv::Scalar skin;
        int colour;
    } cases[] = {
        {"black, light skin", kBlack, kLightSkin, kBlackC},
        {"black, dark skin", kBlack, kDarkSkin, kBlackC},
        {"white, dark skin", kWhite, kDarkSkin, kWhiteC},
        {"navy, light skin", kNavy, kLightSkin, kOtherC},
        {"red, light skin", kRed, kLightSkin, kRedC},
    };
    Library lib;
    for (const auto& c : cases) {
        const qvx_analysis_result r = analyse(lib, with_skin(c.garment, c.skin, Bare::Forearms));
        EXPECT_EQ(r.res_objs[kColour].res_index, c.colour) << c.name;
        EXPECT_GT(r.res_objs[kColour].res_prob, 0.6f) << c.name;
    }
}

// A torso that is all skin is not a garment: its colour is not determined
// (other, score 0).
TEST(Skin, BareChestIsNotDetermined)
{
    Library lib;
    const qvx_analysis_result chest = analyse(lib, with_skin(kBlack, kLightSkin, Bare::Chest));
    EXPECT_EQ(chest.res_objs[kColour].res_index, kOtherC);
    EXPECT_EQ(chest.res_objs[kColour].res_prob, 0.0f);
}

// A greyscale photograph, stored as 3 channels or as 1, is judged by
// lightness: a red garment is a mid-grey (other), never red; black and white
// stay themselves; two clearly different greys in stripes are several
// colours. The scores are below those of the colour photograph.
TEST(Grey, JudgedByLightnessAlone)
{
    const struct {
        const char* name;
        Person person;
        int colour;
    } cases[] = {
        {"red", {"x", 128, kRed, Pattern::Plain, kRed, kDenim, kGrey}, kOtherC},
        {"black", {"x", 128, kBlack, Pattern::Plain, kBlack, kDenim, kGrey}, kBlackC},
        {"white", {"x", 128, kWhite, Pattern::Plain, kWhite, kDenim, kGrey}, kWhiteC},
        {"black and white stripes", {"x", 128, kBlack, Pattern::Stripes, kWhite, kDenim, kGrey}, kSeveralC},
    };
    Library lib;
    for (const auto& c : cases) {
        const cv::Mat colour = jpeg(draw_person(c.person), 85);
        const float colour_score = analyse(lib, colour).res_objs[kColour].res_prob;
        for (int channels : {3, 1}) {
            const qvx_analysis_result r = analyse(lib, greyscale(colour, channels));
            EXPECT_EQ(r.res_objs[kColour].res_index, c.colour) << c.name << ", " << channels << " channels";
            EXPECT_LT(r.res_objs[kColour].res_prob, colour_score) << c.name << ", " << channels << " channels";
        }
    }
}

}  // namespace
