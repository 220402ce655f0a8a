#pragma once
// Tool schemas for strict function calling: every optional member may be null and the
// object-level rules strict calling cannot express are dropped; the nulls that come
// back for optional members are removed before a tool runs.

#include <nlohmann/json.hpp>

namespace quorvelle::chat::agent::schema {

// Rewrites a parameter schema in place; a value that is not an object stays as it is.
void nullable_optionals(nlohmann::json& schema);

// Removes from `arguments` every null member that `schema` (the unrewritten one)
// describes and does not require; members it does not describe stay.
void omit_optional_nulls(const nlohmann::json& schema, nlohmann::json& arguments);

// Strict marking of a rewritten schema: every object with `properties` lists all of
// them in `required` and refuses members it does not describe, at any depth.
void mark_strict(nlohmann::json& schema);

}  // namespace quorvelle::chat::agent::schema
