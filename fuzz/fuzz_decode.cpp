// Fuzz target: arbitrary bytes through the harness's decode step (OpenCV's
// decoder in colour mode, whose exceptions mean "not an image"), then the
// decoded image into the library as the harness hands it over: one record
// per copy, rows packed, B-G-R.
//
// The decoder's pixel limit is lowered through OPENCV_IO_MAX_IMAGE_PIXELS so
// that a header claiming a huge size is refused instead of exhausting the
// fuzzer's memory limit. OpenCV reads the variable when it is loaded, so the
// target starts itself again with it set when it is missing.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "quorvix.h"
#include "result_contract.h"

namespace {

using qvx_fuzz::require;

const int kCopies = 2;
const char kPixelLimit[] = "4194304";  // 2048 x 2048

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    if (std::getenv("OPENCV_IO_MAX_IMAGE_PIXELS") == nullptr) {
        setenv("OPENCV_IO_MAX_IMAGE_PIXELS", kPixelLimit, 1);
        execv("/proc/self/exe", *argv);
        // Could not start again: go on with OpenCV's own limit.
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    cv::Mat img;
    try {
        img = cv::imdecode(cv::_InputArray(data, static_cast<int>(size)), cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        return 0;
    }
    if (img.empty()) return 0;
    require(img.type() == CV_8UC3, "colour decode gave type", img.type());
    require(img.isContinuous(), "decoded rows are not packed");

    void* handle = qvx_fuzz::shared_handle(kCopies);
    zt_img images[kCopies];
    for (int k = 0; k < kCopies; ++k) images[k].set_data(img.cols, img.rows, img.channels(), img.data);

    qvx_analysis_result results[kCopies + 1];
    qvx_fuzz::fill_guard(results, kCopies + 1);
    require(qvx_batch(handle, images, kCopies, results) == QVX_OK, "qvx_batch refused a decoded image");
    require(qvx_fuzz::untouched(results[kCopies]), "qvx_batch wrote past count");
    for (int k = 0; k < kCopies; ++k) qvx_fuzz::check_filled(results[k]);
    require(std::memcmp(&results[0], &results[1], sizeof(results[0])) == 0, "two copies of one image differ");

    qvx_analysis_result alone;
    require(qvx_process(handle, images[0], &alone) == QVX_OK, "qvx_process refused a decoded image");
    require(std::memcmp(&alone, &results[0], sizeof(alone)) == 0, "qvx_process differs from qvx_batch");
    return 0;
}
