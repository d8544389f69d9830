// Accuracy figures of one attribute, and re-identification from feature
// vectors. A figure over an empty set is "undefined" (an empty optional),
// never a zero that could be taken for a measurement.
#ifndef QVX_EVAL_METRICS_H
#define QVX_EVAL_METRICS_H

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qvx_eval {

// Tally of one attribute's answers against its labels.
class AttributeTally {
public:
    explicit AttributeTally(int classes);

    // One labelled image: its true class, the library's index and score.
    // An answer is covered when its score is above 0 (0 is "not
    // determined"); an index outside the classes counts as wrong and invalid.
    // A score outside 0..1 (or NaN) is counted and left out of the mean
    // scores.
    void add(int truth, int answer, float score);

    int classes() const { return classes_; }
    int labelled() const { return labelled_; }
    int correct() const { return correct_; }
    int covered() const { return covered_; }
    int correct_covered() const { return correct_covered_; }
    int invalid() const { return invalid_; }
    int invalid_scores() const { return invalid_scores_; }

    std::optional<double> accuracy() const;          // correct / labelled
    std::optional<double> coverage() const;          // covered / labelled
    std::optional<double> accuracy_covered() const;  // correct covered / covered
    std::optional<double> mean_score_right() const;
    std::optional<double> mean_score_wrong() const;

    // confusion()[truth][answer]: how often class truth got that answer
    // (invalid answers are left out).
    const std::vector<std::vector<int>>& confusion() const { return confusion_; }

private:
    int classes_;
    int labelled_ = 0, correct_ = 0, covered_ = 0, correct_covered_ = 0, invalid_ = 0, invalid_scores_ = 0;
    double score_right_ = 0, score_wrong_ = 0;
    int scored_right_ = 0, scored_wrong_ = 0;  // answers whose score is within 0..1
    std::vector<std::vector<int>> confusion_;
};

struct ReidFigures {
    int queries = 0;   // identities with at least two images
    int gallery = 0;   // every image that is not a query
    int unusable = 0;  // images whose feature is zero or not finite
    std::optional<double> rank1, rank5, map;
};

// Re-identification by cosine similarity. identity[k] names image k's person
// (blank: none, the image only sits in the gallery) and features[k] is its
// feature vector. For every identity with two or more images, its first
// image is a query; the gallery is every image that is not a query.
// A wrong image as similar as a right one ranks before it, and a zero or
// non-finite feature vector (or one whose length differs from the first
// usable one) is less similar than any other, so a library without usable
// features scores no better than chance allows.
//
// The similarities are one matrix product of the normalised features in
// float (cv::gemm), queries taken in blocks of at most kReidBlockQueries
// that keep the product under kReidBlockBytes; the rank of each right image is counted from the wrong
// ones at least as similar, without sorting the gallery. progress, when
// given, is called after each block with the queries done and their total.
constexpr size_t kReidBlockBytes = size_t(64) << 20;
constexpr size_t kReidBlockQueries = 256;
ReidFigures reidentify(const std::vector<std::string>& identity, const std::vector<std::vector<float>>& features,
                       const std::function<void(long, long)>& progress = {});

}  // namespace qvx_eval

#endif  // QVX_EVAL_METRICS_H
