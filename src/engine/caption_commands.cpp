#include "engine/caption_commands.h"

#include "captions/inspect.h"
#include "captions/preview.h"
#include "engine/app_state.h"

namespace quorvelle::engine {

captions::GenerationServices caption_generation_services(const std::shared_ptr<AppState>& state) {
    return captions::GenerationServices{
        .snapshot = [state] { return state->snapshot(); },
        // Waits for the source's analysis; the cache runs it once per source.
        .analysis = [state](const model::Source& source) -> Result<nlohmann::json> {
            return state->analysis->get(state->data_dir, source, true);
        },
        .apply_batch = [state](const nlohmann::json& batch) { return state->apply_batch(batch); },
    };
}

Result<nlohmann::json> captions_get(const std::shared_ptr<AppState>& state, nlohmann::json&) {
    return captions::inspect(state->snapshot().project);
}

Result<nlohmann::json> captions_generate(const std::shared_ptr<AppState>& state, nlohmann::json& params) {
    const captions::GenerationServices services = caption_generation_services(state);
    const captions::Plan plan = TRY(captions::prepare(services, params));
    return plan.apply(services);
}

Result<nlohmann::json> captions_preview(const std::shared_ptr<AppState>& state, nlohmann::json& params) {
    const model::State view = state->snapshot();
    const std::optional<captions::PreviewRequest> request = TRY(captions::read_preview(view.project, params));
    if (!request) return nlohmann::json(nullptr);
    // Each connection has a thread of its own, so drawing here keeps no other request
    // waiting; render_preview touches no shared state but the read-only font.
    return captions::render_preview(*request);
}

}  // namespace quorvelle::engine
