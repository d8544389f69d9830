// A thin layer over SQLite for the tools' stores (answers files, results
// databases): a connection with a busy timeout, prepared statements with
// typed binding and reading, transactions, and a schema version kept in a
// `meta` table with the steps that bring an older file up to date.
//
// Every failure throws Error with one line naming the file and SQLite's
// reason.
#ifndef QVX_DRIVER_SQLITE_H
#define QVX_DRIVER_SQLITE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace qvx::driver::sql {

class Statement;

class Database {
public:
    enum class Mode {
        read_only,   // the file must exist; nothing is written
        read_write,  // the file must exist
        create,      // made when missing
    };

    // Opens the file at path. wal turns on write-ahead logging (readers and
    // one writer at once, for a store several runs share); a file meant to
    // be copied elsewhere as one file keeps the default rollback journal.
    // A lock held by another connection is waited for up to busy_ms.
    Database(const std::string& path, Mode mode, bool wal = false, int busy_ms = 5000);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const std::string& path() const { return path_; }
    // The name it was opened by, for an ATTACH that opens it the same way.
    const std::string& uri() const { return uri_; }

    // Runs one or more statements that return no rows.
    void exec(const std::string& sql);
    Statement prepare(const std::string& sql);

    // True when the schema has a table of that name.
    bool has_table(const std::string& name);

    // Throws Error "<path>: <what>: <SQLite's message>".
    [[noreturn]] void fail(const std::string& what) const;

    sqlite3* raw() const { return db_; }

private:
    std::string path_;
    std::string uri_;
    sqlite3* db_ = nullptr;
};

// A prepared statement. Parameters are numbered from 1, columns from 0.
class Statement {
public:
    Statement(Database& db, const std::string& sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& operator=(Statement&&) = delete;

    Statement& bind(int i, int64_t v);
    Statement& bind(int i, int v) { return bind(i, static_cast<int64_t>(v)); }
    Statement& bind(int i, double v);
    Statement& bind(int i, const std::string& v);
    Statement& bind_blob(int i, const void* data, size_t size);
    Statement& bind_null(int i);
    template <typename T>
    Statement& bind(int i, const std::optional<T>& v) { return v ? bind(i, *v) : bind_null(i); }

    // Steps once: true when a row is ready, false when done.
    bool step();
    // Steps a statement that returns no row, then resets it for reuse.
    void run();
    // Resets for the next binding (bound values are kept until rebound).
    void reset();

    bool is_null(int col) const;
    int64_t int64(int col) const;
    int integer(int col) const { return static_cast<int>(int64(col)); }
    double real(int col) const;
    std::string text(int col) const;
    std::vector<uint8_t> blob(int col) const;
    // The column's bytes without a copy, valid until the next step or reset.
    const void* blob_data(int col, size_t& size) const;

private:
    Database* db_;
    sqlite3_stmt* stmt_ = nullptr;
    std::string sql_;
};

// BEGIN on construction; ROLLBACK on destruction unless commit() was called.
// An immediate one takes the write lock at once (waiting up to the busy
// timeout), so that what it reads cannot change before it writes.
class Transaction {
public:
    explicit Transaction(Database& db, bool immediate = false);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Database& db_;
    bool open_ = true;
};

// Schema versions. A store's version is the `schema_version` row of its
// `meta` table (key TEXT PRIMARY KEY, value); steps[k] is the SQL that takes
// a store from version k to k + 1, so a program knows steps.size() versions.
//
// schema_version(): 0 for a store without a meta table (a fresh file);
// throws Error when the value is not a whole number.
int schema_version(Database& db);

// Brings the store to version steps.size(), applying the missing steps and
// the new version in one transaction. Throws Error naming both versions when
// the store is newer than this program knows (it was written by a later
// release: never downgraded).
void migrate(Database& db, const std::vector<std::string>& steps);

// Reads the meta value of key; empty when the row is absent.
std::optional<std::string> meta_value(Database& db, const std::string& key);
void set_meta(Database& db, const std::string& key, const std::string& value);

}  // namespace qvx::driver::sql

#endif  // QVX_DRIVER_SQLITE_H
