/*
 * Reads a non-negative integer whether the JSON value stores it unsigned or signed; unsigned goes
 * first so that values above INT64_MAX survive.
 */
#include "json/number.h"

namespace quorvelle::json {

std::optional<std::uint64_t> whole_number(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        std::int64_t signed_value = value.get<std::int64_t>();
        if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
    }
    return std::nullopt;
}

}  // namespace quorvelle::json
