// How often qvx_perf's A/B verdict is wrong, and how often it finds a real
// difference, by the number of pairs of blocks: simulated pairs fed to the
// same statistics a run uses. Each pair's log(B/A) is a shift plus noise
// spread as on a busy machine (sigma 0.15, lag-1 correlation 0.3, one pair
// in 20 three times as far out). For each shift and number of pairs it
// prints the share of runs whose verdict is B faster or B slower: with the
// interval of the moving-block bootstrap alone, and with the interval that
// also spans the median's rank interval (what qvx_perf reports).
//
//   qvx_ab_calibration [RUNS]     (default 1000 runs per row; 2000 resamples)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "analysis.h"
#include "stats.h"

namespace {

using namespace qvx;

bool says_different(const driver::Interval& log_interval, double noise_pct)
{
    std::string why;
    const driver::Interval ratio{std::exp(log_interval.estimate), std::exp(log_interval.low),
                                 std::exp(log_interval.high)};
    const perf::Verdict v = perf::verdict_for(ratio, perf::kMinPairs, noise_pct, why);
    return v == perf::Verdict::faster || v == perf::Verdict::slower;
}

}  // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int resamples = 2000;
    const double level = 0.99, noise_pct = 1.0, sigma = 0.15, rho = 0.3;
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal(0, 1);
    std::printf("%8s %6s %22s %22s\n", "B/A", "pairs", "bootstrap alone", "with the rank interval");
    for (double shift : {0.0, 0.03, 0.10}) {
        for (int n : {20, 30, 50, 100, 200}) {
            int boot_only = 0, both = 0;
            for (int r = 0; r < runs; ++r) {
                std::vector<double> logs(static_cast<size_t>(n));
                double e = 0;
                for (double& v : logs) {
                    e = rho * e + std::sqrt(1 - rho * rho) * normal(rng);
                    v = shift + sigma * e * (rng() % 20 == 0 ? 3 : 1);
                }
                const size_t block = static_cast<size_t>(std::lround(std::sqrt(double(n))));
                const driver::Interval boot = driver::block_bootstrap_median(logs, block, resamples, uint64_t(r), level);
                const driver::Interval ranks = driver::median_rank_interval(logs, level);
                boot_only += says_different(boot, noise_pct);
                both += says_different({boot.estimate, std::min(boot.low, ranks.low), std::max(boot.high, ranks.high)},
                                       noise_pct);
            }
            std::printf("%8.3f %6d %21.1f%% %21.1f%%\n", std::exp(shift), n, 100.0 * boot_only / runs,
                        100.0 * both / runs);
        }
    }
    return 0;
}
