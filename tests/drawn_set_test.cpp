// The drawn test images: the committed files are what the generator draws,
// their labels follow the labelling rules, and the set keeps its variety.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "drawn_set.h"
#include "person_crop.h"

namespace {

using namespace qvx_draw;

// Both directory paths end in a slash, so a file name is appended directly, as in kDrawnDir +
// "labels.csv".
const std::string kDrawnDir = QVX_SOURCE_DIR "/data/drawn_people/";
const std::string kCommittedDir = QVX_SOURCE_DIR "/data/QuorvixImageData/";

// Reads the whole file in binary mode, so line ends stay as stored; a file that cannot be opened
// gives an empty string, and expect_same_lines then reports its first line as "(end)".
std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A committed text file holds exactly the generator's text; names the first
// line that differs.
void expect_same_lines(const std::string& path, const std::string& expected)
{
    std::istringstream have(read_text(path)), want(expected);
    std::string h, w;
    for (int line = 1;; ++line) {
        // Both streams are read on every pass, even after one has run out, so the two texts stay
        // in step line for line.
        const bool more_h = static_cast<bool>(std::getline(have, h)), more_w = static_cast<bool>(std::getline(want, w));
        if (!more_h && !more_w) return;
        // Comparing more_h with more_w catches a text that is a prefix of the other, such as a
        // committed file with one line fewer than the generator's.
        if (h != w || more_h != more_w) {
            // Only the first differing line is reported, then the function returns, so one stale
            // file gives one failure, not one per line after it.
            ADD_FAILURE() << path << " line " << line << " is \"" << (more_h ? h : "(end)") << "\", the generator writes \""
                          << (more_w ? w : "(end)") << '"';
            return;
        }
    }
}

// Mean absolute difference per channel value of two decoded images, or -1
// when their sizes differ.
double mean_difference(const cv::Mat& a, const cv::Mat& b)
{
    // The type is checked too, so a grey decode against a colour one counts as a size mismatch.
    if (a.size() != b.size() || a.type() != b.type()) return -1;
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    const cv::Scalar d = cv::mean(diff);
    // Averages the three channel means; a difference of 1 in every value gives 1.0, so the 0.5
    // bound allows about one value in two to be off by one.
    return (d[0] + d[1] + d[2]) / 3;
}

// A committed JPEG and the generator's own encoding of the same drawing
// decode to the same pixels; a little slack allows another JPEG library build.
void expect_same_pixels(const std::string& path, const std::vector<uint8_t>& drawn)
{
    const cv::Mat committed = cv::imread(path, cv::IMREAD_COLOR);
    ASSERT_FALSE(committed.empty()) << "cannot decode " << path;
    // A size mismatch makes d -1, which passes the upper bound, so the check on d >= 0 carries
    // that case alone.
    const double d = mean_difference(committed, cv::imdecode(drawn, cv::IMREAD_COLOR));
    EXPECT_GE(d, 0) << path << ": size differs from the generator's";
    EXPECT_LT(d, 0.5) << path << ": pixels differ from the generator's";
}

// How much of the garment, where it shows, is nearest its ground colour and
// how much its second colour, drawn without the camera's faults or folds.
struct Shares {
    int pixels = 0;
    double ground = 0, second = 0;
};

Shares shares(const DrawnImage& d)
{
    // Folds, exposure, light, warmth, noise and blur are set neutral on copies, so garment pixels
    // keep the flat colours they were given and nearest-colour matching is meaningful.
    Figure f = d.figure;
    f.upper.folds = 0;
    View v = d.view;
    v.exposure = 1;
    v.light = v.warmth = v.noise = v.blur = 0;
    cv::Mat garment;
    // draw fills garment as a mask, non-zero where the upper garment shows; only those pixels are
    // counted.
    const cv::Mat img = draw(f, v, &garment);
    const cv::Scalar colours[] = {f.upper.ground.bgr, f.upper.second.bgr, f.upper.third.bgr};
    // Only flowers and tartan use a third colour; for the others each pixel is matched to ground
    // or second alone.
    const bool third = f.upper.pattern == Pattern::Flowers || f.upper.pattern == Pattern::Tartan;
    Shares s;
    for (int y = 0; y < img.rows; ++y)
        for (int x = 0; x < img.cols; ++x) {
            if (!garment.at<uchar>(y, x)) continue;
            const cv::Vec3b p = img.at<cv::Vec3b>(y, x);
            int best = 0;
            double best_d = 1e9;
            for (int k = 0; k < (third ? 3 : 2); ++k) {
                // Sum of absolute BGR differences; pixel (10,20,200) against colour (0,0,210) is
                // 10+20+10 = 40.
                const double dist = std::abs(p[0] - colours[k][0]) + std::abs(p[1] - colours[k][1]) + std::abs(p[2] - colours[k][2]);
                // The strict comparison gives ties to the earlier colour, so a pixel equally near
                // ground and second counts as ground.
                if (dist < best_d) best_d = dist, best = k;
            }
            ++s.pixels;
            if (best == 0) ++s.ground;
            // Pixels nearest the third colour count in pixels but in neither share, so ground plus
            // second can be under 1.
            if (best == 1) ++s.second;
        }
    // With no garment pixels both shares stay 0, and the caller's 150-pixel check fails before the
    // shares are used.
    if (s.pixels) s.ground /= s.pixels, s.second /= s.pixels;
    return s;
}

std::vector<LabelRow> rows_of(const std::vector<DrawnImage>& set)
{
    std::vector<LabelRow> rows;
    for (const DrawnImage& d : set) rows.push_back({d.file, d.labels, d.identity});
    return rows;
}

}  // namespace

// Each committed CSV must match the generator's text exactly; the committed people's labels come
// from labels_of on figure_of each person.
TEST(DrawnSet, CommittedCsvFilesAreTheGenerators)
{
    const std::vector<DrawnImage> set = drawn_set();
    expect_same_lines(kDrawnDir + "labels.csv", labels_csv(rows_of(set)));
    expect_same_lines(kDrawnDir + "manifest.csv", manifest_csv(set));

    std::vector<LabelRow> committed;
    for (const Person& p : committed_people()) committed.push_back({p.file, labels_of(figure_of(p))});
    expect_same_lines(kCommittedDir + "labels.csv", labels_csv(committed));
}

TEST(DrawnSet, CommittedImagesAreTheGenerators)
{
    const std::vector<DrawnImage> set = drawn_set();
    // Every file is there with its size; a spread of entries, cheap enough
    // for a sanitizer build, is redrawn.
    for (const DrawnImage& d : set) {
        const cv::Mat img = cv::imread(kDrawnDir + d.file, cv::IMREAD_COLOR);
        // Every file is checked for its size; one that fails to decode gives an empty Mat of size
        // 0 x 0, which fails here.
        EXPECT_EQ(img.size(), d.view.crop) << d.file;
    }
    // Entries 0, 37, 74 and so on are redrawn; 200 entries give six pixel comparisons.
    for (size_t i = 0; i < set.size(); i += 37) expect_same_pixels(kDrawnDir + set[i].file, encode(set[i]));
    for (const Person& p : committed_people()) {
        std::vector<uint8_t> bytes;
        // The committed people are encoded here at quality 90 and compared within
        // expect_same_pixels' slack.
        cv::imencode(".jpg", draw_person(p), bytes, {cv::IMWRITE_JPEG_QUALITY, 90});
        expect_same_pixels(kCommittedDir + p.file, bytes);
    }
}

TEST(DrawnSet, DrawingIsDeterministic)
{
    // Two independent runs must give identical CSV text; ASSERT stops the test there, since later
    // pixel checks on differing sets would mislead.
    const std::vector<DrawnImage> a = drawn_set(), b = drawn_set();
    ASSERT_EQ(labels_csv(rows_of(a)), labels_csv(rows_of(b)));
    ASSERT_EQ(manifest_csv(a), manifest_csv(b));
    // Index 5 needs at least six entries.
    const DrawnImage& d = a[5];
    EXPECT_EQ(encode(d), encode(d));

    // A fresh view: the same seed gives the same pixels, another seed another crop.
    const cv::Mat v1 = draw(d.figure, random_view(d.figure, 77)), v2 = draw(d.figure, random_view(d.figure, 77));
    // NORM_INF of zero means not one channel value differs.
    EXPECT_EQ(cv::norm(v1, v2, cv::NORM_INF), 0);
    const View other = random_view(d.figure, 78);
    // Seed 78 must change the crop size or the figure box; either difference is enough.
    EXPECT_TRUE(other.crop != random_view(d.figure, 77).crop || other.figure != random_view(d.figure, 77).figure);
}

TEST(DrawnSet, SetHasItsVarietyAndEveryPersonTwoOrThreeTimes)
{
    const std::vector<DrawnImage> set = drawn_set();
    EXPECT_GE(set.size(), 200u);
    std::map<int, std::vector<const DrawnImage*>> people;
    std::map<int, int> colours, patterns;
    std::set<std::string> files;
    for (const DrawnImage& d : set) {
        EXPECT_TRUE(files.insert(d.file).second) << "two entries named " << d.file;
        people[d.identity].push_back(&d);
        ++colours[d.labels.upper_colour];
        ++patterns[d.labels.clothing_pattern];
        const cv::Size s = d.view.crop;
        // A 48 x 110 crop passes the size bounds, and its ratio 110 / 48 = 2.29 lies inside 1.9 to
        // 3.05.
        EXPECT_TRUE(s.width >= 48 && s.width <= 320 && s.height >= 96 && s.height <= 640) << d.file << " is " << s;
        const double ratio = static_cast<double>(s.height) / s.width;
        EXPECT_TRUE(ratio >= 1.9 && ratio <= 3.05) << d.file << " has aspect 1:" << ratio;
        EXPECT_TRUE(d.view.jpeg_quality >= 50 && d.view.jpeg_quality <= 95) << d.file;
        EXPECT_TRUE(d.view.exposure >= 0.6 && d.view.exposure <= 1.3) << d.file;
    }
    // Every class, colours 0 to 4 and patterns 0 to 3, needs a minimum number of images so
    // accuracy per class means something.
    for (int c = 0; c <= 4; ++c) EXPECT_GE(colours[c], 15) << "upper colour class " << c;
    for (int p = 0; p <= 3; ++p) EXPECT_GE(patterns[p], 20) << "pattern class " << p;
    // The -1 key appears only if some image has an unknown label, since the loop above adds each
    // label seen.
    EXPECT_EQ(colours.count(-1) + patterns.count(-1), 0u) << "every image has both labels";

    for (const auto& [id, views] : people) {
        // Views of one identity must have differing crop widths and the same labels, as far as
        // labels_csv writes them with an empty file name.
        EXPECT_TRUE(views.size() == 2 || views.size() == 3) << "identity " << id << " has " << views.size() << " images";
        for (size_t i = 0; i < views.size(); ++i)
            for (size_t j = i + 1; j < views.size(); ++j) {
                EXPECT_NE(views[i]->view.crop.width, views[j]->view.crop.width) << views[i]->file << " and " << views[j]->file;
                EXPECT_EQ(labels_csv({{"", views[i]->labels}}), labels_csv({{"", views[j]->labels}})) << "identity " << id;
            }
    }
}

TEST(DrawnSet, LabelsAgreeWithTheDrawnPixels)
{
    // Several colours and patterned garments show both colours on a fifth of
    // the garment or more; small motifs (softened at their edges) leave the
    // ground most of it; a single colour owns the garment.
    std::set<int> seen;
    for (const DrawnImage& d : drawn_set()) {
        // Labels belong to the figure, so only the first view of each identity is measured.
        if (!seen.insert(d.identity).second) continue;
        const Shares s = shares(d);
        // At least 150 garment pixels, so the shares do not rest on a handful of pixels.
        ASSERT_GE(s.pixels, 150) << d.file << ": too little garment shows";
        const int colour = d.labels.upper_colour, pattern = d.labels.clothing_pattern;
        // Both ground and second must reach 0.2; shares of 0.55 and 0.30 pass, 0.85 and 0.12 fail.
        if (colour == 3 || pattern == 2 || pattern == 3) {
            EXPECT_GE(std::min(s.ground, s.second), 0.2) << d.file << ": ground " << s.ground << ", second " << s.second;
        } else if (pattern == 1) {
            // The 0.97 upper bound makes sure the motif shows at all, as well as leaving the
            // ground most of the garment.
            EXPECT_TRUE(s.ground >= 0.6 && s.ground <= 0.97) << d.file << ": ground " << s.ground;
        } else {
            EXPECT_GE(s.ground, 0.8) << d.file << ": ground " << s.ground;
        }
    }
}

TEST(DrawnSet, LabellingRules)
{
    // light_blue and dark_red are built here beside the named colours so that two shades of one
    // hue can be paired.
    const Colour navy = kNavy, white = kWhite, red = kRed, black = kBlack;
    const Colour light_blue{"light blue", cv::Scalar(235, 190, 140), 4, "blue"};
    const Colour dark_red{"dark red", cv::Scalar(28, 18, 128), 2, "red"};
    // Only the upper garment's pattern, colours and opening are set; every other field keeps the
    // Figure default.
    const auto garment = [](Pattern p, Colour a, Colour b, double opening = 0) {
        Figure f;
        f.upper.pattern = p;
        f.upper.ground = a;
        f.upper.second = b;
        f.upper.opening = opening;
        return f;
    };
    struct Case {
        const char* name;
        Figure figure;
        int colour, pattern;
    };
    const std::vector<Case> cases = {
        {"plain red", garment(Pattern::Plain, red, red), 2, 0},
        {"red and white stripes", garment(Pattern::Stripes, red, white), 3, 2},
        {"navy and light blue stripes: shades of blue", garment(Pattern::Stripes, navy, light_blue), 4, 2},
        {"red and dark red checks: shades of red", garment(Pattern::Checks, red, dark_red), 2, 3},
        {"tartan", garment(Pattern::Tartan, red, navy), 3, 3},
        {"navy with white flowers keeps its ground", garment(Pattern::Flowers, navy, white), 4, 1},
        {"black with white dots keeps its ground", garment(Pattern::Dots, black, white), 0, 1},
        {"colour blocks", garment(Pattern::Blocks, red, navy), 3, 0},
        {"jacket wide open over a shirt", garment(Pattern::Jacket, black, white, 0.45), 3, 0},
        {"jacket over a narrow strip of shirt", garment(Pattern::Jacket, black, white, 0.12), 0, 0},
        {"jacket half open: unknown colour", garment(Pattern::Jacket, black, white, 0.22), -1, 0},
    };
    // The jacket cases show the opening decides: 0.12 takes the jacket's colour, 0.45 gives class
    // 3, and 0.22 between them leaves the colour unknown.
    for (const Case& c : cases) {
        const Labels l = labels_of(c.figure);
        EXPECT_EQ(l.upper_colour, c.colour) << c.name;
        EXPECT_EQ(l.clothing_pattern, c.pattern) << c.name;
    }
    // The bag label is 0 for no bag, 1 for a backpack and -1 for a shoulder bag.
    Figure bag = garment(Pattern::Plain, red, red);
    EXPECT_EQ(labels_of(bag).bag, 0);
    bag.bag = Bag::Backpack;
    EXPECT_EQ(labels_of(bag).bag, 1);
    bag.bag = Bag::Shoulder;
    EXPECT_EQ(labels_of(bag).bag, -1) << "a shoulder bag is no backpack, nor no bag";
}

TEST(DrawnSet, FigureMayReachPastEveryEdge)
{
    // Every pattern, with the figure hanging over each edge of a small crop
    // and the arms raised, draws without fault and fills the crop.
    const Pattern patterns[] = {Pattern::Plain,  Pattern::Stripes, Pattern::Checks, Pattern::Flowers,
                                Pattern::Tartan, Pattern::Dots,    Pattern::Blocks, Pattern::Jacket};
    // Against the 48 x 110 crop the boxes hang past the left, right, top and bottom edges in turn;
    // the last, reaching from -10 to 60 and -10 to 150, passes all four.
    const cv::Rect boxes[] = {{-30, 0, 60, 140}, {20, 0, 60, 140}, {0, -40, 48, 130}, {0, 30, 48, 130}, {-10, -10, 70, 160}};
    for (Pattern p : patterns)
        for (const cv::Rect& box : boxes) {
            Figure f;
            f.upper.pattern = p;
            f.upper.ground = kRed;
            f.upper.second = kWhite;
            f.upper.period = 0.1;
            f.upper.motif = 0.03;
            f.upper.opening = 0.4;
            f.upper.folds = 0.5;
            f.bag = Bag::Shoulder;
            View v;
            v.crop = cv::Size(48, 110);
            v.figure = box;
            v.arms = Arms::BothRaised;
            v.top.kind = Surface::Bricks;
            v.bottom.kind = Surface::Noise;
            v.bottom.amp = 10;
            v.split = 60;
            v.exposure = 0.7;
            v.light = 0.2;
            v.noise = 3;
            v.blur = 0.8;
            const cv::Mat img = draw(f, v);
            // Eight patterns by five boxes give forty drawings, each of which must keep the crop
            // size and 8-bit three-channel type.
            EXPECT_EQ(img.size(), v.crop) << pattern_name(p) << " at " << box;
            EXPECT_EQ(img.type(), CV_8UC3);
        }
}
