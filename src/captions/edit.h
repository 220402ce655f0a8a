#pragma once
// The caption edit operations of an edit batch: captions.add, captions.update,
// captions.delete, captions.clear, captions.style and captions.replace.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "model/project.h"

namespace quorvelle::captions {

// Applies one caption operation to the batch's working copy, in place. Times in `params`
// are OUTPUT seconds, stored as the clip's SOURCE seconds (in + (t - start) * speed); a
// replaced cue list is taken as given, in source seconds. Checks only what it needs to find
// its target and convert times; the batch's project validation checks the result. A
// failure may leave the copy half changed (the batch then discards it).
//
// Failures: the style reader's sentence, or the style validation's, for captions.style;
// "audioId required", "Audio clip no longer exists", "Invalid generated captions",
// "Caption no longer exists", "start must be finite", "end must be finite", "Caption timing
// must stay inside its audio clip in OUTPUT seconds", "Caption text must be text";
// "Unsupported caption operation" for any other method.
Result<void> edit(model::Project& project, std::string_view method, const nlohmann::json& params);

}  // namespace quorvelle::captions
