#pragma once
// The timeline.tighten_pauses command against the running core.

#include <memory>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "workflows/pacing.h"

namespace quorvelle::engine {
class AppState;
}

namespace quorvelle::workflows {

// The services pause tightening uses, backed by the shared state: its snapshot, its batch
// routine, and the analysis of a source.
PacingServices pacing_services(engine::AppState& state);

// timeline.tighten_pauses: prepare_pacing, then PacingPlan::apply. The dispatcher holds an
// activity permit around it.
Result<nlohmann::json> tighten_pauses(const std::shared_ptr<engine::AppState>& state, nlohmann::json& params);

}  // namespace quorvelle::workflows
