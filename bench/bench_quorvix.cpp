// Performance of the project's libquorvix.so and of the harness's timing:
//   qvx_bench [--benchmark_filter=...]
// BM_Batch20 is the call qvx_test times (20 copies of the committed image);
// BM_ClockPair is what the two clock readings around it cost on their own.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>

#include "quorvix.h"

namespace {

char engine_name[] = "QVX";

struct Fixture {
    void* handle = nullptr;
    cv::Mat img;
    zt_img images[20];
    qvx_analysis_result results[20];

    Fixture()
    {
        qvx_param p;
        p.engine = 201;
        p.max_batch = 20;
        p.serialize_file = engine_name;
        img = cv::imread(QVX_SOURCE_DIR "/data/QuorvixImageData/RC_75547.jpg", cv::IMREAD_COLOR);
        if (qvx_init(&handle, p) != 0 || img.empty()) {
            std::fprintf(stderr, "qvx_bench: set-up failed (qvx_init or the committed image)\n");
            std::exit(1);
        }
        for (zt_img& z : images) z.set_data(img.cols, img.rows, img.channels(), img.data);
    }
    ~Fixture() { qvx_release(&handle); }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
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

void BM_Process(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        qvx_process(f.handle, f.images[0], &f.results[0]);
        benchmark::DoNotOptimize(f.results[0]);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Process);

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
