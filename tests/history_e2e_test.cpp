// The results database end to end: qvx_perf and qvx_eval store their runs
// (a failed one too, bad usage never), qvx_history judges a trend over
// hand-made runs and imports another database.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "e2e_util.h"
#include "provenance.h"
#include "results_db.h"
#include "temp_dir.h"

namespace {

using namespace qvx::driver;
using qvx_test::run_program;

int count(ResultsDb& db, const std::string& sql)
{
    sql::Statement s = db.db().prepare(sql);
    return s.step() ? s.integer(0) : -1;
}

TEST(HistoryE2e, RunsAreStoredWithTheirLibraryAndHowTheyEnded)
{
    TempDir dir("qvx-history-e2e", "the test's database");
    const std::string db = (dir.path() / "r.db").string();
    const std::string fake = std::string(QVX_FAKE_LIB_DIR) + "/libquorvix.so";
    const std::string broken_init = std::string(QVX_BROKEN_DIR) + "/init/libquorvix.so";
    const std::vector<std::string> env = {"QVX_DB=" + db};
    EXPECT_EQ(run_program({QVX_PERF_BIN, "--lib", fake, "--iterations", "5"}, dir.path().string(), env).status, 0);
    EXPECT_EQ(run_program({QVX_EVAL_BIN, "conform", "--lib", broken_init, "--db", db}, dir.path().string(), {}).status, 1);
    EXPECT_EQ(run_program({QVX_PERF_BIN, "--lib", fake, "--iterations", "0"}, dir.path().string(), env).status, 2);

    ResultsDb r(db, true);
    const std::vector<StoredRun> runs = r.runs();
    ASSERT_EQ(runs.size(), 2u);  // bad usage stores nothing
    const StoredRun perf = r.run(runs[0].tool == "qvx_perf" ? runs[0].id : runs[1].id);
    const StoredRun conform = r.run(runs[0].tool == "qvx_perf" ? runs[1].id : runs[0].id);
    EXPECT_EQ(perf.exit_status, 0);
    EXPECT_EQ(perf.library_sha256, hex(sha256_file(fake)));
    EXPECT_EQ(perf.machine.host, this_machine().host);
    EXPECT_NE(perf.settings.find("\"iterations\":5"), std::string::npos) << perf.settings;
    int64_t binned = 0;
    for (const HistogramBin& b : perf.histogram) binned += b.count;
    double calls = -1;
    for (const Figure& f : perf.figures)
        if (f.name == "calls") calls = f.value;
    EXPECT_EQ(calls, 5);
    EXPECT_LE(binned, 5);
    EXPECT_GT(binned, 0);
    EXPECT_EQ(conform.subcommand, "conform");
    EXPECT_EQ(conform.exit_status, 1);
    EXPECT_EQ(count(r, "SELECT count(*) FROM figures WHERE name = 'checks.init.result' AND detail = 'fail'"), 1);
}

StoredRun made_run(int k, const std::string& lib, double p50, const std::string& settings = "{}")
{
    StoredRun r;
    r.id = "run-" + std::to_string(100 + k);
    r.tool = "qvx_perf";
    r.settings = settings;
    r.library_sha256 = lib;
    r.library_version = "drop " + lib;
    r.machine.host = "box";
    r.date = "2026-12-" + std::to_string(10 + k) + "T00:00:00Z";
    r.figures = {{"p50", p50, ""}};
    return r;
}

TEST(HistoryE2e, TrendFailsOnARegressionOfTheLatestLibraryOnly)
{
    struct Case {
        const char* name;
        std::vector<double> b;  // the new library's p50, after a: 10, 11, 9.5
        int status;
        const char* verdict;
    } cases[] = {
        {"slower drop", {12, 11.5, 12}, 1, "regression"},
        {"drop within the noise", {10.5, 10, 11}, 0, "no change"},
        {"one run of the new drop", {20}, 0, "inconclusive"},
    };
    for (const Case& c : cases) {
        TempDir dir("qvx-history-e2e", "the test's database");
        const std::string db = (dir.path() / "r.db").string();
        {
            ResultsDb r(db);
            int k = 0;
            for (double v : {10.0, 11.0, 9.5}) r.store(made_run(k++, "aaaa", v));
            r.store(made_run(k++, "aaaa", 500, R"({"batch":2})"));  // other settings: not in the trend
            for (double v : c.b) r.store(made_run(k++, "bbbb", v));
        }
        const auto out = run_program({QVX_HISTORY_BIN, "--db", db, "trend", "--figure", "p50", "--fail-on-regression"},
                                     dir.path().string(), {});
        EXPECT_EQ(out.status, c.status) << c.name << "\n" << out.out << out.err;
        EXPECT_NE(out.out.find("latest library change: " + std::string(c.verdict)), std::string::npos) << c.name << out.out;
        EXPECT_EQ(out.out.find("500"), std::string::npos) << c.name;
    }
}

TEST(HistoryE2e, ImportSkipsRunsAlreadyThere)
{
    TempDir dir("qvx-history-e2e", "the test's databases");
    const std::string here = (dir.path() / "here.db").string(), there = (dir.path() / "there.db").string();
    {
        ResultsDb a(here), b(there);
        a.store(made_run(1, "aaaa", 1));
        b.store(made_run(1, "aaaa", 1));
        b.store(made_run(2, "aaaa", 2));
    }
    const auto out = run_program({QVX_HISTORY_BIN, "--db", here, "import", there}, dir.path().string(), {});
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, "imported 1 run from " + there + "\n");
    const auto missing = run_program({QVX_HISTORY_BIN, "--db", here, "import", here + ".none"}, dir.path().string(), {});
    EXPECT_EQ(missing.status, 2);
}

TEST(HistoryE2e, DbIsTakenBeforeOrAfterEverySubcommand)
{
    TempDir dir("qvx-history-e2e", "the test's databases");
    const std::string db = (dir.path() / "r.db").string(), other = (dir.path() / "o.db").string();
    {
        ResultsDb r(db), o(other);
        for (int k = 0; k < 3; ++k) r.store(made_run(k, "aaaa", 10 + k));
        o.store(made_run(7, "bbbb", 12));
    }
    const std::vector<std::vector<std::string>> commands = {
        {"list"}, {"list", "--tool", "qvx_perf"}, {"show", "run-101"}, {"trend", "--figure", "p50"}, {"import", other}};
    for (const auto& command : commands) {
        std::vector<std::string> before = {QVX_HISTORY_BIN, "--db", db}, after = {QVX_HISTORY_BIN};
        before.insert(before.end(), command.begin(), command.end());
        after.insert(after.end(), command.begin(), command.end());
        after.insert(after.end(), {"--db", db});
        const auto a = run_program(before, dir.path().string(), {});
        const auto b = run_program(after, dir.path().string(), {});
        EXPECT_EQ(a.status, 0) << command[0] << a.err;
        EXPECT_EQ(b.status, 0) << command[0] << b.err;
        // import copies once: the second time it finds the run there
        if (command[0] != "import") {
            EXPECT_EQ(a.out, b.out) << command[0];
        }
        EXPECT_NE(b.out, "") << command[0];
    }
    const auto none = run_program({QVX_HISTORY_BIN, "list"}, dir.path().string(), {});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("--db"), std::string::npos) << none.err;
}

TEST(HistoryE2e, AnABRunKeepsBothLibrariesAndItsVerdict)
{
    TempDir dir("qvx-history-e2e", "the test's database");
    const std::string db = (dir.path() / "r.db").string();
    const std::string a = std::string(QVX_FAKE_LIB_DIR) + "/libquorvix.so";
    const std::string b = std::string(QVX_BROKEN_DIR) + "/none/libquorvix.so";
    const auto perf = run_program({QVX_PERF_BIN, "--lib", a, "--lib", b, "--iterations", "40", "--db", db},
                                  dir.path().string(), {});
    ASSERT_EQ(perf.status, 0) << perf.err;
    ResultsDb r(db, true);
    const StoredRun run = r.run(r.runs().at(0).id);
    ASSERT_EQ(run.libraries.size(), 2u);
    EXPECT_EQ(run.library("A")->sha256, hex(sha256_file(a)));
    EXPECT_EQ(run.library("B")->sha256, hex(sha256_file(b)));
    EXPECT_EQ(run.library("B")->path, absolute_path(b));
    ASSERT_EQ(run.comparisons.size(), 1u);
    const StoredComparison& c = run.comparisons[0];
    EXPECT_DOUBLE_EQ(c.confidence, 0.99);  // qvx_perf's default level
    ASSERT_TRUE(c.ratio && c.ci_low && c.ci_high);
    EXPECT_LE(*c.ci_low, *c.ratio);
    EXPECT_LE(*c.ratio, *c.ci_high);
    EXPECT_NE(perf.out.find(c.verdict), std::string::npos) << c.verdict << "\n" << perf.out;

    const auto show = run_program({QVX_HISTORY_BIN, "show", run.id, "--db", db}, dir.path().string(), {});
    EXPECT_EQ(show.status, 0) << show.err;
    for (const std::string& text : std::vector<std::string>{hex(sha256_file(a)), hex(sha256_file(b)), "B/A latency", c.verdict})
        EXPECT_NE(show.out.find(text), std::string::npos) << text << "\n" << show.out;
}

TEST(HistoryE2e, TrendPlotIsWrittenWholeAndNeverOverTheDatabase)
{
    TempDir dir("qvx-history-e2e", "the test's database");
    const std::string db = (dir.path() / "r.db").string(), svg = (dir.path() / "trend.svg").string();
    {
        ResultsDb r(db);
        const std::vector<double> p50 = {10, 11, 9.5, 12, 11.5, 12};
        for (int k = 0; k < 6; ++k) r.store(made_run(k, k < 3 ? "aaaa" : "bbbb", p50[size_t(k)]));
    }
    const auto drawn = run_program({QVX_HISTORY_BIN, "trend", "--figure", "p50", "--db", db, "--plot", svg},
                                   dir.path().string(), {});
    EXPECT_EQ(drawn.status, 0) << drawn.err;
    std::ifstream f(svg);
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("</svg>"), std::string::npos);
    EXPECT_NE(text.find("drop bbbb (bbbb): regression"), std::string::npos);  // the change is marked with its verdict
    for (const std::vector<std::string>& refused :
         {std::vector<std::string>{"--plot", db}, {"--plot", (dir.path() / "trend.txt").string()},
          {"--plot", (dir.path() / "missing" / "t.svg").string()}}) {
        std::vector<std::string> argv = {QVX_HISTORY_BIN, "trend", "--figure", "p50", "--db", db};
        argv.insert(argv.end(), refused.begin(), refused.end());
        EXPECT_EQ(run_program(argv, dir.path().string(), {}).status, 2) << refused[1];
    }
    EXPECT_EQ(ResultsDb(db, true).runs().size(), 6u);  // the database is untouched
}

}  // namespace
