#pragma once
// UTF-8 text as the system counts and trims it: characters are Unicode scalar values, and
// white space is the Unicode White_Space property. Byte strings from the outside (paths,
// environment values, child output) are checked or made into such text here.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvelle::utf8 {

// Decodes the scalar value at text[pos] and advances pos past it. Gives nothing for
// malformed input (bad continuation bytes, overlong forms, surrogates, values past
// U+10FFFF, a sequence cut short); pos is then left unchanged.
std::optional<char32_t> next(std::string_view text, std::size_t& pos);

// Whether a character has the Unicode White_Space property (tab to carriage return, space,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t character);

// The number of scalar values of the text; a malformed byte counts as one character.
std::size_t length(std::string_view text);

// The text without White_Space characters at either end. Malformed bytes are never
// trimmed.
std::string_view trim(std::string_view text);

// Whether the bytes are well-formed UTF-8 throughout (no overlong forms, surrogates,
// values past U+10FFFF or sequences cut short).
bool is_valid(std::string_view bytes);

// The bytes as UTF-8, every invalid sequence replaced by U+FFFD (one for each maximal
// broken sequence).
std::string lossy(std::string_view bytes);

// The first `count` Unicode scalar values of valid UTF-8 text (the whole text when it
// is shorter).
std::string first_characters(std::string_view text, std::size_t count);

}  // namespace quorvelle::utf8
