// Large motifs and stripes under a logo: people from the harder set's
// drawing (tools/hard_set.h), one case per garment, seen plainly at 80 x 160.
#include <string>

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "drawn_set.h"
#include "hard_set.h"
#include "person_crop.h"
#include "library_handle.h"
#include "quorvix.h"

namespace {

using namespace qvx_hard;
using qvx_test::analyse;
using qvx_test::Library;

const int kColour = 5;
const int kPattern = 6;

const Tone kBlackT{"black", 22, 22, 24, 0}, kOffWhiteT{"off-white", 228, 225, 214, 1}, kKhakiT{"khaki", 170, 150, 105, 4},
    kWhiteT{"white", 242, 242, 238, 1}, kNavyT{"navy", 28, 38, 95, 4}, kRedT{"red", 205, 30, 35, 2};

Entry plainly_seen(const Wearer& w)
{
    Entry e;
    e.name = "case";
    e.identity = 0;
    e.who = w;
    e.how.width = e.how.captured = 80;
    e.how.quality = 90;
    e.how.wall = cv::Vec3b(150, 150, 150);
    e.how.floor = cv::Vec3b(110, 110, 110);
    e.labels = labels_of(e.who, e.how);
    return e;
}

Wearer wearing(Kind kind, const Tone& ground, const Tone& second, double cover, int angle, Badge badge)
{
    Wearer w;
    w.kind = kind;
    w.ground = ground;
    w.second = second;
    w.cover = cover;
    w.stripe_angle = angle;
    w.period = 0.25;
    w.badge = badge;
    w.legs = kNavyT;
    w.seed = 3;
    return w;
}

// Stripes under a sponsor's band, a number or a logo are not checks.
TEST(MotifsAndLogos, StripesUnderALogoAreNotChecks)
{
    const struct {
        const char* name;
        Wearer who;
        int colour, pattern;
    } cases[] = {
        {"vertical stripes under a band", wearing(Kind::Stripes, kWhiteT, kNavyT, 0, 90, Badge::Band), 3, 2},
        {"vertical stripes with a number", wearing(Kind::Stripes, kWhiteT, kRedT, 0, 90, Badge::Number), 3, 2},
        {"horizontal stripes with a logo", wearing(Kind::Stripes, kWhiteT, kNavyT, 0, 0, Badge::Logo), 3, 2},
    };
    Library lib;
    for (const auto& c : cases) {
        const Entry e = plainly_seen(c.who);
        ASSERT_EQ(e.labels.upper_colour, c.colour) << c.name << ": the set's own label";
        const qvx_analysis_result r = analyse(lib, render(e));
        EXPECT_EQ(r.res_objs[kColour].res_index, c.colour) << c.name;
        EXPECT_EQ(r.res_objs[kPattern].res_index, c.pattern) << c.name;
    }
}

// Large blotches of a second colour on a plain garment (a dozen discs, each
// a sixth of the garment's width across, scattered over it): drawn
// 128 wide, so that they are large at the working copy's size.
cv::Mat blotched(const qvx_draw::Colour& ground, const qvx_draw::Colour& blotch, int count)
{
    const qvx_draw::Person p{"x", 128, ground, qvx_draw::Pattern::Plain, ground, qvx_draw::kDenim, qvx_draw::kGrey};
    cv::Mat cloth;
    cv::Mat img = qvx_draw::draw(qvx_draw::figure_of(p), qvx_draw::view_of(p), &cloth);
    const cv::Rect box = cv::boundingRect(cloth);
    cv::Mat spots(img.size(), CV_8U, cv::Scalar(0));
    cv::RNG rng(5);
    for (int k = 0; k < count; ++k)
        cv::circle(spots, cv::Point(box.x + rng.uniform(0, box.width), box.y + rng.uniform(0, box.height)), box.width / 12,
                   cv::Scalar(255), cv::FILLED, cv::LINE_AA);
    cv::bitwise_and(spots, cloth, spots);
    img.setTo(blotch.bgr, spots);
    return img;
}

// Large blotches are motifs (1), not plain: their colour is the ground's
// when they are few, several colours when they cover much of the garment.
TEST(MotifsAndLogos, LargeBlotchesAreMotifs)
{
    const struct {
        const char* name;
        qvx_draw::Colour ground, blotch;
        int count, colour;
    } cases[] = {
        {"a few white on black", qvx_draw::kBlack, qvx_draw::kWhite, 8, 0},
        {"many white on black", qvx_draw::kBlack, qvx_draw::kWhite, 30, 3},
        {"many yellow on navy", qvx_draw::kNavy, qvx_draw::kYellow, 30, 3},
    };
    Library lib;
    for (const auto& c : cases) {
        const qvx_analysis_result r = analyse(lib, blotched(c.ground, c.blotch, c.count));
        EXPECT_EQ(r.res_objs[kPattern].res_index, 1) << c.name;
        EXPECT_EQ(r.res_objs[kColour].res_index, c.colour) << c.name;
    }
}

}  // namespace

// As a small camera sees it: width pixels wide (the working copy's size or
// a little more), a little out of focus, JPEG quality 60; seed places the
// motifs and the scene.
cv::Mat small_crop(Wearer w, int width, uint64_t seed)
{
    Entry e = plainly_seen(w);
    e.who.seed = seed;
    e.how.seed = seed;
    e.how.width = e.how.captured = width;
    e.how.focus = 0.8;
    e.how.quality = 60;
    return render(e);
}

// An entry of the first (drawn) set, as committed.
cv::Mat drawn_entry(const std::string& file)
{
    for (const qvx_draw::DrawnImage& d : qvx_draw::drawn_set())
        if (d.file == file) return cv::imdecode(qvx_draw::encode(d), cv::IMREAD_COLOR);
    ADD_FAILURE() << file << " is not in the drawn set";
    return cv::Mat(128, 64, CV_8UC3, cv::Scalar(128, 128, 128));
}

// Large patches repeated over the garment are a print (1), even where a
// small, blurred crop leaves them too few edges for the texture rule. Plain
// garments whose second colour lies in large regions (first-set drawings:
// colour blocks or a jacket's panels cut by a bag's strap, long hair, a bag)
// stay plain (0): those regions reach across the torso, or their boundaries
// are straight.
TEST(MotifsAndLogos, LargePatchesArePrintsAndBlocksArePlain)
{
    const struct {
        const char* name;
        cv::Mat img;
        int pattern;
    } cases[] = {
        {"large pale flowers on navy, 64 wide", small_crop(wearing(Kind::BigMotifs, kNavyT, kWhiteT, 0.15, 0, Badge::None), 64, 3), 1},
        {"large pale flowers on navy, 80 wide", small_crop(wearing(Kind::BigMotifs, kNavyT, kWhiteT, 0.15, 0, Badge::None), 80, 10), 1},
        {"orange and grey blocks under a bag's strap", drawn_entry("076_1.jpg"), 0},
        {"a brown jacket open over a white shirt, a bag's strap", drawn_entry("079_2.jpg"), 0},
        {"navy, long hair over the chest", drawn_entry("002_2.jpg"), 0},
        {"red, a shoulder bag", drawn_entry("006_0.jpg"), 0},
    };
    Library lib;
    for (const auto& c : cases) EXPECT_EQ(analyse(lib, c.img).res_objs[kPattern].res_index, c.pattern) << c.name;
}

// A grid repeats over the garment in both orientations. Lines of a second
// orientation in one place only (a sponsor's band across vertical stripes;
// large flowers that happen to line up) do not make checks (3).
TEST(MotifsAndLogos, OneCrossingBandDoesNotMakeChecks)
{
    const Tone kGreyT{"grey", 128, 128, 128, 4};
    Wearer band = wearing(Kind::Stripes, kBlackT, kGreyT, 0, 90, Badge::Band);
    band.period = 0.18;
    band.sleeves = Sleeves::Short;
    Wearer flowers = wearing(Kind::BigMotifs, kRedT, kWhiteT, 0.15, 0, Badge::None);
    flowers.sleeves = Sleeves::Short;
    const struct {
        const char* name;
        cv::Mat img;
    } cases[] = {
        {"vertical stripes under a sponsor's band, 64 wide", small_crop(band, 64, 5)},
        {"large white flowers on red, 100 wide", small_crop(flowers, 100, 2)},
    };
    Library lib;
    for (const auto& c : cases) EXPECT_NE(analyse(lib, c.img).res_objs[kPattern].res_index, 3) << c.name;
}

// A print is the whole garment's, not only the torso box's: where the box
// holds too few of its patches (it ends above the hem, or the mask made it
// narrow), the garment's region round it, down to the hem, shows them
// repeat: small flowers / other (1). Plain garments over trousers of
// another colour, with bare arms beside them, stay plain (0), and so does
// one whose region could spread into a wall beside it, were it not bounded
// by the person mask.
TEST(MotifsAndLogos, PatchesBelowTheTorsoBoxAreSeen)
{
    const Tone kGreyT{"grey", 128, 128, 128, 4}, kGreenT{"green", 40, 150, 60, 4};
    const Wearer flowers = wearing(Kind::BigMotifs, kBlackT, kOffWhiteT, 0.15, 0, Badge::None);
    const Wearer navy_flowers = wearing(Kind::BigMotifs, kNavyT, kWhiteT, 0.15, 0, Badge::None);
    const Wearer camouflage = wearing(Kind::Camouflage, kGreyT, kBlackT, 0.4, 0, Badge::None);
    Wearer bare_arms = wearing(Kind::Plain, kGreenT, kGreenT, 0, 0, Badge::None);
    bare_arms.sleeves = Sleeves::Short;
    bare_arms.neckline = true;
    bare_arms.skin = 3;
    const struct {
        const char* name;
        cv::Mat img;
        int pattern;
    } cases[] = {
        {"white flowers on navy, 64 wide", small_crop(navy_flowers, 64, 6), 1},
        {"white flowers on navy, 64 wide, flowers low", small_crop(navy_flowers, 64, 10), 1},
        {"off-white flowers on black, 80 wide", small_crop(flowers, 80, 7), 1},
        {"grey and black camouflage, 80 wide", small_crop(camouflage, 80, 11), 1},
        {"plain navy", small_crop(wearing(Kind::Plain, kNavyT, kNavyT, 0, 0, Badge::None), 64, 2), 0},
        {"plain white", small_crop(wearing(Kind::Plain, kWhiteT, kWhiteT, 0, 0, Badge::None), 80, 2), 0},
        {"plain green, short sleeves, a neckline", small_crop(bare_arms, 64, 4), 0},
        {"yellow, a bag's strap, a brick wall beside it (first set)", drawn_entry("074_2.jpg"), 0},
    };
    Library lib;
    for (const auto& c : cases) EXPECT_EQ(analyse(lib, c.img).res_objs[kPattern].res_index, c.pattern) << c.name;
}

// Blotches as a small camera sees them (58 .. 80 wide): small flowers /
// other (1), whichever way the large-patch rule would have missed them:
// each colour shows one enclosed patch (the patches of both count), the
// boundary of a few large blotches turns through few orientations (it is
// not held to a circle's spread), the colours lie under 30 apart (grey
// and pink, grey and charcoal); and large motifs or blotches in rows are
// not checks, their lines being edge only where a motif is. Plain
// garments with skin showing, seen as small, stay plain (0): bare arms
// beside the torso are not patches, whether the face tells their colour as
// skin or JPEG has tinted them with the garment's (then they lie along the
// garment's side, tall and narrow).
TEST(MotifsAndLogos, BlotchesSeenSmallArePrints)
{
    const Tone kGreyT{"grey", 128, 128, 128, 4}, kCharcoalT{"charcoal", 50, 50, 54, 0}, kPinkT{"pink", 235, 150, 170, 4},
        kBeigeT{"beige", 212, 192, 158, 4}, kDarkGreenT{"dark green", 30, 80, 45, 4}, kPurpleT{"purple", 100, 50, 130, 4},
        kYellowT{"yellow", 230, 200, 60, 4};
    auto camouflage = [](const Tone& ground, const Tone& second) {
        return wearing(Kind::Camouflage, ground, second, 0.45, 0, Badge::None);
    };
    auto motifs = [](const Tone& ground, const Tone& second) { return wearing(Kind::BigMotifs, ground, second, 0.4, 0, Badge::None); };
    auto plain = [](const Tone& t, Sleeves sleeves, bool neckline, int skin = 2) {
        Wearer w = wearing(Kind::Plain, t, t, 0, 0, Badge::None);
        w.sleeves = sleeves;
        w.neckline = neckline;
        w.skin = skin;
        return w;
    };
    const Tone kGreenT{"green", 40, 150, 60, 4};
    const struct {
        const char* name;
        cv::Mat img;
        int pattern;
    } cases[] = {
        {"grey and black camouflage, 58 wide", small_crop(camouflage(kGreyT, kBlackT), 58, 1), 1},
        {"beige and dark green camouflage, 80 wide", small_crop(camouflage(kBeigeT, kDarkGreenT), 80, 2), 1},
        {"khaki and black camouflage, straight-edged blotches, 64 wide", small_crop(camouflage(kKhakiT, kBlackT), 64, 1), 1},
        {"khaki and black camouflage, straight-edged blotches, 64 wide, another", small_crop(camouflage(kKhakiT, kBlackT), 64, 5), 1},
        {"off-white and charcoal camouflage, one patch of each, 64 wide", small_crop(camouflage(kOffWhiteT, kCharcoalT), 64, 2), 1},
        {"off-white and charcoal camouflage, one patch of each, 80 wide", small_crop(camouflage(kOffWhiteT, kCharcoalT), 80, 7), 1},
        {"grey and charcoal camouflage, 64 wide", small_crop(camouflage(kGreyT, kCharcoalT), 64, 2), 1},
        {"pink flowers on grey, 80 wide", small_crop(motifs(kGreyT, kPinkT), 80, 9), 1},
        {"yellow flowers on purple in rows, 58 wide", small_crop(motifs(kPurpleT, kYellowT), 58, 9), 1},
        {"grey and black camouflage in rows, 58 wide", small_crop(camouflage(kGreyT, kBlackT), 58, 7), 1},
        {"plain khaki, short sleeves, 58 wide", small_crop(plain(kKhakiT, Sleeves::Short, false), 58, 3), 0},
        {"plain grey, sleeveless, 58 wide", small_crop(plain(kGreyT, Sleeves::None, false), 58, 4), 0},
        {"plain pink, a neckline, 58 wide", small_crop(plain(kPinkT, Sleeves::Short, true), 58, 5), 0},
        {"plain charcoal, 80 wide", small_crop(plain(kCharcoalT, Sleeves::Long, false), 80, 6), 0},
        {"plain green, short sleeves, arms tinted green, 58 wide", small_crop(plain(kGreenT, Sleeves::Short, false), 58, 1), 0},
        {"plain red, short sleeves, dark skin, 64 wide", small_crop(plain(kRedT, Sleeves::Short, false, 4), 64, 1), 0},
        {"grey, short sleeves, arms down (first set)", drawn_entry("025_1.jpg"), 0},
    };
    Library lib;
    for (const auto& c : cases) EXPECT_EQ(analyse(lib, c.img).res_objs[kPattern].res_index, c.pattern) << c.name;
}
