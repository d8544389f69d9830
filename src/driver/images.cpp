#include "images.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <opencv2/imgcodecs.hpp>

#include "error.h"

namespace qvx::driver {

namespace fs = std::filesystem;

std::string committed_image_path()
{
    const std::string in_source = QVX_SOURCE_DIR "/data/QuorvixImageData/RC_75547.jpg";
    struct stat st;
    if (stat(in_source.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return in_source;
    return "../../data/QuorvixImageData/RC_75547.jpg";
}

bool decode_image(const std::string& path, cv::Mat& image, std::string& error)
{
    image.release();
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        error = "cannot read image " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "cannot read image " + path + ": not a regular file";
        return false;
    }
    std::string why = "not a decodable image";
    try {
        image = cv::imread(path, cv::IMREAD_COLOR);
    } catch (...) {
        image.release();
        why = "the decoder refused it";
    }
    if (image.empty() || image.type() != CV_8UC3 || !image.isContinuous()) {
        image.release();
        error = "cannot decode image " + path + ": " + why;
        return false;
    }
    return true;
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
