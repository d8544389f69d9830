// Decoding input images and laying them out as a batch for the library.
#ifndef QVX_DRIVER_IMAGES_H
#define QVX_DRIVER_IMAGES_H

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "quorvix.h"
#include "results.h"
#include "zt_common.h"

namespace qvx::driver {

// The committed test image that qvx_test measures: the copy in the source
// tree this program was built from, or, when that tree has moved, qvx_test's
// own relative path "../../data/QuorvixImageData/RC_75547.jpg".
std::string committed_image_path();

// Decodes the file at path as qvx_test does (colour mode: 8-bit B-G-R).
// Only a regular file is opened (a FIFO or a device never blocks the run).
// Returns false and sets error to one line naming the path when the file is
// missing, not a regular file, not an image, or refused by the decoder
// (whose exceptions are caught).
bool decode_image(const std::string& path, cv::Mat& image, std::string& error);

// The entries of dir that are regular files (after following symbolic
// links), as paths, sorted by file name byte by byte. Throws Error naming
// dir when it cannot be listed.
std::vector<std::string> list_directory(const std::string& dir);

struct DecodedImage {
    std::string path;
    cv::Mat image;
};

// Decoded images, and one line for each file that could not be decoded.
struct DecodedSet {
    std::vector<DecodedImage> images;
    std::vector<std::string> skipped;
};

// Decodes every regular file of dir in sorted order; the undecodable ones
// are listed in skipped. Throws Error when dir cannot be listed.
DecodedSet decode_directory(const std::string& dir);

// A batch of count slots filled round-robin from the sources (slot k holds
// source k % sources.size()), each slot with its own copy of the pixels,
// described by count contiguous zt_img records, with count contiguous result
// records beside them (followed by guard bytes: see GuardedResults). Nothing moves after construction, so the pointers stay
// valid for the batch's life. Move-only.
class Batch {
public:
    // Throws Error when sources is empty or count < 1.
    Batch(const std::vector<cv::Mat>& sources, int count);
    Batch(Batch&&) = default;
    Batch& operator=(Batch&&) = default;
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    int size() const { return static_cast<int>(images_.size()); }
    zt_img* images() { return images_.data(); }
    qvx_analysis_result* results() { return results_.data(); }
    // See GuardedResults::overrun.
    long overrun() const { return results_.overrun(); }
    const cv::Mat& slot(int k) const { return slots_[static_cast<size_t>(k)]; }

private:
    std::vector<cv::Mat> slots_;
    std::vector<zt_img> images_;
    GuardedResults results_;
};

}  // namespace qvx::driver

#endif  // QVX_DRIVER_IMAGES_H
