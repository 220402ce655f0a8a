#pragma once
// How a refused value is shown inside the readers' "invalid type: ..." and
// "invalid value: ..." messages.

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

}  // namespace quorvelle::json
