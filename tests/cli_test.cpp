// The command-line convention every tool follows: the validators' messages,
// and the same mistake given to each tool gives the same exit status and the
// same kind of message, before any work starts.
#include <climits>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli.h"
#include "e2e_util.h"

namespace {

namespace fs = std::filesystem;
using qvx_test::RunResult;

// Containment, not equality: most tools prefix their messages with the program name and option, so
// the tests check only the telling part. An empty part always matches, because find of an empty
// string returns 0.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- Validators ---------------------------------------------------------------

TEST(Validators, RefuseWithWhatWasExpected)
{
    // The system temporary directory serves as a path that exists and is a directory. The
    // missing-path cases append "qvx-no-such" and "qvx-no" to it, so those names must not exist
    // there or the cases fail.
    const std::string dir = fs::temp_directory_path().string();
    // Refusals are compared whole, so any change to a validator's wording must be made here too.
    const struct {
        CLI::Validator v;
        std::string value;
        std::string refusal;  // "" passes
    } cases[] = {
        {qvx::cli::whole_number(1, 256), "20", ""},
        {qvx::cli::whole_number(1, 256), "+256", ""},
        {qvx::cli::whole_number(1, 256), "abc", "'abc' is not a whole number"},
        {qvx::cli::whole_number(1, 256), "2.5", "'2.5' is not a whole number"},
        {qvx::cli::whole_number(1, 256), "", "'' is not a whole number"},
        {qvx::cli::whole_number(1, 256), "0", "must be from 1 to 256"},
        {qvx::cli::whole_number(1, 256), "257", "must be from 1 to 256"},
        {qvx::cli::whole_number(1, 256), "99999999999999999999", "must be from 1 to 256"},
        {qvx::cli::whole_number(1, 256), "-99999999999999999999", "must be from 1 to 256"},
        {qvx::cli::whole_number(0, INT_MAX), "-1", "must be 0 or more"},
        {qvx::cli::whole_number(0, INT_MAX), "2147483648", "'2147483648' is too large (at most 2147483647)"},
        {qvx::cli::whole_number(INT_MIN, INT_MAX), "-2147483648", ""},
        {qvx::cli::whole_number(INT_MIN, INT_MAX), "-2147483649", "'-2147483649' is too small (at least -2147483648)"},
        {qvx::cli::number(0, 86400, "seconds"), "-1", "must be from 0 to 86400 seconds"},
        {qvx::cli::number(0, 86400, "seconds"), "86400.5", "must be from 0 to 86400 seconds"},
        {qvx::cli::number(0, 86400, "seconds"), "1.5e2", ""},
        {qvx::cli::number(0, 86400, "seconds"), ".5", ""},
        {qvx::cli::number(0, 86400, "seconds"), "nan", "'nan' is not a number"},
        {qvx::cli::number(0, 86400, "seconds"), "0x10", "'0x10' is not a number"},
        {qvx::cli::number(0, 86400, "seconds"), "1e", "'1e' is not a number"},
        {qvx::cli::number(0), "-0.5", "must be 0 or more"},
        {qvx::cli::number(0), "1e999", "'1e999' is too large"},
        {qvx::cli::plot_file(), "a/b.PNG", ""},
        {qvx::cli::plot_file(), "b.svg", ""},
        {qvx::cli::plot_file(), "x.jpg", "'x.jpg': the format comes from the extension, .png or .svg"},
        {qvx::cli::plot_file(), "png", "'png': the format comes from the extension, .png or .svg"},
        {qvx::cli::existing_file(), dir, "'" + dir + "' is a directory, not a file"},
        {qvx::cli::existing_file(), dir + "/qvx-no-such", "'" + dir + "/qvx-no-such': no such file"},
        {qvx::cli::existing_file(), "/dev/null", "'/dev/null' is not a regular file"},
        {qvx::cli::existing_dir(), "/dev/null", "'/dev/null' is not a directory"},
        {qvx::cli::existing_dir(), dir + "/qvx-no-such", "'" + dir + "/qvx-no-such': no such directory"},
        {qvx::cli::output_file(), dir + "/x.json", ""},
        {qvx::cli::output_file(), "x.json", ""},
        {qvx::cli::output_file(), dir, "'" + dir + "' is a directory, not a file"},
        {qvx::cli::output_file(), "/dev/null/x.json", "'/dev/null/x.json': '/dev/null' is not a directory"},
        {qvx::cli::output_file(), dir + "/qvx-no/x", "'" + dir + "/qvx-no/x': the directory '" + dir + "/qvx-no' does not exist"},
        {qvx::cli::output_dir(), dir, ""},
        {qvx::cli::output_dir(), dir + "/qvx-new", ""},
        {qvx::cli::output_dir(), dir + "/qvx-no/new", "'" + dir + "/qvx-no/new': the directory '" + dir + "/qvx-no' does not exist"},
        {qvx::cli::output_dir(), "/dev/null", "'/dev/null' is not a directory"},
        {qvx::cli::one_of({"poisson", "constant"}), "constant", ""},
        {qvx::cli::one_of({"poisson", "constant"}), "Poisson", ""},
        {qvx::cli::one_of({"poisson", "constant"}), "foo", "'foo' is not one of poisson, constant"},
        {qvx::cli::one_of({"poisson", "constant"}), "1", "'1' is not one of poisson, constant"},
        {qvx::cli::one_of({"poisson", "constant"}), "", "'' is not one of poisson, constant"},
        {qvx::cli::utc_date(), "2026-12-01", ""},
        {qvx::cli::utc_date(), "2026-12", ""},
        {qvx::cli::utc_date(), "2026-12-01T09:30:00Z", ""},
        {qvx::cli::utc_date(), "2026-1-5", "'2026-1-5' is not a UTC date or time (2026-12-01, 2026-12-01T09:30:00Z)"},
        {qvx::cli::utc_date(), "yesterday", "'yesterday' is not a UTC date or time (2026-12-01, 2026-12-01T09:30:00Z)"},
        {qvx::cli::utc_date(), "2026-12-01 09:30", "'2026-12-01 09:30' is not a UTC date or time (2026-12-01, 2026-12-01T09:30:00Z)"},
    };
    // The value is streamed with a failure because several validators are fed the same text, such
    // as "" or "-1".
    for (const auto& c : cases) EXPECT_EQ(qvx::cli::refusal(c.v, c.value), c.refusal) << "value '" << c.value << "'";
}

// Each list is checked twice: through list_values directly and through whole_number_list via
// refusal. Both paths must give identical error text. A lone value keeps the single-value message
// ("0" gives "must be from 1 to 256"), while an item inside a list names the list and the item
// ("1,0" gives "'1,0': 0 is out of range"). In "4,1:4,2", 1:4 yields 1,2,3,4 but 4 is already
// present, and 2 repeats, so {4,1,2,3}. In "3:100:x3", 3,9,27,81 are produced and the next value,
// 243, passes 100.
TEST(Validators, ListsAndRangesExpandInOrderOnceEach)
{
    const struct {
        std::string text;
        std::vector<long long> values;
        std::string error;  // "" for a list that passes
    } cases[] = {
        {"20", {20}, ""},
        {"1,8,32", {1, 8, 32}, ""},
        {"1:32:x2", {1, 2, 4, 8, 16, 32}, ""},
        {"3:100:x3", {3, 9, 27, 81}, ""},
        {"1:3", {1, 2, 3}, ""},
        {"2:9:2", {2, 4, 6, 8}, ""},
        {"4,1:4,2", {4, 1, 2, 3}, ""},  // a repeated value is kept where it first comes
        {"5:5", {5}, ""},
        {"1:256:x99999999999999", {1}, ""},  // a factor past the end stops at once
        {"abc", {}, "'abc' is not a whole number"},
        {"0", {}, "must be from 1 to 256"},
        {"1,0", {}, "'1,0': 0 is out of range (values must be from 1 to 256)"},
        {"1:300", {}, "'1:300': 300 is out of range (values must be from 1 to 256)"},
        {"1,,2", {}, "'1,,2': an empty item"},
        {"1,", {}, "'1,': an empty item"},
        {",", {}, "',': an empty item"},
        {"8:1", {}, "'8:1': '8:1' runs backwards (a range is LOW:HIGH)"},
        {"1:8:0", {}, "'1:8:0': '1:8:0': the step must be 1 or more"},
        {"1:8:x1", {}, "'1:8:x1': '1:8:x1': the factor must be 2 or more"},
        {"1:8:xx", {}, "'1:8:xx': 'x' is not a whole number"},
        {"1:a", {}, "'1:a': 'a' is not a whole number"},
        {"1:2:3:4", {}, "'1:2:3:4': '1:2:3:4' is not a range (A:B, A:B:STEP or A:B:xFACTOR)"},
        {"1:65", {}, "'1:65': more than 64 values"},
    };
    for (const auto& c : cases) {
        std::vector<long long> values;
        std::string error;
        // list_values returns true exactly when it leaves error empty. The values are compared
        // only on success; what they hold after a refusal is not checked.
        EXPECT_EQ(qvx::cli::list_values(c.text, 1, 256, values, error), c.error.empty()) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        if (c.error.empty()) {
            EXPECT_EQ(values, c.values) << c.text;
        }
        EXPECT_EQ(qvx::cli::refusal(qvx::cli::whole_number_list(1, 256), c.text), c.error) << c.text;
    }
}

// The description is the help text's range. A bound at the int limit is left out: 0 to INT_MAX
// reads "0 or more", and the full int range reads as nothing at all.
TEST(Validators, HelpShowsTheRange)
{
    EXPECT_EQ(qvx::cli::whole_number(1, 256).get_description(), "[1, 256]");
    EXPECT_EQ(qvx::cli::whole_number(0, INT_MAX).get_description(), "0 or more");
    EXPECT_EQ(qvx::cli::whole_number(INT_MIN, INT_MAX).get_description(), "");
    EXPECT_EQ(qvx::cli::number(0, 0.5).get_description(), "[0, 0.5]");
}

// ---- The tools, mistake by mistake ------------------------------------------------

class Conventions : public ::testing::Test {
protected:
    // Every tool runs with the scratch tree's work directory as its current directory, plus any
    // extra environment entries.
    RunResult run(std::vector<std::string> args, const std::vector<std::string>& env = {})
    {
        return qvx_test::run_program(args, tree.workdir().string(), env);
    }
    // Paths are built under the tree's root, not its work directory, so arguments name files where
    // the test wrote them.
    std::string path(const std::string& name) const { return (tree.root() / name).string(); }

    qvx_test::ScratchTree tree;
};

// kLib is the library that loads. The output-option mistakes pass it so that --lib is accepted and
// the output mistake is the one reported.
const std::string kPerf = QVX_PERF_BIN, kEval = QVX_EVAL_BIN, kTest = QVX_TEST_BIN, kReport = QVX_REPORT_BIN;
const std::string kLib = QVX_LIB_FILE;

TEST_F(Conventions, TheSameMistakeGetsTheSameStatusFromEveryTool)
{
    // "empty" is a directory given to --lib. junk.so exists but is not a shared object. none.so is
    // never created. no_dir is never created either, so out has a missing parent.
    fs::create_directory(path("empty"));
    qvx_test::write_file(path("junk.so"), "not a shared object");
    qvx_test::write_file(path("a.jpg"), qvx_test::person_jpeg(64));
    qvx_test::write_file(path("labels.csv"), "file,hair\na.jpg,0\n");
    const std::string dir = path("empty"), missing = path("none.so"), junk = path("junk.so");
    const std::string no_dir = path("no/such"), out = no_dir + "/x.json";

    // record needs a folder holding at least one image, and accuracy needs the labels file written
    // above, so each tool gets as far as its usage check.
    fs::create_directory(path("images"));
    qvx_test::write_file(path("images/a.jpg"), qvx_test::person_jpeg(64));

    // Each tool's command line up to the mistake, and its output option; a
    // tool whose output is required gets a good one beside other mistakes.
    const struct {
        // output_required marks record, whose --out must be given. For mistakes that do not name
        // the output, it receives a valid answers.db path; otherwise the missing --out would be
        // the error reported instead of the intended one.
        std::vector<std::string> args;
        std::string output;
        bool output_required;
    } tools[] = {{{kPerf}, "--json", false},
                 {{kEval, "conform"}, "--json", false},
                 {{kEval, "accuracy", "--labels", path("labels.csv")}, "--json", false},
                 {{kEval, "record", "--images", path("images")}, "--out", true}};
    // Status 2 marks usage mistakes. The junk library passes the existence check and fails only
    // when loaded, so it gets 1, and only its path is expected in stderr.
    const struct {
        std::vector<std::string> mistake;  // OUT stands for the tool's output option
        int status;
        std::string says;                  // OUT as above
    } mistakes[] = {
        {{"--lib", dir}, 2, "--lib: '" + dir + "' is a directory, not a file"},
        {{"--lib", missing}, 2, "--lib: '" + missing + "': no such file"},
        {{"--lib", kLib, "OUT", out}, 2, "OUT: '" + out + "': the directory '" + no_dir + "' does not exist"},
        {{"--lib", kLib, "OUT", dir}, 2, "OUT: '" + dir + "' is a directory, not a file"},
        {{"--bogus"}, 2, "unexpected argument: --bogus"},
        {{"b", "a", "c"}, 2, "unexpected arguments: b a c"},
        {{"--lib", junk}, 1, junk},  // exists, but the loader refuses it
    };
    // Only the first "OUT" is replaced, which is enough because each text holds at most one. For
    // record, "OUT: '…'" becomes "--out: '…'".
    const auto with_output = [](std::string text, const std::string& option) {
        const size_t at = text.find("OUT");
        return at == std::string::npos ? text : text.replace(at, 3, option);
    };
    for (const auto& tool : tools) {
        for (const auto& m : mistakes) {
            std::vector<std::string> args = tool.args;
            // names_output records whether the mistake already supplies the output option, so
            // record is never given a second --out.
            bool names_output = false;
            for (const std::string& a : m.mistake) {
                args.push_back(with_output(a, tool.output));
                names_output = names_output || a == "OUT";
            }
            if (tool.output_required && !names_output) {
                args.push_back(tool.output);
                args.push_back(path("answers.db"));
            }
            const std::string says = with_output(m.says, tool.output);
            const RunResult r = run(args);
            // For qvx_perf, args[1] is already the mistake's first word, so the label repeats it.
            // For qvx_eval, it is the subcommand.
            const std::string name = args[1] + " " + m.mistake[0];
            EXPECT_EQ(r.status, m.status) << name << "\n" << r.err;
            EXPECT_TRUE(has(r.err, says)) << name << "\n" << r.err;
            // A usage mistake must be refused before anything reaches stdout, and the refusal must
            // point to --help.
            if (m.status == 2) {
                EXPECT_EQ(r.out, "") << name << ": work started before the usage was checked";
                EXPECT_TRUE(has(r.err, "--help for the options")) << name << "\n" << r.err;
            }
        }
    }
    // No tool may create the missing output directory while refusing it.
    EXPECT_FALSE(fs::exists(no_dir));
}

TEST_F(Conventions, ValuesAndInputsOfEachTool)
{
    fs::create_directory(path("empty"));
    qvx_test::write_file(path("empty/notes.txt"), "no image");
    // plots lacks two levels, yet the expected message names only the nearest missing parent,
    // "no/such". The final check confirms that "no" itself was never made.
    const std::string empty = path("empty"), plots = path("no/such/dir");
    // A labels file with only its header row is enough to reach the --plot check.
    qvx_test::write_file(path("labels.csv"), "file,hair\n");
    const struct {
        std::vector<std::string> args;
        int status;
        // Expected texts ending in a newline pin the whole line, from the program-name prefix to
        // the end. The others are fragments.
        std::string says;
    } cases[] = {
        {{kPerf, "--batch", "abc"}, 2, "qvx_perf: --batch: 'abc' is not a whole number\n"},
        {{kPerf, "--gpuid", "-1"}, 2, "qvx_perf: --gpuid: must be 0 or more\n"},
        {{kPerf, "--duration", "-1"}, 2, "qvx_perf: --duration: must be from 0 to 86400 seconds\n"},
        {{kPerf, "--plot", path("x.jpg")}, 2, "--plot: '" + path("x.jpg") + "': the format comes from the extension"},
        {{kPerf, "--lib", kLib, "--images", empty}, 2, "--images: no decodable image in " + empty},
        {{kEval, "conform", "--lib", kLib, "--images", empty}, 2, "no decodable images in " + empty},
        {{kEval, "conform", "--timeout", "-1"}, 2, "qvx_eval: --timeout: must be 0 seconds or more\n"},
        {{kEval, "accuracy", "--labels", path("labels.csv"), "--plot", plots}, 2,
         "--plot: '" + plots + "': the directory '" + path("no/such") + "' does not exist"},
        {{kPerf, "--arrival", "foo", "--rate", "100"}, 2, "qvx_perf: --arrival: 'foo' is not one of poisson, constant\n"},
        {{kPerf, "--arrival", "1", "--rate", "100"}, 2, "qvx_perf: --arrival: '1' is not one of poisson, constant\n"},
        {{kEval, "frobnicate"}, 2, "qvx_eval: unknown subcommand 'frobnicate' (subcommands: conform, accuracy, record, compare)\n"},
        {{kEval, "--lib", "X", "conform"}, 2, "before the subcommand conform: --lib X "},
        {{kEval}, 2, "qvx_eval: a subcommand is required: conform, accuracy, record, compare\n"},
    };
    // Every case expects status 2 and empty stdout, so no value or input mistake may start any
    // work.
    for (const auto& c : cases) {
        const RunResult r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[1] << "\n" << r.err;
        EXPECT_TRUE(has(r.err, c.says)) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(fs::exists(path("no")));
}

// The regex fixes the form: version 0.1.0 and a revision of twelve hex digits or "unknown". The
// second check ties the output to the build's QVX_PROJECT_VERSION and QVX_SOURCE_REVISION, which
// are joined as adjacent string literals. Changing the version therefore needs the regex changed
// too.
TEST_F(Conventions, VersionNamesTheToolAndTheRevision)
{
    for (const std::string& tool : {kPerf, kEval}) {
        const RunResult r = run({tool, "--version"});
        const std::string name = fs::path(tool).filename().string();
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(std::regex_match(r.out, std::regex(name + " 0\\.1\\.0 \\(revision ([0-9a-f]{12}|unknown)\\)\n"))) << r.out;
        EXPECT_EQ(r.out, name + " " QVX_PROJECT_VERSION " (revision " QVX_SOURCE_REVISION ")\n");
    }
}

// Any argument at all, including --help, --version and an empty string, gets status 2, no output,
// and exactly one stderr line. rfind(prefix, 0) == 0 is a starts-with test on the usage text.
TEST_F(Conventions, HarnessProgramsRefuseAnyArgumentWithOneUsageLine)
{
    const struct {
        std::string bin;
        std::string usage_starts;
    } programs[] = {{kTest, "usage: cd linux/test && ./build/bin/qvx_test (takes no arguments"},
                    {kReport, "usage: qvx_report | iconv -f GBK -t UTF-8 (takes no arguments"}};
    for (const auto& p : programs) {
        for (const std::vector<std::string>& extra :
             {std::vector<std::string>{"--help"}, {"--version"}, {"x"}, {""}, {"a", "b"}}) {
            std::vector<std::string> args{p.bin};
            args.insert(args.end(), extra.begin(), extra.end());
            const RunResult r = run(args, qvx_test::with_fake_library({}));
            EXPECT_EQ(r.status, 2) << p.bin;
            EXPECT_EQ(r.out, "") << p.bin << " ran";
            EXPECT_EQ(r.err.rfind(p.usage_starts, 0), 0u) << r.err;
            EXPECT_EQ(qvx_test::split_lines(r.err).size(), 1u) << r.err;
        }
    }
}

// A file named libquorvix.so that is not a shared object is put first on LD_LIBRARY_PATH. Exit
// status 127 and a stderr naming the library are what the dynamic loader gives when it cannot load
// a needed library, before the program's own code runs.
TEST_F(Conventions, ALibraryTheLoaderCannotLoadEndsTheHarnessWith127)
{
    fs::create_directory(path("broken"));
    qvx_test::write_file(path("broken/libquorvix.so"), "not a shared object");
    for (const std::string& bin : {kTest, kReport}) {
        const RunResult r = run({bin}, {"LD_LIBRARY_PATH=" + path("broken")});
        EXPECT_EQ(r.status, 127) << bin;
        EXPECT_TRUE(has(r.err, "libquorvix.so")) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
