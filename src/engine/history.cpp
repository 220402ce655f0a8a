#include "engine/history.h"

#include "captions/resolve.h"
#include "engine/error.h"

namespace quorvelle::engine {

model::State History::state() const {
    model::State view;
    view.caption_cues = captions::resolve(project);
    view.project = project;
    view.can_undo = !undo.empty();
    view.can_redo = !redo.empty();
    view.project_path = path;
    return view;
}

Result<nlohmann::json> to_value(const model::State& state) {
    try {
        return model::to_json(state);
    } catch (const std::exception& error) {
        return fail(err(error));
    }
}

}  // namespace quorvelle::engine
