#pragma once
// The caption edit operations of an edit batch: captions.add, captions.update,
// captions.delete, captions.clear, captions.style and captions.replace.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "model/project.h"

namespace quorvelle::captions {

// The caption edits, one function each, which the rows of the engine's edit table name
// (restyle is captions.style, remove captions.delete). Each changes the batch's working
// copy in place. Times in `params` are OUTPUT seconds, stored as the clip's SOURCE
// seconds (in + (t - start) * speed); a replaced cue list is taken as given, in source
// seconds. Each checks only what it needs to find its target and convert times; the
// batch's project validation checks the result. A failure may leave the copy half
// changed (the batch then discards it).
//
// Failures: restyle gives the style reader's sentence or the style validation's; the
// others "audioId required", "Audio clip no longer exists", and then replace "Invalid
// generated captions"; update and remove "Caption no longer exists"; add and update
// "start must be finite", "end must be finite", "Caption timing must stay inside its
// audio clip in OUTPUT seconds", "Caption text must be text".
Result<void> restyle(model::Project& project, const nlohmann::json& params);
Result<void> add(model::Project& project, const nlohmann::json& params);
Result<void> update(model::Project& project, const nlohmann::json& params);
Result<void> remove(model::Project& project, const nlohmann::json& params);
Result<void> clear(model::Project& project, const nlohmann::json& params);
Result<void> replace(model::Project& project, const nlohmann::json& params);

}  // namespace quorvelle::captions
