// The files qvx_perf writes: JSON of every setting and figure, CSV of every
// call (streamed to its file as the run goes), and the latency plot drawn
// from that CSV.
#ifndef QVX_PERF_EXPORTS_H
#define QVX_PERF_EXPORTS_H

#include <fstream>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis.h"
#include "output.h"
#include "provenance.h"
#include "runner.h"
#include "summary.h"
#include "sweep.h"

namespace qvx::perf {

constexpr int kJsonSchemaVersion = 3;
constexpr int kPlotWidth = 1200;
constexpr int kPlotHeight = 900;
constexpr int kPlotHeightWatched = 1600;
constexpr int kSweepPlotHeight = 800;

// The header's promises broken by library's answers at the first point
// that broke any (each point checks the answers of its first calls).
driver::ContractTally broken_answers(const std::vector<PointResult>& points, size_t library);

// The run as JSON: its settings, the libraries and every point (with one
// point, the libraries carry its figures and the A/B comparison, as they
// did before sweeps; in a sweep only their identity).
nlohmann::ordered_json to_json(const RunDescription& run, const std::vector<PointResult>& points,
                               const driver::Machine& machine, const std::string& date);

// The CSV of every call, written as the blocks arrive into a temporary file
// beside path, and renamed to path by commit() (so a reader never sees half
// a file; a writer that is never committed removes its temporary file).
// Header "thread,call,start_us,duration_us,status,library,warmup", then one
// row per call: thread index, the call's index in its thread (warm-up calls
// first), start offset from the start of the run (of its point) and
// duration in microseconds (three decimals), status, library label (A or B),
// and 1 for a warm-up call, 0 for a timed one. Each thread's rows come in
// its call order; rows of different threads interleave as their blocks
// arrived. With point_columns (--calls-csv), every row begins with the
// point's batch and threads (header "batch,threads,..."), set by
// start_point().
class CsvWriter : public CallSink {
public:
    // option: as messages name the file. Throws driver::Error when the
    // temporary file cannot be created.
    CsvWriter(const std::string& path, int threads, const char* option = "--csv", bool point_columns = false);
    CsvWriter(const CsvWriter&) = delete;
    CsvWriter& operator=(const CsvWriter&) = delete;

    // The calls that follow are of this point; call indices start again.
    void start_point(int batch, int threads);
    void block(int thread, const CallRecord* calls, size_t n) override;
    void thread_end(int, int64_t, int64_t) override {}
    // Throws driver::Error when the file cannot be written or renamed.
    void commit();
    // Where the rows go until commit().
    const std::string& temp_path() const { return file_.temp_path(); }

private:
    std::string path_, option_;
    driver::PendingFile file_;
    std::ofstream out_;
    std::mutex mutex_;
    std::vector<long> next_call_;
    bool point_columns_;
    std::string prefix_;
};

// The CSV of a sweep (--csv): header "batch,threads,calls,failed,p50_ms,
// p90_ms,p95_ms,p99_ms,mean_ms,per_image_ms,images_per_s,wall_s", then one
// row per point in the order measured; the latency cells of a point without
// a successful call are empty and its images_per_s 0.
void write_points_csv(std::ostream& out, const std::vector<PointResult>& points);

// The sweep plot's data: one gnuplot data block per thread count, in the
// order given (blocks apart by two blank lines), one row "p99_ms
// images_per_s batch" per point of it with a successful call.
void write_sweep_data(std::ostream& out, const std::vector<PointResult>& points, const std::vector<int>& thread_counts);
// A gnuplot script drawing, into a kPlotWidth x kSweepPlotHeight PNG or SVG
// at png, throughput (y) against p99 per call (x) from the data of
// write_sweep_data: one line per thread count, each point labelled with its
// batch size.
std::string sweep_plot_script(const std::string& data, const std::string& png, const std::vector<int>& thread_counts);

// The span of the histogram: from the fastest successful timed call to the
// largest, over the libraries, of min(p99, p75 + 5 * (p75 - p25)) (p99 when
// that is not above the median), so that calls delayed by the machine
// (preempted, say) do not squeeze the rest into one bar. The calls left out
// are counted in the plot's title.
struct HistogramRange {
    double lo = 0, hi = 0;  // ms
    long left_out = 0;      // successful timed calls above hi
};
constexpr int kHistogramBins = 60;
HistogramRange histogram_range(const Analysis& analysis);

// kHistogramBins equal bins over histogram_range(): one row per bin, its
// centre in ms, then the count of each library's calls in it.
void write_histogram(std::ostream& out, const Analysis& analysis);

// A gnuplot script that draws, into a kPlotWidth x kPlotHeight PNG or SVG
// (by its extension) at png,
// the latency of each timed successful call over the run from the CSV at csv
// (top), and the histogram written by write_histogram at hist (bottom), one
// colour per library.
// With health (a file of write_series), the PNG is kPlotHeightWatched tall
// and the health watch's four panels fill its lower part.
std::string plot_script(const std::string& csv, const std::string& hist, const std::string& png,
                        const Analysis& analysis, const std::string& health = "");

}  // namespace qvx::perf

#endif  // QVX_PERF_EXPORTS_H
