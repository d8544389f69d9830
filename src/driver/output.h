// The files a tool writes: checked before the run, written whole or not at
// all.
//
// Every output is written to a temporary file in its own directory and
// renamed into place once complete, so a reader (or a later run) sees either
// the older file or the new one whole, never a torn one. An output is refused
// before any work starts when it names one of the run's inputs or another
// output of the same run, when it exists and is not a regular file (a FIFO is
// never opened, so it cannot block the run), or when its directory does not
// exist or cannot be written; no directory is created.
#ifndef QVX_DRIVER_OUTPUT_H
#define QVX_DRIVER_OUTPUT_H

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace qvx::driver {

// A path the run reads or writes, with what names it on the command line
// ("--json", "--lib", "labels file line 12") for the refusal's message.
struct NamedPath {
    std::string path;
    std::string what;
};

// One line naming the first output that cannot be used (what the option
// names, the path and the reason), or "" when every output is fine. Outputs
// with an empty path are not asked for and skipped. Two paths are the same
// file when both exist and share device and inode (hard links and symbolic
// links included), or else when their canonical paths are equal.
std::string refuse_outputs(const std::vector<NamedPath>& outputs, const std::vector<NamedPath>& inputs);

// True when the two paths name one file, by the rule above.
bool same_file(const std::string& a, const std::string& b);

// Text from outside (a library, a file, a database) as one printable line:
// control bytes shown as \xNN, cut after most bytes with "..." (never cut
// with the default).
std::string printable(const std::string& text, size_t most = std::string::npos);

// JSON text (indent -1: one line) that never fails on a string that is not
// UTF-8, such as a file name from another system: its bad bytes become
// U+FFFD. Json is nlohmann's json or ordered_json.
template <typename Json>
std::string json_text(const Json& j, int indent = -1)
{
    return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// A temporary file beside path ("<dir>/.<stem>.XXXXXX<extension>", so a
// writer that goes by the extension still can), renamed onto path
// by commit(), removed by the destructor when not committed. When path is a
// symbolic link to a file, the file it points at is replaced, not the link.
class PendingFile {
public:
    // Throws Error naming what and path when the temporary file cannot be
    // made.
    PendingFile(const std::string& path, const std::string& what);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Where to write until commit().
    const std::string& temp_path() const { return temp_; }

    // Flushes the temporary file to the disk and renames it onto the path;
    // the file gets the mode a newly created file would (or the old file's
    // mode when it replaces one). Throws Error when the file is empty and
    // allow_empty is false, or the flush or rename fails.
    void commit(bool allow_empty = true);

private:
    std::string target_, what_, temp_;
    bool committed_ = false;
};

// Writes path whole through a PendingFile with what fill puts on the
// stream. Throws Error naming what and path when a write fails.
void write_whole(const std::string& path, const std::string& what, const std::function<void(std::ostream&)>& fill);

}  // namespace qvx::driver

#endif  // QVX_DRIVER_OUTPUT_H
