// Loading a libquorvix.so by path and calling it through its five calls.
//
// Every library is opened with dlopen(RTLD_NOW | RTLD_LOCAL): all its symbols
// are bound at load time (a missing one fails the load, not a later call) and
// none of them is visible to libraries loaded after it, so two builds of the
// library can live in one process side by side.
//
// The dynamic loader maps a file only once per process: opening the same
// file again (by any path) would hand back the same copy, with its global
// state shared. So a file that is already open is copied to a private
// temporary file first, and the copy is loaded; that copy is removed from the
// file system as soon as it is mapped. Two Library objects therefore never
// share code or state.
//
// A loaded library is never unloaded (no dlclose): a delivered library may
// leave threads of its own running, and unmapping its code under them would
// crash the process. Its memory is given back when the process ends.
#ifndef QVX_DRIVER_LIBRARY_H
#define QVX_DRIVER_LIBRARY_H

#include <memory>
#include <string>

#include "quorvix.h"
#include "zt_common.h"

namespace qvx::driver {

// The five calls of libquorvix.so.
struct Calls {
    const char* (*get_version)(void) = nullptr;
    int (*init)(void** handle, qvx_param param) = nullptr;
    int (*process)(void* handle, zt_img img, qvx_analysis_result* result) = nullptr;
    int (*batch)(void* handle, zt_img* imgs, int count, qvx_analysis_result* results) = nullptr;
    void (*release)(void** handle) = nullptr;
};

class Library {
public:
    // File name and SONAME of the library.
    static constexpr const char* kSoname = "libquorvix.so";

    // Loads the library in the file at path. The path must name a regular
    // file (checked before anything opens it, so a FIFO cannot block).
    // Throws Error naming the path and the reason: not a regular file, the
    // loader's own message, or the first of the five calls it lacks.
    static std::unique_ptr<Library> open(const std::string& path);

    // Loads the library qvx_test would load: the first "libquorvix.so" in
    // the directories the dynamic loader searches for this program, that
    // is LD_LIBRARY_PATH first, then the program's RUNPATH (the build's
    // lib/ directory, <bin>/../lib), then the system's directories; failing
    // those, what the loader's cache finds. Throws Error as open() does.
    static std::unique_ptr<Library> open_default();

    // The file open_default() would load, found without loading it; "" when
    // only the loader's cache could tell.
    static std::string find_default();

    // open(path), or open_default() when path is empty.
    static std::unique_ptr<Library> open_or_default(const std::string& path)
    {
        return path.empty() ? open_default() : open(path);
    }

    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library();

    // The path the library was asked for (for open_default, the file the
    // loader found).
    const std::string& path() const { return path_; }
    // True when a private copy of the file was loaded (see above).
    bool private_copy() const { return private_copy_; }
    const Calls& calls() const { return calls_; }
    // The library's version text; "(null)" when it returns null (a broken
    // promise shown as such, as conform shows it, never as a blank).
    std::string version() const;

private:
    Library() = default;
    static std::unique_ptr<Library> load(const std::string& shown, const std::string& file, bool copy);

    std::string path_;
    bool private_copy_ = false;
    void* dl_ = nullptr;
    Calls calls_;
};

// Settings handed to qvx_init. Defaults are those of qvx_test.
struct InitSettings {
    int mode = QVX_MODE_DEFAULT;
    int gpuid = 0;
    int engine = QVX_ENGINE_DEFAULT;
    int max_batch = 20;
    std::string engine_file = "QVX";  // param.serialize_file
};

// One handle of a library: created by init(), released by release() or on
// destruction. Move-only. The library must outlive the handle.
class Handle {
public:
    Handle() = default;
    Handle(Handle&& other) noexcept;
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { release(); }

    // Calls qvx_init with settings; returns its status. On success (0) the
    // handle is held; on failure none is, whatever the library left behind.
    // The engine-file text stays alive as long as the handle, in case a
    // library keeps the pointer instead of copying it.
    int init(const Library& lib, const InitSettings& settings);
    void release();

    void* get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    const Calls* calls_ = nullptr;
    void* handle_ = nullptr;
    std::unique_ptr<std::string> engine_file_;
};

}  // namespace qvx::driver

#endif  // QVX_DRIVER_LIBRARY_H
