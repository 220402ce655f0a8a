#pragma once
// The edit operations on the audio timeline, applied to an edit batch's working copy of
// the project. They check only what they need to find their targets and read their
// parameters; the batch's linking step and validation that follow enforce the rest.

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "model/project.h"

namespace quorvelle::audio {

// The audio edits, one function each, which the rows of the engine's edit table name.
// Each changes the project in place or fails with one sentence; a failure may leave the
// project part-changed, as the batch discards its working copy on any failure.
Result<void> add(model::Project& project, const nlohmann::json& params);
Result<void> update(model::Project& project, const nlohmann::json& params);
Result<void> remove(model::Project& project, const nlohmann::json& params);
Result<void> split(model::Project& project, const nlohmann::json& params);
Result<void> detach(model::Project& project, const nlohmann::json& params);
Result<void> cut(model::Project& project, const nlohmann::json& params);
// Switches the sound of the video clip `clipId` on or off (`enabled`).
Result<void> switch_clip_audio(model::Project& project, const nlohmann::json& params);

// Reads the number `key` of a parameter object (a value that is not an object has no keys).
// Absent: `fallback` when given, else key + " required". Present: any JSON number whose
// value is finite, else key + " must be a finite number" (null included).
Result<double> num(const nlohmann::json& params, std::string_view key,
                   std::optional<double> fallback = std::nullopt);

// Detaches the audio clip at `index` from its video clip. When it was linked and the video
// clip exists, that clip's audio is switched off and every other audio clip linked to it
// becomes independent too, so the next linking step recreates nothing.
void unlink(model::Project& project, std::size_t index);

}  // namespace quorvelle::audio
