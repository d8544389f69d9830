// The cost qvx_perf adds to each call it times, measured with a library
// whose calls return at once:
//   qvx_perf_bench [--benchmark_filter=...]
// BM_PerfTimedCall runs qvx_perf's timing loop; BM_HarnessTimedCall the same
// work shaped as qvx_test's loop (clock pair, whole microseconds, append).
// Per benchmark: the time per call (the loop's whole overhead), and
// measured_median_ns, the median of what the loop itself recorded for the
// instant call: the span between its two clock readings. clock_res_ns is the
// resolution clock_getres reports for the monotonic clock.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>

#include "error.h"
#include "images.h"
#include "library.h"
#include "procfs.h"
#include "runner.h"
#include "slots.h"
#include "stream.h"
#include "watch.h"
#include "worker.h"

namespace {

using namespace qvx;

constexpr long kCalls = 1000;  // calls per benchmark iteration

struct Fixture {
    std::unique_ptr<driver::Library> lib;
    driver::Handle handle;
    std::unique_ptr<perf::Slots> batch;

    Fixture()
    {
        try {
            lib = driver::Library::open(QVX_INSTANT_LIB);
            cv::Mat img;
            std::string error;
            if (handle.init(*lib, driver::InitSettings()) != 0 ||
                !driver::decode_image(driver::committed_image_path(), img, error))
                throw driver::Error("set-up failed: " + error);
            batch = std::make_unique<perf::Slots>(std::vector<cv::Mat>{img}, 20);
        } catch (const driver::Error& e) {
            std::fprintf(stderr, "qvx_perf_bench: %s\n", e.what());
            std::exit(1);
        }
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

void set_counters(benchmark::State& state, std::vector<double> measured_ns)
{
    std::nth_element(measured_ns.begin(), measured_ns.begin() + measured_ns.size() / 2, measured_ns.end());
    state.counters["measured_median_ns"] = measured_ns[measured_ns.size() / 2];
    timespec res{};
    clock_getres(CLOCK_MONOTONIC, &res);
    state.counters["clock_res_ns"] = static_cast<double>(res.tv_sec * 1000000000L + res.tv_nsec);
    state.SetItemsProcessed(state.iterations() * kCalls);
}

void BM_PerfTimedCall(benchmark::State& state)
{
    Fixture& f = fixture();
    std::vector<perf::CallRecord> out(kCalls);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        perf::time_calls(f.lib->calls(), f.handle.get(), *f.batch, 0, kCalls, 0, false, start, out.data(), nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    std::vector<double> ns;
    for (const perf::CallRecord& r : out) ns.push_back(static_cast<double>(r.duration_ns));
    set_counters(state, ns);
}
BENCHMARK(BM_PerfTimedCall);

// The same timing loop in blocks of 10 calls, each block then sent on as a
// worker sends it to qvx_perf's own process (one write to a pipe, read by
// another thread here): what streaming the records costs per call, beside
// BM_PerfTimedCall's time per call. Its measured_median_ns should equal
// BM_PerfTimedCall's: the send lies outside the timed span.
void BM_PerfTimedCallStreamed(benchmark::State& state)
{
    Fixture& f = fixture();
    constexpr long kBlock = 10;
    std::vector<perf::CallRecord> out(kCalls);
    int fds[2];
    if (pipe(fds) != 0) {
        state.SkipWithError("no pipe");
        return;
    }
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    std::thread reader([fd = fds[0]] {
        char buf[65536];
        // As the tool's process reads: a pause after each read, so that
        // messages pile up rather than wake it one by one.
        while (read(fd, buf, sizeof buf) > 0) usleep(1000);
    });
    {
        driver::CallMark mark;
        driver::WorkerContext ctx(&mark, 1, [fd = fds[1]](char tag, const std::string& p) {
            driver::write_message(fd, tag, p);
        });
        perf::BlockSender sender(ctx);
        const auto start = std::chrono::steady_clock::now();
        for (auto _ : state) {
            for (long b = 0; b < kCalls; b += kBlock) {
                perf::time_calls(f.lib->calls(), f.handle.get(), *f.batch, b, kBlock, 0, false, start, out.data() + b,
                                 nullptr);
                sender.block(0, out.data() + b, kBlock);
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    close(fds[1]);
    reader.join();
    close(fds[0]);
    std::vector<double> ns;
    for (const perf::CallRecord& r : out) ns.push_back(static_cast<double>(r.duration_ns));
    set_counters(state, ns);
}
BENCHMARK(BM_PerfTimedCallStreamed);

int64_t whole_us(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

void BM_HarnessTimedCall(benchmark::State& state)
{
    Fixture& f = fixture();
    const driver::Calls& calls = f.lib->calls();
    std::vector<double> costs;
    costs.reserve(kCalls);
    for (auto _ : state) {
        costs.clear();
        for (long i = 0; i < kCalls; ++i) {
            const auto t1 = std::chrono::steady_clock::now();
            calls.batch(f.handle.get(), f.batch->images(0), f.batch->batch(), f.batch->results());
            const auto t2 = std::chrono::steady_clock::now();
            costs.push_back((whole_us(t2) - whole_us(t1)) / 1000.0);
        }
        benchmark::DoNotOptimize(costs.data());
    }
    for (double& c : costs) c *= 1e6;  // ms to ns
    set_counters(state, costs);
}
BENCHMARK(BM_HarnessTimedCall);

// qvx_perf's timing loop with the health watch on: a sampler of this process
// every second, each call handed to the watch, answers checked every 60 s.
// Its measured_median_ns beside BM_PerfTimedCall's says whether watching
// costs the timed span anything; its time per call, what the loop pays.
void BM_PerfTimedCallWatched(benchmark::State& state)
{
    Fixture& f = fixture();
    std::vector<perf::CallRecord> out(kCalls);
    perf::Watcher sampler(0, 1.0, 1);
    perf::CallWatch watch(&sampler, 1, 1, std::vector<std::string>(20, "RC_75547.jpg"), 60.0);
    sampler.start();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        perf::time_calls(f.lib->calls(), f.handle.get(), *f.batch, 0, kCalls, 0, false, start, out.data(), nullptr,
                         &watch, 0);
        benchmark::DoNotOptimize(out.data());
    }
    sampler.stop();
    std::vector<double> ns;
    for (const perf::CallRecord& r : out) ns.push_back(static_cast<double>(r.duration_ns));
    set_counters(state, ns);
}
BENCHMARK(BM_PerfTimedCallWatched);

// One reading of /proc for the sampler: status file and descriptor listing.
void BM_WatchProcReading(benchmark::State& state)
{
    driver::ProcessUsage u;
    std::string error;
    for (auto _ : state) benchmark::DoNotOptimize(driver::read_process_usage(0, u, error));
}
BENCHMARK(BM_WatchProcReading);

// The verdicts at the end of a run from a full series (1024 samples: the
// Theil-Sen fits are quadratic in it) with a 10 000-round bootstrap.
void BM_WatchAssess(benchmark::State& state)
{
    perf::Series series;
    for (int i = 0; i < 1024; ++i) {
        perf::Sample s;
        s.t_s = i;
        s.rss_bytes = 5e7 + 4096.0 * (i % 7);
        s.threads = 4;
        s.fds = 6;
        s.latency_ms = 1.0 + 0.001 * (i % 13);
        s.calls = 100;
        series.push(s);
    }
    for (auto _ : state) benchmark::DoNotOptimize(perf::assess(series, 1.0, nullptr, {}).memory.per_hour.slope);
}
BENCHMARK(BM_WatchAssess)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
