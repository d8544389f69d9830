/*
 * Builds the plans of a sweep, measures one point, and prints the table of points. measure_point
 * creates a Runner for the plan and initialises its handles. It then runs the prepare hook, runs
 * the calls into a Statistics alongside the hook's sinks while forwarding progress, and finally
 * finishes the statistics. If initialisation fails, it returns before anything is measured.
 */
#include "sweep.h"

#include <cstdio>

#include "summary.h"
#include "worker.h"

namespace qvx::perf {

// Thread counts form the outer loop and batches the inner one: batches {1, 8} with threads {1, 2}
// give (1,1), (8,1), (1,2), (8,2) as (batch, threads).
std::vector<Plan> sweep_plans(const Plan& base, const std::vector<int>& batches, const std::vector<int>& threads)
{
    std::vector<Plan> plans;
    for (int t : threads)
        for (int b : batches) {
            Plan p = base;
            p.batch = b;
            p.threads = t;
            plans.push_back(p);
        }
    return plans;
}

void print_points(std::ostream& out, const std::vector<PointResult>& points)
{
    char line[200];
    std::snprintf(line, sizeof(line), "%6s %7s %9s %11s %11s %11s %12s %12s %7s\n", "batch", "threads", "calls",
                  "p50 ms", "p90 ms", "p99 ms", "ms/image", "images/s", "failed");
    out << line;
    for (const PointResult& p : points) {
        // Only the first library's figures are tabled; at() throws if an analysis has none.
        const CallFigures& f = p.analysis.libraries.at(0).all;
        const driver::Summary& s = f.per_call_ms;
        // Without a successful call, the time columns show "-" while calls, throughput and
        // failures still print.
        const bool any = s.count > 0;
        std::snprintf(line, sizeof(line), "%6d %7d %9ld %11s %11s %11s %12s %12.1f %7ld\n", p.plan.batch,
                      p.plan.threads, f.calls, any ? format_ms(s.p50).c_str() : "-", any ? format_ms(s.p90).c_str() : "-",
                      any ? format_ms(s.p99).c_str() : "-", any ? format_ms(f.per_image_ms).c_str() : "-", f.throughput,
                      f.failed);
        out << line;
    }
}

PointResult measure_point(const PointSetup& setup, const Plan& plan, const PointHooks& hooks)
{
    PointResult r;
    r.plan = plan;
    Runner runner(setup.libraries, setup.init, setup.sources, plan);
    {
        // When a call mark is active for slot 0, initialisation is bracketed by begin and end as
        // an init call.
        driver::CallMark* mark = driver::active_mark(0);
        if (mark != nullptr) mark->begin(driver::Call::init, -1, 0);
        r.initialised = runner.init(r.failure);
        if (mark != nullptr) mark->end();
    }
    // When initialisation fails, the result keeps the default end and analysis.
    if (!r.initialised) return r;

    Statistics stats(setup.libraries.size(), plan.threads, plan.batch);
    std::vector<CallSink*> sinks{&stats};
    sinks.insert(sinks.end(), hooks.sinks.begin(), hooks.sinks.end());
    SinkList sink(sinks);
    // prepare runs after init, so the handles it is given already exist.
    if (hooks.prepare) hooks.prepare(runner);
    r.end = runner.run(sink, [&](long done, long total, double elapsed) {
        if (hooks.progress) hooks.progress(runner, done, total, elapsed);
    });
    // Finishing happens after run returns, whether the run reached its end or was stopped.
    r.analysis = stats.finish(setup.resamples, plan.seed, setup.noise_pct, setup.level);
    return r;
}

}  // namespace qvx::perf
