#include "drawn_set.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>

#include <opencv2/imgcodecs.hpp>

namespace qvx_draw {

namespace {

// Garment colours beyond the common ones, B-G-R.
const Colour kCharcoal{"charcoal", cv::Scalar(48, 45, 45), 0, "black"};
const Colour kOffWhite{"off-white", cv::Scalar(226, 236, 240), 1, "white"};
const Colour kCream{"cream", cv::Scalar(180, 225, 240), 4, "cream"};
const Colour kDarkRed{"dark red", cv::Scalar(28, 18, 128), 2, "red"};
const Colour kPink{"pink", cv::Scalar(180, 150, 240), 4, "pink"};
const Colour kLightBlue{"light blue", cv::Scalar(235, 190, 140), 4, "blue"};
const Colour kOlive{"olive", cv::Scalar(45, 115, 110), 4, "olive"};
const Colour kOrange{"orange", cv::Scalar(30, 130, 240), 4, "orange"};
const Colour kBrown{"brown", cv::Scalar(35, 65, 105), 4, "brown"};
const Colour kSandBeige{"beige", cv::Scalar(145, 185, 210), 4, "beige"};
const Colour kPurple{"purple", cv::Scalar(140, 50, 110), 4, "purple"};
const Colour kDarkGreen{"dark green", cv::Scalar(50, 90, 30), 4, "green"};
const Colour kDarkBlue{"dark blue", cv::Scalar(60, 35, 25), 4, "blue"};

Garment plain(const Colour& c)
{
    Garment g;
    g.ground = c;
    g.second = c;
    return g;
}

Garment two(Pattern p, const Colour& a, const Colour& b, double period)
{
    Garment g;
    g.pattern = p;
    g.ground = a;
    g.second = b;
    g.period = period;
    return g;
}

Garment stripes(const Colour& a, const Colour& b, double period, int angle, double duty = 0.5)
{
    Garment g = two(Pattern::Stripes, a, b, period);
    g.angle = angle;
    g.duty = duty;
    return g;
}

Garment tartan(const Colour& a, const Colour& b, const Colour& lines, double period)
{
    Garment g = two(Pattern::Tartan, a, b, period);
    g.third = lines;
    return g;
}

Garment motif(Pattern p, const Colour& ground, const Colour& m, double spacing, double radius)
{
    Garment g = two(p, ground, m, spacing);
    g.motif = radius;
    return g;
}

Garment blocks(const Colour& a, const Colour& b, bool vertical)
{
    Garment g = two(Pattern::Blocks, a, b, 0);
    g.split_vertical = vertical;
    return g;
}

Garment jacket(const Colour& j, const Colour& shirt, double opening)
{
    Garment g = two(Pattern::Jacket, j, shirt, 0);
    g.opening = opening;
    return g;
}

// One garment per drawn person. Periods and motifs are shares of the
// figure's width.
std::vector<Garment> garments()
{
    std::vector<Garment> g = {
        // Plain, in the colours people wear.
        plain(kBlack), plain(kCharcoal), plain(kNavy), plain(kWhite), plain(kOffWhite), plain(kCream),
        plain(kRed), plain(kDarkRed), plain(kPink), plain(kBlue), plain(kLightBlue), plain(kGreen),
        plain(kOlive), plain(kYellow), plain(kOrange), plain(kBrown), plain(kSandBeige), plain(kGrey),
        plain(kPurple), plain(kDarkGreen), plain(kBlack), plain(kBlack), plain(kWhite), plain(kRed),
        plain(kNavy), plain(kGrey), plain(kCharcoal), plain(kWhite), plain(kBlue), plain(kDarkRed),
        plain(kBlack), plain(kOffWhite), plain(kGreen), plain(kSandBeige),
        // Stripes: distinct pairs at several widths and angles.
        stripes(kRed, kWhite, 0.10, 0), stripes(kNavy, kWhite, 0.08, 0), stripes(kBlack, kWhite, 0.12, 90),
        stripes(kBlue, kYellow, 0.14, 45), stripes(kGreen, kWhite, 0.11, -45), stripes(kBlack, kYellow, 0.20, 0),
        stripes(kRed, kNavy, 0.09, 90), stripes(kWhite, kBlack, 0.07, 0, 0.4), stripes(kOrange, kNavy, 0.13, 45),
        stripes(kPurple, kWhite, 0.18, 0, 0.35), stripes(kGrey, kRed, 0.12, -45), stripes(kPink, kWhite, 0.10, 90),
        // Stripes in two shades of one colour: that colour.
        stripes(kBlue, kLightBlue, 0.12, 0), stripes(kRed, kDarkRed, 0.14, 90), stripes(kNavy, kLightBlue, 0.10, -45),
        stripes(kGreen, kDarkGreen, 0.16, 0),
        // Checks: two-colour squares of several sizes, tartans, one of two shades.
        two(Pattern::Checks, kRed, kBlack, 0.16), two(Pattern::Checks, kBlue, kWhite, 0.10),
        two(Pattern::Checks, kBlack, kWhite, 0.08), two(Pattern::Checks, kNavy, kWhite, 0.12),
        two(Pattern::Checks, kRed, kWhite, 0.20), two(Pattern::Checks, kYellow, kBlack, 0.14),
        two(Pattern::Checks, kGreen, kWhite, 0.11),
        tartan(kRed, kNavy, kYellow, 0.24), tartan(kGreen, kNavy, kRed, 0.22), tartan(kNavy, kGreen, kWhite, 0.26),
        two(Pattern::Checks, kBlue, kLightBlue, 0.14), two(Pattern::Checks, kRed, kDarkRed, 0.12),
        // Small motifs on a plain ground: the ground's colour.
        motif(Pattern::Flowers, kNavy, kWhite, 0, 0), motif(Pattern::Flowers, kBlack, kPink, 0.16, 0.025),
        motif(Pattern::Flowers, kWhite, kRed, 0.15, 0.025), motif(Pattern::Flowers, kRed, kWhite, 0.16, 0.022),
        motif(Pattern::Flowers, kLightBlue, kWhite, 0.13, 0.02), motif(Pattern::Flowers, kGreen, kYellow, 0.17, 0.022),
        motif(Pattern::Dots, kBlack, kWhite, 0.12, 0.022), motif(Pattern::Dots, kRed, kWhite, 0.13, 0.025),
        motif(Pattern::Dots, kNavy, kWhite, 0.11, 0.02), motif(Pattern::Dots, kWhite, kBlack, 0.12, 0.022),
        // Colour blocks: two halves of distinct colours.
        blocks(kRed, kNavy, false), blocks(kWhite, kBlack, true), blocks(kYellow, kBlue, false),
        blocks(kGreen, kWhite, true), blocks(kOrange, kGrey, false),
        // Jackets open over a shirt: wide openings show two colours, narrow ones the jacket's.
        jacket(kBlack, kWhite, 0.45), jacket(kNavy, kRed, 0.40), jacket(kBrown, kWhite, 0.42),
        jacket(kGrey, kRed, 0.40), jacket(kSandBeige, kNavy, 0.44), jacket(kBlack, kWhite, 0.12),
        jacket(kGrey, kWhite, 0.10),
    };
    return g;
}

struct Named {
    const char* name;
    cv::Scalar bgr;
};

const Named kWalls[] = {
    {"light wall", {170, 172, 175}}, {"beige wall", {190, 210, 220}}, {"concrete", {150, 150, 145}},
    {"brick", {50, 70, 150}},        {"sky", {190, 170, 150}},        {"shop front", {225, 225, 220}},
    {"wood", {60, 100, 140}},        {"dark doorway", {30, 30, 35}},  {"hedge", {40, 95, 50}},
};
const Named kGrounds[] = {
    {"pavement", {120, 120, 118}}, {"asphalt", {70, 70, 72}}, {"grass", {50, 120, 60}},
    {"sand", {140, 180, 200}},     {"tiles", {200, 215, 225}}, {"dark grass", {35, 85, 40}},
};

const cv::Scalar kSkins[] = {{150, 180, 225}, {120, 160, 210}, {90, 130, 185}, {60, 95, 140}, {45, 70, 105}};
const cv::Scalar kHairs[] = {{25, 25, 30}, {30, 40, 60}, {40, 70, 110}, {110, 180, 215}, {150, 150, 150}};
const cv::Scalar kBags[] = {{30, 35, 45}, {40, 60, 90}, {20, 20, 20}};

double uni(cv::RNG& rng, double a, double b) { return a + (b - a) * rng.uniform(0.0, 1.0); }

template <class T, size_t N>
const T& pick(cv::RNG& rng, const T (&items)[N])
{
    return items[rng.uniform(0, static_cast<int>(N))];
}

Figure figure_for(const Garment& g, cv::RNG& rng)
{
    Figure f;
    f.upper = g;
    // Each person's cloth is dyed a little differently, within its colour's name.
    const auto dye = [&](Colour& c) {
        const int spread = c.colour_class == 0 ? 5 : 9;
        for (int k = 0; k < 3; ++k) c.bgr[k] = std::clamp(c.bgr[k] + rng.uniform(-spread, spread + 1), 0.0, 255.0);
    };
    dye(f.upper.ground);
    dye(f.upper.second);
    f.upper.folds = rng.uniform(0, 5) == 0 ? 0 : uni(rng, 0.2, 0.7);
    // Built here, not at namespace scope: the common colours live in another file.
    const Colour lowers[] = {kDenim, kBlack, kKhaki, kGrey, kDarkBlue, kBrown};
    f.lower = pick(rng, lowers);
    f.skin = pick(rng, kSkins);
    f.hair = pick(rng, kHairs);
    const int hair = rng.uniform(0, 10);
    f.hair_style = hair < 5 ? Hair::Short : hair < 8 ? Hair::Long : Hair::Cropped;
    const int build[] = {-4, -2, 0, 0, 2, 4};
    f.shoulders = pick(rng, build);
    const int length = rng.uniform(0, 20);
    f.hem = length < 3 ? 47 : length < 15 ? 53 : 70;
    // Colour blocks on a long coat would read as a top over a skirt.
    if (g.pattern == Pattern::Blocks) f.hem = std::min(f.hem, 53);
    const int bag = rng.uniform(0, 20);
    f.bag = bag < 14 ? Bag::None : bag < 17 ? Bag::Backpack : Bag::Shoulder;
    f.bag_colour = pick(rng, kBags);
    f.short_sleeves = rng.uniform(0, 4) == 0 && g.pattern != Pattern::Jacket;
    f.skirt = rng.uniform(0, 7) == 0 && f.hem < 70;
    f.cap = rng.uniform(0, 8) == 0;
    const cv::Scalar caps[] = {{40, 40, 40}, {110, 40, 20}, {40, 30, 200}, {230, 230, 230}, {60, 150, 40}};
    f.cap_colour = pick(rng, caps);
    return f;
}

// The finest detail of the garment's pattern in pixels at figure width w, or
// 0 for a plain one: fine patterns are spared the heaviest blur and JPEG.
int detail_px(const Garment& g, int w)
{
    switch (g.pattern) {
        case Pattern::Stripes:
        case Pattern::Checks:
        case Pattern::Tartan: return g.period > 0 ? static_cast<int>(g.period * w) : std::max(6, w / 12);
        case Pattern::Flowers:
        case Pattern::Dots: return g.motif > 0 ? static_cast<int>(4 * g.motif * w) : std::max(8, w / 11);
        default: return 0;
    }
}

// Exposure goes from x0.6 to x1.3, except where it would make one colour
// class look like another in the pixels: white under x0.8 is as dark as grey
// over it, charcoal over x1.1 as light as grey under x0.8, cream over x1.05
// as pale as white, beige over x1.1 as pale as cream.
cv::Vec2d exposure_range(const Colour& c)
{
    const double lum = (c.bgr[0] + c.bgr[1] + c.bgr[2]) / 3;
    if (c.colour_class == 1) return {0.8, 1.3};
    if (std::string(c.family) == "cream") return {0.6, 1.05};  // brighter, cream passes for white
    if (std::string(c.family) == "grey") return {0.8, 1.15};
    if (std::string(c.family) == "beige") return {0.6, 1.1};  // brighter, beige passes for cream
    if (c.colour_class == 0 && lum > 35) return {0.6, 1.1};
    return {0.6, 1.3};
}

cv::Vec2d exposure_range(const Garment& g)
{
    const cv::Vec2d a = exposure_range(g.ground), b = exposure_range(g.second);
    return {std::max(a[0], b[0]), std::min(a[1], b[1])};
}

// The largest difference of one channel between two colours.
double distance(const cv::Scalar& a, const cv::Scalar& b)
{
    return std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])});
}

// A surface of the background, picked from names so that the garment stays
// visible against it (at least 35 levels apart in some channel). A near
// surface is deliberately close to the garment: 18 .. 30 levels lighter or
// darker, never the same, so that a person can still see the clothing.
template <size_t N>
Backdrop surface(cv::RNG& rng, const Named (&names)[N], const Garment& g, bool near)
{
    const cv::Scalar& garment = g.ground.bgr;
    // Colour blocks show their second colour at the edge too.
    const auto apart = [&](const cv::Scalar& c) {
        return distance(c, garment) >= 35 && (g.pattern != Pattern::Blocks || distance(c, g.second.bgr) >= 35);
    };
    Backdrop s;
    const Named* n = &pick(rng, names);
    for (int tries = 0; tries < 20 && !apart(n->bgr); ++tries) n = &pick(rng, names);
    s.name = n->name;
    s.a = n->bgr;
    if (near) {
        const double top = std::max({garment[0], garment[1], garment[2]});
        const double sign = top > 200 ? -1 : top < 60 ? 1 : rng.uniform(0, 2) ? 1 : -1;
        const double shift = sign * uni(rng, 18, 30);
        s.a = garment + cv::Scalar(shift + rng.uniform(-4, 5), shift + rng.uniform(-4, 5), shift + rng.uniform(-4, 5));
        s.name = "near garment colour";
    }
    const int kind = rng.uniform(0, 20);
    s.kind = kind < 7 ? Surface::Flat : kind < 10 ? Surface::Gradient : kind < 14 ? Surface::Noise : kind < 17 ? Surface::Bricks : Surface::Tiles;
    s.scale = rng.uniform(3, 12);
    s.amp = uni(rng, 6, 20);
    s.b = s.kind == Surface::Gradient ? s.a * uni(rng, 0.6, 0.9) : s.a * uni(rng, 0.55, 0.8);
    return s;
}

}  // namespace

View random_view(const Figure& f, uint64_t seed)
{
    cv::RNG rng(seed);
    View v;
    v.seed = seed;
    // Size: mostly small and middle crops, 1:2 to 1:3.
    const int bucket = rng.uniform(0, 100);
    const int width = bucket < 28 ? rng.uniform(48, 80) : bucket < 75 ? rng.uniform(80, 160) : bucket < 93 ? rng.uniform(160, 240) : rng.uniform(240, 321);
    const int height = std::clamp(static_cast<int>(std::lround(width * uni(rng, 2.0, 3.0))), 96, 640);
    v.crop = cv::Size(width, height);

    // Where the person stands: the arms span 84% of the figure box; fill is
    // that span's share of the crop width.
    const int loose = rng.uniform(0, 20);
    const double fill = loose < 6 ? uni(rng, 0.8, 0.95) : loose < 15 ? uni(rng, 0.6, 0.8) : uni(rng, 0.4, 0.6);
    const double ratio = static_cast<double>(height) / width;
    double aspect = std::clamp(uni(rng, 2.1, 3.0), 2.1, 3.1);
    // Never a person under 30 pixels across the arms: a person could not tell their clothes.
    double tall = std::clamp(std::max(fill, 30.0 / width) * aspect / (0.84 * ratio), 0.62, 1.0);
    const int fh = static_cast<int>(std::lround(tall * height));
    const int fw = std::max(16, static_cast<int>(std::lround(fh / aspect)));
    const double span = 0.84 * fw;
    int x0 = static_cast<int>(std::lround((width - fw) / 2.0 + uni(rng, -0.45, 0.45) * std::max(0.0, width - span)));
    const int cut = rng.uniform(0, 100);
    if (cut < 7) x0 = -static_cast<int>(std::lround((0.08 + uni(rng, 0.05, 0.2)) * fw));  // left arm out of view
    else if (cut < 14) x0 = width - static_cast<int>(std::lround((0.92 - uni(rng, 0.05, 0.2)) * fw));
    int y0 = static_cast<int>(std::lround((height - fh) * uni(rng, 0.3, 0.7)));
    const int vcut = rng.uniform(0, 100);
    if (vcut < 10) y0 = height - fh + static_cast<int>(std::lround(uni(rng, 0.04, 0.1) * fh));  // feet cut
    else if (vcut < 14) y0 = -static_cast<int>(std::lround(uni(rng, 0.01, 0.04) * fh));   // crown cut
    v.figure = cv::Rect(x0, y0, fw, fh);

    const int arms = rng.uniform(0, 20);
    v.arms = arms < 11 ? Arms::Down : arms < 15 ? Arms::Out : arms < 18 ? Arms::OneRaised : Arms::BothRaised;

    // Background: one surface with a floor at the feet, or two surfaces split
    // across or down the crop; sometimes close to the garment's colour.
    const bool near = rng.uniform(0, 100) < 15;
    const cv::Scalar garment = f.upper.ground.bgr;
    v.top = surface(rng, kWalls, f.upper, near);
    const int layout = rng.uniform(0, 4);
    if (layout == 0) {
        v.bottom = surface(rng, kGrounds, f.upper, false);
        v.split_vertical = rng.uniform(0, 2) == 1;
        v.split = v.split_vertical ? rng.uniform(25, 76) : rng.uniform(40, 86);
    } else {
        v.bottom = rng.uniform(0, 3) == 0 ? v.top : surface(rng, kGrounds, f.upper, false);
        if (v.bottom.name == v.top.name) {
            v.bottom.a = v.top.a * uni(rng, 0.75, 0.9);
            v.bottom.name = v.top.name + " floor";
        }
        v.split = std::clamp((y0 + fh * 9 / 10) * 100 / height, 50, 98);
    }

    // Camera: exposure, a light gradient, noise, blur, JPEG.
    // An exposure that burns garment and wall to the same white is drawn again.
    const cv::Vec2d gain = exposure_range(f.upper);
    const auto visible = [&](double e) {
        const auto lit = [e](const cv::Scalar& c) {
            return cv::Scalar(std::min(255.0, c[0] * e), std::min(255.0, c[1] * e), std::min(255.0, c[2] * e));
        };
        return distance(lit(garment), lit(v.top.a)) >= 15 && distance(lit(garment), lit(v.bottom.a)) >= 15;
    };
    v.exposure = uni(rng, gain[0], gain[1]);
    for (int tries = 0; tries < 10 && !visible(v.exposure); ++tries) v.exposure = uni(rng, gain[0], std::max(gain[0], 1.0));
    if (rng.uniform(0, 2)) {
        v.light = uni(rng, 0.05, 0.25);
        v.light_angle = rng.uniform(0, 360);
    }
    // A warm cast on white looks cream: pale neutral garments get at most half of it.
    const std::string family = f.upper.ground.family;
    const bool pale = f.upper.ground.colour_class == 1 || family == "cream" || family == "beige" || family == "grey";
    if (rng.uniform(0, 2)) v.warmth = uni(rng, -0.06, 0.06) * (pale ? 0.5 : 1);
    if (rng.uniform(0, 5) < 3) v.noise = uni(rng, 1, 6);
    const bool fine = detail_px(f.upper, fw) > 0 && detail_px(f.upper, fw) < 9;
    if (rng.uniform(0, 10) < 3 && !fine) v.blur = uni(rng, 0.5, 1.1);
    v.jpeg_quality = rng.uniform(fine ? 70 : 50, 96);
    return v;
}

Labels labels_of(const Figure& f)
{
    const Garment& g = f.upper;
    const bool one_colour = std::string(g.ground.family) == g.second.family;
    const int ground = g.ground.colour_class;
    const int either = one_colour ? ground : 3;
    Labels l;
    switch (g.pattern) {
        case Pattern::Plain: l = {ground, 0}; break;
        case Pattern::Stripes: l = {either, 2}; break;
        case Pattern::Checks: l = {either, 3}; break;
        case Pattern::Tartan: l = {3, 3}; break;
        case Pattern::Flowers:
        case Pattern::Dots: l = {ground, 1}; break;
        case Pattern::Blocks: l = {either, 0}; break;
        case Pattern::Jacket:
            // Between a narrow strip and a wide opening people would argue: unknown.
            l = {g.opening >= 0.3 ? either : g.opening <= 0.15 ? ground : -1, 0};
            break;
    }
    l.bag = f.bag == Bag::None ? 0 : f.bag == Bag::Backpack ? 1 : -1;
    return l;
}

std::vector<DrawnImage> drawn_set()
{
    cv::RNG rng(20261216);
    std::vector<DrawnImage> set;
    const std::vector<Garment> all = garments();
    for (size_t id = 0; id < all.size(); ++id) {
        const Figure f = figure_for(all[id], rng);
        const int views = id % 6 == 5 ? 2 : 3;
        std::vector<View> seen;
        for (int k = 0; k < views; ++k) {
            // Each view differs in size from the others by at least 15%.
            View v;
            for (int attempt = 0; attempt < 20; ++attempt) {
                v = random_view(f, rng.next());
                const bool distinct = std::all_of(seen.begin(), seen.end(), [&](const View& o) {
                    return std::abs(o.crop.width - v.crop.width) >= 0.15 * std::max(o.crop.width, v.crop.width);
                });
                if (distinct) break;
            }
            seen.push_back(v);
            std::ostringstream name;
            name << std::setw(3) << std::setfill('0') << id << '_' << k << ".jpg";
            set.push_back({name.str(), static_cast<int>(id), f, v, labels_of(f)});
        }
    }
    return set;
}

std::vector<uint8_t> encode(const DrawnImage& d)
{
    std::vector<uint8_t> bytes;
    cv::imencode(".jpg", draw(d.figure, d.view), bytes, {cv::IMWRITE_JPEG_QUALITY, d.view.jpeg_quality});
    return bytes;
}

namespace {

std::string cell(int v) { return v < 0 ? std::string() : std::to_string(v); }

const char* name_of(Surface s)
{
    switch (s) {
        case Surface::Flat: return "flat";
        case Surface::Gradient: return "gradient";
        case Surface::Noise: return "noise";
        case Surface::Bricks: return "bricks";
        case Surface::Tiles: return "tiles";
    }
    return "?";
}

const char* name_of(Arms a)
{
    switch (a) {
        case Arms::Down: return "down";
        case Arms::Out: return "out";
        case Arms::OneRaised: return "one raised";
        case Arms::BothRaised: return "both raised";
    }
    return "?";
}

const char* name_of(Hair h) { return h == Hair::Short ? "short" : h == Hair::Long ? "long" : "cropped"; }
const char* name_of(Bag b) { return b == Bag::None ? "none" : b == Bag::Backpack ? "backpack" : "shoulder bag"; }

}  // namespace

std::string labels_csv(const std::vector<LabelRow>& rows)
{
    const bool bag = std::any_of(rows.begin(), rows.end(), [](const LabelRow& r) { return r.labels.bag >= 0; });
    const bool identity = std::any_of(rows.begin(), rows.end(), [](const LabelRow& r) { return r.identity >= 0; });
    std::ostringstream out;
    out << "file,upper_colour,clothing_pattern" << (bag ? ",bag" : "") << (identity ? ",identity" : "") << '\n';
    for (const LabelRow& r : rows) {
        out << r.file << ',' << cell(r.labels.upper_colour) << ',' << cell(r.labels.clothing_pattern);
        if (bag) out << ',' << cell(r.labels.bag);
        if (identity) out << ',' << cell(r.identity);
        out << '\n';
    }
    return out.str();
}

std::string manifest_csv(const std::vector<DrawnImage>& set)
{
    std::ostringstream out;
    out << std::fixed << std::setprecision(2);
    out << "file,identity,width,height,pattern,ground,second,third,period,angle,opening,folds,hem,shoulders,sleeves,hair,cap,bag,lower,lower_style,"
           "arms,figure_x,figure_y,figure_w,figure_h,background_top,top_surface,background_bottom,bottom_surface,split,"
           "split_vertical,exposure,warmth,light,light_angle,noise,blur,jpeg_quality\n";
    for (const DrawnImage& d : set) {
        const Figure& f = d.figure;
        const Garment& g = f.upper;
        const View& v = d.view;
        const bool plain = g.pattern == Pattern::Plain;
        out << d.file << ',' << d.identity << ',' << v.crop.width << ',' << v.crop.height << ',' << pattern_name(g.pattern)
            << ',' << g.ground.name << ',' << (plain ? "" : g.second.name) << ','
            << (g.pattern == Pattern::Tartan || g.pattern == Pattern::Flowers ? g.third.name : "") << ',' << g.period << ','
            << g.angle << ',' << g.opening << ',' << g.folds << ',' << f.hem << ',' << f.shoulders << ','
            << (f.short_sleeves ? "short" : "long") << ',' << name_of(f.hair_style) << ',' << (f.cap ? 1 : 0) << ','
            << name_of(f.bag) << ',' << f.lower.name << ',' << (f.skirt ? "skirt" : "trousers") << ',' << name_of(v.arms) << ','
            << v.figure.x << ',' << v.figure.y << ',' << v.figure.width << ',' << v.figure.height << ',' << v.top.name << ','
            << name_of(v.top.kind) << ',' << v.bottom.name << ',' << name_of(v.bottom.kind) << ',' << v.split << ','
            << (v.split_vertical ? 1 : 0) << ',' << v.exposure << ',' << v.warmth << ',' << v.light << ',' << v.light_angle << ',' << v.noise
            << ',' << v.blur << ',' << v.jpeg_quality << '\n';
    }
    return out.str();
}

}  // namespace qvx_draw
