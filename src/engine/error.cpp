/*
 * Reduces failures to text; an exception that carries an error code goes through the error-code
 * overload.
 */
#include "engine/error.h"

#include <filesystem>

namespace quorvelle::engine {

std::string err(const std::string& message) { return message; }

std::string err(const std::error_code& error) {
    // On Linux both categories number errors by errno.
    if (error.category() == std::generic_category() ||
        error.category() == std::system_category()) {
        return os_error(error.value());
    }
    return error.message();
}

std::string err(const std::exception& error) {
    // Also matches std::filesystem::filesystem_error, which derives from it.
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        return err(system->code());
    }
    return error.what();
}

}  // namespace quorvelle::engine
