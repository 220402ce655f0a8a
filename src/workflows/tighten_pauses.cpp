#include "workflows/tighten_pauses.h"

#include "engine/app_state.h"

namespace quorvelle::workflows {

PacingServices pacing_services(engine::AppState& state) {
    return {
        .snapshot = [&state] { return state.snapshot(); },
        // The per-source analysis cache does not serve records yet: every source reads as
        // still being analysed, which pause tightening reports as "Audio analysis is
        // unavailable for <name>. No edits were made." without touching the project.
        .analysis = [](const model::Source&) -> Result<nlohmann::json> {
            return nlohmann::json{{"status", "analyzing"}};
        },
        .apply_batch = [&state](const nlohmann::json& batch) { return state.apply_batch(batch); },
    };
}

Result<nlohmann::json> tighten_pauses(const std::shared_ptr<engine::AppState>& state, nlohmann::json& params) {
    const PacingServices services = pacing_services(*state);
    const PacingPlan plan = TRY(prepare_pacing(services, params));
    return plan.apply(services);
}

}  // namespace quorvelle::workflows
