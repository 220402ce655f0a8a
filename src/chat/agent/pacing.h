#pragma once
// The agent's face of pause tightening: one required, tagged `target` selection instead
// of the command's two exclusive id lists, and no revision (the tool session adds it).

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace quorvelle::chat::agent::pacing {

extern const char* const description;

// The tool's parameter schema: threshold, keep, dryRun, cutVideo and the required
// `target` ({kind:"audio"|"video", ids} or {kind:"all"}).
nlohmann::json schema();

// The model's arguments as timeline.tighten_pauses parameters: `target` replaced by
// `audioIds` or `clipIds` (nothing for "all"); the other members pass through. Fails
// with one sentence when the arguments are not an object, name audioIds or clipIds
// themselves, lack `target`, hold a `target` that does not read, or select 0 or more
// than 1,000 ids or an empty one.
Result<nlohmann::json> arguments(nlohmann::json params);

}  // namespace quorvelle::chat::agent::pacing
