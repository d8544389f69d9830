// Running a library over a labelled set and gathering its figures.
#ifndef QVX_EVAL_ACCURACY_H
#define QVX_EVAL_ACCURACY_H

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "calls.h"
#include "contract.h"
#include "labels.h"
#include "metrics.h"
#include "progress.h"
#include "worker.h"

namespace qvx_eval {

struct AttributeFigures {
    int position;
    AttributeTally tally;
};

struct AccuracyRun {
    std::string labels;                    // the labels file
    int rows = 0;                          // labelled rows
    int scored = 0;                        // images the library answered
    std::vector<std::string> unreadable;   // "path (line N)" of images that did not decode
    std::vector<std::string> failed;       // "path (line N): status S" of refused calls
    std::vector<AttributeFigures> attributes;  // one per attribute column, in position order
    std::optional<ReidFigures> reid;       // with an identity column
    std::string ended_early;               // "": every row was tried; else the line saying why not
    qvx::driver::ContractTally contract;   // broken promises in the answers, every position and the feature
};

// One row's outcome, as the side that calls the library reports it.
struct RowAnswer {
    int row = 0;           // index into LabelSet::rows
    bool decoded = true;   // false: the image did not decode (error says why)
    int status = 0;        // what qvx_process returned
    std::string error;
    qvx_analysis_result result;
};

// Decodes each row's image and analyses it with qvx_process on handle, in
// row order, handing each row's answer to sink. Each call is marked on mark
// with its number (from 1); its result has guard bytes behind it, and a
// call that writes past it throws LibraryFault naming the call and the row.
void answer_rows(const Calls& calls, void* handle, const LabelSet& labels, qvx::driver::CallMark& mark,
                 const std::function<void(const RowAnswer&)>& sink);

// Scores answers as they come. Undecodable images and refused calls are
// named on stderr and listed in the run, never scored.
class AccuracyTally {
public:
    explicit AccuracyTally(const LabelSet& labels);
    void add(const RowAnswer& a);
    // The figures of the answers so far (re-identification among them).
    AccuracyRun finish(const std::string& ended_early = "");

private:
    const LabelSet& labels_;
    AccuracyRun run_;
    qvx::driver::ProgressBar bar_{"images"};
    std::vector<std::string> identities_;
    std::vector<std::vector<float>> features_;
};

// A RowAnswer as bytes and back, to cross between processes.
std::string encode(const RowAnswer& a);
RowAnswer decode_answer(const std::string& bytes);

// The figures for people: a table of attributes, the confusion matrices,
// re-identification.
void print_accuracy(std::ostream& out, const AccuracyRun& run);

// The figures as the documented JSON report (without the library block).
nlohmann::ordered_json accuracy_json(const AccuracyRun& run);

}  // namespace qvx_eval

#endif  // QVX_EVAL_ACCURACY_H
