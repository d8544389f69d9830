/*
 * Checks a run's output paths before any work starts and writes each output through a temporary
 * file that is renamed into place. refuse_outputs identifies every input once, then for each
 * requested output asks unusable for a reason, compares its Identity with the inputs and with the
 * outputs already accepted, and stops at the first refusal. PendingFile makes its temporary file
 * in the target's own directory, so the final rename never crosses file systems; commit sets its
 * mode, flushes it and renames it, and otherwise the destructor unlinks it. write_whole joins the
 * two for writers that fill a stream.
 */
#include "output.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "error.h"

namespace qvx::driver {

namespace fs = std::filesystem;

namespace {

// What a path names, for telling whether two paths are one file: device and
// inode where it exists, else its canonical path.
struct Identity {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string canonical;
};

// stat follows symbolic links, so a link and its target get the same device and inode.
Identity identify(const std::string& path)
{
    Identity id;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        return id;
    }
    std::error_code ec;
    // weakly_canonical resolves links in the part of the path that exists and normalises the rest,
    // so "out/../a.json" and "a.json" compare equal before either exists.
    const fs::path full = fs::weakly_canonical(fs::absolute(path, ec), ec);
    id.canonical = ec ? fs::absolute(path).lexically_normal().string() : full.string();
    return id;
}

// A path that exists and one that does not never name one file.
bool same_file(const Identity& a, const Identity& b)
{
    if (a.exists != b.exists) return false;
    if (a.exists) return a.dev == b.dev && a.ino == b.ino;
    return a.canonical == b.canonical;
}

// Called only for a mode that is not a regular file, so the last return covers any remaining type.
const char* kind_of(mode_t mode)
{
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// The file a write to path replaces: the target of a symbolic link, else
// path itself.
std::string write_target(const std::string& path)
{
    struct stat st;
    // canonical follows every link in a chain; when it fails, the path itself is returned.
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const fs::path target = fs::canonical(path, ec);
        if (!ec) return target.string();
    }
    return path;
}

std::string directory_of(const std::string& path)
{
    const fs::path dir = fs::path(path).parent_path();
    return dir.empty() ? "." : dir.string();
}

// Why path cannot be written, or "".
std::string unusable(const std::string& path)
{
    struct stat st;
    // A dangling link is told apart first: lstat sees the link but stat cannot reach a target.
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0)
        return "a symbolic link to nothing";
    const std::string target = write_target(path);
    // ENOENT means the file will be created, so the directory checks follow; any other stat error
    // is reported as it is.
    if (stat(target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return std::string("is ") + kind_of(st.st_mode) + ", not a regular file";
        if (access(target.c_str(), W_OK) != 0) return std::string("cannot be written: ") + std::strerror(errno);
    } else if (errno != ENOENT) {
        return std::strerror(errno);
    }
    const std::string dir = directory_of(target);
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "no directory " + dir + " (none is created)";
    // Write and search rights on the directory are needed both to create the temporary file and to
    // rename it.
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        return "cannot create a file in " + dir + ": " + std::strerror(errno);
    return "";
}

}  // namespace

std::string refuse_outputs(const std::vector<NamedPath>& outputs, const std::vector<NamedPath>& inputs)
{
    std::vector<Identity> input_ids;
    input_ids.reserve(inputs.size());
    for (const NamedPath& in : inputs) input_ids.push_back(identify(in.path));
    // Holds pointers into outputs, valid only for this call, so a duplicate can name the earlier
    // option.
    std::vector<std::pair<const NamedPath*, Identity>> seen;
    for (const NamedPath& out : outputs) {
        if (out.path.empty()) continue;
        const std::string head = out.what + " " + out.path + ": ";
        const std::string why = unusable(out.path);
        if (!why.empty()) return head + why;
        const Identity id = identify(out.path);
        for (size_t k = 0; k < inputs.size(); ++k)
            if (same_file(id, input_ids[k]))
                return head + "is an input of the run (" + inputs[k].what + " " + inputs[k].path +
                       "); refusing to overwrite it";
        // With "--json x" and "--csv x", the second is refused as also the output of "--json".
        for (const auto& [other, other_id] : seen)
            if (same_file(id, other_id)) return head + "is also the output of " + other->what;
        seen.emplace_back(&out, id);
    }
    return "";
}

bool same_file(const std::string& a, const std::string& b) { return same_file(identify(a), identify(b)); }

PendingFile::PendingFile(const std::string& path, const std::string& what)
    : target_(write_target(path)), what_(what)
{
    // The extension stays last, for a writer (gnuplot) that picks its format
    // by it.
    const fs::path target(target_);
    const std::string ext = target.extension().string();
    // For "/r/plot.svg" the template is "/r/.plot.XXXXXX.svg"; the suffix length of 4 tells
    // mkstemps to replace the six X's before ".svg".
    std::string tmpl = (fs::path(directory_of(target_)) / ("." + target.stem().string() + ".XXXXXX" + ext)).string();
    const int fd = mkstemps(tmpl.data(), static_cast<int>(ext.size()));
    if (fd < 0) throw Error("cannot write " + what + " file " + path + ": " + std::strerror(errno));
    // Writers reopen the file by its name, so the descriptor is not kept.
    close(fd);
    temp_ = tmpl;
}

PendingFile::~PendingFile()
{
    if (!committed_) unlink(temp_.c_str());
}

void PendingFile::commit(bool allow_empty)
{
    const std::string fail = "cannot write " + what_ + " file " + target_ + ": ";
    struct stat st;
    if (stat(temp_.c_str(), &st) != 0) throw Error(fail + std::strerror(errno));
    if (st.st_size == 0 && !allow_empty) throw Error(fail + "nothing was written");
    mode_t mode;
    struct stat old;
    if (stat(target_.c_str(), &old) == 0) {
        // An existing target keeps all its permission bits, including setuid, setgid and sticky.
        mode = old.st_mode & 07777;
    } else {
        // umask can only be read by setting it, so it is set to 0 and restored at once; with umask
        // 022 the mode is 0644.
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    const int fd = open(temp_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw Error(fail + std::strerror(errno));
    // mkstemps creates the file as 0600, so fchmod is needed; fsync runs only when fchmod
    // succeeds, so the data is on disk before the rename makes it visible.
    const bool synced = fchmod(fd, mode) == 0 && fsync(fd) == 0;
    // Saved before close, which may change errno.
    const int sync_errno = errno;
    close(fd);
    if (!synced) throw Error(fail + std::strerror(sync_errno));
    if (rename(temp_.c_str(), target_.c_str()) != 0) throw Error(fail + std::strerror(errno));
    committed_ = true;
}

void write_whole(const std::string& path, const std::string& what, const std::function<void(std::ostream&)>& fill)
{
    PendingFile file(path, what);
    std::ofstream out(file.temp_path(), std::ios::binary | std::ios::trunc);
    fill(out);
    out.close();
    // Checked after close, which flushes the buffer, so a failed final write is caught; if fill
    // throws, the PendingFile destructor removes the temporary file.
    if (!out) throw Error("cannot write " + what + " file " + path + ": the write failed (is the disk full?)");
    file.commit();
}

std::string printable(const std::string& text, size_t most)
{
    std::string out;
    for (size_t i = 0; i < text.size() && i < most; ++i) {
        const unsigned char ch = static_cast<unsigned char>(text[i]);
        // Bytes of 0x80 and above pass through unchanged, so UTF-8 text survives; "a\tb" becomes
        // "a\x09b".
        if (ch < 0x20 || ch == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", ch);
            out += buf;
        } else {
            out += static_cast<char>(ch);
        }
    }
    // most counts input bytes, so the result can be longer than most.
    if (text.size() > most) out += "...";
    return out;
}

}  // namespace qvx::driver
