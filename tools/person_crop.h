// Draws plausible person crops for test images: a background, a head with
// hair, an upper body whose garment has a clear colour and pattern, and the
// lower body. Deterministic: the same description gives the same pixels on
// every machine (integer geometry, cv::RNG seeded from the description).
//
// Two levels:
//   - Person + draw_person(): the simple description of the committed test
//     images (a person filling a w x 2w crop on a flat background);
//   - Figure (who is drawn: garment, body, hair, bag) + View (how the camera
//     saw them: crop size, where the person stands in it, pose, background,
//     light, noise, blur) + draw(): the varied drawn set. A Person is the
//     Figure/View pair whose every new field keeps its default.
#ifndef QVX_PERSON_CROP_H
#define QVX_PERSON_CROP_H

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace qvx_draw {

// Upper-garment patterns. Stripes, Checks and Flowers are the classic three;
// the rest appear in the drawn set.
enum class Pattern {
    Plain,
    Stripes,  // two-colour stripes at any angle
    Checks,   // two-colour squares
    Flowers,  // small five-petal flowers on a plain ground
    Tartan,   // ground with crossing bands of a second colour and thin lines of a third
    Dots,     // small round dots on a plain ground
    Blocks,   // two colour blocks: top/bottom or left/right halves
    Jacket,   // a jacket open over a plain shirt of another colour
};

// A named colour, stored B-G-R as OpenCV draws, with the upper-colour class a
// person would name it by (0 black, 1 white, 2 red, 4 other) and its family:
// two colours of one family are shades of one colour (navy and light blue).
struct Colour {
    const char* name;
    cv::Scalar bgr;
    int colour_class = 4;
    const char* family = "";
};

struct Person {
    std::string file;  // file name, e.g. "0.jpg"
    int width;         // pixels; the crop is twice as tall
    Colour upper;      // main colour of the upper garment
    Pattern pattern;
    Colour second;     // stripes, checks or flowers; unused when Plain
    Colour lower;      // trousers or skirt
    Colour background;
};

const char* pattern_name(Pattern p);

// The drawn crop, 8-bit B-G-R, width x 2*width.
cv::Mat draw_person(const Person& p);

// The people of the committed test images: RC_75547.jpg and 0.jpg .. 9.jpg.
std::vector<Person> committed_people();

// The upper garment. Sizes are shares of the figure's width, so a pattern
// scales with the person; 0 keeps the classic size.
struct Garment {
    Pattern pattern = Pattern::Plain;
    Colour ground;                // plain colour; stripe, check and motif ground; jacket; top or left block
    Colour second;                // stripes, checks, motifs, tartan bands, the shirt, the other block
    Colour third{"yellow", cv::Scalar(40, 210, 230), 4, "yellow"};  // flower hearts, tartan lines
    double period = 0;            // stripe / check period, motif spacing
    double motif = 0;             // motif radius
    double duty = 0.5;            // share of a stripe period in the second colour
    int angle = 0;                // degrees: 0 horizontal stripes, 90 vertical, +-45 diagonal
    bool split_vertical = false;  // Blocks: left/right halves instead of top/bottom
    double opening = 0;           // Jacket: the shirt's share of the torso width
    double folds = 0;             // shading and folds, 0 flat .. 1 strong
};

enum class Hair { Short, Long, Cropped };
enum class Bag { None, Backpack, Shoulder };

// Who is drawn. The defaults are the committed images' person.
struct Figure {
    Garment upper;
    Colour lower;
    cv::Scalar skin{150, 180, 225};
    cv::Scalar hair{30, 40, 60};
    Hair hair_style = Hair::Short;
    int shoulders = 0;  // percent of the figure width added on each side (negative: narrow)
    int hem = 53;       // percent of the figure height where the upper garment ends (72: long coat)
    Bag bag = Bag::None;
    cv::Scalar bag_colour{30, 35, 45};
    bool short_sleeves = false;  // bare forearms below the sleeves
    bool skirt = false;          // a knee-length skirt of the lower colour instead of trousers
    bool cap = false;            // a peaked cap over the hair
    cv::Scalar cap_colour{40, 40, 40};
};

enum class Arms { Down, Out, OneRaised, BothRaised };
enum class Surface { Flat, Gradient, Noise, Bricks, Tiles };

// One surface of the background: a wall, a lawn, a pavement.
struct Backdrop {
    Surface kind = Surface::Flat;
    std::string name;  // what it shows, for manifests: "grass", "brick wall"
    cv::Scalar a;     // main colour
    cv::Scalar b;     // gradient end, mortar or grout
    int scale = 8;    // texture cell in pixels
    double amp = 0;   // noise amplitude (grey levels)
};

// How the camera saw the figure.
struct View {
    cv::Size crop;                // the crop's size
    cv::Rect figure;              // the figure's box in crop pixels; may reach past the crop
    Arms arms = Arms::Down;
    Backdrop top;                 // background above (or left of) the split
    Backdrop bottom;              // background below (or right of) the split: floor, pavement
    int split = 100;              // percent of the crop height (or width) where bottom begins
    bool split_vertical = false;
    double exposure = 1;          // global gain
    double warmth = 0;            // white balance: red gains and blue loses this share (negative: cooler)
    double light = 0;             // light gradient: gain varies by +-light across the crop
    int light_angle = 0;          // degrees, direction of the brightening
    double noise = 0;             // sensor noise sigma in grey levels
    double blur = 0;              // camera blur sigma in pixels (0: only the drawing's softening)
    int jpeg_quality = 90;
    uint64_t seed = 1;            // textures and noise
};

// The drawn crop, 8-bit B-G-R, view.crop in size, before JPEG encoding.
// With garment, also the upper garment's ground truth: an 8-bit mask, 255
// where its cloth shows (not under straps, hands, hair or the head).
cv::Mat draw(const Figure& f, const View& v, cv::Mat* garment = nullptr);

// The Figure and View that draw_person() draws for p.
Figure figure_of(const Person& p);
View view_of(const Person& p);

// Common colours, for the images and for tests that draw their own.
extern const Colour kBlack, kWhite, kRed, kBlue, kNavy, kGreen, kGrey, kYellow, kBeige, kDenim, kKhaki;

}  // namespace qvx_draw

#endif  // QVX_PERSON_CROP_H
