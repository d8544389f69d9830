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
    r.histogram = {{"A", 1.0, 1.5, 3}, {"A", 1.5, 2.0, 7}};
    return r;
}

int count(ResultsDb& db, const std::string& table)
{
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
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool ok = true;
            for (int k = 0; k < each; ++k) ok = store_run(path, sample_run(new_run_id(), w * 100 + k)) && ok;
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ResultsDb db(path, true);
    EXPECT_EQ(count(db, "runs"), writers * each);
    EXPECT_EQ(count(db, "figures"), 2 * writers * each);
    EXPECT_EQ(count(db, "histograms"), 2 * writers * each);
    std::set<double> values;
    for (const auto& f : db.figure("p50")) values.insert(f.second);
    EXPECT_EQ(values.size(), size_t(writers * each));
}

TEST(ResultsDb, RunReadsBackAsStoredAndAnIdIsStoredOnce)
{
    TempDir dir("qvx-results-test", "the test's database");
    ResultsDb db((dir.path() / "r.db").string());
    const StoredRun in = sample_run("0123abcd-0000-4000-8000-000000000001", 12.5);
    EXPECT_TRUE(db.store(in));
    EXPECT_FALSE(db.store(sample_run(in.id, 99)));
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
    EXPECT_EQ(a.import(there), 1u);
    EXPECT_EQ(count(a, "runs"), 3);
    EXPECT_EQ(count(a, "figures"), 6);
    EXPECT_EQ(a.run("3-").machine.host, "box2");
    EXPECT_EQ(a.import(there), 0u);
    EXPECT_EQ(count(a, "figures"), 6);
    EXPECT_THROW(a.import((dir.path() / "missing.db").string()), Error);
}

TEST(ResultsDb, RunIdsAreUuidShapedAndDistinct)
{
    const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int k = 0; k < 1000; ++k) {
        const std::string id = new_run_id();
        ASSERT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
