// A fresh private directory under the system's temporary directory, removed
// with everything in it when the object goes out of scope.
#ifndef QVX_DRIVER_TEMP_DIR_H
#define QVX_DRIVER_TEMP_DIR_H

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "error.h"

namespace qvx::driver {

class TempDir {
public:
    // prefix names the directory (prefix-XXXXXX); purpose goes into the
    // Error thrown when it cannot be made.
    TempDir(const std::string& prefix, const std::string& purpose)
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (mkdtemp(tmpl.data()) == nullptr)
            throw Error("cannot make a temporary directory for " + purpose + ": " + std::strerror(errno));
        path_ = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace qvx::driver

#endif  // QVX_DRIVER_TEMP_DIR_H
