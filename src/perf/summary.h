// The summary qvx_perf prints on stdout, and the progress bar on stderr.
#ifndef QVX_PERF_SUMMARY_H
#define QVX_PERF_SUMMARY_H

#include <ostream>
#include <string>
#include <vector>

#include "analysis.h"
#include "options.h"
#include "workers.h"

namespace qvx::perf {

// What was measured, as the outputs describe it.
struct RunDescription {
    const Options* options = nullptr;
    std::vector<std::string> library_paths;  // absolute
    std::vector<std::string> sha256;
    std::vector<std::string> versions;
    std::vector<bool> private_copies;
    std::vector<Workers> workers;
    std::vector<std::string> inputs;  // decoded image paths, in order
    std::string ended_early;          // why the run stopped before what was asked; "" if it did not
};

// A time in milliseconds with the digits that mean something: three
// decimals from 1 ms up, four significant digits below, nanoseconds at most.
std::string format_ms(double ms);

// The libraries, settings and inputs of a run; with inputs_used >= 0 (and
// more than one input) how many distinct inputs the timed calls used.
void print_header(std::ostream& out, const RunDescription& run, long inputs_used);
void print_summary(std::ostream& out, const RunDescription& run, const Analysis& analysis);

// One line "[#####.....] 500/1000 calls, 1.2 s left" (or time left of a
// duration run), to be drawn over itself with '\r'.
std::string progress_line(long done, long total, double elapsed_s, double duration_s);

}  // namespace qvx::perf

#endif  // QVX_PERF_SUMMARY_H
