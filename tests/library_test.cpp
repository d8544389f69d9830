// The contract of the project's libquorvix.so: argument checks and their
// statuses, the result contract, no writes outside the given results, and
// the undetermined positions. The analysis itself is tested in
// analysis_test.cpp.
#include <pthread.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "class_counts.h"
#include "library_handle.h"
#include "person_crop.h"
#include "quorvix.h"

namespace {

using qvx_test::kClassCount;
using qvx_test::Library;
using qvx_test::valid_param;
// Attribute position of the upper-garment colour; the pattern is the next position, as the end of
// the undetermined-positions test uses.
const int kUpperColour = 5;

// Named array so the empty engine name has storage that outlives the case lambda that assigns it.
char empty_name[] = "";

// Points the record at the caller's pixels without copying, so the vector must outlive every call
// using it; w, h and c are passed as given even when they disagree with pixels.size(), which lets
// refused sizes be built.
zt_img record(std::vector<uint8_t>& pixels, int w, int h, int c)
{
    zt_img img;
    img.set_data(w, h, c, pixels.data());
    return img;
}

// A result pre-filled with a byte pattern, so that a write shows.
qvx_analysis_result poisoned_result()
{
    qvx_analysis_result r;
    // Every byte, padding included, becomes 0xAB, so a memcmp against another poisoned result
    // shows any write.
    std::memset(static_cast<void*>(&r), 0xAB, sizeof(r));
    return r;
}

// A refused image's slot must be left as all zero bytes.
bool is_empty_result(const qvx_analysis_result& r)
{
    // memset also zeroes padding, which value-initialisation need not, so the byte comparison
    // below is exact.
    const qvx_analysis_result zero = [] {
        qvx_analysis_result z;
        std::memset(static_cast<void*>(&z), 0, sizeof(z));
        return z;
    }();
    return std::memcmp(&r, &zero, sizeof(r)) == 0;
}

// Each position's index lies in [0, kClassCount[i]) and its score in [0, 1]; what names the case
// in failure messages.
void expect_result_contract(const qvx_analysis_result& r, const std::string& what)
{
    for (int i = 0; i < QVX_ATTRI_INDEX_SIZE; ++i) {
        EXPECT_GE(r.res_objs[i].res_index, 0) << what << " position " << i;
        EXPECT_LT(r.res_objs[i].res_index, kClassCount[i]) << what << " position " << i;
        EXPECT_GE(r.res_objs[i].res_prob, 0.0f) << what << " position " << i;
        EXPECT_LE(r.res_objs[i].res_prob, 1.0f) << what << " position " << i;
    }
}

// Draws a person, passes it through JPEG as the harness's images do, and
// returns the decoded B-G-R pixels.
cv::Mat drawn_jpeg(const qvx_draw::Person& p)
{
    std::vector<uint8_t> bytes;
    // JPEG at quality 90 adds compression artefacts; IMREAD_COLOR decodes back to three B-G-R
    // channels.
    cv::imencode(".jpg", qvx_draw::draw_person(p), bytes, {cv::IMWRITE_JPEG_QUALITY, 90});
    return cv::imdecode(bytes, cv::IMREAD_COLOR);
}

}  // namespace

TEST(LibraryInit, StatusForEachRefusedSetting)
{
    struct Case {
        const char* name;
        std::function<void(qvx_param&)> change;
        int status;
    };
    // Each case changes one field of a valid setting; the first four are accepted limits (any
    // non-negative gpu index, max_batch from 1 up to QVX_MAX_BATCH_LIMIT), and a
    // default-constructed qvx_param is refused with QVX_ERR_ENGINE.
    const std::vector<Case> cases = {
        {"valid", [](qvx_param&) {}, QVX_OK},
        {"any gpu index", [](qvx_param& p) { p.gpuid = 3; }, QVX_OK},
        {"batch of one", [](qvx_param& p) { p.max_batch = 1; }, QVX_OK},
        {"largest batch", [](qvx_param& p) { p.max_batch = QVX_MAX_BATCH_LIMIT; }, QVX_OK},
        {"mode", [](qvx_param& p) { p.mode = 11; }, QVX_ERR_MODE},
        {"negative gpu", [](qvx_param& p) { p.gpuid = -1; }, QVX_ERR_GPUID},
        {"engine", [](qvx_param& p) { p.engine = 0; }, QVX_ERR_ENGINE},
        {"zero batch", [](qvx_param& p) { p.max_batch = 0; }, QVX_ERR_MAX_BATCH},
        {"batch over limit", [](qvx_param& p) { p.max_batch = QVX_MAX_BATCH_LIMIT + 1; }, QVX_ERR_MAX_BATCH},
        {"null engine name", [](qvx_param& p) { p.serialize_file = nullptr; }, QVX_ERR_SERIALIZE_FILE},
        {"empty engine name", [](qvx_param& p) { p.serialize_file = empty_name; }, QVX_ERR_SERIALIZE_FILE},
        {"defaults only", [](qvx_param& p) { p = qvx_param(); }, QVX_ERR_ENGINE},
    };
    for (const Case& c : cases) {
        qvx_param p = valid_param();
        c.change(p);
        // A non-null sentinel, so a refused init has to write null rather than leave the old
        // value.
        void* handle = reinterpret_cast<void*>(0x1);  // must be overwritten either way
        EXPECT_EQ(qvx_init(&handle, p), c.status) << c.name;
        // The handle is null exactly when the status is not QVX_OK.
        EXPECT_EQ(handle == nullptr, c.status != QVX_OK) << c.name;
        // Released in every case: a good handle is freed, and releasing a null one must leave it
        // null.
        qvx_release(&handle);
        EXPECT_EQ(handle, nullptr) << c.name;
    }
    // A null handle address has its own status, distinct from the null handle refused by later
    // calls.
    EXPECT_EQ(qvx_init(nullptr, valid_param()), QVX_ERR_NULL_HANDLE_ADDR);
}

TEST(LibraryRelease, AcceptsNullAndClearsTheHandle)
{
    // A null address must be a no-op.
    qvx_release(nullptr);
    void* handle = nullptr;
    qvx_release(&handle);
    EXPECT_EQ(handle, nullptr);

    ASSERT_EQ(qvx_init(&handle, valid_param()), QVX_OK);
    ASSERT_NE(handle, nullptr);
    qvx_release(&handle);
    EXPECT_EQ(handle, nullptr);
}

TEST(LibraryVersion, NamesTheBuildsVersionOnEveryCallAndThread)
{
    // QVX_PROJECT_VERSION is a string literal joined to the others at compile time, so the
    // expected text is fixed by the build.
    const std::string want = "libquorvix " QVX_PROJECT_VERSION " (CPU implementation)";
    const char* v = qvx_get_version();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v), want);
    // The same text after the library has worked, and from another thread.
    {
        Library lib;
        std::vector<uint8_t> pixels(8 * 16 * 3, 90);
        qvx_analysis_result r;
        ASSERT_EQ(qvx_process(lib.handle, record(pixels, 8, 16, 3), &r), QVX_OK);
    }
    std::string from_thread;
    std::thread([&] { from_thread = qvx_get_version(); }).join();
    EXPECT_EQ(from_thread, want);
    // v is kept from the first call, so its text must stay valid and unchanged after the library
    // has worked and another thread has asked.
    EXPECT_EQ(std::string(v), want) << "the first call's text was overwritten";
}

TEST(LibraryCalls, RefusedArgumentsWriteNothing)
{
    // max_batch 4, so a count of 5 is over the limit while the arrays still hold five entries.
    Library lib(4);
    std::vector<uint8_t> pixels(8 * 8 * 3, 100);
    zt_img imgs[5] = {record(pixels, 8, 8, 3), record(pixels, 8, 8, 3), record(pixels, 8, 8, 3),
                      record(pixels, 8, 8, 3), record(pixels, 8, 8, 3)};
    qvx_analysis_result results[5] = {poisoned_result(), poisoned_result(), poisoned_result(), poisoned_result(),
                                      poisoned_result()};
    // A separate poisoned copy; every entry of results must still match it byte for byte.
    const qvx_analysis_result untouched = poisoned_result();

    struct Case {
        const char* name;
        int status;
        int expected;
    };
    // Every call runs while the array is built, before any check, so the single memcmp loop
    // afterwards covers all eight refused calls.
    const Case cases[] = {
        {"process, null handle", qvx_process(nullptr, imgs[0], results), QVX_ERR_NULL_HANDLE},
        {"process, null result", qvx_process(lib.handle, imgs[0], nullptr), QVX_ERR_NULL_ARRAY},
        {"batch, null handle", qvx_batch(nullptr, imgs, 1, results), QVX_ERR_NULL_HANDLE},
        {"batch, null images", qvx_batch(lib.handle, nullptr, 1, results), QVX_ERR_NULL_ARRAY},
        {"batch, null results", qvx_batch(lib.handle, imgs, 1, nullptr), QVX_ERR_NULL_ARRAY},
        {"batch, count 0", qvx_batch(lib.handle, imgs, 0, results), QVX_ERR_COUNT},
        {"batch, count negative", qvx_batch(lib.handle, imgs, -3, results), QVX_ERR_COUNT},
        {"batch, count over max_batch", qvx_batch(lib.handle, imgs, 5, results), QVX_ERR_COUNT},
    };
    for (const Case& c : cases) EXPECT_EQ(c.status, c.expected) << c.name;
    for (const qvx_analysis_result& r : results) EXPECT_EQ(std::memcmp(&r, &untouched, sizeof(r)), 0);
}

TEST(LibraryCalls, BadImageGetsEmptyResultAndTheOthersAreAnalysed)
{
    Library lib;
    std::vector<uint8_t> red(16 * 32 * 3);
    // Only every third byte, the red channel in B-G-R order, is set, so the good slots must report
    // upper colour 2, the third colour word.
    for (size_t k = 0; k < red.size(); k += 3) red[k + 2] = 220;  // B-G-R: pure red
    zt_img null_data;
    // Valid size and channels with null data, so only the data check can refuse it.
    null_data.set_data(16, 32, 3, nullptr);

    struct Case {
        const char* name;
        zt_img bad;
        int status;
    };
    // The last case has positive sizes whose product no buffer can hold; it is still refused as a
    // size, not as data.
    const Case cases[] = {
        {"null data", null_data, QVX_ERR_IMAGE_DATA},
        {"zero width", record(red, 0, 32, 3), QVX_ERR_IMAGE_SIZE},
        {"zero height", record(red, 16, 0, 3), QVX_ERR_IMAGE_SIZE},
        {"negative height", record(red, 16, -1, 3), QVX_ERR_IMAGE_SIZE},
        {"two channels", record(red, 16, 32, 2), QVX_ERR_IMAGE_CHANNELS},
        {"zero channels", record(red, 16, 32, 0), QVX_ERR_IMAGE_CHANNELS},
        {"five channels", record(red, 16, 32, 5), QVX_ERR_IMAGE_CHANNELS},
        {"larger than any buffer", record(red, 2147483647, 2147483647, 4), QVX_ERR_IMAGE_SIZE},
    };
    const zt_img good = record(red, 16, 32, 3);
    for (const Case& c : cases) {
        // The bad record in the middle and last; the results end at a guard.
        zt_img imgs[4] = {good, c.bad, good, c.bad};
        // 64 bytes of 0xCD after four results catch a write past the last one.
        const size_t guard = 64;
        std::vector<uint8_t> area(4 * sizeof(qvx_analysis_result) + guard, 0xCD);
        auto* results = reinterpret_cast<qvx_analysis_result*>(area.data());
        for (int k = 0; k < 4; ++k) results[k] = poisoned_result();
        // The batch returns the bad record's status even though slots 0 and 2 are still analysed.
        EXPECT_EQ(qvx_batch(lib.handle, imgs, 4, results), c.status) << c.name;
        EXPECT_TRUE(is_empty_result(results[1])) << c.name;
        EXPECT_TRUE(is_empty_result(results[3])) << c.name;
        for (int k : {0, 2}) {
            expect_result_contract(results[k], c.name);
            EXPECT_EQ(results[k].res_objs[kUpperColour].res_index, 2) << c.name << " slot " << k;
        }
        for (size_t k = 4 * sizeof(qvx_analysis_result); k < area.size(); ++k)
            ASSERT_EQ(area[k], 0xCD) << c.name << ": written past the last result";

        qvx_analysis_result single = poisoned_result();
        // The same bad record alone gives the same status and leaves its single result empty.
        EXPECT_EQ(qvx_process(lib.handle, c.bad, &single), c.status) << c.name;
        EXPECT_TRUE(is_empty_result(single)) << c.name;
    }

    // Two different bad records: the status is the first one's.
    zt_img mixed[5] = {good, record(red, 16, 32, 2), good, null_data, record(red, 0, 32, 3)};
    qvx_analysis_result results[5];
    // Slot 1's channel error comes before slot 3's data error, so the batch reports channels.
    EXPECT_EQ(qvx_batch(lib.handle, mixed, 5, results), QVX_ERR_IMAGE_CHANNELS);
    // Starting at mixed + 2, the null data at the second slot precedes the zero width at the
    // third.
    EXPECT_EQ(qvx_batch(lib.handle, mixed + 2, 3, results), QVX_ERR_IMAGE_DATA);
    // The first slot counts too.
    EXPECT_EQ(qvx_batch(lib.handle, mixed + 1, 4, results), QVX_ERR_IMAGE_CHANNELS);
    // A one-record batch whose only record is bad.
    EXPECT_EQ(qvx_batch(lib.handle, mixed + 3, 1, results), QVX_ERR_IMAGE_DATA);
}

TEST(LibraryCalls, RandomImagesKeepTheContractDeterministicallyAndInBounds)
{
    Library lib(8);
    // Fixed seed, so every run feeds the same pixels.
    std::mt19937 rng(1234);
    // One-pixel widths and heights, extreme aspect ratios and larger frames, each with 1, 3 and 4
    // channels.
    const int sizes[][2] = {{1, 1}, {1, 300}, {300, 1}, {2, 3}, {37, 91}, {128, 256}, {640, 480}, {1000, 7}};
    const int channels[] = {1, 3, 4};
    const size_t guard = 64;
    for (const auto& size : sizes) {
        for (int c : channels) {
            const int w = size[0], h = size[1];
            std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * c);
            for (uint8_t& p : pixels) p = static_cast<uint8_t>(rng());
            const std::vector<uint8_t> original = pixels;
            const std::string what = std::to_string(w) + "x" + std::to_string(h) + "x" + std::to_string(c);

            // Results for count images with guard bytes on both sides.
            const int count = 3;
            // Guards both before and after; results begin right after the first guard, so a write
            // below index 0 shows too.
            std::vector<uint8_t> area(guard + count * sizeof(qvx_analysis_result) + guard, 0xCD);
            auto* results = reinterpret_cast<qvx_analysis_result*>(area.data() + guard);
            zt_img imgs[count] = {record(pixels, w, h, c), record(pixels, w, h, c), record(pixels, w, h, c)};
            ASSERT_EQ(qvx_batch(lib.handle, imgs, count, results), QVX_OK) << what;

            for (size_t k = 0; k < guard; ++k) {
                ASSERT_EQ(area[k], 0xCD) << what << " guard before, byte " << k;
                ASSERT_EQ(area[area.size() - 1 - k], 0xCD) << what << " guard after";
            }
            // The library must not write the input pixels.
            EXPECT_EQ(pixels, original) << what << ": the image was written";
            for (int k = 0; k < count; ++k) {
                expect_result_contract(results[k], what);
                // The feature is finite and L2-normalised (so never all zero).
                double norm2 = 0;
                for (int f = 0; f < QVF_FEATURE_SIZE; ++f) {
                    ASSERT_TRUE(std::isfinite(results[k].feature[f])) << what;
                    norm2 += double(results[k].feature[f]) * results[k].feature[f];
                }
                EXPECT_NEAR(norm2, 1.0, 1e-4) << what;
                // All three slots hold the same image, so byte-identical results show each is
                // computed independently and deterministically.
                EXPECT_EQ(std::memcmp(&results[k], &results[0], sizeof(qvx_analysis_result)), 0) << what;
            }

            qvx_analysis_result single = poisoned_result();
            EXPECT_EQ(qvx_process(lib.handle, imgs[0], &single), QVX_OK) << what;
            // qvx_process on one record must give the very bytes qvx_batch gave.
            EXPECT_EQ(std::memcmp(&single, &results[0], sizeof(single)), 0) << what << ": process and batch differ";
        }
    }
}

// Opaque pixels only where a sparse sampling grid of the working copy falls
// between them: the feature is still taken from them, L2-normalised.
TEST(LibraryCalls, SparseAlphaKeepsTheFeatureNormalised)
{
    Library lib;
    struct Case {
        const char* name;
        std::function<bool(int, int)> opaque;
    };
    // Alpha is 255 only on odd columns, odd rows, a single pixel or a single column, and 0
    // elsewhere.
    const Case cases[] = {
        {"odd columns", [](int x, int) { return x % 2 == 1; }},
        {"odd rows", [](int, int y) { return y % 2 == 1; }},
        {"one pixel", [](int x, int y) { return x == 31 && y == 63; }},
        {"one column", [](int x, int) { return x == 31; }},
    };
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        std::vector<uint8_t> pixels(64 * 128 * 4);
        for (int y = 0; y < 128; ++y)
            for (int x = 0; x < 64; ++x) {
                uint8_t* px = &pixels[4 * (y * 64 + x)];
                // Colour bytes are random in every pixel; only alpha marks which are opaque.
                for (int k = 0; k < 3; ++k) px[k] = static_cast<uint8_t>(rng());
                px[3] = c.opaque(x, y) ? 255 : 0;
            }
        qvx_analysis_result result = poisoned_result();
        ASSERT_EQ(qvx_process(lib.handle, record(pixels, 64, 128, 4), &result), QVX_OK) << c.name;
        expect_result_contract(result, c.name);
        double norm2 = 0;
        for (float f : result.feature) norm2 += double(f) * f;
        EXPECT_NEAR(norm2, 1.0, 1e-4) << c.name;
    }
}

// qvx_process runs on the caller's thread, which may have a small stack (128
// KiB is a common default): the analysis keeps its working state in the
// handle, not on the stack.
TEST(LibraryCalls, ProcessRunsOnASmallThreadStack)
{
    Library lib;
    struct Call {
        void* handle;
        std::vector<uint8_t> pixels;
        qvx_analysis_result result;
        int status;
    } call{lib.handle, std::vector<uint8_t>(64 * 128 * 3), {}, -1};
    std::mt19937 rng(3);
    for (uint8_t& p : call.pixels) p = static_cast<uint8_t>(rng());
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
#if defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer the stack is 1 MiB, since redzones enlarge each frame; otherwise the
    // 128 KiB under test.
    const size_t stack = 1024 * 1024;  // the sanitiser's redzones enlarge every frame
#else
    const size_t stack = 128 * 1024;
#endif
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stack), 0);
    pthread_t thread;
    // A captureless lambda converts to the plain function pointer pthread_create takes.
    auto run = [](void* arg) -> void* {
        Call& c = *static_cast<Call*>(arg);
        c.status = qvx_process(c.handle, record(c.pixels, 64, 128, 3), &c.result);
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, &call), 0);
    // Joined before reading call.status and before lib is released.
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(call.status, QVX_OK);
}

TEST(LibraryAnalysis, UndeterminedPositionsReportOtherWithScoreZero)
{
    Library lib;
    // A person in a plain red upper garment, 120 wide, passed through JPEG.
    const cv::Mat img = drawn_jpeg({"x", 120, qvx_draw::kRed, qvx_draw::Pattern::Plain, qvx_draw::kRed,
                                    qvx_draw::kDenim, qvx_draw::kBeige});
    zt_img rec;
    rec.set_data(img.cols, img.rows, img.channels(), img.data);
    qvx_analysis_result r;
    ASSERT_EQ(qvx_process(lib.handle, rec, &r), QVX_OK);
    // hair other, garment other, sex other, age other, car colour other (no
    // vehicle is looked for); class 0 where a position has no "other".
    const int expected[QVX_ATTRI_INDEX_SIZE] = {2, 0, 0, 0, 5, -1, -1, 0, 2, 2, 4, 0, 0, 0};
    for (int i = 0; i < QVX_ATTRI_INDEX_SIZE; ++i) {
        if (expected[i] < 0) continue;  // upper colour and pattern are analysed
        EXPECT_EQ(r.res_objs[i].res_index, expected[i]) << "position " << i;
        EXPECT_EQ(r.res_objs[i].res_prob, 0.0f) << "position " << i;
    }
    // The analysed colour and pattern positions have positive scores, unlike the undetermined
    // ones.
    EXPECT_GT(r.res_objs[kUpperColour].res_prob, 0.0f);
    EXPECT_GT(r.res_objs[kUpperColour + 1].res_prob, 0.0f);
}
