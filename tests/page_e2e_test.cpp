// The --html pages of runs that fail, end early or are refused: what the
// page says, and that it is written only where it may be.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_util.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qvx_test::RunResult;

// A test double of the library, found at a path fixed when the tests are built.
const std::string kFake = QVX_FAKE_LIB_DIR "/libquorvix.so";

class Page : public ::testing::Test {
protected:
    // Every run has the temporary directory as its working directory, with env added to its
    // environment.
    RunResult run(std::vector<std::string> argv, const std::vector<std::string>& env = {})
    {
        return qvx_test::run_program(argv, dir_.path().string(), env);
    }
    fs::path at(const std::string& name) const { return dir_.path() / name; }
    // Each test writes its page to page.html in the temporary directory, and this reads it back
    // whole.
    std::string page() const { return qvx_test::read_file(at("page.html")); }

    // One temporary directory per test, holding the pages and any other file a case writes.
    qvx::driver::TempDir dir_{"qvx-page-e2e", "the page tests"};
};

TEST_F(Page, PerfRunThatFailsOrStopsSaysSoAtTheTop)
{
    // banner is the opening part of the page's banner paragraph; its class "banner bad" is what
    // marks the run as failed at the top.
    const struct {
        const char* name;
        std::string lib;
        std::vector<std::string> args, env;
        int status;
        std::string banner;
    } cases[] = {
        {"failed calls", kFake, {"--iterations", "30"}, {"QVX_FAKE_BATCH_STATUS=-14", "QVX_FAKE_FAIL_EVERY=3"}, 1,
         "<p class=\"banner bad\">10 calls returned a non-zero status"},
        // The worker finds the write past the results and ends the run.
        {"ended early", QVX_BROKEN_DIR "/overrun/libquorvix.so", {}, {}, 1,
         "<p class=\"banner bad\">This run ended early: a measuring thread failed (thread 0: qvx_batch call 1 wrote past"},
    };
    for (const auto& c : cases) {
        // The case's name is added to each failure below, since both cases share these checks.
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {QVX_PERF_BIN, "--lib", c.lib, "--html", at("page.html").string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = run(argv, c.env);
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::string html = page();
        // On failure only the first 3000 characters are shown, enough to reach the banner.
        EXPECT_NE(html.find(c.banner), std::string::npos) << html.substr(0, 3000);
        // Even a failed or stopped run still gets its table of time per call.
        EXPECT_NE(html.find("<h2>Time per call</h2>"), std::string::npos);
        // The page is removed so the next case cannot pass on this one's file.
        fs::remove(at("page.html"));
    }
}

// Three pairs of blocks leave the ratio's rank interval unbounded: the page
// still draws the comparison, its open end running to the plot's edge.
TEST_F(Page, ShortComparisonWithAnUnboundedIntervalHasItsPlot)
{
    // Both libraries are the same double, and 30 iterations make three pairs of blocks, too few
    // for the interval to have an upper end.
    const RunResult r = run({QVX_PERF_BIN, "--lib", kFake, "--lib", kFake, "--iterations", "30", "--json",
                             at("run.json").string(), "--html", at("page.html").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // The unbounded upper end is written to the JSON as null.
    EXPECT_NE(qvx_test::read_file(at("run.json")).find("\"ci_high\": null"), std::string::npos);
    const std::string html = page();
    // The comparison plot's caption shows that the plot was drawn even with an open end.
    EXPECT_NE(html.find("B/A: median over pairs of blocks"), std::string::npos) << r.err;
}

TEST_F(Page, EvalPagesMarkFailuresAndRunsThatCouldNotStart)
{
    // A text file with a .so name: it exists, so it is not a usage error, but it cannot be loaded
    // as a library.
    qvx_test::write_file(at("not_a_library.so"), "text, not an ELF file\n");
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> wanted;
    } cases[] = {
        {"a failed check", {"conform", "--lib", QVX_BROKEN_DIR "/init/libquorvix.so"},
         {"<p class=\"banner bad\">", "failed", "<tr class=\"bad\"><td>init</td><td>fail</td>", "<h2>Checks</h2>"}},
        {"a library that does not load", {"conform", "--lib", at("not_a_library.so").string()},
         {"<p class=\"banner bad\">This run ended early: cannot load library",
          "The run failed before it had figures.", "<dt>exit status</dt><dd>1 (failed)</dd>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {QVX_EVAL_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back("--html");
        argv.push_back(at("page.html").string());
        const RunResult r = run(argv);
        // A failed check and a library that does not load both end in status 1, and each still
        // writes its page.
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string html = page();
        // Every wanted part must appear somewhere on the page; a missing one is reported along
        // with the whole page.
        for (const std::string& w : c.wanted) EXPECT_NE(html.find(w), std::string::npos) << w << "\n" << html;
        fs::remove(at("page.html"));
    }
}

// A page that names an input is refused before the run and the input kept.
TEST_F(Page, NamingAnInputIsRefused)
{
    qvx_test::write_file(at("a.jpg"), qvx_test::person_jpeg(64));
    qvx_test::write_file(at("labels.csv"), "file,upper_colour\na.jpg,0\n");
    const std::string lib_before = qvx_test::read_file(kFake);
    const struct {
        std::vector<std::string> argv;
        fs::path input;
        std::string message;
    } cases[] = {
        {{QVX_PERF_BIN, "--lib", kFake, "--html", kFake}, kFake, "--html " + kFake + ": is an input of the run"},
        {{QVX_EVAL_BIN, "accuracy", "--lib", kFake, "--labels", at("labels.csv").string(), "--html",
          at("labels.csv").string()},
         at("labels.csv"), "is an input of the run (--labels"},
    };
    for (const auto& c : cases) {
        // The input is read before its run, so the check after the run shows the refused page left
        // it byte for byte.
        const std::string before = qvx_test::read_file(c.input);
        const RunResult r = run(c.argv);
        // Naming an input as the page is a usage error, status 2, for both tools.
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(qvx_test::read_file(c.input), before);
    }
}

}  // namespace
