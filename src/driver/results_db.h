// The results database: every run of qvx_perf and qvx_eval that was given
// --db FILE (or QVX_DB) kept in one SQLite file, for qvx_history to list,
// show and follow across library drops. docs/formats.md has the schema.
//
// The file is in WAL mode with a busy timeout, so that several processes
// storing runs at once each land; a run is one transaction.
#ifndef QVX_DRIVER_RESULTS_DB_H
#define QVX_DRIVER_RESULTS_DB_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "provenance.h"
#include "sqlite.h"
#include "temp_dir.h"

namespace qvx::driver {

// One stored figure: a number and, for an outcome (a conform check, a
// verdict), its text.
struct Figure {
    std::string name;
    double value = 0;
    std::string detail;
};

// One bin of a latency histogram, [lower_ms, upper_ms).
struct HistogramBin {
    std::string series;  // the library's label, "A" or "B"
    double lower_ms = 0, upper_ms = 0;
    int64_t count = 0;
    std::string point;  // the sweep point it belongs to; "" for a run of one point
};

// A library a run measured, by its label in the run.
struct RunLibrary {
    std::string label;  // "A", "B"
    std::string path, sha256, version;
};

// The A/B comparison of a run (of one sweep point): B's latency over A's.
struct StoredComparison {
    std::string point;  // "" for a run of one point
    std::string a = "A", b = "B";
    std::optional<double> ratio, ci_low, ci_high;  // none when no pair gave a ratio
    double confidence = 0;                          // of the interval, 0.99 for 99 %
    std::string verdict, reason;
};

struct StoredRun {
    std::string id;  // random, UUID-shaped: unique across machines
    std::string tool, subcommand;
    std::string settings;  // JSON text; runs with equal text are alike
    // The run's (first) library; libraries holds every one, that one first.
    std::string library_path, library_sha256, library_version;
    std::vector<RunLibrary> libraries;
    Machine machine;
    std::string date;  // UTC, ISO 8601
    int exit_status = 0;
    std::string ended;  // "" when the run finished, else how it ended
    std::vector<Figure> figures;
    std::vector<HistogramBin> histogram;
    std::vector<StoredComparison> comparisons;

    // The library of that label; null when the run has none.
    const RunLibrary* library(const std::string& label) const;
};

// A new random run id, 8-4-4-4-12 hexadecimal digits.
std::string new_run_id();

// The database a tool should store into: option when given, else $QVX_DB,
// else "" (nothing stored).
std::string results_db_path(const std::string& option);
// Why the database that option or QVX_DB names cannot be written ("--db
// PATH: is a FIFO, not a regular file"), or "" (also when none is named):
// checked before any work, as every output is.
std::string refuse_results_db(const std::string& option);

// Makes the file at path the run's library, labelled "A" (its SHA-256 is ""
// when it cannot be read).
void set_library(StoredRun& run, const std::string& path, const std::string& version);
// Adds a library of a known SHA-256 under label; the first one added is also
// the run's library.
void add_library(StoredRun& run, const RunLibrary& library);

// The schema steps, one per version: the database is brought to
// results_schema().size() on open.
const std::vector<std::string>& results_schema();

class ResultsDb {
public:
    // Opens (creating when missing) and brings the schema up to date. A
    // read-only one must exist and is never written: when its schema is
    // older, a scratch copy brought up to date is read instead.
    explicit ResultsDb(const std::string& path, bool read_only = false);
    ~ResultsDb();

    // Stores run in one transaction; false (nothing written) when a run with
    // its id is already there.
    bool store(const StoredRun& run);
    // The same inside a transaction the caller holds (many runs at once).
    bool store_in_transaction(const StoredRun& run);
    // Every run with its libraries but without figures, oldest first.
    std::vector<StoredRun> runs();
    // The run whose id starts with prefix, with its figures and histogram.
    // Throws Error when none or several match.
    StoredRun run(const std::string& id_prefix);
    // (run id, value) of one figure across every run, by run id.
    std::vector<std::pair<std::string, double>> figure(const std::string& name);
    // Copies the runs of the database at path that this one lacks; returns
    // how many were copied.
    size_t import(const std::string& path);
    // The same from a database already open (read-only).
    size_t import(ResultsDb& other);

    sql::Database& db() { return *db_; }

private:
    std::unique_ptr<TempDir> scratch_;  // holds the up-to-date copy of an older read-only file
    std::unique_ptr<sql::Database> db_;
};

// A run of tool begun now: a new id, the date and this machine.
StoredRun begin_run(const std::string& tool, const std::string& subcommand);

// Adds every number and boolean of j as a figure named by its path from
// prefix, parts joined by '.': an array element that is an object with a
// "name" string is named by it, any other by its index. Strings are left
// out, except verdict-like ones under the keys listed in texts, which become
// figures of value 0 with the text as detail.
void add_json_figures(StoredRun& run, const std::string& prefix, const nlohmann::ordered_json& j,
                      const std::vector<std::string>& texts = {});

// The end of a tool's run: with a database asked for (db_option or QVX_DB)
// and a status other than bad usage (2, nothing ran), stores run with that
// exit status. Returns status unchanged: a store that fails is reported on
// stderr and never changes how the run ended.
int finish_run(const std::string& db_option, StoredRun& run, int status);

// Stores run into the database at path, reporting a failure on stderr as
// "<tool>: --db <path>: <reason>" (a run is never failed by its store).
// Returns false when it could not be stored.
bool store_run(const std::string& path, const StoredRun& run);

}  // namespace qvx::driver

#endif  // QVX_DRIVER_RESULTS_DB_H
