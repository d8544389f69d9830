#include "metrics.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace qvx_eval {
namespace {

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
        if (!std::isfinite(x)) return 0;
        sum += static_cast<double>(x) * x;
    }
    return std::sqrt(sum);
}

}  // namespace

AttributeTally::AttributeTally(int classes)
    : classes_(classes), confusion_(classes, std::vector<int>(classes, 0))
{
}

void AttributeTally::add(int truth, int answer, float score)
{
    ++labelled_;
    const bool valid = answer >= 0 && answer < classes_;
    const bool right = valid && answer == truth;
    const bool is_covered = score > 0;  // NaN is not covered
    if (!valid) ++invalid_;
    if (valid && truth >= 0 && truth < classes_) ++confusion_[truth][answer];
    if (is_covered) ++covered_;
    const double s = std::isfinite(score) ? score : 0.0;
    if (right) {
        ++correct_;
        if (is_covered) ++correct_covered_;
        score_right_ += s;
    } else {
        score_wrong_ += s;
    }
}

std::optional<double> AttributeTally::accuracy() const { return ratio(correct_, labelled_); }
std::optional<double> AttributeTally::coverage() const { return ratio(covered_, labelled_); }
std::optional<double> AttributeTally::accuracy_covered() const { return ratio(correct_covered_, covered_); }
std::optional<double> AttributeTally::mean_score_right() const { return ratio(score_right_, correct_); }
std::optional<double> AttributeTally::mean_score_wrong() const { return ratio(score_wrong_, labelled_ - correct_); }

ReidFigures reidentify(const std::vector<std::string>& identity, const std::vector<std::vector<float>>& features)
{
    const size_t n = std::min(identity.size(), features.size());
    ReidFigures out;

    std::map<std::string, int> images_of;
    for (size_t k = 0; k < n; ++k)
        if (!identity[k].empty()) ++images_of[identity[k]];

    std::vector<size_t> queries, gallery;
    std::map<std::string, bool> seen;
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
    for (size_t k = 0; k < n; ++k) {
        norms[k] = norm(features[k]);
        if (norms[k] == 0) ++out.unusable;
    }
    out.queries = static_cast<int>(queries.size());
    out.gallery = static_cast<int>(gallery.size());
    if (queries.empty()) return out;

    const double lowest = -std::numeric_limits<double>::infinity();
    int hits1 = 0, hits5 = 0;
    double ap_sum = 0;
    struct Scored {
        double sim;
        bool right;
    };
    std::vector<Scored> ranked;
    for (size_t q : queries) {
        ranked.clear();
        for (size_t g : gallery) {
            double sim = lowest;
            if (norms[q] > 0 && norms[g] > 0 && features[q].size() == features[g].size()) {
                double dot = 0;
                for (size_t j = 0; j < features[q].size(); ++j) dot += static_cast<double>(features[q][j]) * features[g][j];
                sim = dot / (norms[q] * norms[g]);
            }
            ranked.push_back({sim, identity[g] == identity[q]});
        }
        // Most similar first; among equals, wrong before right.
        std::stable_sort(ranked.begin(), ranked.end(), [](const Scored& a, const Scored& b) {
            if (a.sim != b.sim) return a.sim > b.sim;
            return !a.right && b.right;
        });
        int found = 0, first = 0;
        double precision_sum = 0;
        for (size_t r = 0; r < ranked.size(); ++r) {
            if (!ranked[r].right) continue;
            ++found;
            if (first == 0) first = static_cast<int>(r) + 1;
            precision_sum += static_cast<double>(found) / (r + 1);
        }
        if (first == 1) ++hits1;
        if (first >= 1 && first <= 5) ++hits5;
        ap_sum += found > 0 ? precision_sum / found : 0;
    }
    out.rank1 = static_cast<double>(hits1) / queries.size();
    out.rank5 = static_cast<double>(hits5) / queries.size();
    out.map = ap_sum / queries.size();
    return out;
}

}  // namespace qvx_eval
