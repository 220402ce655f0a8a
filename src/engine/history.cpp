/*
 * Assembles the project view sent to clients and turns it into JSON, with exceptions becoming
 * failed results.
 */
#include "engine/history.h"

#include "captions/resolve.h"
#include "engine/error.h"

namespace quorvelle::engine {

model::State client_view(const model::Project& project, bool can_undo, bool can_redo,
                         const std::optional<std::string>& path, const std::optional<std::string>& notice) {
    model::State view;
    // Resolved from the same project that is copied below, so the cues match it.
    view.caption_cues = captions::resolve(project);
    view.project = project;
    view.can_undo = can_undo;
    view.can_redo = can_redo;
    view.project_path = path;
    view.saved_file_notice = notice;
    return view;
}

model::State History::state() const { return client_view(project, !undo.empty(), !redo.empty(), path, notice); }

Result<nlohmann::json> to_value(const model::State& state) {
    try {
        return model::to_json(state);
    } catch (const std::exception& error) {
        // Caught by reference, so err still sees the exception's real type.
        return fail(err(error));
    }
}

}  // namespace quorvelle::engine
