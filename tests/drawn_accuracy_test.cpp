// The analysis against the labelled drawn-people set: upper-body colour and
// clothing pattern accuracy, scores that separate right from wrong answers,
// and re-identification by the appearance feature.
#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "library_handle.h"
#include "quorvix.h"

namespace {

// The goals are 95% (colour) and 90% (pattern). The CPU analysis does not
// reach the colour goal yet on this set; these floors are just below what it
// reaches now, so that a change that makes it worse fails.
const double kColourFloor = 0.95;
const double kPatternFloor = 0.93;
const double kReidFloor = 0.80;

using qvx_test::analyse;
using qvx_test::Library;

const int kColour = 5;
const int kPattern = 6;
const int kColourClasses = 5;
const int kPatternClasses = 4;

struct Sample {
    std::string file;
    int colour = -1, pattern = -1, identity = -1;  // -1: unknown
    qvx_analysis_result result;
};

// labels.csv: a header naming the columns, then one row per image; a blank
// cell is unknown.
std::vector<Sample> load_set(const std::string& dir)
{
    std::ifstream in(dir + "/labels.csv");
    EXPECT_TRUE(in) << dir << "/labels.csv";
    std::string line;
    std::getline(in, line);
    std::vector<std::string> header;
    for (std::stringstream ss(line); std::getline(ss, line, ',');) header.push_back(line);
    std::vector<Sample> out;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        Sample s;
        std::stringstream ss(line);
        std::string cell;
        for (size_t k = 0; k < header.size() && std::getline(ss, cell, ','); ++k) {
            const int v = cell.empty() ? -1 : std::atoi(cell.c_str());
            if (header[k] == "file") s.file = cell;
            if (header[k] == "upper_colour") s.colour = v;
            if (header[k] == "clothing_pattern") s.pattern = v;
            if (header[k] == "identity") s.identity = v;
        }
        out.push_back(s);
    }
    return out;
}

class DrawnSet : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const std::string dir = QVX_SOURCE_DIR "/data/drawn_people";
        set_ = load_set(dir);
        Library lib;
        for (Sample& s : set_) {
            const cv::Mat img = cv::imread(dir + "/" + s.file, cv::IMREAD_COLOR);
            ASSERT_FALSE(img.empty()) << s.file;
            s.result = analyse(lib, img);
        }
    }
    static std::vector<Sample> set_;
};
std::vector<Sample> DrawnSet::set_;

struct Tally {
    std::vector<std::vector<int>> confusion;
    int right = 0, total = 0;
    double right_score = 0, wrong_score = 0;
    std::string misses;

    explicit Tally(int classes) : confusion(classes, std::vector<int>(classes)) {}
    double accuracy() const { return total ? double(right) / total : 0; }
    double mean_right() const { return right ? right_score / right : 0; }
    double mean_wrong() const { return total > right ? wrong_score / (total - right) : 0; }

    std::string table() const
    {
        std::string t = "rows: label, columns: answer\n";
        for (size_t i = 0; i < confusion.size(); ++i) {
            t += std::to_string(i) + ":";
            for (int n : confusion[i]) {
                char cell[16];
                std::snprintf(cell, sizeof cell, " %4d", n);
                t += cell;
            }
            t += "\n";
        }
        return t + "misses: " + misses;
    }
};

Tally tally(const std::vector<Sample>& set, int pos, int classes, int Sample::*label)
{
    Tally t(classes);
    for (const Sample& s : set) {
        if (s.*label < 0) continue;
        const classify_obj_res& r = s.result.res_objs[pos];
        ++t.total;
        ++t.confusion[s.*label][r.res_index];
        if (r.res_index == s.*label) {
            ++t.right;
            t.right_score += r.res_prob;
        } else {
            t.wrong_score += r.res_prob;
            t.misses += s.file + "(" + std::to_string(r.res_index) + ") ";
        }
    }
    return t;
}

TEST_F(DrawnSet, HasEnoughLabelledImages)
{
    EXPECT_GE(set_.size(), 200u);
}

TEST_F(DrawnSet, UpperColourAccuracy)
{
    const Tally t = tally(set_, kColour, kColourClasses, &Sample::colour);
    std::printf("upper colour: %d of %d right (%.1f%%)\n", t.right, t.total, 100 * t.accuracy());
    EXPECT_GE(t.accuracy(), kColourFloor) << t.table();
}

TEST_F(DrawnSet, PatternAccuracy)
{
    const Tally t = tally(set_, kPattern, kPatternClasses, &Sample::pattern);
    std::printf("clothing pattern: %d of %d right (%.1f%%)\n", t.right, t.total, 100 * t.accuracy());
    EXPECT_GE(t.accuracy(), kPatternFloor) << t.table();
}

// A score means something: right answers score higher than wrong ones.
TEST_F(DrawnSet, RightAnswersScoreHigherThanWrongOnes)
{
    const struct {
        const char* name;
        int pos, classes;
        int Sample::*label;
    } positions[] = {{"upper colour", kColour, kColourClasses, &Sample::colour},
                     {"pattern", kPattern, kPatternClasses, &Sample::pattern}};
    for (const auto& p : positions) {
        const Tally t = tally(set_, p.pos, p.classes, p.label);
        std::printf("%s: mean score %.3f right, %.3f wrong\n", p.name, t.mean_right(), t.mean_wrong());
        if (t.right == t.total) continue;
        EXPECT_GT(t.mean_right(), t.mean_wrong()) << p.name;
    }
}

// Each view of a person finds another view of the same person as its nearest
// neighbour (cosine) among all other images of the set, for many views (the
// views differ in background, size, pose and light).
TEST_F(DrawnSet, FeatureNearestNeighbourIsTheSamePerson)
{
    int right = 0, total = 0;
    for (size_t i = 0; i < set_.size(); ++i) {
        if (set_[i].identity < 0) continue;
        size_t best = i;
        double best_cos = -2;
        for (size_t j = 0; j < set_.size(); ++j) {
            if (j == i) continue;
            double dot = 0;
            for (int k = 0; k < QVF_FEATURE_SIZE; ++k) dot += double(set_[i].result.feature[k]) * set_[j].result.feature[k];
            if (dot > best_cos) {
                best_cos = dot;
                best = j;
            }
        }
        ++total;
        right += set_[best].identity == set_[i].identity;
    }
    std::printf("re-identification: %d of %d nearest neighbours are the same person\n", right, total);
    EXPECT_GE(right, kReidFloor * total);
}

}  // namespace
