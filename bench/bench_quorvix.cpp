// Performance of the project's libquorvix.so and of the harness's timing:
//   qvx_bench [--benchmark_filter=...]
// BM_Batch20 is the call qvx_test times (20 copies of the committed image);
// BM_ClockPair is what the two clock readings around it cost on their own.
// BM_Process/<width> and BM_Decode/<width> put the analysis of one 3-channel
// image of width x 2*width next to cv::imdecode of the same image as JPEG
// quality 90 (goal: analysis <= 0.5x decode, one thread). BM_Ratio/<width>
// interleaves the two on the same image and reports their thread CPU times
// and the ratio as counters (process_us, decode_us, ratio); widths 100 and 200
// are non-integer reductions to the 64 x 128 working copy, for reference.
// OpenCV starts no thread for either (both are below its parallel threshold),
// so the calling thread does all the work. BM_Batch20Threads/<n>
// is a batch of 20 images on a handle with n workers (goal: 2 workers >= 1.8x
// faster than 1); it is timed in wall-clock time.
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "person_crop.h"
#include "quorvix.h"

namespace {

char engine_name[] = "QVX";

void* open_handle(int max_batch)
{
    qvx_param p;
    p.engine = 201;
    p.max_batch = max_batch;
    p.serialize_file = engine_name;
    void* handle = nullptr;
    if (qvx_init(&handle, p) != 0) {
        std::fprintf(stderr, "qvx_bench: qvx_init failed\n");
        std::exit(1);
    }
    return handle;
}

struct Fixture {
    void* handle = nullptr;
    cv::Mat img;
    zt_img images[20];
    qvx_analysis_result results[20];

    Fixture()
    {
        img = cv::imread(QVX_SOURCE_DIR "/data/QuorvixImageData/RC_75547.jpg", cv::IMREAD_COLOR);
        if (img.empty()) {
            std::fprintf(stderr, "qvx_bench: cannot read the committed image\n");
            std::exit(1);
        }
        handle = open_handle(20);
        for (zt_img& z : images) z.set_data(img.cols, img.rows, img.channels(), img.data);
    }
    ~Fixture() { qvx_release(&handle); }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

// A drawn person of width x 2*width with mild sensor noise (so that the JPEG
// carries texture as a camera's does), and its JPEG q90 encoding.
struct SizedImage {
    cv::Mat pixels;
    std::vector<uint8_t> jpeg;
};

const SizedImage& sized_image(int width)
{
    static std::map<int, SizedImage> cache;
    auto it = cache.find(width);
    if (it != cache.end()) return it->second;
    using namespace qvx_draw;
    cv::Mat img = draw_person({"bench", width, kRed, Pattern::Stripes, kWhite, kDenim, kBeige});
    cv::Mat noise(img.size(), CV_16SC3), wide;
    cv::RNG rng(1);
    rng.fill(noise, cv::RNG::NORMAL, 0, 4);
    img.convertTo(wide, CV_16SC3);
    cv::add(wide, noise, wide);
    wide.convertTo(img, CV_8UC3);
    SizedImage s;
    cv::imencode(".jpg", img, s.jpeg, {cv::IMWRITE_JPEG_QUALITY, 90});
    s.pixels = cv::imdecode(s.jpeg, cv::IMREAD_COLOR);
    return cache[width] = s;
}

void BM_Batch20(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        qvx_batch(f.handle, f.images, 20, f.results);
        benchmark::DoNotOptimize(f.results);
    }
    state.SetItemsProcessed(state.iterations() * 20);
}
BENCHMARK(BM_Batch20);

// The 3-channel record of a sized image's pixels.
zt_img record_of(const SizedImage& s)
{
    zt_img rec;
    rec.set_data(s.pixels.cols, s.pixels.rows, 3, s.pixels.data);
    return rec;
}

void BM_Process(benchmark::State& state)
{
    const SizedImage& s = sized_image(static_cast<int>(state.range(0)));
    void* handle = open_handle(1);
    const zt_img rec = record_of(s);
    qvx_analysis_result result;
    for (auto _ : state) {
        qvx_process(handle, rec, &result);
        benchmark::DoNotOptimize(result);
    }
    qvx_release(&handle);
}
BENCHMARK(BM_Process)->Arg(64)->Arg(128)->Arg(256)->Arg(1280)->Unit(benchmark::kMicrosecond);

void BM_Decode(benchmark::State& state)
{
    const SizedImage& s = sized_image(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        cv::Mat m = cv::imdecode(s.jpeg, cv::IMREAD_COLOR);
        benchmark::DoNotOptimize(m.data);
    }
}
BENCHMARK(BM_Decode)->Arg(64)->Arg(128)->Arg(256)->Arg(1280)->Unit(benchmark::kMicrosecond);

double thread_cpu_us()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) * 1e-3;
}

void BM_Ratio(benchmark::State& state)
{
    const SizedImage& s = sized_image(static_cast<int>(state.range(0)));
    void* handle = open_handle(1);
    const zt_img rec = record_of(s);
    qvx_analysis_result result;
    double process_us = 0, decode_us = 0;
    for (auto _ : state) {
        const double t0 = thread_cpu_us();
        cv::Mat m = cv::imdecode(s.jpeg, cv::IMREAD_COLOR);
        benchmark::DoNotOptimize(m.data);
        const double t1 = thread_cpu_us();
        if (qvx_process(handle, rec, &result) != QVX_OK) {
            state.SkipWithError("qvx_process failed");
            break;
        }
        benchmark::DoNotOptimize(result);
        const double t2 = thread_cpu_us();
        decode_us += t1 - t0;
        process_us += t2 - t1;
    }
    qvx_release(&handle);
    const double n = static_cast<double>(state.iterations());
    if (n > 0 && decode_us > 0) {
        state.counters["process_us"] = process_us / n;
        state.counters["decode_us"] = decode_us / n;
        state.counters["ratio"] = process_us / decode_us;
    }
}
BENCHMARK(BM_Ratio)->Arg(64)->Arg(100)->Arg(128)->Arg(200)->Arg(256)->Arg(1280)->Unit(benchmark::kMicrosecond);

void BM_Batch20Threads(benchmark::State& state)
{
    const SizedImage& s = sized_image(128);
    setenv("QVX_THREADS", std::to_string(state.range(0)).c_str(), 1);
    void* handle = open_handle(20);
    unsetenv("QVX_THREADS");
    zt_img recs[20];
    qvx_analysis_result results[20];
    for (zt_img& z : recs) z = record_of(s);
    for (auto _ : state) {
        qvx_batch(handle, recs, 20, results);
        benchmark::DoNotOptimize(results);
    }
    qvx_release(&handle);
    state.SetItemsProcessed(state.iterations() * 20);
}
BENCHMARK(BM_Batch20Threads)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ClockPair(benchmark::State& state)
{
    for (auto _ : state) {
        auto t1 = std::chrono::steady_clock::now();
        auto t2 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(t2 - t1);
    }
}
BENCHMARK(BM_ClockPair);

}  // namespace

BENCHMARK_MAIN();
