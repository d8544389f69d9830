// The harder labelled set: people drawn in a style of their own (a body of
// filled shapes with soft shading and skin that shows) and seen through
// cameras that degrade them (small crops scaled back up, motion and focus
// blur, colour casts, uneven light, sensor noise, strong JPEG compression,
// greyscale conversions). It is kept apart from the drawn set the analysis
// was tuned on: it shows what generalises, so no rule's constant is chosen on
// it. Everything follows from one seed; the set is drawn in memory.
//
// Labels follow the drawn set's naming (drawn_set.h), with these additions:
//   - bare skin (arms, a neckline) is not clothing and does not count;
//   - a greyscale view is named by lightness alone: black, white, or other
//     for mid-grey; two colours are "several" only when their lightness
//     differs clearly; a pattern whose colours have one lightness is unknown;
//   - large motifs (big flowers, blotches, camouflage) are pattern 1; their
//     colour is the ground's when they cover under a quarter of the garment,
//     "several colours" when they cover 35% or more;
//   - stripes stay stripes (2) under a logo, a number or a sponsor's band.
// Labels that the drawing leaves in doubt (a lightness near a class bound in
// a greyscale view, motifs covering 25 .. 35%) are unknown (-1).
#ifndef QVX_HARD_SET_H
#define QVX_HARD_SET_H

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace qvx_hard {

enum class Kind { Plain, Stripes, Checks, BigMotifs, Camouflage };
enum class Sleeves { Long, Short, None };
enum class Badge { None, Logo, Number, Band };

// A garment colour, R-G-B, with the class a person names it by (0 black,
// 1 white, 2 red, 4 other).
struct Tone {
    const char* name = nullptr;  // none: an unnamed tone (a Wearer left at its defaults)
    int r = 0, g = 0, b = 0;
    int colour_class = -1;
};

// Who is drawn.
struct Wearer {
    Kind kind = Kind::Plain;
    Tone ground, second;
    int stripe_angle = 0;    // 0 horizontal, 90 vertical
    double period = 0.25;    // stripe or check period, share of the torso width
    double cover = 0;        // motifs: share of the garment they cover
    Badge badge = Badge::None;
    Sleeves sleeves = Sleeves::Long;
    bool neckline = false;   // a deep neckline showing the chest's skin
    int skin = 0;            // index of a skin tone, light to dark
    int hair = 0;            // index of a hair colour
    Tone legs;
    uint64_t seed = 1;       // motif placement
};

// How one camera saw them.
struct Sighting {
    int width = 64;          // the crop delivered, width x 2 width
    int captured = 64;       // the camera's own width, scaled to width (58: a small crop enlarged)
    double motion = 0;       // horizontal motion blur, pixels at the captured size
    double focus = 0;        // Gaussian blur sigma, pixels at the captured size
    double cast_r = 1, cast_b = 1;  // white balance gains
    double exposure = 1;
    double slope = 0;        // light falling off across the crop, +- this share
    double noise = 0;        // sigma, grey levels
    int quality = 60;        // JPEG quality
    bool grey = false;       // converted to greyscale, stored as 3 channels
    int shift_x = 0, shift_y = 0;  // the box's misalignment, percent of the size
    int lean = 0;            // the body's lean, percent of its width over its height
    int arms_out = 0;        // percent of the width the arms stand out
    cv::Vec3b wall, floor;   // background, B-G-R
    uint64_t seed = 1;
};

struct Labels {
    int upper_colour = -1;
    int clothing_pattern = -1;
};

struct Entry {
    std::string name;   // e.g. "h017_1": person 17, second sighting
    int identity;
    Wearer who;
    Sighting how;
    Labels labels;
};

// The set: kPeople people, two or three sightings each.
const int kPeople = 200;
std::vector<Entry> hard_set();

// The entry's pixels as delivered: drawn, degraded, JPEG-encoded and decoded.
cv::Mat render(const Entry& e);

// The labels of a wearer under a sighting, by the rules above.
Labels labels_of(const Wearer& w, const Sighting& s);

// One short description per entry (what it shows), for reports of misses.
std::string describe(const Entry& e);

}  // namespace qvx_hard

#endif  // QVX_HARD_SET_H
