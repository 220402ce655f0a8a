/*
 * Three recursive walks over JSON schemas serve one round trip: nullable_optionals lets optional
 * members be null, mark_strict then requires every property, and omit_optional_nulls strips the
 * nulls out of the arguments that come back. The order matters, because nullable_optionals finds
 * the optional members through `required` and mark_strict overwrites that list. The stripping walk
 * reads the same list, so it needs the schema from before both rewrites.
 */
#include "chat/agent/schema.h"

#include <set>
#include <string>

namespace quorvelle::chat::agent::schema {
namespace {

using nlohmann::json;

// A missing or non-array `required` gives an empty set, so every property then counts as optional.
std::set<std::string> required_of(const json& schema) {
    std::set<std::string> names;
    if (schema.contains("required") && schema["required"].is_array()) {
        for (const auto& name : schema["required"]) {
            if (name.is_string()) names.insert(name.get<std::string>());
        }
    }
    return names;
}

// A oneOf whose every alternative is {"required": [...]}: "exactly one of these".
bool is_exactly_one_of(const json& one_of) {
    // An empty list would pass the loop below unchecked and be taken for a match.
    if (!one_of.is_array() || one_of.empty()) return false;
    for (const auto& alternative : one_of) {
        if (!alternative.is_object() || alternative.size() != 1 || !alternative.contains("required") ||
            !alternative["required"].is_array())
            return false;
    }
    return true;
}

}  // namespace

void nullable_optionals(json& schema) {
    if (!schema.is_object()) return;
    schema.erase("minProperties");
    schema.erase("maxProperties");
    bool has_properties = schema.contains("properties") && schema["properties"].is_object();
    // Once mark_strict makes every property present, alternatives such as {"required": ["a"]} and
    // {"required": ["b"]} would both match, and oneOf would reject every call.
    if (has_properties && schema.contains("oneOf") && is_exactly_one_of(schema["oneOf"])) schema.erase("oneOf");
    auto required = required_of(schema);
    if (has_properties) {
        for (auto& [name, member] : schema["properties"].items()) {
            nullable_optionals(member);
            // Wrapped after its own walk: {"type": "string"} becomes {"anyOf": [{"type":
            // "string"}, {"type": "null"}]}. A second pass over the same schema would wrap it
            // again.
            if (!required.contains(name)) member = json{{"anyOf", json::array({member, {{"type", "null"}}})}};
        }
    }
    if (schema.contains("items")) nullable_optionals(schema["items"]);
    for (const char* key : {"anyOf", "oneOf", "allOf"}) {
        if (schema.contains(key) && schema[key].is_array()) {
            for (auto& element : schema[key]) nullable_optionals(element);
        }
    }
    if (schema.contains("$defs") && schema["$defs"].is_object()) {
        for (auto& [name, member] : schema["$defs"].items()) nullable_optionals(member);
    }
}

void omit_optional_nulls(const json& schema, json& arguments) {
    if (!schema.is_object()) return;
    if (arguments.is_object() && schema.contains("properties") && schema["properties"].is_object()) {
        auto required = required_of(schema);
        for (const auto& [name, member] : schema["properties"].items()) {
            // Checked first because operator[] would insert a null for an absent name.
            if (!arguments.contains(name)) continue;
            // With only "a" required, {"a": null, "b": null} becomes {"a": null}.
            if (!required.contains(name) && arguments[name].is_null()) {
                arguments.erase(name);
            } else {
                omit_optional_nulls(member, arguments[name]);
            }
        }
    }
    if (arguments.is_array() && schema.contains("items")) {
        for (auto& element : arguments) omit_optional_nulls(schema["items"], element);
    }
    // No alternative is matched first: each one is applied to the same arguments in turn.
    for (const char* key : {"anyOf", "oneOf", "allOf"}) {
        if (schema.contains(key) && schema[key].is_array()) {
            for (const auto& element : schema[key]) omit_optional_nulls(element, arguments);
        }
    }
}

void mark_strict(json& schema) {
    // Lets the anyOf, oneOf and allOf lists be passed in whole below.
    if (schema.is_array()) {
        for (auto& element : schema) mark_strict(element);
        return;
    }
    if (!schema.is_object()) return;
    if (schema.contains("properties") && schema["properties"].is_object()) {
        json all = json::array();
        for (const auto& [name, member] : schema["properties"].items()) all.push_back(name);
        schema["required"] = all;
        // A value the schema already sets is kept.
        if (!schema.contains("additionalProperties")) schema["additionalProperties"] = false;
        for (auto& [name, member] : schema["properties"].items()) mark_strict(member);
    }
    if (schema.contains("items")) mark_strict(schema["items"]);
    for (const char* key : {"anyOf", "oneOf", "allOf"}) {
        if (schema.contains(key)) mark_strict(schema[key]);
    }
    if (schema.contains("$defs") && schema["$defs"].is_object()) {
        for (auto& [name, member] : schema["$defs"].items()) mark_strict(member);
    }
}

}  // namespace quorvelle::chat::agent::schema
