#pragma once
// The two texts that frame the agent's edit tools: each tool's description, telling the
// model how the operation reads its arguments, and the answer after every applied
// change, the editor context with a summary of what the change did.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model/project.h"

namespace quorvelle::chat::agent {

// "Execute <method> immediately, atomically and undoably. ..." with the method's own
// advice, or the default advice for a method without any.
std::string edit_description(std::string_view method);

// The editor context of `after` (a client view as JSON) with `edit` added: the clip and
// audio ids that appeared or disappeared against `before`, whether the revision moved,
// and the durations before and after.
nlohmann::json edit_context(const model::Project& before, const nlohmann::json& after, const nlohmann::json& params);

}  // namespace quorvelle::chat::agent
