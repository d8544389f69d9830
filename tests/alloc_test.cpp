// Steady-state calls of the project's libquorvix.so allocate nothing of
// their own. This binary replaces the global operator new / delete (which the library's C++
// code and OpenCV's AutoBuffer use) and OpenCV's default matrix allocator
// (which every cv::Mat buffer goes through), and counts both while it is
// armed. OpenCV's resize keeps a table of source offsets in an AutoBuffer,
// which goes to the heap when the reduction and the channel count make it
// large (e.g. 4 channels reduced 4x, any 20x reduction); the library may
// allocate at most what a bare cv::resize of the same image allocates, once
// per image, and nothing else (it reduces by whole factors without it).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "library_handle.h"
#include "person_crop.h"
#include "quorvix.h"

namespace {

std::atomic<bool> armed{false};
std::atomic<long> news{0};
std::atomic<long> mats{0};

void* counted_new(size_t n)
{
    if (armed.load(std::memory_order_relaxed)) news.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

// Counts the buffers cv::Mat allocates, then lets OpenCV's own allocator do it.
class CountingMatAllocator : public cv::MatAllocator {
public:
    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step, cv::AccessFlag flags,
                           cv::UMatUsageFlags usage) const override
    {
        if (armed.load(std::memory_order_relaxed)) mats.fetch_add(1, std::memory_order_relaxed);
        cv::UMatData* u = base()->allocate(dims, sizes, type, data, step, flags, usage);
        if (u) u->currAllocator = this;
        return u;
    }
    bool allocate(cv::UMatData* data, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override
    {
        return base()->allocate(data, flags, usage);
    }
    void deallocate(cv::UMatData* data) const override { base()->deallocate(data); }

private:
    static cv::MatAllocator* base() { return cv::Mat::getStdAllocator(); }
};

struct Counts {
    long news, mats;
};

template <typename F>
Counts count_during(F f)
{
    news = 0;
    mats = 0;
    armed = true;
    f();
    armed = false;
    return {news.load(), mats.load()};
}

}  // namespace

// Never inlined, and the sized deletes go through the plain ones: a memory
// checker that replaces the plain new and delete then handles every pair
// alike (and the counts stay equal: both zero).
#define QVX_REPLACED __attribute__((noinline))
QVX_REPLACED void* operator new(size_t n) { return counted_new(n); }
QVX_REPLACED void* operator new[](size_t n) { return counted_new(n); }
QVX_REPLACED void operator delete(void* p) noexcept { std::free(p); }
QVX_REPLACED void operator delete[](void* p) noexcept { std::free(p); }
QVX_REPLACED void operator delete(void* p, size_t) noexcept { ::operator delete(p); }
QVX_REPLACED void operator delete[](void* p, size_t) noexcept { ::operator delete[](p); }

TEST(Allocation, SteadyStateCallsAllocateNothing)
{
    static CountingMatAllocator counting;
    cv::Mat::setDefaultAllocator(&counting);
    using namespace qvx_draw;
    const Person person{"x", 64, kRed, Pattern::Stripes, kWhite, kDenim, kBeige};
    const cv::Mat drawn = draw_person(person);

    for (cv::Size size : {cv::Size(64, 128), cv::Size(128, 256), cv::Size(256, 512), cv::Size(640, 1280), cv::Size(90, 217)}) {
        cv::Mat bgr;
        cv::resize(drawn, bgr, size, 0, 0, cv::INTER_LINEAR);
        cv::Mat grey, bgra;
        cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
        cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
        for (const cv::Mat* img : {&bgr, &grey, &bgra}) {
            const std::string what = std::to_string(img->cols) + "x" + std::to_string(img->rows) + "x" +
                                     std::to_string(img->channels());
            qvx_test::Library lib(20);
            std::vector<zt_img> recs(20, qvx_test::record_of(*img));
            std::vector<qvx_analysis_result> results(20);
            // Warm-up: workspaces are sized on first use by each worker.
            for (int k = 0; k < 3; ++k) ASSERT_EQ(qvx_batch(lib.handle, recs.data(), 20, results.data()), QVX_OK);
            cv::Mat small(128, 64, img->type());
            cv::resize(*img, small, small.size(), 0, 0, cv::INTER_AREA);
            const Counts bare = count_during([&] { cv::resize(*img, small, small.size(), 0, 0, cv::INTER_AREA); });
            const Counts c = count_during([&] {
                for (int k = 0; k < 5; ++k) {
                    qvx_batch(lib.handle, recs.data(), 20, results.data());
                    qvx_process(lib.handle, recs[0], &results[0]);
                }
            });
            const long images = 5 * 21;
            EXPECT_LE(c.news, images * bare.news) << what << ": operator new calls (bare resize: " << bare.news << ")";
            EXPECT_LE(c.mats, images * bare.mats) << what << ": cv::Mat buffers (bare resize: " << bare.mats << ")";
            if (bare.news + bare.mats)
                std::printf("%s: OpenCV's resize allocates %ld time(s) per image\n", what.c_str(), bare.news + bare.mats);
        }
    }
    cv::Mat::setDefaultAllocator(nullptr);
}
