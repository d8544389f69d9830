// The harder labelled set (hard_set.h). The body is drawn at twice the
// camera's size from filled, anti-aliased shapes, shaded as a rounded body,
// then reduced and put through the camera's degradations in the order a
// camera applies them: optics (blur), sensor (light, colour cast, noise),
// greyscale conversion, compression, and last the crop's rescaling.
#include "hard_set.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace qvx_hard {

namespace {

// A small deterministic generator (splitmix64): the same values on every
// machine and standard library.
class Dice {
public:
    // The seed is scaled and offset before use, so a seed of zero still starts from a non-zero
    // state, and consecutive seeds such as entry ids start from widely separated states.
    explicit Dice(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
    // The state only ever advances by one fixed increment per call, and the output is that state
    // scrambled by xor-shifts and multiplies. The nth value therefore depends only on the seed and
    // n, so the order and number of draws decides every later value.
    uint64_t next()
    {
        uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // The top 53 bits of a draw are scaled into [0, 1), so the result lies in [lo, hi) and never
    // reaches hi; real(0.1, 0.2) gives at most just under 0.2.
    double real(double lo, double hi) { return lo + (hi - lo) * static_cast<double>(next() >> 11) / 9007199254740992.0; }
    // Both ends are included: whole(0, 4) yields one of five values and whole(2, 99) can return
    // 99.
    int whole(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<uint64_t>(hi - lo + 1)); }
    // Because real(0, 1) is below 1, chance(1) is always true and chance(0) never is.
    bool chance(double p) { return real(0, 1) < p; }
    // Each pick consumes one draw even when the array has one element, which keeps later draws
    // aligned.
    template <class T, size_t N>
    const T& pick(const T (&v)[N]) { return v[next() % N]; }

private:
    uint64_t s_;
};

// The trailing index groups tones the way a person names them: black and charcoal share a class,
// white and off-white another, the three reds a third, and every other tone falls in the class 4
// shared by all remaining colours.
const Tone kBlack{"black", 22, 22, 24, 0}, kCharcoal{"charcoal", 48, 48, 52, 0}, kWhite{"white", 242, 242, 238, 1},
    kOffWhite{"off-white", 228, 225, 214, 1}, kRed{"red", 205, 30, 35, 2}, kDarkRed{"dark red", 145, 20, 28, 2},
    kScarlet{"scarlet", 230, 48, 40, 2}, kNavy{"navy", 28, 38, 95, 4}, kRoyal{"royal blue", 45, 85, 190, 4},
    kGreen{"green", 35, 135, 70, 4}, kDarkGreen{"dark green", 30, 80, 45, 4}, kOlive{"olive", 115, 112, 55, 4},
    kYellow{"yellow", 235, 205, 50, 4}, kGrey{"grey", 128, 128, 130, 4}, kBeige{"beige", 212, 192, 158, 4},
    kBrown{"brown", 105, 68, 42, 4}, kPink{"pink", 238, 150, 175, 4}, kPurple{"purple", 105, 55, 135, 4},
    kTeal{"teal", 25, 120, 130, 4}, kSky{"sky blue", 130, 180, 225, 4}, kKhaki{"khaki", 170, 150, 105, 4};

// Plain garments pick from these 21 tones with equal weight.
const Tone kPlainTones[] = {kBlack, kCharcoal, kWhite, kOffWhite, kRed, kDarkRed, kScarlet, kNavy, kRoyal, kGreen,
                            kDarkGreen, kOlive, kYellow, kGrey, kBeige, kBrown, kPink, kPurple, kTeal, kSky, kKhaki};
// Trouser colours, independent of the garment's own tones.
const Tone kLegTones[] = {kNavy, kBlack, kGrey, kBeige, kCharcoal, kBrown};
// Pairs a person names "several colours".
const Tone kPairs[][2] = {{kWhite, kNavy}, {kWhite, kRed},   {kBlack, kWhite}, {kRed, kBlack},  {kYellow, kGreen},
                          {kWhite, kRoyal}, {kRed, kNavy},   {kBlack, kYellow}, {kGreen, kWhite}, {kSky, kWhite},
                          {kBlack, kGrey}, {kPurple, kYellow}, {kOffWhite, kDarkGreen}, {kScarlet, kWhite}};
// Motifs on a ground, and camouflage's grounds and patches.
const Tone kMotifPairs[][2] = {{kBlack, kOffWhite}, {kNavy, kWhite},  {kWhite, kRed},   {kCharcoal, kPink},
                               {kRed, kWhite},      {kDarkGreen, kYellow}, {kWhite, kNavy}, {kBlack, kYellow}};
// In each pair the first tone is the ground and the second the blotches laid over it.
const Tone kCamoPairs[][2] = {{kKhaki, kBlack}, {kOffWhite, kCharcoal}, {kBeige, kDarkGreen}, {kGrey, kBlack}};

// Skin, light to dark, and hair, R-G-B.
const cv::Vec3b kSkins[] = {{236, 200, 176}, {214, 170, 140}, {180, 130, 95}, {140, 95, 65}, {95, 62, 45}};
// Four hair colours: random_wearer's whole(0, 3) must stay matched to this count, as whole(0, 4)
// is to the five skins.
const cv::Vec3b kHairs[] = {{25, 20, 18}, {80, 55, 35}, {200, 170, 110}, {150, 150, 150}};

// Tones keep R, G, B fields; OpenCV images here are B-G-R, so both overloads reorder the channels.
cv::Scalar bgr(const Tone& t) { return cv::Scalar(t.b, t.g, t.r); }
cv::Scalar bgr(const cv::Vec3b& rgb) { return cv::Scalar(rgb[2], rgb[1], rgb[0]); }

// L* of a tone as a greyscale conversion shows it.
double grey_lightness(const Tone& t)
{
    // A one-pixel image goes through the same grey conversion render applies, back to three
    // channels, and into Lab.
    cv::Mat px(1, 1, CV_8UC3, bgr(t)), grey, back, lab;
    cv::cvtColor(px, grey, cv::COLOR_BGR2GRAY);
    cv::cvtColor(grey, back, cv::COLOR_GRAY2BGR);
    // Lab on a float image in 0..1 returns L* on a 0..100 scale, which grey_class's bounds expect.
    back.convertTo(back, CV_32F, 1.0 / 255);
    cv::cvtColor(back, lab, cv::COLOR_BGR2Lab);
    return lab.at<cv::Vec3f>(0, 0)[0];
}

// A grey by lightness: black, white, other, or -1 near a bound.
int grey_class(double l)
{
    // L* between 30 and 40 or between 68 and 80 is left unknown: for example 35 gives -1, 50 gives
    // 4 and 85 gives 1.
    if (l < 30) return 0;
    if (l > 80) return 1;
    if (l > 40 && l < 68) return 4;
    return -1;
}

}  // namespace

// The labels depend on the sighting as well as the wearer, because a greyscale sighting can merge
// or split colours.
Labels labels_of(const Wearer& w, const Sighting& s)
{
    Labels out;
    const bool two = w.kind != Kind::Plain;
    const bool spots = w.kind == Kind::BigMotifs || w.kind == Kind::Camouflage;
    // Big motifs and camouflage both count as pattern 1, not plain.
    out.clothing_pattern = w.kind == Kind::Plain ? 0 : w.kind == Kind::Stripes ? 2 : w.kind == Kind::Checks ? 3 : 1;
    // Motifs covering a quarter to a third of the garment: in doubt.
    const bool motif_doubt = spots && w.cover >= 0.25 && w.cover < 0.35;
    // With a cover of 0.35 or more the motif colour counts as a second colour; random_wearer draws
    // covers only below 0.2 or from 0.38 up, so its wearers never fall in the doubtful 0.25 to
    // 0.35 band.
    const bool motif_several = spots && w.cover >= 0.35;
    // Colour path: a plain garment or sparse motifs take the ground's class; stripes, checks and
    // dense motifs are class 3.
    if (!s.grey) {
        if (!two || (spots && !motif_several))
            out.upper_colour = w.ground.colour_class;
        else
            out.upper_colour = 3;
        if (motif_doubt) out.upper_colour = -1;
        return out;
    }
    // Greyscale path: both tones are compared by the lightness grey conversion leaves them.
    const double lg = grey_lightness(w.ground), ls = grey_lightness(w.second);
    const double apart = std::fabs(lg - ls);
    if (!two) {
        out.upper_colour = grey_class(lg);
        return out;
    }
    // Tones under 20 L* apart barely differ once grey, so the pattern label becomes unknown.
    if (apart < 20) out.clothing_pattern = -1;  // the print all but vanishes
    // Sparse motifs keep the ground's grey class. Tones 35 or more apart read as several colours,
    // and tones under 12 apart read as one grey at their mean: 50 and 58 give a mean of 54 and
    // class 4. A gap of 12 to 35 leaves upper_colour unset.
    if (spots && !motif_several)
        out.upper_colour = motif_doubt ? -1 : grey_class(lg);
    else if (apart >= 35)
        out.upper_colour = 3;
    else if (apart < 12)
        out.upper_colour = grey_class(0.5 * (lg + ls));
    return out;
}

namespace {

// The body's outline at canvas width W (height 2 W), in pixels.
struct Body {
    // Body coordinates are in canvas widths for both axes, so y runs from 0 to 2 on a canvas twice
    // as tall as wide; cx is the body's centre in pixels.
    double cx, W;
    cv::Point p(double x, double y) const { return cv::Point(static_cast<int>(cx + x * W), static_cast<int>(y * W)); }
};

// LINE_AA gives edge pixels partial values in the mask, which draw_scene later uses as coverage;
// passing an empty mask draws the colour only.
void fill(cv::Mat& img, cv::Mat& mask, const std::vector<cv::Point>& poly, const cv::Scalar& colour)
{
    const std::vector<std::vector<cv::Point>> polys{poly};
    cv::fillPoly(img, polys, colour, cv::LINE_AA);
    if (!mask.empty()) cv::fillPoly(mask, polys, cv::Scalar(255), cv::LINE_AA);
}

// The garment's cloth over the whole canvas: ground, print, motifs.
cv::Mat cloth(const Wearer& w, const cv::Size& size, double torso_w, const cv::Mat& garment_mask)
{
    // The cloth covers the whole canvas; the garment mask later decides where it shows.
    cv::Mat t(size, CV_8UC3, bgr(w.ground));
    // The period is a share of the torso's width, floored at 4 pixels so stripes never shrink
    // below two pixels each.
    const double period = std::max(4.0, w.period * torso_w);
    if (w.kind == Kind::Stripes || w.kind == Kind::Checks) {
        const double a = w.stripe_angle * CV_PI / 180;
        for (int y = 0; y < size.height; ++y)
            for (int x = 0; x < size.width; ++x) {
                bool second;
                if (w.kind == Kind::Stripes) {
                    // u projects the pixel onto the stripe direction: at angle 0 u is y, giving
                    // horizontal stripes, and at 90 it is x, giving vertical ones.
                    const double u = x * std::sin(a) + y * std::cos(a);
                    // Adding 1000 periods keeps fmod's argument positive, so the fraction stays in
                    // [0, 1) and the second colour takes half of each period.
                    second = std::fmod(u / period + 1000.0, 1.0) < 0.5;
                } else {
                    // Checks alternate by the parity of the cell's column plus row and ignore the
                    // angle.
                    second = ((static_cast<int>(x / period) + static_cast<int>(y / period)) & 1) != 0;
                }
                if (second) t.at<cv::Vec3b>(y, x) = cv::Vec3b(w.second.b, w.second.g, w.second.r);
            }
    }
    // Motifs draw from a generator seeded by the wearer, not the sighting, so every sighting of
    // one wearer gets the same sequence of placements relative to its bounding box.
    Dice dice(w.seed);
    // Floored at one pixel so the cover target stays meaningful for an empty mask.
    const double area = std::max(1.0, static_cast<double>(cv::countNonZero(garment_mask)));
    cv::Mat spots(size, CV_8U, cv::Scalar(0));
    if (w.kind == Kind::BigMotifs) {
        // Large five-petal flowers until they cover the share asked for.
        cv::Rect box = cv::boundingRect(garment_mask);
        // Flowers are added until the share of garment pixels under them reaches the cover, but at
        // most 60 are drawn, so a large cover can fall short.
        for (int tries = 0; tries < 60; ++tries) {
            cv::Mat on;
            cv::bitwise_and(spots, garment_mask, on);
            if (cv::countNonZero(on) >= w.cover * area) break;
            // Centres fall anywhere in the garment's bounding box, so petals may land outside the
            // mask and simply never show.
            const cv::Point c(box.x + dice.whole(0, box.width), box.y + dice.whole(0, box.height));
            const double r = torso_w * dice.real(0.10, 0.16);
            const double turn = dice.real(0, 72);
            for (int k = 0; k < 5; ++k) {
                const double a = (turn + 72 * k) * CV_PI / 180;
                const cv::Point petal(c.x + static_cast<int>(0.55 * r * std::cos(a)), c.y + static_cast<int>(0.55 * r * std::sin(a)));
                cv::ellipse(spots, petal, cv::Size(static_cast<int>(0.5 * r), static_cast<int>(0.3 * r)), turn + 72 * k, 0, 360,
                            cv::Scalar(255), cv::FILLED, cv::LINE_AA);
            }
        }
    } else if (w.kind == Kind::Camouflage) {
        // Smooth random blotches: coarse noise enlarged and thresholded at the
        // share asked for.
        cv::Mat coarse(14, 10, CV_32F);
        for (int y = 0; y < coarse.rows; ++y)
            for (int x = 0; x < coarse.cols; ++x) coarse.at<float>(y, x) = static_cast<float>(dice.real(0, 1));
        cv::Mat field;
        cv::resize(coarse, field, size, 0, 0, cv::INTER_CUBIC);
        std::vector<float> values;
        for (int y = 0; y < size.height; ++y)
            for (int x = 0; x < size.width; ++x)
                if (garment_mask.at<uint8_t>(y, x) > 127) values.push_back(field.at<float>(y, x));
        if (!values.empty()) {
            // The cut is the (1 - cover) quantile of the field over garment pixels: with cover 0.4
            // and 1000 values it is the 600th smallest, leaving about 40% above it.
            std::nth_element(values.begin(), values.begin() + static_cast<long>((1 - w.cover) * (values.size() - 1)), values.end());
            const float cut = values[static_cast<size_t>((1 - w.cover) * (values.size() - 1))];
            // The comparison yields a 255/0 mask; blotches outside the garment are hidden later by
            // the garment mask.
            spots = field > cut;
        }
    }
    // The second tone goes only where a motif or blotch lies; stripes and checks painted it
    // already, since their spots mask stays empty.
    t.setTo(bgr(w.second), spots);
    return t;
}

void draw_badge(const Wearer& w, cv::Mat& img, const Body& b, const cv::Mat& torso, Dice& dice)
{
    // Line thickness follows the canvas width, at least one pixel.
    const int thick = std::max(1, static_cast<int>(0.025 * b.W));
    if (w.badge == Badge::Logo) {
        const cv::Point c = b.p(dice.real(-0.1, 0.1), 0.62);
        const int r = static_cast<int>(0.07 * b.W);
        cv::circle(img, c, r, cv::Scalar(40, 200, 240), cv::FILLED, cv::LINE_AA);
        cv::putText(img, "Q", cv::Point(c.x - r / 2, c.y + r / 2), cv::FONT_HERSHEY_SIMPLEX, r / 22.0, cv::Scalar(20, 20, 20), thick,
                    cv::LINE_AA);
    } else if (w.badge == Badge::Number) {
        const cv::Point at = b.p(-0.14, 0.78);
        // The number, from 2 to 99, is drawn from the sighting's dice passed in.
        cv::putText(img, std::to_string(dice.whole(2, 99)), at, cv::FONT_HERSHEY_DUPLEX, b.W / 110.0, cv::Scalar(245, 245, 245),
                    2 * thick, cv::LINE_AA);
    } else if (w.badge == Badge::Band) {
        // A sponsor's band across the chest, lettered.
        cv::Mat band(img.size(), CV_8U, cv::Scalar(0));
        const int y0 = static_cast<int>(0.58 * b.W), y1 = static_cast<int>(0.68 * b.W);
        cv::rectangle(band, cv::Point(0, y0), cv::Point(img.cols, y1), cv::Scalar(255), cv::FILLED);
        // Clipped to the torso mask so the band does not run over the sleeves.
        cv::bitwise_and(band, torso, band);
        img.setTo(cv::Scalar(30, 30, 160), band);
        cv::putText(img, "ACME", b.p(-0.15, 0.665), cv::FONT_HERSHEY_SIMPLEX, b.W / 200.0, cv::Scalar(240, 240, 240), thick,
                    cv::LINE_AA);
    }
}

// The crop at the camera's size, before the camera's degradations.
cv::Mat draw_scene(const Wearer& w, const Sighting& s)
{
    // The canvas is twice the captured size: captured 64 gives a 128 by 256 canvas, later reduced
    // by half.
    const int W = 2 * s.captured, H = 2 * W;
    Dice dice(s.seed);
    // Background: a wall lit from one side with a sign on it, and a floor.
    cv::Mat img(H, W, CV_8UC3);
    // The floor begins between 70% and 85% of the way down.
    const int horizon = static_cast<int>(H * dice.real(0.7, 0.85));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // Brightness runs from 0.85 at the left edge to nearly 1.15 at the right, a wall lit
            // from the right.
            const double g = 0.85 + 0.3 * x / W;
            const cv::Vec3b& c = y < horizon ? s.wall : s.floor;
            img.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<uint8_t>(c[0] * g), cv::saturate_cast<uint8_t>(c[1] * g),
                                                cv::saturate_cast<uint8_t>(c[2] * g));
        }
    // Half of the scenes get a sign of random colour, placed to stay inside the upper part of the
    // canvas.
    if (dice.chance(0.5)) {
        const int x0 = dice.whole(0, W / 2), y0 = dice.whole(0, H / 3);
        cv::rectangle(img, cv::Rect(x0, y0, W / 3, H / 8), cv::Scalar(dice.whole(0, 255), dice.whole(0, 255), dice.whole(0, 255)),
                      cv::FILLED);
    }

    // shift_x is in percent of the width: 7 moves the body's centre to 0.57 W.
    Body b{W * (0.5 + s.shift_x / 100.0), static_cast<double>(W)};
    // shift_y is in percent of the height; since H is 2 W, 3 becomes 0.06 widths.
    const double dy = s.shift_y / 100.0 * 2;  // in widths
    // Lean slides points sideways in proportion to their distance from y = 1, so the hips stay put
    // while head and feet move in opposite directions; lean 5 moves the crown by about -0.05
    // widths.
    auto P = [&](double x, double y) {
        const double yy = y + dy;
        return b.p(x + s.lean / 100.0 * (yy - 1.0), yy);
    };
    const cv::Scalar skin = bgr(kSkins[w.skin]), hair = bgr(kHairs[w.hair]);
    // arms_out is in percent of the width and pushes each wrist outwards.
    const double out = s.arms_out / 100.0;
    cv::Mat none;

    // Legs and shoes.
    for (int side : {-1, 1}) {
        // Legs and shoes go first so the garment, laid over later, covers their tops.
        fill(img, none, {P(side * 0.02, 1.02), P(side * 0.2, 1.02), P(side * 0.17, 1.86), P(side * 0.05, 1.86)}, bgr(w.legs));
        fill(img, none, {P(side * 0.04, 1.86), P(side * 0.2, 1.86), P(side * 0.22, 1.93), P(side * 0.03, 1.93)}, cv::Scalar(25, 25, 30));
    }
    // Neck and head, hair over the top of the head.
    cv::rectangle(img, P(-0.05, 0.33), P(0.05, 0.45), skin, cv::FILLED, cv::LINE_AA);
    cv::ellipse(img, P(0, 0.24), cv::Size(static_cast<int>(0.11 * W), static_cast<int>(0.14 * W)), 0, 0, 360, skin, cv::FILLED,
                cv::LINE_AA);
    // The arc from 180 to 360 degrees is the ellipse's upper half, since image y grows downwards.
    cv::ellipse(img, P(0, 0.2), cv::Size(static_cast<int>(0.12 * W), static_cast<int>(0.11 * W)), 0, 180, 360, hair, cv::FILLED,
                cv::LINE_AA);

    // The garment's shape: torso and sleeves, then the cloth inside it.
    cv::Mat garment(H, W, CV_8U, cv::Scalar(0)), torso(H, W, CV_8U, cv::Scalar(0));
    const std::vector<cv::Point> torso_poly = {P(-0.23, 0.43), P(0.23, 0.43), P(0.2, 1.08), P(-0.2, 1.08)};
    cv::Mat scratch(H, W, CV_8UC3);
    // Drawn on scratch only to fill the torso mask; scratch's pixels are never used.
    fill(scratch, torso, torso_poly, cv::Scalar());
    garment |= torso;
    // sleeve_end is the share of the shoulder-to-wrist line covered by cloth: all of it, 0.35 of
    // it, or none.
    const double sleeve_end = w.sleeves == Sleeves::Long ? 1.0 : w.sleeves == Sleeves::Short ? 0.35 : 0.0;
    std::vector<std::vector<cv::Point>> bare;
    for (int side : {-1, 1}) {
        // An arm from the shoulder to the wrist, as a band 0.09 W wide.
        const double sx = side * 0.23, sy = 0.45, wx = side * (0.27 + out), wy = 1.08;
        // t runs along the arm from shoulder to wrist; off shifts outwards on that side, so
        // offsets 0 and -0.09 bound a band 0.09 W wide.
        auto at = [&](double t, double off) { return P(sx + (wx - sx) * t + side * off, sy + (wy - sy) * t); };
        if (sleeve_end > 0) fill(scratch, garment, {at(0, -0.09), at(0, 0.0), at(sleeve_end, 0.0), at(sleeve_end, -0.09)}, cv::Scalar());
        // Whatever the sleeve leaves uncovered is kept to be painted as skin after the cloth.
        if (sleeve_end < 1) bare.push_back({at(sleeve_end, -0.09), at(sleeve_end, 0.0), at(1, 0.0), at(1, -0.09)});
    }
    // 0.46 W is the torso's width at the shoulders, the width the stripe period and flower sizes
    // are shares of.
    cv::Mat print = cloth(w, img.size(), 0.46 * W, garment);
    // The badge is painted into the cloth, so it shows only through the garment mask and takes the
    // same shading.
    draw_badge(w, print, b, torso, dice);
    // Shading of a rounded body (darker towards the sides, folds across),
    // and the cloth laid over the scene by the garment mask's coverage (its
    // anti-aliased edge blends).
    std::vector<double> across(W), down(H);
    for (int x = 0; x < W; ++x) {
        // u is the distance from the body's centre in units of 0.3 W; u = 0.5 gives 1 - 0.22 *
        // 0.25 = 0.945, and from u = 1 outwards the darkening stays at 0.78.
        const double u = (x - b.cx) / (0.3 * W);
        across[x] = 1.0 - 0.22 * std::min(1.0, u * u);
    }
    // A sine ripple of plus or minus 5% gives horizontal folds repeating about every 29 pixels.
    for (int y = 0; y < H; ++y) down[y] = 1.0 - 0.05 * std::sin(y * 0.22);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // Mask coverage blends the shaded cloth over whatever was drawn, so anti-aliased edges
            // mix with the background; uncovered pixels are skipped.
            const double alpha = garment.at<uint8_t>(y, x) / 255.0;
            if (alpha == 0) continue;
            const double shade = across[x] * down[y];
            cv::Vec3b& px = img.at<cv::Vec3b>(y, x);
            const cv::Vec3b& c = print.at<cv::Vec3b>(y, x);
            for (int k = 0; k < 3; ++k) px[k] = cv::saturate_cast<uint8_t>((1 - alpha) * px[k] + alpha * shade * c[k]);
        }
    // Bare arms, hands, and the neckline's skin.
    for (const auto& arm : bare) fill(img, none, arm, skin * 0.92);
    for (int side : {-1, 1}) cv::circle(img, P(side * (0.25 + out), 1.11), static_cast<int>(0.05 * W), skin, cv::FILLED, cv::LINE_AA);
    if (w.neckline) fill(img, none, {P(-0.08, 0.43), P(0.08, 0.43), P(0, 0.6)}, skin);

    cv::Mat small;
    // INTER_AREA averages each 2 by 2 block of the canvas into one pixel of the captured size.
    cv::resize(img, small, cv::Size(s.captured, 2 * s.captured), 0, 0, cv::INTER_AREA);
    return small;
}

}  // namespace

cv::Mat render(const Entry& e)
{
    const Sighting& s = e.how;
    cv::Mat img = draw_scene(e.who, s);
    // Optics: motion along the rows, then focus.
    if (s.motion >= 1) {
        // The length is rounded and forced odd so the kernel has a centre: 2.4 gives 3, and 3.6
        // rounds to 4 and becomes 5.
        const int n = static_cast<int>(std::lround(s.motion)) | 1;
        cv::Mat k(1, n, CV_32F, cv::Scalar(1.0 / n));
        cv::filter2D(img, img, -1, k, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
    }
    // Focus is a Gaussian sigma; values of 0.2 or less are skipped.
    if (s.focus > 0.2) cv::GaussianBlur(img, img, cv::Size(0, 0), s.focus);
    // Sensor: exposure, light falling off across the crop, white balance, noise.
    cv::Mat f;
    img.convertTo(f, CV_32FC3);
    cv::Mat noise(f.size(), CV_32FC3);
    // Seeded from the sighting so the same entry always gets the same noise.
    cv::RNG rng(s.seed ^ 0xA5A5A5A5ull);
    // A floor of 1e-3 keeps the deviation positive when the sighting's noise is zero.
    rng.fill(noise, cv::RNG::NORMAL, 0, std::max(1e-3, s.noise));
    for (int y = 0; y < f.rows; ++y)
        for (int x = 0; x < f.cols; ++x) {
            // Light rises across the crop from exposure times (1 - slope) to exposure times (1 +
            // slope): exposure 1 and slope 0.3 give 0.7 at the left and 1.3 at the right.
            const double light = s.exposure * (1 + s.slope * (2.0 * x / f.cols - 1));
            cv::Vec3f& px = f.at<cv::Vec3f>(y, x);
            const cv::Vec3f& z = noise.at<cv::Vec3f>(y, x);
            for (int c = 0; c < 3; ++c) {
                // Channel 0 is blue and channel 2 red; green keeps its gain of 1, so the casts
                // tint relative to it.
                const double gain = c == 0 ? s.cast_b : c == 2 ? s.cast_r : 1.0;
                px[c] = static_cast<float>(px[c] * light * gain + z[c]);
            }
        }
    // Conversion back to 8 bits saturates, clipping anything the gain or noise pushed outside
    // 0..255.
    f.convertTo(img, CV_8UC3);
    // Kept as three equal channels so compression and resizing handle colour and grey alike,
    // matching grey_lightness.
    if (s.grey) {
        cv::Mat g;
        cv::cvtColor(img, g, cv::COLOR_BGR2GRAY);
        cv::cvtColor(g, img, cv::COLOR_GRAY2BGR);
    }
    std::vector<uint8_t> bytes;
    // Encoding and decoding in memory bakes the JPEG artefacts into the pixels before the final
    // rescale.
    cv::imencode(".jpg", img, bytes, {cv::IMWRITE_JPEG_QUALITY, s.quality});
    img = cv::imdecode(bytes, cv::IMREAD_COLOR);
    // Captured never exceeds width, so this only enlarges: captured 50 and width 100 double the
    // crop and its artefacts.
    if (s.width != s.captured) cv::resize(img, img, cv::Size(s.width, 2 * s.width), 0, 0, cv::INTER_LINEAR);
    return img;
}

namespace {

Wearer random_wearer(Dice& dice, int id)
{
    Wearer w;
    // The seed drives only the cloth's motif placement, fixed per wearer across all sightings.
    w.seed = 1000 + static_cast<uint64_t>(id);
    const double k = dice.real(0, 1);
    // Kinds come with weights 40% plain, 25% stripes, 10% checks, 15% big motifs and 10%
    // camouflage.
    w.kind = k < 0.4 ? Kind::Plain : k < 0.65 ? Kind::Stripes : k < 0.75 ? Kind::Checks : k < 0.9 ? Kind::BigMotifs : Kind::Camouflage;
    if (w.kind == Kind::Plain) {
        w.ground = dice.pick(kPlainTones);
    } else if (w.kind == Kind::Stripes || w.kind == Kind::Checks) {
        const auto& pair = dice.pick(kPairs);
        // Either tone of a pair may be the ground, which changes the cloth, not the colour label.
        const bool swap = dice.chance(0.5);
        w.ground = pair[swap ? 1 : 0];
        w.second = pair[swap ? 0 : 1];
        // The period is 16% to 32% of the torso's width, so two to six periods fit across it.
        w.period = dice.real(0.16, 0.32);
        w.stripe_angle = w.kind == Kind::Checks ? 0 : dice.chance(0.5) ? 90 : 0;
        if (w.kind == Kind::Stripes) {
            const double b = dice.real(0, 1);
            // Only striped garments carry a badge: 30% none, 25% logo, 25% number, 20% band.
            w.badge = b < 0.3 ? Badge::None : b < 0.55 ? Badge::Logo : b < 0.8 ? Badge::Number : Badge::Band;
        }
    } else if (w.kind == Kind::BigMotifs) {
        const auto& pair = dice.pick(kMotifPairs);
        w.ground = pair[0];
        w.second = pair[1];
        // Either well under a quarter (the ground's colour) or a third and more.
        w.cover = dice.chance(0.6) ? dice.real(0.1, 0.2) : dice.real(0.38, 0.48);
    } else {
        const auto& pair = dice.pick(kCamoPairs);
        w.ground = pair[0];
        w.second = pair[1];
        // Camouflage always covers 0.38 or more, so in colour it is always labelled several
        // colours.
        w.cover = dice.real(0.38, 0.5);
    }
    const double sl = dice.real(0, 1);
    w.sleeves = sl < 0.4 ? Sleeves::Long : sl < 0.8 ? Sleeves::Short : Sleeves::None;
    w.neckline = dice.chance(0.15);
    w.skin = dice.whole(0, 4);
    w.hair = dice.whole(0, 3);
    w.legs = dice.pick(kLegTones);
    return w;
}

Sighting random_sighting(Dice& dice, uint64_t seed)
{
    Sighting s;
    s.seed = seed;
    // 64 is listed twice and so is drawn twice as often as the other widths.
    const int widths[] = {58, 64, 64, 80, 100, 128};
    s.width = dice.pick(widths);
    // A third of the crops come from a camera that saw them smaller.
    s.captured = dice.chance(0.35) ? dice.whole(48, 58) : s.width;
    s.motion = dice.chance(0.4) ? dice.real(1, 4) : 0;
    s.focus = dice.real(0, 1.2);
    s.cast_r = dice.real(0.82, 1.18);
    s.cast_b = dice.real(0.82, 1.18);
    s.exposure = dice.real(0.65, 1.12);
    s.slope = dice.real(0, 0.3);
    s.noise = dice.real(0, 7);
    s.quality = dice.whole(25, 75);
    s.grey = dice.chance(0.18);
    s.shift_x = dice.whole(-7, 7);
    s.shift_y = dice.whole(-3, 3);
    s.lean = dice.whole(-5, 5);
    s.arms_out = dice.chance(0.3) ? dice.whole(2, 10) : 0;
    // These triples are written straight into the B-G-R image, unlike the R-G-B tones.
    const cv::Vec3b walls[] = {{180, 180, 175}, {90, 110, 140}, {60, 60, 62}, {200, 210, 220}, {120, 150, 110}, {150, 120, 90}};
    const cv::Vec3b floors[] = {{110, 110, 110}, {70, 80, 90}, {150, 150, 140}, {60, 90, 60}};
    s.wall = dice.pick(walls);
    s.floor = dice.pick(floors);
    return s;
}

}  // namespace

std::vector<Entry> hard_set()
{
    std::vector<Entry> set;
    // One fixed seed drives every wearer and sighting in this order, so adding or removing a draw
    // anywhere changes all later entries.
    Dice dice(20261217);
    for (int id = 0; id < kPeople; ++id) {
        const Wearer w = random_wearer(dice, id);
        // Every third identity gets three views, the rest two: ids 0 to 5 give 3, 2, 2, 3, 2, 2.
        const int views = id % 3 == 0 ? 3 : 2;
        for (int v = 0; v < views; ++v) {
            Entry e;
            char name[32];
            std::snprintf(name, sizeof name, "h%03d_%d", id, v);
            e.name = name;
            e.identity = id;
            e.who = w;
            // The scene's own seed, id times 16 plus view, stays unique while an identity has
            // fewer than 16 views.
            e.how = random_sighting(dice, static_cast<uint64_t>(id) * 16 + static_cast<uint64_t>(v));
            e.labels = labels_of(e.who, e.how);
            set.push_back(e);
        }
    }
    return set;
}

std::string describe(const Entry& e)
{
    // These arrays are indexed by each enum's underlying value and must follow the order of Kind,
    // Sleeves and Badge.
    static const char* kinds[] = {"plain", "stripes", "checks", "big motifs", "camouflage"};
    static const char* sleeves[] = {"long", "short", "none"};
    // No badge adds nothing; the others bring their own leading space.
    static const char* badges[] = {"", " logo", " number", " band"};
    auto named = [](const Tone& t) { return std::string(t.name ? t.name : "unnamed"); };
    const Wearer& w = e.who;
    std::string d = e.name + " " + kinds[static_cast<int>(w.kind)] + " " + named(w.ground);
    if (w.kind != Kind::Plain) d += "/" + named(w.second);
    d += badges[static_cast<int>(w.badge)];
    d += std::string(" sleeves:") + sleeves[static_cast<int>(w.sleeves)];
    if (w.neckline) d += " neckline";
    // Sizes read as captured, then final width, such as "50->100" for an enlarged crop.
    d += " skin" + std::to_string(w.skin) + " " + std::to_string(e.how.captured) + "->" + std::to_string(e.how.width);
    if (e.how.grey) d += " grey";
    d += " q" + std::to_string(e.how.quality);
    return d;
}

}  // namespace qvx_hard
