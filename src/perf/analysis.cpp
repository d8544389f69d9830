#include "analysis.h"

#include <algorithm>

namespace qvx::perf {

namespace {

const char* const kLabels[] = {"A", "B"};

// Figures of the calls of one library in one set of records.
CallFigures figures_of(const std::vector<const CallRecord*>& calls, int batch, std::vector<double>* samples)
{
    CallFigures f;
    std::vector<double> ms;
    for (size_t i = 0; i < calls.size(); ++i) {
        const CallRecord& c = *calls[i];
        const double v = static_cast<double>(c.duration_ns) / 1e6;
        if (c.warmup) {
            f.warmup_ms.push_back(v);
            continue;
        }
        ++f.calls;
        if (c.status != 0) {
            if (f.failed++ == 0) {
                f.first_failed_status = c.status;
                f.first_failed_call = static_cast<long>(i);
            }
            continue;
        }
        ms.push_back(v);
    }
    f.images = static_cast<long>(ms.size()) * batch;
    if (samples != nullptr) samples->insert(samples->end(), ms.begin(), ms.end());
    if (!ms.empty()) {
        std::vector<double> sorted(ms);
        std::sort(sorted.begin(), sorted.end());
        const double q25 = driver::percentile_sorted(sorted, 25), q75 = driver::percentile_sorted(sorted, 75);
        f.outlier_fence_ms = q75 + 3 * (q75 - q25);
        f.outliers = static_cast<long>(sorted.end() - std::upper_bound(sorted.begin(), sorted.end(), f.outlier_fence_ms));
    }
    f.per_call_ms = driver::summarize(std::move(ms));
    f.per_image_ms = f.per_call_ms.mean / batch;
    return f;
}

double busy_seconds(const CallFigures& f) { return f.per_call_ms.mean * static_cast<double>(f.per_call_ms.count) / 1e3; }

}  // namespace

std::string verdict_for(const driver::RatioInterval& interval, double noise_pct, bool& within_noise)
{
    within_noise = false;
    if (interval.low <= 1.0 && interval.high >= 1.0) return "no difference detected";
    const double t = noise_pct / 100.0;
    if (interval.low >= 1.0 - t && interval.high <= 1.0 + t) {
        within_noise = true;
        return "no difference detected";
    }
    return interval.low > 1.0 ? "B slower" : "B faster";
}

Analysis analyse(const std::vector<ThreadRecord>& threads, size_t libraries, int batch, int resamples,
                 uint64_t seed, double noise_pct)
{
    Analysis a;
    int64_t begin = INT64_MAX, end = 0;
    for (const ThreadRecord& t : threads) {
        begin = std::min(begin, t.timed_begin_ns);
        end = std::max(end, t.timed_end_ns);
    }
    a.wall_s = threads.empty() ? 0 : static_cast<double>(end - begin) / 1e9;

    for (size_t l = 0; l < libraries; ++l) {
        LibraryFigures lib;
        lib.label = kLabels[l];
        std::vector<const CallRecord*> everything;
        for (size_t t = 0; t < threads.size(); ++t) {
            std::vector<const CallRecord*> mine;
            for (const CallRecord& c : threads[t].calls)
                if (static_cast<size_t>(c.library) == l) mine.push_back(&c);
            ThreadFigures tf;
            tf.thread = static_cast<int>(t);
            tf.figures = figures_of(mine, batch, nullptr);
            const double wall = static_cast<double>(threads[t].timed_end_ns - threads[t].timed_begin_ns) / 1e9;
            const double seconds = libraries == 1 ? wall : busy_seconds(tf.figures);
            tf.figures.throughput = seconds > 0 ? static_cast<double>(tf.figures.images) / seconds : 0;
            lib.threads.push_back(std::move(tf));
            everything.insert(everything.end(), mine.begin(), mine.end());
        }
        lib.all = figures_of(everything, batch, &lib.samples_ms);
        // Indices in `everything` are not call indices of any one thread.
        lib.all.first_failed_call = -1;
        for (const ThreadFigures& tf : lib.threads)
            if (tf.figures.failed > 0) {
                lib.all.first_failed_call = tf.figures.first_failed_call;
                lib.all.first_failed_status = tf.figures.first_failed_status;
                break;
            }
        if (libraries == 1) {
            lib.all.throughput = a.wall_s > 0 ? static_cast<double>(lib.all.images) / a.wall_s : 0;
        } else {
            for (const ThreadFigures& tf : lib.threads) lib.all.throughput += tf.figures.throughput;
        }
        a.failed += lib.all.failed;
        for (const ThreadRecord& t : threads)
            for (const CallRecord& c : t.calls)
                if (c.warmup && c.status != 0 && static_cast<size_t>(c.library) == l) ++a.failed;
        a.libraries.push_back(std::move(lib));
    }

    if (libraries == 2 && !a.libraries[0].samples_ms.empty() && !a.libraries[1].samples_ms.empty() &&
        a.libraries[0].all.per_call_ms.p50 > 0) {
        Comparison c;
        c.resamples = resamples;
        c.seed = seed;
        c.noise_pct = noise_pct;
        c.interval = driver::bootstrap_median_ratio(a.libraries[0].samples_ms, a.libraries[1].samples_ms, resamples,
                                                    seed, c.level);
        c.verdict = verdict_for(c.interval, noise_pct, c.within_noise);
        a.comparison = c;
    }
    return a;
}

}  // namespace qvx::perf
