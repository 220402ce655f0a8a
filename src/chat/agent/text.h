#pragma once
// Character-counted cuts of UTF-8 text for the agent's bounded records and history.
// Characters are Unicode scalar values; a malformed byte counts as one character, so a
// cut never splits a character and never throws on bad input.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvelle::chat::agent::text {

// The first `count` characters of `text` (all of it when it is shorter).
std::string prefix(std::string_view text, std::size_t count);

// The number of characters of `text`.
std::size_t length(std::string_view text);

}  // namespace quorvelle::chat::agent::text
