// The results database end to end: qvx_perf and qvx_eval store their runs
// (a failed one too, bad usage never), qvx_history judges a trend over
// hand-made runs and imports another database.
#include <map>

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

TEST(HistoryE2e, ASweepStoresEveryPointsFigures)
{
    TempDir dir("qvx-history-e2e", "the test's database");
    const std::string db = (dir.path() / "r.db").string();
    const std::string fake = std::string(QVX_FAKE_LIB_DIR) + "/libquorvix.so";
    ASSERT_EQ(run_program({QVX_PERF_BIN, "--lib", fake, "--batch", "2,4", "--threads", "1,3", "--iterations", "5", "--db",
                           db},
                          dir.path().string(), {})
                  .status,
              0);
    ResultsDb r(db, true);
    const std::vector<StoredRun> runs = r.runs();
    ASSERT_EQ(runs.size(), 1u);
    const StoredRun sweep = r.run(runs[0].id);
    EXPECT_NE(sweep.settings.find("\"batch\":[2,4]"), std::string::npos) << sweep.settings;
    std::map<std::string, double> figures;
    for (const Figure& f : sweep.figures) figures[f.name] = f.value;
    // Five calls per thread at every point; no point failed.
    EXPECT_EQ(figures["b2.t1.calls"], 5);
    EXPECT_EQ(figures["b4.t1.calls"], 5);
    EXPECT_EQ(figures["b2.t3.calls"], 15);
    EXPECT_EQ(figures["b4.t3.calls"], 15);
    EXPECT_EQ(figures["failed_calls"], 0);
    for (const char* name : {"p50", "p90", "p95", "p99", "mean_ms", "images_per_s", "failed"})
        EXPECT_EQ(figures.count(std::string("b4.t3.") + name), 1u) << name;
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

}  // namespace
