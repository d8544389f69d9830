#include "library.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "error.h"
#include "temp_dir.h"

namespace qvx::driver {

namespace {

namespace fs = std::filesystem;

// Files loaded so far, by device and inode: the loader would share them.
std::mutex g_loaded_mutex;
std::vector<std::pair<dev_t, ino_t>> g_loaded;

bool already_loaded(const struct stat& st)
{
    std::lock_guard<std::mutex> lock(g_loaded_mutex);
    for (const auto& id : g_loaded)
        if (id.first == st.st_dev && id.second == st.st_ino) return true;
    return false;
}

void remember_loaded(const std::string& file)
{
    struct stat st;
    if (stat(file.c_str(), &st) != 0) return;
    std::lock_guard<std::mutex> lock(g_loaded_mutex);
    g_loaded.emplace_back(st.st_dev, st.st_ino);
}

// The loader's last message on one line.
std::string loader_message()
{
    const char* e = dlerror();
    std::string text = e != nullptr ? e : "unknown loader error";
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

// Refuses anything but a regular file before the loader opens it.
struct stat regular_file(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        throw Error("cannot load library " + path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw Error("cannot load library " + path + ": not a regular file");
    return st;
}

// A private copy of file in a fresh temporary directory; removed with the
// directory when it goes out of scope.
class TempCopy {
public:
    explicit TempCopy(const std::string& file) : dir_("qvx-lib", "a private copy of " + file)
    {
        copy_ = (dir_.path() / fs::path(file).filename()).string();
        std::error_code ec;
        fs::copy_file(file, copy_, ec);
        if (ec) throw Error("cannot load library " + file + ": cannot make a private copy: " + ec.message());
    }
    const std::string& path() const { return copy_; }

private:
    TempDir dir_;
    std::string copy_;
};

// The loader treats a name without '/' as a name to search for; a path the
// user typed means a file, so it gets an explicit directory.
std::string as_file_path(const std::string& path)
{
    return path.find('/') == std::string::npos ? "./" + path : path;
}

template <typename F>
void resolve(void* dl, const char* name, F*& out, const std::string& shown)
{
    dlerror();
    out = reinterpret_cast<F*>(dlsym(dl, name));
    if (out == nullptr) throw Error("library " + shown + " lacks the call " + name);
}

}  // namespace

std::unique_ptr<Library> Library::load(const std::string& shown, const std::string& file, bool copy)
{
    std::unique_ptr<TempCopy> temp;
    if (copy) temp = std::make_unique<TempCopy>(file);
    const std::string& target = temp ? temp->path() : file;

    void* dl = dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (dl == nullptr) throw Error("cannot load library " + shown + ": " + loader_message());
    if (!temp) remember_loaded(file);

    std::unique_ptr<Library> lib(new Library());
    lib->path_ = shown;
    lib->private_copy_ = copy;
    lib->dl_ = dl;
    resolve(dl, "qvx_get_version", lib->calls_.get_version, shown);
    resolve(dl, "qvx_init", lib->calls_.init, shown);
    resolve(dl, "qvx_process", lib->calls_.process, shown);
    resolve(dl, "qvx_batch", lib->calls_.batch, shown);
    resolve(dl, "qvx_release", lib->calls_.release, shown);
    return lib;
}

std::unique_ptr<Library> Library::open(const std::string& path)
{
    const std::string file = as_file_path(path);
    const struct stat st = regular_file(file);
    return load(path, file, already_loaded(st));
}

namespace {

// The directories the dynamic loader searches for a library this program
// loads by name: LD_LIBRARY_PATH, the program's RUNPATH (with $ORIGIN
// expanded), then the system's directories. Asked of the loader for the
// program itself rather than left to dlopen, because dlopen takes the
// RUNPATH of its caller, and a library that wraps dlopen (a sanitizer's
// runtime does) would hide the program's.
std::vector<std::string> search_directories()
{
    std::vector<std::string> dirs;
    void* self = dlopen(nullptr, RTLD_NOW);
    if (self == nullptr) return dirs;
    Dl_serinfo size;
    if (dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
        std::vector<std::max_align_t> buffer(size.dls_size / sizeof(std::max_align_t) + 1);
        auto* info = reinterpret_cast<Dl_serinfo*>(buffer.data());
        *info = size;
        if (dlinfo(self, RTLD_DI_SERINFOSIZE, info) == 0 && dlinfo(self, RTLD_DI_SERINFO, info) == 0)
            for (unsigned i = 0; i < info->dls_cnt; ++i) dirs.emplace_back(info->dls_serpath[i].dls_name);
    }
    dlclose(self);
    return dirs;
}

}  // namespace

std::string Library::find_default()
{
    for (const std::string& dir : search_directories()) {
        const std::string file = (fs::path(dir.empty() ? "." : dir) / kSoname).lexically_normal().string();
        struct stat st;
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return file;
    }
    return "";
}

std::unique_ptr<Library> Library::open_default()
{
    const std::string found = find_default();
    if (!found.empty()) {
        struct stat st;
        if (stat(found.c_str(), &st) == 0) return load(found, found, already_loaded(st));
    }
    // Not in any of them: the loader's cache of system libraries may know it.
    void* dl = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    if (dl == nullptr) throw Error(std::string("cannot load library ") + kSoname + ": " + loader_message());
    struct link_map* map = nullptr;
    if (dlinfo(dl, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr || *map->l_name == '\0')
        throw Error(std::string("cannot load library ") + kSoname + ": the loader does not say which file it mapped");
    const std::string file = map->l_name;
    const struct stat st = regular_file(file);
    return load(file, file, already_loaded(st));
}

Library::~Library() = default;

std::string Library::version() const
{
    const char* v = calls_.get_version();
    return v != nullptr ? v : "(null)";
}

Handle::Handle(Handle&& other) noexcept
    : calls_(other.calls_), handle_(std::exchange(other.handle_, nullptr)), engine_file_(std::move(other.engine_file_))
{
}

Handle& Handle::operator=(Handle&& other) noexcept
{
    if (this != &other) {
        release();
        calls_ = other.calls_;
        handle_ = std::exchange(other.handle_, nullptr);
        engine_file_ = std::move(other.engine_file_);
    }
    return *this;
}

int Handle::init(const Library& lib, const InitSettings& settings)
{
    release();
    calls_ = &lib.calls();
    engine_file_ = std::make_unique<std::string>(settings.engine_file);
    qvx_param param;
    param.mode = settings.mode;
    param.gpuid = settings.gpuid;
    param.engine = settings.engine;
    param.max_batch = settings.max_batch;
    param.serialize_file = engine_file_->data();
    void* h = nullptr;
    const int status = calls_->init(&h, param);
    if (status == QVX_OK) handle_ = h;
    return status;
}

void Handle::release()
{
    if (handle_ != nullptr) calls_->release(&handle_);
    handle_ = nullptr;
}

}  // namespace qvx::driver
