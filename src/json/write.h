#pragma once
// The JSON text every file and answer of the core is written in. Numbers: unsigned and
// signed integers in plain decimal; doubles from their shortest round-trip digits, in
// fixed notation for decimal exponents -5..15 with ".0" on whole values (7 → "7.0",
// 1e15 → "1000000000000000.0") and scientific notation otherwise ("1e+16", "2.5e-7");
// a double that is not finite is null. Strings escape only the double quote, the
// backslash and the control characters (\b \t \n \f \r, others as \u00xx); everything
// else, "/" and U+007F included, is written as its UTF-8 bytes. A byte sequence that is
// not UTF-8 is written as U+FFFD so that the output always reads back.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace quorvelle::json {

// Compact form: no white space at all ({"a":1,"b":[true,null]}).
std::string write(const nlohmann::json& value);

// Pretty form: two-space indentation, one member or element a line, "key": value,
// empty arrays and objects as [] and {}, no line feed after the last bracket.
std::string write_pretty(const nlohmann::json& value);

// The number and string forms on their own, for writers that emit records directly.
std::string write_number(double value);
void append_number(std::string& out, double value);
void append_string(std::string& out, std::string_view text);

// The same forms written at `out`, which must have room for them: number_room bytes for a
// number, string_room(text) for a string. Each gives the end of what it wrote.
inline constexpr std::size_t number_room = 32;
constexpr std::size_t string_room(std::string_view text) { return 6 * text.size() + 2; }
char* format_number(char* out, double value);
char* format_string(char* out, std::string_view text);

}  // namespace quorvelle::json
