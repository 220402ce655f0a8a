/*
 * Connects the pacing workflow to the running core: it wraps the shared state in three callbacks,
 * plans with them, and applies the plan through the same callbacks.
 */
#include "engine/tighten_commands.h"

#include "engine/app_state.h"

namespace quorvelle::engine {

// The callbacks hold `state` by reference, so the returned services must not outlive it.
workflows::PacingServices pacing_services(AppState& state) {
    return {
        .snapshot = [&state] { return state.snapshot(); },
        // Waits for each source's analysis; the cache runs it once per source.
        .analysis = [&state](const model::Source& source) -> Result<nlohmann::json> {
            return state.analysis->get(state.data_dir, source, true);
        },
        .apply_batch = [&state](const nlohmann::json& batch) { return state.apply_batch(batch); },
    };
}

Result<nlohmann::json> tighten_pauses(const std::shared_ptr<AppState>& state, nlohmann::json& params) {
    const workflows::PacingServices services = pacing_services(*state);
    const workflows::PacingPlan plan = TRY(workflows::prepare_pacing(services, params));
    return plan.apply(services);
}

}  // namespace quorvelle::engine
