// The open loop's arithmetic with simulated time: arrivals from a seed, the
// batching rule, the queue's figures, the threads' hand-over, and the search
// for the highest rate within a latency budget.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "budget.h"
#include "openloop.h"
#include "options.h"
#include "stream.h"
#include "worker.h"

namespace {

using namespace qvx::perf;

constexpr int64_t kMs = 1'000'000;

TEST(Arrivals, ConstantArrivalsAreEvenlySpacedFromZero)
{
    const std::vector<int64_t> t = arrival_times(400, 5, Arrival::constant, 7);
    EXPECT_EQ(t, (std::vector<int64_t>{0, 2'500'000, 5'000'000, 7'500'000, 10'000'000}));
}

TEST(Arrivals, PoissonArrivalsComeFromTheSeedWithExponentialGaps)
{
    const long n = 200'000;
    const std::vector<int64_t> a = arrival_times(1000, n, Arrival::poisson, 1);
    EXPECT_EQ(a, arrival_times(1000, n, Arrival::poisson, 1));
    EXPECT_NE(a, arrival_times(1000, n, Arrival::poisson, 2));
    ASSERT_TRUE(std::is_sorted(a.begin(), a.end()));
    EXPECT_GT(a[0], 0);  // the first one after a gap
    // Exponential gaps of mean 1 ms: mean 1 ms, standard deviation 1 ms, and
    // a share 1 - 1/e of them below the mean. Over 200 000 gaps the mean's
    // own error is 0.2%.
    std::vector<double> gaps;
    for (long k = 1; k < n; ++k) gaps.push_back(static_cast<double>(a[k] - a[k - 1]) / kMs);
    const double mean = std::accumulate(gaps.begin(), gaps.end(), 0.0) / gaps.size();
    double sq = 0;
    for (double g : gaps) sq += (g - mean) * (g - mean);
    const double sd = std::sqrt(sq / (gaps.size() - 1));
    const double below = std::count_if(gaps.begin(), gaps.end(), [&](double g) { return g < mean; }) /
                         static_cast<double>(gaps.size());
    EXPECT_NEAR(mean, 1.0, 0.01);
    EXPECT_NEAR(sd, 1.0, 0.02);
    EXPECT_NEAR(below, 1 - std::exp(-1.0), 0.01);
}

TEST(Dispatch, TheRuleTakesAFullBatchOrWhatWaitedLongEnough)
{
    const std::vector<int64_t> at{0, 1 * kMs, 2 * kMs, 3 * kMs, 10 * kMs};
    const long n = static_cast<long>(at.size());
    const DispatchRule four{4, 5 * kMs};
    const struct {
        long head, arrived;
        int64_t now;
        DispatchRule rule;
        long take;
        int64_t wake, ready;
    } cases[] = {
        {0, 4, 3 * kMs, four, 4, 0, 3 * kMs},          // full at the fourth arrival
        {0, 2, 1 * kMs, four, 0, 2 * kMs, 0},          // wait for the next arrival
        {4, 5, 10 * kMs, four, 0, 15 * kMs, 0},        // the last image waits out its delay
        {4, 5, 15 * kMs, four, 1, 0, 15 * kMs},        // and goes alone
        {0, 0, 0, four, 0, 0, 0},                      // nothing yet: the first arrival
        {0, 3, 2 * kMs, {4, 1 * kMs}, 3, 0, 1 * kMs},  // the oldest's deadline passed
        {0, 2, 1 * kMs, {4, 0}, 2, 0, 0},              // no delay: whatever waits
        {5, 5, 20 * kMs, four, 0, INT64_MAX, 0},       // all taken, none to come
    };
    for (const auto& c : cases) {
        const Decision d = decide(at.data(), n, c.head, c.arrived, c.now, c.rule);
        EXPECT_EQ(d.take, c.take) << c.head << " " << c.arrived << " " << c.now;
        EXPECT_EQ(c.take == 0 ? d.wake_ns : d.ready_ns, c.take == 0 ? c.wake : c.ready)
            << c.head << " " << c.arrived << " " << c.now;
    }
}

// A queue simulated with calls of a fixed time, and its figures.
struct Simulated {
    std::vector<BatchRecord> records;
    OpenLoopFigures f;
};

Simulated simulated(const std::vector<int64_t>& at, DispatchRule rule, int handles, int64_t service_ns)
{
    QueueStats stats(at, rule, handles, 99);
    Simulated s;
    s.records = simulate(at, rule, handles, [&](int) { return service_ns; }, &stats);
    const int64_t end = s.records.empty() ? 0 : s.records.back().end_ns;
    s.f = stats.finish(end, static_cast<long>(at.size()), 1000);
    return s;
}

TEST(QueueArithmetic, ImagesQueueBehindASlowHandle)
{
    // One image a millisecond, calls of 2 ms: image k starts at 2k ms and ends
    // at 2k + 2, so it waits k ms and takes k + 2 ms in all.
    const std::vector<int64_t> at = arrival_times(1000, 10, Arrival::constant, 0);
    const Simulated s = simulated(at, {1, 0}, 1, 2 * kMs);
    ASSERT_EQ(s.records.size(), 10u);
    for (size_t k = 0; k < 10; ++k) EXPECT_EQ(s.records[k].start_ns, static_cast<int64_t>(2 * k) * kMs);
    EXPECT_DOUBLE_EQ(s.f.latency_ms.mean, 4.5 + 2);
    EXPECT_DOUBLE_EQ(s.f.latency_ms.max, 11);
    EXPECT_DOUBLE_EQ(s.f.wait_ms.mean, 4.5);
    // At the last arrival (9 ms) images 0 .. 4 had started (at 0, 2, 4, 6, 8).
    EXPECT_EQ(s.f.backlog, 5);
    // Before image 4's call (8 ms): images 4 .. 8 waiting.
    EXPECT_EQ(s.f.max_queue, 5);
    // 10 images answered between 0 and 20 ms.
    EXPECT_DOUBLE_EQ(s.f.achieved_rate, 500);
    EXPECT_DOUBLE_EQ(s.f.dispatch_us, 0);
}

TEST(QueueArithmetic, BatchesFillOrLeaveAtTheDeadline)
{
    const std::vector<int64_t> at = arrival_times(1000, 12, Arrival::constant, 0);
    const struct {
        DispatchRule rule;
        int handles;
        int64_t service;
        double mean_batch, mean_latency, mean_wait;
    } cases[] = {
        // Batches of 4 leave at their fourth arrival and take 1 ms: the
        // images of a batch wait 3, 2, 1, 0 ms and take 1 ms more.
        {{4, 10 * kMs}, 1, 1 * kMs, 4, 2.5, 1.5},
        // The oldest may wait 1.5 ms: pairs leave 1.5 ms after their first.
        {{4, kMs * 3 / 2}, 1, 1 * kMs, 2, 2.0, 1.0},
        // Two handles of 1.5 ms calls keep up with one image a millisecond.
        {{1, 0}, 2, kMs * 3 / 2, 1, 1.5, 0},
        // One cannot: image k waits k / 2 ms.
        {{1, 0}, 1, kMs * 3 / 2, 1, 1.5 + 0.5 * 5.5, 0.5 * 5.5},
    };
    for (const auto& c : cases) {
        const Simulated s = simulated(at, c.rule, c.handles, c.service);
        EXPECT_DOUBLE_EQ(s.f.mean_batch, c.mean_batch) << c.rule.batch << " " << c.handles;
        EXPECT_NEAR(s.f.latency_ms.mean, c.mean_latency, 1e-9) << c.rule.batch << " " << c.handles;
        EXPECT_NEAR(s.f.wait_ms.mean, c.mean_wait, 1e-9) << c.rule.batch << " " << c.handles;
        EXPECT_EQ(s.f.answered, 12);
    }
}

TEST(QueueArithmetic, ImagesNotAnsweredCountWithTheirWaitAndFailedOnesApart)
{
    const std::vector<int64_t> at = arrival_times(1000, 6, Arrival::constant, 0);  // 0 .. 5 ms
    QueueStats stats(at, {2, 0}, 1, 50);
    // Images 0, 1 by a call from 1 to 2 ms; 2, 3 by a failed one from 3 to 4 ms.
    stats.add({0, 2, 0, 0, 1 * kMs, 1 * kMs, 2 * kMs});
    stats.add({2, 2, -3, 0, 3 * kMs, 3 * kMs, 4 * kMs});
    // The run ends at 7 ms with images 4 and 5 (due at 4 and 5 ms) waiting.
    const OpenLoopFigures f = stats.finish(7 * kMs, 4, 1000);
    EXPECT_EQ(f.offered, 6);
    EXPECT_EQ(f.answered, 2);
    EXPECT_EQ(f.failed, 2);
    EXPECT_EQ(f.failed_calls, 1);
    EXPECT_EQ(f.first_failed_status, -3);
    EXPECT_EQ(f.unanswered, 2);
    // Latencies 2, 1 (answered) and 3, 2 (waited until the end): p50 is 2.
    EXPECT_EQ(f.latency_ms.count, 4u);
    EXPECT_DOUBLE_EQ(f.latency_ms.mean, 2);
    EXPECT_DOUBLE_EQ(f.latency_at_ms, 2);
    EXPECT_EQ(f.max_queue, 2);
}

TEST(QueueArithmetic, TheDispatchersCostRunsFromWhenEachImageCouldHaveStarted)
{
    const std::vector<int64_t> at{0, 3 * kMs};
    QueueStats stats(at, {2, 0}, 1, 99);
    // The batch could have gone at 1 ms but started at 5: the first image
    // lost 4 ms, the second, due at 3 ms, only 2.
    stats.add({0, 2, 0, 0, 1 * kMs, 5 * kMs, 6 * kMs});
    const OpenLoopFigures f = stats.finish(6 * kMs, 2, 1000);
    EXPECT_DOUBLE_EQ(f.dispatch_us, 3000);
    EXPECT_DOUBLE_EQ(f.dispatch_max_us, 4000);  // per call
}

TEST(QueueArithmetic, TheBacklogRuleTellsAGrowingQueueFromAStableOne)
{
    const struct {
        long backlog, offered;
        int batch, handles;
        bool kept_up;
    } cases[] = {
        {10, 100, 1, 1, true},       // the floor of 10 images
        {11, 100, 1, 1, false},
        {500, 10000, 1, 1, true},    // 5% of the images offered
        {501, 10000, 1, 1, false},
        {64, 100, 8, 4, true},       // two full batches per handle
        {65, 100, 8, 4, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(keeps_up(c.backlog, c.offered, c.batch, c.handles), c.kept_up) << c.backlog << " " << c.offered;

    // A library at 1000 images/s offered 1200 for 5 s: the backlog grows to
    // about 1000 images and the run says so; offered 800, it keeps up.
    const auto kept_up = [](double rate) {
        const std::vector<int64_t> at = arrival_times(rate, static_cast<long>(rate * 5), Arrival::poisson, 3);
        return simulated(at, {1, 0}, 1, 1 * kMs).f;
    };
    const OpenLoopFigures over = kept_up(1200), under = kept_up(800);
    EXPECT_FALSE(over.kept_up);
    EXPECT_NEAR(over.backlog, 1000, 200);
    EXPECT_GE(over.max_queue, over.backlog);
    EXPECT_TRUE(under.kept_up);
}

TEST(QueueArithmetic, SimulatedPoissonLoadMatchesTheMD1Queue)
{
    // The simulation itself, against 1 + rho / (2 (1 - rho)) ms for calls of
    // 1 ms: a check that latency counts the queue as theory does.
    for (double rho : {0.5, 0.8}) {
        const std::vector<int64_t> at = arrival_times(rho * 1000, 400'000, Arrival::poisson, 11);
        const OpenLoopFigures f = simulated(at, {1, 0}, 1, 1 * kMs).f;
        const double expected = 1 + rho / (2 * (1 - rho));
        EXPECT_NEAR(f.latency_ms.mean / expected, 1, 0.03) << rho;
    }
}

// Handles that count their calls and spend no time: the threads' bookkeeping.
class CountingHandles : public OpenLoopHandles {
public:
    CountingHandles(int handles, int batch) : handles_(handles), batch_(batch) {}
    int count() const override { return handles_; }
    int batch() const override { return batch_; }
    int warm_up(int, long) override { return warmups_.fetch_add(1), 0; }
    int call(int, int images, long) override
    {
        images_.fetch_add(images);
        return 0;
    }
    long images() const { return images_.load(); }
    int warmups() const { return warmups_.load(); }

private:
    int handles_, batch_;
    std::atomic<long> images_{0};
    std::atomic<int> warmups_{0};
};

TEST(OpenLoopThreads, EveryImageIsAnsweredOnceInOrderWithinTheRule)
{
    for (int handles : {1, 3}) {
        const std::vector<int64_t> at = arrival_times(20'000, 4000, Arrival::poisson, 5);
        CountingHandles h(handles, 8);
        OpenLoopPlan plan;
        plan.rule = {8, 200'000};
        plan.warmup = 2;
        plan.drain_ns = 1'000'000'000;
        QueueStats stats(at, plan.rule, handles, 99);
        OpenLoop loop(at, plan, h);
        const OpenLoopEnd end = loop.run(stats, {});
        EXPECT_TRUE(end.failure.empty()) << end.failure;
        EXPECT_EQ(end.dispatched, 4000);
        EXPECT_EQ(h.images(), 4000);
        EXPECT_EQ(h.warmups(), 2 * handles);
        EXPECT_EQ(end.warmup_ms.size(), static_cast<size_t>(2 * handles));
        const OpenLoopFigures f = stats.finish(end.end_ns, end.dispatched, 20'000);
        EXPECT_EQ(f.answered, 4000);
        EXPECT_EQ(f.unanswered, 0);
        EXPECT_GE(f.mean_batch, 1);
        EXPECT_LE(f.mean_batch, 8);
        // No image's call starts before it arrived.
        EXPECT_GE(f.wait_ms.min, 0) << handles;
    }
}

// Handles whose calls take at least 1 ms.
class SlowHandles : public CountingHandles {
public:
    SlowHandles() : CountingHandles(1, 1) {}
    int call(int h, int images, long call) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return CountingHandles::call(h, images, call);
    }
};

TEST(OpenLoopThreads, QueueingBehindTheLibrarysOwnCallsIsNotTheDispatchersCost)
{
    // 20 images at once, calls of at least 1 ms: image k could not start
    // before the k calls ahead of it ended, so at least k ms of its wait
    // is the library's, and the dispatcher's cost is what is left.
    const std::vector<int64_t> at_once(20, 0);
    SlowHandles h;
    OpenLoopPlan plan;
    plan.warmup = 0;
    plan.drain_ns = 10'000'000'000;
    QueueStats stats(at_once, plan.rule, 1, 99);
    OpenLoop loop(at_once, plan, h);
    const OpenLoopEnd end = loop.run(stats, {});
    const OpenLoopFigures f = stats.finish(end.end_ns, end.dispatched, 0);
    ASSERT_EQ(f.answered, 20);
    EXPECT_GE(f.wait_ms.mean - f.dispatch_us / 1e3, 9.5 - 1e-9);
}

TEST(OpenLoopThreads, AStopEndsTheRunWithTheRestUnanswered)
{
    const std::vector<int64_t> at = arrival_times(1000, 100'000, Arrival::constant, 0);  // 100 s of load
    CountingHandles h(2, 1);
    OpenLoopPlan plan;
    QueueStats stats(at, plan.rule, 2, 99);
    OpenLoop loop(at, plan, h);
    long seen = 0;
    const OpenLoopEnd end = loop.run(stats, [&](long answered, double elapsed) {
        seen = answered;
        if (elapsed > 0.2) loop.request_stop();
    });
    EXPECT_TRUE(end.stopped);
    EXPECT_LT(end.dispatched, 2000);
    const OpenLoopFigures f = stats.finish(end.end_ns, end.dispatched, 1000);
    EXPECT_LT(f.offered, 2000);
    EXPECT_EQ(f.answered + f.unanswered, f.offered);
    EXPECT_GT(seen, 0);
}

// A model of a library with a known capacity: calls of 1 ms, one handle,
// batch 1, constant arrivals, so up to 1000 images/s every image takes 1 ms
// and beyond it the queue grows.
OpenLoopFigures model_step(double rate)
{
    const long n = std::max(min_step_images(99), static_cast<long>(rate * 2));
    const std::vector<int64_t> at = arrival_times(rate, n, Arrival::constant, 0);
    return simulated(at, {1, 0}, 1, 1 * kMs).f;
}

// A load's messages as the worker sends them, taken by the tool's side.
struct StreamedLoad {
    Options options;
    std::vector<std::pair<char, std::string>> sent;
    qvx::driver::WorkerContext ctx{nullptr, 0, [this](char tag, const std::string& p) { sent.emplace_back(tag, p); }};
    BlockSender sender{ctx};
    ReceivedRun::Load& received()
    {
        options.open.rate = 1000;
        run = std::make_unique<ReceivedRun>(options);
        for (const auto& [tag, payload] : sent) EXPECT_TRUE(run->receive(tag, payload)) << tag;
        EXPECT_EQ(run->loads().size(), 1u);
        return *run->loads().front();
    }
    std::unique_ptr<ReceivedRun> run;
};

TEST(StreamedLoads, TheToolsSideGetsTheWorkersFiguresOrWhatWasSentBeforeItDied)
{
    LoadPlan plan;
    plan.rate = 1000;
    plan.count = 6;  // due at 0 .. 5 ms
    plan.arrival = Arrival::constant;
    plan.rule = {2, 0};
    plan.handles = 2;
    plan.percentile = 50;
    const std::vector<int64_t> at = plan.arrivals();
    // Images 0-1 on handle 0 from 1 to 2 ms, 2-3 on handle 1 from 3 to 4
    // ms, 4-5 on handle 0 from 5 to 6 ms.
    const BatchRecord r0{0, 2, 0, 0, 1 * kMs, 1 * kMs, 2 * kMs}, r1{2, 2, 0, 1, 3 * kMs, 3 * kMs, 4 * kMs},
        r2{4, 2, 0, 0, 5 * kMs, 5 * kMs, 6 * kMs};

    // The load ended: the same figures as the worker's own statistics.
    {
        StreamedLoad s;
        s.sender.describe_load(plan);
        s.sender.warmed_up({0.25, 0.5});
        s.sender.records(&r0, 1, 2 * kMs);
        const BatchRecord later[] = {r1, r2};
        s.sender.records(later, 2, 7 * kMs);
        OpenLoopEnd end;
        end.end_ns = 7 * kMs;
        end.dispatched = 6;
        end.max_queue = 3;
        s.sender.load_end(end);
        QueueStats own(at, plan.rule, plan.handles, plan.percentile);
        for (const BatchRecord& r : {r0, r1, r2}) own.add(r);
        own.saw_queue(3);
        const OpenLoopFigures want = own.finish(7 * kMs, 6, 1000);
        const ReceivedRun::Load& l = s.received();
        ASSERT_TRUE(l.ended);
        EXPECT_EQ(l.warmup_ms, (std::vector<double>{0.25, 0.5}));
        EXPECT_EQ(l.figures.answered, 6);
        EXPECT_EQ(l.figures.unanswered, 0);
        EXPECT_EQ(l.figures.max_queue, 3);
        EXPECT_EQ(l.figures.latency_ms.mean, want.latency_ms.mean);
        EXPECT_EQ(l.figures.dispatch_us, want.dispatch_us);
        EXPECT_EQ(l.end_ns, 7 * kMs);
    }
    // The worker died with r1 never sent (its call in progress): images 2
    // and 3 are unanswered, with their wait until the last clock received
    // (6.5 ms), and the queue is the longest seen at a call's start.
    {
        StreamedLoad s;
        s.sender.describe_load(plan);
        const BatchRecord sent[] = {r0, r2};
        s.sender.records(sent, 2, 6'500'000);
        ReceivedRun::Load& l = s.received();
        ASSERT_FALSE(l.ended);
        l.finish();
        EXPECT_EQ(l.figures.offered, 6);
        EXPECT_EQ(l.figures.answered, 4);
        EXPECT_EQ(l.figures.unanswered, 2);
        EXPECT_EQ(l.figures.calls, 2);
        // Latencies 2, 1, 2, 1 ms answered; 4.5 and 3.5 ms waited.
        EXPECT_EQ(l.figures.latency_ms.count, 6u);
        EXPECT_NEAR(l.figures.latency_ms.mean, 14.0 / 6, 1e-9);
        EXPECT_NEAR(l.figures.latency_ms.max, 4.5, 1e-9);
        // Two waiting at each call's start: 0 and 1 at 1 ms, 4 and 5 at 5 ms.
        EXPECT_EQ(l.figures.max_queue, 2);
        EXPECT_EQ(l.end_ns, 6'500'000);
    }
}

TEST(BudgetSearch, FindsTheKnownCapacityFromBelowAndAbove)
{
    for (double start : {100.0, 5000.0}) {
        const BudgetSearch s = search_budget(start, 5.0, model_step);
        ASSERT_GE(s.best, 0) << start;
        const double best = s.steps[static_cast<size_t>(s.best)].rate;
        EXPECT_LE(best, 1000) << start;
        EXPECT_GE(best, 1000 / (1 + kTolerance)) << start;
        // Doubling (or halving) first, then bisection within the bracket.
        EXPECT_EQ(s.steps[0].rate, start);
        EXPECT_EQ(s.steps[1].rate, start == 100 ? 200 : 2500);
        EXPECT_LE(s.steps.size(), static_cast<size_t>(kMaxSteps));
    }
}

TEST(BudgetSearch, ABudgetBelowOneCallIsMetByNoRate)
{
    // The first step's calls take 1 ms, over the budget: halving stops there.
    const BudgetSearch s = search_budget(1000, 0.5, model_step);
    EXPECT_EQ(s.best, -1);
    EXPECT_EQ(s.steps.size(), 1u);
    // A budget above the call but below what any rate reaches halves to the end.
    const BudgetSearch never = search_budget(1000, 1.5, [](double rate) {
        OpenLoopFigures f = model_step(rate);
        f.latency_at_ms = 2;
        return f;
    });
    EXPECT_EQ(never.best, -1);
    EXPECT_EQ(never.steps.size(), static_cast<size_t>(kMaxHalvings + 1));
    // Nor below the lowest rate allowed: 1000, 500, 250, 125.
    const BudgetSearch floor = search_budget(1000, 1.5, [](double rate) {
        OpenLoopFigures f = model_step(rate);
        f.latency_at_ms = 2;
        return f;
    }, {}, 100);
    EXPECT_EQ(floor.steps.size(), 4u);
}

TEST(BudgetSearch, StepsAreLongEnoughForTheirPercentile)
{
    EXPECT_EQ(min_step_images(99), 2000);
    EXPECT_EQ(min_step_images(50), 40);
    EXPECT_EQ(min_step_images(99.9), 20000);
    EXPECT_EQ(min_step_images(90), 200);
}

}  // namespace
