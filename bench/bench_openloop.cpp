// The open loop's dispatcher, with handles whose calls return at once: what
// is left of each image's latency is the dispatcher's own.
//
// BM_DispatchSaturated: every image waiting from the start, so the threads
// never sleep; time per image is the dispatcher's work (the rule, the lead,
// the record) and the collector's.
// BM_DispatchAt10k: 10 000 images/s for one second, evenly spaced or
// Poisson; the counters are the dispatcher's cost per image as qvx_perf
// reports it (from batch ready to the call): mean, median and p99, in µs.
#include <benchmark/benchmark.h>

#include <vector>

#include "openloop.h"

namespace {

using namespace qvx::perf;

class InstantHandles : public OpenLoopHandles {
public:
    explicit InstantHandles(int handles) : handles_(handles) {}
    int count() const override { return handles_; }
    int batch() const override { return 1; }
    int warm_up(int, long) override { return 0; }
    int call(int, int, long) override { return 0; }

private:
    int handles_;
};

OpenLoopFigures run(const std::vector<int64_t>& arrivals, int handles, int batch)
{
    InstantHandles h(handles);
    OpenLoopPlan plan;
    plan.rule = {batch, 0};
    plan.warmup = 0;
    plan.drain_ns = 1'000'000'000;
    QueueStats stats(arrivals, plan.rule, handles, 99);
    OpenLoop loop(arrivals, plan, h);
    const OpenLoopEnd end = loop.run(stats, {});
    return stats.finish(end.end_ns, end.dispatched, 0);
}

void BM_DispatchSaturated(benchmark::State& state)
{
    const std::vector<int64_t> at_once(100'000, 0);
    for (auto _ : state) benchmark::DoNotOptimize(run(at_once, static_cast<int>(state.range(0)), 1));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(at_once.size()));
}
BENCHMARK(BM_DispatchSaturated)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DispatchAt10k(benchmark::State& state)
{
    const Arrival kind = state.range(0) == 0 ? Arrival::constant : Arrival::poisson;
    const std::vector<int64_t> arrivals = arrival_times(10'000, 10'000, kind, 1);
    OpenLoopFigures f;
    for (auto _ : state) f = run(arrivals, 1, 1);
    state.counters["dispatch_us_mean"] = f.dispatch_us;
    state.counters["dispatch_us_p50"] = f.dispatch_p50_us;
    state.counters["dispatch_us_p99"] = f.dispatch_p99_us;
    state.counters["latency_us_mean"] = f.latency_ms.mean * 1e3;
}
BENCHMARK(BM_DispatchAt10k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
