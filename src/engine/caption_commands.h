#pragma once
// The caption commands of the command API: captions.get, captions.generate and
// captions.preview, as handlers of the dispatcher's method table. They read the running
// core and call down into the caption module's own functions.

#include <memory>

#include <nlohmann/json.hpp>

#include "captions/generate.h"
#include "common/result.h"

namespace quorvelle::engine {

class AppState;

// The services of caption generation backed by the running core: its snapshot, its edit
// batch routine and its analysis results.
captions::GenerationServices caption_generation_services(const std::shared_ptr<AppState>& state);

// captions.get: the caption view of the current project (no permit, a snapshot).
Result<nlohmann::json> captions_get(const std::shared_ptr<AppState>& state, nlohmann::json& params);

// captions.generate (the dispatcher holds the permit): prepare, then apply as one batch.
Result<nlohmann::json> captions_generate(const std::shared_ptr<AppState>& state, nlohmann::json& params);

// captions.preview: the caption box at `time` for a `width` x `height` canvas, or null
// when no caption shows or captions are hidden.
Result<nlohmann::json> captions_preview(const std::shared_ptr<AppState>& state, nlohmann::json& params);

}  // namespace quorvelle::engine
