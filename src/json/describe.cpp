/*
 * Turns a refused JSON value into the short phrase an error message shows for it. describe() picks
 * the phrase by the stored type and hands strings and numbers to the helpers above it, while
 * arrays, objects and binary values are named by kind alone, without their contents. The functions
 * keep no state, and the last two build their sentences from counts and a name.
 */
#include "json/describe.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/write.h"

namespace quorvelle::json {

std::string describe_string(std::string_view text) {
    std::string out = "string \"";
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string describe_float(double value) {
    // NaN and infinity are named here because JSON has no notation for them, so write_number gets
    // finite values only.
    if (std::isnan(value)) return "floating point `NaN`";
    if (std::isinf(value)) return value > 0 ? "floating point `inf`" : "floating point `-inf`";
    return "floating point `" + write_number(value) + "`";
}

std::string describe_integer(std::uint64_t value) { return fmt::format("integer `{}`", value); }

std::string describe_integer(std::int64_t value) { return fmt::format("integer `{}`", value); }

std::string describe(const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null: return "null";
        case Type::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Type::number_unsigned: return describe_integer(value.get<std::uint64_t>());
        case Type::number_integer: return describe_integer(value.get<std::int64_t>());
        case Type::number_float: return describe_float(value.get<double>());
        case Type::string: return describe_string(value.get_ref<const std::string&>());
        case Type::array: return "sequence";
        case Type::object: return "map";
        case Type::binary: return "byte array";
        default: return "null";
    }
}

std::string invalid_length(std::size_t found, std::string_view record, std::size_t count) {
    return fmt::format("invalid length {}, expected {} with {} elements", found, record, count);
}

std::string too_many_elements(std::size_t found) {
    return fmt::format("invalid length {}, expected fewer elements in array", found);
}

}  // namespace quorvelle::json
