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

}  // namespace qvx::driver

#endif  // QVX_DRIVER_ERROR_H
