// Decoding input images and laying them out as a batch for the library.
#ifndef QVX_DRIVER_IMAGES_H
#define QVX_DRIVER_IMAGES_H

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "quorvix.h"
#include "results.h"
#include "zt_common.h"

namespace qvx::driver {

// The committed test image that qvx_test measures: the copy in the source
// tree this program was built from; when that tree has moved, the installed
// copy in <prefix>/share/quorvix-bench/data beside this program's <prefix>/bin;
// else qvx_test's own relative path "../../data/QuorvixImageData/RC_75547.jpg".
std::string committed_image_path();

// Most pixels of an image any tool decodes: 8192 x 8192 (192 MiB decoded).
// A header claiming more is refused before anything is decoded.
constexpr uint64_t kMaxImagePixels = uint64_t(8192) * 8192;

// Width and height of an image as its header declares them, and the bytes
// of its 8-bit three-channel decoded form.
struct ImageSize {
    int width = 0, height = 0;
    uint64_t decoded_bytes() const { return uint64_t(width) * uint64_t(height) * 3; }
};

// Reads the size from the header of a JPEG (its frame header), PNG (IHDR)
// or BMP (its info header) in bytes, without decoding. False for any other
// format, and for a header that is cut short or declares a zero size.
bool parse_image_header(const std::string& bytes, ImageSize& size);

// Checks the file at path before any decoding: a regular file (a FIFO or a
// device never blocks the run), a JPEG, PNG or BMP header, at most
// kMaxImagePixels pixels. Returns false and sets error to one line naming
// the path otherwise. Reads at most the file's first 1 MiB.
bool probe_image(const std::string& path, ImageSize& size, std::string& error);

// Decodes the file at path as qvx_test does (colour mode: 8-bit B-G-R),
// after probe_image. Returns false and sets error to one line naming the
// path when the probe refuses it, or the decoder does (whose exceptions are
// caught).
bool decode_image(const std::string& path, cv::Mat& image, std::string& error);

// Bytes of memory the system can still give without swapping (MemAvailable
// of /proc/meminfo, else the free pages), as qvx_test's guard reads it;
// UINT64_MAX when neither can be read, so that no guard refuses on a figure
// it does not have.
uint64_t available_memory();

// Memory kept free beside decoded images: the decoder's working memory, the
// library's, and the rest of the system.
constexpr uint64_t kMemoryMargin = uint64_t(256) << 20;

// "" when bytes fit into available with kMemoryMargin to spare; else the
// line "not enough memory for WHAT: X MiB needed, Y MiB available", the
// form of qvx_test's guard.
std::string memory_shortfall(uint64_t bytes, uint64_t available, const std::string& what);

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
    bool guard_touched() const { return results_.guard_touched(); }
    const cv::Mat& slot(int k) const { return slots_[static_cast<size_t>(k)]; }

private:
    std::vector<cv::Mat> slots_;
    std::vector<zt_img> images_;
    GuardedResults results_;
};

}  // namespace qvx::driver

#endif  // QVX_DRIVER_IMAGES_H
