// The driver library: loading libquorvix.so builds by path, decoding inputs,
// laying out batches.
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "e2e_util.h"
#include "error.h"
#include "images.h"
#include "library.h"
#include "results.h"

namespace {

namespace fs = std::filesystem;
using qvx::driver::Batch;
using qvx::driver::Error;
using qvx::driver::Handle;
using qvx::driver::InitSettings;
using qvx::driver::Library;

const std::string kFake = QVX_FAKE_LIB_DIR "/libquorvix.so";
const std::string kNoBatch = QVX_FAKE_NOBATCH_DIR "/libquorvix.so";
const std::string kProject = QVX_LIB_DIR "/libquorvix.so";

// The message of the Error that fn throws; "" when it throws none.
template <typename F>
std::string error_of(F fn)
{
    try {
        fn();
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

TEST(Library, ResolvesTheFiveCallsOfABuildGivenByPath)
{
    const auto lib = Library::open(kFake);
    EXPECT_EQ(lib->version(), "fake-quorvix 9.9");
    EXPECT_EQ(lib->path(), kFake);
    EXPECT_NE(lib->calls().process, nullptr);
    EXPECT_NE(lib->calls().release, nullptr);
}

TEST(Library, RefusesWhatIsNotALoadableBuildInOneLineNamingIt)
{
    qvx_test::ScratchTree tree;
    const std::string dir = tree.root().string();
    const std::string text = dir + "/notes.so";
    qvx_test::write_file(text, "not a shared object");
    const std::string fifo = dir + "/pipe.so";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    struct Case {
        std::string path, reason;
    } cases[] = {
        {dir + "/missing.so", "No such file"},
        {dir, "not a regular file"},
        {fifo, "not a regular file"},  // would block in open() if not refused first
        {text, "notes.so"},            // the loader's own message
        {kNoBatch, "lacks the call qvx_batch"},
    };
    for (const Case& c : cases) {
        const std::string msg = error_of([&] { Library::open(c.path); });
        EXPECT_NE(msg.find(c.path), std::string::npos) << msg;
        EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
        EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
    }
}

// The loader would look a bare name up in its search path (where the
// project's build or a delivered one may be found); a name the user typed
// means the file of that name in the working directory.
TEST(Library, BareFileNameIsTheFileInTheWorkingDirectory)
{
    qvx_test::ScratchTree tree;
    fs::copy_file(kFake, tree.root() / "libquorvix.so");
    const fs::path cwd = fs::current_path();
    fs::current_path(tree.root());
    std::string mapped;
    const std::string msg = error_of([&] {
        const auto lib = Library::open("libquorvix.so");
        Dl_info info;
        if (dladdr(reinterpret_cast<void*>(lib->calls().batch), &info) != 0 && info.dli_fname != nullptr)
            mapped = info.dli_fname;
        EXPECT_EQ(lib->path(), "libquorvix.so");
    });
    std::error_code ec;
    const bool same = !mapped.empty() && fs::equivalent(mapped, tree.root() / "libquorvix.so", ec);
    fs::current_path(cwd);
    EXPECT_EQ(msg, "");
    EXPECT_TRUE(same) << "mapped " << mapped;
}

TEST(Library, SameFileTwiceGivesTwoCopiesThatShareNoState)
{
    const auto a = Library::open(kFake);
    const auto b = Library::open(kFake);
    EXPECT_TRUE(b->private_copy());
    EXPECT_NE(a->calls().batch, b->calls().batch);

    // Without fixed indices the double writes call * 10000 + slot * 100 +
    // position, counting its calls in a global: a shared copy would count on.
    const cv::Mat px(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
    Batch batch({px}, 1);
    InitSettings s;
    for (const Library* lib : {a.get(), b.get()}) {
        Handle h;
        ASSERT_EQ(h.init(*lib, s), 0);
        const int before = [&] {
            lib->calls().batch(h.get(), batch.images(), 1, batch.results());
            return batch.results()[0].res_objs[0].res_index;
        }();
        lib->calls().batch(h.get(), batch.images(), 1, batch.results());
        EXPECT_EQ(batch.results()[0].res_objs[0].res_index, before + 10000);
        if (lib == b.get()) {
            EXPECT_EQ(before, 10000) << "the copy saw the first copy's calls";
        }
    }
}

// The perf tests read call numbers from the double's results, from several
// threads at once: each call must write its own number, never another's.
TEST(Library, TheDoubleNumbersEveryCallOnceWhateverTheThreads)
{
    const auto lib = Library::open(kFake);
    const cv::Mat px(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
    const int kCalls = 20000;
    std::vector<int> seen[2];
    auto calls = [&](int t) {
        Batch batch({px}, 1);
        InitSettings s;
        Handle h;
        if (h.init(*lib, s) != 0) return;
        for (int i = 0; i < kCalls; ++i) {
            lib->calls().batch(h.get(), batch.images(), 1, batch.results());
            seen[t].push_back(batch.results()[0].res_objs[0].res_index / 10000);
        }
    };
    std::thread other(calls, 1);
    calls(0);
    other.join();
    std::vector<int> all(seen[0]);
    all.insert(all.end(), seen[1].begin(), seen[1].end());
    ASSERT_EQ(all.size(), 2u * kCalls);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "two calls wrote one number";
    EXPECT_EQ(all.back() - all.front() + 1, 2 * kCalls);
}

TEST(Handle, PassesTheSettingsAndReportsTheInitStatus)
{
    const auto lib = Library::open(kProject);
    InitSettings s;
    Handle h;
    EXPECT_EQ(h.init(*lib, s), QVX_OK);
    EXPECT_TRUE(h);
    s.max_batch = QVX_MAX_BATCH_LIMIT + 1;
    EXPECT_EQ(h.init(*lib, s), QVX_ERR_MAX_BATCH);
    EXPECT_FALSE(h);
    s.max_batch = 1;
    s.engine_file = "";
    EXPECT_EQ(h.init(*lib, s), QVX_ERR_SERIALIZE_FILE);
    s.engine_file = "QVX";
    s.mode = 11;
    EXPECT_EQ(h.init(*lib, s), QVX_ERR_MODE);
}

TEST(Images, DecodesOnlyRegularImageFilesAndNamesTheOthers)
{
    qvx_test::ScratchTree tree;
    const fs::path dir = tree.images();
    qvx_test::write_file(dir / "b.jpg", qvx_test::person_jpeg(20));
    qvx_test::write_file(dir / "a.jpg", qvx_test::person_jpeg(30));
    qvx_test::write_file(dir / "c.txt", "hello");
    qvx_test::write_file(dir / "d.jpg", qvx_test::oversized_jpeg());  // over the pixel limit
    // Cut short: the decoder would fill the rest with grey. Trailing bytes
    // after a whole image do not matter.
    const std::string whole = qvx_test::person_jpeg(40);
    qvx_test::write_file(dir / "f.jpg", whole.substr(0, whole.size() / 2));
    qvx_test::write_file(dir / "g.jpg", whole.substr(0, whole.size() - 2));
    qvx_test::write_file(dir / "h.jpg", whole + std::string(100, '\xFF') + "trailer\xFF\xDA");
    // Progressive, with restart markers: several scans, markers inside them.
    const cv::Mat grey(48, 24, CV_8UC3, cv::Scalar(90, 120, 150));
    ASSERT_TRUE(cv::imwrite((dir / "i.jpg").string(), grey,
                            {cv::IMWRITE_JPEG_PROGRESSIVE, 1, cv::IMWRITE_JPEG_RST_INTERVAL, 1}));
    ASSERT_EQ(mkfifo((dir / "e.jpg").c_str(), 0600), 0);
    fs::create_directory(dir / "sub.jpg");

    cv::Mat m;
    std::string error;
    ASSERT_TRUE(qvx::driver::decode_image((dir / "h.jpg").string(), m, error)) << error;
    EXPECT_EQ(m.cols, 40);
    ASSERT_TRUE(qvx::driver::decode_image((dir / "i.jpg").string(), m, error)) << error;
    EXPECT_EQ(m.cols, 24);
    ASSERT_TRUE(qvx::driver::decode_image((dir / "a.jpg").string(), m, error)) << error;
    EXPECT_EQ(m.type(), CV_8UC3);
    EXPECT_EQ(m.cols, 30);

    EXPECT_FALSE(qvx::driver::decode_image((dir / "f.jpg").string(), m, error));
    EXPECT_NE(error.find("the JPEG data ends early"), std::string::npos) << error;
    for (const char* bad : {"c.txt", "d.jpg", "e.jpg", "f.jpg", "g.jpg", "sub.jpg", "none.jpg"}) {
        const std::string path = (dir / bad).string();
        EXPECT_FALSE(qvx::driver::decode_image(path, m, error)) << bad;
        EXPECT_TRUE(m.empty());
        EXPECT_NE(error.find(path), std::string::npos) << error;
    }

    // The FIFO is not a regular file and the sub-directory is no file at all.
    const qvx::driver::DecodedSet set = qvx::driver::decode_directory(dir.string());
    ASSERT_EQ(set.images.size(), 4u);
    EXPECT_EQ(fs::path(set.images[0].path).filename(), "a.jpg");
    EXPECT_EQ(fs::path(set.images[1].path).filename(), "b.jpg");
    EXPECT_EQ(fs::path(set.images[2].path).filename(), "h.jpg");
    EXPECT_EQ(fs::path(set.images[3].path).filename(), "i.jpg");
    ASSERT_EQ(set.skipped.size(), 4u);
    EXPECT_NE(set.skipped[0].find("c.txt"), std::string::npos);
    EXPECT_NE(set.skipped[1].find("d.jpg"), std::string::npos);
    EXPECT_NE(set.skipped[2].find("f.jpg"), std::string::npos);
    EXPECT_NE(set.skipped[3].find("g.jpg"), std::string::npos);

    EXPECT_NE(error_of([&] { qvx::driver::list_directory((dir / "none").string()); }).find("none"), std::string::npos);
}

TEST(Images, CommittedImageDecodes)
{
    cv::Mat m;
    std::string error;
    EXPECT_TRUE(qvx::driver::decode_image(qvx::driver::committed_image_path(), m, error)) << error;
}

TEST(Batch, FillsSlotsRoundRobinEachWithItsOwnPixels)
{
    const std::vector<cv::Mat> sources = {cv::Mat(2, 3, CV_8UC3, cv::Scalar(1, 1, 1)),
                                          cv::Mat(4, 5, CV_8UC3, cv::Scalar(2, 2, 2)),
                                          cv::Mat(6, 7, CV_8UC3, cv::Scalar(3, 3, 3))};
    Batch batch(sources, 5);
    ASSERT_EQ(batch.size(), 5);
    for (int k = 0; k < 5; ++k) {
        const cv::Mat& src = sources[static_cast<size_t>(k % 3)];
        const zt_img& z = batch.images()[k];
        EXPECT_EQ(z.w_, src.cols);
        EXPECT_EQ(z.h_, src.rows);
        EXPECT_EQ(z.c_, 3);
        EXPECT_EQ(z.data_[0], k % 3 + 1);
        EXPECT_NE(z.data_, src.data);
        for (int j = 0; j < k; ++j) EXPECT_NE(z.data_, batch.images()[j].data_);
    }
    EXPECT_FALSE(error_of([] { Batch({}, 1); }).empty());
    EXPECT_FALSE(error_of([&] { Batch(sources, 0); }).empty());
}

}  // namespace

namespace {

std::string encoded(const char* ext, int width, int height)
{
    std::vector<uchar> bytes;
    cv::imencode(ext, cv::Mat(height, width, CV_8UC3, cv::Scalar(10, 20, 30)), bytes);
    return std::string(bytes.begin(), bytes.end());
}

// A BMP file header and info header of the given size (bytes 18..25 hold
// width and height, little-endian), no pixels.
std::string bmp_header(int32_t width, int32_t height)
{
    std::string b = "BM" + std::string(12, '\0');
    const auto put32 = [&](uint32_t v) {
        for (int k = 0; k < 4; ++k) b += static_cast<char>((v >> (8 * k)) & 0xFF);
    };
    put32(40);
    put32(static_cast<uint32_t>(width));
    put32(static_cast<uint32_t>(height));
    return b + std::string(28, '\0');
}

TEST(ImageHeader, SizeWithoutDecoding)
{
    // A JPEG with an application segment between its start and frame header.
    std::string with_segment = encoded(".jpg", 37, 23);
    with_segment.insert(2, std::string("\xFF\xE1\x00\x06" "abcd", 8));
    // Fill bytes before a marker are skipped; a segment length under 2 is no JPEG.
    std::string with_fill = encoded(".jpg", 37, 23);
    with_fill.insert(2, std::string(3, '\xFF'));
    std::string short_length = encoded(".jpg", 37, 23);
    short_length.insert(2, std::string("\xFF\xE1\x00\x01", 4));
    const struct {
        const char* what;
        std::string bytes;
        bool known;
        int width, height;
    } cases[] = {
        {"jpeg", encoded(".jpg", 37, 23), true, 37, 23},
        {"jpeg, segment first", with_segment, true, 37, 23},
        {"jpeg, fill bytes first", with_fill, true, 37, 23},
        {"jpeg, segment length 1", short_length, false, 0, 0},
        {"oversized jpeg", qvx_test::oversized_jpeg(), true, 60000, 60000},
        {"png", encoded(".png", 5, 300), true, 5, 300},
        {"bmp", encoded(".bmp", 17, 3), true, 17, 3},
        {"bmp, top-down rows", bmp_header(640, -480), true, 640, 480},
        {"bmp, zero width", bmp_header(0, 10), false, 0, 0},
        {"png cut short", encoded(".png", 5, 300).substr(0, 20), false, 0, 0},
        {"jpeg cut before its frame header", encoded(".jpg", 37, 23).substr(0, 4), false, 0, 0},
        {"text", "hello, world, this is no image", false, 0, 0},
    };
    for (const auto& c : cases) {
        qvx::driver::ImageSize size;
        EXPECT_EQ(qvx::driver::parse_image_header(c.bytes, size), c.known) << c.what;
        EXPECT_EQ(size.width, c.width) << c.what;
        EXPECT_EQ(size.height, c.height) << c.what;
    }
}

TEST(ImageHeader, ProbeRefusesMoreThanThePixelLimit)
{
    qvx_test::ScratchTree tree;
    const fs::path dir = tree.images();
    // 8192 x 8192 is the limit itself; one row more is over it.
    qvx_test::write_file(dir / "limit.bmp", bmp_header(8192, 8192));
    qvx_test::write_file(dir / "over.bmp", bmp_header(8192, 8193));
    qvx::driver::ImageSize size;
    std::string error;
    EXPECT_TRUE(qvx::driver::probe_image((dir / "limit.bmp").string(), size, error)) << error;
    EXPECT_EQ(size.decoded_bytes(), 201326592u);  // 8192 * 8192 * 3
    EXPECT_FALSE(qvx::driver::probe_image((dir / "over.bmp").string(), size, error));
    EXPECT_EQ(error, "cannot decode image " + (dir / "over.bmp").string() +
                         ": 8192 x 8193 pixels is over the limit of 67108864 (8192 x 8192)");
}

TEST(Memory, ShortfallKeepsTheMarginFree)
{
    const uint64_t mib = uint64_t(1) << 20;
    // 256 MiB stay free: 1000 MiB available hold 744 MiB, not one byte more.
    EXPECT_EQ(qvx::driver::memory_shortfall(744 * mib, 1000 * mib, "x"), "");
    EXPECT_EQ(qvx::driver::memory_shortfall(744 * mib + 1, 1000 * mib, "19 more copies of a.jpg"),
              "not enough memory for 19 more copies of a.jpg: 744 MiB needed, 1000 MiB available");
    EXPECT_NE(qvx::driver::memory_shortfall(1, 200 * mib, "x"), "");
}

// A byte changed at each place in and behind three results: the guard (two
// records, 10464 bytes, right behind the last result) tells the offset of a
// write into it, and a write into the results themselves is no overrun. The
// stack form and the heap form agree.
TEST(Guard, NamesTheFirstChangedByteBehindTheLastResult)
{
    const size_t end = 3 * sizeof(qvx_analysis_result);  // 15696
    struct Case {
        size_t at;  // from the first result's first byte
        long offset;
    };
    const Case cases[] = {{0, -1}, {end - 1, -1}, {end, 0}, {end + 5000, 5000}, {end + 10463, 10463}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        qvx::driver::GuardedArray<3> stacked;
        qvx::driver::GuardedResults heaped(3);
        EXPECT_EQ(stacked.overrun(), -1);
        EXPECT_EQ(heaped.overrun(), -1);
        reinterpret_cast<unsigned char*>(stacked.results)[c.at] ^= 1;
        reinterpret_cast<unsigned char*>(heaped.data())[c.at] ^= 1;
        EXPECT_EQ(stacked.overrun(), c.offset);
        EXPECT_EQ(heaped.overrun(), c.offset);
    }
}

}  // namespace
