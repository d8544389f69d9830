// The analysis against the harder set (tools/hard_set.h): people drawn in
// another style and degraded as real cameras do. Nothing is tuned on it;
// the floors below sit just under what the analysis reaches, so that a
// change that generalises worse fails. Re-identification is compared with a
// plain baseline computed here: a colour histogram over six stripes.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "hard_set.h"
#include "library_handle.h"
#include "quorvix.h"

namespace {

const double kColourFloor = 0.84;
const double kPatternFloor = 0.86;
const double kReidMargin = 0.10;  // mAP of the feature over the baseline's

using qvx_test::analyse;
using qvx_test::Library;

struct Seen {
    qvx_hard::Entry entry;
    qvx_analysis_result result;
    std::vector<float> feature, baseline;
};

// The baseline descriptor: the crop cut into 6 horizontal stripes, each an
// HSV histogram (8 hues x 4 saturations x 4 values, 128 bins) of all its
// pixels, background included; each stripe's histogram sums to 1, and the
// whole is L2-normalised for the cosine.
std::vector<float> six_stripe_hsv(const cv::Mat& bgr)
{
    cv::Mat hsv;
    cv::cvtColor(bgr, hsv, cv::COLOR_BGR2HSV);
    std::vector<float> out;
    const int channels[] = {0, 1, 2};
    const int bins[] = {8, 4, 4};
    const float h_range[] = {0, 180}, sv_range[] = {0, 256};
    const float* ranges[] = {h_range, sv_range, sv_range};
    for (int s = 0; s < 6; ++s) {
        const cv::Mat stripe = hsv.rowRange(s * hsv.rows / 6, (s + 1) * hsv.rows / 6);
        cv::Mat hist;
        cv::calcHist(&stripe, 1, channels, cv::Mat(), hist, 3, bins, ranges);
        hist /= std::max(1.0, cv::sum(hist)[0]);
        out.insert(out.end(), reinterpret_cast<float*>(hist.data), reinterpret_cast<float*>(hist.data) + hist.total());
    }
    double norm = 0;
    for (float v : out) norm += double(v) * v;
    for (float& v : out) v = static_cast<float>(v / std::sqrt(norm));
    return out;
}

// Mean average precision: every image queries all the others, ranked by
// cosine (ties by position); its average precision is the mean, over the
// other images of its person, of the precision at their ranks.
template <class Descriptor>
double mean_average_precision(const std::vector<Seen>& set, const Descriptor& of)
{
    double sum = 0;
    int queries = 0;
    for (size_t q = 0; q < set.size(); ++q) {
        std::vector<std::pair<double, size_t>> ranked;
        for (size_t g = 0; g < set.size(); ++g) {
            if (g == q) continue;
            const std::vector<float>& a = of(set[q]);
            const std::vector<float>& b = of(set[g]);
            double dot = 0;
            for (size_t k = 0; k < a.size(); ++k) dot += double(a[k]) * b[k];
            ranked.push_back({-dot, g});
        }
        std::sort(ranked.begin(), ranked.end());
        int hits = 0;
        double ap = 0;
        for (size_t r = 0; r < ranked.size(); ++r)
            if (set[ranked[r].second].entry.identity == set[q].entry.identity) ap += double(++hits) / double(r + 1);
        if (hits == 0) continue;
        sum += ap / hits;
        ++queries;
    }
    return queries ? sum / queries : 0;
}

class HardSet : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Library lib;
        for (const qvx_hard::Entry& e : qvx_hard::hard_set()) {
            Seen s;
            s.entry = e;
            const cv::Mat img = qvx_hard::render(e);
            ASSERT_FALSE(img.empty()) << e.name;
            s.result = analyse(lib, img);
            s.feature.assign(s.result.feature, s.result.feature + QVF_FEATURE_SIZE);
            s.baseline = six_stripe_hsv(img);
            set_.push_back(s);
        }
    }

public:
    static std::vector<Seen> set_;
};
std::vector<Seen> HardSet::set_;

struct Score {
    int right = 0, total = 0;
    std::string misses;
    double accuracy() const { return total ? double(right) / total : 0; }
};

Score score(int pos, int qvx_hard::Labels::*label)
{
    Score s;
    for (const Seen& seen : HardSet::set_) {
        const int want = seen.entry.labels.*label;
        if (want < 0) continue;
        ++s.total;
        const int got = seen.result.res_objs[pos].res_index;
        if (got == want)
            ++s.right;
        else
            s.misses += qvx_hard::describe(seen.entry) + ": " + std::to_string(want) + " read " + std::to_string(got) + "\n";
    }
    return s;
}

TEST_F(HardSet, IsLargeAndLabelled)
{
    EXPECT_GE(set_.size(), 2u * qvx_hard::kPeople);
    EXPECT_GE(score(5, &qvx_hard::Labels::upper_colour).total, qvx_hard::kPeople);
}

TEST_F(HardSet, UpperColourAccuracy)
{
    const Score s = score(5, &qvx_hard::Labels::upper_colour);
    std::printf("harder set, upper colour: %d of %d right (%.1f%%)\n", s.right, s.total, 100 * s.accuracy());
    EXPECT_GE(s.accuracy(), kColourFloor) << s.misses;
}

TEST_F(HardSet, PatternAccuracy)
{
    const Score s = score(6, &qvx_hard::Labels::clothing_pattern);
    std::printf("harder set, clothing pattern: %d of %d right (%.1f%%)\n", s.right, s.total, 100 * s.accuracy());
    EXPECT_GE(s.accuracy(), kPatternFloor) << s.misses;
}

TEST_F(HardSet, FeatureReidentifiesBetterThanSixStripeHistogram)
{
    const double ours = mean_average_precision(set_, [](const Seen& s) -> const std::vector<float>& { return s.feature; });
    const double base = mean_average_precision(set_, [](const Seen& s) -> const std::vector<float>& { return s.baseline; });
    std::printf("harder set, re-identification mAP: feature %.3f, six-stripe HSV histogram %.3f\n", ours, base);
    EXPECT_GE(ours, base + kReidMargin);
}

// An entry made by hand and left at the defaults (a fixture's) has tones
// without names: its description says so instead of failing.
TEST(HardSetEntry, DescribesAnEntryLeftAtItsDefaults)
{
    qvx_hard::Entry e;
    e.name = "x";
    e.who.kind = qvx_hard::Kind::Stripes;
    EXPECT_EQ(qvx_hard::describe(e).rfind("x stripes unnamed/unnamed sleeves:long", 0), 0u) << qvx_hard::describe(e);
}

// Every miss, for a person looking at why (run by hand with
// --gtest_also_run_disabled_tests).
TEST_F(HardSet, DISABLED_ListMisses)
{
    std::printf("colour misses:\n%s", score(5, &qvx_hard::Labels::upper_colour).misses.c_str());
    std::printf("pattern misses:\n%s", score(6, &qvx_hard::Labels::clothing_pattern).misses.c_str());
}

}  // namespace
