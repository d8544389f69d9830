// The pages of real runs in a real browser: headless Chromium draws each to
// a PNG 1280 px wide and dumps its DOM, and tidy validates its HTML.
// Skipped only where no Chromium is installed.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "e2e_util.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qvx_test::RunResult;

// The first of names found on PATH, or "".
std::string on_path(const std::vector<std::string>& names)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (const std::string& name : names) {
        size_t start = 0;
        while (start <= dirs.size()) {
            const size_t end = std::min(dirs.find(':', start), dirs.size());
            const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
            start = end + 1;
        }
    }
    return "";
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

class PageInBrowser : public ::testing::Test {
protected:
    void SetUp() override
    {
        chromium_ = on_path({"chromium", "chromium-browser", "google-chrome"});
        if (chromium_.empty()) GTEST_SKIP() << "no chromium on PATH (tools/setup.sh installs Debian's chromium)";
        tidy_ = on_path({"tidy"});
        ASSERT_FALSE(tidy_.empty()) << "tidy is not installed (tools/setup.sh installs Debian's tidy)";
    }

    // Chromium with nothing of the user's, no display and no network
    // needed: a fresh profile, no sandbox (it needs privileges that root
    // and containers do not give it), a time limit, no standard input.
    RunResult browser(const std::vector<std::string>& what, const fs::path& page)
    {
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" < /dev/null", "sh", "timeout", "-k", "5", "90", chromium_, "--headless", "--no-sandbox",
                                         "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                                         "--no-default-browser-check", "--disable-extensions",
                                         "--disable-background-networking", "--disable-component-update",
                                         "--disable-sync", "--hide-scrollbars", "--user-data-dir=" + (dir_.path() / "profile").string()};
        argv.insert(argv.end(), what.begin(), what.end());
        argv.push_back("file://" + page.string());
        return qvx_test::run_program(argv, dir_.path().string(), {"HOME=" + dir_.path().string(), "XDG_CONFIG_HOME=" + dir_.path().string(),
                                                                   "XDG_CACHE_HOME=" + dir_.path().string(), "DISPLAY=", "CI=true"});
    }

    // The page's DOM as the browser built it, after checking that tidy
    // finds no error in it and that it draws to a PNG that is not blank.
    std::string check_page(const fs::path& page)
    {
        const RunResult tidy = qvx_test::run_program({tidy_, "-q", "-e", page.string()}, dir_.path().string(), {});
        EXPECT_EQ(tidy.status, 0) << "tidy on " << page << ":\n" << tidy.err << tidy.out;

        const fs::path png = dir_.path() / (page.stem().string() + ".png");
        const RunResult shot = browser({"--window-size=1280,1600", "--screenshot=" + png.string()}, page);
        EXPECT_EQ(shot.status, 0) << shot.err;
        const cv::Mat image = cv::imread(png.string(), cv::IMREAD_COLOR);
        EXPECT_FALSE(image.empty()) << "no screenshot at " << png << ":\n" << shot.err;
        if (!image.empty()) {
            EXPECT_EQ(image.cols, 1280);
            // Not blank: some of it is ink (text, plot lines) and some of it
            // is colour (the plots and the table headers).
            cv::Mat grey, ink, hsv, coloured;
            cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
            cv::threshold(grey, ink, 128, 255, cv::THRESH_BINARY_INV);
            cv::cvtColor(image, hsv, cv::COLOR_BGR2HSV);
            cv::inRange(hsv, cv::Scalar(0, 60, 40), cv::Scalar(180, 255, 255), coloured);
            const double pixels = static_cast<double>(image.total());
            EXPECT_GT(cv::countNonZero(ink) / pixels, 0.005) << "the screenshot is (nearly) blank: " << png;
            EXPECT_GT(cv::countNonZero(coloured) / pixels, 0.001) << "the screenshot has no colour: " << png;
        }
        const RunResult dom = browser({"--dump-dom"}, page);
        EXPECT_EQ(dom.status, 0) << dom.err;
        EXPECT_NE(dom.out.find("</html>"), std::string::npos) << dom.err;
        return dom.out;
    }

    RunResult run(const std::vector<std::string>& argv)
    {
        return qvx_test::run_program(argv, dir_.path().string(), {});
    }

    qvx::driver::TempDir dir_{"qvx-page-browser", "the browser test"};
    std::string chromium_, tidy_;
};

// An A/B run of the project's library against itself: its tables and one
// SVG per plot (the comparison, the latency), each in a figure.
TEST_F(PageInBrowser, PerfPageHoldsItsTablesAndOneSvgPerPlot)
{
    const fs::path page = dir_.path() / "perf.html";
    const RunResult r = run({QVX_PERF_BIN, "--lib", QVX_LIB, "--lib", QVX_LIB, "--iterations", "200", "--html", page.string()});
    ASSERT_TRUE(fs::exists(page)) << r.err;
    const std::string dom = check_page(page);
    EXPECT_EQ(count(dom, "<table"), 2u);  // time per call, comparison
    EXPECT_EQ(count(dom, "<figure"), 2u);
    EXPECT_EQ(count(dom, "<svg"), 2u);
    for (const char* heading : {"Libraries", "Settings", "Time per call", "Comparison of B with A", "Plots"})
        EXPECT_NE(dom.find(std::string("<h2>") + heading + "</h2>"), std::string::npos) << heading;
    EXPECT_NE(dom.find("p99 <span class=\"unit\">(ms)</span>"), std::string::npos);
    EXPECT_EQ(count(dom, "<script"), 0u);
}

// An open-loop run: its table of latency from arrival, and no plot.
TEST_F(PageInBrowser, OpenLoopPageHoldsItsTable)
{
    const fs::path page = dir_.path() / "open.html";
    const RunResult r = run({QVX_PERF_BIN, "--lib", QVX_LIB, "--rate", "400", "--duration", "1", "--html", page.string()});
    ASSERT_TRUE(fs::exists(page)) << r.err;
    const std::string dom = check_page(page);
    EXPECT_EQ(count(dom, "<table"), 1u);
    EXPECT_EQ(count(dom, "<svg"), 0u);
    EXPECT_NE(dom.find("<h2>Open loop</h2>"), std::string::npos);
}

// Accuracy on the committed labelled set: the figures table, the
// re-identification table and one heatmap per labelled attribute.
TEST_F(PageInBrowser, AccuracyPageHoldsOneHeatmapPerAttribute)
{
    const fs::path page = dir_.path() / "accuracy.html";
    const RunResult r = run({QVX_EVAL_BIN, "accuracy", "--lib", QVX_LIB, "--labels",
                             QVX_SOURCE_DIR "/data/drawn_people/labels.csv", "--json", (dir_.path() / "a.json").string(),
                             "--html", page.string()});
    ASSERT_TRUE(fs::exists(page)) << r.err;
    const std::string json = qvx_test::read_file(dir_.path() / "a.json");
    const size_t attributes = count(json, "\"confusion\"");
    ASSERT_GT(attributes, 0u);
    const std::string dom = check_page(page);
    EXPECT_EQ(count(dom, "<table"), json.find("\"reid\": null") == std::string::npos ? 2u : 1u);
    EXPECT_EQ(count(dom, "<svg"), attributes);
    EXPECT_EQ(count(dom, "<figure class=\"half\""), attributes);
}

// qvx_history's page of the second of two stored A/B runs: the histogram,
// and the trend (two runs) of p50 and images_per_s, each an SVG.
TEST_F(PageInBrowser, HistoryPageHoldsTheRunsHistogramAndItsTrends)
{
    const std::string db = (dir_.path() / "r.db").string();
    for (int k = 0; k < 2; ++k)
        ASSERT_EQ(run({QVX_PERF_BIN, "--lib", QVX_LIB, "--lib", QVX_LIB, "--iterations", "40", "--db", db}).status, 0);
    const RunResult list = run({QVX_HISTORY_BIN, "list", "--db", db});
    const size_t line = list.out.find('\n');
    ASSERT_NE(line, std::string::npos) << list.err;
    const std::string newest = list.out.substr(line + 1, 8);
    const fs::path page = dir_.path() / "history.html";
    const RunResult r = run({QVX_HISTORY_BIN, "report", newest, "--db", db, "--out", page.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string dom = check_page(page);
    EXPECT_EQ(count(dom, "<svg"), 3u);
    EXPECT_EQ(count(dom, "<figure"), 3u);
    for (const char* heading : {"Libraries", "A/B comparison", "Trend of p50", "Trend of images_per_s"})
        EXPECT_NE(dom.find(std::string("<h3>") + heading + "</h3>"), std::string::npos) << heading;
    EXPECT_EQ(count(dom, "<script"), 0u);
}

}  // namespace
