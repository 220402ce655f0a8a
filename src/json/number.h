#pragma once
// Reading whole numbers out of JSON values as the API's parameters give them.

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace quorvelle::json {

// A non-negative integer JSON number (3.0 is not one, nor is -1).
std::optional<std::uint64_t> whole_number(const nlohmann::json& value);

}  // namespace quorvelle::json
