#pragma once
// The one entry through which every edit of a project passes: the command API's single
// edits, the operations of edit.batch and the AI agent's edit tools all end in
// apply_edit on the batch's working copy.

#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "model/project.h"

namespace quorvelle::engine {

// Applies one edit operation to `project` in place. Timeline, zoom, style, webcam and
// rename edits are served here; audio.* and timeline.audio go to the audio edits,
// captions.* to the caption edits (see routed_edits.cpp). An unknown method fails with
// method + " is not an editable operation". On failure the project may be half changed;
// the caller throws it away.
Result<void> apply_edit(model::Project& project, std::string_view method,
                        const nlohmann::json& params);

// The 29 edit method names: the engine's own edits, then the routed ones, each once.
// The API reference and its test read the list from here.
std::span<const std::string_view> edit_methods();

// True exactly for the names of edit_methods() (compared byte for byte); the dispatcher
// wraps these into a batch of one.
bool is_edit(std::string_view method);

// An edit served by another subsystem: it receives the project, the method name and
// the parameters, like audio::apply and captions::edit.
using RoutedEdit = Result<void> (*)(model::Project&, std::string_view, const nlohmann::json&);

// The handler of a routed method (audio.*, timeline.audio, captions.*), or nullptr when
// `method` is not routed. A routed method whose subsystem has no handler yet fails with
// one sentence inside apply_edit.
struct RoutedEditEntry {
    std::string_view method;
    RoutedEdit handler;
    std::string_view unavailable;  // the sentence while `handler` is nullptr
};
const RoutedEditEntry* routed_edit(std::string_view method);

// Every routed method, in table order (routed_edits.cpp).
std::span<const RoutedEditEntry> routed_edits();

}  // namespace quorvelle::engine
