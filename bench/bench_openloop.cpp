// The open loop's dispatcher, with handles whose calls return at once: what
// is left of each image's latency is the dispatcher's own.
//
// BM_DispatchSaturated: every image waiting from the start, so the threads
// never sleep; time per image is the dispatcher's work (the rule, the lead,
// the record) and the collector's.
// BM_DispatchAt10k: 10 000 images/s for one second, evenly spaced or
// Poisson; the counters are the dispatcher's cost per image as qvx_perf
// reports it (from batch ready to the call): mean, median and p99, in µs.
// The Streamed variants send the load on as qvx_perf's worker does (the
// collecting thread's records every 10 ms, written to a pipe that another
// thread reads): beside the plain ones, what streaming costs the
// dispatcher (nothing, when the figures agree).
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "openloop.h"
#include "stream.h"
#include "worker.h"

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

// A pipe to a reader that reads as the tool's process does (a pause after
// each read, so that messages pile up), and a sender writing to it.
class Stream {
public:
    Stream()
    {
        if (pipe(fds_) != 0) throw std::runtime_error("no pipe");
        fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);
        reader_ = std::thread([fd = fds_[0]] {
            char buf[65536];
            while (read(fd, buf, sizeof buf) > 0) usleep(1000);
        });
        ctx_ = std::make_unique<qvx::driver::WorkerContext>(
            nullptr, 0, [fd = fds_[1]](char tag, const std::string& p) { qvx::driver::write_message(fd, tag, p); });
        sender_ = std::make_unique<BlockSender>(*ctx_);
    }
    ~Stream()
    {
        sender_.reset();
        ctx_.reset();
        close(fds_[1]);
        reader_.join();
        close(fds_[0]);
    }
    BlockSender& sender() { return *sender_; }

private:
    int fds_[2];
    std::thread reader_;
    std::unique_ptr<qvx::driver::WorkerContext> ctx_;
    std::unique_ptr<BlockSender> sender_;
};

OpenLoopFigures run(const std::vector<int64_t>& arrivals, int handles, int batch, Stream* stream = nullptr)
{
    InstantHandles h(handles);
    OpenLoopPlan plan;
    plan.rule = {batch, 0};
    plan.warmup = 0;
    plan.drain_ns = 1'000'000'000;
    QueueStats stats(arrivals, plan.rule, handles, 99);
    OpenLoop loop(arrivals, plan, h);
    BlockSender* sender = nullptr;
    if (stream != nullptr) {
        LoadPlan load;
        load.count = static_cast<long>(arrivals.size());
        load.rule = plan.rule;
        load.handles = handles;
        stream->sender().describe_load(load);
        sender = &stream->sender();
    }
    const OpenLoopEnd end = loop.run(stats, {}, sender);
    if (sender != nullptr) sender->load_end(end);
    return stats.finish(end.end_ns, end.dispatched, 0);
}

void BM_DispatchSaturated(benchmark::State& state)
{
    const std::vector<int64_t> at_once(100'000, 0);
    for (auto _ : state) benchmark::DoNotOptimize(run(at_once, static_cast<int>(state.range(0)), 1));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(at_once.size()));
}
BENCHMARK(BM_DispatchSaturated)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DispatchSaturatedStreamed(benchmark::State& state)
{
    const std::vector<int64_t> at_once(100'000, 0);
    Stream stream;
    for (auto _ : state) benchmark::DoNotOptimize(run(at_once, static_cast<int>(state.range(0)), 1, &stream));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(at_once.size()));
}
BENCHMARK(BM_DispatchSaturatedStreamed)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void at_10k(benchmark::State& state, Stream* stream)
{
    const Arrival kind = state.range(0) == 0 ? Arrival::constant : Arrival::poisson;
    const std::vector<int64_t> arrivals = arrival_times(10'000, 10'000, kind, 1);
    OpenLoopFigures f;
    for (auto _ : state) f = run(arrivals, 1, 1, stream);
    state.counters["dispatch_us_mean"] = f.dispatch_us;
    state.counters["dispatch_us_p50"] = f.dispatch_p50_us;
    state.counters["dispatch_us_p99"] = f.dispatch_p99_us;
    state.counters["latency_us_mean"] = f.latency_ms.mean * 1e3;
}

void BM_DispatchAt10k(benchmark::State& state) { at_10k(state, nullptr); }
BENCHMARK(BM_DispatchAt10k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_DispatchAt10kStreamed(benchmark::State& state)
{
    Stream stream;
    at_10k(state, &stream);
}
BENCHMARK(BM_DispatchAt10kStreamed)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
