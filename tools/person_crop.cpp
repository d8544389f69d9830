/*
 * Draws synthetic person crops. First the background is painted in two parts, then legs and shoes,
 * then the upper garment, cut from a canvas-wide patterned cloth by a body mask and shaded.
 * Straps, bare skin, head, hair and cap are drawn over it, followed by a light blur and the view's
 * lighting, blur and noise. Box turns percentages of the figure rectangle into pixels, so every
 * part scales with the figure. Every random step is seeded from the view's seed, so equal inputs
 * give equal pixels. draw can also return a mask of the garment pixels left visible after
 * everything drawn over them.
 */
#include "person_crop.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include <opencv2/imgproc.hpp>

namespace qvx_draw {

// Colours are cv::Scalar in B-G-R order: kRed puts 200 in its last channel. The third field is the
// class (0 black, 1 white, 2 red, 4 other). The last field groups shades under one name: navy and
// denim both give "blue", and khaki gives "beige".
const Colour kBlack{"black", cv::Scalar(25, 25, 25), 0, "black"};
const Colour kWhite{"white", cv::Scalar(240, 240, 240), 1, "white"};
const Colour kRed{"red", cv::Scalar(40, 30, 200), 2, "red"};
const Colour kBlue{"blue", cv::Scalar(200, 110, 30), 4, "blue"};
const Colour kNavy{"navy", cv::Scalar(110, 40, 20), 4, "blue"};
const Colour kGreen{"green", cv::Scalar(60, 150, 40), 4, "green"};
const Colour kGrey{"grey", cv::Scalar(128, 128, 128), 4, "grey"};
const Colour kYellow{"yellow", cv::Scalar(40, 210, 230), 4, "yellow"};
const Colour kBeige{"beige", cv::Scalar(190, 210, 220), 4, "beige"};
const Colour kDenim{"denim", cv::Scalar(140, 90, 50), 4, "blue"};
const Colour kKhaki{"khaki", cv::Scalar(110, 160, 180), 4, "beige"};

namespace {

const cv::Scalar kShoe(40, 40, 40);

// This rounds toward minus infinity, where C++ division truncates. For example floor_div(-1, 5) =
// -((1 + 4) / 5) = -1, while -1 / 5 = 0. Without it, checks left of or above the origin would
// repeat cell 0 twice. b must be positive.
int floor_div(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// The result lies in [0, p) even for negative a. For example floor_mod(-1, 10) = 9, so stripes
// continue unbroken across the box origin.
double floor_mod(double a, double p) { return a - p * std::floor(a / p); }

// Pixel geometry of the figure box: X(27) is 27% across it, Y(50) half-way down.
struct Box {
    cv::Rect r;
    // Integer arithmetic truncates. With width 64, X(27) = r.x + 1728 / 100 = r.x + 17.
    int X(int pct) const { return r.x + r.width * pct / 100; }
    int Y(int pct) const { return r.y + r.height * pct / 100; }
    int W(int pct) const { return r.width * pct / 100; }
    int H(int pct) const { return r.height * pct / 100; }
};

// A period given as a share of the figure width, never finer than min_px;
// 0 keeps the classic size.
int size_px(double share, int width, int classic, int min_px)
{
    if (share <= 0) return classic;
    // For example, share 0.25 at width 64 gives 16 px. Share 0.05 gives lround(3.2) = 3, which is
    // raised to min_px.
    return std::max(min_px, static_cast<int>(std::lround(share * width)));
}

// Calls motif(centre) over a staggered grid that covers the canvas.
template <class F>
void motif_grid(cv::Size size, cv::Point origin, int spacing, F motif)
{
    // Steps back until the previous row's centre would lie more than one spacing above the canvas.
    // With origin.y 0 and spacing 10, row -1 sits at -5 ≥ -10 and row -2 at -15, so r0 = -1.
    // Motifs cut by the top edge are still drawn.
    int r0 = 0;
    while (origin.y + spacing / 2 + (r0 - 1) * spacing >= -spacing) --r0;
    for (int row = r0;; ++row) {
        const int y = origin.y + spacing / 2 + row * spacing;
        if (y >= size.height) break;
        // The double modulo maps row -1 to 1, so the half-spacing stagger keeps alternating
        // through row 0.
        const int shift = (((row % 2) + 2) % 2) * spacing / 2;
        int x = origin.x + shift;
        while (x - spacing >= -spacing) x -= spacing;
        for (; x < size.width; x += spacing) motif(cv::Point(x, y));
    }
}

// The garment cloth over the whole canvas; the body mask cuts it to shape.
cv::Mat cloth(const Garment& g, const Box& b, int hem, cv::Size size)
{
    // The cloth covers the whole canvas; only the caller's mask decides where it shows. The
    // pattern is measured from the box's top-left corner, so it moves with the figure.
    cv::Mat c(size, CV_8UC3, g.ground.bgr);
    const int w = b.r.width;
    const cv::Point o = b.r.tl();
    // The classic period is a twelfth of the box width, at least 6. A given share is never finer
    // than 5 px.
    const int period = size_px(g.period, w, std::max(6, w / 12), 5);
    const cv::Vec3b second(cv::saturate_cast<uchar>(g.second.bgr[0]), cv::saturate_cast<uchar>(g.second.bgr[1]),
                           cv::saturate_cast<uchar>(g.second.bgr[2]));
    // Stripe and check coordinates: u runs across the stripes.
    const double rad = g.angle * CV_PI / 180;
    // Exact zeros at 0 and 90 degrees, because cos(pi/2) in double is not exactly 0. This keeps
    // those stripes exactly horizontal or vertical.
    const double ca = g.angle == 90 ? 0 : std::cos(rad), sa = g.angle == 0 ? 0 : std::sin(rad);
    switch (g.pattern) {
        case Pattern::Plain:
            break;
        case Pattern::Stripes: {
            // For example, period 16 and duty 0.5 give stripes 8 px wide. Stripes are never under
            // 2 px.
            const double width = std::max(2.0, std::floor(g.duty * period));
            for (int y = 0; y < size.height; ++y)
                for (int x = 0; x < size.width; ++x) {
                    // At angle 0, u = y - o.y and the stripes are horizontal. At 90, u = -(x -
                    // o.x) and they are vertical.
                    const double u = -(x - o.x) * sa + (y - o.y) * ca;
                    if (floor_mod(u, period) < width) c.at<cv::Vec3b>(y, x) = second;
                }
            break;
        }
        case Pattern::Checks:
            for (int y = 0; y < size.height; ++y)
                for (int x = 0; x < size.width; ++x)
                    if ((floor_div(x - o.x, period) + floor_div(y - o.y, period)) % 2) c.at<cv::Vec3b>(y, x) = second;
            break;
        case Pattern::Tartan: {
            // Bands a third of the period wide cross; thin lines of the third colour sit between them.
            const cv::Vec3d gr(g.ground.bgr[0], g.ground.bgr[1], g.ground.bgr[2]);
            const cv::Vec3d se(g.second.bgr[0], g.second.bgr[1], g.second.bgr[2]);
            const cv::Vec3d th(g.third.bgr[0], g.third.bgr[1], g.third.bgr[2]);
            const double band = period / 3.0;
            const double line = std::max(1.0, period / 14.0);
            for (int y = 0; y < size.height; ++y)
                for (int x = 0; x < size.width; ++x) {
                    const double mu = floor_mod(x - o.x, period), mv = floor_mod(y - o.y, period);
                    const int bands = (mu < band) + (mv < band);
                    // Where two bands cross, the second colour is darkened to 85%. A single band
                    // mixes 65% second with 35% ground, and outside the bands the ground shows.
                    cv::Vec3d px = bands == 2 ? se * 0.85 : bands == 1 ? se * 0.65 + gr * 0.35 : gr;
                    // Third-colour lines run two bands into each period and override the band mix.
                    if (std::abs(mu - 2 * band) < line || std::abs(mv - 2 * band) < line) px = th;
                    c.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<uchar>(px[0]), cv::saturate_cast<uchar>(px[1]),
                                                      cv::saturate_cast<uchar>(px[2]));
                }
            break;
        }
        case Pattern::Flowers: {
            // Small flowers, sparse enough that the ground colour dominates.
            const int r = size_px(g.motif, w, std::max(2, w / 45), 2);
            const int spacing = size_px(g.period, w, std::max(10, w / 7), 8);
            motif_grid(size, o, spacing, [&](cv::Point p) {
                // Five petals round a heart.
                for (int k = 0; k < 5; ++k) {
                    const double a = k * 2 * CV_PI / 5;
                    const cv::Point petal(p.x + static_cast<int>(r * std::cos(a)), p.y + static_cast<int>(r * std::sin(a)));
                    cv::circle(c, petal, std::max(1, r * 2 / 3), g.second.bgr, cv::FILLED, cv::LINE_AA);
                }
                // The heart is drawn after the petals, so it sits on top of them.
                cv::circle(c, p, std::max(1, r / 2), g.third.bgr, cv::FILLED, cv::LINE_AA);
            });
            break;
        }
        case Pattern::Dots: {
            const int r = size_px(g.motif, w, std::max(2, w / 40), 1);
            const int spacing = size_px(g.period, w, std::max(8, w / 8), 6);
            motif_grid(size, o, spacing, [&](cv::Point p) { cv::circle(c, p, r, g.second.bgr, cv::FILLED, cv::LINE_AA); });
            break;
        }
        case Pattern::Blocks:
            if (g.split_vertical) {
                // Clamping keeps the rectangle inside the canvas when the box reaches past it. The
                // vertical split gives the right half of the box the second colour.
                const int x = std::clamp(b.X(50), 0, size.width);
                c(cv::Rect(x, 0, size.width - x, size.height)) = g.second.bgr;
            } else {
                // The horizontal split lies midway between the shoulder line (17%) and the hem.
                // With hem 50, it falls at Y(33).
                const int y = std::clamp(b.Y((17 + hem) / 2), 0, size.height);
                c(cv::Rect(0, y, size.width, size.height - y)) = g.second.bgr;
            }
            break;
        case Pattern::Jacket: {
            // The shirt shows in a band down the middle, with a V at the neck.
            const int half = static_cast<int>(std::lround(g.opening * b.W(64) / 2));
            const int cx = b.X(50);
            const std::vector<cv::Point> shirt = {{cx - half, b.Y(17)}, {cx + half, b.Y(17)}, {cx + half, b.Y(hem)},
                                                  {cx - half, b.Y(hem)}};
            cv::fillConvexPoly(c, shirt, g.second.bgr, cv::LINE_AA);
            break;
        }
    }
    return c;
}

// Shading across the rounded torso and a few soft vertical folds, inside the mask.
void shade(cv::Mat& img, const cv::Mat& mask, const Box& b, int shoulders, double folds)
{
    // half is the torso's half-width. d runs from 0 at the centre line to 1 at the edges, where
    // brightness falls to 1 - 0.3 × folds; with folds 1, the edges are at 70%.
    const double cx = b.X(50), half = std::max(1, b.W(32 + shoulders));
    const double fold_w = std::max(1.5, 0.07 * b.r.width);
    // Fold centres are given as signed shares of the half-width from the centre line.
    const double fold_at[] = {-0.45, 0.2, 0.6};
    for (int y = 0; y < img.rows; ++y)
        for (int x = 0; x < img.cols; ++x) {
            if (!mask.at<uchar>(y, x)) continue;
            const double d = std::min(1.0, std::abs(x - cx) / half);
            double f = 1 - 0.3 * folds * d * d;
            // Folds lean a little, each its own way, so that they read as cloth, not as stripes.
            for (size_t k = 0; k < std::size(fold_at); ++k) {
                // The lean grows with each row below the shoulders: odd-indexed folds drift right
                // 0.15 px per row, the others left 0.1.
                const double lean = (k % 2 ? 0.15 : -0.1) * (y - b.Y(17));
                const double t = (x - (cx + fold_at[k] * half + lean)) / fold_w;
                // Each fold darkens by up to 10% × folds at its centre, fading as a Gaussian about
                // fold_w wide.
                f *= 1 - 0.1 * folds * std::exp(-t * t);
            }
            cv::Vec3b& px = img.at<cv::Vec3b>(y, x);
            for (int k = 0; k < 3; ++k) px[k] = cv::saturate_cast<uchar>(px[k] * f);
        }
}

void paint(cv::Mat region, const Backdrop& s, uint64_t seed)
{
    if (region.empty()) return;
    // The base colour is set first, so Flat needs nothing more.
    region.setTo(s.a);
    cv::RNG rng(seed);
    switch (s.kind) {
        case Surface::Flat:
            break;
        case Surface::Gradient:
            for (int y = 0; y < region.rows; ++y) {
                const double t = region.rows > 1 ? static_cast<double>(y) / (region.rows - 1) : 0;
                // Brightness changes linearly from a on the top row to b on the bottom row. A
                // region one row high gets a alone.
                region.row(y).setTo(s.a * (1 - t) + s.b * t);
            }
            break;
        case Surface::Noise: {
            // Blotches a few cells wide plus a fine grain.
            const int scale = std::max(2, s.scale);
            // One value per scale pixels, plus 2 rows and columns so that the interpolated field
            // reaches every edge.
            cv::Mat coarse(region.rows / scale + 2, region.cols / scale + 2, CV_32F);
            rng.fill(coarse, cv::RNG::NORMAL, 0, s.amp);
            cv::Mat blotch;
            cv::resize(coarse, blotch, region.size(), 0, 0, cv::INTER_LINEAR);
            cv::Mat grain(region.size(), CV_32F);
            rng.fill(grain, cv::RNG::NORMAL, 0, s.amp / 3);
            blotch += grain;
            cv::Mat base;
            region.convertTo(base, CV_32FC3);
            cv::Mat delta;
            // The same offset goes into all three channels, so blotches change lightness but not
            // hue.
            cv::merge(std::vector<cv::Mat>{blotch, blotch, blotch}, delta);
            base += delta;
            // region already has this size and type, so convertTo writes into the shared parent
            // pixels, saturating, rather than reallocating.
            base.convertTo(region, CV_8UC3);
            break;
        }
        case Surface::Bricks: {
            const int bh = std::max(3, s.scale), bw = 2 * bh;
            const int mortar = std::max(1, bh / 6);
            for (int y = 0, row = 0; y < region.rows; y += bh, ++row)
                for (int x = -(row % 2) * bh; x < region.cols; x += bw) {
                    // Each brick's lightness is shifted by a whole number from -12 to 12.
                    const double j = rng.uniform(-12, 13);
                    cv::rectangle(region, cv::Rect(x, y, bw - mortar, bh - mortar), s.a + cv::Scalar(j, j, j), cv::FILLED);
                    cv::rectangle(region, cv::Rect(x + bw - mortar, y, mortar, bh), s.b, cv::FILLED);
                    cv::rectangle(region, cv::Rect(x, y + bh - mortar, bw, mortar), s.b, cv::FILLED);
                }
            break;
        }
        case Surface::Tiles: {
            // Grout lines of colour b run every 2 × scale pixels, at least every 4.
            const int t = std::max(4, 2 * s.scale);
            for (int y = t - 1; y < region.rows; y += t) region.row(y).setTo(s.b);
            for (int x = t - 1; x < region.cols; x += t) region.col(x).setTo(s.b);
            break;
        }
    }
}

void background(cv::Mat& img, const View& v)
{
    if (v.split_vertical) {
        // split is a percentage of the crop. The seeds 3s+1 and 3s+2 here and 3s+3 in post_process
        // keep a view's three random streams apart.
        const int at = v.crop.width * v.split / 100;
        paint(img(cv::Rect(0, 0, at, v.crop.height)), v.top, v.seed * 3 + 1);
        paint(img(cv::Rect(at, 0, v.crop.width - at, v.crop.height)), v.bottom, v.seed * 3 + 2);
    } else {
        const int at = v.crop.height * v.split / 100;
        paint(img(cv::Rect(0, 0, v.crop.width, at)), v.top, v.seed * 3 + 1);
        paint(img(cv::Rect(0, at, v.crop.width, v.crop.height - at)), v.bottom, v.seed * 3 + 2);
    }
}

// One arm as a quad from the shoulder joint, angle degrees from hanging
// straight down, outward positive. The sleeve covers its share of the arm in
// the mask; the bare rest goes to skin. Returns where the hand goes.
cv::Point arm(cv::Mat& mask, const Box& b, cv::Point joint, int side, double angle, double sleeve,
              std::vector<std::vector<cv::Point>>& skin)
{
    // At angle 0, d points straight down. side mirrors the horizontal direction, and at 150
    // degrees the arm points mostly upward. With side 1 and angle 25, d ≈ (0.42, 0.91).
    const double a = angle * CV_PI / 180;
    // The arm is 28% of the box height long and 6% of its width wide.
    const double len = b.H(28), half = b.W(12) / 2.0;
    const cv::Point2d d(side * std::sin(a), std::cos(a));
    const cv::Point2d n(d.y, -d.x);
    const cv::Point2d s(joint), m = s + d * (len * sleeve), e = s + d * len;
    const std::vector<cv::Point> quad = {s + n * half, m + n * half, m - n * half, s - n * half};
    cv::fillConvexPoly(mask, quad, cv::Scalar(255), cv::LINE_AA);
    // The bare part narrows from 0.8 to 0.7 of the sleeve's half-width. It goes into the skin list
    // because skin is drawn after the straps.
    if (sleeve < 1) skin.push_back({m + n * half * 0.8, e + n * half * 0.7, e - n * half * 0.7, m - n * half * 0.8});
    return e + d * (b.r.width / 30.0);
}

void post_process(cv::Mat& img, const View& v)
{
    // A neutral view skips the per-pixel loop. Warmth lowers channel 0 (blue) and raises channel 2
    // (red), since pixels are B-G-R.
    if (v.exposure != 1 || v.light != 0 || v.warmth != 0) {
        const double balance[3] = {1 - v.warmth, 1, 1 + v.warmth};
        const double rad = v.light_angle * CV_PI / 180;
        const double ca = std::cos(rad), sa = std::sin(rad);
        const double reach = 0.5 * std::hypot(img.cols, img.rows);
        for (int y = 0; y < img.rows; ++y)
            for (int x = 0; x < img.cols; ++x) {
                // t projects the offset from the centre onto the light's direction and divides it
                // by half the diagonal, so |t| ≤ 1. With light 0.2, the far corners get up to 20%
                // more or less gain.
                const double t = ((x - img.cols / 2.0) * ca + (y - img.rows / 2.0) * sa) / reach;
                const double gain = v.exposure * (1 + v.light * t);
                cv::Vec3b& px = img.at<cv::Vec3b>(y, x);
                for (int k = 0; k < 3; ++k) px[k] = cv::saturate_cast<uchar>(px[k] * gain * balance[k]);
            }
    }
    // Size(0, 0) lets the kernel size follow from sigma.
    if (v.blur > 0) cv::GaussianBlur(img, img, cv::Size(0, 0), v.blur);
    if (v.noise > 0) {
        cv::RNG rng(v.seed * 3 + 3);
        // Signed 16-bit pixels keep negative noise until convertTo clamps the result back into
        // 0..255.
        cv::Mat n(img.size(), CV_16SC3);
        rng.fill(n, cv::RNG::NORMAL, 0, v.noise);
        cv::Mat wide;
        img.convertTo(wide, CV_16SC3);
        wide += n;
        wide.convertTo(img, CV_8UC3);
    }
}

}  // namespace

const char* pattern_name(Pattern p)
{
    switch (p) {
        case Pattern::Plain: return "plain";
        case Pattern::Stripes: return "stripes";
        case Pattern::Checks: return "checks";
        case Pattern::Flowers: return "flowers";
        case Pattern::Tartan: return "tartan";
        case Pattern::Dots: return "dots";
        case Pattern::Blocks: return "blocks";
        case Pattern::Jacket: return "jacket";
    }
    // "?" is returned for any value outside the listed patterns.
    return "?";
}

// Drawing order matters. The legs come before the torso, so a hem below 50% covers their tops, and
// straps, skin and head come after the cloth, so they cover it. A non-null garment receives the
// visible-garment mask.
cv::Mat draw(const Figure& f, const View& v, cv::Mat* garment)
{
    const Box b{v.figure};
    const int s = f.shoulders;
    cv::Mat img(v.crop, CV_8UC3);
    background(img, v);

    // Lower body: two legs (or a skirt over bare legs) and shoes.
    if (f.skirt) {
        // Bare legs go first, then the skirt trapezoid from 50% to 72% over their tops.
        cv::rectangle(img, cv::Rect(b.X(31), b.Y(70), b.W(13), b.H(23)), f.skin, cv::FILLED);
        cv::rectangle(img, cv::Rect(b.X(56), b.Y(70), b.W(13), b.H(23)), f.skin, cv::FILLED);
        const std::vector<cv::Point> skirt = {{b.X(27), b.Y(50)}, {b.X(73), b.Y(50)}, {b.X(79), b.Y(72)}, {b.X(21), b.Y(72)}};
        cv::fillConvexPoly(img, skirt, f.lower.bgr, cv::LINE_AA);
    } else {
        cv::rectangle(img, cv::Rect(b.X(27), b.Y(50), b.W(21), b.H(43)), f.lower.bgr, cv::FILLED);
        cv::rectangle(img, cv::Rect(b.X(52), b.Y(50), b.W(21), b.H(43)), f.lower.bgr, cv::FILLED);
    }
    cv::rectangle(img, cv::Rect(b.X(25), b.Y(93), b.W(23), b.H(3)), kShoe, cv::FILLED);
    cv::rectangle(img, cv::Rect(b.X(52), b.Y(93), b.W(23), b.H(3)), kShoe, cv::FILLED);

    // Upper body: torso and arms, cut from the patterned cloth.
    cv::Mat mask(v.crop, CV_8UC1, cv::Scalar(0));
    // A hexagon: 30% to 70% wide at the shoulder line, widening at 22% to 18 - s and 82 + s, then
    // straight down to the hem. A larger s widens the body.
    const std::vector<cv::Point> torso = {{b.X(30), b.Y(17)},     {b.X(70), b.Y(17)},     {b.X(82 + s), b.Y(22)},
                                          {b.X(80 + s), b.Y(f.hem)}, {b.X(20 - s), b.Y(f.hem)}, {b.X(18 - s), b.Y(22)}};
    cv::fillConvexPoly(mask, torso, cv::Scalar(255), cv::LINE_AA);
    const int hand_r = std::max(2, b.r.width / 18);
    std::vector<cv::Point> hands;
    std::vector<std::vector<cv::Point>> forearms;
    const auto hanging = [&](int side) {
        const int x = side < 0 ? b.X(8 - s) : b.X(80 + s);
        // The sleeve is 28% of the height long, or 11% when short. A short sleeve leaves a bare
        // forearm from 31% to 48%, a little narrower than the sleeve.
        cv::rectangle(mask, cv::Rect(x, b.Y(20), b.W(12), f.short_sleeves ? b.H(11) : b.H(28)), cv::Scalar(255), cv::FILLED);
        if (f.short_sleeves) {
            const cv::Rect bare(x + b.W(1), b.Y(31), b.W(10), b.H(17));
            forearms.push_back({bare.tl(), {bare.x + bare.width, bare.y}, bare.br(), {bare.x, bare.y + bare.height}});
        }
        hands.push_back({side < 0 ? b.X(14 - s) : b.X(86 + s), b.Y(50)});
    };
    const auto angled = [&](int side, double angle) {
        const cv::Point joint(side < 0 ? b.X(14 - s) : b.X(86 + s), b.Y(21));
        hands.push_back(arm(mask, b, joint, side, angle, f.short_sleeves ? 0.4 : 1, forearms));
    };
    switch (v.arms) {
        // The comma operator runs the left call first, so hands and forearms are listed left, then
        // right.
        case Arms::Down: hanging(-1), hanging(1); break;
        case Arms::Out: angled(-1, 25), angled(1, 25); break;
        case Arms::OneRaised: hanging(-1), angled(1, 150); break;
        case Arms::BothRaised: angled(-1, 150), angled(1, 150); break;
    }
    // copyTo treats any non-zero mask value as set, so the antialiased edges of the mask take the
    // cloth too.
    cloth(f.upper, b, f.hem, v.crop).copyTo(img, mask);
    if (f.upper.folds > 0) shade(img, mask, b, s, f.upper.folds);
    // The snapshot is taken only when a garment mask is wanted. Comparing against it later finds
    // what was drawn over the cloth.
    const cv::Mat dressed = garment ? img.clone() : cv::Mat();

    // Bag straps over the garment.
    const int strap = std::max(2, b.W(6));
    if (f.bag == Bag::Backpack) {
        cv::line(img, {b.X(36), b.Y(17)}, {b.X(33 - s), b.Y(42)}, f.bag_colour, strap, cv::LINE_AA);
        cv::line(img, {b.X(64), b.Y(17)}, {b.X(67 + s), b.Y(42)}, f.bag_colour, strap, cv::LINE_AA);
    } else if (f.bag == Bag::Shoulder) {
        cv::line(img, {b.X(34), b.Y(17)}, {b.X(76 + s), b.Y(48)}, f.bag_colour, std::max(2, strap / 2), cv::LINE_AA);
        // The bag body is 30% brighter than its strap.
        cv::rectangle(img, cv::Rect(b.X(70 + s), b.Y(46), b.W(20), b.H(12)), f.bag_colour * 1.3, cv::FILLED);
    }
    // Skin comes after the straps, so bare forearms and hands lie on top of them.
    for (const std::vector<cv::Point>& bare : forearms) cv::fillConvexPoly(img, bare, f.skin, cv::LINE_AA);
    for (const cv::Point& h : hands) cv::circle(img, h, hand_r, f.skin, cv::FILLED, cv::LINE_AA);

    // Neck, head and hair.
    if (f.hair_style == Hair::Long) cv::rectangle(img, cv::Rect(b.X(35), b.Y(6), b.W(30), b.H(13)), f.hair, cv::FILLED);
    cv::rectangle(img, cv::Rect(b.X(45), b.Y(14), b.W(10), b.H(4)), f.skin, cv::FILLED);
    cv::ellipse(img, cv::Point(b.X(50), b.Y(10)), cv::Size(b.W(13), b.H(7)), 0, 0, 360, f.skin, cv::FILLED, cv::LINE_AA);
    // Angles 180 to 360 trace the upper half of the ellipse, since image y runs downward.
    if (f.hair_style == Hair::Cropped)
        cv::ellipse(img, cv::Point(b.X(50), b.Y(7)), cv::Size(b.W(13), b.H(4)), 0, 180, 360, f.hair, cv::FILLED, cv::LINE_AA);
    else
        cv::ellipse(img, cv::Point(b.X(50), b.Y(8)), cv::Size(b.W(14), b.H(5)), 0, 180, 360, f.hair, cv::FILLED, cv::LINE_AA);
    if (f.cap) {
        cv::ellipse(img, cv::Point(b.X(50), b.Y(7)), cv::Size(b.W(14), b.H(5)), 0, 180, 360, f.cap_colour, cv::FILLED, cv::LINE_AA);
        cv::line(img, {b.X(36), b.Y(7)}, {b.X(68), b.Y(7)}, f.cap_colour, std::max(1, b.H(1)), cv::LINE_AA);
    }

    if (garment) {
        // The garment stays seen where nothing was drawn over the cloth.
        cv::Mat same;
        // compare gives 255 per channel where the value is unchanged. Taking the minimum over each
        // pixel's three channels leaves 255 only when none changed, and the AND with the mask
        // keeps just cloth pixels. All this comes before the final blur, which would otherwise
        // alter nearly every pixel.
        cv::compare(img, dressed, same, cv::CMP_EQ);
        cv::Mat all = same.reshape(1, static_cast<int>(same.total()));
        cv::reduce(all, all, 1, cv::REDUCE_MIN);
        *garment = all.reshape(1, img.rows) & (mask != 0);
    }

    // Soften the hard edges a little, as a camera would, then the camera's own faults.
    cv::GaussianBlur(img, img, cv::Size(3, 3), 0);
    post_process(img, v);
    return img;
}

Figure figure_of(const Person& p)
{
    Figure f;
    f.upper.pattern = p.pattern;
    f.upper.ground = p.upper;
    f.upper.second = p.second;
    // The third colour, used for tartan lines and flower hearts, is always yellow here. Every
    // other Figure field keeps its default.
    f.upper.third = kYellow;
    f.lower = p.lower;
    return f;
}

View view_of(const Person& p)
{
    View v;
    // The crop is width by 2 × width, and the figure box fills it.
    v.crop = cv::Size(p.width, 2 * p.width);
    v.figure = cv::Rect(0, 0, p.width, 2 * p.width);
    v.top.a = p.background.bgr;
    // A darker floor behind the feet.
    v.bottom.a = p.background.bgr * 0.8;
    // The backdrop colour covers the top 90%, and the floor colour fills the rest below. At width
    // 128, the split falls at row 230 of 256.
    v.split = 90;
    return v;
}

// The garment mask is not requested here.
cv::Mat draw_person(const Person& p) { return draw(figure_of(p), view_of(p)); }

std::vector<Person> committed_people()
{
    // Each row gives the file, width, upper colour, pattern, second colour, lower colour and
    // background. The plain rows repeat the upper colour as the second.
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
