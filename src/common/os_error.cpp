#include "common/os_error.h"

#include <cstring>

namespace quorvelle {

std::string os_error(int error_number) {
    char buffer[256];
    // The GNU strerror_r returns a pointer that may or may not be `buffer`.
    const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace quorvelle
