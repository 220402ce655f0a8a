#pragma once
// How a refused value is shown inside the readers' "invalid type: ..." and
// "invalid value: ..." messages.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace quorvelle::json {

// "string \"a\\tb\"": the text in double quotes with \" \\ \t \n \r escaped and other
// control characters as \u{1b}.
std::string describe_string(std::string_view text);
// "floating point `1920.0`", the number in the writer's form.
std::string describe_float(double value);
std::string describe_integer(std::uint64_t value);
std::string describe_integer(std::int64_t value);
// "null", "boolean `true`", "integer `5`", "sequence", "map", ...
std::string describe(const nlohmann::json& value);

// "invalid length 3, expected struct Zoom with 7 elements": a record's array form that
// ends after `found` values, the record named `record` (its readers' name) having `count`
// fields.
std::string invalid_length(std::size_t found, std::string_view record, std::size_t count);
// "invalid length 9, expected fewer elements in array": a record's array form with more
// values (`found`) than the record has fields.
std::string too_many_elements(std::size_t found);

}  // namespace quorvelle::json
