#include "budget.h"

#include <cmath>

namespace qvx::perf {

long min_step_images(double percentile)
{
    // A hair below the quotient, so that 100 - 99.9 not being exact in
    // binary does not round 20000 up to 20001.
    return static_cast<long>(std::ceil(20.0 * 100.0 / (100.0 - percentile) * (1 - 1e-9)));
}

bool within_budget(const OpenLoopFigures& f, double budget_ms)
{
    return f.kept_up && f.answered > 0 && f.latency_at_ms <= budget_ms;
}

BudgetSearch search_budget(double start_rate, double budget_ms, const std::function<OpenLoopFigures(double)>& step,
                           const std::function<bool()>& stop, double min_rate)
{
    BudgetSearch s;
    auto try_rate = [&](double rate) {
        BudgetStep b;
        b.rate = rate;
        b.figures = step(rate);
        b.within = within_budget(b.figures, budget_ms);
        s.steps.push_back(b);
        return b.within;
    };
    auto stopped = [&] { return (stop && stop()) || static_cast<int>(s.steps.size()) >= kMaxSteps; };
    double low = 0, high = 0;  // highest rate within, lowest over (0: none yet)
    if (try_rate(start_rate)) {
        low = start_rate;
        while (high == 0 && !stopped()) {
            const double r = low * 2;
            if (try_rate(r))
                low = r;
            else
                high = r;
        }
    } else {
        high = start_rate;
        // Every image takes at least its call, so once the median call is
        // over the budget no lower rate brings the percentile within it.
        const auto hopeless = [&] {
            const OpenLoopFigures& f = s.steps.back().figures;
            return f.call_ms.count > 0 && f.call_ms.p50 > budget_ms;
        };
        for (int k = 0; k < kMaxHalvings && low == 0 && high / 2 >= min_rate && !stopped() && !hopeless(); ++k) {
            const double r = high / 2;
            if (try_rate(r))
                low = r;
            else
                high = r;
        }
    }
    while (low > 0 && high > 0 && high > low * (1 + kTolerance) && !stopped()) {
        const double r = (low + high) / 2;
        if (try_rate(r))
            low = r;
        else
            high = r;
    }
    s.best = best_step(s.steps);
    return s;
}

int best_step(const std::vector<BudgetStep>& steps)
{
    int best = -1;
    for (size_t i = 0; i < steps.size(); ++i)
        if (steps[i].within && (best < 0 || steps[i].rate > steps[static_cast<size_t>(best)].rate))
            best = static_cast<int>(i);
    return best;
}

}  // namespace qvx::perf
