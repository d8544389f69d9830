// The health watch of long runs: the robust trend, the verdict rules, the
// bounded series, the answer check, /proc sampling, and the unhealthy double
// seen through them.
#include <fcntl.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "images.h"
#include "library.h"
#include "procfs.h"
#include "trend.h"
#include "watch.h"
#include "watch_options.h"

namespace {

using namespace qvx;
using namespace qvx::perf;
using driver::Trend;

const double kInf = std::numeric_limits<double>::infinity();

std::vector<double> counting(size_t n)
{
    std::vector<double> t(n);
    for (size_t i = 0; i < n; ++i) t[i] = static_cast<double>(i);
    return t;
}

// ---- Theil-Sen ------------------------------------------------------------------

// Hand-worked fits of ten points at x = 0 .. 9, where N = 45 slopes and
// sigma^2 = 10 * 9 * 25 / 18 = 125 without ties.
TEST(Trend, TheilSenSlopeAndRankInterval)
{
    const std::vector<double> x = counting(10);
    struct Case {
        const char* what;
        std::vector<double> y;
        double slope, low, high;
    } cases[] = {
        // Slopes of y = x^2 are i + j: C = 1.96 * sqrt(125) = 21.9, M = round(11.5) = 12;
        // the 23rd, 12th and 34th smallest of the sums are 9, 6 and 12.
        {"square", {0, 1, 4, 9, 16, 25, 36, 49, 64, 81}, 9, 6, 12},
        // A line: every slope 3.
        {"line", {2, 5, 8, 11, 14, 17, 20, 23, 26, 29}, 3, 3, 3},
        // One step from 0 to 1 between x = 4 and 5: 20 zero slopes, 25 slopes
        // 1/d. Ties in y (two groups of 5) take 2 * 300 / 18 off sigma^2, so
        // C = 1.96 * sqrt(91.67) = 18.8 and M = round(13.1) = 13: from the
        // 13th smallest (0) to the 33rd (1/5); the median, 23rd, is 1/8.
        {"step", {0, 0, 0, 0, 0, 1, 1, 1, 1, 1}, 0.125, 0, 0.2},
        // The step between x = 2 and 3: 24 zero slopes, 21 of 1/d. Ties of 3
        // and 7 take (66 + 798) / 18 = 48 off, C = 1.96 * sqrt(77) = 17.2,
        // M = round(13.9) = 14: up to the 32nd smallest, 1/6 (1/5 without
        // the ties' share).
        {"early step", {0, 0, 0, 1, 1, 1, 1, 1, 1, 1}, 0, 0, 1.0 / 6},
        {"constant", std::vector<double>(10, 7), 0, 0, 0},
    };
    for (const Case& c : cases) {
        const Trend t = driver::theil_sen(x, c.y);
        EXPECT_DOUBLE_EQ(t.slope, c.slope) << c.what;
        EXPECT_DOUBLE_EQ(t.low, c.low) << c.what;
        EXPECT_DOUBLE_EQ(t.high, c.high) << c.what;
        EXPECT_EQ(t.points, 10u);
    }
}

TEST(Trend, ShortSeriesAreUnboundedAndBadInputIsRefused)
{
    // Three points: N = 3, C = 1.96 * sqrt(3 * 2 * 11 / 18) = 3.75, M = round(-0.4) < 1.
    const Trend three = driver::theil_sen({0, 1, 2}, {0, 1, 2});
    EXPECT_DOUBLE_EQ(three.slope, 1);
    EXPECT_EQ(three.low, -kInf);
    EXPECT_EQ(three.high, kInf);
    const Trend one = driver::theil_sen({0}, {5});
    EXPECT_EQ(one.slope, 0);
    EXPECT_EQ(one.high, kInf);
    EXPECT_THROW(driver::theil_sen({0, 1}, {0}), driver::Error);
    EXPECT_THROW(driver::theil_sen({0, 1}, {0, 1}, 1.0), driver::Error);
    EXPECT_NEAR(driver::normal_quantile(0.975), 1.959964, 1e-6);
    EXPECT_NEAR(driver::normal_quantile(0.5), 0, 1e-12);
}

// ---- Verdict rules --------------------------------------------------------------

TEST(Verdicts, GrowthAgainstTolerance)
{
    struct Case {
        double low, high;
        Growth want;
    } cases[] = {
        {2, 5, Growth::grows},          {1.0001, 1.5, Growth::grows},
        {1, 2, Growth::inconclusive},   // low at the tolerance: not surely above it
        {-5, -2, Growth::falls},        {-0.5, 0.5, Growth::flat},
        {0, 0, Growth::flat},           {-1, 1, Growth::flat},
        {-0.5, 3, Growth::inconclusive},  // holds 0, but also growth that matters
        {0.5, 3, Growth::inconclusive}, {-kInf, kInf, Growth::inconclusive},
    };
    for (const Case& c : cases) {
        Trend t;
        t.low = c.low;
        t.high = c.high;
        EXPECT_EQ(growth_verdict(t, 1.0), c.want) << c.low << " .. " << c.high;
    }
}

TEST(Verdicts, DriftNeedsTheRatioAndATrend)
{
    struct Case {
        double low, high, trend_low, trend_high;
        Drift want;
    } cases[] = {
        {1.10, 1.20, 0.1, 0.3, Drift::slower},
        {1.10, 1.20, -0.1, 0.3, Drift::inconclusive},  // slower at the end only: no steady rise
        {0.80, 0.90, -0.3, -0.1, Drift::faster},
        {0.80, 0.90, -0.3, 0.1, Drift::inconclusive},
        {0.98, 1.03, -0.1, 0.1, Drift::none},
        {0.95, 1.05, 0.1, 0.2, Drift::none},           // within 5% however the trend goes
        {0.90, 1.10, -0.1, 0.1, Drift::inconclusive},  // too wide to tell
        {1.02, 1.08, 0.1, 0.2, Drift::inconclusive},
    };
    for (const Case& c : cases) {
        driver::RatioInterval r;
        r.low = c.low;
        r.high = c.high;
        Trend t;
        t.low = c.trend_low;
        t.high = c.trend_high;
        EXPECT_EQ(drift_verdict(r, t, 5.0), c.want) << c.low << " .. " << c.high;
    }
}

// ---- Series and latency windows -------------------------------------------------

Sample at(double t, double rss, double latency = 1, long calls = 1)
{
    Sample s;
    s.t_s = t;
    s.rss_bytes = rss;
    s.threads = 3;
    s.fds = 4;
    s.latency_ms = latency;
    s.calls = calls;
    return s;
}

TEST(Series, MergesPairsWhenFullAndKeepsRawExtremes)
{
    Series s(4);
    for (int i = 0; i < 6; ++i) s.push(at(i, 10.0 * i));
    // 0..3 fill it; at 4 the pairs merge (t 0.5 and 2.5), then 4 and 5 make one.
    ASSERT_EQ(s.samples().size(), 3u);
    EXPECT_EQ(s.merged(), 2);
    const double t[] = {0.5, 2.5, 4.5}, rss[] = {5, 25, 45};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_DOUBLE_EQ(s.samples()[i].t_s, t[i]);
        EXPECT_DOUBLE_EQ(s.samples()[i].rss_bytes, rss[i]);
        EXPECT_EQ(s.samples()[i].calls, 2);
    }
    EXPECT_EQ(s.extremes().samples, 6);
    EXPECT_DOUBLE_EQ(s.extremes().first.rss_bytes, 0);
    EXPECT_DOUBLE_EQ(s.extremes().last.rss_bytes, 50);
    EXPECT_DOUBLE_EQ(s.extremes().peak_rss, 50);
}

TEST(Series, MergedLatencyIsWeightedByCalls)
{
    struct Case {
        Sample a, b;
        double want;
    } cases[] = {
        {at(0, 0, 1, 1), at(1, 0, 4, 3), 3.25},
        {at(0, 0, std::nan(""), 0), at(1, 0, 2, 5), 2},
        {at(0, 0, 2, 5), at(1, 0, std::nan(""), 0), 2},
    };
    for (const Case& c : cases) {
        Series s(2);
        s.push(c.a);
        s.push(c.b);
        s.push(at(2, 0));  // full: merges the first two
        ASSERT_EQ(s.merged(), 2);
        EXPECT_DOUBLE_EQ(s.samples()[0].latency_ms, c.want);
    }
}

TEST(LatencyWindow, MedianWithinHalfABucket)
{
    LatencyWindow w;
    EXPECT_TRUE(std::isnan(w.median_ms()));
    for (int i = 0; i < 3; ++i) w.add(1'000'000);
    for (int i = 0; i < 2; ++i) w.add(2'000'000);
    EXPECT_EQ(w.count(), 5);
    EXPECT_NEAR(w.median_ms(), 1.0, 0.005);
    for (int i = 0; i < 2; ++i) w.add(2'000'000);  // now 3 of 7 at 1 ms, 4 at 2 ms
    EXPECT_NEAR(w.median_ms(), 2.0, 0.01);
    LatencyWindow other;
    other.add(50);
    w.merge_from(other);
    EXPECT_EQ(w.count(), 8);
    w.clear();
    EXPECT_EQ(w.count(), 0);
}

// ---- Assessment of whole series --------------------------------------------------

// 100 samples a second apart from t = 0; fits use t >= 9.9 (90 of them).
Series series_of(double rss_per_s, double threads_per_s, double latency_per_s)
{
    Series s;
    for (int i = 0; i < 100; ++i) {
        Sample x = at(i, 50e6 + rss_per_s * i, 1.0 + latency_per_s * i, 100);
        x.threads = 3 + std::floor(threads_per_s * i);
        x.fds = 6;
        s.push(x);
    }
    return s;
}

TEST(Assess, VerdictsOfMadeSeries)
{
    struct Case {
        const char* what;
        double rss_per_s, threads_per_s, latency_per_s;
        const char *memory, *threads, *drift;
    } cases[] = {
        {"healthy", 0, 0, 0, "flat", "flat", "no drift"},
        // 1000 B/s is 3.6 MB an hour.
        {"leak", 1000, 0, 0, "grows about 3.6 MB/hour", "flat", "no drift"},
        {"shrinks", -1000, 0, 0, "falls about 3.6 MB/hour", "flat", "no drift"},
        // One more thread a second: 3600 an hour.
        {"threads", 0, 1, 0, "flat", "grows about 3.6e+03 an hour", "no drift"},
        // 1 + 0.01 t ms: the first tenth (t = 0..9) has median 1.045 ms, the
        // last (t = 90..99) 1.945 ms: x1.8612.
        {"slowdown", 0, 0, 0.01, "flat", "flat", "slower by 86.1%"},
    };
    for (const Case& c : cases) {
        const HealthReport h = assess(series_of(c.rss_per_s, c.threads_per_s, c.latency_per_s), 1.0, nullptr, {});
        EXPECT_EQ(growth_text(h.memory, true), c.memory) << c.what;
        EXPECT_EQ(growth_text(h.threads, false), c.threads) << c.what;
        EXPECT_EQ(growth_text(h.fds, false), "flat") << c.what;
        EXPECT_EQ(drift_text(h.drift), c.drift) << c.what;
        EXPECT_EQ(h.samples, 100);
        EXPECT_DOUBLE_EQ(h.warmup_s, 9.9);
        EXPECT_EQ(leaks(h), std::string(c.memory).rfind("grows", 0) == 0 || std::string(c.threads).rfind("grows", 0) == 0)
            << c.what;
        EXPECT_EQ(drifts(h), std::string(c.drift).rfind("slower", 0) == 0) << c.what;
    }
    const HealthReport slow = assess(series_of(0, 0, 0.01), 1.0, nullptr, {});
    EXPECT_NEAR(slow.drift.first_ms, 1.045, 1e-12);
    EXPECT_NEAR(slow.drift.last_ms, 1.945, 1e-12);
    EXPECT_EQ(slow.drift.first_n, 10u);
    EXPECT_EQ(slow.drift.last_n, 10u);
    EXPECT_DOUBLE_EQ(slow.memory.start, 50e6);
}

TEST(Assess, AWarmUpThatHoldsIsNoLeak)
{
    // 10 kB/s until t = 60, then flat: the fit from t = 9.9 on is mostly
    // rising pairs (a whole-window slope far over 1 MB an hour), but its
    // second half (t >= 55) holds. The same rise kept up to the end grows.
    struct Case {
        double rise_until_s;
        Growth want;
    } cases[] = {{60, Growth::inconclusive}, {100, Growth::grows}};
    for (const Case& c : cases) {
        Series s;
        for (int i = 0; i < 100; ++i) s.push(at(i, 50e6 + 1e4 * std::min<double>(i, c.rise_until_s)));
        const HealthReport h = assess(s, 1.0, nullptr, {});
        EXPECT_GT(h.memory.per_hour.slope, 1e6) << c.rise_until_s;
        EXPECT_EQ(h.memory.verdict, c.want) << c.rise_until_s;
        EXPECT_EQ(leaks(h), c.want == Growth::grows) << c.rise_until_s;
    }
}

TEST(Assess, ShortRunsAreInconclusive)
{
    Series s;
    for (int i = 0; i < 8; ++i) s.push(at(i, 1e6 + 1e5 * i));
    const HealthReport h = assess(s, 1.0, nullptr, {});
    EXPECT_EQ(h.memory.verdict, Growth::inconclusive);  // 7 samples after warm-up, 10 needed
    EXPECT_NE(h.memory.reason.find("only 7 samples"), std::string::npos) << h.memory.reason;
    EXPECT_EQ(h.drift.verdict, Drift::inconclusive);    // 1 sample in each tenth, 5 needed
    EXPECT_FALSE(leaks(h));
}

// ---- Answers ---------------------------------------------------------------------

TEST(AnswerCheck, DueEveryPeriodFromTheStart)
{
    AnswerCheck a({"a.jpg"}, 60);
    struct Step {
        double t;
        bool due;
    } steps[] = {{0, true}, {30, false}, {60, true}, {61, false}, {200, true}, {239, false}, {240, true}};
    for (const Step& s : steps) EXPECT_EQ(a.due(s.t), s.due) << s.t;
    EXPECT_THROW(AnswerCheck({"a.jpg"}, 0), driver::Error);
}

TEST(AnswerCheck, FirstDifferenceNamesCallImageAndField)
{
    std::vector<qvx_analysis_result> ref(2);
    for (auto& r : ref) std::memset(static_cast<void*>(&r), 0, sizeof r);
    struct Case {
        int slot;
        size_t byte;  // offset in that result
        const char* field;
    } cases[] = {
        {1, 5 * 8, "results[1].res_objs[5].res_index"},
        {0, 3 * 8 + 6, "results[0].res_objs[3].res_prob"},
        {1, 112 + 4 * 7 + 3, "results[1].feature[7]"},
    };
    AnswerCheck a({"a.jpg", "b.jpg"}, 1);
    EXPECT_TRUE(a.check(1, ref.data()));  // the reference
    EXPECT_TRUE(a.check(2, ref.data()));
    long call = 10;
    for (const Case& c : cases) {
        std::vector<qvx_analysis_result> got = ref;
        reinterpret_cast<unsigned char*>(&got[static_cast<size_t>(c.slot)])[c.byte] ^= 1;
        EXPECT_FALSE(a.check(call, got.data())) << c.field;
        const AnswerDifference& d = a.differences().back();
        EXPECT_EQ(d.call, call);
        EXPECT_EQ(d.slot, c.slot);
        EXPECT_EQ(d.image, c.slot == 0 ? "a.jpg" : "b.jpg");
        EXPECT_EQ(d.field, c.field);
        ++call;
    }
    EXPECT_EQ(a.checks(), 4);
    EXPECT_EQ(a.differing(), 3);

    // Differences past the first kKept are counted, not kept.
    std::vector<qvx_analysis_result> other = ref;
    other[0].res_objs[0].res_index = 1;
    for (int i = 0; i < 12; ++i) a.check(100 + i, other.data());
    EXPECT_EQ(a.differing(), 15);
    EXPECT_EQ(a.differences().size(), AnswerCheck::kKept);
}

TEST(CallWatch, ChecksEachThreadAndLibraryOnItsOwn)
{
    std::vector<qvx_analysis_result> same(1), changed(1);
    std::memset(static_cast<void*>(same.data()), 0, sizeof(qvx_analysis_result));
    changed = same;
    changed[0].feature[2] = 1.0f;
    CallWatch w(nullptr, 2, 2, {"a.jpg"}, 1.0);
    // Due at 0 (the reference), 1 and 2, not at 0.5: two checks per pair.
    const int64_t times_ns[] = {0, 500'000'000, 1'000'000'000, 2'000'000'000};
    for (int thread = 0; thread < 2; ++thread)
        for (int library = 0; library < 2; ++library)
            for (long call = 1; call <= 4; ++call) {
                const bool differs = thread == 1 && library == 1 && call == 4;
                w.after_call(thread, library, times_ns[call - 1], 1000, differs ? changed.data() : same.data());
            }
    const AnswerCheck a = w.answers(0), b = w.answers(1);
    EXPECT_EQ(a.checks(), 4);
    EXPECT_EQ(a.differing(), 0);
    EXPECT_EQ(b.checks(), 4);
    ASSERT_EQ(b.differing(), 1);
    EXPECT_EQ(b.differences()[0].call, 4);
    EXPECT_EQ(b.differences()[0].library, 1);
    EXPECT_EQ(b.differences()[0].field, "results[0].feature[2]");
}

TEST(WatchOptions, OnWhenAskedOrForLongRuns)
{
    struct Case {
        std::vector<std::string> args;
        double duration_s;
        int want;  // 1 watched, 0 not, 2 refused
    } cases[] = {
        {{}, 0, 0},
        {{}, 599, 0},
        {{}, 600, 1},
        {{"--no-watch"}, 3600, 0},
        {{"--watch"}, 10, 1},
        {{"--fail-on-leak"}, 10, 1},
        {{"--fail-on-drift"}, 0, 1},
        {{"--watch", "--no-watch"}, 10, 2},
        {{"--no-watch", "--fail-on-leak"}, 10, 2},
        {{"--sample-every", "0"}, 10, 2},
        {{"--check-every", "-1"}, 10, 2},
    };
    for (const Case& c : cases) {
        CLI::App app;
        WatchOptions w;
        add_watch_options(app, w);
        std::vector<std::string> args(c.args.rbegin(), c.args.rend());  // CLI11 takes them last first
        std::string all;
        for (const std::string& a : c.args) all += a + " ";
        try {
            app.parse(args);
        } catch (const CLI::ParseError&) {
            EXPECT_EQ(c.want, 2) << all;
            continue;
        }
        EXPECT_EQ(watch_wanted(w, c.duration_s) ? 1 : 0, c.want) << all << c.duration_s;
    }
}

// ---- /proc ---------------------------------------------------------------------------

driver::ProcessUsage usage_of(pid_t pid)
{
    driver::ProcessUsage u;
    std::string error;
    EXPECT_TRUE(driver::read_process_usage(pid, u, error)) << error;
    return u;
}

TEST(Procfs, CountsThreadsFilesAndResidentMemory)
{
    const driver::ProcessUsage before = usage_of(0);
    EXPECT_GT(before.rss_bytes, 0);
    EXPECT_GE(before.threads, 1);

    const int f1 = open("/dev/null", O_RDONLY), f2 = open("/dev/null", O_RDONLY);
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::thread t([&] {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return release; });
    });
    const size_t bytes = 64 << 20;
    char* block = static_cast<char*>(std::malloc(bytes));
    std::memset(block, 1, bytes);

    const driver::ProcessUsage during = usage_of(getpid());
    EXPECT_EQ(during.fds, before.fds + 2);
    EXPECT_EQ(during.threads, before.threads + 1);
    EXPECT_GE(during.rss_bytes - before.rss_bytes, static_cast<int64_t>(bytes) * 9 / 10);

    std::free(block);
    {
        std::lock_guard<std::mutex> g(m);
        release = true;
    }
    cv.notify_all();
    t.join();
    close(f1);
    close(f2);
    EXPECT_EQ(usage_of(0).fds, before.fds);
}

// The open descriptors of this process, one fcntl at a time (no listing
// of its own to count).
int open_descriptors()
{
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (fcntl(fd, F_GETFD) != -1) ++n;
    return n;
}

TEST(Procfs, ExactCountsOfThisProcessAndAnother)
{
    EXPECT_EQ(usage_of(0).fds, open_descriptors());

    // A child that keeps only its end of a pipe and opens two files: three
    // descriptors and one thread.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        for (int fd = 0; fd < 4096; ++fd)
            if (fd != ready[1]) close(fd);
        (void)open("/dev/null", O_RDONLY);
        (void)open("/dev/null", O_RDONLY);
        (void)!write(ready[1], "x", 1);
        for (;;) pause();
    }
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    const driver::ProcessUsage u = usage_of(child);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    EXPECT_EQ(u.fds, 3);
    EXPECT_EQ(u.threads, 1);
}

TEST(Procfs, AGoneProcessIsNamed)
{
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    driver::ProcessUsage u;
    u.threads = 77;
    std::string error;
    EXPECT_FALSE(driver::read_process_usage(child, u, error));
    EXPECT_NE(error.find("/proc/" + std::to_string(child)), std::string::npos) << error;
    EXPECT_EQ(u.threads, 77);  // left as it was

    Watcher w(child, 1.0, 1);
    w.sample(0);
    EXPECT_EQ(w.series().extremes().samples, 0);
    EXPECT_NE(w.error().find("/proc/" + std::to_string(child)), std::string::npos);
}

TEST(Watcher, JoinsCallsOfEveryCallerWithEachSample)
{
    Watcher w(0, 1.0, 2);
    for (int i = 0; i < 3; ++i) w.add_call(0, 2'000'000);
    w.add_call(1, 2'000'000);
    w.add_call(1, 9'000'000);
    w.sample(1.0);
    w.sample(2.0);  // no calls since the last sample
    ASSERT_EQ(w.series().samples().size(), 2u);
    const Sample& first = w.series().samples()[0];
    EXPECT_EQ(first.calls, 5);
    EXPECT_NEAR(first.latency_ms, 2.0, 0.01);
    EXPECT_GE(first.threads, 1);
    EXPECT_EQ(w.series().samples()[1].calls, 0);
    EXPECT_TRUE(std::isnan(w.series().samples()[1].latency_ms));

    // Memory the tool holds for itself is taken off each reading.
    Watcher plain(0, 1.0, 1), less(0, 1.0, 1);
    less.exclude([] { return int64_t{1} << 30; });
    plain.sample(0);
    less.sample(0);
    EXPECT_NEAR(plain.series().samples()[0].rss_bytes - less.series().samples()[0].rss_bytes, double(1 << 30),
                double(1 << 20));

    // The thread: a sample at start, whenever it stops.
    Watcher running(0, 10.0, 1);
    running.start();
    running.stop();
    EXPECT_EQ(running.series().extremes().samples, 1);
    EXPECT_EQ(running.error(), "");
}

// ---- The unhealthy double, seen through the watch ---------------------------------

// One loaded copy of the double; each test sets the variables it reads.
class Unhealthy : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        lib_ = driver::Library::open(std::string(QVX_UNHEALTHY_DIR) + "/libquorvix.so").release();
    }
    void SetUp() override
    {
        for (const char* v : kVars) unsetenv(v);
        driver::InitSettings settings;
        settings.max_batch = 2;
        ASSERT_EQ(handle_.init(*lib_, settings), 0);
        batch_ = std::make_unique<driver::Batch>(std::vector<cv::Mat>{cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3))}, 2);
    }
    void TearDown() override
    {
        for (const char* v : kVars) unsetenv(v);
    }
    void call(int times)
    {
        for (int i = 0; i < times; ++i)
            ASSERT_EQ(lib_->calls().batch(handle_.get(), batch_->images(), 2, batch_->results()), 0);
    }

    static constexpr const char* kVars[] = {"QVX_HEALTH_US", "QVX_HEALTH_LEAK_BYTES", "QVX_HEALTH_THREAD_EVERY",
                                            "QVX_HEALTH_FD_EVERY", "QVX_HEALTH_SLOWDOWN_PCT_PER_MIN",
                                            "QVX_HEALTH_CHANGE_AFTER"};
    static driver::Library* lib_;  // never unloaded, like every library
    driver::Handle handle_;
    std::unique_ptr<driver::Batch> batch_;
};

driver::Library* Unhealthy::lib_ = nullptr;

// Each misbehaviour, set by its variable, shows in the figure it should, and
// only there: 200 calls.
TEST_F(Unhealthy, EachMisbehaviourShowsInItsFigure)
{
#ifdef QVX_SANITIZED
    // The sanitizer's allocator holds freed memory back (its quarantine), so
    // resident memory grows with any allocation: not the library's.
    GTEST_SKIP() << "resident memory figures mean nothing under the sanitizer";
#endif
    struct Case {
        const char* what;
        const char* var;
        const char* value;
        int64_t rss_at_least;  // growth over the 200 calls
        int threads, fds;      // exact growth
    } cases[] = {
        {"none", nullptr, nullptr, 0, 0, 0},
        {"leak 64 KiB a call", "QVX_HEALTH_LEAK_BYTES", "65536", 200 * 65536 * 9 / 10, 0, 0},
        {"a thread every 10 calls", "QVX_HEALTH_THREAD_EVERY", "10", 0, 20, 0},
        {"a file every 4 calls", "QVX_HEALTH_FD_EVERY", "4", 0, 0, 50},
    };
    for (const Case& c : cases) {
        if (c.var != nullptr) setenv(c.var, c.value, 1);
        call(1);  // the first call's own set-up out of the way
        const driver::ProcessUsage before = usage_of(0);
        call(200);
        const driver::ProcessUsage after = usage_of(0);
        if (c.var != nullptr) unsetenv(c.var);
        EXPECT_GE(after.rss_bytes - before.rss_bytes, c.rss_at_least) << c.what;
        if (c.rss_at_least == 0) {
            EXPECT_LT(after.rss_bytes - before.rss_bytes, 2 << 20) << c.what;
        }
        // A lingering thread may still be starting when the count is read:
        // wait for it (a bounded wait, not a timing).
        driver::ProcessUsage settled = after;
        for (int i = 0; i < 200 && settled.threads < before.threads + c.threads; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            settled = usage_of(0);
        }
        EXPECT_EQ(settled.threads - before.threads, c.threads) << c.what;
        EXPECT_EQ(after.fds - before.fds, c.fds) << c.what;
    }
}

TEST_F(Unhealthy, AnswerChangeAfterNCallsIsCaught)
{
    setenv("QVX_HEALTH_CHANGE_AFTER", "5", 1);
    AnswerCheck check({"first.jpg", "second.jpg"}, 1);
    for (long n = 1; n <= 7; ++n) {
        call(1);
        check.check(n, batch_->results());
    }
    // Calls 2 .. 5 match call 1; calls 6 and 7 differ in slot 1, position 5.
    EXPECT_EQ(check.checks(), 6);
    ASSERT_EQ(check.differing(), 2);
    EXPECT_EQ(check.differences()[0].call, 6);
    EXPECT_EQ(check.differences()[0].image, "second.jpg");
    EXPECT_EQ(check.differences()[0].field, "results[1].res_objs[5].res_index");
}

}  // namespace
