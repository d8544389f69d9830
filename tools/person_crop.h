// Draws plausible person crops for test images: a little background, a head
// with hair, an upper body whose garment has a clear colour and pattern, and
// the lower body. Deterministic: the same description gives the same pixels.
#ifndef QVX_PERSON_CROP_H
#define QVX_PERSON_CROP_H

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace qvx_draw {

enum class Pattern { Plain, Stripes, Checks, Flowers };

// A named colour, stored B-G-R as OpenCV draws.
struct Colour {
    const char* name;
    cv::Scalar bgr;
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

// Common colours, for the images and for tests that draw their own.
extern const Colour kBlack, kWhite, kRed, kBlue, kNavy, kGreen, kGrey, kYellow, kBeige, kDenim, kKhaki;

}  // namespace qvx_draw

#endif  // QVX_PERSON_CROP_H
