// The results database's costs: storing one qvx_perf-sized A/B run as a tool
// does (open, migrate check, one transaction), and what qvx_history trend
// reads and judges over 10 000 stored runs.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>

#include "results_db.h"
#include "temp_dir.h"
#include "trend_query.h"

namespace {

using namespace qvx::driver;

StoredRun perf_sized_run(int k)
{
    StoredRun r = begin_run("qvx_perf", "");
    r.settings = R"({"batch":20,"iterations":200,"threads":1})";
    r.library_sha256 = k % 1000 < 500 ? "aaaa" : "bbbb";
    r.library_version = "drop";
    r.date = "2026-12-17T00:00:00Z";
    add_library(r, {"A", "/lib/a/libquorvix.so", r.library_sha256, "drop"});
    add_library(r, {"B", "/lib/b/libquorvix.so", k % 1000 < 700 ? "cccc" : "dddd", "drop"});
    for (const char* name : {"p50", "p90", "p95", "p99", "mean_ms", "images_per_s", "calls", "failed"}) {
        r.figures.push_back({name, 1.0 + k % 7, ""});
        r.figures.push_back({std::string("B.") + name, 1.0 + k % 5, ""});
    }
    for (const char* name : {"failed_calls", "wall_s"}) r.figures.push_back({name, 1.0 + k % 7, ""});
    for (const char* series : {"A", "B"})
        for (int b = 0; b < 60; ++b) r.histogram.push_back({series, b * 0.1, (b + 1) * 0.1, b, ""});
    r.comparisons.push_back({"", "A", "B", 1.01, 0.99, 1.03, 0.99, "no difference", "within the noise"});
    return r;
}

void BM_StoreRun(benchmark::State& state)
{
    TempDir dir("qvx-history-bench", "the benchmark's database");
    const std::string path = (dir.path() / "r.db").string();
    int k = 0;
    for (auto _ : state) benchmark::DoNotOptimize(store_run(path, perf_sized_run(k++)));
}
BENCHMARK(BM_StoreRun)->Unit(benchmark::kMillisecond);

// qvx_history trend's query over 10 000 runs of one setting: A's figure
// reads the runs' own library, B's the libraries table as well.
void trend_of(benchmark::State& state, const std::string& figure)
{
    TempDir dir("qvx-history-bench", "the benchmark's database");
    const std::string path = (dir.path() / "r.db").string();
    {
        ResultsDb db(path);
        sql::Transaction t(db.db());
        for (int k = 0; k < 10000; ++k) db.store_in_transaction(perf_sized_run(k));
        t.commit();
    }
    for (auto _ : state) {
        ResultsDb db(path, true);
        qvx::history::TrendRequest request;
        request.figure = figure;
        benchmark::DoNotOptimize(qvx::history::gather_trend(db, request));
    }
}
void BM_Trend10000(benchmark::State& state) { trend_of(state, "p50"); }
void BM_Trend10000OfB(benchmark::State& state) { trend_of(state, "B.p50"); }
BENCHMARK(BM_Trend10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Trend10000OfB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
