#include "engine/saved_file/drive_bound.h"

#include <cstdlib>
#include <string>

namespace quorvelle::engine {

std::chrono::milliseconds drive_bound() {
    // The tests that stop a drive's server shorten the wait; nothing sets this otherwise.
    if (const char* text = std::getenv("QUORVELLE_TEST_DRIVE_BOUND_MS")) {
        try {
            const long value = std::stol(text);
            if (value > 0) return std::chrono::milliseconds(value);
        } catch (const std::exception&) {
        }
    }
    return std::chrono::seconds(3);
}

}  // namespace quorvelle::engine
