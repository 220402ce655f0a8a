#pragma once
// The caption view of a project, the answer of captions.get.

#include <nlohmann/json_fwd.hpp>

#include "model/project.h"

namespace quorvelle::captions {

// {"cues": the resolved captions, "projectId", "revision", "style": the caption style,
// "tracks": one entry per audio clip in project order, audible or not, each
// {"audioId", "count" (stored cues), "end" (output), "muted" (volume <= 0), "name",
// "sourceId", "start" (output)}}. Only reads; never fails.
nlohmann::json inspect(const model::Project& project);

}  // namespace quorvelle::captions
