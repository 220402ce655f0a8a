#pragma once
// media.frames: exact still frames of one video source of the open project.

#include <nlohmann/json.hpp>

#include "common/failure.h"
#include "engine/app_state.h"

namespace quorvelle::engine {

// Reads `sourceId` ("sourceId must be text"), finds the source under a short history
// lock ("Source <id> does not exist"), reads `times` ("times must be an array", "times
// must contain numbers") and answers analysis::cached_frames for them, unchanged (a
// time-out keeps its busy kind).
Fallible<nlohmann::json> frames(AppState& state, const nlohmann::json& params);

}  // namespace quorvelle::engine
