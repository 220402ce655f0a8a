#pragma once
// The one entry through which every edit of a project passes: the command API's single
// edits, the operations of edit.batch and the AI agent's edit tools all end in
// apply_edit on the batch's working copy.
//
// Every edit method is one row of one table (edit_table.cpp): its name, its handler,
// whether the agent is offered it, the schema of its parameters and the limits in it
// that the handler checks too. The dispatcher, the
// API reference test and the agent's edit-operation schema are all read from that table,
// so a new edit is one row there plus its handler and its entry in docs/api.md.

#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "model/limits.h"
#include "model/project.h"

namespace quorvelle::engine {

// Applies one edit operation to `project` in place, through the handler of its row in
// edit_table(). Timeline, zoom, style, webcam and rename edits are served by the
// engine; the rows of audio.* and timeline.audio name the audio module's edits, those of
// captions.* the caption module's. An unknown method fails with method + " is not an
// editable operation". On failure the project may be half changed; the caller throws it
// away.
Result<void> apply_edit(model::Project& project, std::string_view method,
                        const nlohmann::json& params);

// Every edit method name, each once, in table order. The API reference and its test
// read the list from here.
std::span<const std::string_view> edit_methods();

// True exactly for the names of edit_methods() (compared byte for byte); the dispatcher
// wraps these into a batch of one.
bool is_edit(std::string_view method);

// An edit's handler: it receives the project and the parameters. Each row names its own,
// so a handler never looks at the method name.
using EditHandler = Result<void> (*)(model::Project&, const nlohmann::json&);

// Whether the AI agent gets an edit as one of its tools. A withheld edit is still served
// to the command API and to edit.batch.
enum class AgentOffer { offered, withheld };

// Which schema keywords carry a limit: "minimum" and "maximum" for a number, "minItems"
// and "maxItems" for a list, "minLength" and "maxLength" for a text, "enum" for a choice.
enum class LimitKind { number, items, length, choice };

// A limit of one parameter that its handler (or the validation behind it) checks too.
// It is written once, as a named constant beside that check, and the row points at it:
// edit_schema() writes it into the row's schema at `at`, the JSON pointer of the
// parameter's own schema ("/properties/speed").
struct ParamLimit {
    std::string_view at;
    LimitKind kind;
    model::Range range{};
    std::span<const std::string_view> choices{};
};

constexpr ParamLimit number_limit(std::string_view at, model::Range range) {
    return {.at = at, .kind = LimitKind::number, .range = range};
}
constexpr ParamLimit items_limit(std::string_view at, model::Count count) {
    return {.at = at, .kind = LimitKind::items, .range = {double(count.min), double(count.max)}};
}
constexpr ParamLimit length_limit(std::string_view at, model::Count count) {
    return {.at = at, .kind = LimitKind::length, .range = {double(count.min), double(count.max)}};
}
constexpr ParamLimit choice_limit(std::string_view at, std::span<const std::string_view> choices) {
    return {.at = at, .kind = LimitKind::choice, .choices = choices};
}

// One edit method. `params` is the JSON Schema of the parameters as the agent's tool
// takes them (the JSON text of an object schema) without the bounds the handler checks
// too; those are `limits`. A withheld edit has neither.
struct EditMethod {
    std::string_view method;
    EditHandler handler;
    AgentOffer agent = AgentOffer::offered;
    std::string_view params{};
    std::span<const ParamLimit> limits{};
};

// The JSON Schema of `edit`'s parameters as the agent is given it: `params` with every
// limit of `limits` written in. Null for a withheld edit.
nlohmann::json edit_schema(const EditMethod& edit);

// Every edit method, in table order; the agent's edit tools come in this order too.
std::span<const EditMethod> edit_table();

// The row of `method`, or nullptr when `method` is not an edit.
const EditMethod* find_edit(std::string_view method);

}  // namespace quorvelle::engine
