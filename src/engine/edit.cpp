/*
 * Looks edits up by name in edit_table() and builds the parameter schema the agent is given.
 * apply_edit and is_edit both go through find_edit, so a name counts as an edit exactly when a
 * handler can be run for it. apply_edit passes the parameters on without consulting the schema;
 * edit_schema combines a row's text and limits separately, afresh on each call.
 */
#include "engine/edit.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace quorvelle::engine {

Result<void> apply_edit(model::Project& project, std::string_view method,
                        const nlohmann::json& params) {
    const EditMethod* edit = find_edit(method);
    if (edit == nullptr) return fail(std::string(method) + " is not an editable operation");
    return edit->handler(project, params);
}

std::span<const std::string_view> edit_methods() {
    // Built once, on the first call; the views point at the table's string literals, so the
    // returned span stays valid.
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> all;
        for (const auto& edit : edit_table()) all.push_back(edit.method);
        return all;
    }();
    return names;
}

namespace {

// A bound as JSON writes it: a whole number without a fraction ("16", not "16.0").
nlohmann::json bound(double value) {
    // Below 2^53 a whole double converts to an integer exactly: 16.0 becomes 16, -3.0 takes the
    // signed branch, and 1.5 stays a double, as would an infinity or NaN.
    if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
        if (value >= 0) return static_cast<std::uint64_t>(value);
        return static_cast<std::int64_t>(value);
    }
    return value;
}

}  // namespace

nlohmann::json edit_schema(const EditMethod& edit) {
    if (edit.params.empty()) return nullptr;
    nlohmann::json schema = nlohmann::json::parse(edit.params.begin(), edit.params.end(), nullptr, false);
    // Both are constants of the build: a row whose text does not parse, or whose limit
    // names a parameter its schema lacks, is a mistake in the table.
    if (!schema.is_object()) std::abort();
    for (const ParamLimit& limit : edit.limits) {
        const nlohmann::json::json_pointer at{std::string(limit.at)};
        // Checked before the access below, since operator[] on a non-const value would create a
        // missing member instead of reporting it.
        if (!schema.contains(at) || !schema[at].is_object()) std::abort();
        nlohmann::json& parameter = schema[at];
        switch (limit.kind) {
        case LimitKind::number:
            parameter["minimum"] = bound(limit.range.min);
            parameter["maximum"] = bound(limit.range.max);
            break;
        case LimitKind::items:
            parameter["minItems"] = bound(limit.range.min);
            parameter["maxItems"] = bound(limit.range.max);
            break;
        case LimitKind::length:
            parameter["minLength"] = bound(limit.range.min);
            parameter["maxLength"] = bound(limit.range.max);
            break;
        case LimitKind::choice:
            parameter["enum"] = nlohmann::json::array();
            for (std::string_view choice : limit.choices) parameter["enum"].push_back(choice);
            break;
        }
    }
    return schema;
}

bool is_edit(std::string_view method) { return find_edit(method) != nullptr; }

const EditMethod* find_edit(std::string_view method) {
    for (const auto& edit : edit_table()) {
        if (edit.method == method) return &edit;
    }
    return nullptr;
}

}  // namespace quorvelle::engine
