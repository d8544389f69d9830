// A run's records on their way from the worker process to the tool's own.
//
// The worker sends what it measures as it goes: first what the run is (the
// libraries and inputs), then every block a CallSink gets, each tagged with
// the point of the run it belongs to. The tool's process feeds them to its
// own statistics and CSV as they come, so that when the worker dies (the
// library crashed, hung past --call-timeout or called exit()) the blocks
// finished before are still there to summarise and write, marked as ended
// early. A block in progress when the worker died is lost (at most --block
// calls of each thread).
//
// Nothing of this lies in the timed span: a block is sent after its last
// call, as one write to the worker's pipe.
#ifndef QVX_PERF_STREAM_H
#define QVX_PERF_STREAM_H

#include <memory>
#include <string>
#include <vector>

#include "analysis.h"
#include "exports.h"
#include "runner.h"
#include "summary.h"
#include "temp_dir.h"
#include "worker.h"

namespace qvx::perf {

// Message tags of the stream (worker.h keeps 'E', 'F', 'M', 'X').
constexpr char kDescribeTag = 'D';  // a point begins: its RunDescription
constexpr char kBlockTag = 'B';     // one block of records
constexpr char kThreadEndTag = 'T'; // one thread's end
constexpr char kPendingTag = 'P';   // a temporary file the worker writes

// The worker's side: a sink that sends each block on, tagged with the point
// of the run it belongs to.
class BlockSender : public CallSink {
public:
    explicit BlockSender(driver::WorkerContext& ctx) : ctx_(ctx) {}
    // Begins the next point (0, 1, ...): what it measures, with the
    // point's plan; before its first block.
    void describe(const RunDescription& run, const Plan& plan);
    // A temporary output file of the worker that the tool removes when the
    // worker dies before renaming it into place.
    void pending(const std::string& temp_path);
    void block(int thread, const CallRecord* calls, size_t n) override;
    void thread_end(int thread, int64_t timed_begin_ns, int64_t timed_end_ns) override;

private:
    driver::WorkerContext& ctx_;
    int point_ = -1;
};

// The tool's side: every point the worker described, with statistics and
// (a run of one point with --csv, --plot or --html) a CSV file of its calls
// fed from its blocks.
class ReceivedRun {
public:
    struct Point {
        RunDescription run;
        Plan plan;  // batch and threads of the point
        std::unique_ptr<Statistics> stats;
        std::unique_ptr<driver::TempDir> scratch;  // the plot's CSV without --csv
        std::string csv_path;                      // "" without --csv and --plot
        std::unique_ptr<CsvWriter> csv;
        std::vector<int64_t> first_start_ns, last_end_ns;  // of each thread's timed calls; -1: none
        std::vector<bool> ended;
    };

    explicit ReceivedRun(const Options& o) : options_(o) {}
    ~ReceivedRun();
    // Takes one message of the stream; false for a message that is not.
    bool receive(char tag, const std::string& payload);
    // Ends every thread whose end did not come, at its last timed call.
    void close();
    std::vector<Point>& points() { return points_; }
    // Removes the temporary files the worker left behind.
    void remove_pending();

private:
    Point& point(int index);
    const Options& options_;
    std::vector<Point> points_;
    std::vector<std::string> pending_;
};

}  // namespace qvx::perf

#endif  // QVX_PERF_STREAM_H
