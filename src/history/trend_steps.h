// Steps in a figure's history across library drops: runs of one library
// show how much the figure moves by chance; a change of library whose step
// is beyond that is a regression or an improvement.
#ifndef QVX_HISTORY_TREND_STEPS_H
#define QVX_HISTORY_TREND_STEPS_H

#include <cstddef>
#include <string>
#include <vector>

namespace qvx::history {

struct Point {
    std::string run_id, date, library;  // library: its SHA-256
    double value = 0;
};

enum class Better { lower, higher };

// Latencies, times and failure counts are better lower; throughputs
// (per_s), accuracies, coverage, ranks and passes higher.
Better better_for(const std::string& figure);

struct Step {
    size_t at = 0;              // index of the new library's first run
    size_t runs_before = 0, runs_after = 0;
    double before = 0, after = 0;  // medians of the two libraries' runs
    double spread = 0;             // the larger range (max - min) of the two
    std::string verdict;           // "regression", "improvement", "no change" or "inconclusive"
};

// One step per change of library between consecutive points (in date
// order). With fewer than min_runs runs on either side it is inconclusive;
// otherwise a difference of medians larger than the spread is flagged in
// the direction better gives, anything else is "no change".
std::vector<Step> library_steps(const std::vector<Point>& points, Better better, size_t min_runs = 3);

}  // namespace qvx::history

#endif  // QVX_HISTORY_TREND_STEPS_H
