#pragma once
// The caption commands of the command API: captions.get, captions.generate and
// captions.preview, as handlers of the dispatcher's method table.

#include <memory>

#include <nlohmann/json.hpp>

#include "captions/generate.h"
#include "common/result.h"

namespace quorvelle::engine {
class AppState;
}

namespace quorvelle::captions {

// The services of caption generation backed by the running core: its snapshot, its edit
// batch routine and its analysis results.
GenerationServices generation_services(const std::shared_ptr<engine::AppState>& state);

// captions.get: the caption view of the current project (no permit, a snapshot).
Result<nlohmann::json> get_command(const std::shared_ptr<engine::AppState>& state, nlohmann::json& params);

// captions.generate (the dispatcher holds the permit): prepare, then apply as one batch.
Result<nlohmann::json> generate_command(const std::shared_ptr<engine::AppState>& state,
                                        nlohmann::json& params);

// captions.preview: the caption box at `time` for a `width` x `height` canvas, or null
// when no caption shows or captions are hidden.
Result<nlohmann::json> preview_command(const std::shared_ptr<engine::AppState>& state,
                                       nlohmann::json& params);

}  // namespace quorvelle::captions
