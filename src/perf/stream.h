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
//
// The open loop (--rate, --latency-budget) sends each load it offers (a
// run, the capacity probe or a step of the search) in the same way: what
// the load is (enough to draw its arrivals again), the warm-up calls, what
// its collecting thread drains from the handles' rings every 10 ms with the
// load's clock, and the load's end. The handles' threads send nothing.
#ifndef QVX_PERF_STREAM_H
#define QVX_PERF_STREAM_H

#include <memory>
#include <string>
#include <vector>

#include "analysis.h"
#include "exports.h"
#include "openloop.h"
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
constexpr char kLoadTag = 'L';      // an open-loop load begins: its LoadPlan
constexpr char kWarmUpTag = 'W';    // its warm-up calls' times
constexpr char kRecordsTag = 'R';   // records drained, and the load's clock
constexpr char kLoadEndTag = 'Q';   // the load's end

// One load of the open loop, as the worker describes it.
struct LoadPlan {
    int combination = 0;  // of a search's batch sizes and thread counts, from 0
    int step = 0;         // of the search, from 1; 0: the capacity probe (or a run's one load)
    double rate = 0;      // offered, images/s
    long count = 0;       // images
    Arrival arrival = Arrival::poisson;
    uint64_t seed = 0;
    DispatchRule rule;
    int handles = 1;
    double percentile = 99;
    std::vector<int64_t> arrivals() const;
};

// The worker's side: a sink that sends each block on, tagged with the point
// of the run it belongs to.
class BlockSender : public CallSink, public OpenLoopSink {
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

    // Begins the next open-loop load (0, 1, ...); the OpenLoopSink calls
    // and load_end() that follow are of it.
    void describe_load(const LoadPlan& load);
    void warmed_up(const std::vector<double>& warmup_ms) override;
    void records(const BatchRecord* r, size_t n, int64_t now_ns) override;
    void load_end(const OpenLoopEnd& end);

private:
    driver::WorkerContext& ctx_;
    int point_ = -1;
    int load_ = -1;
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

    // An open-loop load: its figures as they stand (or, once its end came,
    // as the worker had them).
    struct Load {
        LoadPlan plan;
        std::vector<int64_t> arrivals;
        std::unique_ptr<QueueStats> stats;  // until the end came
        std::vector<bool> answered;         // images of a record received
        long records_to = 0;                // one past the last image of a record received
        long in_records = 0;                // images of the records received
        long queue_seen = 0;                // longest queue at a call's start, from the records
        int64_t now_ns = -1;                // the load's clock at the latest drain; -1: none came
        std::vector<double> warmup_ms;
        bool ended = false;
        OpenLoopFigures figures;  // once ended, or after finish()
        int64_t end_ns = 0;
        // The figures of a load whose end never came: images handed to a
        // call whose record is missing, and those waiting, count unanswered
        // at the latest clock received. Call once.
        void finish();
    };

    explicit ReceivedRun(const Options& o) : options_(o) {}
    ~ReceivedRun();
    // Takes one message of the stream; false for a message that is not.
    bool receive(char tag, const std::string& payload);
    // Ends every thread whose end did not come, at its last timed call.
    void close();
    std::vector<Point>& points() { return points_; }
    std::vector<std::unique_ptr<Load>>& loads() { return loads_; }
    // Removes the temporary files the worker left behind.
    void remove_pending();

private:
    Point& point(int index);
    Load& load(int index);
    bool receive_load(char tag, const std::string& payload);
    const Options& options_;
    std::vector<Point> points_;
    std::vector<std::unique_ptr<Load>> loads_;
    std::vector<std::string> pending_;
};

}  // namespace qvx::perf

#endif  // QVX_PERF_STREAM_H
