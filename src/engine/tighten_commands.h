#pragma once
// The timeline.tighten_pauses command against the running core; the planning itself is
// the pacing workflow's (workflows/pacing.h).

#include <memory>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "workflows/pacing.h"

namespace quorvelle::engine {

class AppState;

// The services pause tightening uses, backed by the shared state: its snapshot, its batch
// routine, and the analysis of a source.
workflows::PacingServices pacing_services(AppState& state);

// timeline.tighten_pauses: prepare_pacing, then PacingPlan::apply. The dispatcher holds an
// activity permit around it.
Result<nlohmann::json> tighten_pauses(const std::shared_ptr<AppState>& state, nlohmann::json& params);

}  // namespace quorvelle::engine
