// End-to-end tests of qvx_eval record and compare: the project's library
// against a wrapper of it whose answers differ in known ways (see
// wrapped_quorvix.cpp), on the committed drawn people; the three ways of
// comparing; a crash part way through a recording; bad answers files.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "compare.h"
#include "e2e_util.h"
#include "record.h"
#include "sqlite.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qvx_test::RunResult;

const std::string kDrawn = QVX_SOURCE_DIR "/data/drawn_people";
const std::string kProject = QVX_LIB_FILE;

std::string wrapped(const std::string& variant) { return std::string(QVX_WRAPPED_DIR) + "/" + variant + "/libquorvix.so"; }

class Scratch {
public:
    Scratch()
    {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               ("qvx_compare_" + std::string(info->test_suite_name()) + "_" + info->name() + "_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    ~Scratch() { fs::remove_all(dir_); }
    std::string operator/(const std::string& name) const { return (dir_ / name).string(); }

private:
    fs::path dir_;
};

RunResult qvx_eval(std::vector<std::string> args)
{
    args.insert(args.begin(), QVX_EVAL_BIN);
    return qvx_test::run_program(args, fs::current_path().string(), {});
}

json read_json(const std::string& path) { return json::parse(qvx_test::read_file(path)); }

// The drawn people's file names in the order they are recorded.
std::vector<std::string> drawn_files()
{
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(kDrawn))
        if (e.path().extension() == ".jpg") files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    return files;
}

// The wrapper's rule, image by image (see wrapped_quorvix.cpp).
bool flipped(size_t image) { return image % 10 == 9; }
const size_t kFailedImage = 3;

TEST(Compare, FiguresEqualTheKnownPerturbation)
{
    Scratch s;
    const std::vector<std::string> files = drawn_files();
    ASSERT_EQ(files.size(), 238u);
    ASSERT_EQ(qvx_eval({"record", "--lib", kProject, "--images", kDrawn, "--process", "--out", s / "a.db"}).status, 0);
    const qvx_eval::Recording a = qvx_eval::read_answers(s / "a.db");
    ASSERT_EQ(a.images.size(), files.size());

    const RunResult r = qvx_eval({"compare", "--lib", kProject, "--lib", wrapped("perturbed"), "--images", kDrawn,
                                  "--process", "--json", s / "c.json", "--csv", s / "c.csv"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const json j = read_json(s / "c.json");
    EXPECT_EQ(j["schema"], "qvx_eval compare");

    // One image refused by B; the rest answered by both.
    const size_t answered = files.size() - 1;
    EXPECT_EQ(j["in_both"], files.size());
    EXPECT_EQ(j["answered_by_both"], answered);
    ASSERT_EQ(j["statuses"].size(), 1u);
    EXPECT_EQ(j["statuses"][0]["file"], files[kFailedImage]);
    EXPECT_EQ(j["statuses"][0]["a"], "0");
    EXPECT_EQ(j["statuses"][0]["b"], "-14");

    // Position 5 flipped on every 10th image, from A's own answers.
    std::map<std::pair<int, int>, int> want_changes;
    int flips = 0;
    for (size_t k = 0; k < files.size(); ++k) {
        if (!flipped(k) || k == kFailedImage) continue;
        const int idx = a.images[k].answers[5].res_index;
        ++want_changes[{idx, (idx + 1) % 5}];
        ++flips;
    }
    EXPECT_EQ(flips, 23);
    for (const json& p : j["positions"]) {
        const int pos = p["position"];
        const int changed = pos == 5 ? flips : 0;
        EXPECT_EQ(p["agree"], static_cast<int>(answered) - changed) << p["name"];
        EXPECT_DOUBLE_EQ(p["agreement"].get<double>(), static_cast<double>(answered - changed) / answered) << p["name"];
        std::map<std::pair<int, int>, int> got;
        for (const json& c : p["changes"]) got[{c["a"], c["b"]}] = c["images"];
        EXPECT_EQ(got, (pos == 5 ? want_changes : std::map<std::pair<int, int>, int>())) << p["name"];
        for (const char* figure : {"max", "mean", "p99"})
            EXPECT_NEAR(p["score_diff"][figure].get<double>(), 0.02, 2e-7) << p["name"] << " " << figure;
    }

    // Features turned by one orthogonal map: cosine 0.995 everywhere, the
    // same nearest neighbours.
    const json& f = j["features"];
    for (const char* figure : {"cosine_min", "cosine_p1", "cosine_median"})
        EXPECT_NEAR(f[figure].get<double>(), 0.995, 1e-6) << figure;
    EXPECT_EQ(f["unusable"], 0);
    EXPECT_EQ(f["nn_images"], answered);
    EXPECT_EQ(f["nn_agree"], answered);

    EXPECT_FALSE(j["same"].get<bool>());
    EXPECT_EQ(j["verdict"].get<std::string>().rfind("answers differ: ", 0), 0u) << j["verdict"];
    EXPECT_NE(r.out.find("verdict  answers differ"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("upper_colour      other -> black: " + std::to_string(want_changes[{4, 0}])), std::string::npos)
        << r.out;

    // The worst images by agreement are flipped ones, 13 of 14 positions alike.
    ASSERT_EQ(j["worst_by_agreement"].size(), 10u);
    for (const json& w : j["worst_by_agreement"]) {
        const size_t k = std::find(files.begin(), files.end(), w["file"].get<std::string>()) - files.begin();
        EXPECT_TRUE(flipped(k)) << w["file"];
        EXPECT_EQ(w["agree"], 13);
        EXPECT_EQ(w["changed"], json::array({"upper_colour"}));
    }

    // CSV: a row per image in both; a flipped image names its position.
    const std::vector<std::string> rows = qvx_test::split_lines(qvx_test::read_file(s / "c.csv"));
    ASSERT_EQ(rows.size(), 1 + files.size());
    EXPECT_EQ(rows[0], "file,status_a,status_b,agree,cosine,max_score_diff,changed");
    // The refused image's row comes last, so image 9 is on line 9.
    EXPECT_EQ(rows[9].rfind(files[9] + ",0,0,13,", 0), 0u) << rows[9];
    EXPECT_EQ(rows[9].substr(rows[9].size() - 13), ",upper_colour");
    EXPECT_EQ(rows.back(), files[kFailedImage] + ",0,-14,,,,");
}

TEST(Compare, TheIdenticalCopyGivesTheSameAnswers)
{
    const RunResult r = qvx_eval({"compare", "--lib", kProject, "--lib", wrapped("copy"), "--images", kDrawn});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("verdict  same answers\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("min 1.000000  p1 1.000000  median 1.000000"), std::string::npos) << r.out;
}

// The figures of a comparison, without what differs between runs (dates,
// paths of the libraries, how B was run).
json figures(const json& j)
{
    json f;
    for (const char* key : {"in_both", "answered_by_both", "statuses", "positions", "features", "worst_by_agreement", "verdict"})
        f[key] = j[key];
    return f;
}

TEST(Compare, AFileOrTwoGiveTheFiguresOfTheTwoLibraryRun)
{
    Scratch s;
    // The wrapper refuses one call, so its recording exits 1, file written.
    EXPECT_EQ(qvx_eval({"record", "--lib", wrapped("perturbed"), "--images", kDrawn, "--process", "--out", s / "p.db"}).status, 1);
    ASSERT_EQ(qvx_eval({"record", "--lib", kProject, "--images", kDrawn, "--out", s / "a.db"}).status, 0);
    ASSERT_EQ(qvx_eval({"compare", "--lib", wrapped("perturbed"), "--lib", kProject, "--images", kDrawn, "--process",
                        "--json", s / "libs.json"}).status, 1);
    // Run from another directory: the file's recorded root finds the images.
    ASSERT_EQ(qvx_eval({"compare", "--against", s / "p.db", "--lib", kProject, "--json", s / "against.json"}).status, 1);
    ASSERT_EQ(qvx_eval({"compare", s / "p.db", s / "a.db", "--json", s / "files.json"}).status, 1);
    const json libs = figures(read_json(s / "libs.json"));
    EXPECT_EQ(figures(read_json(s / "against.json")), libs);
    // a.db was recorded through qvx_batch: the same answers as qvx_process.
    EXPECT_EQ(figures(read_json(s / "files.json")), libs);
}

TEST(Record, ACrashKeepsWhatWasRecordedAndSaysWhereItStopped)
{
    Scratch s;
    // The wrapper crashes on image 45: the third call of 20.
    const RunResult r =
        qvx_eval({"record", "--lib", wrapped("crash"), "--images", kDrawn, "--out", s / "c.db", "--call-timeout", "60"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("during qvx_batch call 3 (library " + wrapped("crash") + ") on images 41..60 (" +
                         drawn_files()[40] + " ..); 40 of 238 images recorded"),
              std::string::npos)
        << r.err;
    const qvx_eval::Recording rec = qvx_eval::read_answers(s / "c.db");
    EXPECT_EQ(rec.images.size(), 40u);
    EXPECT_EQ(rec.images.back().file, drawn_files()[39]);
    EXPECT_NE(rec.stopped.find("41..60"), std::string::npos) << rec.stopped;
}

// Copies the answers file at from to to and runs sql on the copy.
void altered_copy(const std::string& from, const std::string& to, const std::string& sql)
{
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    qvx::driver::sql::Database db(to, qvx::driver::sql::Database::Mode::read_write);
    db.exec(sql);
}

TEST(Compare, BadFilesGiveOneLine)
{
    Scratch s;
    // Three drawn people in a folder of the test's own.
    fs::create_directories(s / "img");
    const std::vector<std::string> files = drawn_files();
    for (int k = 0; k < 3; ++k) fs::copy_file(kDrawn + "/" + files[k], s / ("img/" + files[k]));
    ASSERT_EQ(qvx_eval({"record", "--lib", kProject, "--images", s / "img", "--out", s / "a.db"}).status, 0);
    qvx_test::write_file(s / "text.db", "file,hair\n");
    qvx_test::write_file(s / "x.csv", "file,hair\n");
    altered_copy(s / "a.db", s / "newer.db", "UPDATE meta SET value = 2 WHERE key = 'schema_version'");
    // Another tool's store (a results database): a meta table of a later
    // version, but of no kind of answers.
    altered_copy(s / "a.db", s / "other.db", "DELETE FROM meta WHERE key = 'kind'; UPDATE meta SET value = 2 WHERE key = 'schema_version'");
    altered_copy(s / "a.db", s / "short.db", "UPDATE features SET feature = substr(feature, 1, 100) WHERE image_id = 1");
    // Names record never writes: compare --against would read files outside the folder.
    altered_copy(s / "a.db", s / "climbs.db", "UPDATE images SET file = 'x/../../../etc/passwd' WHERE id = 1");
    altered_copy(s / "a.db", s / "absolute.db", "UPDATE images SET file = '/etc/passwd' WHERE id = 1");

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;  // on stderr
    };
    const Case cases[] = {
        {{"compare", s / "text.db", s / "a.db"}, 2, "text.db: cannot open the database: file is not a database"},
        {{"compare", s / "a.db", s / "newer.db"}, 2, "newer.db: schema_version 2 is newer than this qvx_eval reads (1)"},
        {{"compare", s / "a.db", s / "other.db"}, 2, "other.db: not an answers file"},
        {{"compare", s / "short.db", s / "a.db"}, 2, "short.db: image '" + files[1] + "': feature blob of 100 bytes, not 5120"},
        {{"compare", "--against", s / "climbs.db", "--lib", kProject}, 2,
         "climbs.db: image 'x/../../../etc/passwd' is not a name inside the recorded folder"},
        {{"compare", s / "a.db", s / "absolute.db"}, 2, "absolute.db: image '/etc/passwd' is not a name inside the recorded folder"},
        {{"compare", "--against", s / "a.db"}, 2, "compare takes two answers files"},
        {{"record", "--lib", kProject, "--images", s / "img", "--out", s / "a.db", "--labels", s / "x.csv"}, 2, "excludes"},
        {{"record", "--lib", kProject, "--images", s / "img", "--out", kProject}, 2, "is an input of the run (--lib"},
        {{"record", "--lib", kProject, "--images", s / "img", "--out", s / "no/such/dir/a.db"}, 2, "/no/such/dir' does not exist"},
    };
    for (const Case& c : cases) {
        const RunResult r = qvx_eval(c.args);
        EXPECT_EQ(r.status, c.status) << c.message << "\n" << r.err;
        EXPECT_EQ(r.err.rfind("qvx_eval: ", 0), 0u) << r.err;
        EXPECT_NE(qvx_test::split_lines(r.err).at(0).find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << c.message;
    }

    // An image changed since it was recorded: named, skipped, and the
    // verdict cannot say "same answers".
    fs::copy_file(s / ("img/" + files[0]), s / ("img/" + files[2]), fs::copy_options::overwrite_existing);
    const RunResult r = qvx_eval({"compare", "--against", s / "a.db", "--lib", kProject});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("qvx_eval: " + files[2] + ": its pixels differ from those recorded (skipped)"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("verdict  incomplete: 1 image changed since recorded (skipped)"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// ---- the figures' building blocks ---------------------------------------------

TEST(CompareParts, CosineOfKnownVectors)
{
    const float nan = std::nanf("");
    struct Case {
        std::vector<float> a, b;
        double want;
    };
    const Case cases[] = {
        {{1, 0}, {1, 1}, 1 / std::sqrt(2.0)},
        {{1, 2}, {-2, 1}, 0},
        {{3, 4}, {3, 4}, 1},
        {{1, 0}, {-1, 0}, -1},
        {{0, 0}, {0, 0}, 0},      // no direction: unusable, not "the same"
        {{1, nan}, {1, nan}, 0},  // likewise
        {{1, 0}, {1, 0, 0}, 0},   // lengths differ
    };
    for (const Case& c : cases) EXPECT_NEAR(qvx_eval::cosine(c.a, c.b), c.want, 1e-12) << c.a[0] << "," << c.a[1];
}

TEST(CompareParts, NearestNeighbourIsTheMostSimilarOtherVector)
{
    // 0 and 4 are the same vector; 1 is as near to 0 as to 4, and the lower
    // index wins; 2 leans to 1; 3 is unusable (zero).
    const std::vector<std::vector<float>> f = {{1, 0}, {0.9f, 0.1f}, {0.3f, 1}, {0, 0}, {1, 0}};
    const std::vector<bool> usable = {true, true, true, false, true};
    EXPECT_EQ(qvx_eval::nearest_neighbours(f, usable), (std::vector<int>{4, 0, 1, -1, 0}));
    EXPECT_EQ(qvx_eval::nearest_neighbours({{1, 0}}, {true}), std::vector<int>{-1});
}

}  // namespace

namespace {

TEST(CompareParts, NearestNeighboursOfManyVectorsMatchAPlainSearch)
{
    // 75 vectors (not a whole number of the search's blocks), some unusable,
    // against the plain definition: the most similar other usable vector.
    std::mt19937 rng(3);
    std::normal_distribution<float> normal(0, 1);
    std::vector<std::vector<float>> f(75, std::vector<float>(12));
    std::vector<bool> usable(f.size());
    for (size_t k = 0; k < f.size(); ++k) {
        for (float& x : f[k]) x = normal(rng);
        usable[k] = k % 7 != 3;
    }
    std::vector<int> want(f.size(), -1);
    for (size_t i = 0; i < f.size(); ++i) {
        double top = -2;
        for (size_t j = 0; j < f.size() && usable[i]; ++j)
            if (j != i && usable[j] && qvx_eval::cosine(f[i], f[j]) > top) {
                top = qvx_eval::cosine(f[i], f[j]);
                want[i] = static_cast<int>(j);
            }
    }
    EXPECT_EQ(qvx_eval::nearest_neighbours(f, usable), want);
}

}  // namespace
