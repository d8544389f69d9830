/*
 * Compares two recordings of the same images and reports the result three ways. compare matches
 * images by file name and sorts each into only-in-A, only-in-B, pixels changed, status differs,
 * failed in both, or answered by both. For each image answered by both, it records per-position
 * index agreement, score differences and the cosine of the two features. It also runs a
 * nearest-neighbour search inside each recording over the images whose feature is usable in both,
 * and checks whether the neighbours match. decide turns the figures into reasons and a verdict.
 * print_comparison, comparison_json and write_comparison_csv only read a Comparison that compare
 * has already filled.
 */
#include "compare.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <limits>
#include <numeric>
#include <unordered_map>

#include <opencv2/core.hpp>

#include "stats.h"

namespace qvx_eval {

using json = nlohmann::ordered_json;

// Byte-identical vectors take a short path, so they give exactly 1 without depending on how the
// division rounds. They give 0 instead when every value is zero or any value is non-finite.
// Otherwise the sums run in double. For example, a={3,4} and b={4,3} give ab=24 and aa=bb=25, so
// the result is 24/25 = 0.96.
double cosine(const std::vector<float>& a, const std::vector<float>& b)
{
    // Vectors of different lengths, and empty vectors, give 0: the same value an unusable feature
    // gets.
    if (a.size() != b.size() || a.empty()) return 0;
    if (std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0) {
        for (float x : a)
            if (!std::isfinite(x)) return 0;
        return std::any_of(a.begin(), a.end(), [](float x) { return x != 0; }) ? 1.0 : 0.0;
    }
    double ab = 0, aa = 0, bb = 0;
    for (size_t k = 0; k < a.size(); ++k) {
        // Stops at the first non-finite value on either side, so a NaN or infinity never reaches
        // the sums.
        if (!std::isfinite(a[k]) || !std::isfinite(b[k])) return 0;
        ab += static_cast<double>(a[k]) * b[k];
        aa += static_cast<double>(a[k]) * a[k];
        bb += static_cast<double>(b[k]) * b[k];
    }
    // An all-zero side would divide by zero, so 0 is reported instead.
    if (aa == 0 || bb == 0) return 0;
    return ab / std::sqrt(aa * bb);
}

namespace {

// A feature counts as usable when all its values are finite and its squared norm is above zero.
// nearest_neighbours depends on this rule, because it divides by the square root of that norm.
bool usable_feature(const std::vector<float>& f)
{
    double ss = 0;
    for (float x : f) {
        if (!std::isfinite(x)) return false;
        ss += static_cast<double>(x) * x;
    }
    return ss > 0;
}

}  // namespace

namespace {

// kPanel must be a multiple of kRows. The row loop steps kRows at a time through a block of kPanel
// rows, and dot_tile always reads four whole rows, which must lie inside the zero-padded matrix.
const int kPanel = 32;  // columns of a panel, rows of a block
const int kRows = 4;    // rows of one kernel call

// out[r][j] = a[r] . column j of panel, for kRows rows a[r] of dim values and
// a panel of kPanel columns stored dim x kPanel. A plain loop the compiler
// vectorises (one version per instruction set, chosen at run time): OpenCV's
// gemm, without an optimised BLAS behind it, takes about ten times as long.
// Each out[r][j] sums its products in k order, so a[r] . b and b . a[r]
// come out as the same bits.
__attribute__((target_clones("avx512f", "avx2", "default"))) void dot_tile(const float* const* a, const float* panel,
                                                                            int dim, float* out)
{
    // The accumulators are float and start at zero. The 4 x 32 tile is copied out row by row, so
    // row q, column j lands at out[q * kPanel + j].
    float acc[kRows][kPanel] = {};
    for (int k = 0; k < dim; ++k) {
        const float* x = panel + static_cast<size_t>(k) * kPanel;
        // Exactly four row values are loaded per k, matching kRows = 4.
        const float v0 = a[0][k], v1 = a[1][k], v2 = a[2][k], v3 = a[3][k];
        for (int j = 0; j < kPanel; ++j) {
            acc[0][j] += v0 * x[j];
            acc[1][j] += v1 * x[j];
            acc[2][j] += v2 * x[j];
            acc[3][j] += v3 * x[j];
        }
    }
    std::memcpy(out, acc, sizeof acc);
}

// Keeps, for each row, the best similarity offered so far and the column that gave it. value
// starts at minus infinity so that any finite first offer wins; index -1 means nothing has been
// offered yet.
struct Best {
    std::vector<float> value;
    std::vector<int> index;
    explicit Best(size_t n) : value(n, -std::numeric_limits<float>::infinity()), index(n, -1) {}
    // More similar wins; among equals, the lower index.
    void offer(size_t row, float v, int c)
    {
        // A strictly greater value wins. An equal value replaces only a larger recorded index, so
        // the winner does not depend on the order of offers or on which stripe made them. A NaN
        // value never wins, because every comparison with it is false.
        if (v > value[row] || (v == value[row] && c < index[row] && index[row] >= 0)) {
            value[row] = v;
            index[row] = c;
        }
    }
};

}  // namespace

// Normalises each usable vector, then stores the same numbers twice: as rows, and as transposed
// panels. Dot products are computed block pair by block pair across threads, and the per-thread
// results are merged. Positions among the usable rows are mapped back to the caller's indices.
// Every usable vector is read as having as many values as the first usable one.
std::vector<int> nearest_neighbours(const std::vector<std::vector<float>>& features, const std::vector<bool>& usable)
{
    std::vector<int> nearest(features.size(), -1);
    std::vector<int> rows;  // the usable vectors, as rows of the matrix below
    for (size_t k = 0; k < features.size(); ++k)
        if (usable[k]) rows.push_back(static_cast<int>(k));
    const int m = static_cast<int>(rows.size());
    // With fewer than two usable vectors, none of them has another vector to be near, so every
    // entry stays -1.
    if (m < 2) return nearest;
    const int dim = static_cast<int>(features[static_cast<size_t>(rows[0])].size());
    // Example: m = 70 gives blocks = 3 and padded = 96, so rows 70 to 95 stay zero.
    const int blocks = (m + kPanel - 1) / kPanel;
    const int padded = blocks * kPanel;

    // Unit rows (zeros past m), and the same numbers as panels: block J's
    // rows transposed into dim x kPanel.
    std::vector<float> unit(static_cast<size_t>(padded) * dim, 0.f), panels(unit.size(), 0.f);
    for (int r = 0; r < m; ++r) {
        const std::vector<float>& f = features[static_cast<size_t>(rows[static_cast<size_t>(r)])];
        double ss = 0;
        for (float x : f) ss += static_cast<double>(x) * x;
        // The caller's usable mask is relied on to make ss positive. Scaling by the float
        // reciprocal gives rows of length about 1, so each dot product is a cosine.
        const float inv = static_cast<float>(1.0 / std::sqrt(ss));
        float* out = &unit[static_cast<size_t>(r) * dim];
        // Row r goes to panel r / kPanel, column r % kPanel. For example, r = 37 lands in panel 1,
        // column 5, and its value c sits at offset c * 32 + 5.
        float* panel = &panels[static_cast<size_t>(r / kPanel) * dim * kPanel];
        for (int c = 0; c < dim; ++c) {
            out[c] = f[static_cast<size_t>(c)] * inv;
            panel[static_cast<size_t>(c) * kPanel + r % kPanel] = out[c];
        }
    }

    // Each similarity once (block pairs I <= J), offered to both its rows;
    // the pairs dealt out round-robin to stripes, each with its own Best.
    std::vector<std::pair<int, int>> pairs;
    // Only the upper triangle of block pairs is enumerated. Three blocks give 6 pairs: (0,0),
    // (0,1), (0,2), (1,1), (1,2), (2,2).
    for (int i = 0; i < blocks; ++i)
        for (int j = i; j < blocks; ++j) pairs.emplace_back(i, j);
    // The stripe count is at least 1 and never more than the number of pairs, so no stripe is left
    // without work.
    const int stripes = std::max(1, std::min(cv::getNumThreads(), static_cast<int>(pairs.size())));
    // Each stripe has its own Best, so threads never write to shared state and need no lock; the
    // copies are merged below.
    std::vector<Best> best(static_cast<size_t>(stripes), Best(static_cast<size_t>(m)));
    cv::parallel_for_(
        cv::Range(0, stripes),
        [&](const cv::Range& range) {
            float out[kRows * kPanel];
            for (int st = range.start; st < range.end; ++st) {
                Best& b = best[static_cast<size_t>(st)];
                // Pair p goes to stripe p % stripes. With 4 stripes and 6 pairs, stripe 0 gets
                // pairs 0 and 4 and stripe 3 gets only pair 3.
                for (size_t p = static_cast<size_t>(st); p < pairs.size(); p += static_cast<size_t>(stripes)) {
                    const int bi = pairs[p].first, bj = pairs[p].second;
                    const float* panel = &panels[static_cast<size_t>(bj) * dim * kPanel];
                    // r0 walks block bi four rows at a time. A final tile past m reads padded zero
                    // rows, and their results are dropped by the r0 + q < m test below.
                    for (int r0 = bi * kPanel; r0 < (bi + 1) * kPanel && r0 < m; r0 += kRows) {
                        const float* a[kRows];
                        // These pointers stay inside unit because padded is a multiple of kPanel,
                        // and kPanel is a multiple of kRows.
                        for (int q = 0; q < kRows; ++q) a[q] = &unit[static_cast<size_t>(r0 + q) * dim];
                        dot_tile(a, panel, dim, out);
                        for (int q = 0; q < kRows && r0 + q < m; ++q)
                            for (int j = 0; j < kPanel; ++j) {
                                const int r = r0 + q, c = bj * kPanel + j;
                                // This skips padded columns and a row against itself. In a
                                // diagonal block it also skips the lower triangle. Off the
                                // diagonal, bj > bi makes every c greater than r, so each
                                // unordered pair is handled exactly once.
                                if (c >= m || c == r || (bi == bj && c < r)) continue;
                                const float v = out[q * kPanel + j];
                                b.offer(static_cast<size_t>(r), v, c);
                                // The same value goes to both rows, so r's similarity to c is the
                                // same number as c's similarity to r.
                                b.offer(static_cast<size_t>(c), v, r);
                            }
                    }
                }
            }
        },
        stripes);
    // The merge skips rows a stripe never filled. Because of offer's tie rule, the merged answer
    // is the same for any number of stripes.
    Best all(static_cast<size_t>(m));
    for (const Best& b : best)
        for (size_t r = 0; r < static_cast<size_t>(m); ++r)
            if (b.index[r] >= 0) all.offer(r, b.value[r], b.index[r]);
    for (size_t r = 0; r < static_cast<size_t>(m); ++r)
        nearest[static_cast<size_t>(rows[r])] = all.index[r] < 0 ? -1 : rows[static_cast<size_t>(all.index[r])];
    return nearest;
}

namespace {

// An absent status shows as "not analysed" with the recording's error text.
std::string status_text(const ImageAnswers& a)
{
    return a.status ? std::to_string(*a.status) : "not analysed (" + a.error + ")";
}

// |a - b|, with two NaNs alike and a NaN against a number infinitely apart.
double score_diff(float a, float b)
{
    // Two NaNs count as no difference. A NaN against a number gives infinity, which exceeds every
    // tolerance and every recorded maximum.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0.0 : HUGE_VAL;
    return std::fabs(static_cast<double>(a) - static_cast<double>(b));
}

// Formats with printf, so the stream's own precision settings have no effect here.
std::string fixed(double v, int decimals)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// For example, plural(1, "image", "images") gives "1 image", and a count of 3 gives "3 images".
std::string plural(size_t n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

// Builds two lists. differ holds real disagreements beyond tolerance; unsure holds what kept the
// comparison from being complete. Any differ entry makes the verdict "answers differ". Otherwise
// any unsure entry makes it "incomplete". same is set only when both lists are empty.
void decide(Comparison& c)
{
    std::vector<std::string> differ;
    if (!c.statuses.empty()) differ.push_back(plural(c.statuses.size(), "status differs", "statuses differ"));
    for (int pos = 0; pos < kAttributes; ++pos) {
        const PositionFigures& p = c.positions[pos];
        const int n = static_cast<int>(c.images.size());
        // agree counts only images answered by both, so n - agree is the number whose index
        // changed at this position.
        if (p.agree < n)
            differ.push_back(std::string(attribute_name(pos)) + ": " + std::to_string(n - p.agree) + " of " +
                             std::to_string(n) + " indices changed");
    }
    // The cosine used here leaves out images with identical unusable features. It is also skipped
    // when no image was compared, since its starting value of 1 would prove nothing.
    if (!c.images.empty() && c.cosine_min_compared < c.tolerances.min_cosine)
        differ.push_back("feature cosine down to " + fixed(c.cosine_min_compared, 6) + " (below " +
                         fixed(c.tolerances.min_cosine, 6) + ")");
    for (int pos = 0; pos < kAttributes; ++pos) {
        const PositionFigures& p = c.positions[pos];
        // An infinite max_diff, from a NaN against a number, always exceeds the tolerance.
        if (p.max_diff > c.tolerances.max_score_diff)
            differ.push_back(std::string(attribute_name(pos)) + ": score differs by up to " + fixed(p.max_diff, 4) +
                             " (above " + fixed(c.tolerances.max_score_diff, 4) + ")");
    }
    std::vector<std::string> unsure;
    if (!c.changed_images.empty())
        unsure.push_back(plural(c.changed_images.size(), "image changed", "images changed") + " since recorded (skipped)");
    if (!c.only_a.empty()) unsure.push_back(plural(c.only_a.size(), "image", "images") + " only in A");
    if (!c.only_b.empty()) unsure.push_back(plural(c.only_b.size(), "image", "images") + " only in B");
    // Nothing at all was compared: no image was answered by both, and no status differed.
    if (c.images.empty() && c.statuses.empty()) unsure.push_back("no image answered by both");
    if (c.unusable_alike > 0)
        unsure.push_back(plural(static_cast<size_t>(c.unusable_alike), "image has", "images have") +
                         " the same zero or non-finite feature in A and B (cannot be compared)");
    for (const std::string& which : c.stopped) unsure.push_back(which + "'s recording stopped early");

    // Shows at most three entries. Five reasons print the first three followed by "; ...".
    const auto join = [](const std::vector<std::string>& v) {
        std::string s;
        for (size_t k = 0; k < v.size() && k < 3; ++k) s += (k == 0 ? "" : "; ") + v[k];
        if (v.size() > 3) s += "; ...";
        return s;
    };
    // reasons keeps every entry, with disagreements first, even where the verdict text cuts the
    // list short.
    c.reasons = differ;
    c.reasons.insert(c.reasons.end(), unsure.begin(), unsure.end());
    if (!differ.empty()) {
        c.verdict = "answers differ: " + join(differ);
    } else if (!unsure.empty()) {
        c.verdict = "incomplete: " + join(unsure);
    } else {
        c.same = true;
        c.verdict = "same answers";
    }
}

}  // namespace

// Every image in A is looked up by file name in B. Unmatched images in either recording are
// listed. Matched images then go through the pixel, status and answer comparisons in A's order,
// and decide writes the verdict last.
Comparison compare(const Recording& a, const Recording& b, const Tolerances& tolerances)
{
    Comparison c;
    c.tolerances = tolerances;
    std::unordered_map<std::string, size_t> in_b;
    // emplace keeps the first entry for a file name that appears twice in B. The later entry is
    // never marked as seen, so it is listed as only in B.
    for (size_t k = 0; k < b.images.size(); ++k) in_b.emplace(b.images[k].file, k);
    std::vector<bool> seen_b(b.images.size(), false);

    std::vector<const ImageAnswers*> pa, pb;  // answered by both, in A's order
    for (const ImageAnswers& x : a.images) {
        const auto it = in_b.find(x.file);
        if (it == in_b.end()) {
            c.only_a.push_back(x.file);
            continue;
        }
        seen_b[it->second] = true;
        const ImageAnswers& y = b.images[it->second];
        // Pixel hashes are compared only when both sides have a status. An image left unanalysed
        // on either side is never counted as changed; it goes on to the status comparison instead.
        if (x.status && y.status && x.pixels_sha != y.pixels_sha) {
            c.changed_images.push_back(x.file);
            continue;
        }
        ++c.in_both;
        // Comparing the optionals catches both a status present on only one side and two different
        // values.
        if (x.status != y.status) {
            c.statuses.push_back({x.file, status_text(x), status_text(y)});
        } else if (x.status != 0) {  // refused, or not analysed, in both
            ++c.failed_both;
        } else {
            pa.push_back(&x);
            pb.push_back(&y);
        }
    }
    for (size_t k = 0; k < b.images.size(); ++k)
        if (!seen_b[k]) c.only_b.push_back(b.images[k].file);

    // pa and pb line up, so entry k of each refers to the same image. k also indexes fa, fb,
    // usable and c.images.
    const size_t n = pa.size();
    std::vector<std::vector<double>> diffs(kAttributes);
    std::vector<double> cosines;
    std::vector<std::vector<float>> fa, fb;
    std::vector<bool> usable;
    for (size_t k = 0; k < n; ++k) {
        const ImageAnswers &x = *pa[k], &y = *pb[k];
        ImageDiff d;
        d.file = x.file;
        for (int pos = 0; pos < kAttributes; ++pos) {
            PositionFigures& p = c.positions[pos];
            const classify_obj_res &ra = x.answers[pos], &rb = y.answers[pos];
            // Each agreement is counted twice: once for the position, and once for the image.
            if (ra.res_index == rb.res_index) {
                ++p.agree;
                ++d.agree;
            } else {
                // The map is keyed by (A's index, B's index), so repeats of the same change add
                // up, and they are listed in sorted order.
                ++p.changes[{ra.res_index, rb.res_index}];
                d.changed.push_back(pos);
            }
            const double diff = score_diff(ra.res_prob, rb.res_prob);
            diffs[pos].push_back(diff);
            // Only a strictly larger difference moves the record, so ties keep the earliest image
            // in A's order. max_diff_file stays empty when every difference is 0.
            if (diff > p.max_diff) {
                p.max_diff = diff;
                p.max_diff_file = x.file;
            }
            d.max_diff = std::max(d.max_diff, diff);
        }
        d.cosine = cosine(x.feature, y.feature);
        cosines.push_back(d.cosine);
        // A feature counts as usable only when it is usable in both A and B.
        const bool u = usable_feature(x.feature) && usable_feature(y.feature);
        if (!u) ++c.unusable_features;
        // The same unusable bytes in both: no change to find, nor a similarity.
        if (!u && x.feature.size() == y.feature.size() &&
            std::memcmp(x.feature.data(), y.feature.data(), x.feature.size() * sizeof(float)) == 0)
            ++c.unusable_alike;
        else
            c.cosine_min_compared = std::min(c.cosine_min_compared, d.cosine);
        usable.push_back(u);
        fa.push_back(x.feature);
        fb.push_back(y.feature);
        c.images.push_back(std::move(d));
    }
    for (int pos = 0; pos < kAttributes; ++pos) {
        PositionFigures& p = c.positions[pos];
        // With no images, the figures keep their zero defaults.
        if (n == 0) continue;
        std::vector<double>& v = diffs[pos];
        std::sort(v.begin(), v.end());
        // The mean is taken over all n differences, so one NaN-against-number image makes it
        // infinite.
        p.mean_diff = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(n);
        // The percentile is read from the sorted vector, which is why the sort above comes first.
        p.p99_diff = qvx::driver::percentile_sorted(v, 99);
    }
    if (n > 0) {
        // Unusable features also contribute their cosine of 0 to these figures.
        std::sort(cosines.begin(), cosines.end());
        c.cosine_min = cosines.front();
        c.cosine_p1 = qvx::driver::percentile_sorted(cosines, 1);
        c.cosine_median = qvx::driver::percentile_sorted(cosines, 50);
    }
    // Identical features have identical neighbours: one search serves both.
    const std::vector<int> na = nearest_neighbours(fa, usable);
    // Vector equality compares the floats one by one, and NaN never equals NaN, so any NaN makes
    // the second search run.
    const std::vector<int> nb = fa == fb ? na : nearest_neighbours(fb, usable);
    for (size_t k = 0; k < n; ++k) {
        // Both searches use the same mask, so an image left without a neighbour in one is left
        // without a neighbour in the other as well.
        if (na[k] < 0 || nb[k] < 0) continue;
        ++c.nn_images;
        if (na[k] == nb[k]) ++c.nn_agree;
    }
    if (!a.stopped.empty()) c.stopped.push_back("A");
    if (!b.stopped.empty()) c.stopped.push_back("B");
    decide(c);
    return c;
}

namespace {

// The worst images: fewest positions agreeing (then lowest cosine), or
// lowest cosine; only those that differ at all.
std::vector<const ImageDiff*> worst_by_agreement(const Comparison& c, int show)
{
    // Only images with at least one changed position are kept. The stable sort keeps A's order
    // among images with equal keys.
    std::vector<const ImageDiff*> v;
    for (const ImageDiff& d : c.images)
        if (d.agree < kAttributes) v.push_back(&d);
    std::stable_sort(v.begin(), v.end(), [](const ImageDiff* x, const ImageDiff* y) {
        return x->agree != y->agree ? x->agree < y->agree : x->cosine < y->cosine;
    });
    if (v.size() > static_cast<size_t>(show)) v.resize(static_cast<size_t>(show));
    return v;
}

std::vector<const ImageDiff*> worst_by_cosine(const Comparison& c, int show)
{
    std::vector<const ImageDiff*> v;
    for (const ImageDiff& d : c.images)
        if (d.cosine < 1) v.push_back(&d);
    std::stable_sort(v.begin(), v.end(), [](const ImageDiff* x, const ImageDiff* y) { return x->cosine < y->cosine; });
    if (v.size() > static_cast<size_t>(show)) v.resize(static_cast<size_t>(show));
    return v;
}

std::string changed_names(const ImageDiff& d, const char* sep)
{
    std::string s;
    // For example, two changed positions print as "name1, name2" in the text report, and are
    // joined with ';' in the CSV.
    for (int pos : d.changed) s += (s.empty() ? "" : sep) + std::string(attribute_name(pos));
    return s;
}

// Gives the first 12 characters, or the whole text when it is shorter.
std::string short_sha(const std::string& sha) { return sha.substr(0, 12); }

// Every non-finite value prints as "NaN", including the infinity that score_diff returns.
std::string score(double v) { return std::isfinite(v) ? fixed(v, 4) : "NaN"; }

}  // namespace

// Only images with status 0 are tallied. Each feature is passed as a pointer and a length.
qvx::driver::ContractTally broken_answers(const Recording& r)
{
    qvx::driver::ContractTally t;
    for (const ImageAnswers& x : r.images)
        if (x.status && *x.status == 0) t.add(x.answers.data(), x.feature.data(), x.feature.size());
    return t;
}

void print_comparison(std::ostream& out, const Recording& a, const Recording& b, const Comparison& c, int show)
{
    for (const auto& [label, r] : {std::pair<const char*, const Recording*>{"A", &a}, {"B", &b}})
        out << label << "  " << r->library.path << "  sha256 " << short_sha(r->library.sha256) << "  \""
            << r->library.version << "\"  " << r->call << ", " << r->date << "\n";
    const size_t n = c.images.size();
    out << "images  " << c.in_both << " in both, " << n << " answered by both, " << c.statuses.size()
        << " with another status, " << c.changed_images.size() << " changed since recorded, " << c.only_a.size()
        << " only in A, " << c.only_b.size() << " only in B\n";
    for (const auto& [label, r] : {std::pair<const char*, const Recording*>{"A", &a}, {"B", &b}}) {
        // Each recording's answers are tallied again here, and a line is printed only when the
        // tally is not clean.
        const qvx::driver::ContractTally broken = broken_answers(*r);
        if (!broken.clean()) out << "BROKEN ANSWERS in " << label << ": " << broken.summary() << "\n";
    }
    out << "\n";

    // These column widths must match the setw calls in the row loop below.
    out << std::left << std::setw(18) << "position" << std::right << std::setw(8) << "agree" << std::setw(9) << "changed"
        << std::setw(14) << "max |dscore|" << std::setw(14) << "mean |dscore|" << std::setw(13) << "p99 |dscore|"
        << "\n";
    for (int pos = 0; pos < kAttributes; ++pos) {
        const PositionFigures& p = c.positions[pos];
        // With no images, the agreement reads 1.000 instead of dividing by zero.
        const double share = n > 0 ? static_cast<double>(p.agree) / static_cast<double>(n) : 1.0;
        out << std::left << std::setw(18) << attribute_name(pos) << std::right << std::setw(8) << fixed(share, 3)
            << std::setw(9) << (static_cast<int>(n) - p.agree) << std::setw(14) << score(p.max_diff) << std::setw(14)
            << score(p.mean_diff) << std::setw(13) << score(p.p99_diff) << "\n";
    }
    bool any_change = false;
    for (int pos = 0; pos < kAttributes; ++pos) {
        for (const auto& [pair, count] : c.positions[pos].changes) {
            // The heading is printed once, before the first change, and not at all when no index
            // changed.
            if (!any_change) out << "\nchanged answers (A's class -> B's class: images)\n";
            any_change = true;
            out << "  " << std::left << std::setw(18) << attribute_name(pos) << class_name(pos, pair.first) << " -> "
                << class_name(pos, pair.second) << ": " << count << "\n";
        }
    }

    out << "\nfeatures (cosine similarity of A's and B's feature of each image)\n";
    if (n == 0) {
        out << "  no image answered by both\n";
    } else {
        out << "  min " << fixed(c.cosine_min, 6) << "  p1 " << fixed(c.cosine_p1, 6) << "  median "
            << fixed(c.cosine_median, 6);
        if (c.unusable_features > 0) out << "  (" << c.unusable_features << " zero or non-finite)";
        out << "\n  nearest-neighbour agreement "
            << (c.nn_images > 0 ? fixed(static_cast<double>(c.nn_agree) / c.nn_images, 3) : std::string("-")) << " ("
            << c.nn_agree << " of " << c.nn_images << " images have the same nearest other image)\n";
    }

    if (!c.statuses.empty()) {
        out << "\nstatuses that differ (file: A, B)\n";
        // At most show lines are printed; the rest are reported as a count.
        for (size_t k = 0; k < c.statuses.size() && k < static_cast<size_t>(show); ++k)
            out << "  " << c.statuses[k].file << ": " << c.statuses[k].a << ", " << c.statuses[k].b << "\n";
        if (c.statuses.size() > static_cast<size_t>(show)) out << "  ... " << c.statuses.size() - show << " more\n";
    }
    // The three file lists are capped at show entries, the same way as the statuses.
    for (const auto& [title, list] : {std::pair<const char*, const std::vector<std::string>*>{"changed since recorded (skipped)", &c.changed_images},
                                      {"only in A", &c.only_a}, {"only in B", &c.only_b}}) {
        if (list->empty()) continue;
        out << "\n" << title << "\n";
        for (size_t k = 0; k < list->size() && k < static_cast<size_t>(show); ++k) out << "  " << (*list)[k] << "\n";
        if (list->size() > static_cast<size_t>(show)) out << "  ... " << list->size() - show << " more\n";
    }

    // An empty list prints nothing, not even its title.
    const auto table = [&](const char* title, const std::vector<const ImageDiff*>& v) {
        if (v.empty()) return;
        out << "\n" << title << "\n";
        for (const ImageDiff* d : v)
            out << "  " << std::left << std::setw(24) << d->file << std::right << std::setw(3) << d->agree << "/14 agree"
                << "  cosine " << fixed(d->cosine, 6) << "  max |dscore| " << score(d->max_diff)
                << (d->changed.empty() ? "" : "  changed: " + changed_names(*d, ", ")) << "\n";
    };
    table("worst images by agreement", worst_by_agreement(c, show));
    table("worst images by cosine", worst_by_cosine(c, show));

    out << "\nverdict  " << c.verdict << "\n";
}

// Builds the same figures as the text report, but with full lists of statuses and files, and null
// wherever a value is undefined or non-finite.
json comparison_json(const Recording& a, const Recording& b, const Comparison& c, int show)
{
    const auto recording = [](const Recording& r) {
        return json{{"library", {{"path", r.library.path}, {"sha256", r.library.sha256}, {"version", r.library.version}}},
                    {"call", r.call},
                    {"batch", r.batch},
                    {"date", r.date},
                    {"machine", {{"cpu_model", r.machine.cpu_model}, {"cores", r.machine.cores}, {"kernel", r.machine.kernel}, {"host", r.machine.host}}},
                    {"tool_version", r.tool_version},
                    {"images", r.images.size()},
                    {"stopped", r.stopped.empty() ? json(nullptr) : json(r.stopped)},
                    {"broken_answers", qvx::driver::broken_answers_json(broken_answers(r))}};
    };
    // JSON has no NaN or infinity, so those values become null.
    const auto number = [](double v) { return std::isfinite(v) ? json(v) : json(nullptr); };
    const double n = static_cast<double>(c.images.size());
    json positions = json::array();
    for (int pos = 0; pos < kAttributes; ++pos) {
        const PositionFigures& p = c.positions[pos];
        json changes = json::array();
        for (const auto& [pair, count] : p.changes)
            changes.push_back({{"a", pair.first}, {"b", pair.second}, {"a_class", class_name(pos, pair.first)},
                               {"b_class", class_name(pos, pair.second)}, {"images", count}});
        positions.push_back({{"name", attribute_name(pos)},
                             {"position", pos},
                             {"agree", p.agree},
                             {"agreement", n > 0 ? json(p.agree / n) : json(nullptr)},
                             {"changes", changes},
                             {"score_diff", {{"max", number(p.max_diff)}, {"mean", number(p.mean_diff)}, {"p99", number(p.p99_diff)},
                                             {"max_file", p.max_diff_file.empty() ? json(nullptr) : json(p.max_diff_file)}}}});
    }
    const auto image = [](const ImageDiff* d) {
        json changed = json::array();
        for (int pos : d->changed) changed.push_back(attribute_name(pos));
        return json{{"file", d->file}, {"agree", d->agree}, {"cosine", d->cosine}, {"max_score_diff", d->max_diff}, {"changed", changed}};
    };
    json worst_agree = json::array(), worst_cos = json::array();
    for (const ImageDiff* d : worst_by_agreement(c, show)) worst_agree.push_back(image(d));
    for (const ImageDiff* d : worst_by_cosine(c, show)) worst_cos.push_back(image(d));
    json statuses = json::array();
    for (const StatusDiff& s : c.statuses) statuses.push_back({{"file", s.file}, {"a", s.a}, {"b", s.b}});
    // schema and schema_version name the layout of this object for whatever reads it.
    return {{"schema", "qvx_eval compare"},
            {"schema_version", 1},
            {"a", recording(a)},
            {"b", recording(b)},
            {"tolerances", {{"min_cosine", c.tolerances.min_cosine}, {"max_score_diff", c.tolerances.max_score_diff}}},
            {"in_both", c.in_both},
            {"answered_by_both", c.images.size()},
            {"failed_in_both", c.failed_both},
            {"changed_images", c.changed_images},
            {"only_a", c.only_a},
            {"only_b", c.only_b},
            {"statuses", statuses},
            {"positions", positions},
            {"features",
             {{"cosine_min", n > 0 ? json(c.cosine_min) : json(nullptr)},
              {"cosine_p1", n > 0 ? json(c.cosine_p1) : json(nullptr)},
              {"cosine_median", n > 0 ? json(c.cosine_median) : json(nullptr)},
              {"unusable", c.unusable_features},
              {"unusable_alike", c.unusable_alike},
              {"nn_images", c.nn_images},
              {"nn_agree", c.nn_agree},
              {"nn_agreement", c.nn_images > 0 ? json(static_cast<double>(c.nn_agree) / c.nn_images) : json(nullptr)}}},
            {"worst_by_agreement", worst_agree},
            {"worst_by_cosine", worst_cos},
            {"same", c.same},
            {"verdict", c.verdict},
            {"reasons", c.reasons}};
}

namespace {

// A CSV field: quoted when it holds a comma, a quote or a line break.
std::string csv_field(const std::string& s)
{
    // A field without a comma, quote, carriage return or line feed is written as it is.
    if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
    std::string q = "\"";
    // Quotes inside the field are doubled: a"b is written as "a""b".
    for (char ch : s) q += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    return q + "\"";
}

}  // namespace

// Image rows come first, then status rows. Image rows always carry statuses 0 and 0, because
// c.images holds only images with status 0 on both sides.
void write_comparison_csv(std::ostream& out, const Comparison& c)
{
    out << "file,status_a,status_b,agree,cosine,max_score_diff,changed\n";
    char buf[64];
    for (const ImageDiff& d : c.images) {
        out << csv_field(d.file) << ",0,0," << d.agree << ",";
        // Nine significant digits, written as printf %g.
        std::snprintf(buf, sizeof buf, "%.9g", d.cosine);
        out << buf << ",";
        std::snprintf(buf, sizeof buf, "%.9g", d.max_diff);
        // An infinite max_diff is written as "inf".
        out << (std::isfinite(d.max_diff) ? buf : "inf") << "," << csv_field(changed_names(d, ";")) << "\n";
    }
    // Status rows leave agree, cosine, max_score_diff and changed empty.
    for (const StatusDiff& s : c.statuses) out << csv_field(s.file) << "," << csv_field(s.a) << "," << csv_field(s.b) << ",,,,\n";
}

}  // namespace qvx_eval
