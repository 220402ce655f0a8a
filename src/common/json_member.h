#pragma once
// Looking up one member of a JSON value that may not be an object at all: requests and
// replies from outside are read this way, without exceptions.

#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvelle {

// The value under `key`, or nullptr when `object` is not an object or has no such key.
inline const nlohmann::json* json_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A copy of the value under `key`, or null in the same cases; lookups chain through it.
inline nlohmann::json json_member_or_null(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = json_member(object, key);
    return value != nullptr ? *value : nlohmann::json();
}

}  // namespace quorvelle
