/*
 * Turns the call records qvx_perf's runner streams in into per-library and per-thread figures and,
 * with two libraries, a verdict on B against A. Statistics::block runs for each block from the
 * worker threads. It updates that thread's own counters and distributions and, with two libraries,
 * pairs consecutive timed blocks into log ratios that add_pair folds into units_ under a mutex.
 * thread_end records each thread's timed span. finish, called once the threads stop, merges the
 * figures, computes throughputs and the interval, and verdict_for turns that interval into a
 * verdict.
 */
#include "analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qvx::perf {

namespace {

const char* const kLabels[] = {"A", "B"};

std::string percent(double pct)
{
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%g%%", pct);
    return buf;
}

// The median of the successful calls of a block; false when none succeeded.
bool block_median(const CallRecord* calls, size_t n, std::vector<double>& scratch, double& median)
{
    scratch.clear();
    for (size_t i = 0; i < n; ++i)
        if (calls[i].status == 0) scratch.push_back(static_cast<double>(calls[i].duration_ns));
    if (scratch.empty()) return false;
    std::sort(scratch.begin(), scratch.end());
    median = driver::percentile_sorted(scratch, 50);
    // A median of 0 also returns false, since the pair's log(b / a) divides by it.
    return median > 0;
}

// Fills the figures that follow from the distribution of the calls.
void fill_from(CallFigures& f, driver::Distribution& d, int batch)
{
    // images counts successful timed calls times batch, and per_image_ms divides the per-call mean
    // by batch.
    f.images = static_cast<long>(d.count()) * batch;
    f.per_call_ms = d.summary_ms();
    f.per_image_ms = f.per_call_ms.mean / batch;
    // Quartiles need at least one call; with none they stay 0.
    if (d.count() == 0) return;
    f.p25_ms = d.percentile_ms(25);
    f.p75_ms = d.percentile_ms(75);
    // Example: p25 = 10 and p75 = 14 give a fence of 14 + 3 × 4 = 26 ms.
    f.outlier_fence_ms = f.p75_ms + 3 * (f.p75_ms - f.p25_ms);
    f.outliers = static_cast<long>(d.count_above_ms(f.outlier_fence_ms));
}

double busy_seconds(const CallFigures& f)
{
    // Time spent inside the calls: a 5 ms mean over 2000 calls is 10 s.
    return f.per_call_ms.mean * static_cast<double>(f.per_call_ms.count) / 1e3;
}

}  // namespace

const char* verdict_text(Verdict v)
{
    switch (v) {
    case Verdict::faster: return "B faster";
    case Verdict::slower: return "B slower";
    case Verdict::same: return "no difference detected";
    case Verdict::inconclusive: return "inconclusive";
    }
    return "inconclusive";
}

Verdict verdict_for(const driver::Interval& interval, size_t pairs, double noise_pct, std::string& why)
{
    if (pairs < kMinPairs) {
        why = "too few pairs of blocks to tell (" + std::to_string(pairs) + " measured, " +
              std::to_string(kMinPairs) + " needed)";
        return Verdict::inconclusive;
    }
    const double t = noise_pct / 100.0, wide = kInconclusivePct / 100.0;
    // Tested before the noise threshold, so an interval holding 1 is never called a difference. If
    // it reaches below 0.9 or above 1.1, it is too wide to say "no difference".
    if (interval.low <= 1.0 && interval.high >= 1.0) {
        if (interval.low < 1.0 - wide || interval.high > 1.0 + wide) {
            why = "the machine is too noisy to tell (the interval holds 1 but reaches beyond 1 ± " +
                  percent(kInconclusivePct) + ")";
            return Verdict::inconclusive;
        }
        why = "the interval holds 1";
        return Verdict::same;
    }
    // Example with noise_pct 2: [1.005, 1.015] lies within 0.98 .. 1.02 and counts as no
    // difference, although it excludes 1.
    if (interval.low >= 1.0 - t && interval.high <= 1.0 + t) {
        why = "the interval lies within the " + percent(noise_pct) + " noise threshold";
        return Verdict::same;
    }
    why = "the interval lies wholly " + std::string(interval.low > 1.0 ? "above" : "below") + " 1";
    // B/A above 1 means B's blocks took longer, so B is slower.
    return interval.low > 1.0 ? Verdict::slower : Verdict::faster;
}

Statistics::Statistics(size_t libraries, int threads, int batch) : libraries_(libraries), batch_(batch)
{
    // Each thread's distribution for each library keeps an equal share of exact times: 2 libraries
    // and 4 threads give 500000 each.
    const size_t share = kExactCalls / (libraries * static_cast<size_t>(threads));
    threads_.resize(static_cast<size_t>(threads));
    for (PerThread& t : threads_)
        for (size_t l = 0; l < libraries; ++l) t.libs.emplace_back(share);
}

void Statistics::add_pair(double log_ratio)
{
    // Threads call this from their own block calls, so the shared unit state is locked.
    std::lock_guard<std::mutex> lock(pairs_mutex_);
    ++pairs_seen_;
    unit_sum_ += log_ratio;
    if (++unit_fill_ < per_unit_) return;
    units_.push_back(unit_sum_ / static_cast<double>(per_unit_));
    unit_sum_ = 0;
    unit_fill_ = 0;
    if (units_.size() < kMaxUnits) return;
    // When kMaxUnits units are full, neighbouring units are averaged in place down to half.
    // per_unit_ doubles so that each later unit covers as many pairs as a merged one. Time order
    // is kept for the block bootstrap.
    for (size_t i = 0; i < kMaxUnits / 2; ++i) units_[i] = (units_[2 * i] + units_[2 * i + 1]) / 2;
    units_.resize(kMaxUnits / 2);
    per_unit_ *= 2;
}

void Statistics::block(int thread, const CallRecord* calls, size_t n)
{
    if (n == 0) return;
    PerThread& t = threads_[static_cast<size_t>(thread)];
    for (size_t i = 0; i < n; ++i) {
        const CallRecord& c = calls[i];
        // The index counts warm-up records too.
        const long index = t.calls++;
        PerLibrary& pl = t.libs[static_cast<size_t>(c.library)];
        CallFigures& f = pl.figures;
        if (c.warmup) {
            f.warmup_ms.push_back(static_cast<double>(c.duration_ns) / 1e6);
            if (c.status != 0) ++pl.warmup_failed;
            continue;
        }
        ++f.calls;
        if (c.status != 0) {
            // Only the first failure's status and index are recorded.
            if (f.failed++ == 0) {
                f.first_failed_status = c.status;
                f.first_failed_call = index;
            }
            continue;
        }
        pl.times.add(c.duration_ns);
    }
    // Only calls[0] decides whether the block is warm-up and which library it is for, so a block
    // must hold one library's calls, either all warm-up or all timed.
    if (libraries_ != 2 || calls[0].warmup) return;

    // Timed blocks 2k and 2k + 1 of a thread make pair k.
    double median = 0;
    const bool has_median = block_median(calls, n, t.scratch, median);
    const int library = calls[0].library;
    // Even-numbered timed blocks open a pair and odd-numbered ones close it. A block without a
    // usable median still counts, which keeps later pairs aligned.
    if (t.timed_blocks++ % 2 == 0) {
        t.pending_library = has_median ? library : -1;
        t.pending_median = median;
        return;
    }
    // The pair counts only when both blocks have a median and are of different libraries. a and b
    // are taken by library, so the order the runner drew does not matter.
    if (has_median && t.pending_library >= 0 && t.pending_library != library) {
        const double a = library == 0 ? median : t.pending_median;
        const double b = library == 1 ? median : t.pending_median;
        add_pair(std::log(b / a));
    }
    t.pending_library = -1;
}

void Statistics::thread_end(int thread, int64_t timed_begin_ns, int64_t timed_end_ns)
{
    PerThread& t = threads_[static_cast<size_t>(thread)];
    t.begin_ns = timed_begin_ns;
    t.end_ns = timed_end_ns;
    t.ended = true;
}

Analysis Statistics::finish(int resamples, uint64_t seed, double noise_pct, double level)
{
    Analysis a;
    // Threads that never ended are skipped. With none ended, begin stays INT64_MAX and wall_s is
    // 0.
    int64_t begin = INT64_MAX, end = 0;
    for (const PerThread& t : threads_) {
        if (!t.ended) continue;
        begin = std::min(begin, t.begin_ns);
        end = std::max(end, t.end_ns);
    }
    a.wall_s = end > begin ? static_cast<double>(end - begin) / 1e9 : 0;

    for (size_t l = 0; l < libraries_; ++l) {
        LibraryFigures lib;
        lib.label = kLabels[l];
        lib.distribution = driver::Distribution(kExactCalls);
        for (size_t i = 0; i < threads_.size(); ++i) {
            PerThread& t = threads_[i];
            PerLibrary& pl = t.libs[l];
            ThreadFigures tf;
            tf.thread = static_cast<int>(i);
            tf.figures = pl.figures;
            fill_from(tf.figures, pl.times, batch_);
            const double wall = static_cast<double>(t.end_ns - t.begin_ns) / 1e9;
            // With two libraries both share each thread's span, so each library's busy time is
            // used instead.
            const double seconds = libraries_ == 1 ? wall : busy_seconds(tf.figures);
            tf.figures.throughput = seconds > 0 ? static_cast<double>(tf.figures.images) / seconds : 0;

            CallFigures& all = lib.all;
            all.calls += pl.figures.calls;
            all.failed += pl.figures.failed;
            // The first failure is taken from the lowest-numbered thread that had one; its index
            // counts within that thread.
            if (all.first_failed_call < 0 && pl.figures.failed > 0) {
                all.first_failed_call = pl.figures.first_failed_call;
                all.first_failed_status = pl.figures.first_failed_status;
            }
            all.warmup_ms.insert(all.warmup_ms.end(), pl.figures.warmup_ms.begin(), pl.figures.warmup_ms.end());
            lib.most_calls = std::max(lib.most_calls, pl.figures.calls);
            // Warm-up failures are added here and timed failures after the loop, so a.failed
            // counts both.
            a.failed += pl.warmup_failed;
            lib.distribution.merge(pl.times);
            pl.times = driver::Distribution();  // its memory is no longer needed
            lib.threads.push_back(std::move(tf));
        }
        fill_from(lib.all, lib.distribution, batch_);
        if (libraries_ == 1) {
            lib.all.throughput = a.wall_s > 0 ? static_cast<double>(lib.all.images) / a.wall_s : 0;
        } else {
            // The aggregate throughput is the sum of the threads' busy-time rates.
            for (const ThreadFigures& tf : lib.threads) lib.all.throughput += tf.figures.throughput;
        }
        a.failed += lib.all.failed;
        a.libraries.push_back(std::move(lib));
    }

    // A's p50 must be positive, since ratio_of_medians divides by it.
    if (libraries_ == 2 && a.libraries[0].all.per_call_ms.count > 0 && a.libraries[1].all.per_call_ms.count > 0 &&
        a.libraries[0].all.per_call_ms.p50 > 0) {
        Comparison c;
        c.resamples = resamples;
        c.level = level;
        c.seed = seed;
        c.noise_pct = noise_pct;
        c.pairs = pairs_seen_;
        c.pairs_per_unit = per_unit_;
        c.ratio_of_medians = a.libraries[1].all.per_call_ms.p50 / a.libraries[0].all.per_call_ms.p50;
        if (!units_.empty()) {
            // Blocks are about sqrt(units) long: 30 units give lround(5.48) = 5, that is 6 blocks.
            c.bootstrap_block = static_cast<size_t>(std::lround(std::sqrt(static_cast<double>(units_.size()))));
            const driver::Interval boot =
                driver::block_bootstrap_median(units_, c.bootstrap_block, resamples, seed, c.level);
            // With few pairs the bootstrap's interval is too narrow (its
            // rounds draw from a handful of blocks); the rank interval keeps
            // its level at any length, and the two agree on long runs.
            const driver::Interval ranks = driver::median_rank_interval(units_, c.level);
            // Units are logs, so exp turns them back into ratios. Each end takes the wider of the
            // bootstrap interval and the rank interval.
            c.interval = {std::exp(boot.estimate), std::exp(std::min(boot.low, ranks.low)),
                          std::exp(std::max(boot.high, ranks.high))};
            std::vector<double> sorted(units_);
            std::sort(sorted.begin(), sorted.end());
            c.spread_p5 = std::exp(driver::percentile_sorted(sorted, 5));
            c.spread_p25 = std::exp(driver::percentile_sorted(sorted, 25));
            c.spread_p75 = std::exp(driver::percentile_sorted(sorted, 75));
            c.spread_p95 = std::exp(driver::percentile_sorted(sorted, 95));
        }
        // With no units, pairs is 0, so verdict_for returns inconclusive before it looks at the
        // default interval.
        c.verdict = verdict_for(c.interval, c.pairs, noise_pct, c.why);
        a.comparison = c;
    }
    return a;
}

}  // namespace qvx::perf
