/*
 * Tallies one attribute's answers against labels and scores image retrieval by feature similarity.
 * AttributeTally::add bumps counters and a truth-by-answer confusion matrix, and its figure
 * getters divide those counters through ratio, so a figure over no images is an empty optional.
 * reidentify makes the first image of each identity with two or more images a query and puts every
 * other image in the gallery. It then turns features into unit float rows with unit_rows,
 * multiplies query blocks by the transposed gallery with cv::gemm, and derives rank-1, rank-5 and
 * mean average precision from where the right gallery images rank.
 */
#include "metrics.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <opencv2/core.hpp>

#include "contract.h"

namespace qvx_eval {
namespace {

// An empty optional when the denominator is zero or negative, so an empty tally never divides by
// zero or reports 0 as a measurement.
std::optional<double> ratio(double num, int den)
{
    if (den <= 0) return std::nullopt;
    return num / den;
}

// Norm of v, or 0 when v has a non-finite element.
double norm(const std::vector<float>& v)
{
    double sum = 0;
    for (float x : v) {
        // A zero result is the marker callers test for an unusable feature; an all-zero vector
        // also gives 0.
        if (!std::isfinite(x)) return 0;
        // The square is taken in double, so large float elements do not overflow the sum.
        sum += static_cast<double>(x) * x;
    }
    return std::sqrt(sum);
}

}  // namespace

// confusion_ starts as a classes by classes grid of zeros, indexed [truth][answer].
AttributeTally::AttributeTally(int classes)
    : classes_(classes), confusion_(classes, std::vector<int>(classes, 0))
{
}

// Example with 3 classes: truth 1, answer 1, score 0.8 adds to correct_, covered_,
// correct_covered_ and score_right_. Answer 5 adds to invalid_ and, if its score is usable, to
// score_wrong_, but to no confusion cell.
void AttributeTally::add(int truth, int answer, float score)
{
    ++labelled_;
    const bool valid = answer >= 0 && answer < classes_;
    const bool right = valid && answer == truth;
    const bool is_covered = score > 0;  // NaN is not covered
    if (!valid) ++invalid_;
    // A truth outside the classes still counts as labelled but gets no confusion cell.
    if (valid && truth >= 0 && truth < classes_) ++confusion_[truth][answer];
    if (is_covered) ++covered_;
    // Only a score this accepts feeds the mean scores; per the header, that excludes scores
    // outside 0..1 and NaN.
    const bool usable = qvx::driver::score_in_range(score);
    if (!usable) ++invalid_scores_;
    if (right) {
        ++correct_;
        if (is_covered) ++correct_covered_;
        if (usable) {
            score_right_ += score;
            ++scored_right_;
        }
    } else if (usable) {
        score_wrong_ += score;
        ++scored_wrong_;
    }
}

// Integer counters convert to double on the way into ratio.
std::optional<double> AttributeTally::accuracy() const { return ratio(correct_, labelled_); }
std::optional<double> AttributeTally::coverage() const { return ratio(covered_, labelled_); }
std::optional<double> AttributeTally::accuracy_covered() const { return ratio(correct_covered_, covered_); }
std::optional<double> AttributeTally::mean_score_right() const { return ratio(score_right_, scored_right_); }
std::optional<double> AttributeTally::mean_score_wrong() const { return ratio(score_wrong_, scored_wrong_); }

namespace {

// Rows of unit feature vectors in float; a row that cannot be compared is
// left zero and marked unusable.
struct UnitRows {
    cv::Mat rows;
    std::vector<bool> usable;
};

// Rows follow the order of which. The column count is at least 1, so the Mat is valid even when no
// feature was usable and dim is 0.
UnitRows unit_rows(const std::vector<std::vector<float>>& features, const std::vector<size_t>& which, size_t dim,
                   const std::vector<double>& norms)
{
    UnitRows u{cv::Mat::zeros(static_cast<int>(which.size()), static_cast<int>(std::max<size_t>(dim, 1)), CV_32F),
               std::vector<bool>(which.size(), false)};
    for (size_t r = 0; r < which.size(); ++r) {
        const std::vector<float>& f = features[which[r]];
        // A row with a zero norm, or a length other than dim, stays all zeros and is left marked
        // unusable.
        if (norms[which[r]] == 0 || f.size() != dim) continue;
        float* out = u.rows.ptr<float>(static_cast<int>(r));
        for (size_t j = 0; j < dim; ++j) out[j] = static_cast<float>(f[j] / norms[which[r]]);
        u.usable[r] = true;
    }
    return u;
}

}  // namespace

ReidFigures reidentify(const std::vector<std::string>& identity, const std::vector<std::vector<float>>& features,
                       const std::function<void(long, long)>& progress)
{
    // Entries past the shorter of the two lists are ignored.
    const size_t n = std::min(identity.size(), features.size());
    ReidFigures out;

    // Counts images per non-blank identity; only identities with two or more images get a query.
    std::unordered_map<std::string, int> images_of;
    for (size_t k = 0; k < n; ++k)
        if (!identity[k].empty()) ++images_of[identity[k]];

    std::vector<size_t> queries, gallery;
    std::unordered_map<std::string, bool> seen;
    // Example: identities a, b, a, blank give images_of a=2, b=1. Image 0 becomes the only query;
    // images 1, 2 and 3 form the gallery, so the query's second image is always there to be found.
    for (size_t k = 0; k < n; ++k) {
        const std::string& id = identity[k];
        if (!id.empty() && images_of[id] >= 2 && !seen[id]) {
            seen[id] = true;
            queries.push_back(k);
        } else {
            gallery.push_back(k);
        }
    }
    std::vector<double> norms(n);
    size_t dim = 0;
    // dim is the length of the first feature with a non-zero norm; every later usable feature is
    // measured against it.
    for (size_t k = 0; k < n; ++k) {
        norms[k] = norm(features[k]);
        if (norms[k] == 0)
            ++out.unusable;
        else if (dim == 0)
            dim = features[k].size();
    }
    // Only non-zero norms are tested here, so an image already counted as unusable above is not
    // counted twice.
    for (size_t k = 0; k < n; ++k)
        if (norms[k] > 0 && features[k].size() != dim) ++out.unusable;
    out.queries = static_cast<int>(queries.size());
    out.gallery = static_cast<int>(gallery.size());
    // With no queries, rank1, rank5 and map stay empty optionals.
    if (queries.empty()) return out;

    // Identities as numbers (0: none), and the gallery images of each.
    std::unordered_map<std::string, int> number_of;
    std::vector<int> person(n, 0);
    for (size_t k = 0; k < n; ++k)
        if (!identity[k].empty()) person[k] = number_of.emplace(identity[k], static_cast<int>(number_of.size()) + 1).first->second;
    // Indexed by person number; slot 0 stays empty because blank-identity images are never added.
    std::vector<std::vector<size_t>> gallery_of(number_of.size() + 1);
    std::vector<int> gallery_person(gallery.size());
    for (size_t g = 0; g < gallery.size(); ++g) {
        gallery_person[g] = person[gallery[g]];
        if (gallery_person[g] != 0) gallery_of[static_cast<size_t>(gallery_person[g])].push_back(g);
    }

    const UnitRows g_rows = unit_rows(features, gallery, dim, norms);
    const UnitRows q_rows = unit_rows(features, queries, dim, norms);
    const size_t ng = gallery.size();
    // Gallery vectors as columns: the product's layout that runs fastest
    // with the BLAS behind cv::gemm, with or without a tuned one.
    const cv::Mat gallery_t = g_rows.rows.t();
    // Queries per block, chosen so a block's similarity matrix of block x ng floats stays within
    // kReidBlockBytes, and clamped to 1 .. min(kReidBlockQueries, queries). Example: ng = 100000
    // gives 67108864 / 400000 = 167 queries per block.
    const int block = static_cast<int>(std::clamp<size_t>(kReidBlockBytes / (std::max<size_t>(ng, 1) * sizeof(float)),
                                                          1, std::min<size_t>(kReidBlockQueries, queries.size())));
    // Similarity given to any pair with an unusable side, so it ranks below every finite
    // similarity.
    const float lowest = -std::numeric_limits<float>::infinity();
    int hits1 = 0, hits5 = 0;
    double ap_sum = 0;
    cv::Mat sims;
    std::vector<float> right;
    std::vector<long> wrong_at_least;  // per right image, in falling similarity
    for (int first = 0; first < static_cast<int>(queries.size()); first += block) {
        const int rows = std::min(block, static_cast<int>(queries.size()) - first);
        // sims is written only when the gallery is non-empty; otherwise s stays null, and no
        // gallery index is ever read.
        if (ng > 0) cv::gemm(q_rows.rows.rowRange(first, first + rows), gallery_t, 1.0, cv::noArray(), 0.0, sims);
        for (int r = 0; r < rows; ++r) {
            const size_t qi = static_cast<size_t>(first + r);
            const float* s = ng > 0 ? sims.ptr<float>(r) : nullptr;
            const auto sim = [&](size_t g) { return q_rows.usable[qi] && g_rows.usable[g] ? s[g] : lowest; };
            const int id = person[queries[qi]];
            const std::vector<size_t>& rights = gallery_of[static_cast<size_t>(id)];
            right.clear();
            for (size_t g : rights) right.push_back(sim(g));
            // Right similarities in falling order, so a right image's rank comes from how many
            // wrong images reach it.
            std::sort(right.begin(), right.end(), std::greater<float>());
            // A wrong image at least as similar as right[i] ranks before it:
            // count each wrong image at the first right one it reaches.
            wrong_at_least.assign(right.size(), 0);
            for (size_t g = 0; g < ng; ++g) {
                if (gallery_person[g] == id) continue;
                const float v = sim(g);
                // Finds the first right image whose similarity is no greater than v, so ties put
                // the wrong image first. A wrong image below every right image reaches none and
                // does not affect any rank.
                const auto at = std::lower_bound(right.begin(), right.end(), v, std::greater<float>());
                if (at != right.end()) ++wrong_at_least[static_cast<size_t>(at - right.begin())];
            }
            long wrong_before = 0;
            double precision_sum = 0;
            long first_rank = 0;
            // Example: right similarities 0.9 and 0.5, wrong 0.95 and 0.7, give wrong_at_least {1,
            // 1}, ranks 2 and 4, precisions 1/2 and 2/4, AP 0.5, and a rank-5 hit but no rank-1
            // hit.
            for (size_t i = 0; i < right.size(); ++i) {
                wrong_before += wrong_at_least[i];
                const long rank = static_cast<long>(i) + 1 + wrong_before;
                if (i == 0) first_rank = rank;
                precision_sum += static_cast<double>(i + 1) / rank;
            }
            if (first_rank == 1) ++hits1;
            // A first_rank of 0 means no right image was ranked, and it is not counted as a hit.
            if (first_rank >= 1 && first_rank <= 5) ++hits5;
            ap_sum += right.empty() ? 0 : precision_sum / right.size();
        }
        // Reports queries finished so far against the total after each block.
        if (progress) progress(first + rows, static_cast<long>(queries.size()));
    }
    // Averages run over every query, including those whose features were unusable.
    out.rank1 = static_cast<double>(hits1) / queries.size();
    out.rank5 = static_cast<double>(hits5) / queries.size();
    out.map = ap_sum / queries.size();
    return out;
}

}  // namespace qvx_eval
