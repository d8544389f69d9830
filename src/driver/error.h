// The one exception type of the driver library: its message is a single line
// that names what failed (a path, a call), ready to print after the tool name.
#ifndef QVX_DRIVER_ERROR_H
#define QVX_DRIVER_ERROR_H

#include <stdexcept>
#include <string>

namespace qvx::driver {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// The library under test broke its contract in a way that ends the run (it
// wrote past its results): the library's failure, not the tool's. library is
// the index of the run's library at fault, or -1.
class LibraryFault : public Error {
public:
    explicit LibraryFault(const std::string& message, int library = -1) : Error(message), library_(library) {}
    int library() const { return library_; }

private:
    int library_;
};

}  // namespace qvx::driver

#endif  // QVX_DRIVER_ERROR_H
