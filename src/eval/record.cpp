/*
 * Lists the image files of a folder, runs a library over them in a worker process, and keeps what
 * it answers in an SQLite answers file that can be read back. record() starts the worker with
 * record_in_worker as its body and take_message as the receiver of its tagged messages. The worker
 * loads the library, reports its path, init status and version, then decodes images into batches
 * and sends each image's header and result record as soon as its call returns. The parent appends
 * these to a Recording in arrival order and keeps a Progress, so that an early end can be said in
 * one line. write_answers stores a Recording whole in one transaction, and read_answers checks the
 * kind, the schema version, the image names and the sizes and counts before returning one.
 */
#include "record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <utility>

#include "calls.h"
#include "error.h"
#include "images.h"
#include "results.h"
#include "worker.h"
#include "output.h"
#include "sqlite.h"

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the answers file stores features as little-endian float32 by copying them"
#endif

namespace qvx_eval {

namespace fs = std::filesystem;
using qvx::driver::Error;
namespace sql = qvx::driver::sql;

// The extension is lowercased byte by byte before the compare, so "A.JPG" gives ".jpg" and passes.
// "x.jpg.txt" gives ".txt" and fails, and a name with no extension gives "" and fails.
bool image_file_name(const std::string& path)
{
    std::string ext = fs::path(path).extension().string();
    for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".bmp";
}

// root and source are both dir. Names are made relative to dir with '/' separators, so subfolder
// files read like "sub/a.png".
InputSet images_in_directory(const std::string& dir, bool recursive)
{
    InputSet set{dir, dir, {}};
    std::error_code ec;
    // An error while checking gives false here too, so a path that cannot be inspected is also
    // reported as not a directory.
    if (!fs::is_directory(dir, ec)) throw Error("cannot list image directory " + dir + ": not a directory");
    const auto add = [&](const fs::directory_entry& e) {
        std::error_code type_ec;
        // is_regular_file follows links, so a link to an image file counts. An entry whose type
        // cannot be read is skipped instead of failing the whole listing.
        if (e.is_regular_file(type_ec) && image_file_name(e.path().string()))
            set.files.push_back(e.path().lexically_relative(dir).generic_string());
    };
    if (recursive) {
        // Linked folders are followed, each folder once: a link back up (a
        // loop) or a second link to one already taken adds nothing.
        std::set<std::pair<dev_t, ino_t>> seen;
        // Folders are keyed by device and inode from stat, which follows links, so two paths to
        // one folder share a key. A folder that cannot be stat'ed also returns false and is not
        // entered.
        const auto first_visit = [&seen](const fs::path& p) {
            struct stat st {};
            return ::stat(p.c_str(), &st) == 0 && seen.insert({st.st_dev, st.st_ino}).second;
        };
        // The root is registered first, so a link inside it that points back to the root is not
        // descended.
        first_visit(dir);
        fs::recursive_directory_iterator it(dir, fs::directory_options::follow_directory_symlink, ec);
        // The loop stops at the first iteration error, which is then thrown below with the
        // folder's name.
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code type_ec;
            if (it->is_directory(type_ec)) {
                // A folder already seen is still visited as an entry but not entered; the continue
                // keeps folders out of the file list either way.
                if (!first_visit(it->path())) it.disable_recursion_pending();
                continue;
            }
            add(*it);
        }
    } else {
        fs::directory_iterator it(dir, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) add(*it);
    }
    if (ec) throw Error("cannot list image directory " + dir + ": " + ec.message());
    // std::string's operator< compares bytes, which gives the byte-by-byte order and makes a
    // folder's file indices the same on every run.
    std::sort(set.files.begin(), set.files.end());
    return set;
}

// ---- the worker: decode, call, and send each image's answers -----------------
//
// The library is loaded, initialised and called in a worker process
// (worker.h), one call marked at a time, so that a crash, an exit() or a
// call that outlasts --call-timeout ends only the worker; each image's
// answers cross to this process as soon as its call returns.

namespace {

namespace dr = qvx::driver;

// Message tags (worker.h keeps 'E', 'F', 'M', 'X').
enum Tag : char {
    kLoaded = 'L',   // the path of the library loaded
    kVersion = 'V',  // int32 init status, then the version text
    kCall = 'C',     // int32 first image, int32 count: a call about to start
    kImage = 'I',    // ImageHeader, then the result record or the error text
    kEnd = 'N',      // every image done
};

// Copied byte for byte with memcpy on both sides, so the sender and the receiver must share this
// layout. index is the file's position in inputs.files; analysed stays 0 for an image that could
// not be decoded or hashed.
struct ImageHeader {
    int32_t index, analysed, status, width, height, channels;
    uint8_t file_sha[32], pixels_sha[32];
};

// Joins the two buffers into one message, for example a header followed by its result record or
// its error text.
void send(dr::WorkerContext& ctx, char tag, const void* a, size_t na, const void* b = nullptr, size_t nb = 0)
{
    std::string message(static_cast<const char*>(a), na);
    if (nb > 0) message.append(static_cast<const char*>(b), nb);
    ctx.send(tag, message);
}

// A decoded image waiting for its call, with every header field except status already filled in.
struct Pending {
    ImageHeader header;
    cv::Mat image;
};

// Fills results with a pattern no library writes by accident, so that a
// field it leaves unwritten reads as index -1 and a NaN score.
void prefill(qvx_analysis_result* results, size_t n)
{
    std::memset(static_cast<void*>(results), 0xff, n * sizeof(qvx_analysis_result));
}

// Stops at a write past the results (the guard bytes behind them).
void check_guard(const dr::GuardedResults& results, const std::string& call, const std::string& on)
{
    // A non-negative overrun() marks a write past the results. The fault line names the call and
    // the file or span it ran on.
    const long at = results.overrun();
    if (at >= 0) throw dr::LibraryFault(dr::overrun_line(call, results.size(), at) + " on " + on, 0);
}

// One call (qvx_batch) or one per image (qvx_process) over pending; made
// counts the handle's calls.
void analyse(const Calls& calls, void* handle, const InputSet& inputs, const RecordOptions& o,
             std::vector<Pending>& pending, dr::WorkerContext& ctx, int64_t& made)
{
    // Empty at the final flush when the file count is a multiple of the batch or when no image
    // decoded, so no call is made.
    if (pending.empty()) return;
    const int n = static_cast<int>(pending.size());
    const int32_t span[2] = {pending.front().header.index, n};
    // The parent learns which images a call covers before it starts, so that a crash or timeout
    // during it can be placed.
    send(ctx, kCall, span, sizeof span);
    std::vector<zt_img> imgs(pending.size());
    dr::GuardedResults results(pending.size());
    // Only the outer results are prefilled here; in the qvx_process branch each slot is
    // overwritten by the copy of that image's own result.
    prefill(results.data(), results.size());
    for (size_t k = 0; k < pending.size(); ++k)
        imgs[k].set_data(pending[k].image.cols, pending[k].image.rows, pending[k].image.channels(), pending[k].image.data);
    dr::CallMark& mark = ctx.mark(0);
    const auto file = [&](size_t k) { return inputs.files.at(static_cast<size_t>(pending[k].header.index)); };
    // One single-slot guarded buffer is reused for every image. It is prefilled again each time so
    // that nothing left from the previous image reads as an answer, and the guard is checked after
    // each call so an overrun is pinned to one file.
    if (o.process) {
        dr::GuardedResults one(1);
        for (size_t k = 0; k < pending.size(); ++k) {
            prefill(one.data(), 1);
            {
                // made is increased before the call, so the number in a fault or timeout report
                // matches the call that was running.
                dr::MarkedCall in_call(mark, dr::Call::process, 0, ++made);
                pending[k].header.status = calls.process(handle, imgs[k], one.data());
            }
            check_guard(one, "qvx_process call " + std::to_string(made), file(k));
            results[k] = one[0];
        }
    } else {
        // A qvx_batch call returns one status, which every image of the batch then records.
        int status;
        {
            dr::MarkedCall in_call(mark, dr::Call::batch, 0, ++made);
            status = calls.batch(handle, imgs.data(), n, results.data());
        }
        check_guard(results, "qvx_batch call " + std::to_string(made),
                    n == 1 ? file(0) : "images " + std::to_string(span[0] + 1) + ".." + std::to_string(span[0] + n));
        for (Pending& p : pending) p.header.status = status;
    }
    for (size_t k = 0; k < pending.size(); ++k)
        send(ctx, kImage, &pending[k].header, sizeof(ImageHeader), &results[k], sizeof(qvx_analysis_result));
    // Clearing also drops the Mats, so the next batch starts empty.
    pending.clear();
}

// Load, version and init each run inside their own MarkedCall with the matching Call kind, so a
// crash or timeout is reported against that step. kLoaded goes out right after the load, so the
// parent knows the path even if the version call fails.
void record_in_worker(const std::string& lib, const InputSet& inputs, const RecordOptions& o, dr::WorkerContext& ctx)
{
    dr::CallMark& mark = ctx.mark(0);
    std::unique_ptr<dr::Library> library;
    {
        dr::MarkedCall in_call(mark, dr::Call::load, 0, 0);
        library = dr::Library::open_or_default(lib);
    }
    ctx.send(kLoaded, library->path());
    const Calls& calls = library->calls();
    std::string version;
    {
        dr::MarkedCall in_call(mark, dr::Call::get_version, 0, 0);
        version = library->version();
    }
    dr::Handle handle;
    int32_t init_status;
    {
        dr::MarkedCall in_call(mark, dr::Call::init, 0, 0);
        init_status = handle.init(*library, dr::InitSettings());
    }
    send(ctx, kVersion, &init_status, sizeof init_status, version.data(), version.size());
    // On a failed init no image is decoded; the parent sees the status in kVersion and reports it.
    if (init_status != 0) return;

    // qvx_process takes one image per call, so a batch holds just one image.
    const size_t per_call = o.process ? 1 : static_cast<size_t>(o.batch);
    std::vector<Pending> pending;
    int64_t made = 0;
    for (size_t i = 0; i < inputs.files.size(); ++i) {
        const std::string path = (fs::path(inputs.root) / inputs.files[i]).string();
        Pending p{};
        p.header.index = static_cast<int32_t>(i);
        std::string error;
        dr::Sha256 fsha{};
        // decode_image leaves the Mat empty and sets error on failure. If the file then cannot be
        // hashed, the Mat is released so the image is reported below as not analysed.
        if (dr::decode_image(path, p.image, error)) {
            try {
                fsha = dr::sha256_file(path);
            } catch (const Error& e) {
                error = e.what();
                p.image.release();
            }
        }
        if (p.image.empty()) {
            // Failed images are sent at once, ahead of earlier images still waiting in pending, so
            // rec.images follows send order and not always file order.
            send(ctx, kImage, &p.header, sizeof(ImageHeader), error.data(), error.size());
            continue;
        }
        // The hash covers the decoded buffer, pixels times bytes per pixel: a 640x480
        // three-channel 8-bit image gives 921600 bytes.
        const dr::Sha256 psha = dr::sha256(p.image.data, p.image.total() * p.image.elemSize());
        std::copy(fsha.begin(), fsha.end(), p.header.file_sha);
        std::copy(psha.begin(), psha.end(), p.header.pixels_sha);
        p.header.analysed = 1;
        p.header.width = p.image.cols;
        p.header.height = p.image.rows;
        p.header.channels = p.image.channels();
        pending.push_back(std::move(p));
        // A full batch is sent straight away; the call after the loop takes the rest.
        if (pending.size() == per_call) analyse(calls, handle.get(), inputs, o, pending, ctx, made);
    }
    analyse(calls, handle.get(), inputs, o, pending, ctx, made);
    {
        dr::MarkedCall in_call(mark, dr::Call::release, 0, 0);
        handle.release();
    }
    // Sent only after release has returned, so kEnd means every step, release included, finished.
    ctx.send(kEnd, "");
}

// What the worker's messages said so far: the call that had started without
// all its answers (count 0 when none), and whether the end came.
struct Progress {
    // first and count come from the last kCall. When answered_in_call reaches count, count is
    // reset to 0, so a stop between calls names no span.
    int first = 0, count = 0, answered_in_call = 0;
    bool ended = false, init_reported = false;
    int init_status = 0;
};

// Messages of a known tag but the wrong length fall through and are ignored, as are tags not
// listed here.
void take_message(char tag, const std::string& m, const InputSet& inputs, Recording& rec, Progress& p)
{
    const char* payload = m.data();
    const size_t len = m.size();
    if (tag == kLoaded) {
        rec.library.path = m;
    } else if (tag == kVersion && len >= 4) {
        // The first four bytes are the int32 init status; the rest is the version text.
        std::memcpy(&p.init_status, payload, 4);
        p.init_reported = true;
        rec.library.version.assign(payload + 4, len - 4);
    } else if (tag == kCall && len == 8) {
        std::memcpy(&p.first, payload, 4);
        std::memcpy(&p.count, payload + 4, 4);
        p.answered_in_call = 0;
    } else if (tag == kImage && len >= sizeof(ImageHeader)) {
        ImageHeader h;
        std::memcpy(&h, payload, sizeof h);
        ImageAnswers a;
        // at() throws on an index outside the file list.
        a.file = inputs.files.at(static_cast<size_t>(h.index));
        // Only an analysed image with an exact header plus result record is read as answers; any
        // other payload after the header is kept as error text.
        if (h.analysed != 0 && len == sizeof h + sizeof(qvx_analysis_result)) {
            std::copy(std::begin(h.file_sha), std::end(h.file_sha), a.file_sha.begin());
            std::copy(std::begin(h.pixels_sha), std::end(h.pixels_sha), a.pixels_sha.begin());
            a.width = h.width;
            a.height = h.height;
            a.channels = h.channels;
            a.status = h.status;
            qvx_analysis_result r;
            // Copied out with memcpy rather than read through a cast of the payload pointer.
            std::memcpy(static_cast<void*>(&r), payload + sizeof h, sizeof r);
            std::copy(std::begin(r.res_objs), std::end(r.res_objs), a.answers.begin());
            a.feature.assign(r.feature, r.feature + QVF_FEATURE_SIZE);
            // The call's last analysed image closes it, so a later crash is not blamed on it.
            if (++p.answered_in_call == p.count) p.count = 0;
        } else {
            a.error.assign(payload + sizeof h, len - sizeof h);
        }
        rec.images.push_back(std::move(a));
    } else if (tag == kEnd) {
        p.ended = true;
    }
}

// "on images 41..60 (a.jpg ..)", or "on a.jpg" for a call of one image.
std::string call_span(const InputSet& inputs, const Progress& p)
{
    const std::string first = inputs.files.at(static_cast<size_t>(p.first));
    if (p.count == 1) return "on " + first;
    return "on images " + std::to_string(p.first + 1) + ".." + std::to_string(p.first + p.count) + " (" + first + " ..)";
}

}  // namespace

Recording record(const std::string& lib, const InputSet& inputs, const RecordOptions& o)
{
    // Every field here is filled before the worker starts, so a run that stops early still records
    // where, when and how it was asked to run.
    Recording rec;
    rec.tool_version = QVX_TOOL_VERSION;
    rec.machine = dr::this_machine();
    rec.date = dr::utc_now();
    rec.root = inputs.root;
    rec.source = inputs.source;
    rec.call = o.process ? "qvx_process" : "qvx_batch";
    rec.batch = o.process ? 1 : o.batch;
    rec.planned = static_cast<int>(inputs.files.size());

    dr::WorkerSettings settings;
    settings.isolated = o.isolated;
    settings.call_timeout_s = o.call_timeout;
    settings.stop = o.stop;
    Progress p;
    const dr::WorkerEnd end = dr::run_worker(
        settings, [&](dr::WorkerContext& ctx) { record_in_worker(lib, inputs, o, ctx); },
        [&](char tag, const std::string& payload) { take_message(tag, payload, inputs, rec, p); });
    // A library that does not load (or another failure of the worker's own).
    if (end.how == dr::WorkerEnd::How::error) throw Error(end.detail);
    // When the worker died before sending kLoaded, the path is the one asked for or, when none
    // was, the default found here. The library is then hashed, which throws if the file cannot be
    // read.
    if (rec.library.path.empty()) rec.library.path = lib.empty() ? dr::Library::find_default() : lib;
    rec.library.sha256 = dr::hex(dr::sha256_file(rec.library.path));

    // Complete only when kEnd arrived and the worker also ended cleanly.
    if (p.ended && end.finished()) return rec;
    if (p.init_reported && p.init_status != 0) {
        rec.stopped = "qvx_init returned " + std::to_string(p.init_status) + "; no image analysed";
        return rec;
    }
    rec.stopped = dr::describe(end, {rec.library.path});
    // Without an init report the run stopped while loading, asking the version or initialising, so
    // there are no image counts to add.
    if (!p.init_reported) return rec;
    if (p.count > 0 && end.how != dr::WorkerEnd::How::fault) rec.stopped += " " + call_span(inputs, p);
    // For example "...; 40 of 100 images recorded", counting analysed and failed images alike.
    rec.stopped += "; " + std::to_string(rec.images.size()) + " of " + std::to_string(rec.planned) + " images recorded";
    return rec;
}

// ---- the answers file ---------------------------------------------------------

namespace {

// Each entry is one step for sql::migrate. answers holds one row per attribute position of each
// analysed image, and features one blob per analysed image. An image that was not analysed has
// only its images row, with its error.
const std::vector<std::string> kSchemaSteps = {
    // version 1
    "CREATE TABLE images ("
    " id INTEGER PRIMARY KEY,"
    " file TEXT NOT NULL UNIQUE,"
    " file_sha256 BLOB, pixels_sha256 BLOB,"
    " width INTEGER, height INTEGER, channels INTEGER,"
    " status INTEGER, error TEXT);"
    "CREATE TABLE answers ("
    " image_id INTEGER NOT NULL REFERENCES images(id), position INTEGER NOT NULL,"
    " res_index INTEGER NOT NULL, res_prob REAL,"
    " PRIMARY KEY (image_id, position)) WITHOUT ROWID;"
    "CREATE TABLE features ("
    " image_id INTEGER PRIMARY KEY REFERENCES images(id), feature BLOB NOT NULL);",
};

// Written into the meta table and checked first by read_answers.
const char* kKind = "qvx_eval answers";

// The input root as an absolute path, so that a check from another working
// directory finds the images; "" stays "".
std::string absolute_root(const std::string& root)
{
    std::error_code ec;
    // If the path cannot be made absolute, the root is kept as given.
    const fs::path p = root.empty() ? fs::path() : fs::absolute(root, ec);
    return ec ? root : p.lexically_normal().string();
}

}  // namespace

void write_answers(const Recording& rec, const std::string& path)
{
    // Everything is written to the temporary path; the real path is touched only by the commit at
    // the end.
    qvx::driver::PendingFile file(path, "the answers file");
    const std::string& tmpl = file.temp_path();
    {
        {
            // The Database lives in its own scope, so it is closed before the file is committed.
            sql::Database db(tmpl, sql::Database::Mode::read_write);
            sql::migrate(db, kSchemaSteps);
            sql::Transaction t(db);
            const auto& m = rec.machine;
            const auto& s = rec.library.settings;
            const std::pair<const char*, std::string> meta[] = {
                {"kind", kKind},
                {"tool_version", rec.tool_version},
                {"date", rec.date},
                {"machine_cpu", m.cpu_model},
                {"machine_cores", std::to_string(m.cores)},
                {"machine_kernel", m.kernel},
                {"machine_host", m.host},
                {"library_path", rec.library.path},
                {"library_sha256", rec.library.sha256},
                {"library_version", rec.library.version},
                {"init_mode", std::to_string(s.mode)},
                {"init_gpuid", std::to_string(s.gpuid)},
                {"init_engine", std::to_string(s.engine)},
                {"init_max_batch", std::to_string(s.max_batch)},
                {"init_serialize_file", s.engine_file},
                {"input_root", absolute_root(rec.root)},
                {"input_source", rec.source},
                {"call", rec.call},
                {"batch", std::to_string(rec.batch)},
                {"planned", std::to_string(rec.planned)},
                {"stopped", rec.stopped},
            };
            // Numbers are stored as decimal text and read back with std::stoi.
            for (const auto& kv : meta) sql::set_meta(db, kv.first, kv.second);

            sql::Statement image = db.prepare(
                "INSERT INTO images (id, file, file_sha256, pixels_sha256, width, height, channels, status, error)"
                " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
            sql::Statement answer = db.prepare("INSERT INTO answers VALUES (?1, ?2, ?3, ?4)");
            sql::Statement feature = db.prepare("INSERT INTO features VALUES (?1, ?2)");
            // An image's id is its position in rec.images, so ids run 0..n-1 in recorded order.
            for (size_t id = 0; id < rec.images.size(); ++id) {
                const ImageAnswers& a = rec.images[id];
                const bool analysed = a.status.has_value();
                image.bind(1, static_cast<int64_t>(id)).bind(2, a.file);
                if (analysed) {
                    image.bind_blob(3, a.file_sha.data(), a.file_sha.size()).bind_blob(4, a.pixels_sha.data(), 32);
                    image.bind(5, a.width).bind(6, a.height).bind(7, a.channels).bind(8, *a.status).bind_null(9);
                } else {
                    // Columns 3 to 8 are NULL for an image that was not analysed, and read_answers
                    // takes a NULL status to mean just that.
                    for (int col = 3; col <= 8; ++col) image.bind_null(col);
                    image.bind(9, a.error);
                }
                image.run();
                if (!analysed) continue;
                for (int pos = 0; pos < QVX_ATTRI_INDEX_SIZE; ++pos) {
                    answer.bind(1, static_cast<int64_t>(id)).bind(2, pos).bind(3, a.answers[pos].res_index);
                    answer.bind(4, static_cast<double>(a.answers[pos].res_prob)).run();  // NaN is stored as NULL
                }
                // The floats are stored as their raw bytes, QVF_FEATURE_SIZE times 4, in
                // little-endian order, which the #error above requires.
                feature.bind(1, static_cast<int64_t>(id)).bind_blob(2, a.feature.data(), a.feature.size() * sizeof(float));
                feature.run();
            }
            t.commit();
        }
    }
    file.commit(false);
}

Recording read_answers(const std::string& path)
{
    struct stat st;
    // A missing path or a folder gets its own message before SQLite is asked to open it.
    if (stat(path.c_str(), &st) != 0) throw AnswersFileError(path + ": cannot open the answers file: " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw AnswersFileError(path + ": not a regular file");
    try {
        sql::Database db(path, sql::Database::Mode::read_only);
        // The kind first: another tool's store (a results database) is not
        // a newer answers file.
        const int version = sql::schema_version(db);
        if (version == 0 || sql::meta_value(db, "kind") != std::optional<std::string>(kKind))
            throw AnswersFileError(path + ": not an answers file (no meta table of kind '" + std::string(kKind) + "')");
        if (version > kAnswersSchemaVersion)
            throw AnswersFileError(path + ": schema_version " + std::to_string(version) +
                                   " is newer than this qvx_eval reads (" + std::to_string(kAnswersSchemaVersion) +
                                   "); use a later release");
        Recording rec;
        const auto meta = [&](const char* key) { return sql::meta_value(db, key).value_or(""); };
        // A missing key reads as "", which stoi rejects. stoi also accepts a number followed by
        // other text, so "12abc" reads as 12.
        const auto number = [&](const char* key) {
            const std::string v = meta(key);
            try {
                return std::stoi(v);
            } catch (...) {
                throw AnswersFileError(path + ": meta " + key + " is not a number: '" + v + "'");
            }
        };
        rec.tool_version = meta("tool_version");
        rec.date = meta("date");
        rec.machine.cpu_model = meta("machine_cpu");
        rec.machine.cores = static_cast<unsigned>(number("machine_cores"));
        rec.machine.kernel = meta("machine_kernel");
        rec.machine.host = meta("machine_host");
        rec.library.path = meta("library_path");
        rec.library.sha256 = meta("library_sha256");
        rec.library.version = meta("library_version");
        rec.library.settings.mode = number("init_mode");
        rec.library.settings.gpuid = number("init_gpuid");
        rec.library.settings.engine = number("init_engine");
        rec.library.settings.max_batch = number("init_max_batch");
        rec.library.settings.engine_file = meta("init_serialize_file");
        rec.root = meta("input_root");
        rec.source = meta("input_source");
        rec.call = meta("call");
        rec.batch = number("batch");
        rec.planned = number("planned");
        rec.stopped = meta("stopped");

        sql::Statement images = db.prepare(
            "SELECT id, file, file_sha256, pixels_sha256, width, height, channels, status, error FROM images ORDER BY id");
        std::vector<int64_t> ids;
        while (images.step()) {
            ImageAnswers a;
            ids.push_back(images.int64(0));
            a.file = images.text(1);
            // record writes names relative to its folder, never climbing
            // out: compare --against must not be led to read other files.
            const fs::path name(a.file);
            // After normalising, "a/../b.jpg" becomes "b.jpg" and passes, while "a/../../x.jpg"
            // becomes "../x.jpg" and is refused.
            if (a.file.empty() || name.is_absolute() || *name.lexically_normal().begin() == "..")
                throw AnswersFileError(path + ": image '" + qvx::driver::printable(a.file, 120) + "' is not a name inside the recorded folder");
            // A non-NULL status marks an analysed image. Its two hashes must be exactly 32 bytes
            // each before they are copied into the fixed arrays.
            if (!images.is_null(7)) {
                const std::vector<uint8_t> fsha = images.blob(2), psha = images.blob(3);
                if (fsha.size() != 32 || psha.size() != 32)
                    throw AnswersFileError(path + ": image '" + a.file + "': a SHA-256 is not 32 bytes");
                std::copy(fsha.begin(), fsha.end(), a.file_sha.begin());
                std::copy(psha.begin(), psha.end(), a.pixels_sha.begin());
                a.width = images.integer(4);
                a.height = images.integer(5);
                a.channels = images.integer(6);
                a.status = images.integer(7);
            } else {
                a.error = images.text(8);
            }
            rec.images.push_back(std::move(a));
        }
        std::vector<size_t> at_id;  // position in rec.images by id, for the joins below
        for (size_t k = 0; k < ids.size(); ++k) {
            // Ids are limited to 0..100000000, so the lookup table below has at most 100000001
            // entries.
            if (ids[k] < 0 || ids[k] > 100000000) throw AnswersFileError(path + ": image id " + std::to_string(ids[k]) + " out of range");
            // Gaps between ids stay SIZE_MAX, which image_of treats as "no such image".
            if (at_id.size() <= static_cast<size_t>(ids[k])) at_id.resize(static_cast<size_t>(ids[k]) + 1, SIZE_MAX);
            at_id[static_cast<size_t>(ids[k])] = k;
        }
        // Answer and feature rows are joined to images through this lookup; a row naming an id
        // with no image is refused.
        const auto image_of = [&](int64_t id) -> ImageAnswers& {
            if (id < 0 || static_cast<size_t>(id) >= at_id.size() || at_id[static_cast<size_t>(id)] == SIZE_MAX)
                throw AnswersFileError(path + ": a row refers to image id " + std::to_string(id) + ", which is not there");
            return rec.images[at_id[static_cast<size_t>(id)]];
        };

        std::vector<int> answered(rec.images.size(), 0);
        sql::Statement answers = db.prepare("SELECT image_id, position, res_index, res_prob FROM answers");
        while (answers.step()) {
            ImageAnswers& a = image_of(answers.int64(0));
            const int pos = answers.integer(1);
            // Checked before indexing the fixed-size answers array.
            if (pos < 0 || pos >= QVX_ATTRI_INDEX_SIZE)
                throw AnswersFileError(path + ": image '" + a.file + "': answer position " + std::to_string(pos) + " out of range");
            a.answers[pos].res_index = answers.integer(2);
            a.answers[pos].res_prob = answers.is_null(3) ? std::numeric_limits<float>::quiet_NaN()
                                                         : static_cast<float>(answers.real(3));
            // The image's slot is its distance from the start of rec.images, so the count lines up
            // with rec.images by index.
            ++answered[&a - rec.images.data()];
        }
        sql::Statement features = db.prepare("SELECT image_id, feature FROM features");
        while (features.step()) {
            ImageAnswers& a = image_of(features.int64(0));
            size_t size = 0;
            const void* data = features.blob_data(1, size);
            // The blob must hold exactly QVF_FEATURE_SIZE floats, so its byte size is compared
            // before copying.
            if (size != QVF_FEATURE_SIZE * sizeof(float))
                throw AnswersFileError(path + ": image '" + a.file + "': feature blob of " + std::to_string(size) +
                                       " bytes, not " + std::to_string(QVF_FEATURE_SIZE * sizeof(float)));
            a.feature.resize(QVF_FEATURE_SIZE);
            std::memcpy(a.feature.data(), data, size);
        }
        for (size_t k = 0; k < rec.images.size(); ++k) {
            const ImageAnswers& a = rec.images[k];
            if (!a.status) continue;
            // Only analysed images are checked: each needs as many answer rows as there are
            // positions, and a feature.
            if (answered[k] != QVX_ATTRI_INDEX_SIZE || a.feature.empty())
                throw AnswersFileError(path + ": image '" + a.file + "': " + std::to_string(answered[k]) + " of " +
                                       std::to_string(QVX_ATTRI_INDEX_SIZE) + " answers" +
                                       (a.feature.empty() ? " and no feature" : ""));
        }
        return rec;
    } catch (const qvx::driver::Error& e) {
        // Driver errors from SQLite, such as a file that is not a database, leave as
        // AnswersFileError, so callers catch one type.
        throw AnswersFileError(e.what());
    }
}

}  // namespace qvx_eval
