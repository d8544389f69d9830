#include "results_db.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>

#include <sqlite3.h>

#include "error.h"

namespace qvx::driver {

const std::vector<std::string>& results_schema()
{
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
    };
    return steps;
}

std::string new_run_id()
{
    static thread_local std::mt19937_64 random{std::random_device{}() ^ (uint64_t(std::random_device{}()) << 32)};
    const uint64_t a = random(), b = random();
    char id[40];
    std::snprintf(id, sizeof id, "%08x-%04x-4%03x-%04x-%012llx", unsigned(a >> 32), unsigned(a >> 16) & 0xffff,
                  unsigned(a) & 0xfff, unsigned(0x8000 | ((b >> 48) & 0x3fff)),
                  static_cast<unsigned long long>(b & 0xffffffffffffULL));
    return id;
}

std::string results_db_path(const std::string& option)
{
    if (!option.empty()) return option;
    const char* env = std::getenv("QVX_DB");
    return env != nullptr ? env : "";
}

void set_library(StoredRun& run, const std::string& path, const std::string& version)
{
    run.library_path = path;
    run.library_version = version;
    try {
        run.library_sha256 = hex(sha256_file(path));
    } catch (const Error&) {
        run.library_sha256.clear();
    }
}

ResultsDb::ResultsDb(const std::string& path, bool read_only)
    : db_(path, read_only ? sql::Database::Mode::read_only : sql::Database::Mode::create, !read_only)
{
    if (read_only) {
        const int v = sql::schema_version(db_);
        if (v != static_cast<int>(results_schema().size()))
            throw Error(path + ": not a results database of schema version " + std::to_string(results_schema().size()) +
                        " (it has " + std::to_string(v) + ")");
    } else {
        // In WAL mode NORMAL still keeps the file whole after a crash; only a
        // power loss may lose the last run, and a run costs no fsync.
        db_.exec("PRAGMA synchronous=NORMAL");
        sql::migrate(db_, results_schema());
    }
}

bool ResultsDb::store(const StoredRun& r)
{
    sql::Transaction t(db_, true);
    const bool stored = store_in_transaction(r);
    t.commit();
    return stored;
}

bool ResultsDb::store_in_transaction(const StoredRun& r)
{
    sql::Statement run(db_,
                       "INSERT OR IGNORE INTO runs VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
    run.bind(1, r.id).bind(2, r.tool).bind(3, r.subcommand).bind(4, r.settings).bind(5, r.library_path);
    run.bind(6, r.library_sha256).bind(7, r.library_version).bind(8, r.machine.host).bind(9, r.machine.cpu_model);
    run.bind(10, static_cast<int64_t>(r.machine.cores)).bind(11, r.machine.kernel).bind(12, r.date);
    run.bind(13, r.exit_status).bind(14, r.ended).run();
    if (sqlite3_changes(db_.raw()) == 0) return false;
    sql::Statement fig(db_, "INSERT OR REPLACE INTO figures VALUES (?1, ?2, ?3, ?4)");
    for (const Figure& f : r.figures) fig.bind(1, r.id).bind(2, f.name).bind(3, f.value).bind(4, f.detail).run();
    sql::Statement bin(db_, "INSERT INTO histograms VALUES (?1, ?2, ?3, ?4, ?5)");
    for (const HistogramBin& h : r.histogram)
        bin.bind(1, r.id).bind(2, h.series).bind(3, h.lower_ms).bind(4, h.upper_ms).bind(5, h.count).run();
    return true;
}

namespace {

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
    sql::Statement s(db_, std::string("SELECT ") + kRunColumns + " FROM runs ORDER BY date, id");
    while (s.step()) out.push_back(read_run(s));
    return out;
}

StoredRun ResultsDb::run(const std::string& id_prefix)
{
    sql::Statement s(db_, std::string("SELECT ") + kRunColumns + " FROM runs WHERE substr(id, 1, length(?1)) = ?1 LIMIT 2");
    s.bind(1, id_prefix);
    if (!s.step()) throw Error(db_.path() + ": no run " + id_prefix);
    StoredRun r = read_run(s);
    if (s.step()) throw Error(db_.path() + ": several runs start with " + id_prefix + "; give more of the id");
    sql::Statement f(db_, "SELECT name, value, detail FROM figures WHERE run_id = ?1 ORDER BY name");
    f.bind(1, r.id);
    while (f.step()) r.figures.push_back({f.text(0), f.is_null(1) ? 0 : f.real(1), f.text(2)});
    sql::Statement h(db_, "SELECT series, lower_ms, upper_ms, count FROM histograms WHERE run_id = ?1 ORDER BY rowid");
    h.bind(1, r.id);
    while (h.step()) r.histogram.push_back({h.text(0), h.real(1), h.real(2), h.int64(3)});
    return r;
}

std::vector<std::pair<std::string, double>> ResultsDb::figure(const std::string& name)
{
    std::vector<std::pair<std::string, double>> out;
    sql::Statement s(db_, "SELECT run_id, value FROM figures WHERE name = ?1 AND value IS NOT NULL ORDER BY run_id");
    s.bind(1, name);
    while (s.step()) out.emplace_back(s.text(0), s.real(1));
    return out;
}

size_t ResultsDb::import(const std::string& path)
{
    { ResultsDb other(path, true); }  // refuses a file that is not a current results database
    sql::Statement attach(db_, "ATTACH DATABASE ?1 AS other");
    attach.bind(1, path).run();
    size_t copied = 0;
    try {
        sql::Transaction t(db_, true);
        db_.exec("CREATE TEMP TABLE fresh AS SELECT id FROM other.runs WHERE id NOT IN (SELECT id FROM main.runs)");
        {
            sql::Statement n(db_, "SELECT count(*) FROM temp.fresh");
            n.step();
            copied = static_cast<size_t>(n.int64(0));
        }
        db_.exec("INSERT INTO main.runs SELECT * FROM other.runs WHERE id IN (SELECT id FROM temp.fresh);"
                 "INSERT INTO main.figures SELECT * FROM other.figures WHERE run_id IN (SELECT id FROM temp.fresh);"
                 "INSERT INTO main.histograms SELECT * FROM other.histograms WHERE run_id IN (SELECT id FROM temp.fresh);"
                 "DROP TABLE temp.fresh");
        t.commit();
    } catch (...) {
        db_.exec("DETACH DATABASE other");
        throw;
    }
    db_.exec("DETACH DATABASE other");
    return copied;
}

StoredRun begin_run(const std::string& tool, const std::string& subcommand)
{
    StoredRun r;
    r.id = new_run_id();
    r.tool = tool;
    r.subcommand = subcommand;
    r.settings = "{}";
    r.date = utc_now();
    r.machine = this_machine();
    return r;
}

void add_json_figures(StoredRun& run, const std::string& prefix, const nlohmann::ordered_json& j,
                      const std::vector<std::string>& texts)
{
    const auto join = [&](const std::string& part) { return prefix.empty() ? part : prefix + "." + part; };
    if (j.is_number() || j.is_boolean()) {
        run.figures.push_back({prefix, j.is_boolean() ? (j.get<bool>() ? 1.0 : 0.0) : j.get<double>(), ""});
    } else if (j.is_object()) {
        for (const auto& item : j.items()) {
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
            const bool named = e.is_object() && e.contains("name") && e["name"].is_string();
            add_json_figures(run, join(named ? e["name"].get<std::string>() : std::to_string(k)), e, texts);
        }
    }
}

int finish_run(const std::string& db_option, StoredRun& run, int status)
{
    const std::string path = results_db_path(db_option);
    if (path.empty() || status == 2) return status;
    run.exit_status = status;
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
