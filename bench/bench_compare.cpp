// qvx_eval compare's cost on two answers files of 10 000 generated images:
// reading both files and computing every figure (nearest neighbours
// included), and its parts: one library's nearest neighbours, reading one
// file. Goal: under 5 s for the pair.
#include <cmath>
#include <random>

#include <benchmark/benchmark.h>

#include "compare.h"
#include "record.h"
#include "temp_dir.h"

namespace {

const int kImages = 10000;

// A recording of n images with random answers and features; B is A with a
// few answers changed and its features nudged.
qvx_eval::Recording generated(int n, bool nudged)
{
    // Seeded with 7 on every call, so each recording, A or B, comes out the same from run to run.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(0, 1);
    std::normal_distribution<float> normal(0, 1);
    qvx_eval::Recording rec;
    rec.call = "qvx_batch";
    rec.batch = 20;
    rec.planned = n;
    for (int k = 0; k < n; ++k) {
        qvx_eval::ImageAnswers a;
        a.file = "img/" + std::to_string(100000 + k) + ".jpg";
        // Only the first byte of the hash is set, and the cast wraps it: images 44 and 300 both
        // get 44.
        a.pixels_sha[0] = static_cast<uint8_t>(k);
        a.width = 64;
        a.height = 128;
        a.channels = 3;
        a.status = 0;
        for (int pos = 0; pos < QVX_ATTRI_INDEX_SIZE; ++pos) {
            // The modulo keeps each answer within its position's class count.
            a.answers[pos].res_index = static_cast<int>(rng() % static_cast<unsigned>(qvx_eval::kClassCount[pos]));
            a.answers[pos].res_prob = unit(rng);
        }
        a.feature.resize(QVF_FEATURE_SIZE);
        for (float& x : a.feature) x = normal(rng);
        if (nudged) {
            // Every 50th image (200 of 10 000) has position 5's answer moved on by one, wrapping
            // mod 5, so 4 becomes 0.
            if (k % 50 == 0) a.answers[5].res_index = (a.answers[5].res_index + 1) % 5;
            // Each feature value gets noise with a standard deviation of 0.01.
            for (float& x : a.feature) x += 0.01f * normal(rng);
        }
        rec.images.push_back(std::move(a));
    }
    return rec;
}

void BM_CompareTwoFiles(benchmark::State& state)
{
    // Both files are written before the timed loop, so only reading and comparing is timed.
    qvx::driver::TempDir dir("qvx-bench-compare", "the generated answers files");
    const std::string a = (dir.path() / "a.db").string(), b = (dir.path() / "b.db").string();
    qvx_eval::write_answers(generated(kImages, false), a);
    qvx_eval::write_answers(generated(kImages, true), b);
    for (auto _ : state) {
        // Both files are read again on each iteration, so the time includes parsing as well as
        // every figure.
        const qvx_eval::Comparison c = qvx_eval::compare(qvx_eval::read_answers(a), qvx_eval::read_answers(b), {});
        benchmark::DoNotOptimize(c.nn_agree);
    }
}
// Three fixed iterations keep the run short, since one iteration can take seconds.
BENCHMARK(BM_CompareTwoFiles)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CompareInMemory(benchmark::State& state)
{
    // Built in memory with no files, this leaves compare's own cost once reading is taken out.
    const qvx_eval::Recording a = generated(kImages, false), b = generated(kImages, true);
    for (auto _ : state) benchmark::DoNotOptimize(qvx_eval::compare(a, b, {}).nn_agree);
}
BENCHMARK(BM_CompareInMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NearestNeighbours(benchmark::State& state)
{
    const qvx_eval::Recording rec = generated(kImages, false);
    std::vector<std::vector<float>> features;
    for (const qvx_eval::ImageAnswers& a : rec.images) features.push_back(a.feature);
    // Every image is marked usable, so all 10 000 features go into the ranking.
    const std::vector<bool> usable(features.size(), true);
    for (auto _ : state) benchmark::DoNotOptimize(qvx_eval::nearest_neighbours(features, usable));
}
BENCHMARK(BM_NearestNeighbours)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadOneFile(benchmark::State& state)
{
    qvx::driver::TempDir dir("qvx-bench-compare", "the generated answers file");
    const std::string a = (dir.path() / "a.db").string();
    qvx_eval::write_answers(generated(kImages, false), a);
    // Keeping the image count stops the read from being optimised away.
    for (auto _ : state) benchmark::DoNotOptimize(qvx_eval::read_answers(a).images.size());
}
BENCHMARK(BM_ReadOneFile)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
