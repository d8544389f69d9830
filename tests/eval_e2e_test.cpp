// End-to-end tests of qvx_eval: conform against test doubles that each break
// one promise, accuracy on a tiny labelled set whose figures are worked out
// by hand, and the refusals of bad input.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "provenance.h"

// Passed to posix_spawn so qvx_eval inherits the test's environment unchanged.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// status stays -1 when posix_spawn fails, so such a run never matches the expected 0, 1 or 2.
struct ProgramRun {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A scratch directory, removed with its contents at the end of the test.
class Scratch {
public:
    // Must be built inside a running test, as it reads the current test's info; parameterised
    // names such as Doubles/ConformFindsTheBrokenPromise contain '/', which is replaced to keep
    // one path component, and the pid keeps processes running the same test apart.
    Scratch()
    {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& ch : name) ch = ch == '/' ? '_' : ch;
        dir_ = fs::temp_directory_path() / ("qvx_eval_" + name + "_" + std::to_string(::getpid()));
        // Clears anything left at this path before creating it.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    ~Scratch() { fs::remove_all(dir_); }
    fs::path operator/(const std::string& name) const { return dir_ / name; }
    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
};

// Runs qvx_eval with args; its output goes through files in scratch.
ProgramRun qvx_eval(const Scratch& scratch, const std::vector<std::string>& args)
{
    // QVX_EVAL_BIN, fixed at build time, becomes argv[0] and the program spawned.
    std::vector<std::string> argv = {QVX_EVAL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // Output goes to files rather than pipes, so nothing must be read while the child runs;
    // O_TRUNC starts them empty on each call, as tests run qvx_eval repeatedly in one Scratch.
    const std::string out = (scratch / "stdout.txt").string(), err = (scratch / "stderr.txt").string();
    posix_spawn_file_actions_t fa;
    // The file actions open descriptors 1 and 2 in the child before the program starts.
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    ProgramRun r;
    if (posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ) == 0) {
        int st = 0;
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    posix_spawn_file_actions_destroy(&fa);
    // Read after waitpid, once the child has finished writing.
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

std::string broken(const std::string& variant)
{
    // Each variant directory holds its own build of the library double.
    return std::string(QVX_BROKEN_DIR) + "/" + variant + "/libquorvix.so";
}

// Every conform report must list exactly these ten checks, including skipped ones; verdicts are
// matched by name, not position.
const std::vector<std::string> kChecks = {"version",    "init",        "result_contract", "determinism",   "batch_equals_process",
                                          "no_overrun", "input_untouched", "two_threads",  "refused_calls", "release_null"};

// ---- conform -------------------------------------------------------------------

struct BrokenCase {
    const char* variant;  // the double's build
    const char* fails;    // the one check that must fail ("" for none)
};

// googletest prints parameters with this, so failures name the variant instead of dumping the
// struct's bytes.
void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.variant; }

// A report names what wrote it, where, when, and the library by its bytes.
void expect_provenance(const json& report, const std::string& lib)
{
    // The path must be the --lib string, and the hash is recomputed here from the file's bytes, so
    // a report describing another build would not match.
    EXPECT_EQ(report["library"]["path"], lib);
    EXPECT_EQ(report["library"]["sha256"], qvx::driver::hex(qvx::driver::sha256_file(lib)));
    EXPECT_FALSE(report["tool_version"].get<std::string>().empty());
    EXPECT_TRUE(report["tool_revision"].is_string());
    // The date must be UTC to the second with a trailing Z.
    EXPECT_TRUE(std::regex_match(report["date"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << report["date"];
    // Compared with this_machine() in the test process, which holds because qvx_eval runs on the
    // same machine.
    EXPECT_EQ(report["machine"]["host"], qvx::driver::this_machine().host);
    EXPECT_GT(report["machine"]["cores"].get<int>(), 0);
}

class ConformFindsTheBrokenPromise : public testing::TestWithParam<BrokenCase> {};

TEST_P(ConformFindsTheBrokenPromise, AndOnlyThatOne)
{
    const BrokenCase& c = GetParam();
    Scratch scratch;
    std::vector<std::string> args = {"conform", "--lib", broken(c.variant), "--json", (scratch / "r.json").string()};
    if (std::string(c.variant) == "release_hang") {
        // Only the check that hangs, with a short limit.
        for (const std::string& name : kChecks)
            if (name != "release_null") args.insert(args.end(), {"--skip", name});
        args.insert(args.end(), {"--timeout", "3"});
    }
    const ProgramRun r = qvx_eval(scratch, args);
    // Exit 0 when no check should fail, 1 when one does.
    const bool none = std::string(c.fails).empty();
    EXPECT_EQ(r.status, none ? 0 : 1) << r.out << r.err;
    const json report = json::parse(slurp(scratch / "r.json"));
    EXPECT_EQ(report["schema"], "qvx_eval conform");
    EXPECT_EQ(report["schema_version"], 1);
    expect_provenance(report, broken(c.variant));
    // ASSERT stops the test here so the loop only sees a complete list of ten.
    ASSERT_EQ(report["checks"].size(), kChecks.size());
    for (const json& check : report["checks"]) {
        const std::string name = check["name"];
        // The named check fails and the rest pass, except that release_hang skips all but
        // release_null and init skips all but version, init and release_null; e.g. for init,
        // version passes, init fails and determinism is skipped.
        std::string want = name == c.fails ? "fail" : "pass";
        if (std::string(c.variant) == "release_hang" && name != "release_null") want = "skip";
        if (std::string(c.variant) == "init" && name != "version" && name != "init" && name != "release_null") want = "skip";
        EXPECT_EQ(check["result"], want) << name << ": " << check["detail"];
        // The text line says the same.
        EXPECT_NE(r.out.find(name), std::string::npos);
    }
}

// Test names come from the variant, which must be unique and a valid name; several doubles break
// one check in different ways, such as index, score and feature for result_contract.
INSTANTIATE_TEST_SUITE_P(Doubles, ConformFindsTheBrokenPromise,
                         testing::Values(BrokenCase{"none", ""}, BrokenCase{"version", "version"},
                                         BrokenCase{"version_null", "version"}, BrokenCase{"init", "init"},
                                         BrokenCase{"index", "result_contract"}, BrokenCase{"score", "result_contract"},
                                         BrokenCase{"feature", "result_contract"},
                                         BrokenCase{"determinism", "determinism"},
                                         BrokenCase{"batch", "batch_equals_process"},
                                         BrokenCase{"overrun", "no_overrun"}, BrokenCase{"input", "input_untouched"},
                                         BrokenCase{"record", "input_untouched"},
                                         BrokenCase{"threads", "two_threads"},
                                         BrokenCase{"refused_writes", "refused_calls"},
                                         BrokenCase{"refused_status", "refused_calls"},
                                         BrokenCase{"release_crash", "release_null"},
                                         BrokenCase{"release_hang", "release_null"}),
                         [](const testing::TestParamInfo<BrokenCase>& info) { return std::string(info.param.variant); });

TEST(Conform, DetailNamesWhatBroke)
{
    // One Scratch serves every case, as each run truncates the captured output.
    Scratch scratch;
    struct Case {
        const char* variant;
        const char* line;  // expected in the output
    };
    // Each line is found as a substring of standard output, so text around it may change.
    const Case cases[] = {
        {"index", "position 4 (upper_garment) index 6 outside 0..5"},
        {"overrun", "qvx_batch with count 1 wrote 0 bytes past the last result (into results[1].res_objs[0].res_index)"},
        {"refused_writes", "qvx_batch with count 0 returned -7 but wrote results[0].res_objs[0].res_index"},
        {"release_crash", "crash"},  // a signal, or under a sanitizer its exit status
        {"init", "needs a handle, and the init check failed"},
        // The sixth image of the check (after three committed ones) is 17x31x4.
        {"record", "qvx_batch changed image record 5 it was given"},
    };
    for (const Case& c : cases) {
        // No --json here: only the text report is checked.
        const ProgramRun r = qvx_eval(scratch, {"conform", "--lib", broken(c.variant)});
        EXPECT_NE(r.out.find(c.line), std::string::npos) << c.variant << ":\n" << r.out;
    }
}

TEST(Conform, InProcessGivesTheSameVerdicts)
{
    Scratch scratch;
    // --in-process must agree with the default mode: the clean double passes and the batch double
    // fails exactly one of the ten checks.
    ProgramRun r = qvx_eval(scratch, {"conform", "--in-process", "--lib", broken("none")});
    EXPECT_EQ(r.status, 0) << r.out;
    r = qvx_eval(scratch, {"conform", "--in-process", "--lib", broken("batch")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("10 checks: 9 passed, 1 failed, 0 skipped"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("results[1].res_objs[0].res_index"), std::string::npos) << r.out;
}

// ---- accuracy ------------------------------------------------------------------

// A 4x4 image of one B, G, R colour, as PNG so the bytes survive exactly.
void write_image(const fs::path& p, int b, int g, int r)
{
    // cv::Scalar takes channels in B, G, R order, the order the double derives its answers from;
    // PNG is lossless, so every pixel keeps exactly these values.
    cv::imwrite(p.string(), cv::Mat(4, 4, CV_8UC3, cv::Scalar(b, g, r)));
}

TEST(Accuracy, FiguresOfAKnownDoubleWorkedOutByHand)
{
    // The double answers index B % class count, score G / 255, and the
    // feature (cos R deg, sin R deg). Per image: B G R, then the labels.
    //            upper_colour (5 classes)   clothing_pattern (4 classes)
    //   a 2 255  0   2: answer 2 right, 1.0    2: answer 2 right, 1.0
    //   b 7   0 10   2: answer 2 right, 0      1: answer 3 wrong, 0
    //   c 1  51 90   0: answer 1 wrong, 0.2    -
    //   d 5 102 80   0: answer 0 right, 0.4    0: answer 1 wrong, 0.4
    //   e 3 153  5   -                         3: answer 3 right, 0.6
    //   f does not decode: counted, not scored.
    Scratch s;
    write_image(s / "a.png", 2, 255, 0);
    write_image(s / "b.png", 7, 0, 10);
    write_image(s / "c.png", 1, 51, 90);
    write_image(s / "d.png", 5, 102, 80);
    write_image(s / "e.png", 3, 153, 5);
    // Text in a .png fails to decode; f stays in the row count but is not scored, and its name
    // goes to standard error while the run still exits 0.
    std::ofstream(s / "f.png") << "not an image";
    // An empty cell leaves that attribute or identity unlabelled for the image.
    std::ofstream(s / "labels.csv") << "file,upper_colour,clothing_pattern,identity\n"
                                       "a.png,2,2,p1\nb.png,2,1,p1\nc.png,0,,p2\nd.png,0,0,p2\ne.png,,3,\nf.png,1,1,p3\n";
    const ProgramRun r = qvx_eval(s, {"accuracy", "--lib", broken("none"), "--labels", (s / "labels.csv").string(), "--json",
                               (s / "r.json").string(), "--plot", (s / "plots").string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("f.png"), std::string::npos) << r.err;

    const json j = json::parse(slurp(s / "r.json"));
    EXPECT_EQ(j["schema"], "qvx_eval accuracy");
    EXPECT_EQ(j["schema_version"], 1);
    expect_provenance(j, broken("none"));
    // rows counts all six CSV lines, scored only the five that decode.
    EXPECT_EQ(j["rows"], 6);
    EXPECT_EQ(j["scored"], 5);
    EXPECT_EQ(j["unreadable"].size(), 1u);
    ASSERT_EQ(j["attributes"].size(), 2u);

    // Labelled on a, b, c, d and right on a, b, d, so accuracy 3/4; b's score 0 is the one not
    // covered, coverage 3/4; of a, c, d two are right, 2/3. Mean scores include uncovered answers:
    // right (1.0 + 0 + 0.4) / 3, wrong c's 0.2.
    const json& colour = j["attributes"][0];
    EXPECT_EQ(colour["name"], "upper_colour");
    EXPECT_EQ(colour["labelled"], 4);
    EXPECT_DOUBLE_EQ(colour["accuracy"].get<double>(), 3.0 / 4);
    EXPECT_DOUBLE_EQ(colour["coverage"].get<double>(), 3.0 / 4);
    EXPECT_DOUBLE_EQ(colour["accuracy_covered"].get<double>(), 2.0 / 3);
    EXPECT_NEAR(colour["mean_score_right"].get<double>(), 1.4 / 3, 1e-6);
    EXPECT_NEAR(colour["mean_score_wrong"].get<double>(), 0.2, 1e-6);
    // Rows are labels, columns answers: c (label 0, answer 1) and d (0, 0) fill row 0, a and b (2,
    // 2) give the 2.
    const json colour_confusion = {{1, 1, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 2, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}};
    EXPECT_EQ(colour["confusion"], colour_confusion);
    EXPECT_EQ(colour["classes"][3], "several colours");

    // Labelled on a, b, d, e and right on a and e, so 2/4; b's score 0 is uncovered, coverage 3/4,
    // and of a, d, e two are right, 2/3. Right scores 1.0 and 0.6 average 0.8, wrong 0 and 0.4
    // average 0.2.
    const json& pattern = j["attributes"][1];
    EXPECT_EQ(pattern["labelled"], 4);
    EXPECT_DOUBLE_EQ(pattern["accuracy"].get<double>(), 0.5);
    EXPECT_DOUBLE_EQ(pattern["coverage"].get<double>(), 0.75);
    EXPECT_DOUBLE_EQ(pattern["accuracy_covered"].get<double>(), 2.0 / 3);
    EXPECT_NEAR(pattern["mean_score_right"].get<double>(), 0.8, 1e-6);
    EXPECT_NEAR(pattern["mean_score_wrong"].get<double>(), 0.2, 1e-6);
    // Cells: d at [0][1], b at [1][3], a at [2][2], e at [3][3].
    const json pattern_confusion = {{0, 1, 0, 0}, {0, 0, 0, 1}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    EXPECT_EQ(pattern["confusion"], pattern_confusion);

    // Queries a (p1) and c (p2); gallery b, d, e. a at 0 deg ranks e (5 deg,
    // wrong) above b (10 deg): AP 1/2. c at 90 deg ranks d (80 deg) first.
    const json& reid = j["reid"];
    // a ranks e, b, d, so its match b is second: rank-1 misses and AP is 1/2. c ranks d first, AP
    // 1. So rank-1 is 1/2, rank-5 is 1 as both matches lie within five, and mAP is (0.5 + 1) / 2 =
    // 0.75.
    EXPECT_EQ(reid["queries"], 2);
    EXPECT_EQ(reid["gallery"], 3);
    EXPECT_DOUBLE_EQ(reid["rank1"].get<double>(), 0.5);
    EXPECT_DOUBLE_EQ(reid["rank5"].get<double>(), 1.0);
    EXPECT_DOUBLE_EQ(reid["map"].get<double>(), 0.75);

    // The text report shows the same, with English class names.
    EXPECT_NE(r.out.find("upper_colour"), std::string::npos);
    EXPECT_NE(r.out.find("several colours"), std::string::npos);
    // The text report prints figures with three decimals.
    EXPECT_NE(r.out.find("rank-1 0.500"), std::string::npos) << r.out;

    // Each attribute gets its own confusion plot of 720 x 560 pixels; imread gives an empty Mat if
    // the file is missing or not an image.
    for (const char* name : {"confusion_upper_colour.png", "confusion_clothing_pattern.png"}) {
        const cv::Mat png = cv::imread((s / "plots" / name).string());
        ASSERT_FALSE(png.empty()) << name;
        EXPECT_EQ(png.cols, 720);
        EXPECT_EQ(png.rows, 560);
    }
}

// Answers that break the header's promises are counted and named, kept out
// of the mean scores, and fail the run. The doubles break one promise on
// every image: upper_garment's index 6 (of 6 classes), face_mask's score
// 1.5, feature[7] NaN. Per image B G R: a 0 51 0, b 0 102 10, c 1 153 90,
// so face_mask (index B % 2, labelled 0) is right, right, wrong with
// scores 0.2, 0.4, 0.6 from the well-behaved double.
TEST(Accuracy, BrokenAnswersAreNamedAndFailTheRun)
{
    // Images and labels are shared by all cases; each run overwrites r.json.
    Scratch s;
    write_image(s / "a.png", 0, 51, 0);
    write_image(s / "b.png", 0, 102, 10);
    write_image(s / "c.png", 1, 153, 90);
    std::ofstream(s / "labels.csv") << "file,face_mask,upper_garment,identity\na.png,0,0,p1\nb.png,0,0,p1\nc.png,0,0,p2\n";
    // indices, scores and features are the expected broken counts, three when a double breaks that
    // promise on each image, and first the text naming the first broken answer.
    const struct {
        const char* variant;
        int indices, scores, features;
        const char* first;
    } cases[] = {
        {"none", 0, 0, 0, ""},
        {"index", 3, 0, 0, "position 4 (upper_garment) index 6 outside 0..5"},
        {"score", 0, 3, 0, "position 2 (face_mask) score 1.5 outside 0..1"},
        {"feature", 0, 0, 3, "feature[7] is nan (not finite, or never written)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant);
        const ProgramRun r = qvx_eval(s, {"accuracy", "--lib", broken(c.variant), "--labels", (s / "labels.csv").string(),
                                          "--json", (s / "r.json").string()});
        const bool clean = std::string(c.first).empty();
        EXPECT_EQ(r.status, clean ? 0 : 1) << r.err;
        const json j = json::parse(slurp(s / "r.json"));
        const json& b = j["broken_answers"];
        EXPECT_EQ(b["indices"], c.indices);
        EXPECT_EQ(b["scores"], c.scores);
        EXPECT_EQ(b["features"], c.features);
        EXPECT_EQ(b["first"], clean ? json(nullptr) : json(c.first));
        // Here face_mask is attributes[0] and upper_garment attributes[1].
        const json& mask = j["attributes"][0];
        EXPECT_EQ(mask["invalid_scores"], c.scores);
        // Any invalid score makes both means null; otherwise right is (0.2 + 0.4) / 2 = 0.3 and
        // wrong is c's 0.6.
        if (c.scores > 0) {
            EXPECT_TRUE(mask["mean_score_right"].is_null());
            EXPECT_TRUE(mask["mean_score_wrong"].is_null());
        } else {
            EXPECT_NEAR(mask["mean_score_right"].get<double>(), 0.3, 1e-6);
            EXPECT_NEAR(mask["mean_score_wrong"].get<double>(), 0.6, 1e-6);
        }
        EXPECT_EQ(j["attributes"][1]["invalid"], c.indices);
        EXPECT_EQ(j["reid"]["unusable_features"], c.features);
        // A clean run prints no BROKEN text and nothing at all on standard error.
        if (clean) {
            EXPECT_EQ(r.out.find("BROKEN"), std::string::npos) << r.out;
            EXPECT_EQ(r.err, "");
        } else {
            // A broken run gives the count on standard output and again on standard error, where
            // the line ends with the first broken answer and '\n'.
            EXPECT_NE(r.out.find(std::string("BROKEN ANSWERS: ") + "3 "), std::string::npos) << r.out;
            EXPECT_NE(r.err.find(std::string("qvx_eval: the answers break the header's promises: 3 ")), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(std::string("(first: ") + c.first + ")\n"), std::string::npos) << r.err;
        }
    }
}

// record keeps broken answers as given and says so; compare names each
// side's, and a feature that is unusable in both with the same bytes is no
// difference but cannot be compared either (incomplete, not "differ").
TEST(Compare, BrokenAnswersAreNamedAndAnUnusableFeatureInBothCannotBeCompared)
{
    Scratch s;
    // The images sit in a subdirectory, passed to record as --images.
    fs::create_directory(s / "img");
    write_image(s / "img/a.png", 0, 51, 0);
    write_image(s / "img/b.png", 0, 102, 10);
    write_image(s / "img/c.png", 1, 153, 90);
    // record exits 0 even for broken answers, which it only reports, whereas accuracy fails the
    // run on them.
    for (const char* v : {"none", "feature", "score"}) {
        const ProgramRun r = qvx_eval(s, {"record", "--lib", broken(v), "--images", (s / "img").string(), "--out",
                                          (s / (std::string(v) + ".qvxa")).string()});
        EXPECT_EQ(r.status, 0) << v << r.err;
        const bool clean = std::string(v) == "none";
        EXPECT_EQ(r.out.find("BROKEN ANSWERS: 3 ") != std::string::npos, !clean) << r.out;
        EXPECT_EQ(r.out.find("BROKEN") != std::string::npos, !clean) << r.out;
    }
    // Two feature files hold the same NaN bytes, so their three images count as unusable alike:
    // incomplete, exit 1, not a difference. none against feature differs by a cosine of 0, below
    // 0.999. score against score exits 0 with the same answers, yet still names B's broken scores.
    const struct {
        const char *a, *b;
        int status;
        const char* verdict;
        int alike;
        const char* broken_line;  // "" for none
    } cases[] = {
        {"none", "none", 0, "same answers", 0, ""},
        {"feature", "feature", 1,
         "incomplete: 3 images have the same zero or non-finite feature in A and B (cannot be compared)", 3,
         "BROKEN ANSWERS in A: 3 features not finite (first: feature[7] is nan (not finite, or never written))\n"},
        {"none", "feature", 1, "answers differ: feature cosine down to 0.000000 (below 0.999000)", 0,
         "BROKEN ANSWERS in B: 3 features not finite"},
        {"score", "score", 0, "same answers", 0,
         "BROKEN ANSWERS in B: 3 scores outside 0..1 (first: position 2 (face_mask) score 1.5 outside 0..1)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        const ProgramRun r = qvx_eval(s, {"compare", (s / (std::string(c.a) + ".qvxa")).string(),
                                          (s / (std::string(c.b) + ".qvxa")).string(), "--json", (s / "c.json").string()});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        const json j = json::parse(slurp(s / "c.json"));
        EXPECT_EQ(j["verdict"], c.verdict);
        EXPECT_EQ(j["features"]["unusable_alike"], c.alike);
        // B's broken counts come from B's variant alone: 3 for the double that breaks them,
        // otherwise 0.
        EXPECT_EQ(j["b"]["broken_answers"]["scores"], std::string(c.b) == "score" ? 3 : 0);
        EXPECT_EQ(j["b"]["broken_answers"]["features"], std::string(c.b) == "feature" ? 3 : 0);
        // With no broken side, no BROKEN text appears at all.
        if (std::string(c.broken_line).empty())
            EXPECT_EQ(r.out.find("BROKEN"), std::string::npos) << r.out;
        else
            EXPECT_NE(r.out.find(c.broken_line), std::string::npos) << r.out;
    }
}

TEST(Accuracy, FailedInitialisationFailsTheRun)
{
    // A double whose init fails makes accuracy exit 1, with qvx_init named on standard error.
    Scratch s;
    write_image(s / "a.png", 0, 0, 0);
    std::ofstream(s / "labels.csv") << "file,hair\na.png,0\n";
    const ProgramRun r = qvx_eval(s, {"accuracy", "--lib", broken("init"), "--labels", (s / "labels.csv").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("qvx_init"), std::string::npos) << r.err;
}

TEST(Accuracy, APositionNeverDeterminedShowsNoAccuracy)
{
    // Score G / 255 = 0 on both images: hair is never determined, though
    // index B % 3 matches both labels. The JSON keeps the figure.
    Scratch s;
    // Indices 1 % 3 = 1 and 2 % 3 = 2 match labels 1 and 2, so accuracy is 1.0, but G = 0 gives
    // score 0 on both images, so coverage is 0.
    write_image(s / "a.png", 1, 0, 0);
    write_image(s / "b.png", 2, 0, 0);
    std::ofstream(s / "labels.csv") << "file,hair\na.png,1\nb.png,2\n";
    const ProgramRun r = qvx_eval(s, {"accuracy", "--lib", broken("none"), "--labels", (s / "labels.csv").string(),
                                      "--json", (s / "r.json").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The text row is matched with its exact spacing: labelled count 2, "not determined" instead
    // of an accuracy figure, coverage 0.000 and "-" in the last column.
    EXPECT_NE(r.out.find("hair                      2  not determined     0.000             -"), std::string::npos) << r.out;
    const json j = json::parse(slurp(s / "r.json"));
    EXPECT_DOUBLE_EQ(j["attributes"][0]["accuracy"].get<double>(), 1.0);
    EXPECT_DOUBLE_EQ(j["attributes"][0]["coverage"].get<double>(), 0.0);
}

// ---- bad input -----------------------------------------------------------------

TEST(BadInput, ExitTwoWithOneClearLine)
{
    Scratch s;
    // a.png is the only image, so b.png in absent.csv cannot be found.
    write_image(s / "a.png", 0, 0, 0);
    std::ofstream(s / "unknown.csv") << "file,colour\na.png,0\n";
    std::ofstream(s / "range.csv") << "file,hair\na.png,0\na.png,3\n";
    std::ofstream(s / "absent.csv") << "file,hair\na.png,0\nb.png,1\n";
    const std::string lib = broken("none");
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"accuracy", "--lib", lib, "--labels", (s / "nothere.csv").string()}, "nothere.csv': no such file"},
        {{"accuracy", "--lib", lib, "--labels", (s / "unknown.csv").string()}, "unknown.csv:1: unknown column 'colour'"},
        {{"accuracy", "--lib", lib, "--labels", (s / "range.csv").string()}, "range.csv:3: column hair: 3 is out of range"},
        {{"accuracy", "--lib", lib, "--labels", (s / "absent.csv").string()}, "absent.csv:3: image file 'b.png' not found"},
        {{"accuracy", "--lib", lib}, "--labels is required"},
        {{"conform", "--lib", (s / "no.so").string()}, "no.so"},
        {{"conform", "--lib", lib, "--skip", "speed"}, "no check called 'speed'"},
        {{"conform", "--lib", lib, "--images", (s / "none").string()}, "none"},
        {{"conform", "--bogus"}, "bogus"},
        {{}, "subcommand"},
    };
    // Every case must exit 2, write nothing to standard output and begin standard error with
    // "qvx_eval: "; rfind from position 0 tests that prefix.
    for (const Case& c : cases) {
        const ProgramRun r = qvx_eval(s, c.args);
        EXPECT_EQ(r.status, 2) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.rfind("qvx_eval: ", 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(BadInput, ALibraryThatDoesNotLoadFailsTheRun)
{
    // A file that exists but is not a shared object exits 1 as a failed run, whereas a --lib path
    // that does not exist is bad input and exits 2.
    Scratch s;
    std::ofstream(s / "libquorvix.so") << "not a shared object";
    const ProgramRun r = qvx_eval(s, {"conform", "--lib", (s / "libquorvix.so").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("libquorvix.so"), std::string::npos) << r.err;
}

}  // namespace
