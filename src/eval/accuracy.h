// Running a library over a labelled set and gathering its figures.
#ifndef QVX_EVAL_ACCURACY_H
#define QVX_EVAL_ACCURACY_H

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "calls.h"
#include "labels.h"
#include "metrics.h"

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
};

// Decodes each row's image, analyses it with qvx_process on handle and
// scores the answers. Undecodable images and refused calls are named on
// stderr and listed in the run, never scored.
AccuracyRun evaluate(const Calls& calls, void* handle, const LabelSet& labels);

// The figures for people: a table of attributes, the confusion matrices,
// re-identification.
void print_accuracy(std::ostream& out, const AccuracyRun& run);

// The figures as the documented JSON report (without the library block).
nlohmann::ordered_json accuracy_json(const AccuracyRun& run);

}  // namespace qvx_eval

#endif  // QVX_EVAL_ACCURACY_H
