/*
 * Wraps the SQLite C API. Database opens a file by a percent-encoded URI and reads its schema at
 * once. Statement prepares, binds and steps on that connection, and Transaction brackets work with
 * BEGIN and a ROLLBACK unless committed. migrate uses all three to apply numbered schema steps
 * under the write lock. A Statement keeps a pointer to its Database, so the Database must outlive
 * every Statement and Transaction made from it.
 */
#include "sqlite.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cctype>

#include <utility>

#include "error.h"

namespace qvx::driver::sql {

namespace {

// The file's name as an SQLite URI, so that no name is read as options and
// an ATTACH of another connection's name opens it the same way.
std::string uri_of(const std::string& path, bool immutable)
{
    static const char* hex = "0123456789ABCDEF";
    std::string uri = path.rfind('/', 0) == 0 ? "file://" : "file:";
    for (unsigned char ch : path) {
        if (std::isalnum(ch) || ch == '/' || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
            uri += static_cast<char>(ch);
        } else {
            uri += '%';
            uri += hex[ch >> 4];
            uri += hex[ch & 15];
        }
    }
    return immutable ? uri + "?immutable=1" : uri;
}

// Opens uri and reads its schema; SQLite's result code; db is null unless OK.
int open_and_probe(const std::string& uri, int flags, int busy_ms, sqlite3*& db, std::string& why)
{
    int rc = sqlite3_open_v2(uri.c_str(), &db, flags, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_extended_result_codes(db, 1);
        sqlite3_busy_timeout(db, busy_ms);
        // Reading the schema here makes a file that is not a database fail
        // at open, with SQLite's own words, instead of at the first query.
        rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
        // sqlite3_open_v2 returns a handle even on most failures so that its message can be read.
        // A null handle means none could be allocated, and closing a null handle does nothing.
        why = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        db = nullptr;
    }
    return rc;
}

}  // namespace

Database::Database(const std::string& path, Mode mode, bool wal, int busy_ms) : path_(path), uri_(uri_of(path, false))
{
    // NOMUTEX makes SQLite skip its own locking around this connection, so two threads must never
    // use it at once. URI lets uri_of's name be read as a URI.
    int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
    flags |= mode == Mode::read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    if (mode == Mode::create) flags |= SQLITE_OPEN_CREATE;
    std::string why;
    int rc = open_and_probe(uri_, flags, busy_ms, db_, why);
    // A file in write-ahead mode whose folder this process cannot write (a
    // read-only share, another user's file) cannot be opened to read as it
    // is; it is read as a file nobody changes meanwhile.
    const int primary = rc & 0xff;
    // Only a read-only open is retried, and only when it failed as read-only or cannot-open on a
    // file this process can read. The retry uses immutable=1, which tells SQLite the file will not
    // change, so it takes no locks. uri_ then keeps that name for an ATTACH. If the retry fails
    // too, the first failure's message is reported.
    if (mode == Mode::read_only && (primary == SQLITE_READONLY || primary == SQLITE_CANTOPEN) && access(path.c_str(), R_OK) == 0) {
        std::string again;
        if (open_and_probe(uri_of(path, true), flags, busy_ms, db_, again) == SQLITE_OK) {
            uri_ = uri_of(path, true);
            rc = SQLITE_OK;
        }
    }
    if (rc != SQLITE_OK) throw Error(path + ": cannot open the database: " + why);
    if (wal && mode != Mode::read_only) exec("PRAGMA journal_mode=WAL");
}

Database::~Database() { sqlite3_close(db_); }

void Database::fail(const std::string& what) const { throw Error(path_ + ": " + what + ": " + sqlite3_errmsg(db_)); }

void Database::exec(const std::string& sql)
{
    char* message = nullptr;
    // SQLite allocates the message, so sqlite3_free releases it before the throw. The Error quotes
    // at most the first 60 characters of the SQL.
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string why = message != nullptr ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        throw Error(path_ + ": " + why + " (in: " + sql.substr(0, 60) + ")");
    }
}

Statement Database::prepare(const std::string& sql) { return Statement(*this, sql); }

bool Database::has_table(const std::string& name)
{
    Statement s(*this, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1");
    s.bind(1, name);
    return s.step();
}

Statement::Statement(Database& db, const std::string& sql) : db_(&db), sql_(sql)
{
    if (sqlite3_prepare_v2(db.raw(), sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK)
        db.fail("cannot prepare \"" + sql.substr(0, 60) + "\"");
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// The moved-from statement keeps a null handle, and finalizing a null handle does nothing, so only
// one of the two finalizes it.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), sql_(std::move(other.sql_))
{
}

namespace {

void check_bind(Database& db, int rc, int i)
{
    if (rc != SQLITE_OK) db.fail("cannot bind parameter " + std::to_string(i));
}

}  // namespace

Statement& Statement::bind(int i, int64_t v)
{
    check_bind(*db_, sqlite3_bind_int64(stmt_, i, v), i);
    return *this;
}

Statement& Statement::bind(int i, double v)
{
    check_bind(*db_, sqlite3_bind_double(stmt_, i, v), i);
    return *this;
}

Statement& Statement::bind(int i, const std::string& v)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so v may go away before the step. The
    // explicit length keeps embedded NUL bytes.
    check_bind(*db_, sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT), i);
    return *this;
}

Statement& Statement::bind_blob(int i, const void* data, size_t size)
{
    check_bind(*db_, sqlite3_bind_blob64(stmt_, i, data, size, SQLITE_TRANSIENT), i);
    return *this;
}

Statement& Statement::bind_null(int i)
{
    check_bind(*db_, sqlite3_bind_null(stmt_, i), i);
    return *this;
}

bool Statement::step()
{
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The statement is reset before the throw, so it can be bound and stepped again once the
    // caller catches the Error.
    sqlite3_reset(stmt_);
    db_->fail("\"" + sql_.substr(0, 60) + "\" failed");
}

void Statement::run()
{
    step();
    reset();
}

void Statement::reset() { sqlite3_reset(stmt_); }

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t Statement::int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::real(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::text(int col) const
{
    // A NULL column gives an empty string, just as '' does, so callers tell the two apart with
    // is_null. The length is read after the text conversion so that it counts the converted bytes.
    const unsigned char* t = sqlite3_column_text(stmt_, col);
    return t != nullptr ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)))
                        : std::string();
}

const void* Statement::blob_data(int col, size_t& size) const
{
    const void* p = sqlite3_column_blob(stmt_, col);
    size = static_cast<size_t>(sqlite3_column_bytes(stmt_, col));
    return p;
}

std::vector<uint8_t> Statement::blob(int col) const
{
    size_t size = 0;
    const auto* p = static_cast<const uint8_t*>(blob_data(col, size));
    return p != nullptr ? std::vector<uint8_t>(p, p + size) : std::vector<uint8_t>();
}

Transaction::Transaction(Database& db, bool immediate) : db_(db) { db_.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN"); }

Transaction::~Transaction()
{
    // The ROLLBACK's result is ignored because a destructor may run during unwinding and must not
    // throw. This is the path taken whenever a step inside the transaction threw.
    if (open_) sqlite3_exec(db_.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit()
{
    // open_ is cleared only after COMMIT succeeds, so a failed COMMIT is still rolled back when
    // the Transaction is destroyed.
    db_.exec("COMMIT");
    open_ = false;
}

int schema_version(Database& db)
{
    if (!db.has_table("meta")) return 0;
    Statement s(db, "SELECT value, typeof(value) FROM meta WHERE key = 'schema_version'");
    if (!s.step()) return 0;
    // The value column has no declared type. A version stored as text, such as '3', has typeof
    // 'text' and is refused rather than read as a number.
    if (s.text(1) != "integer") throw Error(db.path() + ": meta schema_version is not a whole number: '" + s.text(0) + "'");
    return s.integer(0);
}

void migrate(Database& db, const std::vector<std::string>& steps)
{
    const int known = static_cast<int>(steps.size());
    const int have = schema_version(db);
    if (have > known)
        throw Error(db.path() + ": schema_version " + std::to_string(have) + " is newer than this program reads (" +
                    std::to_string(known) + "); use a later release");
    if (have == known) return;
    // Another process may be bringing the same file up to date: take the
    // write lock, then read the version again.
    Transaction t(db, true);
    // Suppose two processes both read version 0 of 3. The first takes the lock and applies steps 0
    // to 2. The second waits up to the busy timeout, reads 3 here and returns; t's destructor
    // rolls back its empty transaction.
    const int now = schema_version(db);
    if (now == known) return;
    db.exec("CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY NOT NULL, value) WITHOUT ROWID");
    // steps[v] takes version v to v + 1, so from version 1 with 3 steps known, steps[1] and
    // steps[2] run. A step that throws leaves t uncommitted, and the rollback keeps the old schema
    // and version.
    for (int v = now; v < known; ++v) db.exec(steps[static_cast<size_t>(v)]);
    Statement s(db, "INSERT OR REPLACE INTO meta (key, value) VALUES ('schema_version', ?1)");
    s.bind(1, known).run();
    t.commit();
}

std::optional<std::string> meta_value(Database& db, const std::string& key)
{
    Statement s(db, "SELECT value FROM meta WHERE key = ?1");
    s.bind(1, key);
    if (!s.step() || s.is_null(0)) return std::nullopt;
    return s.text(0);
}

void set_meta(Database& db, const std::string& key, const std::string& value)
{
    Statement s(db, "INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)");
    s.bind(1, key).bind(2, value).run();
}

}  // namespace qvx::driver::sql
