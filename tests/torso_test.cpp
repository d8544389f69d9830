// Where the torso is found, and what small crops answer: the colour is
// judged on the garment whatever stands beside the head, and a crop smaller
// than the working copy, seen through a surveillance camera's degradations,
// answers as it does at full size.
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "hard_set.h"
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

// A 128 x 256 crop of the figure standing in front of a wall, above a floor
// from 85% of the height down.
View in_front_of(const cv::Rect& figure, const cv::Scalar& wall, const cv::Scalar& floor)
{
    View v;
    v.crop = cv::Size(128, 256);
    v.figure = figure;
    v.top.a = wall;
    v.bottom.a = floor;
    v.split = 85;
    return v;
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
    cv::Mat img = draw(f, in_front_of(cv::Rect(20, 12, 88, 236), kGrey.bgr, kGrey.bgr));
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
        View v = in_front_of(cv::Rect(16, 8, 96, 240), cv::Scalar(150, 150, 150), cv::Scalar(100, 100, 100));
        v.warmth = c.warmth;
        const qvx_analysis_result r = analyse(lib, jpeg(draw(f, v), 80));
        EXPECT_EQ(r.res_objs[kColour].res_index, c.colour) << c.name;
    }
}

// A person drawn 128 x 256 in front of a grey wall with a sign beside the
// head, seen as a surveillance camera delivers a small crop: a warm cast
// (12%), reduced to width x 2 width, motion blur along the rows (5 pixels)
// and focus blur, JPEG quality 25, and, when enlarged, scaled back up to
// 64 x 128 as a crop smaller than the working copy is by whoever cut it out.
cv::Mat surveillance(const Garment& g, int width, bool enlarged)
{
    Figure f;
    f.upper = g;
    f.lower = kDenim;
    View v = in_front_of(cv::Rect(12, 8, 104, 244), cv::Scalar(150, 150, 150), cv::Scalar(100, 100, 100));
    v.warmth = 0.12;
    cv::Mat img = draw(f, v), small;
    // A sign on the wall beside the head, as in the test above.
    cv::rectangle(img, cv::Rect(12 + 104 * 60 / 100, 2, 40, 8 + 244 * 18 / 100 - 2), cv::Scalar(60, 170, 40), cv::FILLED);
    cv::resize(img, small, cv::Size(width, 2 * width), 0, 0, cv::INTER_AREA);
    const cv::Mat motion(1, 5, CV_32F, cv::Scalar(1.0 / 5));
    cv::filter2D(small, small, -1, motion, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
    cv::GaussianBlur(small, small, cv::Size(0, 0), 0.8);
    small = jpeg(small, 25);
    if (enlarged) cv::resize(small, small, cv::Size(64, 128), 0, 0, cv::INTER_LINEAR);
    return small;
}

// Red stays red (not several colours for the sign or the head in the
// torso), black stays black, white stays white, and two colours are several
// (not black) at 50, 58 and 64 wide, as delivered and enlarged.
TEST(SmallCrop, KeepsTheColoursItHasAtFullSize)
{
    auto garment = [](const Colour& ground, const Colour& second, Pattern pattern) {
        Garment g;
        g.pattern = pattern;
        g.ground = ground;
        g.second = second;
        g.period = 0.25;
        return g;
    };
    const Garment red = garment(kRed, kRed, Pattern::Plain), black = garment(kBlack, kBlack, Pattern::Plain),
                  white = garment(kWhite, kWhite, Pattern::Plain), red_white = garment(kRed, kWhite, Pattern::Stripes),
                  navy_white = garment(kNavy, kWhite, Pattern::Stripes), black_yellow = garment(kBlack, kYellow, Pattern::Stripes);
    const struct {
        const char* name;
        Garment garment;
        int colour;
    } cases[] = {
        {"red", red, 2}, {"black", black, 0}, {"white", white, 1},
        {"red and white stripes", red_white, 3}, {"navy and white stripes", navy_white, 3},
        {"black and yellow stripes", black_yellow, 3},
    };
    Library lib;
    for (const auto& c : cases)
        for (int width : {50, 58, 64})
            for (bool enlarged : {false, true}) {
                const qvx_analysis_result r = analyse(lib, surveillance(c.garment, width, enlarged));
                EXPECT_EQ(r.res_objs[kColour].res_index, c.colour) << c.name << " at " << width << (enlarged ? " enlarged" : "");
            }
}

// A band of the wall's colour across the waist (a belt, a bag, a garment's
// band that matches the background) splits the silhouette in two: the
// person's extent still spans both parts, so the mask is trusted (a score
// above the fallback box's 0.5) and the torso lies on the garment.
TEST(Torso, ABandOfTheBackgroundsColourAcrossTheWaistKeepsThePersonWhole)
{
    const struct {
        const char* name;
        Colour garment;
        bool skirt;
    } cases[] = {
        {"red, trousers", kRed, false},
        {"red, skirt", kRed, true},
        {"navy, skirt", kNavy, true},
        {"white, trousers", kWhite, false},
    };
    Library lib;
    for (const auto& c : cases) {
        Figure f;
        f.upper.ground = c.garment;
        f.lower = kDenim;
        f.skirt = c.skirt;
        cv::Mat img = draw(f, in_front_of(cv::Rect(12, 6, 104, 248), kGrey.bgr, kGrey.bgr));
        // 11% of the figure's height, from 42%: below the chest, above the hips.
        cv::rectangle(img, cv::Rect(0, 6 + 248 * 42 / 100, 128, 248 * 11 / 100), kGrey.bgr, cv::FILLED);
        const qvx_analysis_result r = analyse(lib, jpeg(img, 80));
        EXPECT_EQ(r.res_objs[kColour].res_index, c.garment.colour_class) << c.name;
        EXPECT_GT(r.res_objs[kColour].res_prob, 0.5f) << c.name;
    }
}

// Bare arms hanging against a sleeveless or short-sleeved garment, some with
// a deep neckline (drawn in the harder set's style, tools/hard_set.h, lightly
// blurred, JPEG 50, captured at 52 .. 128): the torso's columns cut the arms'
// edges to slivers, which are still the arms the skin rule looks for, so
// they are left out and the garment keeps its one colour.
TEST(Skin, BareArmsAgainstTheTorsoAreLeftOut)
{
    const qvx_hard::Tone black{"black", 22, 22, 24, 0}, white{"white", 242, 242, 238, 1}, red{"red", 205, 30, 35, 2},
        navy{"navy", 28, 38, 95, 4}, grey{"grey", 128, 128, 130, 4};
    const struct {
        const char* name;
        qvx_hard::Tone garment;
        qvx_hard::Sleeves sleeves;
        int skin;
        bool neckline;
    } cases[] = {
        {"black, none, light skin", black, qvx_hard::Sleeves::None, 0, false},
        {"black, short, dark skin, neckline", black, qvx_hard::Sleeves::Short, 4, true},
        {"white, none, dark skin, neckline", white, qvx_hard::Sleeves::None, 4, true},
        {"red, none, mid skin, neckline", red, qvx_hard::Sleeves::None, 2, true},
        {"navy, short, light skin", navy, qvx_hard::Sleeves::Short, 1, false},
    };
    Library lib;
    for (const auto& c : cases) {
        qvx_hard::Entry e;
        e.name = c.name;
        e.who.ground = e.who.second = c.garment;
        e.who.legs = grey;
        e.who.sleeves = c.sleeves;
        e.who.skin = c.skin;
        e.how.wall = cv::Vec3b(180, 180, 175);
        e.how.floor = cv::Vec3b(110, 110, 110);
        e.how.quality = 50;
        e.how.focus = 0.8;
        e.how.motion = 2;
        e.who.neckline = c.neckline;
        for (int captured : {52, 64, 100, 128}) {
            e.how.captured = captured;
            e.how.width = std::max(64, captured);
            const qvx_analysis_result r = analyse(lib, qvx_hard::render(e));
            EXPECT_EQ(r.res_objs[kColour].res_index, c.garment.colour_class) << c.name << " captured at " << captured;
        }
    }
}

// A greyscale view (a camera's monochrome mode, stored as 3 channels) of a
// person in front of a wall lit from one side (its lightness falls by 30%
// from one side of the crop to the other): flat colours sampled at the
// crop's sides leave the garment, whose lightness lies between theirs,
// within the background's reach, and the mask falls back on the centred box
// (its scores are halved, so at most 0.35 with a grey view's 0.7). The
// background modelled as the slope it is keeps the person whole: the garment
// reads by its lightness with a score above what the fallback can give.
TEST(Torso, FoundInAGreyViewOfAWallLitFromOneSide)
{
    const Colour mid_grey{"mid grey", cv::Scalar(120, 120, 120), 4, "grey"};
    const struct {
        const char* name;
        Colour garment;
        Colour lower;  // of another lightness than the wall, so that the legs are found
        cv::Scalar wall;
        int angle;
    } cases[] = {
        {"mid grey, light wall", mid_grey, kDenim, cv::Scalar(150, 150, 150), 0},
        {"mid grey, light wall, lit from the other side", mid_grey, kDenim, cv::Scalar(150, 150, 150), 180},
        {"white, light wall", kWhite, kDenim, cv::Scalar(190, 190, 190), 0},
        {"black, dark wall", kBlack, kBeige, cv::Scalar(80, 80, 80), 180},
    };
    Library lib;
    for (const auto& c : cases) {
        Figure f;
        f.upper.ground = c.garment;
        f.lower = c.lower;
        View v = in_front_of(cv::Rect(16, 8, 96, 240), c.wall, c.wall * 0.7);
        v.light = 0.3;
        v.light_angle = c.angle;
        cv::Mat grey;
        cv::cvtColor(draw(f, v), grey, cv::COLOR_BGR2GRAY);
        cv::cvtColor(grey, grey, cv::COLOR_GRAY2BGR);
        const qvx_analysis_result r = analyse(lib, jpeg(grey, 60));
        EXPECT_EQ(r.res_objs[kColour].res_index, c.garment.colour_class) << c.name;
        EXPECT_GT(r.res_objs[kColour].res_prob, 0.36f) << c.name;
    }
}

// A jacket open wide over a shirt of the wall's very colour: the shirt is
// taken for background, but the jacket's panels, the head and the trousers
// enclose it, so it is the person and the garment is the jacket's and the
// shirt's two colours (several, 3), not the jacket's alone.
TEST(Torso, AShirtOfTheWallsColourBetweenAJacketsPanelsIsThePerson)
{
    Library lib;
    for (const Colour& jacket : {kNavy, kRed}) {
        Figure f;
        f.upper = Garment{Pattern::Jacket, jacket, kGrey};
        f.upper.opening = 0.4;
        f.lower = kBlack;
        const cv::Mat img = draw(f, in_front_of(cv::Rect(16, 8, 96, 240), kGrey.bgr, kGrey.bgr));
        const qvx_analysis_result r = analyse(lib, jpeg(img, 80));
        EXPECT_EQ(r.res_objs[kColour].res_index, 3) << jacket.name;
    }
}

namespace {

// A person of the harder set's drawing (tools/hard_set.h) seen plainly at
// 64 x 128 before a grey wall of the given lightness, arms held out by the
// given share of the width.
qvx_hard::Entry plainly_seen(const qvx_hard::Wearer& w, int wall, int arms_out)
{
    qvx_hard::Entry e;
    e.name = "case";
    e.identity = 0;
    e.who = w;
    e.how.quality = 70;
    e.how.wall = cv::Vec3b(wall, wall, wall);
    e.how.floor = cv::Vec3b(100, 100, 100);
    e.how.arms_out = arms_out;
    e.labels = qvx_hard::labels_of(e.who, e.how);
    return e;
}

qvx_hard::Wearer wearing(qvx_hard::Kind kind, const qvx_hard::Tone& ground, const qvx_hard::Tone& second, qvx_hard::Sleeves sleeves)
{
    qvx_hard::Wearer w;
    w.kind = kind;
    w.ground = ground;
    w.second = second;
    w.cover = 0.4;
    w.sleeves = sleeves;
    w.legs = qvx_hard::Tone{"navy", 28, 38, 95, 4};
    return w;
}

}  // namespace

// Grey and black camouflage before a wall a little lighter than its grey:
// the mask keeps the black blotches and little of the grey, so the torso's
// columns are a strip beside the axis, and the colour of that strip alone
// is black. Widened to a torso's span where the garment's blocks lie, it
// holds both colours (several, 3). Plain garments with the arms held out
// are a torso between the arms, not a strip: widened over the wall between
// them, they would read several colours.
TEST(Torso, AStripOfAGarmentPartlyOfTheWallsColourIsWidenedToTheTorso)
{
    using qvx_hard::Kind;
    using qvx_hard::Sleeves;
    const qvx_hard::Tone grey{"grey", 128, 128, 130, 4}, black{"black", 22, 22, 24, 0}, navy{"navy", 28, 38, 95, 4},
        red{"red", 205, 30, 35, 2}, white{"white", 242, 242, 238, 1};
    const struct {
        const char* name;
        qvx_hard::Wearer who;
        int wall, arms_out, colour;
    } cases[] = {
        {"grey and black camouflage, wall 140", wearing(Kind::Camouflage, grey, black, Sleeves::Long), 140, 0, 3},
        {"grey and black camouflage, wall 155", wearing(Kind::Camouflage, grey, black, Sleeves::Long), 155, 0, 3},
        {"navy, arms out", wearing(Kind::Plain, navy, navy, Sleeves::Long), 150, 12, 4},
        {"red, short sleeves, arms out", wearing(Kind::Plain, red, red, Sleeves::Short), 150, 12, 2},
        {"white, bare arms out", wearing(Kind::Plain, white, white, Sleeves::None), 150, 12, 1},
        {"black, arms far out", wearing(Kind::Plain, black, black, Sleeves::Long), 150, 20, 0},
    };
    Library lib;
    for (const auto& c : cases) {
        const qvx_hard::Entry e = plainly_seen(c.who, c.wall, c.arms_out);
        ASSERT_EQ(e.labels.upper_colour, c.colour) << c.name << ": the set's own label";
        const qvx_analysis_result r = analyse(lib, qvx_hard::render(e));
        EXPECT_EQ(r.res_objs[kColour].res_index, c.colour) << c.name;
    }
}
