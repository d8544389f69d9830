/*
 * Keeps runs of the tools in an SQLite file and reads them back: a schema given as ordered
 * migration steps, and a run record with its libraries, figures, histogram bins and A/B
 * comparisons. A run is started with begin_run, filled with set_library or add_library and
 * add_json_figures, then written by finish_run or store_run, which open a ResultsDb and store the
 * run in one transaction. Reading opens the file read-only and, for an older schema, works on a
 * migrated copy. import copies the runs this database lacks from another one.
 */
#include "results_db.h"

#include "output.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <unordered_map>

#include <sqlite3.h>

#include "error.h"

namespace qvx::driver {

const std::vector<std::string>& results_schema()
{
    // Element k is the step from version k to version k+1; the constructor takes the count of
    // elements as the current schema version.
    static const std::vector<std::string> steps = {
        // version 1
        "CREATE TABLE runs ("
        " id TEXT PRIMARY KEY NOT NULL, tool TEXT NOT NULL, subcommand TEXT NOT NULL, settings TEXT NOT NULL,"
        " library_path TEXT NOT NULL, library_sha256 TEXT NOT NULL, library_version TEXT NOT NULL,"
        " host TEXT NOT NULL, cpu_model TEXT NOT NULL, cores INTEGER NOT NULL, kernel TEXT NOT NULL,"
        " date TEXT NOT NULL, exit_status INTEGER NOT NULL, ended TEXT NOT NULL);"
        "CREATE INDEX runs_date ON runs (date);"
        "CREATE TABLE figures (run_id TEXT NOT NULL REFERENCES runs (id), name TEXT NOT NULL, value REAL,"
        " detail TEXT NOT NULL, PRIMARY KEY (run_id, name)) WITHOUT ROWID;"
        "CREATE INDEX figures_name ON figures (name);"
        "CREATE TABLE histograms (run_id TEXT NOT NULL REFERENCES runs (id), series TEXT NOT NULL,"
        " lower_ms REAL NOT NULL, upper_ms REAL NOT NULL, count INTEGER NOT NULL);"
        "CREATE INDEX histograms_run ON histograms (run_id);",
        // version 2: every library of a run (B of an A/B run too), the A/B
        // comparison as a record, and the sweep point of a histogram. A
        // version 1 run keeps the library it had, as A; its comparison comes
        // from its ab.* figures.
        "CREATE TABLE libraries (run_id TEXT NOT NULL REFERENCES runs (id), label TEXT NOT NULL,"
        " path TEXT NOT NULL, sha256 TEXT NOT NULL, version TEXT NOT NULL, PRIMARY KEY (run_id, label)) WITHOUT ROWID;"
        "CREATE INDEX libraries_label ON libraries (label);"
        "INSERT INTO libraries SELECT id, 'A', library_path, library_sha256, library_version FROM runs"
        " WHERE library_path <> '' OR library_sha256 <> '';"
        "CREATE TABLE comparisons (run_id TEXT NOT NULL REFERENCES runs (id), point TEXT NOT NULL,"
        " a TEXT NOT NULL, b TEXT NOT NULL, ratio REAL, ci_low REAL, ci_high REAL, confidence REAL NOT NULL,"
        " verdict TEXT NOT NULL, reason TEXT NOT NULL, PRIMARY KEY (run_id, point)) WITHOUT ROWID;"
        "INSERT INTO comparisons SELECT f.run_id, '', 'A', 'B',"
        " max(CASE f.name WHEN 'ab.ratio' THEN f.value END), max(CASE f.name WHEN 'ab.ci_low' THEN f.value END),"
        " max(CASE f.name WHEN 'ab.ci_high' THEN f.value END),"
        " coalesce(json_extract(r.settings, '$.confidence_pct') / 100.0, 0),"
        " max(CASE f.name WHEN 'ab.verdict' THEN f.detail END), ''"
        " FROM figures f JOIN runs r ON r.id = f.run_id"
        " WHERE f.name IN ('ab.ratio', 'ab.ci_low', 'ab.ci_high', 'ab.verdict') AND r.tool = 'qvx_perf'"
        " GROUP BY f.run_id HAVING max(CASE f.name WHEN 'ab.verdict' THEN f.detail END) IS NOT NULL;"
        "ALTER TABLE histograms ADD COLUMN point TEXT NOT NULL DEFAULT '';",
    };
    return steps;
}

std::string new_run_id()
{
    // Seeded with 64 bits from two random_device draws, one generator per thread, so that threads
    // share no state.
    static thread_local std::mt19937_64 random{std::random_device{}() ^ (uint64_t(std::random_device{}()) << 32)};
    const uint64_t a = random(), b = random();
    char id[40];
    // Formats 128 random bits as a version 4 UUID: the 4 is fixed in the third group, and 0x8000
    // sets the variant bits, so the fourth group runs from 8000 to bfff.
    std::snprintf(id, sizeof id, "%08x-%04x-4%03x-%04x-%012llx", unsigned(a >> 32), unsigned(a >> 16) & 0xffff,
                  unsigned(a) & 0xfff, unsigned(0x8000 | ((b >> 48) & 0x3fff)),
                  static_cast<unsigned long long>(b & 0xffffffffffffULL));
    return id;
}

std::string refuse_results_db(const std::string& option)
{
    // Empty when neither option nor QVX_DB names a database; otherwise the message refuse_outputs
    // gives for that path as the --db output.
    const std::string path = results_db_path(option);
    return path.empty() ? "" : refuse_outputs({{path, "--db"}}, {});
}

std::string results_db_path(const std::string& option)
{
    // The option wins over the QVX_DB environment variable; an empty result means no database.
    if (!option.empty()) return option;
    const char* env = std::getenv("QVX_DB");
    return env != nullptr ? env : "";
}

const RunLibrary* StoredRun::library(const std::string& label) const
{
    for (const RunLibrary& l : libraries)
        if (l.label == label) return &l;
    return nullptr;
}

void add_library(StoredRun& run, const RunLibrary& library)
{
    // The first library added is mirrored into the run's own library columns, which the runs table
    // keeps NOT NULL.
    if (run.libraries.empty()) {
        run.library_path = library.path;
        run.library_sha256 = library.sha256;
        run.library_version = library.version;
    }
    run.libraries.push_back(library);
}

void set_library(StoredRun& run, const std::string& path, const std::string& version)
{
    RunLibrary l{"A", path, "", version};
    try {
        // A file that cannot be hashed is still recorded, with an empty sha256, instead of ending
        // the run.
        l.sha256 = hex(sha256_file(path));
    } catch (const Error&) {
        l.sha256.clear();
    }
    // Replaces any libraries already set, so this one becomes A and fills the run's own library
    // columns.
    run.libraries.clear();
    add_library(run, l);
}

ResultsDb::ResultsDb(const std::string& path, bool read_only)
    : db_(std::make_unique<sql::Database>(path, read_only ? sql::Database::Mode::read_only : sql::Database::Mode::create,
                                          !read_only))
{
    const int current = static_cast<int>(results_schema().size());
    if (read_only) {
        const int v = sql::schema_version(*db_);
        if (v == current) return;
        // A file with a newer schema is refused, since this code has no steps to read it.
        if (v > current)
            throw Error(path + ": results database of schema version " + std::to_string(v) +
                        ", newer than this program's " + std::to_string(current) + ": use a later release");
        // Version 0, or a file without a runs table, is not taken for a results database.
        if (v < 1 || !db_->has_table("runs"))
            throw Error(path + ": not a results database (schema version " + std::to_string(v) + ")");
        // An older file is read through a copy brought up to date, so that
        // reading never writes it (it may be another machine's, or read-only).
        scratch_ = std::make_unique<TempDir>("qvx-results", "an up-to-date copy of " + path);
        const std::string copy = (scratch_->path() / "results.db").string();
        // VACUUM INTO writes a full copy of the open file to the scratch directory; the migrations
        // then change only that copy.
        db_->prepare("VACUUM INTO ?1").bind(1, copy).run();
        // Reassigning db_ closes the handle on the original file.
        db_ = std::make_unique<sql::Database>(copy, sql::Database::Mode::read_write);
        sql::migrate(*db_, results_schema());
    } else {
        // In WAL mode NORMAL still keeps the file whole after a crash; only a
        // power loss may lose the last run, and a run costs no fsync.
        db_->exec("PRAGMA synchronous=NORMAL");
        sql::migrate(*db_, results_schema());
    }
}

ResultsDb::~ResultsDb()
{
    db_.reset();  // closed before its scratch copy is removed
}

bool ResultsDb::store(const StoredRun& r)
{
    // All inserts for one run happen inside t, which is committed only after store_in_transaction
    // returns without throwing.
    sql::Transaction t(*db_, true);
    const bool stored = store_in_transaction(r);
    t.commit();
    return stored;
}

bool ResultsDb::store_in_transaction(const StoredRun& r)
{
    sql::Database& db = *db_;
    sql::Statement run(db,
                       "INSERT OR IGNORE INTO runs VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
    run.bind(1, r.id).bind(2, r.tool).bind(3, r.subcommand).bind(4, r.settings).bind(5, r.library_path);
    run.bind(6, r.library_sha256).bind(7, r.library_version).bind(8, r.machine.host).bind(9, r.machine.cpu_model);
    run.bind(10, static_cast<int64_t>(r.machine.cores)).bind(11, r.machine.kernel).bind(12, r.date);
    run.bind(13, r.exit_status).bind(14, r.ended).run();
    // INSERT OR IGNORE leaves a run with the same id untouched and changes no row; returning here
    // skips the child rows too, so storing one run twice adds nothing, in particular no second set
    // of histogram bins, whose table has no key.
    if (sqlite3_changes(db.raw()) == 0) return false;
    sql::Statement lib(db, "INSERT OR REPLACE INTO libraries VALUES (?1, ?2, ?3, ?4, ?5)");
    // A run filled only through its own library fields still gets that library recorded as A, as
    // the version 2 migration does for old rows.
    if (r.libraries.empty() && !(r.library_path.empty() && r.library_sha256.empty()))
        lib.bind(1, r.id).bind(2, "A").bind(3, r.library_path).bind(4, r.library_sha256).bind(5, r.library_version).run();
    for (const RunLibrary& l : r.libraries)
        lib.bind(1, r.id).bind(2, l.label).bind(3, l.path).bind(4, l.sha256).bind(5, l.version).run();
    sql::Statement fig(db, "INSERT OR REPLACE INTO figures VALUES (?1, ?2, ?3, ?4)");
    for (const Figure& f : r.figures) fig.bind(1, r.id).bind(2, f.name).bind(3, f.value).bind(4, f.detail).run();
    sql::Statement bin(db, "INSERT INTO histograms VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    for (const HistogramBin& h : r.histogram)
        bin.bind(1, r.id).bind(2, h.series).bind(3, h.lower_ms).bind(4, h.upper_ms).bind(5, h.count).bind(6, h.point).run();
    sql::Statement cmp(db, "INSERT OR REPLACE INTO comparisons VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    for (const StoredComparison& c : r.comparisons)
        cmp.bind(1, r.id).bind(2, c.point).bind(3, c.a).bind(4, c.b).bind(5, c.ratio).bind(6, c.ci_low).bind(7, c.ci_high)
            .bind(8, c.confidence).bind(9, c.verdict).bind(10, c.reason).run();
    return true;
}

namespace {

// The order matches the runs table and the indexes 0 to 13 that read_run reads.
const char* kRunColumns =
    "id, tool, subcommand, settings, library_path, library_sha256, library_version, host, cpu_model, cores, kernel, "
    "date, exit_status, ended";

StoredRun read_run(const sql::Statement& s)
{
    StoredRun r;
    r.id = s.text(0);
    r.tool = s.text(1);
    r.subcommand = s.text(2);
    r.settings = s.text(3);
    r.library_path = s.text(4);
    r.library_sha256 = s.text(5);
    r.library_version = s.text(6);
    r.machine.host = s.text(7);
    r.machine.cpu_model = s.text(8);
    r.machine.cores = static_cast<unsigned>(s.int64(9));
    r.machine.kernel = s.text(10);
    r.date = s.text(11);
    r.exit_status = s.integer(12);
    r.ended = s.text(13);
    return r;
}

}  // namespace

std::vector<StoredRun> ResultsDb::runs()
{
    std::vector<StoredRun> out;
    // Runs with the same date string keep the order they were inserted in.
    sql::Statement s(*db_, std::string("SELECT ") + kRunColumns + " FROM runs ORDER BY date, rowid");
    // Maps each id to its position, so that one pass over the whole libraries table attaches rows
    // to their runs without a query per run; rows whose run is not listed are dropped.
    std::unordered_map<std::string, size_t> at;
    while (s.step()) {
        out.push_back(read_run(s));
        at.emplace(out.back().id, out.size() - 1);
    }
    // Within a run, labels come in order, so A precedes B.
    sql::Statement l(*db_, "SELECT run_id, label, path, sha256, version FROM libraries ORDER BY run_id, label");
    while (l.step()) {
        const auto it = at.find(l.text(0));
        if (it != at.end()) out[it->second].libraries.push_back({l.text(1), l.text(2), l.text(3), l.text(4)});
    }
    return out;
}

StoredRun ResultsDb::run(const std::string& id_prefix)
{
    sql::Database& db = *db_;
    // A whole id is found through the key; a prefix needs a scan.
    sql::Statement exact(db, std::string("SELECT ") + kRunColumns + " FROM runs WHERE id = ?1");
    exact.bind(1, id_prefix);
    StoredRun r;
    if (exact.step()) {
        r = read_run(exact);
    } else {
        // Comparing substr with the prefix's length matches ids that begin with it, without LIKE
        // treating % or _ as wildcards; LIMIT 2 is enough to tell one match from several, and an
        // empty prefix matches every run.
        sql::Statement s(db, std::string("SELECT ") + kRunColumns + " FROM runs WHERE substr(id, 1, length(?1)) = ?1 LIMIT 2");
        s.bind(1, id_prefix);
        if (!s.step()) throw Error(db.path() + ": no run " + id_prefix);
        r = read_run(s);
        if (s.step()) throw Error(db.path() + ": several runs start with " + id_prefix + "; give more of the id");
    }
    sql::Statement l(db, "SELECT label, path, sha256, version FROM libraries WHERE run_id = ?1 ORDER BY label");
    l.bind(1, r.id);
    while (l.step()) r.libraries.push_back({l.text(0), l.text(1), l.text(2), l.text(3)});
    sql::Statement f(db, "SELECT name, value, detail FROM figures WHERE run_id = ?1 ORDER BY name");
    f.bind(1, r.id);
    while (f.step()) r.figures.push_back({f.text(0), f.is_null(1) ? 0 : f.real(1), f.text(2)});
    // Bins come back in the order they were inserted.
    sql::Statement h(db, "SELECT series, lower_ms, upper_ms, count, point FROM histograms WHERE run_id = ?1 ORDER BY rowid");
    h.bind(1, r.id);
    while (h.step()) r.histogram.push_back({h.text(0), h.real(1), h.real(2), h.int64(3), h.text(4)});
    sql::Statement c(db, "SELECT point, a, b, ratio, ci_low, ci_high, confidence, verdict, reason FROM comparisons"
                         " WHERE run_id = ?1 ORDER BY point");
    c.bind(1, r.id);
    // ratio and the interval bounds may be NULL, as in comparisons migrated from runs without
    // ab.ratio figures, and are then returned as empty optionals.
    const auto maybe = [&c](int col) { return c.is_null(col) ? std::optional<double>() : c.real(col); };
    while (c.step())
        r.comparisons.push_back({c.text(0), c.text(1), c.text(2), maybe(3), maybe(4), maybe(5), c.real(6), c.text(7), c.text(8)});
    return r;
}

std::vector<std::pair<std::string, double>> ResultsDb::figure(const std::string& name)
{
    std::vector<std::pair<std::string, double>> out;
    // Rows with a NULL value are skipped, and the list is ordered by run id, not by date.
    sql::Statement s(*db_, "SELECT run_id, value FROM figures WHERE name = ?1 AND value IS NOT NULL ORDER BY run_id");
    s.bind(1, name);
    while (s.step()) out.emplace_back(s.text(0), s.real(1));
    return out;
}

size_t ResultsDb::import(const std::string& path)
{
    // Refuses a file that is not a results database; an older one is read
    // through its up-to-date copy.
    ResultsDb other(path, true);
    return import(other);
}

size_t ResultsDb::import(ResultsDb& other)
{
    sql::Database& db = *db_;
    sql::Statement attach(db, "ATTACH DATABASE ?1 AS other");
    // Attached under the name other on this connection, so that the copy below is plain SQL
    // between the main and other schemas.
    attach.bind(1, other.db().uri()).run();
    size_t copied = 0;
    try {
        sql::Transaction t(db, true);
        // The ids missing from main are gathered once into a temporary table, so the count, the
        // runs and every child table use the same set; runs already present are left as they are,
        // not merged.
        db.exec("CREATE TEMP TABLE fresh AS SELECT id FROM other.runs WHERE id NOT IN (SELECT id FROM main.runs)");
        {
            sql::Statement n(db, "SELECT count(*) FROM temp.fresh");
            n.step();
            copied = static_cast<size_t>(n.int64(0));
        }
        db.exec("INSERT INTO main.runs SELECT * FROM other.runs WHERE id IN (SELECT id FROM temp.fresh);");
        // SELECT * copies columns by position, which works because other, like every ResultsDb
        // after construction, has this program's schema version.
        for (const char* table : {"libraries", "figures", "histograms", "comparisons"})
            db.exec(std::string("INSERT INTO main.") + table + " SELECT * FROM other." + table +
                    " WHERE run_id IN (SELECT id FROM temp.fresh);");
        db.exec("DROP TABLE temp.fresh");
        t.commit();
    } catch (...) {
        // The attachment is undone on failure as well, so that a later import can attach under the
        // same name.
        db.exec("DETACH DATABASE other");
        throw;
    }
    db.exec("DETACH DATABASE other");
    return copied;
}

StoredRun begin_run(const std::string& tool, const std::string& subcommand)
{
    StoredRun r;
    r.id = new_run_id();
    r.tool = tool;
    r.subcommand = subcommand;
    // An empty JSON object, because settings is a NOT NULL column that the version 2 migration
    // reads with json_extract.
    r.settings = "{}";
    r.date = utc_now();
    r.machine = this_machine();
    return r;
}

void add_json_figures(StoredRun& run, const std::string& prefix, const nlohmann::ordered_json& j,
                      const std::vector<std::string>& texts)
{
    // Names are dotted paths, and an empty prefix leaves a top-level key bare.
    const auto join = [&](const std::string& part) { return prefix.empty() ? part : prefix + "." + part; };
    if (j.is_number() || j.is_boolean()) {
        // Numbers and booleans become one figure named by the whole path, with booleans as 1 or 0;
        // e.g. {"lat":{"p50":2.5}} under prefix q gives q.lat.p50 = 2.5.
        run.figures.push_back({prefix, j.is_boolean() ? (j.get<bool>() ? 1.0 : 0.0) : j.get<double>(), ""});
    } else if (j.is_object()) {
        for (const auto& item : j.items()) {
            // A string is stored only when its key is listed in texts, with value 0 and the string
            // as detail; other strings and nulls give no figure.
            if (item.value().is_string()) {
                for (const std::string& t : texts)
                    if (item.key() == t) run.figures.push_back({join(item.key()), 0, item.value().get<std::string>()});
                continue;
            }
            add_json_figures(run, join(item.key()), item.value(), texts);
        }
    } else if (j.is_array()) {
        for (size_t k = 0; k < j.size(); ++k) {
            const auto& e = j[k];
            // Array elements that are objects with a string name are keyed by that name, and
            // others by their index; e.g. [{"name":"cold","ms":3}] under q gives q.cold.ms = 3.
            const bool named = e.is_object() && e.contains("name") && e["name"].is_string();
            add_json_figures(run, join(named ? e["name"].get<std::string>() : std::to_string(k)), e, texts);
        }
    }
}

int finish_run(const std::string& db_option, StoredRun& run, int status)
{
    const std::string path = results_db_path(db_option);
    // With no database, or with status 2, nothing is stored and the status passes through
    // unchanged.
    if (path.empty() || status == 2) return status;
    run.exit_status = status;
    // A failed store is reported by store_run and leaves the returned status as it was.
    store_run(path, run);
    return status;
}

bool store_run(const std::string& path, const StoredRun& run)
{
    try {
        ResultsDb db(path);
        db.store(run);
        return true;
    } catch (const Error& e) {
        std::cerr << run.tool << ": --db: the run is not stored: " << e.what() << "\n";
        return false;
    }
}

}  // namespace qvx::driver
