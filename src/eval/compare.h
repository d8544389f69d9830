// Comparing two recordings of answers on the same images: agreement per
// position, score and feature differences, re-identification's nearest
// neighbours, statuses, the worst images, and a verdict.
#ifndef QVX_EVAL_COMPARE_H
#define QVX_EVAL_COMPARE_H

#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "classes.h"
#include "contract.h"
#include "record.h"

namespace qvx_eval {

struct Tolerances {
    double min_cosine = 0.999;      // every image's feature cosine at least this
    double max_score_diff = 0.01;   // every |score A - score B| at most this
};

struct PositionFigures {
    int agree = 0;                           // images with the same index
    std::map<std::pair<int, int>, int> changes;  // (A's index, B's index) -> images
    double max_diff = 0, mean_diff = 0, p99_diff = 0;  // of |res_prob A - res_prob B|
    std::string max_diff_file;               // the image of the largest difference
};

// One image both recordings answered (status 0 in both).
struct ImageDiff {
    std::string file;
    int agree = 0;          // positions with the same index, of 14
    double cosine = 0;      // of the two features; 0 when either is zero or not finite
    double max_diff = 0;    // largest |score difference| over the positions
    std::vector<int> changed;  // positions whose index changed
};

struct StatusDiff {
    std::string file;
    std::string a, b;  // status numbers, or "not analysed: why"
};

struct Comparison {
    Tolerances tolerances;
    int in_both = 0;                      // images named by both, pixels alike
    std::vector<std::string> changed_images;  // pixels differ between the recordings
    std::vector<std::string> only_a, only_b;
    std::vector<StatusDiff> statuses;     // statuses that differ
    int failed_both = 0;                  // the same non-zero status, or unanalysed, in both
    std::vector<ImageDiff> images;        // answered by both, in A's order
    PositionFigures positions[kAttributes];
    double cosine_min = 1, cosine_p1 = 1, cosine_median = 1;
    int unusable_features = 0;            // images whose feature is zero or not finite in A or B
    int unusable_alike = 0;               // of those, the same bytes in A and B: they cannot be compared
    double cosine_min_compared = 1;       // the lowest cosine of the other images
    int nn_images = 0, nn_agree = 0;      // images with a usable feature in both; same nearest other image
    std::vector<std::string> stopped;     // "A", "B": a recording that stopped early (Recording::stopped)
    bool same = false;
    std::string verdict;                  // "same answers", "answers differ: ..." or "incomplete: ..."
    std::vector<std::string> reasons;
};

// Cosine similarity in double precision; 1 for identical bytes; 0 when
// either vector is all zeros or holds a non-finite value.
double cosine(const std::vector<float>& a, const std::vector<float>& b);

// For each usable vector (rows of unit length), the index of the most
// similar other vector (the lowest index among ties); -1 for an unusable one
// or when there is no other. usable[k] says whether vector k counts.
std::vector<int> nearest_neighbours(const std::vector<std::vector<float>>& features, const std::vector<bool>& usable);

Comparison compare(const Recording& a, const Recording& b, const Tolerances& tolerances);

// The header's promises that a recording's answers (its images answered
// with status 0) break.
qvx::driver::ContractTally broken_answers(const Recording& r);

// The report for people: show is the number of worst images listed.
void print_comparison(std::ostream& out, const Recording& a, const Recording& b, const Comparison& c, int show);

// Everything, as the documented JSON ("qvx_eval compare").
nlohmann::ordered_json comparison_json(const Recording& a, const Recording& b, const Comparison& c, int show);

// One row per image in both: file, status_a, status_b, agree, cosine,
// max_score_diff, changed (position names, ';' between them).
void write_comparison_csv(std::ostream& out, const Comparison& c);

}  // namespace qvx_eval

#endif  // QVX_EVAL_COMPARE_H
