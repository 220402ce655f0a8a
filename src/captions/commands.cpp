#include "captions/commands.h"

#include "captions/inspect.h"
#include "captions/preview.h"
#include "engine/app_state.h"

namespace quorvelle::captions {

GenerationServices generation_services(const std::shared_ptr<engine::AppState>& state) {
    return GenerationServices{
        .snapshot = [state] { return state->snapshot(); },
        // Waits for the source's analysis; the cache runs it once per source.
        .analysis = [state](const model::Source& source) -> Result<nlohmann::json> {
            return state->analysis->get(state->data_dir, source, true);
        },
        .apply_batch = [state](const nlohmann::json& batch) { return state->apply_batch(batch); },
    };
}

Result<nlohmann::json> get_command(const std::shared_ptr<engine::AppState>& state, nlohmann::json&) {
    return inspect(state->snapshot().project);
}

Result<nlohmann::json> generate_command(const std::shared_ptr<engine::AppState>& state,
                                        nlohmann::json& params) {
    const GenerationServices services = generation_services(state);
    const Plan plan = TRY(prepare(services, params));
    return plan.apply(services);
}

Result<nlohmann::json> preview_command(const std::shared_ptr<engine::AppState>& state,
                                       nlohmann::json& params) {
    const model::State view = state->snapshot();
    const std::optional<PreviewRequest> request = TRY(read_preview(view.project, params));
    if (!request) return nlohmann::json(nullptr);
    // Each connection has a thread of its own, so drawing here keeps no other request
    // waiting; render_preview touches no shared state but the read-only font.
    return render_preview(*request);
}

}  // namespace quorvelle::captions
