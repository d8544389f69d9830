// The driver's SQLite layer: schema versions and their steps, transactions,
// refusals naming the file.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "error.h"
#include "sqlite.h"
#include "temp_dir.h"

namespace {

namespace sql = qvx::driver::sql;
using Mode = sql::Database::Mode;

// Runs f and returns the message of the qvx::driver::Error it throws, or an empty string when it
// throws none; exceptions of other types are not caught here.
std::string error_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const qvx::driver::Error& e) {
        return e.what();
    }
    return "";
}

int count(sql::Database& db, const std::string& table)
{
    sql::Statement s = db.prepare("SELECT count(*) FROM " + table);
    // A query that yields no row gives -1, a value no table's row count can equal.
    return s.step() ? s.integer(0) : -1;
}

TEST(Sqlite, MigrateAppliesOnlyTheMissingStepsAndRefusesANewerStore)
{
    qvx::driver::TempDir dir("qvx-sqlite-test", "the test's database");
    const std::string path = (dir.path() / "s.db").string();
    const std::vector<std::string> v1 = {"CREATE TABLE t (x INTEGER)"};
    // Each list holds every step from the start, so v2 repeats v1's step and adds one string of
    // two statements; the schema version counts the steps applied.
    const std::vector<std::string> v2 = {v1[0], "ALTER TABLE t ADD COLUMN y TEXT; CREATE TABLE u (z)"};
    {
        sql::Database db(path, Mode::create);
        EXPECT_EQ(sql::schema_version(db), 0);
        sql::migrate(db, v1);
        EXPECT_EQ(sql::schema_version(db), 1);
        db.prepare("INSERT INTO t VALUES (?1)").bind(1, 7).run();
        sql::migrate(db, v1);  // nothing to do: step 0 not run again
        sql::migrate(db, v2);
        EXPECT_EQ(sql::schema_version(db), 2);
        EXPECT_EQ(count(db, "t"), 1);
        EXPECT_TRUE(db.has_table("u"));
    }
    // The first handle closes at the end of the block above; the store is now at version 2, one
    // step past what v1 holds.
    sql::Database db(path, Mode::read_write);
    EXPECT_EQ(error_of([&] { sql::migrate(db, v1); }),
              path + ": schema_version 2 is newer than this program reads (1); use a later release");
    // A failing step leaves the store as it was.
    EXPECT_NE(error_of([&] { sql::migrate(db, {v2[0], v2[1], "CREATE TABLE u (again)"}); }), "");
    // The third step fails because table u already exists, and the version stays 2, so none of the
    // list's steps were kept.
    EXPECT_EQ(sql::schema_version(db), 2);
}

TEST(Sqlite, ATransactionNotCommittedIsRolledBack)
{
    qvx::driver::TempDir dir("qvx-sqlite-test", "the test's database");
    sql::Database db((dir.path() / "s.db").string(), Mode::create, true);
    db.exec("CREATE TABLE t (x)");
    {
        // Leaving the scope without commit discards the insert, as the count of 0 below shows.
        sql::Transaction t(db);
        db.exec("INSERT INTO t VALUES (1)");
    }
    EXPECT_EQ(count(db, "t"), 0);
    {
        sql::Transaction t(db);
        db.exec("INSERT INTO t VALUES (1)");
        t.commit();
    }
    EXPECT_EQ(count(db, "t"), 1);
}

TEST(Sqlite, OpeningRefusesWithThePathAndTheReason)
{
    qvx::driver::TempDir dir("qvx-sqlite-test", "the test's databases");
    // text.db holds a line of text, so it exists but is not a database; none.db is never written.
    const std::string text = (dir.path() / "text.db").string(), none = (dir.path() / "none.db").string();
    std::ofstream(text) << "file,hair\n";
    EXPECT_EQ(error_of([&] { sql::Database db(text, Mode::read_only); }),
              text + ": cannot open the database: file is not a database");
    EXPECT_EQ(error_of([&] { sql::Database db(none, Mode::read_only); }), none + ": cannot open the database: unable to open database file");
    // Opening read_only must not create the missing file.
    EXPECT_FALSE(std::filesystem::exists(none));
}

}  // namespace
