// Garments of two colours and of one, as the upper-body colour names them:
// people from the harder set's drawing (tools/hard_set.h), made by hand
// here, seen small (the sizes a surveillance crop has), a little out of
// focus and JPEG-compressed, each case over four seeds (scene and noise).
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "drawn_set.h"
#include "hard_set.h"
#include "library_handle.h"
#include "quorvix.h"

namespace {

using namespace qvx_hard;
using qvx_test::analyse;
using qvx_test::Library;

const int kColour = 5;
const int kSeeds = 4;

const Tone kKhakiT{"khaki", 170, 150, 105, 4}, kBlackT{"black", 22, 22, 24, 0};
const Tone kWhiteT{"white", 242, 242, 238, 1}, kSkyT{"sky blue", 130, 180, 225, 4}, kNavyT{"navy", 28, 38, 95, 4},
    kYellowT{"yellow", 235, 205, 50, 4}, kGreenT{"green", 35, 135, 70, 4}, kDarkGreenT{"dark green", 30, 80, 45, 4},
    kRedT{"red", 205, 30, 35, 2}, kDarkRedT{"dark red", 145, 20, 28, 2}, kGreyT{"grey", 128, 128, 130, 4};

struct Case {
    const char* name;
    Kind kind;
    Tone ground, second;
    int angle;  // stripes: 0 horizontal, 90 vertical
    Sleeves sleeves;
    int skin;     // light 0 .. 4 dark
    int width;    // the crop delivered
    int percent;  // the camera's own width, percent of the crop's (under 100: enlarged)
    bool grey;
    int quality;
    int colour;  // what a person names it
    double cover = 0;    // motifs: their share of the garment
    double focus = 0.8;  // blur sigma at the camera's size
};

Entry entry_of(const Case& c, uint64_t seed)
{
    Entry e;
    e.name = c.name;
    e.identity = 0;
    Wearer& w = e.who;
    w.kind = c.kind;
    w.ground = c.ground;
    w.second = c.second;
    w.stripe_angle = c.angle;
    w.period = 0.25;
    w.sleeves = c.sleeves;
    w.skin = c.skin;
    w.legs = kNavyT;
    w.cover = c.cover;
    w.seed = seed;
    Sighting& s = e.how;
    s.width = c.width;
    s.captured = c.width * c.percent / 100;
    s.focus = c.focus;
    s.quality = c.quality;
    s.grey = c.grey;
    s.seed = seed;
    s.wall = cv::Vec3b(150, 150, 150);
    s.floor = cv::Vec3b(110, 110, 110);
    e.labels = labels_of(e.who, e.how);
    return e;
}

void expect_named(const Case* begin, const Case* end, bool check_label)
{
    Library lib;
    for (const Case* c = begin; c != end; ++c)
        for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
            const Entry e = entry_of(*c, seed);
            if (check_label) {
                ASSERT_EQ(e.labels.upper_colour, c->colour) << c->name << ": the harder set's own label";
            }
            EXPECT_EQ(analyse(lib, render(e)).res_objs[kColour].res_index, c->colour) << c->name << ", seed " << seed;
        }
}

// Dark bare arms beside a sleeveless top take one of the two clusters; the
// garment's own two inks are then found in the other: several colours (3).
// Plain tops between the same arms keep their one colour.
TEST(SeveralColours, TwoInksBetweenBareArmsAreTwoColours)
{
    const Case cases[] = {
        {"white and sky blue vertical stripes, dark arms, 58 wide", Kind::Stripes, kWhiteT, kSkyT, 90, Sleeves::None, 4, 58, 100,
         false, 60, 3},
        {"white and sky blue vertical stripes, dark arms, 80 wide", Kind::Stripes, kWhiteT, kSkyT, 90, Sleeves::None, 4, 80, 100,
         false, 60, 3},
        {"plain white, dark arms", Kind::Plain, kWhiteT, kWhiteT, 0, Sleeves::None, 4, 58, 100, false, 60, 1},
        {"plain sky blue, dark arms", Kind::Plain, kSkyT, kSkyT, 0, Sleeves::None, 4, 58, 100, false, 60, 4},
    };
    expect_named(std::begin(cases), std::end(cases), true);
}

// JPEG keeps colour at half resolution, so the hues of yellow and green
// stripes blend towards one another; they stay two colours (3). Stripes of
// one colour in two shades (red and dark red, green and dark green) are
// that colour.
TEST(SeveralColours, StripesOfTwoHuesAreTwoColoursAndShadesOfOneAreOne)
{
    const Case two[] = {
        {"green and yellow vertical stripes, 58 wide", Kind::Stripes, kGreenT, kYellowT, 90, Sleeves::Long, 1, 58, 100, false, 40, 3},
        {"green and yellow vertical stripes, 64 wide", Kind::Stripes, kGreenT, kYellowT, 90, Sleeves::Long, 1, 64, 100, false, 40, 3},
        {"yellow and green horizontal stripes, 64 wide", Kind::Stripes, kYellowT, kGreenT, 0, Sleeves::Long, 1, 64, 100, false, 40, 3},
        {"yellow and green horizontal stripes, a crop enlarged, JPEG 35", Kind::Stripes, kYellowT, kGreenT, 0, Sleeves::Long, 1, 58, 90,
         false, 35, 3},
        {"green and yellow horizontal stripes, short sleeves, JPEG 35", Kind::Stripes, kGreenT, kYellowT, 0, Sleeves::Short, 2, 64, 90,
         false, 35, 3},
    };
    expect_named(std::begin(two), std::end(two), true);
    const Case one[] = {
        {"red and dark red stripes", Kind::Stripes, kRedT, kDarkRedT, 0, Sleeves::Long, 1, 58, 100, false, 40, 2},
        {"red and dark red stripes, 80 wide", Kind::Stripes, kRedT, kDarkRedT, 0, Sleeves::Long, 1, 80, 100, false, 40, 2},
        {"green and dark green stripes", Kind::Stripes, kGreenT, kDarkGreenT, 0, Sleeves::Long, 1, 58, 100, false, 40, 4},
        {"green and dark green stripes, 80 wide", Kind::Stripes, kGreenT, kDarkGreenT, 0, Sleeves::Long, 1, 80, 100, false, 40, 4},
    };
    expect_named(std::begin(one), std::end(one), false);
}

// A greyscale photograph of stripes whose inks lie 38 apart in L* (green and
// yellow), from a small crop enlarged: blur brings the inks closer than 30,
// yet they are two lightness levels across the garment (3). Plain grey and
// white stay one.
TEST(SeveralColours, TwoGreyInksOfASmallCropAreTwoColours)
{
    const Case cases[] = {
        {"grey view, green and yellow horizontal stripes, 58 wide", Kind::Stripes, kGreenT, kYellowT, 0, Sleeves::Long, 1, 58, 80,
         true, 60, 3},
        {"grey view, green and yellow vertical stripes, 64 wide", Kind::Stripes, kGreenT, kYellowT, 90, Sleeves::Long, 1, 64, 80,
         true, 40, 3},
        {"grey view, plain grey", Kind::Plain, kGreyT, kGreyT, 0, Sleeves::Long, 1, 58, 80, true, 60, 4},
        {"grey view, plain white", Kind::Plain, kWhiteT, kWhiteT, 0, Sleeves::Short, 1, 58, 80, true, 60, 1},
    };
    expect_named(std::begin(cases), std::end(cases), true);
}

// Camouflage's blotches are large patches, whichever way they run (its
// blotches here are taller than wide): covering 42% of the garment, it is
// several colours (3), not its ground's black or khaki. A few large flowers
// (15%) leave the ground its colour.
TEST(SeveralColours, CamouflageIsTwoColoursAndAFewFlowersTheGround)
{
    const Case cases[] = {
        {"khaki and black camouflage, sleeveless, JPEG 30, 58 wide", Kind::Camouflage, kKhakiT, kBlackT, 0, Sleeves::None, 2, 58, 100,
         false, 30, 3, 0.42, 1.2},
        {"khaki and black camouflage, sleeveless, JPEG 30, 64 wide", Kind::Camouflage, kKhakiT, kBlackT, 0, Sleeves::None, 2, 64, 100,
         false, 30, 3, 0.42, 1.2},
        {"a few large red flowers on white, 58 wide", Kind::BigMotifs, kWhiteT, kRedT, 0, Sleeves::Long, 0, 58, 100, false, 40, 1, 0.15},
        {"a few large red flowers on white, 80 wide", Kind::BigMotifs, kWhiteT, kRedT, 0, Sleeves::Long, 0, 80, 100, false, 40, 1, 0.15},
    };
    expect_named(std::begin(cases), std::end(cases), true);
}

// A second colour lying on a plain garment in patches enclosed by it, along
// the rows and down the columns (a bag's strap crossing the chest, spots
// the texture rule did not see), leaves the garment its colour: first-set
// drawings as committed.
TEST(SeveralColours, AStrapAcrossAPlainGarmentLeavesItsColour)
{
    const struct {
        const char* file;
        int colour;
    } cases[] = {{"031_0.jpg", 1}, {"006_0.jpg", 2}};
    Library lib;
    for (const auto& c : cases)
        for (const qvx_draw::DrawnImage& d : qvx_draw::drawn_set())
            if (d.file == c.file) {
                ASSERT_EQ(d.labels.upper_colour, c.colour) << c.file << ": the drawn set's own label";
                const cv::Mat img = cv::imdecode(qvx_draw::encode(d), cv::IMREAD_COLOR);
                EXPECT_EQ(analyse(lib, img).res_objs[kColour].res_index, c.colour) << c.file;
            }
}

}  // namespace
