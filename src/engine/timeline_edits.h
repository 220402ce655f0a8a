#pragma once
// The clip-by-clip edits of the visual timeline: timeline.split, timeline.trim,
// timeline.move, timeline.speed, timeline.insert, timeline.delete and
// timeline.duplicate. Each changes the batch's working copy in place and keeps the zoom
// regions in step, or fails with one sentence (the copy is then thrown away). Linked
// audio is re-timed afterwards by the batch; a clip derived from another gets its own
// copies of that clip's linked audio here.

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "model/project.h"

namespace quorvelle::engine {

// timeline.trim's refusal of an `in` below 0, whether it ripples or not.
inline constexpr const char* trim_before_recording_sentence =
    "The in point is before the start of the recording; choose an in point of 0 s or later";

Result<void> timeline_split(model::Project& project, const nlohmann::json& params);
Result<void> timeline_trim(model::Project& project, const nlohmann::json& params);
Result<void> timeline_move(model::Project& project, const nlohmann::json& params);
Result<void> timeline_speed(model::Project& project, const nlohmann::json& params);
Result<void> timeline_insert(model::Project& project, const nlohmann::json& params);
Result<void> timeline_delete(model::Project& project, const nlohmann::json& params);
Result<void> timeline_duplicate(model::Project& project, const nlohmann::json& params);

}  // namespace quorvelle::engine
