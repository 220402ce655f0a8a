#pragma once
// Randomness from the kernel, for identifiers and secrets. There is no fallback to a
// weaker generator: without the kernel's source the process stops.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvelle {

// Fills `out` with `size` random bytes (getrandom). Aborts only when the kernel has no
// random source to give, which never happens on a kernel that runs this program.
void random_bytes(unsigned char* out, std::size_t size);

// A new version-4 UUID as lower-case hyphenated text ("3f2a…-…"), 36 characters.
std::string new_uuid();

// Whether `text` has a UUID's form: 8-4-4-4-12 hexadecimal digits with hyphens, in
// either case, or only in lower case (the form new_uuid gives) with `lower_case_only`.
bool is_uuid(std::string_view text, bool lower_case_only = false);

}  // namespace quorvelle
