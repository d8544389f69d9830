// Recording what a library answers on a set of images, and the answers file
// that keeps it (SQLite; the schema is in docs/formats.md).
#ifndef QVX_EVAL_RECORD_H
#define QVX_EVAL_RECORD_H

#include <array>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "library.h"
#include "provenance.h"
#include "quorvix.h"

namespace qvx_eval {

// The answers file's schema version: a change that removes or renames a
// table or column raises it.
const int kAnswersSchemaVersion = 1;

// A file that cannot be read as an answers file (exit 2); the message is one
// line naming the file and what is wrong.
struct AnswersFileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// True for the file names of images: .jpg, .jpeg, .png, .bmp in any case.
bool image_file_name(const std::string& path);

// The images to run on: files relative to root, in order.
struct InputSet {
    std::string root;                // directory the files are relative to
    std::string source;              // what named them: "DIR" or "labels FILE"
    std::vector<std::string> files;  // relative paths with '/' separators
};

// The image files of dir (in its subdirectories too when recursive), by
// relative path, sorted byte by byte. Throws qvx::driver::Error when dir
// cannot be listed.
InputSet images_in_directory(const std::string& dir, bool recursive);

// What one image gave.
struct ImageAnswers {
    std::string file;               // relative to the input root
    qvx::driver::Sha256 file_sha{};  // of the file's bytes
    qvx::driver::Sha256 pixels_sha{};  // of the decoded 8-bit B-G-R rows
    int width = 0, height = 0, channels = 0;
    std::optional<int> status;      // what the call returned; empty: not analysed
    std::string error;              // why it was not analysed (empty otherwise)
    std::array<classify_obj_res, QVX_ATTRI_INDEX_SIZE> answers{};
    std::vector<float> feature;     // QVF_FEATURE_SIZE values when analysed
};

struct LibraryInfo {
    std::string path, sha256, version;
    qvx::driver::InitSettings settings;
};

struct Recording {
    LibraryInfo library;
    std::string tool_version;
    qvx::driver::Machine machine;
    std::string date;
    std::string root, source;   // of the InputSet
    std::string call;           // "qvx_batch" or "qvx_process"
    int batch = 0;              // images per qvx_batch call
    int planned = 0;            // images asked for
    std::vector<ImageAnswers> images;  // in the order recorded
    std::string stopped;        // where and why the run stopped early; empty when complete
};

struct RecordOptions {
    bool process = false;   // qvx_process per image instead of qvx_batch
    int batch = 20;         // images per qvx_batch call
    bool isolated = true;       // in a worker process (worker.h); false: in this one, for debugging
    double call_timeout = 120;  // seconds one library call may take in the worker; 0: no limit
    const std::atomic<int>* stop = nullptr;  // a signal number set here stops the run (worker.h)
};

// Loads lib (the default library when empty) and runs it over the inputs in
// a worker process: decodes each file as the harness does, hands the images
// to the library, and gathers the answers as each call returns. A library
// that crashes, exits, writes past its results or has a call outlast
// call_timeout ends only the worker: the images answered before it are kept
// and Recording::stopped says in one line how and where it stopped. An init
// failure also stops the run (no image analysed). Throws
// qvx::driver::Error when the library does not load.
Recording record(const std::string& lib, const InputSet& inputs, const RecordOptions& options);

// Writes the recording to path whole or not at all (a temporary file beside
// it, renamed into place). Throws qvx::driver::Error when it cannot.
void write_answers(const Recording& rec, const std::string& path);

// Reads an answers file. Throws AnswersFileError when path is not an SQLite
// database, not an answers file, of a newer schema_version, or inconsistent
// (a feature blob of the wrong size, an answer missing).
Recording read_answers(const std::string& path);

}  // namespace qvx_eval

#endif  // QVX_EVAL_RECORD_H
