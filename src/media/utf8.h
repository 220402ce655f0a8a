#pragma once
// Byte strings from the outside (paths, environment values, child output) turned into
// the UTF-8 text the API carries.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvelle::media {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The first `count` Unicode scalar values of valid UTF-8 text (the whole text when it
// is shorter).
std::string first_characters(std::string_view text, std::size_t count);

}  // namespace quorvelle::media
