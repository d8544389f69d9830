// The results database's costs: storing one qvx_perf-sized run as a tool
// does (open, migrate check, one transaction), and what qvx_history trend
// reads and judges over 10 000 stored runs.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>

#include "results_db.h"
#include "temp_dir.h"
#include "trend_steps.h"

namespace {

using namespace qvx::driver;

StoredRun perf_sized_run(int k)
{
    StoredRun r = begin_run("qvx_perf", "");
    r.settings = R"({"batch":20,"iterations":200,"threads":1})";
    r.library_sha256 = k % 1000 < 500 ? "aaaa" : "bbbb";
    r.library_version = "drop";
    r.date = "2026-12-17T00:00:00Z";
    for (const char* name : {"p50", "p90", "p95", "p99", "mean_ms", "images_per_s", "calls", "failed", "failed_calls", "wall_s"})
        r.figures.push_back({name, 1.0 + k % 7, ""});
    for (int b = 0; b < 60; ++b) r.histogram.push_back({"A", b * 0.1, (b + 1) * 0.1, b});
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

void BM_Trend10000(benchmark::State& state)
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
        std::map<std::string, double> values;
        for (const auto& [id, v] : db.figure("p50")) values[id] = v;
        std::vector<qvx::history::Point> points;
        for (const StoredRun& r : db.runs())
            if (values.count(r.id) != 0) points.push_back({r.id, r.date, r.library_sha256, values[r.id]});
        benchmark::DoNotOptimize(qvx::history::library_steps(points, qvx::history::Better::lower));
    }
}
BENCHMARK(BM_Trend10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
