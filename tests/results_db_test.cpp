// The results database: runs stored from several processes at once all
// land, a run reads back as stored, import copies only what is missing.
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "error.h"
#include "results_db.h"
#include "temp_dir.h"

namespace {

using namespace qvx::driver;

// Every field is filled, and each run has two figures and two histogram bins, which the counts
// below multiply by. p50 differs per call so stored runs can be told apart.
StoredRun sample_run(const std::string& id, double p50)
{
    StoredRun r;
    r.id = id;
    r.tool = "qvx_perf";
    r.settings = R"({"batch":1})";
    r.library_path = "/lib/libquorvix.so";
    r.library_sha256 = std::string(64, 'a');
    r.library_version = "0.1.0";
    r.machine = {"cpu", 8, "Linux 6", "box1"};
    r.date = "2026-12-17T10:00:00Z";
    r.figures = {{"p50", p50, ""}, {"verdict", 0, "B faster"}};
    r.histogram = {{"A", 1.0, 1.5, 3, ""}, {"A", 1.5, 2.0, 7, ""}};
    return r;
}

int count(ResultsDb& db, const std::string& table)
{
    // The table name is pasted into the SQL. -1 means the query gave no row.
    sql::Statement s = db.db().prepare("SELECT count(*) FROM " + table);
    return s.step() ? s.integer(0) : -1;
}

TEST(ResultsDb, FourProcessesStoringAtOnceAllLand)
{
    TempDir dir("qvx-results-test", "the test's database");
    const std::string path = (dir.path() / "r.db").string();  // made by whichever writer comes first
    const int writers = 4, each = 25;
    std::vector<pid_t> children;
    for (int w = 0; w < writers; ++w) {
        // Each child is a separate process doing its own store_run calls on the path, so writers
        // contend through the file.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool ok = true;
            // store_run comes before && so every store is tried even after one fails; ok records
            // whether any failed.
            for (int k = 0; k < each; ++k) ok = store_run(path, sample_run(new_run_id(), w * 100 + k)) && ok;
            // _exit leaves the child without running the test framework's exit handlers or
            // destructors inherited from the parent.
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Opened with true, as in the test below where such an open reads a file without bringing it
    // up to date.
    ResultsDb db(path, true);
    EXPECT_EQ(count(db, "runs"), writers * each);
    EXPECT_EQ(count(db, "figures"), 2 * writers * each);
    EXPECT_EQ(count(db, "histograms"), 2 * writers * each);
    std::set<double> values;
    for (const auto& f : db.figure("p50")) values.insert(f.second);
    // p50 values w * 100 + k, with k under 25, are all distinct, so 100 distinct values show no
    // run was lost or stored twice.
    EXPECT_EQ(values.size(), size_t(writers * each));
}

TEST(ResultsDb, RunReadsBackAsStoredAndAnIdIsStoredOnce)
{
    TempDir dir("qvx-results-test", "the test's database");
    ResultsDb db((dir.path() / "r.db").string());
    const StoredRun in = sample_run("0123abcd-0000-4000-8000-000000000001", 12.5);
    EXPECT_TRUE(db.store(in));
    // A second store with an existing id returns false.
    EXPECT_FALSE(db.store(sample_run(in.id, 99)));
    // run finds a run by a prefix of its id.
    const StoredRun out = db.run("0123ab");
    EXPECT_EQ(out.id, in.id);
    EXPECT_EQ(out.machine.host, "box1");
    EXPECT_EQ(out.machine.cores, 8u);
    EXPECT_EQ(out.library_sha256, in.library_sha256);
    ASSERT_EQ(out.figures.size(), 2u);
    EXPECT_EQ(out.figures[0].name, "p50");
    EXPECT_EQ(out.figures[0].value, 12.5);
    EXPECT_EQ(out.figures[1].detail, "B faster");
    ASSERT_EQ(out.histogram.size(), 2u);
    EXPECT_EQ(out.histogram[1].count, 7);
    // A prefix matching no run throws Error.
    EXPECT_THROW(db.run("ffff"), Error);
}

TEST(ResultsDb, ImportCopiesOnlyTheRunsThisDatabaseLacks)
{
    TempDir dir("qvx-results-test", "the test's databases");
    const std::string here = (dir.path() / "here.db").string(), there = (dir.path() / "there.db").string();
    ResultsDb a(here), b(there);
    a.store(sample_run("1-shared", 1));
    a.store(sample_run("2-only-here", 2));
    b.store(sample_run("1-shared", 1));
    StoredRun other = sample_run("3-only-there", 3);
    other.machine.host = "box2";
    b.store(other);
    // Only "3-only-there" is missing from a, so one run is copied. The shared run is not
    // duplicated.
    EXPECT_EQ(a.import(there), 1u);
    EXPECT_EQ(count(a, "runs"), 3);
    EXPECT_EQ(count(a, "figures"), 6);
    // Three library rows, one for each of the three runs.
    EXPECT_EQ(count(a, "libraries"), 3);
    EXPECT_EQ(a.run("3-").machine.host, "box2");
    // A repeat import finds nothing missing, and the figure count stays at 6.
    EXPECT_EQ(a.import(there), 0u);
    EXPECT_EQ(count(a, "figures"), 6);
    // A missing source file throws rather than importing from an empty database.
    EXPECT_THROW(a.import((dir.path() / "missing.db").string()), Error);
}

TEST(ResultsDb, BothLibrariesAndTheComparisonReadBack)
{
    TempDir dir("qvx-results-test", "the test's database");
    ResultsDb db((dir.path() / "r.db").string());
    StoredRun in = sample_run("ab-1", 1);
    // Cleared so the run's libraries are exactly the two added below.
    in.libraries.clear();
    add_library(in, {"A", "/a/libquorvix.so", std::string(64, 'a'), "1.0"});
    add_library(in, {"B", "/b/libquorvix.so", std::string(64, 'b'), "1.1"});
    // The fields are point, the two labels, ratio, interval low and high, confidence, verdict and
    // reason. The second comparison has no ratio or interval.
    in.comparisons = {{"", "A", "B", 1.2, 1.1, 1.3, 0.99, "B slower", "the interval is above 1"},
                      {"batch8", "A", "B", std::nullopt, std::nullopt, std::nullopt, 0.99, "inconclusive", "no pairs"}};
    ASSERT_TRUE(db.store(in));
    const StoredRun out = db.run("ab-1");
    EXPECT_EQ(out.library_path, "/a/libquorvix.so");  // the first library is the run's
    ASSERT_NE(out.library("B"), nullptr);
    EXPECT_EQ(out.library("B")->sha256, std::string(64, 'b'));
    EXPECT_EQ(out.library("B")->version, "1.1");
    ASSERT_EQ(out.comparisons.size(), 2u);
    EXPECT_EQ(out.comparisons[0].ratio, 1.2);
    EXPECT_EQ(out.comparisons[0].reason, "the interval is above 1");
    EXPECT_EQ(out.comparisons[1].point, "batch8");
    EXPECT_FALSE(out.comparisons[1].ratio.has_value());
    // runs() also fills each run's libraries, not just run() does.
    EXPECT_EQ(db.runs().at(0).libraries.size(), 2u);
}

// A file as the first schema left it: an A/B run whose comparison is only
// its ab.* figures and whose B library is not kept.
void write_first_schema(const std::string& path)
{
    // Mode::create makes the file. Only the first migration step is applied, so the file is at
    // schema version 1.
    sql::Database db(path, sql::Database::Mode::create, true);
    sql::migrate(db, {results_schema().at(0)});
    // Rows are given positionally in that schema's column order. The comparison exists only as
    // ab.* figures, with the confidence in settings as a percentage.
    db.exec("INSERT INTO runs VALUES ('old-1', 'qvx_perf', '', '{\"confidence_pct\":95.0}', '/lib/a.so', 'aaaa',"
            " '0.1.0', 'box1', 'cpu', 8, 'Linux 6', '2026-12-01T00:00:00Z', 0, '');"
            "INSERT INTO figures VALUES ('old-1', 'p50', 2.0, ''), ('old-1', 'ab.ratio', 1.1, ''),"
            " ('old-1', 'ab.ci_low', 1.05, ''), ('old-1', 'ab.ci_high', 1.15, ''), ('old-1', 'ab.verdict', 0, 'B slower');"
            "INSERT INTO histograms VALUES ('old-1', 'A', 1.0, 1.5, 3);");
}

int version_of(const std::string& path)
{
    // Opened read-only so that asking for the version cannot change it.
    sql::Database raw(path, sql::Database::Mode::read_only);
    return sql::schema_version(raw);
}

TEST(ResultsDb, AFileOfTheFirstSchemaIsReadAndBroughtUpToDate)
{
    TempDir dir("qvx-results-test", "the test's database");
    const std::string path = (dir.path() / "old.db").string();
    write_first_schema(path);
    {
        ResultsDb db(path, true);
        const std::vector<StoredRun> runs = db.runs();
        ASSERT_EQ(runs.size(), 1u);
        ASSERT_EQ(runs[0].libraries.size(), 1u);
        // The run's own library columns come back as one library labelled "A".
        EXPECT_EQ(runs[0].libraries[0].label, "A");
        EXPECT_EQ(runs[0].libraries[0].sha256, "aaaa");
        const StoredRun r = db.run("old");
        // The comparison is rebuilt from the ab.* figures.
        ASSERT_EQ(r.comparisons.size(), 1u);
        EXPECT_EQ(r.comparisons[0].ratio, 1.1);
        EXPECT_EQ(r.comparisons[0].ci_low, 1.05);
        EXPECT_EQ(r.comparisons[0].ci_high, 1.15);
        // confidence_pct 95.0 becomes 0.95.
        EXPECT_DOUBLE_EQ(r.comparisons[0].confidence, 0.95);  // from the run's settings
        EXPECT_EQ(r.comparisons[0].verdict, "B slower");
        ASSERT_EQ(r.histogram.size(), 1u);
        EXPECT_EQ(r.histogram[0].count, 3);
    }
    {
        ResultsDb other((dir.path() / "other.db").string());
        // Importing from the old file works, and the copied run's comparison is rebuilt the same
        // way.
        EXPECT_EQ(other.import(path), 1u);
        EXPECT_EQ(other.run("old").comparisons.size(), 1u);
    }
    EXPECT_EQ(version_of(path), 1);  // reading and importing left the file as it was
    {
        ResultsDb db(path);  // a writer brings it up to date in place
        EXPECT_TRUE(db.store(sample_run("new-1", 1)));
        EXPECT_EQ(db.runs().size(), 2u);
    }
    // A writer migrates to the last step, so the version equals the number of schema steps.
    EXPECT_EQ(version_of(path), int(results_schema().size()));
    {
        sql::Database raw(path, sql::Database::Mode::read_write);
        // The version is set one past what this code knows.
        sql::set_meta(raw, "schema_version", std::to_string(results_schema().size() + 1));
    }
    EXPECT_THROW(ResultsDb(path, true), Error);  // a later release's file is never read as this one
    EXPECT_THROW(ResultsDb(path, false), Error);
}

TEST(ResultsDb, RunIdsAreUuidShapedAndDistinct)
{
    // A version-4 UUID shape: the third group starts with 4, and the fourth group starts with 8,
    // 9, a or b.
    const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int k = 0; k < 1000; ++k) {
        const std::string id = new_run_id();
        ASSERT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
    }
    // All 1000 ids are distinct.
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
