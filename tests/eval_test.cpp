// Unit tests of qvx_eval's parts: reading labels files, the accuracy tally
// and re-identification figures (worked out by hand).
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "conform.h"
#include "labels.h"
#include "metrics.h"
#include "record.h"

namespace {

using namespace qvx_eval;

LabelSet parse(const std::string& text, bool allow_outside = false)
{
    std::istringstream in(text);
    return parse_labels(in, "labels.csv", "/base", allow_outside);
}

std::string parse_error(const std::string& text)
{
    try {
        parse(text);
    } catch (const LabelsError& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(Labels, ReadsColumnsQuotesBlanksAndLineEndings)
{
    const LabelSet set = parse(
        "\xEF\xBB\xBF" "file, upper_colour ,identity,clothing_pattern\r\n"
        "a.png,2,p1,3\r\n"
        "\r\n"
        "\"sub dir/b, c.png\",,p2,\n"
        "/abs/d.png,4,,0\n",
        true);
    EXPECT_TRUE(set.has_column[5]);
    EXPECT_TRUE(set.has_column[6]);
    EXPECT_FALSE(set.has_column[0]);
    EXPECT_TRUE(set.has_identity);
    ASSERT_EQ(set.rows.size(), 3u);

    EXPECT_EQ(set.rows[0].line, 2);
    EXPECT_EQ(set.rows[0].path, "/base/a.png");
    EXPECT_EQ(set.rows[0].label[5], 2);
    EXPECT_EQ(set.rows[0].label[6], 3);
    EXPECT_EQ(set.rows[0].label[0], kUnknown);
    EXPECT_EQ(set.rows[0].identity, "p1");

    EXPECT_EQ(set.rows[1].line, 4);
    EXPECT_EQ(set.rows[1].file, "sub dir/b, c.png");
    EXPECT_EQ(set.rows[1].label[5], kUnknown);
    EXPECT_EQ(set.rows[1].label[6], kUnknown);

    EXPECT_EQ(set.rows[2].path, "/abs/d.png");
    EXPECT_EQ(set.rows[2].identity, "");
}

TEST(Labels, FieldsQuotedOrNot)
{
    // One row "<field>,1" under "file,hair": the file name it gives.
    struct Case {
        const char* field;
        const char* file;
    };
    const Case cases[] = {
        {"a.png", "a.png"},
        {" \ta.png\t ", "a.png"},              // spaces around an unquoted field are dropped
        {"\" a.png \"", " a.png "},             // inside quotes they stay
        {"\"b, c.png\"", "b, c.png"},
        {"\"say \"\"hi\"\".png\"", "say \"hi\".png"},  // a doubled quote is one quote
        {"\"\"\"\"", "\""},
        {"\"x.png\"  ", "x.png"},
    };
    for (const Case& c : cases) {
        const LabelSet set = parse(std::string("file,hair\n") + c.field + ",1\n");
        ASSERT_EQ(set.rows.size(), 1u) << c.field;
        EXPECT_EQ(set.rows[0].file, c.file) << c.field;
        EXPECT_EQ(set.rows[0].label[0], 1) << c.field;
    }
}

TEST(Labels, RefusesBadFilesNamingTheLine)
{
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"", "labels.csv:1: no header line"},
        {"file,colour\n", "labels.csv:1: unknown column 'colour'"},
        {"file,hair,hair\n", "labels.csv:1: column 'hair' appears twice"},
        {"hair\n0\n", "labels.csv:1: no 'file' column"},
        {"file,hair\n", "labels.csv:1: no labelled rows"},
        {"file,upper_colour\na.png,1\nb.png,5\n", "labels.csv:3: column upper_colour: 5 is out of range (upper_colour has classes 0..4)"},
        {"file,sex\na.png,-1\n", "labels.csv:2: column sex: '-1' is not a class index"},
        {"file,sex\na.png,one\n", "labels.csv:2: column sex: 'one' is not a class index"},
        {"file,hair\na.png,1,2\n", "labels.csv:2: 3 fields, the header has 2"},
        {"file,hair\n\"a.png,1\n", "labels.csv:2: unterminated quote"},
        {"file,hair\n,1\n", "labels.csv:2: empty file name"},
        {"file,hair\n/abs/a.png,1\n", "labels.csv:2: image path '/abs/a.png' is absolute"},
        {"file,hair\na.png,1\n../a.png,1\n", "labels.csv:3: image path '../a.png' climbs out of the labels file's folder"},
        {"file,hair\nsub/../../a.png,1\n", "labels.csv:2: image path 'sub/../../a.png' climbs out"},
        {"file,hair\na.png,0\nb.png,1\na.png,1\n", "labels.csv:4: image 'a.png' is listed twice (first on line 2)"},
        {"file,hair\na.png,0\n./sub/../a.png,0\n", "labels.csv:3: image './sub/../a.png' is listed twice (first on line 2)"},
        {"\xFF\xFE" "f\0i\0l\0e\0\n\0", "labels.csv:1: is UTF-16 text; save it as UTF-8"},
        {"file,ha\tir\n", "labels.csv:1: unknown column 'ha\\x09ir'"},
    };
    // Each message starts with the file and line, then says what is wrong.
    for (const Case& c : cases) EXPECT_EQ(parse_error(c.text).rfind(c.message, 0), 0u) << parse_error(c.text);
}

TEST(Labels, LinesMayEndInALoneCarriageReturn)
{
    const LabelSet set = parse("file,hair\ra.png,1\r\rb.png,2\r\nc.png,0");
    ASSERT_EQ(set.rows.size(), 3u);
    EXPECT_EQ(set.rows[0].file, "a.png");
    EXPECT_EQ(set.rows[1].line, 4);
    EXPECT_EQ(set.rows[1].label[0], 2);
    EXPECT_EQ(set.rows[2].line, 5);
}

TEST(Labels, AHugeValueIsCutShortInTheMessage)
{
    const std::string message = parse_error("file,hair\na.png," + std::string(1 << 20, '7') + "\n");
    EXPECT_EQ(message.rfind("labels.csv:2: column hair: '" + std::string(120, '7') + "...' is not a class index", 0), 0u)
        << message.substr(0, 200);
    EXPECT_LT(message.size(), 300u);
}

TEST(Labels, PathsOutsideTheFolderOnlyWithAllowOutside)
{
    // Climbing down and back up stays inside; the refused forms pass when allowed.
    EXPECT_EQ(parse("file\nsub/../a.png\n").rows[0].path, "/base/sub/../a.png");
    EXPECT_EQ(parse("file\n../a.png\n", true).rows[0].path, "/base/../a.png");
    EXPECT_EQ(parse("file\n/abs/a.png\n", true).rows[0].path, "/abs/a.png");
}

TEST(Labels, ReadLabelsChecksTheFilesItNames)
{
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("qvx_eval_labels_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "a.png") << "x";
    std::ofstream(dir / "labels.csv") << "file,hair\na.png,0\nb.png,1\n";
    std::string message;
    try {
        read_labels((dir / "labels.csv").string());
    } catch (const LabelsError& e) {
        message = e.what();
    }
    EXPECT_NE(message.find("labels.csv:3: image file 'b.png' not found"), std::string::npos) << message;
    try {
        read_labels((dir / "missing.csv").string());
        message.clear();
    } catch (const LabelsError& e) {
        message = e.what();
    }
    EXPECT_NE(message.find("missing.csv: cannot open the labels file"), std::string::npos) << message;
    fs::remove_all(dir);
}

TEST(AttributeTally, FiguresWorkedOutByHand)
{
    AttributeTally t(3);
    t.add(0, 0, 0.8f);   // right, covered
    t.add(0, 1, 0.5f);   // wrong, covered
    t.add(1, 1, 0.0f);   // right, not determined
    t.add(2, 0, 0.0f);   // wrong, not determined
    t.add(2, 7, 0.25f);  // out of range: wrong, invalid, covered
    EXPECT_EQ(t.labelled(), 5);
    EXPECT_EQ(t.invalid(), 1);
    EXPECT_DOUBLE_EQ(*t.accuracy(), 2.0 / 5);
    EXPECT_DOUBLE_EQ(*t.coverage(), 3.0 / 5);
    EXPECT_DOUBLE_EQ(*t.accuracy_covered(), 1.0 / 3);
    EXPECT_NEAR(*t.mean_score_right(), 0.8 / 2, 1e-6);
    EXPECT_NEAR(*t.mean_score_wrong(), 0.75 / 3, 1e-6);
    const std::vector<std::vector<int>> want = {{1, 1, 0}, {0, 1, 0}, {1, 0, 0}};
    EXPECT_EQ(t.confusion(), want);
}

TEST(AttributeTally, FiguresOverNothingAreUndefined)
{
    AttributeTally t(2);
    EXPECT_FALSE(t.accuracy());
    EXPECT_FALSE(t.coverage());
    t.add(1, 1, 0.0f);
    EXPECT_DOUBLE_EQ(*t.accuracy(), 1.0);
    EXPECT_FALSE(t.accuracy_covered());  // nothing covered
    EXPECT_FALSE(t.mean_score_wrong());  // nothing wrong
}

std::vector<float> at_degrees(double deg)
{
    return {static_cast<float>(std::cos(deg * M_PI / 180)), static_cast<float>(std::sin(deg * M_PI / 180)), 0.0f};
}

TEST(Reidentify, RanksByCosineSimilarity)
{
    // Queries: a (p1) and c (p2); gallery: b, d, e, g.
    // a at 0 deg sees e (5, wrong), b (10, right), g (30, right), d (80):
    //   first right at rank 2, AP = (1/2 + 2/3) / 2.
    // c at 90 deg sees d (80, right) first: AP = 1.
    const std::vector<std::string> id = {"p1", "p1", "p2", "p2", "", "p3", "p1"};
    const std::vector<std::vector<float>> f = {at_degrees(0),  at_degrees(10),  at_degrees(90), at_degrees(80),
                                               at_degrees(5), at_degrees(-60), at_degrees(30)};
    const ReidFigures r = reidentify(id, f);
    EXPECT_EQ(r.queries, 2);
    EXPECT_EQ(r.gallery, 5);
    EXPECT_EQ(r.unusable, 0);
    EXPECT_DOUBLE_EQ(*r.rank1, 0.5);
    EXPECT_DOUBLE_EQ(*r.rank5, 1.0);
    EXPECT_NEAR(*r.map, ((0.5 + 2.0 / 3) / 2 + 1.0) / 2, 1e-12);
}

TEST(Reidentify, RankFiveCountsAFirstMatchAtRankFiveButNotSix)
{
    // One query at 0 deg; `wrong` other people at 1, 2, ... deg, then its
    // match at 10 deg: the match ranks wrong + 1.
    struct Case {
        int wrong;
        double rank5;
    };
    const Case cases[] = {{3, 1.0}, {4, 1.0}, {5, 0.0}};
    for (const Case& c : cases) {
        std::vector<std::string> id = {"p1", "p1"};
        std::vector<std::vector<float>> f = {at_degrees(0), at_degrees(10)};
        for (int k = 1; k <= c.wrong; ++k) {
            id.push_back("x" + std::to_string(k));
            f.push_back(at_degrees(k));
        }
        const ReidFigures r = reidentify(id, f);
        EXPECT_EQ(r.queries, 1) << c.wrong;
        EXPECT_DOUBLE_EQ(*r.rank1, 0.0) << c.wrong;
        EXPECT_DOUBLE_EQ(*r.rank5, c.rank5) << c.wrong;
        EXPECT_DOUBLE_EQ(*r.map, 1.0 / (c.wrong + 1)) << c.wrong;
    }
}

TEST(Reidentify, TiesAndUnusableFeaturesCountAgainstTheLibrary)
{
    // All-zero features: every image ties, wrong ones rank first.
    const std::vector<std::string> id = {"p1", "p1", "x", "y"};
    const std::vector<std::vector<float>> zero(4, std::vector<float>(3, 0.0f));
    ReidFigures r = reidentify(id, zero);
    EXPECT_EQ(r.queries, 1);
    EXPECT_EQ(r.gallery, 3);
    EXPECT_EQ(r.unusable, 4);
    EXPECT_DOUBLE_EQ(*r.rank1, 0.0);
    EXPECT_DOUBLE_EQ(*r.map, 1.0 / 3);

    // A NaN in the right match's feature puts it last.
    std::vector<std::vector<float>> f = {at_degrees(0), at_degrees(0), at_degrees(40), at_degrees(50)};
    f[1][2] = std::nanf("");
    r = reidentify(id, f);
    EXPECT_EQ(r.unusable, 1);
    EXPECT_DOUBLE_EQ(*r.rank1, 0.0);
    EXPECT_DOUBLE_EQ(*r.rank5, 1.0);
}

TEST(Reidentify, WrongImagesAsSimilarAsARightOneRankBeforeIt)
{
    // Query q at 0 deg; gallery: r1 at 20 (right), w at -20 (wrong, the same
    // similarity), r2 at 0 (right, identical), z at 90 (wrong).
    // Ranked: r2 1st, then w before r1 (tie): r1 3rd. AP = (1/1 + 2/3) / 2.
    const std::vector<std::string> id = {"p", "p", "x", "p", "y"};
    const std::vector<std::vector<float>> f = {at_degrees(0), at_degrees(20), at_degrees(-20), at_degrees(0),
                                               at_degrees(90)};
    const ReidFigures r = reidentify(id, f);
    EXPECT_EQ(r.queries, 1);
    EXPECT_DOUBLE_EQ(*r.rank1, 1.0);
    EXPECT_NEAR(*r.map, (1.0 + 2.0 / 3) / 2, 1e-12);
}

TEST(Reidentify, QueriesBeyondOneBlockKeepTheirOwnRows)
{
    // kReidBlockQueries + 44 people, two identical images each, at angles
    // 1 deg apart: every query finds its own first, then its neighbours.
    const int people = static_cast<int>(kReidBlockQueries) + 44;
    std::vector<std::string> id;
    std::vector<std::vector<float>> f;
    for (int round = 0; round < 2; ++round)
        for (int k = 0; k < people; ++k) {
            id.push_back("p" + std::to_string(k));
            f.push_back(at_degrees(k));
        }
    int progress_calls = 0;
    long last_done = 0;
    const ReidFigures r = reidentify(id, f, [&](long done, long total) {
        ++progress_calls;
        last_done = done;
        EXPECT_EQ(total, people);
    });
    EXPECT_EQ(r.queries, people);
    EXPECT_DOUBLE_EQ(*r.rank1, 1.0);
    EXPECT_DOUBLE_EQ(*r.map, 1.0);
    EXPECT_EQ(progress_calls, 2);
    EXPECT_EQ(last_done, people);
}

TEST(Reidentify, NoIdentityWithTwoImagesGivesNoFigures)
{
    const ReidFigures r = reidentify({"a", "b", ""}, {at_degrees(0), at_degrees(0), at_degrees(0)});
    EXPECT_EQ(r.queries, 0);
    EXPECT_EQ(r.gallery, 3);
    EXPECT_FALSE(r.rank1);
    EXPECT_FALSE(r.map);
}

}  // namespace

namespace {

TEST(Printable, LibraryTextStaysOnOneLine)
{
    EXPECT_EQ(qvx_eval::printable("v1.2\n\tgpu"), "v1.2\\x0A\\x09gpu");
    EXPECT_EQ(qvx_eval::printable(std::string(130, 'x')), std::string(120, 'x') + "...");
}

}  // namespace

namespace {

// --recursive follows linked folders, each folder once: a link back up (a
// loop) and a second link to one already taken add no file.
TEST(ImagesInDirectory, RecursiveListingTakesEachFolderOnce)
{
    namespace fs = std::filesystem;
    const fs::path top = fs::temp_directory_path() / ("qvx_listing_" + std::to_string(::getpid()));
    fs::remove_all(top);
    fs::create_directories(top / "root" / "sub");
    fs::create_directories(top / "outside");
    for (const fs::path& p : {top / "root" / "a.jpg", top / "root" / "sub" / "b.png", top / "outside" / "c.jpg"})
        std::ofstream(p) << "x";
    fs::create_directory_symlink("..", top / "root" / "sub" / "up");
    fs::create_directory_symlink("../outside", top / "root" / "ext");
    fs::create_directory_symlink("../../outside", top / "root" / "sub" / "ext2");
    const InputSet set = images_in_directory((top / "root").string(), true);
    fs::remove_all(top);
    ASSERT_EQ(set.files.size(), 3u) << testing::PrintToString(set.files);
    EXPECT_EQ(set.files[0], "a.jpg");
    EXPECT_TRUE(set.files[1] == "ext/c.jpg" || set.files[2] == "sub/ext2/c.jpg") << testing::PrintToString(set.files);
    EXPECT_NE(std::find(set.files.begin(), set.files.end(), "sub/b.png"), set.files.end());
}

}  // namespace
