#include "images.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <opencv2/imgcodecs.hpp>

#include "error.h"

namespace qvx::driver {

namespace fs = std::filesystem;

std::string committed_image_path()
{
    const std::string in_source = QVX_SOURCE_DIR "/data/QuorvixImageData/RC_75547.jpg";
    struct stat st;
    if (stat(in_source.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return in_source;
    // An installed program: <prefix>/bin/<tool> beside <prefix>/share/quorvix-bench/data.
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const std::string installed =
            (exe.parent_path().parent_path() / "share/quorvix-bench/data/QuorvixImageData/RC_75547.jpg").string();
        if (stat(installed.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return installed;
    }
    return "../../data/QuorvixImageData/RC_75547.jpg";
}

namespace {

uint32_t big_endian(const std::string& b, size_t at, int n)
{
    uint32_t v = 0;
    for (int k = 0; k < n; ++k) v = (v << 8) | static_cast<unsigned char>(b[at + k]);
    return v;
}

uint32_t little_endian(const std::string& b, size_t at, int n)
{
    uint32_t v = 0;
    for (int k = n - 1; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(b[at + k]);
    return v;
}

// The next JPEG marker from `at` that ends the image (0xD9) or starts a
// segment, past fill bytes and markers without a length; a segment's length
// (its two length bytes included) goes to `length`. -1 where the bytes are
// no marker, a length is under 2 or the data runs out.
int next_marker(const std::string& b, size_t& at, uint32_t& length)
{
    while (at + 2 <= b.size()) {
        if (static_cast<unsigned char>(b[at]) != 0xFF) return -1;
        const unsigned marker = static_cast<unsigned char>(b[at + 1]);
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // no length
            at += 2;
            continue;
        }
        if (marker == 0xD9) return static_cast<int>(marker);
        if (at + 4 > b.size()) return -1;
        length = big_endian(b, at + 2, 2);
        return length < 2 ? -1 : static_cast<int>(marker);
    }
    return -1;
}

// The first frame header (SOFn) of a JPEG: markers are walked from the start
// of the image, each segment skipped by its length, until one holds the size.
bool jpeg_size(const std::string& b, ImageSize& size)
{
    size_t at = 2;
    uint32_t length = 0;
    for (int marker; (marker = next_marker(b, at, length)) >= 0; at += 2 + length) {
        if (marker == 0xD9 || marker == 0xDA) return false;  // image data before any frame header
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (length < 7 || at + 9 > b.size()) return false;
            size.height = static_cast<int>(big_endian(b, at + 5, 2));
            size.width = static_cast<int>(big_endian(b, at + 7, 2));
            return true;
        }
    }
    return false;
}

// Whether a JPEG's data reaches its end-of-image marker. Segments are
// skipped by their lengths (so a thumbnail's marker inside its metadata
// segment does not count) and a scan's entropy-coded data is passed over up
// to the next marker (FF followed by neither 00, a fill byte nor a restart
// marker); bytes after the end-of-image marker are ignored. A file cut short
// ends inside a segment or a scan.
bool jpeg_reaches_end(const std::string& b)
{
    size_t at = 2;
    uint32_t length = 0;
    for (int marker; (marker = next_marker(b, at, length)) >= 0;) {
        if (marker == 0xD9) return true;
        at += 2 + length;
        if (marker != 0xDA) continue;
        // The scan's data, up to the next marker.
        for (;; ++at) {
            if (at + 1 >= b.size()) return false;
            if (static_cast<unsigned char>(b[at]) != 0xFF) continue;
            const unsigned next = static_cast<unsigned char>(b[at + 1]);
            if (next == 0x00 || next == 0xFF || (next >= 0xD0 && next <= 0xD7)) continue;
            break;
        }
    }
    return false;
}

}  // namespace

bool parse_image_header(const std::string& b, ImageSize& size)
{
    size = ImageSize();
    bool known = false;
    if (b.size() >= 3 && b.compare(0, 3, "\xFF\xD8\xFF") == 0) {
        known = jpeg_size(b, size);
    } else if (b.size() >= 24 && b.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0 && b.compare(12, 4, "IHDR") == 0) {
        const uint32_t w = big_endian(b, 16, 4), h = big_endian(b, 20, 4);
        known = w <= INT32_MAX && h <= INT32_MAX;
        size.width = static_cast<int>(w);
        size.height = static_cast<int>(h);
    } else if (b.size() >= 26 && b.compare(0, 2, "BM") == 0) {
        const uint32_t header = little_endian(b, 14, 4);
        if (header == 12) {  // the old core header: 16-bit sizes
            size.width = static_cast<int>(little_endian(b, 18, 2));
            size.height = static_cast<int>(little_endian(b, 20, 2));
            known = true;
        } else if (header >= 40) {  // rows run top-down when the height is negative
            const int32_t w = static_cast<int32_t>(little_endian(b, 18, 4));
            const int32_t h = static_cast<int32_t>(little_endian(b, 22, 4));
            known = w > 0 && h != INT32_MIN;
            size.width = w;
            size.height = h < 0 ? -h : h;
        }
    }
    if (!known || size.width <= 0 || size.height <= 0) {
        size = ImageSize();
        return false;
    }
    return true;
}

bool probe_image(const std::string& path, ImageSize& size, std::string& error)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        error = "cannot read image " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "cannot read image " + path + ": not a regular file";
        return false;
    }
    // Most headers sit in the first 64 KiB; a JPEG with large metadata
    // segments before its frame header gets up to 1 MiB.
    std::ifstream f(path, std::ios::binary);
    std::string head;
    bool parsed = false;
    for (size_t want : {size_t(64) << 10, size_t(1) << 20}) {
        const size_t had = head.size();
        head.resize(want);
        f.read(head.data() + had, static_cast<std::streamsize>(want - had));
        head.resize(had + static_cast<size_t>(f.gcount()));
        parsed = parse_image_header(head, size);
        if (parsed || head.size() < want) break;
    }
    if (!parsed) {
        error = "cannot decode image " + path + ": not a JPEG, PNG or BMP image with a readable size";
        return false;
    }
    if (uint64_t(size.width) * uint64_t(size.height) > kMaxImagePixels) {
        error = "cannot decode image " + path + ": " + std::to_string(size.width) + " x " +
                std::to_string(size.height) + " pixels is over the limit of " + std::to_string(kMaxImagePixels) +
                " (8192 x 8192)";
        return false;
    }
    return true;
}

bool decode_image(const std::string& path, cv::Mat& image, std::string& error)
{
    image.release();
    ImageSize size;
    if (!probe_image(path, size, error)) return false;
    std::string why = "not a decodable image";
    try {
        image = cv::imread(path, cv::IMREAD_COLOR);
    } catch (...) {
        image.release();
        why = "the decoder refused it";
    }
    if (!image.empty()) {
        // The decoder fills what a JPEG cut short lacks with grey and says
        // nothing the caller sees: such a file is refused, not measured.
        std::ifstream f(path, std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0xFF &&
            static_cast<unsigned char>(data[1]) == 0xD8 && !jpeg_reaches_end(data)) {
            image.release();
            why = "the JPEG data ends early (no end-of-image marker)";
        }
    }
    if (image.empty() || image.type() != CV_8UC3 || !image.isContinuous()) {
        image.release();
        error = "cannot decode image " + path + ": " + why;
        return false;
    }
    return true;
}

uint64_t available_memory()
{
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    uint64_t kib = 0;
    while (meminfo >> key >> kib) {
        if (key == "MemAvailable:") return kib * 1024;
        meminfo.ignore(256, '\n');
    }
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return UINT64_MAX;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

std::string memory_shortfall(uint64_t bytes, uint64_t available, const std::string& what)
{
    if (available > kMemoryMargin && bytes <= available - kMemoryMargin) return "";
    return "not enough memory for " + what + ": " + std::to_string(bytes >> 20) + " MiB needed, " +
           std::to_string(available >> 20) + " MiB available";
}

std::vector<std::string> list_directory(const std::string& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) throw Error("cannot list image directory " + dir + ": " + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_regular_file(type_ec)) names.push_back(it->path().filename().string());
    }
    if (ec) throw Error("cannot list image directory " + dir + ": " + ec.message());
    std::sort(names.begin(), names.end());
    std::vector<std::string> paths;
    paths.reserve(names.size());
    for (const std::string& name : names) paths.push_back((fs::path(dir) / name).string());
    return paths;
}

DecodedSet decode_directory(const std::string& dir)
{
    DecodedSet set;
    for (const std::string& path : list_directory(dir)) {
        DecodedImage d{path, cv::Mat()};
        std::string error;
        if (decode_image(path, d.image, error))
            set.images.push_back(std::move(d));
        else
            set.skipped.push_back(error);
    }
    return set;
}

Batch::Batch(const std::vector<cv::Mat>& sources, int count)
{
    if (sources.empty()) throw Error("no images to fill a batch with");
    if (count < 1) throw Error("batch size " + std::to_string(count) + " is below 1");
    const size_t n = static_cast<size_t>(count);
    slots_.reserve(n);
    images_.resize(n);
    results_ = GuardedResults(n);
    for (size_t k = 0; k < n; ++k) {
        slots_.push_back(sources[k % sources.size()].clone());
        const cv::Mat& m = slots_.back();
        images_[k].set_data(m.cols, m.rows, m.channels(), m.data);
    }
}

}  // namespace qvx::driver
