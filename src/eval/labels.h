// Reading a labels file: one row per image, a `file` column (paths relative
// to the labels file), any of the fourteen attribute columns (class indices;
// blank = unknown) and an optional `identity` column.
#ifndef QVX_EVAL_LABELS_H
#define QVX_EVAL_LABELS_H

#include <array>
#include <istream>
#include <stdexcept>
#include <string>
#include <vector>

#include "classes.h"

namespace qvx_eval {

// A labels file that cannot be used; the message names the file and line.
struct LabelsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

const int kUnknown = -1;  // a blank label

struct LabelRow {
    int line = 0;              // line number in the labels file, from 1
    std::string file;          // as written in the file column
    std::string path;          // file resolved against the labels file's folder
    std::array<int, kAttributes> label;  // class index per position, or kUnknown
    std::string identity;      // blank when the row has none
};

struct LabelSet {
    std::string source;                          // the labels file, as named
    std::array<bool, kAttributes> has_column{};  // which attribute columns it has
    bool has_identity = false;
    std::vector<LabelRow> rows;
};

// Parses labels text; name is used in messages, base_dir resolves relative
// file paths. Throws LabelsError on an unknown or repeated column, a missing
// file column, a row with the wrong number of fields, a value that is not a
// class index of its attribute, or, unless allow_outside, a file path that
// is absolute or climbs out of base_dir ("../x.jpg", "a/../../x.jpg"). Does
// not look at the image files.
LabelSet parse_labels(std::istream& in, const std::string& name, const std::string& base_dir,
                      bool allow_outside = false);

// Reads and parses the labels file at path and checks that every image file
// it names exists. Throws LabelsError.
LabelSet read_labels(const std::string& path, bool allow_outside = false);

}  // namespace qvx_eval

#endif  // QVX_EVAL_LABELS_H
