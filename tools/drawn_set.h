// The labelled drawn-people set: about 240 person crops, each drawn person
// seen two or three times (another size, crop, pose, background, light), with
// the upper-body colour, clothing pattern and bag classes a person would give
// them. Everything follows from one fixed seed, so the committed files in
// data/drawn_people/ regenerate byte for byte, and tests can draw any entry,
// or the same person under a new view, in memory.
//
// Labelling rules (class indices as the library returns them):
//   upper_colour      0 black, 1 white, 2 red, 3 several colours, 4 other.
//     - A single colour is named as a person would: black and charcoal -> 0;
//       white and off-white -> 1; red and dark red -> 2; every other colour
//       (pink, navy, grey, cream, beige, ...) -> 4.
//     - 3 only for two clearly distinct colours (different families), each on
//       a substantial share of the garment: stripes, checks, tartan, colour
//       blocks, a jacket open over a shirt that shows over at least 30% of
//       the torso width. Two shades of one colour (navy and light blue, red
//       and dark red) are that colour.
//     - Small motifs (flowers, dots) keep the ground colour; a jacket open
//       over a narrow strip of shirt (at most 15%) is the jacket's colour.
//   clothing_pattern  0 plain, 1 small flowers / other, 2 stripes, 3 checks.
//     - Stripes at any angle -> 2; checks and tartan -> 3; flowers and dots
//       -> 1; colour blocks and an open jacket over a plain shirt are plain
//       (no print) -> 0.
//   bag               0 none, 1 backpack (two shoulder straps); a shoulder
//                     bag is neither, so left blank (unknown).
#ifndef QVX_DRAWN_SET_H
#define QVX_DRAWN_SET_H

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "person_crop.h"

namespace qvx_draw {

// Class indices; -1 means unknown (a blank cell in labels.csv).
struct Labels {
    int upper_colour = -1;
    int clothing_pattern = -1;
    int bag = -1;
};

// The labels of a figure, by the rules above.
Labels labels_of(const Figure& f);

struct DrawnImage {
    std::string file;  // e.g. "017_2.jpg": identity 17, its third view
    int identity;      // the same drawn person has the same identity
    Figure figure;
    View view;
    Labels labels;
};

// The committed set, in file order (grouped by identity).
std::vector<DrawnImage> drawn_set();

// A fresh random view of f (size, crop, pose, background, light, noise,
// JPEG quality), as the set draws them; the same seed gives the same view.
View random_view(const Figure& f, uint64_t seed);

// The entry's pixels as committed: drawn, then encoded as JPEG at the view's quality.
std::vector<uint8_t> encode(const DrawnImage& d);

// labels.csv: file, upper_colour, clothing_pattern, then bag and identity
// when any row knows them. Blank cells are unknown.
struct LabelRow {
    std::string file;
    Labels labels;
    int identity = -1;
};
std::string labels_csv(const std::vector<LabelRow>& rows);

// manifest.csv: how each image of the set was drawn, one row per image.
std::string manifest_csv(const std::vector<DrawnImage>& set);

}  // namespace qvx_draw

#endif  // QVX_DRAWN_SET_H
