/*
 * Samples one process's resident memory, threads and open descriptors on a thread of its own, and
 * records call latencies in per-caller histograms that each sample drains. The samples go into a
 * Series that stays within its capacity by merging neighbours in pairs. Results are compared with
 * the first checked call's, per thread and library. The call loop feeds CallWatch::after_call,
 * which passes durations to Watcher::add_call; Watcher::loop calls sample once per period. After
 * stop, assess turns the Series and an AnswerCheck into a HealthReport, which print_health,
 * health_json, write_series, series_json and health_panels render. exclude must be set before
 * start, and series is read only after stop.
 */
#include "watch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "error.h"
#include "result_diff.h"

namespace qvx::perf {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMB = 1e6;  // the MB of the reports: 10^6 bytes
// Bucket k of LatencyWindow holds durations whose natural log lies in [k * kLogStep, (k + 1) *
// kLogStep), so each bucket's upper edge is 1.01 times its lower.
const double kLogStep = std::log(1.01);

int64_t now_ns()
{
    // steady_clock is monotonic, so differences of these values are elapsed times; loop rebuilds a
    // time_point from one of them on the same clock.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Takes the vector by value, so sorting it leaves the caller's order alone; percentile_sorted
// needs sorted input.
double median_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return driver::percentile_sorted(v, 50);
}

// Converts a per-second Theil-Sen fit (t is in seconds) to per hour: with factor 3600, a slope of
// 1000 bytes/s becomes 3.6e6 bytes an hour, and both bounds scale with it.
driver::Trend scaled(driver::Trend t, double factor)
{
    t.slope *= factor;
    t.low *= factor;
    t.high *= factor;
    return t;
}

// Merges b into a (a stands for na raw samples, b for nb).
void merge_into(Sample& a, long na, const Sample& b, long nb)
{
    // Weights are raw-sample counts, and every caller passes at least 1, so w > 0: a standing for
    // 2 and b for 1 gives t_s = (2 * a.t_s + b.t_s) / 3.
    const double wa = static_cast<double>(na), wb = static_cast<double>(nb), w = wa + wb;
    a.t_s = (a.t_s * wa + b.t_s * wb) / w;
    a.rss_bytes = (a.rss_bytes * wa + b.rss_bytes * wb) / w;
    a.threads = (a.threads * wa + b.threads * wb) / w;
    a.fds = (a.fds * wa + b.fds * wb) / w;
    // The merged latency is the call-weighted mean of the two medians.
    if (b.calls > 0 && a.calls > 0)
        a.latency_ms = (a.latency_ms * static_cast<double>(a.calls) + b.latency_ms * static_cast<double>(b.calls)) /
                       static_cast<double>(a.calls + b.calls);
    else if (b.calls > 0)
        a.latency_ms = b.latency_ms;
    // Calls add up rather than average. When b had no calls, a's latency stands, and it stays NaN
    // if neither had any.
    a.calls += b.calls;
}

}  // namespace

// ---- LatencyWindow -------------------------------------------------------------

void LatencyWindow::add(int64_t duration_ns)
{
    int k = 0;
    // Durations of 0 or 1 ns go to bucket 0, which keeps log away from 0 and negatives. For 1 ms =
    // 1e6 ns, ln 1e6 / kLogStep is about 1388.4, so bucket 1388. Anything above about 1260 s lands
    // in the last bucket.
    if (duration_ns > 1) k = std::min(kBuckets - 1, static_cast<int>(std::log(static_cast<double>(duration_ns)) / kLogStep));
    ++counts_[static_cast<size_t>(k)];
    ++count_;
}

void LatencyWindow::merge_from(const LatencyWindow& other)
{
    // Both arrays have the same fixed size, so the merge is a bucket-by-bucket sum.
    for (size_t k = 0; k < counts_.size(); ++k) counts_[k] += other.counts_[k];
    count_ += other.count_;
}

double LatencyWindow::median_ms() const
{
    if (count_ == 0) return kNaN;
    // A count of 4 gives rank 2 and a count of 5 gives rank 3.
    const long rank = (count_ + 1) / 2;  // the lower middle one for an even count
    long seen = 0;
    for (int k = 0; k < kBuckets; ++k) {
        seen += counts_[static_cast<size_t>(k)];
        // Bucket 1388 returns exp(1388.5 * kLogStep) ns, about 1.0005e6 ns, which is about 1.0005
        // ms after the division.
        if (seen >= rank) return std::exp((k + 0.5) * kLogStep) / 1e6;  // the bucket's geometric middle
    }
    // Reached only if the buckets sum to less than count_.
    return kNaN;
}

void LatencyWindow::clear()
{
    counts_.fill(0);
    count_ = 0;
}

// ---- Series ---------------------------------------------------------------------

Series::Series(size_t capacity) : capacity_(std::max<size_t>(2, capacity & ~size_t{1}))
{
    // capacity_ was rounded down to an even number and raised to at least 2 (7 gives 6; 0 or 1
    // give 2), so halve always finds complete pairs. The reserve means samples_ never reallocates.
    samples_.reserve(capacity_);
}

void Series::push(const Sample& s)
{
    Extremes& e = extremes_;
    // The first raw sample seeds the maxima, so they compare against real readings rather than the
    // zero defaults.
    if (e.samples == 0) {
        e.first = s;
        e.peak_rss = s.rss_bytes;
        e.max_threads = s.threads;
        e.max_fds = s.fds;
    }
    e.last = s;
    e.peak_rss = std::max(e.peak_rss, s.rss_bytes);
    e.max_threads = std::max(e.max_threads, s.threads);
    e.max_fds = std::max(e.max_fds, s.fds);
    ++e.samples;

    // pending_ gathers merged_ raw samples before it becomes one kept sample: with merged_ 4, raw
    // samples 1 to 4 fold into it and the fourth pushes it.
    if (pending_count_ == 0) {
        // Full: halve before starting the next kept sample, so that it too
        // stands for as many raw samples as the others.
        if (samples_.size() == capacity_) halve();
        // A new pending sample starts as a copy of the raw one, so a lone raw sample with merged_
        // 1 is kept unchanged.
        pending_ = s;
    } else {
        // A weight of pending_count_ against 1 keeps pending_ the running mean of the raw samples
        // folded in so far.
        merge_into(pending_, pending_count_, s, 1);
    }
    if (++pending_count_ < merged_) return;
    samples_.push_back(pending_);
    pending_count_ = 0;
}

void Series::halve()
{
    // Writing pair i into slot i is safe in place because i <= 2i. halve runs only when the vector
    // is at its even capacity, so no odd sample is left over.
    for (size_t i = 0; i < samples_.size() / 2; ++i) {
        Sample s = samples_[2 * i];
        // Both members of a pair stand for merged_ raw samples, so the merge is an equal-weight
        // mean. With capacity 4, [s0, s1, s2, s3] becomes [s01, s23].
        merge_into(s, merged_, samples_[2 * i + 1], merged_);
        samples_[i] = s;
    }
    samples_.resize(samples_.size() / 2);
    // From here on, each kept sample must gather twice as many raw samples before push appends it.
    merged_ *= 2;
}

// ---- AnswerCheck ----------------------------------------------------------------

AnswerCheck::AnswerCheck(std::vector<std::string> slot_images, double every_s)
    : slot_images_(std::move(slot_images)), every_s_(every_s)
{
    if (slot_images_.empty()) throw driver::Error("answer check of an empty batch");
    // The negated comparison also rejects NaN.
    if (!(every_s_ > 0)) throw driver::Error("answer check period must be positive");
}

bool AnswerCheck::due(double t_s)
{
    // next_s_ starts at 0, so the first call at any t_s >= 0 is due.
    if (t_s < next_s_) return false;
    // Skips every period already passed: with every_s 10, next_s_ 0 and t_s 25, next_s_ becomes 0
    // + 10 * (2 + 1) = 30. A late call therefore triggers one check, not several.
    next_s_ += every_s_ * (std::floor((t_s - next_s_) / every_s_) + 1);
    return true;
}

bool AnswerCheck::check(long call, const qvx_analysis_result* results)
{
    const size_t n = slot_images_.size();
    if (reference_.empty()) {
        // The first check only copies the n results as the reference; checks_ does not count it.
        reference_.assign(results, results + n);
        return true;
    }
    ++checks_;
    const driver::ResultDifference d = driver::first_result_difference(reference_.data(), results, n);
    // A negative result index means no field differs.
    if (d.result < 0) return true;
    ++differing_;
    // differing_ counts every difference, but only the first kKept are kept, with the slot's input
    // name and the field path prefixed "results[k].".
    if (kept_.size() < kKept)
        kept_.push_back({0, call, static_cast<int>(d.result), slot_images_[static_cast<size_t>(d.result)],
                         "results[" + std::to_string(d.result) + "]." + d.field});
    return false;
}

void AnswerCheck::absorb(const AnswerCheck& other)
{
    checks_ += other.checks_;
    differing_ += other.differing_;
    kept_.insert(kept_.end(), other.kept_.begin(), other.kept_.end());
    // Sorting by call number puts the earliest calls first; stable_sort keeps this check's entries
    // ahead of other's on ties. The resize then drops the latest ones past kKept.
    std::stable_sort(kept_.begin(), kept_.end(),
                     [](const AnswerDifference& a, const AnswerDifference& b) { return a.call < b.call; });
    if (kept_.size() > kKept) kept_.resize(kKept);
}

// ---- CallWatch ------------------------------------------------------------------

CallWatch::CallWatch(Watcher* watcher, int threads, int libraries, const std::vector<std::string>& slot_images,
                     double check_every_s)
    : watcher_(watcher), libraries_(libraries)
{
    // One check per thread and library, indexed thread * libraries + library, the layout
    // after_call uses.
    checks_.reserve(static_cast<size_t>(threads * libraries));
    for (int i = 0; i < threads * libraries; ++i) checks_.emplace_back(slot_images, check_every_s);
    calls_.assign(checks_.size(), 0);
}

AnswerCheck CallWatch::answers(int library) const
{
    // Starts from thread 0's check, so its reference and period stand, then absorbs the same
    // library's check of every later thread, found every libraries_ entries.
    AnswerCheck all = checks_[static_cast<size_t>(library)];
    for (size_t i = static_cast<size_t>(library + libraries_); i < checks_.size(); i += static_cast<size_t>(libraries_))
        all.absorb(checks_[i]);
    // Labels every kept difference with the library, since AnswerCheck itself does not know which
    // library it served.
    all.set_library(library);
    return all;
}

// ---- Watcher --------------------------------------------------------------------

Watcher::Watcher(pid_t pid, double period_s, int caller_threads, size_t capacity)
    : pid_(pid), period_s_(period_s), callers_(static_cast<size_t>(std::max(1, caller_threads))), series_(capacity)
{
    // The negated comparison also rejects NaN. callers_ holds at least one window, so the modulo
    // in add_call never divides by zero.
    if (!(period_s_ > 0)) throw driver::Error("sampling period must be positive");
}

// Joins the sampling thread before the members it uses are destroyed.
Watcher::~Watcher() { stop(); }

void Watcher::start()
{
    // start_ns_ is set before the thread exists, so loop reads a settled value.
    start_ns_ = now_ns();
    started_ = true;
    thread_ = std::thread([this] { loop(); });
}

void Watcher::stop()
{
    // Lets stop run when sampling never started, or a second time (the destructor after an
    // explicit stop).
    if (!started_) return;
    {
        std::lock_guard<std::mutex> g(state_);
        // stopping_ is set under state_ so the wait in loop cannot miss it between checking its
        // predicate and blocking.
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    started_ = false;
}

void Watcher::add_call(int caller, int64_t duration_ns)
{
    // Any caller index maps to a window; indices past the thread count share a window and its lock
    // with a lower index.
    Caller& c = callers_[static_cast<size_t>(caller) % callers_.size()];
    std::lock_guard<std::mutex> g(c.lock);
    c.window.add(duration_ns);
}

void Watcher::sample(double t_s)
{
    // The windows are drained before the usage is read, so when the read fails, that period's
    // latencies go with the sample.
    merged_.clear();
    for (Caller& c : callers_) {
        std::lock_guard<std::mutex> g(c.lock);
        merged_.merge_from(c.window);
        c.window.clear();
    }
    driver::ProcessUsage u;
    std::string why;
    if (!driver::read_process_usage(pid_, u, why)) {
        std::lock_guard<std::mutex> g(state_);
        // Only the first failure is kept; loop stops at its next tick on seeing it.
        if (error_.empty()) error_ = why;
        return;
    }
    Sample s;
    s.t_s = t_s;
    // own_bytes_ is taken off each reading when exclude set it.
    s.rss_bytes = static_cast<double>(u.rss_bytes - (own_bytes_ ? own_bytes_() : 0));
    s.threads = u.threads;
    s.fds = u.fds;
    s.latency_ms = merged_.median_ms();
    s.calls = merged_.count();
    // The /proc reading and the window merge happen outside state_, so stop and error are not held
    // up by them.
    std::lock_guard<std::mutex> g(state_);
    series_.push(s);
}

std::string Watcher::error() const
{
    std::lock_guard<std::mutex> g(state_);
    return error_;
}

void Watcher::loop()
{
    // Ticks on a fixed grid from the start, so the period does not stretch by
    // the time each reading takes.
    const auto origin = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(start_ns_));
    for (long tick = 0;; ++tick) {
        // Ticks fall at origin + period * tick: with a period of 0.5 s, at 0, 0.5, 1.0 s and so
        // on, however long each sample takes.
        const auto due = origin + std::chrono::nanoseconds(static_cast<int64_t>(period_s_ * 1e9 * tick));
        {
            std::unique_lock<std::mutex> g(state_);
            // Stopping: the last periodic sample stands as the end, taken
            // while the calls still ran (threads that finished their calls
            // would be missing from one taken now).
            if (wake_.wait_until(g, due, [this] { return stopping_; }) && tick > 0) return;
            if (!error_.empty()) return;  // the process has gone: nothing more to read
        }
        sample(static_cast<double>(now_ns() - start_ns_) / 1e9);
    }
}

// ---- Verdicts -------------------------------------------------------------------

Growth growth_verdict(const driver::Trend& t, double tolerance)
{
    // NaN or infinite bounds cannot be compared with the tolerance. With tolerance 1e6, [2e6, 5e6]
    // grows, [-5e5, 8e5] is flat and [5e5, 3e6] is inconclusive.
    if (!std::isfinite(t.low) || !std::isfinite(t.high)) return Growth::inconclusive;
    if (t.low > tolerance) return Growth::grows;
    if (t.high < -tolerance) return Growth::falls;
    if (t.low >= -tolerance && t.high <= tolerance) return Growth::flat;
    return Growth::inconclusive;
}

Drift drift_verdict(const driver::RatioInterval& r, const driver::Trend& trend, double drift_pct)
{
    const double d = drift_pct / 100.0;
    // With drift_pct 5, a ratio of [1.08, 1.20] is slower only if the trend's low bound is above
    // 0; otherwise it is inconclusive.
    if (r.low > 1 + d) return trend.low > 0 ? Drift::slower : Drift::inconclusive;
    if (r.high < 1 - d) return trend.high < 0 ? Drift::faster : Drift::inconclusive;
    if (r.low >= 1 - d && r.high <= 1 + d) return Drift::none;
    return Drift::inconclusive;
}

namespace {

GrowthReport growth_of(const std::vector<double>& t, const std::vector<double>& v, double start, double end,
                       double peak, double tolerance_per_hour, size_t min_points)
{
    GrowthReport g;
    g.start = start;
    g.end = end;
    g.peak = peak;
    // The trend is fitted even when too few points remain, so the report still carries it.
    g.per_hour = scaled(driver::theil_sen(t, v), 3600.0);
    if (t.size() < min_points) {
        g.verdict = Growth::inconclusive;
        g.reason = "only " + std::to_string(t.size()) + (t.size() == 1 ? " sample" : " samples") + " after warm-up (" +
                   std::to_string(min_points) +
                   " needed): run longer or sample more often";
        return g;
    }
    g.verdict = growth_verdict(g.per_hour, tolerance_per_hour);
    // A leak keeps growing; a warm-up (buffers, pools, caches filled once)
    // rises and then holds. On a busy machine the warm-up can stretch past
    // the first tenth, so a growth is only called when the fitted window's
    // second half still grows by more than the tolerance on its own.
    if (g.verdict == Growth::grows) {
        // With 20 fitted samples the second fit covers samples 10 to 19. A non-finite late slope
        // leaves the growth verdict standing.
        const size_t half = t.size() / 2;
        const std::vector<double> t2(t.begin() + static_cast<long>(half), t.end());
        const std::vector<double> v2(v.begin() + static_cast<long>(half), v.end());
        const double late = scaled(driver::theil_sen(t2, v2), 3600.0).slope;
        if (std::isfinite(late) && late <= tolerance_per_hour) {
            g.verdict = Growth::inconclusive;
            g.reason = "it rose and then held for the second half of the run (a warm-up, not a steady growth?): "
                       "run longer";
            return g;
        }
    }
    // Flat and falls leave the reason empty.
    if (g.verdict == Growth::inconclusive)
        g.reason = "the 95% interval reaches past the tolerance: the run cannot tell a growth that matters from none; "
                   "run longer";
    return g;
}

DriftReport drift_of(const std::vector<Sample>& samples, double begin_s, double end_s, const HealthSettings& s)
{
    DriftReport d;
    // A tenth of the span between the first and last raw samples' times; both tenth windows
    // include their bounds.
    const double tenth = (end_s - begin_s) / 10.0;
    std::vector<double> first, last, t, v;
    for (const Sample& x : samples) {
        // Periods with no calls or a NaN median count neither in the trend nor in either tenth.
        if (x.calls == 0 || !std::isfinite(x.latency_ms)) continue;
        t.push_back(x.t_s);
        v.push_back(x.latency_ms);
        if (x.t_s <= begin_s + tenth) first.push_back(x.latency_ms);
        if (x.t_s >= end_s - tenth) last.push_back(x.latency_ms);
    }
    d.first_n = first.size();
    d.last_n = last.size();
    if (first.size() < s.min_tenth || last.size() < s.min_tenth) {
        d.reason = "too few samples with calls in the first or last tenth (" + std::to_string(first.size()) + " and " +
                   std::to_string(last.size()) + ", " + std::to_string(s.min_tenth) +
                   " needed): run longer or sample more often";
        return d;
    }
    d.first_ms = median_of(first);
    d.last_ms = median_of(last);
    d.trend = scaled(driver::theil_sen(t, v), 3600.0);
    // The negated comparison catches both 0 and NaN; a ratio over either would be undefined.
    if (!(d.first_ms > 0)) {
        d.reason = "the first tenth's median is 0";
        return d;
    }
    d.ratio = driver::bootstrap_median_ratio(first, last, s.resamples, s.seed);
    d.verdict = drift_verdict(d.ratio, d.trend, s.drift_pct);
    if (d.verdict == Drift::inconclusive) {
        const double lim = s.drift_pct / 100.0;
        // Either the ratio cleared the band but the trend did not agree, or the interval straddles
        // the band.
        d.reason = d.ratio.low > 1 + lim || d.ratio.high < 1 - lim
                       ? "the last tenth differs from the first, but the run shows no steady trend: a busy machine?"
                       : "the interval is too wide to rule out a drift: run longer or on a quieter machine";
    }
    return d;
}

const char* growth_name(Growth g)
{
    switch (g) {
    case Growth::flat: return "flat";
    case Growth::grows: return "grows";
    case Growth::falls: return "falls";
    default: return "inconclusive";
    }
}

const char* drift_name(Drift d)
{
    switch (d) {
    case Drift::none: return "none";
    case Drift::slower: return "slower";
    case Drift::faster: return "faster";
    default: return "inconclusive";
    }
}

std::string fmt(const char* format, double v)
{
    char buf[64];
    // snprintf truncates to 63 characters; every caller passes a format for a single double.
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

}  // namespace

HealthReport assess(const Series& series, double period_s, const AnswerCheck* answers, const HealthSettings& s)
{
    HealthReport h;
    const Extremes& e = series.extremes();
    h.period_s = period_s;
    h.samples = e.samples;
    h.merged = series.merged();
    // With no samples, e.first keeps its default t_s of 0, so the span and warm-up are 0. Samples
    // from 0 s to 600 s give a warm-up end of 60 s.
    h.span_s = e.samples > 0 ? e.last.t_s - e.first.t_s : 0;
    h.warmup_s = e.first.t_s + h.span_s / 10.0;

    std::vector<double> t, rss, threads, fds;
    for (const Sample& x : series.samples()) {
        // The fits use the kept samples, whose t_s is the mean of the raw samples they merge.
        if (x.t_s < h.warmup_s) continue;
        t.push_back(x.t_s);
        rss.push_back(x.rss_bytes);
        threads.push_back(x.threads);
        fds.push_back(x.fds);
    }
    // The memory tolerance is in MB an hour, so it is converted to bytes to match the fitted
    // values.
    h.memory = growth_of(t, rss, e.first.rss_bytes, e.last.rss_bytes, e.peak_rss, s.leak_mb_per_hour * kMB,
                         s.min_points);
    h.threads = growth_of(t, threads, e.first.threads, e.last.threads, e.max_threads, s.count_per_hour, s.min_points);
    h.fds = growth_of(t, fds, e.first.fds, e.last.fds, e.max_fds, s.count_per_hour, s.min_points);
    h.drift = drift_of(series.samples(), e.first.t_s, e.last.t_s, s);
    if (answers != nullptr) {
        h.answers_checked = true;
        h.check_every_s = answers->every_s();
        h.answer_checks = answers->checks();
        h.answer_differences = answers->differing();
        h.differences = answers->differences();
    }
    return h;
}

std::string growth_text(const GrowthReport& g, bool memory)
{
    // Memory slopes are in bytes; fabs drops the sign because the verdict word gives the
    // direction. A slope of 3.6e6 bytes an hour reads "grows about 3.6 MB/hour".
    const double v = memory ? g.per_hour.slope / kMB : g.per_hour.slope;
    const std::string rate = memory ? fmt("%.3g", std::fabs(v)) + " MB/hour" : fmt("%.3g", std::fabs(v)) + " an hour";
    switch (g.verdict) {
    case Growth::grows: return "grows about " + rate;
    case Growth::falls: return "falls about " + rate;
    case Growth::flat: return "flat";
    default: return "inconclusive";
    }
}

std::string drift_text(const DriftReport& d)
{
    switch (d.verdict) {
    case Drift::none: return "no drift";
    // A ratio of 1.123 reads "slower by 12.3%".
    case Drift::slower: return "slower by " + fmt("%.1f", (d.ratio.ratio - 1) * 100) + "%";
    case Drift::faster: return "faster by " + fmt("%.1f", (1 - d.ratio.ratio) * 100) + "%";
    default: return "inconclusive";
    }
}

namespace {

std::string interval(const driver::Trend& t, double unit)
{
    // Only the estimate carries a forced sign; the bounds follow it in brackets.
    return fmt("%+.3g", t.slope / unit) + " [" + fmt("%.3g", t.low / unit) + ", " + fmt("%.3g", t.high / unit) + "]";
}

void print_growth(std::ostream& os, const char* label, const GrowthReport& g, bool memory)
{
    const double unit = memory ? kMB : 1.0;
    // Memory is shown in MB with one decimal, and counts as whole numbers.
    const char* f = memory ? "%.1f MB" : "%.0f";
    os << label << "start " << fmt(f, g.start / unit) << ", end " << fmt(f, g.end / unit) << ", "
       << (memory ? "peak " : "max ") << fmt(f, g.peak / unit) << "; " << interval(g.per_hour, unit)
       << (memory ? " MB/hour" : " an hour") << ": " << growth_text(g, memory) << "\n";
    if (!g.reason.empty()) os << "                (" << g.reason << ")\n";
}

nlohmann::ordered_json trend_json(const driver::Trend& t, double unit)
{
    return {{"estimate", t.slope / unit}, {"low", t.low / unit}, {"high", t.high / unit}};
}

nlohmann::ordered_json growth_json(const GrowthReport& g, bool memory)
{
    nlohmann::ordered_json j;
    // Memory keeps raw bytes for start, end and peak but its trend in MB an hour; counts stay
    // unscaled.
    if (memory) {
        j["start_bytes"] = g.start;
        j["end_bytes"] = g.end;
        j["peak_bytes"] = g.peak;
        j["growth_mb_per_hour"] = trend_json(g.per_hour, kMB);
    } else {
        j["start"] = g.start;
        j["end"] = g.end;
        j["max"] = g.peak;
        j["growth_per_hour"] = trend_json(g.per_hour, 1.0);
    }
    j["verdict"] = growth_name(g.verdict);
    j["text"] = growth_text(g, memory);
    j["reason"] = g.reason;
    return j;
}

}  // namespace

void print_health(std::ostream& os, const HealthReport& h)
{
    os << "Health (sampled every " << fmt("%g", h.period_s) << " s, " << h.samples << " samples over "
       << fmt("%.1f", h.span_s) << " s; growth fitted after " << fmt("%.1f", h.warmup_s) << " s of warm-up):\n";
    if (!h.error.empty()) os << "  sampling:     stopped: " << h.error << "\n";
    print_growth(os, "  memory:       ", h.memory, true);
    print_growth(os, "  threads:      ", h.threads, false);
    print_growth(os, "  descriptors:  ", h.fds, false);
    const DriftReport& d = h.drift;
    os << "  latency:      ";
    // first_ms stays 0 when the tenths had too few samples, and NaN fails the comparison too, so
    // the medians and ratio appear only once they were computed.
    if (d.first_ms > 0)
        os << "first tenth " << fmt("%.4g", d.first_ms) << " ms, last tenth " << fmt("%.4g", d.last_ms) << " ms; x"
           << fmt("%.4f", d.ratio.ratio) << " [" << fmt("%.4f", d.ratio.low) << ", " << fmt("%.4f", d.ratio.high)
           << "]: ";
    os << drift_text(d) << "\n";
    if (!d.reason.empty()) os << "                (" << d.reason << ")\n";
    if (!h.answers_checked) return;
    os << "  answers:      " << h.answer_checks << " checks every " << fmt("%g", h.check_every_s) << " s: ";
    if (h.answer_checks == 0) {
        os << "none fell due (the run was shorter than --check-every)\n";
        return;
    }
    if (h.answer_differences == 0) {
        os << "all identical to the first timed call's\n";
        return;
    }
    os << h.answer_differences << " differ from the first timed call's\n";
    for (const AnswerDifference& a : h.differences)
        os << "                call " << a.call << ": " << a.image << " (slot " << a.slot << "), first at " << a.field
           << "\n";
    // The count past the kept differences is printed as "more".
    if (h.answer_differences > static_cast<long>(h.differences.size()))
        os << "                (" << h.answer_differences - static_cast<long>(h.differences.size()) << " more)\n";
}

nlohmann::ordered_json health_json(const HealthReport& h)
{
    nlohmann::ordered_json j;
    j["period_s"] = h.period_s;
    j["span_s"] = h.span_s;
    j["warmup_s"] = h.warmup_s;
    j["samples"] = h.samples;
    j["merged"] = h.merged;
    j["error"] = h.error;
    j["memory"] = growth_json(h.memory, true);
    j["threads"] = growth_json(h.threads, false);
    j["fds"] = growth_json(h.fds, false);
    const DriftReport& d = h.drift;
    j["latency_drift"] = {{"first_tenth_median_ms", d.first_ms},
                          {"last_tenth_median_ms", d.last_ms},
                          {"first_tenth_samples", d.first_n},
                          {"last_tenth_samples", d.last_n},
                          {"ratio", {{"estimate", d.ratio.ratio}, {"low", d.ratio.low}, {"high", d.ratio.high}}},
                          {"trend_ms_per_hour", trend_json(d.trend, 1.0)},
                          {"verdict", drift_name(d.verdict)},
                          {"text", drift_text(d)},
                          {"reason", d.reason}};
    nlohmann::ordered_json a = {{"checked", h.answers_checked},
                        {"every_s", h.check_every_s},
                        {"checks", h.answer_checks},
                        {"differences", h.answer_differences},
                        {"first", nlohmann::ordered_json::array()}};
    // "first" lists the kept differences; "differences" counts all of them.
    for (const AnswerDifference& x : h.differences)
        a["first"].push_back({{"library", x.library}, {"call", x.call}, {"slot", x.slot}, {"image", x.image}, {"field", x.field}});
    j["answers"] = a;
    return j;
}

void write_series(std::ostream& os, const Series& series)
{
    // The column order here (t_s, MB, threads, fds, ms) is what health_panels plots, as columns 1
    // to 5.
    os << "# t_s rss_mb threads fds latency_ms\n";
    for (const Sample& x : series.samples())
        os << fmt("%.3f", x.t_s) << ' ' << fmt("%.6f", x.rss_bytes / kMB) << ' ' << fmt("%g", x.threads) << ' '
           << fmt("%g", x.fds) << ' ' << (x.calls > 0 ? fmt("%.6g", x.latency_ms) : std::string("NaN")) << '\n';
}

nlohmann::ordered_json series_json(const Series& series)
{
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const Sample& x : series.samples())
        rows.push_back({x.t_s, x.rss_bytes, x.threads, x.fds, x.calls > 0 ? nlohmann::ordered_json(x.latency_ms) : nullptr,
                        x.calls});
    return {{"columns", {"t_s", "rss_bytes", "threads", "fds", "latency_ms", "calls"}}, {"rows", rows}};
}

std::string health_panels(const std::string& data, double bottom, double height)
{
    struct Panel {
        const char* title;
        const char* ylabel;
        int column;
        const char* colour;
    } panels[] = {
        {"Resident memory", "MB", 2, "#2ca02c"},
        {"Threads", "threads", 3, "#9467bd"},
        {"Open file descriptors", "descriptors", 4, "#8c564b"},
        {"Median call time of each sample", "ms", 5, "#1f77b4"},
    };
    // Each panel is half the canvas wide and half the band high.
    std::string s = "set datafile separator whitespace\nset grid\nunset key\nset yrange [*:*]\nset size " +
                    fmt("%.4f", 0.5) + "," + fmt("%.4f", height / 2) + "\n";
    for (int i = 0; i < 4; ++i) {
        const Panel& p = panels[i];
        // Panels 0 and 1 form the upper row at bottom + height / 2, and 2 and 3 the lower row at
        // bottom. With bottom 0.2 and height 0.6, the rows start at 0.5 and 0.2 and each is 0.3
        // high.
        const double x = (i % 2) * 0.5, y = bottom + (i < 2 ? height / 2 : 0.0);
        s += "set origin " + fmt("%.4f", x) + "," + fmt("%.4f", y) + "\n";
        s += std::string("set title '") + p.title + "'\nset xlabel 'time since the timed calls began (s)'\n" +
             "set ylabel '" + p.ylabel + "'\n";
        s += "plot " + data + " using 1:" + std::to_string(p.column) + " with linespoints pt 7 ps 0.3 lc rgb '" +
             p.colour + "'\n";
    }
    return s;
}

bool leaks(const HealthReport& h)
{
    // Any one of the three figures growing counts; falls and inconclusive do not.
    return h.memory.verdict == Growth::grows || h.threads.verdict == Growth::grows || h.fds.verdict == Growth::grows;
}

// Only a slower verdict counts; a faster one does not.
bool drifts(const HealthReport& h) { return h.drift.verdict == Drift::slower; }

}  // namespace qvx::perf
