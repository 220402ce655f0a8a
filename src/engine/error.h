#pragma once
// One way to turn any failure into the sentence that travels to the API. Failures from
// the operating system read as the system's description followed by
// " (os error N)", so a user (or a bug report) sees the exact errno.

#include <exception>
#include <string>
#include <system_error>

#include "common/os_error.h"

namespace quorvelle::engine {

// A message that is already a sentence, returned unchanged.
std::string err(const std::string& message);

// A file or process I/O failure: "No such file or directory (os error 2)". Error codes
// of other categories read as their own message.
std::string err(const std::error_code& error);

// A library exception caught at the edge (JSON reading or writing, std::filesystem):
// its what() text, or the OS form for filesystem and system errors.
std::string err(const std::exception& error);

}  // namespace quorvelle::engine
