#pragma once
// The sentence for a failed system call, as every message of the core quotes it:
// "No such file or directory (os error 2)".

#include <string>

namespace quorvelle {

std::string os_error(int error_number);

}  // namespace quorvelle
