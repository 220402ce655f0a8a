#pragma once
// The one entry through which every edit of a project passes: the command API's single
// edits, the operations of edit.batch and the AI agent's edit tools all end in
// apply_edit on the batch's working copy.
//
// Every edit method is one row of one table (edit_table.cpp): its name, its handler,
// whether the agent is offered it, and the schema of its parameters. The dispatcher, the
// API reference test and the agent's edit-operation schema are all read from that table,
// so a new edit is one row there plus its handler and its entry in docs/api.md.

#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "model/project.h"

namespace quorvelle::engine {

// Applies one edit operation to `project` in place, through the handler of its row in
// edit_table(). Timeline, zoom, style, webcam and rename edits are served by the
// engine; audio.* and timeline.audio go to the audio edits, captions.* to the caption
// edits. An unknown method fails with method + " is not an editable operation". On
// failure the project may be half changed; the caller throws it away.
Result<void> apply_edit(model::Project& project, std::string_view method,
                        const nlohmann::json& params);

// Every edit method name, each once, in table order. The API reference and its test
// read the list from here.
std::span<const std::string_view> edit_methods();

// True exactly for the names of edit_methods() (compared byte for byte); the dispatcher
// wraps these into a batch of one.
bool is_edit(std::string_view method);

// An edit's handler: it receives the project, the method name and the parameters, like
// audio::apply and captions::edit.
using EditHandler = Result<void> (*)(model::Project&, std::string_view, const nlohmann::json&);

// Whether the AI agent gets an edit as one of its tools. A withheld edit is still served
// to the command API and to edit.batch.
enum class AgentOffer { offered, withheld };

// One edit method. `params` is the JSON Schema of the parameters as the agent's tool
// takes them (the JSON text of an object schema); a withheld edit has none.
struct EditMethod {
    std::string_view method;
    EditHandler handler = nullptr;  // nullptr while the subsystem serving it is not in this build
    std::string_view unavailable{};  // apply_edit's sentence while `handler` is nullptr
    AgentOffer agent = AgentOffer::offered;
    std::string_view params{};
};

// Every edit method, in table order; the agent's edit tools come in this order too.
std::span<const EditMethod> edit_table();

// The row of `method`, or nullptr when `method` is not an edit.
const EditMethod* find_edit(std::string_view method);

}  // namespace quorvelle::engine
