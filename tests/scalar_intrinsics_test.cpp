// The analysis's vector code against OpenCV's C++ form of the same
// intrinsics (what a machine without a vector unit runs): the library built
// on that form (scalar/libquorvix.so) gives the same result bytes as the
// vector build, on drawn people and on odd inputs (tiny, flat, noisy, sparse
// alpha, people cut by the crop's edges, random scenes).
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "library.h"
#include "person_crop.h"
#include "quorvix.h"

namespace {

using qvx::driver::Handle;
using qvx::driver::InitSettings;
using qvx::driver::Library;

// name labels any failing assertion, so the failing input can be found.
struct Input {
    std::string name;
    cv::Mat img;
};

// A random scene: filled rectangles, ellipses and stripe or check patches of
// random colours over a random ground, sometimes with noise.
cv::Mat random_scene(cv::RNG& rng, cv::Size size)
{
    // Each channel is drawn from 0..255; the upper bound 256 is excluded.
    auto colour = [&rng] { return cv::Scalar(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256)); };
    cv::Mat img(size, CV_8UC3, colour());
    // From one to six shapes.
    const int shapes = rng.uniform(1, 7);
    for (int s = 0; s < shapes; ++s) {
        // a may start up to a quarter of the size before the left or top edge, so shapes are often
        // cut by the border. b lies 1..size further on.
        const cv::Point a(rng.uniform(-size.width / 4, size.width), rng.uniform(-size.height / 4, size.height));
        const cv::Point b = a + cv::Point(rng.uniform(1, size.width + 1), rng.uniform(1, size.height + 1));
        const cv::Scalar c = colour();
        switch (rng.uniform(0, 3)) {
        case 0:
            cv::rectangle(img, a, b, c, cv::FILLED);
            break;
        case 1:
            // The half-axes are kept at least 1 so every ellipse draws something.
            cv::ellipse(img, (a + b) / 2, cv::Size(std::max(1, (b.x - a.x) / 2), std::max(1, (b.y - a.y) / 2)), 0, 0, 360,
                        c, cv::FILLED);
            break;
        default: {
            const int period = rng.uniform(2, 16);
            const bool checks = rng.uniform(0, 2) == 1;
            // The patch is clipped to the image so the pixel writes below stay in range.
            const cv::Rect patch = cv::Rect(a, b) & cv::Rect(cv::Point(), size);
            for (int y = patch.y; y < patch.br().y; ++y)
                for (int x = patch.x; x < patch.br().x; ++x)
                    if (((x + (checks ? y : 0)) / period) & 1) img.at<cv::Vec3b>(y, x) = cv::Vec3b(c[0], c[1], c[2]);
        }
        }
    }
    // In half the scenes, noise of 0..59 is added per channel; 8-bit addition saturates at 255.
    if (rng.uniform(0, 2) == 1) {
        cv::Mat noise(size, CV_8UC3);
        rng.fill(noise, cv::RNG::UNIFORM, 0, 60);
        img += noise;
    }
    return img;
}

// The 4-channel form of img: opaque everywhere, nowhere, on a random sparse
// set of pixels, or on a centred band.
cv::Mat with_alpha(const cv::Mat& img, int kind, cv::RNG& rng)
{
    cv::Mat out;
    cv::cvtColor(img, out, cv::COLOR_BGR2BGRA);
    for (int y = 0; y < out.rows; ++y)
        for (int x = 0; x < out.cols; ++x) {
            // Kind 0 is fully opaque and kind 1 fully transparent. Kind 2 makes about one pixel in
            // ten opaque. Kind 3 keeps only the middle third of the columns: for 90 columns, x
            // from 30 to 59.
            const bool opaque = kind == 0 || (kind == 2 && rng.uniform(0, 10) == 0) ||
                                (kind == 3 && 3 * x >= out.cols && 3 * x < 2 * out.cols);
            out.at<cv::Vec4b>(y, x)[3] = opaque ? 255 : 0;
        }
    return out;
}

std::vector<Input> inputs()
{
    std::vector<Input> in;
    // A fixed seed gives the same inputs on every run, so a failing name can be reproduced.
    cv::RNG rng(20261216);
    const std::vector<qvx_draw::Person> people = qvx_draw::committed_people();
    for (size_t i = 0; i < people.size(); ++i) {
        const cv::Mat img = qvx_draw::draw_person(people[i]);
        const std::string name = people[i].file;
        in.push_back({name, img});
        cv::Mat grey, small;
        cv::cvtColor(img, grey, cv::COLOR_BGR2GRAY);
        in.push_back({name + " grey", grey});
        // The alpha kind cycles through 0..3 with the person's index.
        in.push_back({name + " alpha " + std::to_string(i % 4), with_alpha(img, static_cast<int>(i % 4), rng)});
        cv::resize(img, small, cv::Size(64, 128), 0, 0, cv::INTER_AREA);
        in.push_back({name + " at 64x128", small});
        // clone makes the crop's rows contiguous. The record below takes only a pointer and
        // dimensions, with no row stride.
        in.push_back({name + " cut left", img.colRange(img.cols / 3, img.cols).clone()});
        in.push_back({name + " cut top", img.rowRange(img.rows / 4, img.rows).clone()});
        in.push_back({name + " narrow", img.colRange(img.cols * 2 / 5, img.cols * 3 / 5).clone()});
    }
    // Degenerate sizes of one flat colour, including single rows and columns.
    const cv::Size tiny[] = {{1, 1}, {1, 200}, {200, 1}, {3, 5}, {64, 1}, {1, 128}};
    for (cv::Size s : tiny) in.push_back({"flat " + std::to_string(s.width) + "x" + std::to_string(s.height), cv::Mat(s, CV_8UC3, cv::Scalar(40, 90, 200))});
    for (int k = 0; k < 120; ++k) {
        // Every tenth scene is 64x128. The others are 8..199 wide and 8..399 high.
        const cv::Size size = k % 10 == 0 ? cv::Size(64, 128) : cv::Size(rng.uniform(8, 200), rng.uniform(8, 400));
        const cv::Mat img = random_scene(rng, size);
        const std::string name = "scene " + std::to_string(k);
        // Every third scene gets alpha of a random kind.
        if (k % 3 == 0)
            in.push_back({name + " alpha", with_alpha(img, rng.uniform(0, 4), rng)});
        else
            in.push_back({name, img});
    }
    return in;
}

TEST(ScalarIntrinsics, AnswersAreThoseOfTheVectorBuild)
{
    const auto vector_lib = Library::open(QVX_LIB_FILE);
    const auto scalar_lib = Library::open(QVX_SCALAR_LIB_FILE);
    Handle vector_handle, scalar_handle;
    ASSERT_EQ(vector_handle.init(*vector_lib, InitSettings{}), QVX_OK);
    // Both libraries get the same default settings, so any difference comes from the build.
    ASSERT_EQ(scalar_handle.init(*scalar_lib, InitSettings{}), QVX_OK);
    for (const Input& input : inputs()) {
        zt_img rec;
        // The record points into the Mat's own pixels, which stay alive while input is in scope.
        rec.set_data(input.img.cols, input.img.rows, input.img.channels(), input.img.data);
        qvx_analysis_result v, s;
        ASSERT_EQ(vector_lib->calls().process(vector_handle.get(), rec, &v), QVX_OK) << input.name;
        ASSERT_EQ(scalar_lib->calls().process(scalar_handle.get(), rec, &s), QVX_OK) << input.name;
        // memcmp over the whole record means every index and probability must match bit for bit,
        // not merely closely. The message prints the two positions it labels colour and pattern.
        EXPECT_EQ(std::memcmp(&v, &s, sizeof(v)), 0)
            << input.name << ": colour " << v.res_objs[5].res_index << "/" << v.res_objs[5].res_prob << " against "
            << s.res_objs[5].res_index << "/" << s.res_objs[5].res_prob << ", pattern " << v.res_objs[6].res_index
            << "/" << v.res_objs[6].res_prob << " against " << s.res_objs[6].res_index << "/"
            << s.res_objs[6].res_prob;
    }
}

}  // namespace
