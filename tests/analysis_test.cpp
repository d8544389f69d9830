// The analysis of the project's libquorvix.so on drawn people: upper-body
// colour and clothing pattern under camera changes, channel layouts, the
// appearance feature, and thread-count independence.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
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
using qvx_test::record_of;

const int kColour = 5;
const int kPattern = 6;
enum { kBlackC = 0, kWhiteC = 1, kRedC = 2, kSeveralC = 3, kOtherC = 4 };
enum { kPlainP = 0, kMotifP = 1, kStripesP = 2, kChecksP = 3 };

cv::Mat jpeg(const cv::Mat& img, int quality)
{
    std::vector<uint8_t> bytes;
    cv::imencode(".jpg", img, bytes, {cv::IMWRITE_JPEG_QUALITY, quality});
    return cv::imdecode(bytes, cv::IMREAD_COLOR);
}

cv::Mat exposed(const cv::Mat& img, double k)
{
    cv::Mat out;
    img.convertTo(out, -1, k);
    return out;
}

cv::Mat noisy(const cv::Mat& img, double sigma)
{
    cv::Mat noise(img.size(), CV_16SC3), out;
    cv::RNG rng(7);
    rng.fill(noise, cv::RNG::NORMAL, 0, sigma);
    cv::Mat wide;
    img.convertTo(wide, CV_16SC3);
    cv::add(wide, noise, wide);
    wide.convertTo(out, CV_8UC3);
    return out;
}

// Light falling off from left to right, to `dark` of full at the right edge.
cv::Mat shaded(const cv::Mat& img, double dark)
{
    cv::Mat out = img.clone();
    for (int x = 0; x < img.cols; ++x) {
        const double k = 1.0 - (1.0 - dark) * x / (img.cols - 1);
        img.col(x).convertTo(out.col(x), -1, k);
    }
    return out;
}

// The person drawn on `left` and set into a wider crop, taking `share` of its
// width with its centre at `centre` (0..1) of it, in front of a background
// whose right part (from 55% of the width) is `right`.
cv::Mat placed(Person p, double share, double centre, cv::Scalar left, cv::Scalar right)
{
    p.background = Colour{"left", left};
    const cv::Mat person = draw_person(p);
    const int w = static_cast<int>(person.cols / share);
    cv::Mat canvas(person.rows, w, CV_8UC3, left);
    const int split = w * 55 / 100;
    canvas.colRange(split, w).setTo(right);
    const int x0 = std::clamp(static_cast<int>(centre * w - person.cols / 2.0), 0, w - person.cols);
    for (int y = 0; y < person.rows; ++y)
        for (int x = 0; x < person.cols; ++x) {
            const cv::Vec3b px = person.at<cv::Vec3b>(y, x);
            const bool background = cv::norm(cv::Vec3d(px[0], px[1], px[2]) - cv::Vec3d(left[0], left[1], left[2])) < 12;
            if (!background || x0 + x < split) canvas.at<cv::Vec3b>(y, x0 + x) = px;
        }
    return canvas;
}

// A figure of our own, for cloth the drawing library does not make: stripes
// at any angle. Head, a torso with arms, and legs on a plain background.
cv::Mat stripe_figure(int width, double angle_deg, cv::Scalar ground, cv::Scalar stripe, cv::Scalar bg)
{
    const int w = width, h = 2 * width;
    cv::Mat img(h, w, CV_8UC3, bg);
    cv::Mat cloth(h, w, CV_8UC3, ground);
    const double a = angle_deg * CV_PI / 180, period = std::max(6, w / 10);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double t = x * std::sin(a) + y * std::cos(a);
            if (std::fmod(t + 10 * period, period) < period / 2) cloth.at<cv::Vec3b>(y, x) = cv::Vec3b(stripe[0], stripe[1], stripe[2]);
        }
    cv::Mat mask(h, w, CV_8UC1, cv::Scalar(0));
    cv::rectangle(mask, cv::Rect(w * 20 / 100, h * 17 / 100, w * 60 / 100, h * 36 / 100), 255, cv::FILLED);
    cv::rectangle(mask, cv::Rect(w * 8 / 100, h * 19 / 100, w * 12 / 100, h * 28 / 100), 255, cv::FILLED);
    cv::rectangle(mask, cv::Rect(w * 80 / 100, h * 19 / 100, w * 12 / 100, h * 28 / 100), 255, cv::FILLED);
    cloth.copyTo(img, mask);
    cv::rectangle(img, cv::Rect(w * 27 / 100, h * 53 / 100, w * 20 / 100, h * 42 / 100), kDenim.bgr, cv::FILLED);
    cv::rectangle(img, cv::Rect(w * 53 / 100, h * 53 / 100, w * 20 / 100, h * 42 / 100), kDenim.bgr, cv::FILLED);
    cv::ellipse(img, cv::Point(w / 2, h * 10 / 100), cv::Size(w * 12 / 100, h * 6 / 100), 0, 0, 360, cv::Scalar(150, 180, 225), cv::FILLED);
    cv::GaussianBlur(img, img, cv::Size(3, 3), 0);
    return img;
}

struct Labelled {
    std::string name;
    cv::Mat img;
    int colour, pattern;
};

// Eleven garments, each seen plainly and under six camera changes.
std::vector<Labelled> perturbed_people()
{
    const Colour kPink{"pink", cv::Scalar(180, 150, 240), 4, "pink"};
    const Colour kBrown{"brown", cv::Scalar(35, 65, 105), 4, "brown"};
    const cv::Scalar grass(60, 140, 70), pavement(150, 150, 150);
    struct Base {
        Person person;
        int colour, pattern;
    };
    const Base bases[] = {
        {{"black", 120, kBlack, Pattern::Plain, kBlack, kDenim, kBeige}, kBlackC, kPlainP},
        {{"white", 140, kWhite, Pattern::Plain, kWhite, kBlack, kGrey}, kWhiteC, kPlainP},
        {{"red", 160, kRed, Pattern::Plain, kRed, kBlack, kBeige}, kRedC, kPlainP},
        {{"red/white stripes", 128, kRed, Pattern::Stripes, kWhite, kDenim, kBeige}, kSeveralC, kStripesP},
        {{"blue/white checks", 150, kBlue, Pattern::Checks, kWhite, kKhaki, kGrey}, kSeveralC, kChecksP},
        {{"navy, white flowers", 136, kNavy, Pattern::Flowers, kWhite, kBlack, kBeige}, kOtherC, kMotifP},
        {{"green", 112, kGreen, Pattern::Plain, kGreen, kDenim, kBeige}, kOtherC, kPlainP},
        // Reddish but not red: pink is light and weak, brown dark and weak.
        {{"pink", 132, kPink, Pattern::Plain, kPink, kDenim, kGrey}, kOtherC, kPlainP},
        {{"brown", 124, kBrown, Pattern::Plain, kBrown, kBlack, kBeige}, kOtherC, kPlainP},
        // Printed neutrals: black and white, not shades of grey.
        {{"black/white stripes", 144, kBlack, Pattern::Stripes, kWhite, kDenim, kBeige}, kSeveralC, kStripesP},
        // Pale inks, closer still once blurred into each other.
        {{"pink/white stripes", 136, kPink, Pattern::Stripes, kWhite, kDenim, kGrey}, kSeveralC, kStripesP},
    };
    struct Change {
        const char* name;
        std::function<cv::Mat(const Person&)> make;
    };
    const Change changes[] = {
        {"as drawn", [](const Person& p) { return jpeg(draw_person(p), 90); }},
        {"exposure x0.6", [](const Person& p) { return jpeg(exposed(draw_person(p), 0.6), 90); }},
        {"exposure x1.3", [](const Person& p) { return jpeg(exposed(draw_person(p), 1.3), 90); }},
        {"noise", [](const Person& p) { return jpeg(noisy(draw_person(p), 6), 90); }},
        {"jpeg 50", [](const Person& p) { return jpeg(draw_person(p), 50); }},
        {"shade to 0.6", [](const Person& p) { return jpeg(shaded(draw_person(p), 0.6), 90); }},
        {"40% wide, off-centre, grass and pavement",
         [&](const Person& p) { return jpeg(placed(p, 0.4, 0.4, grass, pavement), 90); }},
    };
    std::vector<Labelled> out;
    for (const Base& b : bases)
        for (const Change& c : changes) {
            // Checks of this size are finer than the working copy resolves
            // once the person takes only 40% of the width.
            const bool unresolved = b.pattern == kChecksP && std::string(c.name).find("40%") == 0;
            out.push_back({b.person.file + ", " + c.name, c.make(b.person), b.colour, unresolved ? -1 : b.pattern});
        }
    const cv::Scalar red = kRed.bgr, white = kWhite.bgr, navy = kNavy.bgr, yellow = kYellow.bgr;
    for (double angle : {0.0, 45.0, 90.0, 135.0, 30.0})
        out.push_back({"stripes at " + std::to_string(int(angle)) + " degrees",
                       jpeg(stripe_figure(130, angle, angle < 60 ? red : navy, angle < 60 ? white : yellow, kBeige.bgr), 85),
                       kSeveralC, kStripesP});
    return out;
}

TEST(Analysis, ColourAndPatternOfDrawnPeopleUnderCameraChanges)
{
    Library lib;
    for (const Labelled& c : perturbed_people()) {
        const qvx_analysis_result r = analyse(lib, c.img);
        EXPECT_EQ(r.res_objs[kColour].res_index, c.colour) << c.name << " (score " << r.res_objs[kColour].res_prob << ")";
        if (c.pattern < 0) continue;
        // Known limit: a plain garment of nearly the grass's colour, in front
        // of grass, is not told from it, and the grass's edges read as a
        // pattern.
        if (c.name.find("green, 40%") == 0) continue;
        EXPECT_EQ(r.res_objs[kPattern].res_index, c.pattern) << c.name << " (score " << r.res_objs[kPattern].res_prob << ")";
    }
}

// A person of the given width in denim trousers wearing garment as the upper
// body, with that hair and bag, as a JPEG of quality 85.
qvx_analysis_result analyse_garment(Library& lib, const Garment& garment, int width, Hair hair, Bag bag)
{
    const Person p{"x", width, garment.ground, garment.pattern, garment.second, kDenim, kBeige};
    Figure f = figure_of(p);
    f.upper = garment;
    f.hair_style = hair;
    f.bag = bag;
    return analyse(lib, jpeg(draw(f, view_of(p)), 85));
}

// Garments beyond the classic three: a tartan's blurred crossings spread its
// edge orientations over every bin but it is still a grid; an open jacket's
// two edges and a colour block's boundary are lines that do not repeat.
TEST(Analysis, PatternOfTartansJacketsAndBlocks)
{
    struct Case {
        const char* name;
        Garment garment;
        int pattern;
    };
    Garment tartan{Pattern::Tartan, kRed, kNavy};
    tartan.period = 0.24;
    Garment jacket{Pattern::Jacket, kNavy, kRed};
    jacket.opening = 0.4;
    Garment blocks{Pattern::Blocks, kYellow, kBlue};
    const Case cases[] = {
        {"tartan", tartan, kChecksP},
        {"open jacket", jacket, kPlainP},
        {"colour blocks", blocks, kPlainP},
    };
    Library lib;
    for (const Case& c : cases)
        for (int width : {90, 170}) {
            const qvx_analysis_result r = analyse_garment(lib, c.garment, width, Hair::Short, Bag::None);
            EXPECT_EQ(r.res_objs[kPattern].res_index, c.pattern)
                << c.name << " at " << width << " wide (score " << r.res_objs[kPattern].res_prob << ")";
        }
}

// Two inks printed side by side are judged by their own colours, which the
// blur at the analysis size pulls towards each other: tints of one colour
// (blue and light blue) are that colour, while red against navy, pink or
// grey against a stronger ink, and navy against white are several colours,
// in any orientation (vertical stripes alternate across the torso). A
// backpack's black straps lying down the torso do not stand for the darker
// ink (green and dark green stay green, red and dark red red).
TEST(Analysis, ColourOfStripesInTwoInks)
{
    const Colour light_blue{"light blue", cv::Scalar(235, 190, 140), 4, "blue"};
    const Colour pink{"pink", cv::Scalar(180, 150, 240), 4, "pink"};
    const Colour dark_green{"dark green", cv::Scalar(50, 90, 30), 4, "green"};
    const Colour dark_red{"dark red", cv::Scalar(28, 18, 128), 2, "red"};
    struct Case {
        const Colour& a;
        const Colour& b;
        double period;
        int angle;
        int colour;
        Bag bag = Bag::None;
    };
    const Case cases[] = {
        {kBlue, light_blue, 0.12, 0, kOtherC},
        {kBlue, light_blue, 0.12, 90, kOtherC},
        {kRed, kNavy, 0.09, 90, kSeveralC},
        {pink, kWhite, 0.10, 90, kSeveralC},
        {kGrey, kRed, 0.12, -45, kSeveralC},
        {kNavy, kWhite, 0.08, 0, kSeveralC},
        {kGreen, dark_green, 0.16, 0, kOtherC, Bag::Backpack},
        {kRed, dark_red, 0.16, 0, kRedC, Bag::Backpack},
        {kNavy, kWhite, 0.16, 0, kSeveralC, Bag::Backpack},
        {kBlack, kWhite, 0.16, 90, kSeveralC, Bag::Backpack},
    };
    Library lib;
    for (const Case& c : cases)
        for (int width : {90, 170}) {
            Garment g{Pattern::Stripes, c.a, c.b};
            g.period = c.period;
            g.angle = c.angle;
            const qvx_analysis_result r = analyse_garment(lib, g, width, Hair::Short, c.bag);
            EXPECT_EQ(r.res_objs[kColour].res_index, c.colour)
                << c.a.name << " and " << c.b.name << " at " << c.angle << " degrees, " << width << " wide"
                << (c.bag == Bag::Backpack ? " under a backpack" : "") << " (score "
                << r.res_objs[kColour].res_prob << ")";
        }
}

// A vivid colour over a dull one of its hue (orange over taupe) is two
// colours, not the vivid one in shade: shading keeps a colour's saturation.
TEST(Analysis, ColourBlocksOfAVividAndADullColour)
{
    const Colour orange{"orange", cv::Scalar(30, 130, 240), 4, "orange"};
    const Colour taupe{"taupe", cv::Scalar(70, 95, 125), 4, "brown"};
    Library lib;
    for (Bag bag : {Bag::None, Bag::Backpack})
        for (int width : {90, 170}) {
            const Garment g{Pattern::Blocks, orange, taupe};
            const qvx_analysis_result r = analyse_garment(lib, g, width, Hair::Short, bag);
            EXPECT_EQ(r.res_objs[kColour].res_index, kSeveralC)
                << width << " wide (score " << r.res_objs[kColour].res_prob << ")";
        }
}

// A jacket open wide shows the shirt as a centred panel of a second colour;
// over a narrow strip of shirt the garment is the jacket's colour.
TEST(Analysis, ColourOfOpenJackets)
{
    struct Case {
        const Colour& jacket;
        const Colour& shirt;
        double opening;
        int colour;
    };
    const Case cases[] = {
        {kBlack, kWhite, 0.45, kSeveralC},
        {kNavy, kRed, 0.40, kSeveralC},
        {kBlack, kWhite, 0.12, kBlackC},
    };
    Library lib;
    for (const Case& c : cases)
        for (int width : {120, 160}) {
            Garment g{Pattern::Jacket, c.jacket, c.shirt};
            g.opening = c.opening;
            const Person p{"x", width, c.jacket, Pattern::Jacket, c.shirt, kDenim, kBeige};
            Figure f = figure_of(p);
            f.upper = g;
            const qvx_analysis_result r = analyse(lib, jpeg(draw(f, view_of(p)), 85));
            EXPECT_EQ(r.res_objs[kColour].res_index, c.colour)
                << c.jacket.name << " over " << c.shirt.name << ", opening " << c.opening << ", " << width
                << " wide (score " << r.res_objs[kColour].res_prob << ")";
        }
}

// A person the crop cuts through: sleeves touching both sides, hands raised
// across the top corners, legs running off the bottom. What touches the
// border there is the person, not background, so the mask is still trusted
// (an untrusted mask halves the score) and the colour is the garment's.
TEST(Analysis, PersonTouchingTheCropBorderIsJudgedOnTheClothing)
{
    struct Case {
        const char* name;
        Arms arms;
        double x, y, w, h;  // the figure's box, in crop widths and heights
    };
    const Case cases[] = {
        {"sleeves at both sides", Arms::Out, -0.15, 0.0, 1.3, 1.0},
        {"hands across the top corners", Arms::BothRaised, -0.2, -0.1, 1.4, 1.1},
        {"torso at both sides, legs cut", Arms::Down, -0.1, 0.0, 1.2, 1.2},
    };
    struct Cloth {
        const Colour& colour;
        int expected;
    };
    const Cloth garments[] = {{kRed, kRedC}, {kNavy, kOtherC}, {kBlack, kBlackC}};
    Library lib;
    for (const Case& c : cases)
        for (const Cloth& g : garments) {
            const Person p{"x", 120, g.colour, Pattern::Plain, g.colour, kDenim, kBeige};
            View v = view_of(p);
            v.arms = c.arms;
            v.figure = cv::Rect(static_cast<int>(c.x * v.crop.width), static_cast<int>(c.y * v.crop.height),
                                static_cast<int>(c.w * v.crop.width), static_cast<int>(c.h * v.crop.height));
            const qvx_analysis_result r = analyse(lib, jpeg(draw(figure_of(p), v), 90));
            EXPECT_EQ(r.res_objs[kColour].res_index, g.expected) << c.name << ", " << g.colour.name;
            EXPECT_GT(r.res_objs[kColour].res_prob, 0.5f) << c.name << ", " << g.colour.name;
        }
}

// A white shirt on a textured wall of nearly its colour: the mask may keep
// only the hair and the trousers, with the shirt's rows empty between them.
// The trousers are then not taken for the upper body.
TEST(Analysis, GarmentLostToTheBackgroundIsNotJudgedOnTheTrousers)
{
    const Colour kBrown{"brown", cv::Scalar(35, 65, 105), 4, "brown"};
    const struct {
        int width;
        double shift, amp;  // the wall: its grey levels from the shirt's, and its noise
        Arms arms;
    } cases[] = {{64, -30, 6, Arms::Down}, {64, -30, 12, Arms::OneRaised}, {80, -22, 12, Arms::Down},
                 {128, -18, 20, Arms::OneRaised}};
    Library lib;
    for (const auto& c : cases) {
        const Person p{"x", c.width, kWhite, Pattern::Plain, kWhite, kBrown, kWhite};
        Figure f = figure_of(p);
        f.hair_style = Hair::Long;
        View v = view_of(p);
        v.crop.height = static_cast<int>(2.2 * c.width);
        v.figure = cv::Rect(0, 0, c.width * 85 / 100, v.crop.height);
        v.arms = c.arms;
        v.light = 0.17;
        v.light_angle = 224;
        v.top.kind = Surface::Noise;
        v.top.a = kWhite.bgr + cv::Scalar(c.shift, c.shift, c.shift);
        v.top.amp = c.amp;
        v.top.scale = 3;
        v.split = 89;
        v.bottom = v.top;
        const qvx_analysis_result r = analyse(lib, jpeg(draw(f, v), 67));
        EXPECT_EQ(r.res_objs[kColour].res_index, kWhiteC) << c.width << " wide, wall " << c.shift << " from the shirt, noise "
                                                          << c.amp << " (score " << r.res_objs[kColour].res_prob << ")";
    }
}

// The colour score says how sure the answer is: a garment close to the
// background's colour (the mask may have lost part of it) or a small torso
// scores lower than the same garment standing clearly apart, at full size.
TEST(Analysis, ColourScoreFallsWithContrastAndTorsoSize)
{
    const struct {
        const Colour& garment;
        const Colour& apart;  // a background clearly apart from the garment
        int expected;
    } cases[] = {{kRed, kBeige, kRedC}, {kWhite, kGrey, kWhiteC}, {kBlack, kBeige, kBlackC}};
    Library lib;
    auto score = [&](const Colour& garment, const Colour& background, double figure_share, int expected) {
        const Person p{"x", 120, garment, Pattern::Plain, garment, kDenim, background};
        View v = view_of(p);
        const int w = static_cast<int>(figure_share * v.crop.width);
        v.figure = cv::Rect((v.crop.width - w) / 2, v.crop.height - 2 * w, w, 2 * w);
        const qvx_analysis_result r = analyse(lib, jpeg(draw(figure_of(p), v), 90));
        EXPECT_EQ(r.res_objs[kColour].res_index, expected)
            << garment.name << " on " << background.name << " at " << figure_share;
        return r.res_objs[kColour].res_prob;
    };
    for (const auto& c : cases) {
        // A background 14 grey levels per channel from the garment, towards mid grey.
        cv::Scalar near_bgr = c.garment.bgr;
        for (int i = 0; i < 3; ++i) near_bgr[i] += near_bgr[i] > 128 ? -14 : 14;
        const Colour near{"near", near_bgr};
        const float clear = score(c.garment, c.apart, 1.0, c.expected);
        EXPECT_GT(clear, score(c.garment, near, 1.0, c.expected)) << c.garment.name << " near its background";
        EXPECT_GT(clear, score(c.garment, c.apart, 0.5, c.expected)) << c.garment.name << " at half size";
    }
}

// Long hair and a backpack's straps run down the chest as straight bands:
// they are not the garment's pattern, whether it is plain, striped or
// printed with motifs.
TEST(Analysis, PatternUnderHairAndStraps)
{
    struct Case {
        const char* name;
        Garment garment;
        Hair hair;
        Bag bag;
        int pattern;
    };
    Garment plain{Pattern::Plain, kNavy, kNavy};
    Garment light{Pattern::Plain, kGrey, kGrey};
    Garment stripes{Pattern::Stripes, kGreen, kWhite};
    const Case cases[] = {
        {"navy, backpack", plain, Hair::Short, Bag::Backpack, kPlainP},
        {"grey, long hair", light, Hair::Long, Bag::None, kPlainP},
        {"grey, backpack", light, Hair::Short, Bag::Backpack, kPlainP},
        {"stripes, backpack", stripes, Hair::Short, Bag::Backpack, kStripesP},
        {"stripes, long hair", stripes, Hair::Long, Bag::None, kStripesP},
    };
    Library lib;
    for (const Case& c : cases)
        for (int width : {90, 170}) {
            const qvx_analysis_result r = analyse_garment(lib, c.garment, width, c.hair, c.bag);
            EXPECT_EQ(r.res_objs[kPattern].res_index, c.pattern)
                << c.name << " at " << width << " wide: " << r.res_objs[kPattern].res_index << " (score " << r.res_objs[kPattern].res_prob << ")";
        }
}

// The same picture as 1 or 4 channels gives exactly the result of its 3-channel
// form: a library reading the wrong layout (or the alpha as a colour) differs.
TEST(Analysis, GreyAndAlphaImagesMatchTheirThreeChannelForm)
{
    Library lib;
    const Person p{"x", 96, kRed, Pattern::Stripes, kWhite, kDenim, kBeige};
    for (cv::Size size : {cv::Size(64, 128), cv::Size(90, 217), cv::Size(300, 610)}) {
        cv::Mat bgr;
        cv::resize(jpeg(draw_person(p), 90), bgr, size, 0, 0, cv::INTER_LINEAR);
        cv::Mat grey, grey3, bgra;
        cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
        cv::cvtColor(grey, grey3, cv::COLOR_GRAY2BGR);
        cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);  // alpha 255: everything opaque
        const std::string what = std::to_string(size.width) + "x" + std::to_string(size.height);

        const qvx_analysis_result from_bgr = analyse(lib, bgr), from_bgra = analyse(lib, bgra);
        const qvx_analysis_result from_grey = analyse(lib, grey), from_grey3 = analyse(lib, grey3);
        EXPECT_EQ(std::memcmp(&from_bgra, &from_bgr, sizeof(from_bgr)), 0) << what << ": 4 channels";
        EXPECT_EQ(std::memcmp(&from_grey, &from_grey3, sizeof(from_grey)), 0) << what << ": 1 channel";
        EXPECT_NE(std::memcmp(&from_grey, &from_bgr, sizeof(from_grey)), 0) << what << ": grey is not colour";
    }
}

// Transparent pixels are background, whatever colour they carry.
TEST(Analysis, TransparentPixelsAreNeverThePerson)
{
    Library lib;
    const Person p{"x", 120, kWhite, Pattern::Plain, kWhite, kBlack, kGrey};
    const cv::Mat bgr = draw_person(p);
    cv::Mat bgra;
    cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
    cv::RNG rng(3);
    for (int y = 0; y < bgra.rows; ++y)
        for (int x = 0; x < bgra.cols; ++x) {
            cv::Vec4b& px = bgra.at<cv::Vec4b>(y, x);
            if (cv::norm(cv::Vec3d(px[0], px[1], px[2]) - cv::Vec3d(128, 128, 128)) < 10)
                px = cv::Vec4b(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256), 0);
        }
    EXPECT_EQ(analyse(lib, bgra).res_objs[kColour].res_index, kWhiteC);
}

double cosine(const float* a, const float* b)
{
    double dot = 0;
    for (int k = 0; k < QVF_FEATURE_SIZE; ++k) dot += double(a[k]) * b[k];
    return dot;  // both are L2-normalised
}

// 24 drawn people in front of a wall of a colour none of them wears; the same
// person seen smaller, darker or with more background ranks first among all
// of them.
TEST(Analysis, FeatureFindsTheSamePersonAmongOthers)
{
    const Colour uppers[] = {kBlack, kWhite, kRed, kBlue, kGreen, kYellow, kGrey, kNavy};
    const Pattern patterns[] = {Pattern::Plain, Pattern::Stripes, Pattern::Checks};
    const Colour lowers[] = {kDenim, kBlack, kKhaki};
    const Colour wall{"wall", cv::Scalar(150, 160, 110)};
    std::vector<Person> people;
    for (int i = 0; i < 24; ++i) {
        const Colour& up = uppers[i % 8];
        const Colour& second = up.name == kWhite.name ? kRed : kWhite;
        people.push_back({"p" + std::to_string(i), 120, up, patterns[(i / 8) % 3], second, lowers[(i + i / 8) % 3], wall});
    }
    Library lib;
    std::vector<qvx_analysis_result> gallery;
    for (const Person& p : people) gallery.push_back(analyse(lib, jpeg(draw_person(p), 90)));

    struct View {
        const char* name;
        std::function<cv::Mat(Person)> make;
    };
    const View views[] = {
        {"smaller", [](Person p) { p.width = 76; return jpeg(draw_person(p), 90); }},
        {"darker", [](Person p) { return jpeg(exposed(draw_person(p), 0.75), 90); }},
        {"looser, off-centre", [&](Person p) { return jpeg(placed(p, 0.7, 0.42, wall.bgr, wall.bgr), 90); }},
    };
    for (const View& v : views)
        for (size_t i = 0; i < people.size(); ++i) {
            const qvx_analysis_result q = analyse(lib, v.make(people[i]));
            size_t best = 0;
            for (size_t j = 1; j < gallery.size(); ++j)
                if (cosine(q.feature, gallery[j].feature) > cosine(q.feature, gallery[best].feature)) best = j;
            EXPECT_EQ(best, i) << v.name << ": person " << i << " matched " << best << " (cosine "
                               << cosine(q.feature, gallery[best].feature) << " against "
                               << cosine(q.feature, gallery[i].feature) << ")";
        }
}

// A batch gives the same bytes whatever the number of workers.
TEST(Analysis, BatchResultsDoNotDependOnTheThreadCount)
{
    std::vector<cv::Mat> imgs;
    for (const Labelled& c : perturbed_people()) imgs.push_back(c.img);
    imgs.resize(16);
    std::vector<zt_img> recs;
    for (const cv::Mat& m : imgs) recs.push_back(record_of(m));

    std::vector<std::vector<qvx_analysis_result>> outputs;
    for (const char* threads : {"1", "2", "5"}) {
        setenv("QVX_THREADS", threads, 1);
        Library lib(16);
        unsetenv("QVX_THREADS");
        std::vector<qvx_analysis_result> out(recs.size());
        for (int round = 0; round < 3; ++round) ASSERT_EQ(qvx_batch(lib.handle, recs.data(), 16, out.data()), QVX_OK);
        outputs.push_back(out);
    }
    for (size_t t = 1; t < outputs.size(); ++t)
        for (size_t k = 0; k < recs.size(); ++k)
            EXPECT_EQ(std::memcmp(&outputs[t][k], &outputs[0][k], sizeof(qvx_analysis_result)), 0) << "image " << k;
}

}  // namespace
