// The highest offered rate whose per-image latency percentile stays within a
// budget.
//
// From a starting rate, the rate doubles while a step stays within the
// budget (or halves while it does not) until one step of each kind is
// found (halving stops early when the median call alone is over the budget,
// which no lower rate can cure); then bisection between the highest rate within and the lowest one
// over, until the two are within kTolerance of each other. A step is within
// the budget when the library kept up and the p-th percentile of its
// images' latency is at most the budget. The search assumes that a higher
// rate never makes latency better; on a noisy machine a step near the
// answer can come out either way, which moves the answer by about the
// tolerance.
#ifndef QVX_PERF_BUDGET_H
#define QVX_PERF_BUDGET_H

#include <functional>
#include <vector>

#include "openloop.h"

namespace qvx::perf {

// The search stops when the lowest rate over the budget is within this
// fraction above the highest rate within it.
constexpr double kTolerance = 0.05;
// At most this many steps in one search.
constexpr int kMaxSteps = 24;
// Halving stops this far below the starting rate.
constexpr int kMaxHalvings = 10;

// Images a step offers at least, so that its p-th percentile stands on
// enough images beyond it: 20 * 100 / (100 - p), rounded up (2000 at p99).
long min_step_images(double percentile);

struct BudgetStep {
    double rate = 0;  // offered, images/s
    OpenLoopFigures figures;
    bool within = false;
};

struct BudgetSearch {
    std::vector<BudgetStep> steps;  // in the order tried
    int best = -1;                  // the step with the highest rate within the budget; -1: none
};

// The step with the highest rate within the budget; -1: none.
int best_step(const std::vector<BudgetStep>& steps);

// Whether a step's figures are within budget_ms at their percentile.
bool within_budget(const OpenLoopFigures& f, double budget_ms);

// Runs steps from start_rate as described above; step(rate) measures one.
// Halving never goes below min_rate. Stops early, keeping what it has, when
// stop() says so.
BudgetSearch search_budget(double start_rate, double budget_ms, const std::function<OpenLoopFigures(double)>& step,
                           const std::function<bool()>& stop = {}, double min_rate = 0);

}  // namespace qvx::perf

#endif  // QVX_PERF_BUDGET_H
