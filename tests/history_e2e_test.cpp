// The results database end to end: qvx_perf and qvx_eval store their runs
// (a failed one too, bad usage never), qvx_history judges a trend over
// hand-made runs and imports another database.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e_util.h"
#include "provenance.h"
#include "results_db.h"
#include "temp_dir.h"

namespace {

using namespace qvx::driver;
using qvx_test::run_program;

// Runs one SQL statement on the results database's own connection and returns the first column of
// its first row as an integer; a count(*) query gives one row, so -1 means the statement produced
// no row at all, which a test expecting a count still sees as a failure.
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
    // The database reaches qvx_perf through the QVX_DB environment variable and reaches qvx_eval
    // through --db, so both ways of naming the store are exercised against the same file.
    const std::vector<std::string> env = {"QVX_DB=" + db};
    EXPECT_EQ(run_program({QVX_PERF_BIN, "--lib", fake, "--iterations", "5"}, dir.path().string(), env).status, 0);
    EXPECT_EQ(run_program({QVX_EVAL_BIN, "conform", "--lib", broken_init, "--db", db}, dir.path().string(), {}).status, 1);
    // Zero iterations is bad usage and exits with status 2; the size check below expects that such
    // a run leaves nothing in the database.
    EXPECT_EQ(run_program({QVX_PERF_BIN, "--lib", fake, "--iterations", "0"}, dir.path().string(), env).status, 2);

    ResultsDb r(db, true);
    const std::vector<StoredRun> runs = r.runs();
    ASSERT_EQ(runs.size(), 2u);  // bad usage stores nothing
    // The listing's order is not relied on: the run whose tool is qvx_perf is taken as perf and
    // the other as conform, and each full record is fetched again by id through run().
    const StoredRun perf = r.run(runs[0].tool == "qvx_perf" ? runs[0].id : runs[1].id);
    const StoredRun conform = r.run(runs[0].tool == "qvx_perf" ? runs[1].id : runs[0].id);
    EXPECT_EQ(perf.exit_status, 0);
    EXPECT_EQ(perf.library_sha256, hex(sha256_file(fake)));
    EXPECT_EQ(perf.machine.host, this_machine().host);
    // Settings are stored as compact JSON text, so the check looks for the exact substring; a
    // change in the spacing of the stored JSON would break it.
    EXPECT_NE(perf.settings.find("\"iterations\":5"), std::string::npos) << perf.settings;
    // The histogram's counts are summed and only bounded (1 to 5), while the calls figure must
    // equal the 5 iterations exactly.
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
    // The failed init check of conform is kept as its own figure with detail 'fail', and it
    // appears once across the whole database.
    EXPECT_EQ(count(r, "SELECT count(*) FROM figures WHERE name = 'checks.init.result' AND detail = 'fail'"), 1);
}

// Batches 2 and 4 crossed with 1 and 3 threads give four sweep points, each stored under a
// batchN.threadsM. prefix.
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
    EXPECT_EQ(figures["batch2.threads1.calls"], 5);
    EXPECT_EQ(figures["batch4.threads1.calls"], 5);
    EXPECT_EQ(figures["batch2.threads3.calls"], 15);
    EXPECT_EQ(figures["batch4.threads3.calls"], 15);
    EXPECT_EQ(figures["failed_calls"], 0);
    // Only the last point, batch 4 with 3 threads, is checked for the full set of per-point
    // figures.
    for (const char* name : {"p50", "p90", "p95", "p99", "mean_ms", "images_per_s", "failed"})
        EXPECT_EQ(figures.count(std::string("batch4.threads3.") + name), 1u) << name;
}

// Builds a qvx_perf run by hand, without running any tool: the library's hash is lib, its version
// "drop " + lib, one host, and a single p50 figure; settings default to "{}", and a different
// settings string keeps a run out of another run's trend.
StoredRun made_run(int k, const std::string& lib, double p50, const std::string& settings = "{}")
{
    StoredRun r;
    // Ids start at run-100, so k = 1 gives run-101 and k = 5 gives run-105, the ids later tests
    // ask for by name.
    r.id = "run-" + std::to_string(100 + k);
    r.tool = "qvx_perf";
    r.settings = settings;
    r.library_sha256 = lib;
    r.library_version = "drop " + lib;
    r.machine.host = "box";
    // The day of the month is 10 + k, so a larger k carries a later date; any k above 21 would
    // give a day the month does not have.
    r.date = "2026-12-" + std::to_string(10 + k) + "T00:00:00Z";
    r.figures = {{"p50", p50, ""}};
    return r;
}

std::string read_text(const std::string& path)
{
    std::ifstream f(path);
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration.
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // The search restarts one character past each match, so overlapping matches count: "aa" occurs
    // 3 times in "aaaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Library aaaa's runs have p50 10, 11 and 9.5 (median 10); each case adds bbbb runs after them,
// and the tool must judge only that last change.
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
        // Each case gets its own folder and database, so the runs of one case never reach the
        // trend of another.
        TempDir dir("qvx-history-e2e", "the test's database");
        const std::string db = (dir.path() / "r.db").string();
        {
            ResultsDb r(db);
            int k = 0;
            // k keeps counting across the three loops, so ids and dates stay distinct and in
            // order: aaaa gets k 0 to 2, the batch-2 run k 3, and bbbb starts at k 4.
            for (double v : {10.0, 11.0, 9.5}) r.store(made_run(k++, "aaaa", v));
            r.store(made_run(k++, "aaaa", 500, R"({"batch":2})"));  // other settings: not in the trend
            for (double v : c.b) r.store(made_run(k++, "bbbb", v));
        }
        const auto out = run_program({QVX_HISTORY_BIN, "--db", db, "trend", "--figure", "p50", "--fail-on-regression"},
                                     dir.path().string(), {});
        // Only a regression exits with 1, because --fail-on-regression is given; "no change" and
        // "inconclusive" both exit with 0.
        EXPECT_EQ(out.status, c.status) << c.name << "\n" << out.out << out.err;
        EXPECT_NE(out.out.find("latest library change: " + std::string(c.verdict)), std::string::npos) << c.name << out.out;
        // The batch-2 run's p50 of 500 must not be printed anywhere, which shows that runs with
        // other settings are left out of the series.
        EXPECT_EQ(out.out.find("500"), std::string::npos) << c.name;
    }
}

// here holds run-101 and there holds run-101 and run-102, so only run-102 is new and the message
// counts one run.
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
    // A source file that does not exist is bad usage, status 2.
    const auto missing = run_program({QVX_HISTORY_BIN, "--db", here, "import", here + ".none"}, dir.path().string(), {});
    EXPECT_EQ(missing.status, 2);
    // The database itself, under its own name or through a link, is bad
    // usage at once, not a wait for its own lock.
    std::filesystem::create_symlink(here, here + ".link");
    for (const std::string& self : {here, here + ".link"}) {
        const auto itself = run_program({QVX_HISTORY_BIN, "--db", here, "import", self}, dir.path().string(), {});
        EXPECT_EQ(itself.status, 2) << self;
        // rfind with position 0 only matches at the start, so this checks that stderr begins with
        // the message.
        EXPECT_EQ(itself.err.rfind("qvx_history: import: " + self + " is the results database itself (--db " + here + ")\n", 0), 0u)
            << itself.err;
    }
}

// Reads the file in binary mode, so the comparison below is byte for byte.
std::string bytes_of(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// An import that fails leaves no new --db behind and an existing one as it
// was: sources that are no results database, and one whose tables do not
// match (it fails while copying, after --db was opened).
TEST(HistoryE2e, AFailedImportLeavesTheDatabaseAsItWas)
{
    TempDir dir("qvx-history-e2e", "the test's databases");
    const auto at = [&](const char* name) { return (dir.path() / name).string(); };
    const std::string here = at("here.db");
    {
        ResultsDb a(here), odd(at("odd.db"));
        a.store(made_run(1, "aaaa", 1));
        odd.store(made_run(2, "aaaa", 2));
        // odd.db is a real results database whose figures table is swapped for one with a single
        // column x, so it opens as a database and fails only while its rows are copied.
        odd.db().exec("DROP TABLE figures; CREATE TABLE figures (x)");
    }
    // junk.db is 3000 copies of one byte, not a database file; empty.db has no bytes at all.
    qvx_test::write_file(at("junk.db"), std::string(3000, '\x5A'));
    qvx_test::write_file(at("empty.db"), "");
    // One snapshot of here.db, taken before any import; every case compares against it.
    const std::string before = bytes_of(here);
    const struct {
        const char* source;
        int status;
    } cases[] = {{"junk.db", 1}, {"empty.db", 1}, {"odd.db", 1}, {"missing.db", 2}};
    for (const auto& c : cases) {
        // Each case imports first into new.db, which does not exist yet, and then into the
        // existing here.db.
        const auto fresh = run_program({QVX_HISTORY_BIN, "--db", at("new.db"), "import", at(c.source)}, dir.path().string(), {});
        EXPECT_EQ(fresh.status, c.status) << c.source << fresh.err;
        EXPECT_EQ(fresh.out, "") << c.source;
        EXPECT_NE(fresh.err.find(c.source), std::string::npos) << fresh.err;
        // Besides the file itself, none of the side files a write-ahead or rollback journal leaves
        // next to it may remain.
        for (const char* end : {"", "-wal", "-shm", "-journal"})
            EXPECT_FALSE(std::filesystem::exists(at("new.db") + end)) << c.source << " left new.db" << end;
        const auto old = run_program({QVX_HISTORY_BIN, "--db", here, "import", at(c.source)}, dir.path().string(), {});
        EXPECT_EQ(old.status, c.status) << c.source << old.err;
        EXPECT_EQ(bytes_of(here), before) << c.source;
    }
    // After all four failed imports, here.db still holds only the one run stored above.
    ResultsDb a(here, true);
    EXPECT_EQ(a.runs().size(), 1u);
}

// A store in write-ahead mode whose folder the reader cannot write (a
// read-only share, another user's file) is read and imported all the same.
TEST(HistoryE2e, AStoreInAFolderTheReaderCannotWriteIsReadAndImported)
{
    // Folder permissions do not bind root: run the reader as nobody then.
    std::vector<std::string> as_reader;
    // Permission bits do not stop root, so under root the reader runs through setpriv as uid and
    // gid 65534 with no extra groups; without setpriv the test is skipped.
    if (geteuid() == 0) {
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "runs as root without setpriv";
        as_reader = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    TempDir dir("qvx-history-e2e", "the test's databases");
    const std::filesystem::path shelf = dir.path() / "shelf", mine = dir.path() / "mine";
    std::filesystem::create_directories(shelf);
    std::filesystem::create_directories(mine);
    const std::string there = (shelf / "there.db").string();
    {
        ResultsDb b(there);
        b.store(made_run(1, "aaaa", 1));
    }
    using std::filesystem::perms;
    // Everyone may enter and list the top folder; shelf loses write access even for its owner,
    // there.db becomes read-only, and mine is writable by all, so the reader running as nobody can
    // still create here.db there.
    std::filesystem::permissions(dir.path(), perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec);
    std::filesystem::permissions(shelf, perms::owner_read | perms::owner_exec | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec);
    std::filesystem::permissions(there, perms::owner_read | perms::group_read | perms::others_read);
    std::filesystem::permissions(mine, perms::all);
    // Puts the setpriv prefix before each command; the prefix is empty when the test does not run
    // as root.
    const auto as = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), as_reader.begin(), as_reader.end());
        return run_program(argv, dir.path().string(), {});
    };
    const auto list = as({QVX_HISTORY_BIN, "list", "--db", there});
    EXPECT_EQ(list.status, 0) << list.err;
    // The id "run-101" has 7 characters, so substr(0, 8) is the whole id.
    EXPECT_NE(list.out.find(made_run(1, "aaaa", 1).id.substr(0, 8)), std::string::npos) << list.out;
    const auto imported = as({QVX_HISTORY_BIN, "import", there, "--db", (mine / "here.db").string()});
    EXPECT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(imported.out, "imported 1 run from " + there + "\n");
    // Gives the owner write access to shelf again, which deleting the files inside it needs.
    std::filesystem::permissions(shelf, perms::owner_all);
}

// Every subcommand runs twice, once with --db before it and once after, and both must succeed with
// the same output.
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
        // The second import prints its own line even though it copies nothing, so every command's
        // output must be non-empty.
        EXPECT_NE(b.out, "") << command[0];
    }
    // With no --db given, list is bad usage (2) and the message names the missing option.
    const auto none = run_program({QVX_HISTORY_BIN, "list"}, dir.path().string(), {});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("--db"), std::string::npos) << none.err;
    // --better accepts only lower or higher, so "up" is rejected with status 2 before any trend is
    // computed.
    const auto better = run_program({QVX_HISTORY_BIN, "--db", db, "trend", "--figure", "p50", "--better", "up"},
                                    dir.path().string(), {});
    EXPECT_EQ(better.status, 2);
    EXPECT_EQ(better.err.rfind("qvx_history: --better: 'up' is not one of lower, higher\n", 0), 0u) << better.err;
}

// A library whose qvx_get_version returns null reads "(null)" in the text,
// the JSON and the stored run of every tool, never a blank.
TEST(HistoryE2e, ANullVersionReadsNullEverywhere)
{
    TempDir dir("qvx-history-e2e", "the test's outputs");
    const std::string db = (dir.path() / "r.db").string(), json = (dir.path() / "r.json").string();
    const std::string lib = std::string(QVX_BROKEN_DIR) + "/version_null/libquorvix.so";
    const auto perf = run_program({QVX_PERF_BIN, "--lib", lib, "--iterations", "5", "--json", json, "--db", db},
                                  dir.path().string(), {});
    ASSERT_EQ(perf.status, 0) << perf.err;
    // qvx_perf's text pads its labels to a column, while qvx_eval's record below uses different
    // spacing, so each check keeps its tool's own spacing.
    EXPECT_NE(perf.out.find("            version (null)\n"), std::string::npos) << perf.out;
    EXPECT_NE(qvx_test::read_file(json).find("\"version\": \"(null)\""), std::string::npos);
    std::filesystem::create_directory(dir.path() / "img");
    // The image folder holds one generated JPEG, so record has an image to work on.
    qvx_test::write_file(dir.path() / "img" / "a.jpg", qvx_test::person_jpeg(16));
    const auto rec = run_program({QVX_EVAL_BIN, "record", "--lib", lib, "--images", (dir.path() / "img").string(), "--out",
                                  (dir.path() / "a.qvxa").string(), "--db", db},
                                 dir.path().string(), {});
    EXPECT_NE(rec.out.find("version  (null)\n"), std::string::npos) << rec.out << rec.err;
    ResultsDb r(db, true);
    const std::vector<StoredRun> runs = r.runs();
    // The two runs are the qvx_perf run and the qvx_eval record run, both stored in the same
    // database.
    ASSERT_EQ(runs.size(), 2u);
    for (const StoredRun& run : runs) EXPECT_EQ(run.libraries.at(0).version, "(null)") << run.tool;
}

// Stored texts (a library's version, a host) may hold control bytes: every
// subcommand shows them escaped, one line each, and the plot still draws.
TEST(HistoryE2e, ControlBytesInStoredTextsAreShownEscaped)
{
    TempDir dir("qvx-history-e2e", "the test's database");
    const std::string db = (dir.path() / "r.db").string();
    {
        ResultsDb r(db);
        for (int k = 0; k < 4; ++k) {
            // Runs 0 and 1 are of aaaa and runs 2 and 3 of bbbb, so the trend has one library
            // change to mark and plot.
            StoredRun run = made_run(k, k < 2 ? "aaaa" : "bbbb", 10 + k);
            run.library_version = "v1\n\x1b[31mred";
            run.machine.host = "bo\tx";
            r.store(run);
        }
    }
    const struct {
        std::vector<std::string> args;
        size_t lines;
    } cases[] = {
        {{"list"}, 5},
        {{"show", "run-100"}, 0},
        {{"trend", "--figure", "p50", "--min-runs", "1", "--plot", (dir.path() / "t.svg").string()}, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {QVX_HISTORY_BIN, "--db", db};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto out = run_program(args, dir.path().string(), {});
        EXPECT_EQ(out.status, 0) << c.args[0] << out.err;
        EXPECT_EQ(out.out.find('\x1b'), std::string::npos) << c.args[0];
        EXPECT_EQ(out.out.find('\t'), std::string::npos) << c.args[0];
        // Control bytes appear as \x and two upper-case hex digits: newline 0x0A, escape 0x1B, tab
        // 0x09; printable text around them stays as it is.
        EXPECT_NE(out.out.find("v1\\x0A\\x1B[31mred"), std::string::npos) << c.args[0] << out.out;
        EXPECT_NE(out.out.find("bo\\x09x"), std::string::npos) << c.args[0] << out.out;
        if (c.lines > 0) {
            EXPECT_EQ(qvx_test::split_lines(out.out).size(), c.lines) << out.out;
        }
    }
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "t.svg"));
}

TEST(HistoryE2e, AnABRunKeepsBothLibrariesAndItsVerdict)
{
    TempDir dir("qvx-history-e2e", "the test's database");
    const std::string db = (dir.path() / "r.db").string();
    const std::string a = std::string(QVX_FAKE_LIB_DIR) + "/libquorvix.so";
    // B is a library from the broken "none" directory; the A/B run still exits with 0 and stores
    // both libraries.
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
    // Ratio and interval are optional fields; all three must be present here, with ci_low ≤ ratio
    // ≤ ci_high.
    ASSERT_TRUE(c.ratio && c.ci_low && c.ci_high);
    EXPECT_LE(*c.ci_low, *c.ratio);
    EXPECT_LE(*c.ratio, *c.ci_high);
    // The verdict stored with the comparison is the same text qvx_perf printed.
    EXPECT_NE(perf.out.find(c.verdict), std::string::npos) << c.verdict << "\n" << perf.out;

    const auto show = run_program({QVX_HISTORY_BIN, "show", run.id, "--db", db}, dir.path().string(), {});
    EXPECT_EQ(show.status, 0) << show.err;
    // show labels the comparison "B/A latency", while the HTML report further down titles it "A/B
    // comparison".
    for (const std::string& text : std::vector<std::string>{hex(sha256_file(a)), hex(sha256_file(b)), "B/A latency", c.verdict})
        EXPECT_NE(show.out.find(text), std::string::npos) << text << "\n" << show.out;

    const std::string page = (dir.path() / "r.html").string();
    const auto report = run_program({QVX_HISTORY_BIN, "report", run.id, "--db", db, "--out", page}, dir.path().string(), {});
    EXPECT_EQ(report.status, 0) << report.err;
    const std::string html = read_text(page);
    for (const std::string& text : std::vector<std::string>{hex(sha256_file(a)), hex(sha256_file(b)), "A/B comparison", c.verdict})
        EXPECT_NE(html.find(text), std::string::npos) << text;
    EXPECT_EQ(occurrences(html, "<svg"), 1u);  // the histogram; one run has no trend to draw
}

// Three runs of drop aaaa, then three of drop bbbb, a step slower than the
// spread of either.
void store_slower_drop(ResultsDb& db)
{
    // aaaa's p50 values 10, 11, 9.5 have median 10 and bbbb's 12, 11.5, 12 have median 12, a step
    // of 2, larger than either library's spread (1 and 0.5).
    const std::vector<double> p50 = {10, 11, 9.5, 12, 11.5, 12};
    for (int k = 0; k < 6; ++k) db.store(made_run(k, k < 3 ? "aaaa" : "bbbb", p50[size_t(k)]));
}

TEST(HistoryE2e, TrendPlotIsWrittenWholeAndNeverOverTheDatabase)
{
    TempDir dir("qvx-history-e2e", "the test's database");
    const std::string db = (dir.path() / "r.db").string(), svg = (dir.path() / "trend.svg").string();
    {
        ResultsDb r(db);
        store_slower_drop(r);
    }
    const auto drawn = run_program({QVX_HISTORY_BIN, "trend", "--figure", "p50", "--db", db, "--plot", svg},
                                   dir.path().string(), {});
    EXPECT_EQ(drawn.status, 0) << drawn.err;
    const std::string text = read_text(svg);
    EXPECT_NE(text.find("</svg>"), std::string::npos);
    EXPECT_NE(text.find("drop bbbb (bbbb): regression"), std::string::npos);  // the change is marked with its verdict
    // The refused plot targets are the database itself, a name without .svg, and a folder that
    // does not exist; each is bad usage, status 2.
    for (const std::vector<std::string>& refused :
         {std::vector<std::string>{"--plot", db}, {"--plot", (dir.path() / "trend.txt").string()},
          {"--plot", (dir.path() / "missing" / "t.svg").string()}}) {
        std::vector<std::string> argv = {QVX_HISTORY_BIN, "trend", "--figure", "p50", "--db", db};
        argv.insert(argv.end(), refused.begin(), refused.end());
        EXPECT_EQ(run_program(argv, dir.path().string(), {}).status, 2) << refused[1];
    }
    // After the refused plots the database still holds all 6 runs.
    EXPECT_EQ(ResultsDb(db, true).runs().size(), 6u);  // the database is untouched
}

TEST(HistoryE2e, ReportShowsTheTrendUpToTheRunOverItsLibraryName)
{
    TempDir dir("qvx-history-e2e", "the test's database");
    const std::string db = (dir.path() / "r.db").string(), page = (dir.path() / "r.html").string();
    {
        ResultsDb r(db);
        store_slower_drop(r);
        // run-106 is of library cccc under another version name, which must not be counted as a
        // change in this trend.
        StoredRun other = made_run(6, "cccc", 99);
        other.library_version = "elsewhere 1.0";  // another library's name: not in the trend
        r.store(other);
        r.store(made_run(7, "bbbb", 77));  // after the run reported: not in its trend
    }
    struct Case {
        const char* run;
        size_t rows;        // the trend table's runs
        bool regression;    // the step a to b is judged with three runs each side
    } cases[] = {{"run-105", 6, true}, {"run-102", 3, false}};
    for (const Case& c : cases) {
        const auto out = run_program({QVX_HISTORY_BIN, "report", c.run, "--db", db, "--out", page}, dir.path().string(), {});
        ASSERT_EQ(out.status, 0) << c.run << out.err;
        const std::string html = read_text(page);
        EXPECT_EQ(occurrences(html, "<svg"), 1u) << c.run;  // the trend's plot; hand-made runs have no histogram
        EXPECT_EQ(occurrences(html, "<td>drop "), c.rows) << c.run;
        EXPECT_EQ(html.find("elsewhere"), std::string::npos) << c.run;
        // A cell reading 77 would mean run-107, stored after the reported run, leaked into its
        // trend.
        EXPECT_EQ(html.find(">77<"), std::string::npos) << c.run;
        EXPECT_EQ(html.find("regression: median") != std::string::npos, c.regression) << c.run;
        if (std::filesystem::exists("/usr/bin/tidy")) {  // tools/setup.sh installs it
            // With -q and -e, tidy reports only errors, and a status of 0 means it found none.
            const auto tidy = run_program({"/usr/bin/tidy", "-q", "-e", page}, dir.path().string(), {});
            EXPECT_EQ(tidy.status, 0) << c.run << ": tidy finds\n" << tidy.err;
        }
    }
    // An --out naming the database itself is refused with 2; an unknown run id is a failure,
    // status 1.
    EXPECT_EQ(run_program({QVX_HISTORY_BIN, "report", "run-105", "--db", db, "--out", db}, dir.path().string(), {}).status, 2);
    EXPECT_EQ(run_program({QVX_HISTORY_BIN, "report", "nothing", "--db", db, "--out", page}, dir.path().string(), {}).status, 1);
}

TEST(HistoryE2e, ReportOfASweepHasARowPerPoint)
{
    TempDir dir("qvx-history-e2e", "the test's database");
    const std::string db = (dir.path() / "r.db").string(), page = (dir.path() / "r.html").string();
    {
        ResultsDb r(db);
        StoredRun sweep = made_run(0, "aaaa", 0);
        // The figures replace the single p50 from made_run, so the report sees two sweep points
        // and one calls figure.
        sweep.figures = {{"batch1.threads1.p50", 2.5, ""}, {"batch8.threads1.p50", 7.25, ""}, {"batch8.threads1.calls", 40, ""}};
        r.store(sweep);
    }
    const auto out = run_program({QVX_HISTORY_BIN, "report", "run-100", "--db", db, "--out", page}, dir.path().string(), {});
    ASSERT_EQ(out.status, 0) << out.err;
    const std::string html = read_text(page);
    // Each row is named by its point prefix and the library label, latencies show three decimals,
    // and the calls figure shows as the whole number 40.
    for (const char* cell : {"<td>batch1.threads1 A: drop aaaa</td>", "<td>batch8.threads1 A: drop aaaa</td>", ">2.500<", ">7.250<", ">40<"})
        EXPECT_NE(html.find(cell), std::string::npos) << cell;
}

}  // namespace
