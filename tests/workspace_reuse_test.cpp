// A handle's workspace is reused from image to image: an image's answer must
// not depend on what the handle saw before it. Each image is analysed on a
// fresh handle, then in sequence on one handle, forwards and backwards, and
// in one batch; every answer must equal the fresh one byte for byte. The
// images take the analysis down its different paths: the mask's torso, a
// torso widened from a strip, the fallback box, greyscale and transparent
// inputs, all skin, and crops of extreme shapes.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "hard_set.h"
#include "library_handle.h"
#include "person_crop.h"
#include "quorvix.h"

namespace {

using qvx_test::analyse;
using qvx_test::Library;
using qvx_test::record_of;

struct Named {
    std::string name;
    cv::Mat img;
};

std::vector<Named> varied_images()
{
    using namespace qvx_draw;
    std::vector<Named> out;
    // Every third entry of the harder set: two-colour garments before walls
    // of one of their colours, bare arms, greyscale views, small crops.
    const std::vector<qvx_hard::Entry> hard = qvx_hard::hard_set();
    for (size_t i = 0; i < hard.size(); i += 3) out.push_back({hard[i].name, qvx_hard::render(hard[i])});
    const cv::Mat person = draw_person({"x", 96, kRed, Pattern::Checks, kWhite, kDenim, kBeige});
    cv::Mat grey3, grey1, bgra, squeezed;
    cv::cvtColor(person, grey1, cv::COLOR_BGR2GRAY);
    cv::cvtColor(grey1, grey3, cv::COLOR_GRAY2BGR);
    cv::cvtColor(person, bgra, cv::COLOR_BGR2BGRA);
    bgra.colRange(0, bgra.cols / 3).setTo(cv::Scalar(0, 0, 0, 0));
    out.push_back({"drawn", person});
    out.push_back({"grey, 3 channels", grey3});
    out.push_back({"grey, 1 channel", grey1});
    out.push_back({"left third transparent", bgra});
    out.push_back({"all transparent", cv::Mat(128, 64, CV_8UC4, cv::Scalar(90, 120, 200, 0))});
    // Crops a tracker cuts badly: the person in a crop three times too wide,
    // the top half of them only, and seen upside down.
    cv::Mat wide(person.rows, 3 * person.cols, CV_8UC3, cv::Scalar(40, 90, 60)), flipped;
    person.copyTo(wide.colRange(person.cols / 2, person.cols / 2 + person.cols));
    cv::flip(person, flipped, 0);
    out.push_back({"wide crop", wide});
    out.push_back({"top half", person.rowRange(0, person.rows / 2).clone()});
    out.push_back({"upside down", flipped});
    for (const cv::Size size : {cv::Size(2, 1000), cv::Size(1000, 2), cv::Size(1, 1), cv::Size(3, 5)}) {
        cv::resize(person, squeezed, size, 0, 0, cv::INTER_AREA);
        out.push_back({"squeezed " + std::to_string(size.width) + "x" + std::to_string(size.height), squeezed.clone()});
    }
    for (const int v : {0, 128, 255}) out.push_back({"uniform " + std::to_string(v), cv::Mat(256, 128, CV_8UC3, cv::Scalar::all(v))});
    // Skin from edge to edge.
    out.push_back({"all skin", cv::Mat(256, 128, CV_8UC3, cv::Scalar(150, 180, 225))});
    cv::Mat noise(256, 128, CV_8UC3);
    cv::RNG(7).fill(noise, cv::RNG::UNIFORM, 0, 256);
    out.push_back({"noise", noise});
    return out;
}

TEST(WorkspaceReuse, AnswersDoNotDependOnThePreviousImage)
{
    const std::vector<Named> images = varied_images();
    const int n = static_cast<int>(images.size());
    std::vector<qvx_analysis_result> fresh(n);
    for (int i = 0; i < n; ++i) {
        Library lib(1);
        fresh[i] = analyse(lib, images[i].img);
    }
    auto expect_fresh = [&](const qvx_analysis_result& r, int i, const char* how) {
        EXPECT_EQ(std::memcmp(&r, &fresh[i], sizeof(r)), 0) << images[i].name << ", " << how;
    };
    Library lib(1);
    for (int i = 0; i < n; ++i) expect_fresh(analyse(lib, images[i].img), i, "forwards");
    for (int i = n - 1; i >= 0; --i) expect_fresh(analyse(lib, images[i].img), i, "backwards");

    setenv("QVX_THREADS", "3", 1);
    Library pooled(QVX_MAX_BATCH_LIMIT);
    unsetenv("QVX_THREADS");
    std::vector<zt_img> recs;
    for (const Named& m : images) recs.push_back(record_of(m.img));
    std::vector<qvx_analysis_result> batch(n);
    ASSERT_LE(n, QVX_MAX_BATCH_LIMIT);
    ASSERT_EQ(qvx_batch(pooled.handle, recs.data(), n, batch.data()), QVX_OK);
    for (int i = 0; i < n; ++i) expect_fresh(batch[i], i, "in a batch");
}

}  // namespace
