#include "engine/service_commands.h"

#include "engine/app_state.h"
#include "drive/bound.h"
#include "engine/params.h"

namespace quorvelle::engine {

Answer export_options(const std::shared_ptr<AppState>& state, Params&) {
    return exports::options(state->snapshot().project);
}

// The permit keeps an update from installing while the request is checked and the job
// starts; the export works on a snapshot, so the history lock is not held meanwhile. Where
// the project is saved is read from the published view, at the start and again when the
// job puts its file in place (never waiting for a writer), while the core's state lives.
// The target's folder is tried for real, on its drive, which is waited for within the
// drive bound: a drive that does not answer refuses the export rather than hold the command.
Answer export_start(const std::shared_ptr<AppState>& state, Params& params) {
    auto permit = TRY(state->activity.operation());
    auto snapshot = state->snapshot();
    exports::SavedProjectPath saved_path = [weak = std::weak_ptr<AppState>(state)]() {
        std::optional<std::filesystem::path> path;
        if (const auto held = weak.lock()) {
            if (const auto& saved = held->history.view()->project_path) path = *saved;
        }
        return path;
    };
    const exports::StartOptions options = TRY(state->exports.check_request(snapshot.project, params));
    std::function<Result<std::filesystem::path>()> target =
        [manager = state->exports, project = snapshot.project, options, own = state->own_files, saved_path] {
            return manager.target_for(project, options, own, saved_path);
        };
    auto checked = drive::while_drive_answers(options.path, target);
    if (!checked)
        return fail(checked.error().holding(options.path) +
                    ", so the export did not start; try again once the drive answers, or choose a folder on another "
                    "drive.");
    const std::filesystem::path ready = TRY(std::move(*checked));
    return state->exports.start_checked(snapshot.project, options, ready, state->own_files, std::move(saved_path));
}

Answer export_status(const std::shared_ptr<AppState>& state, Params& params) {
    auto id = TRY(string(params, "id"));
    return state->exports.status(id);
}

Answer export_cancel(const std::shared_ptr<AppState>& state, Params& params) {
    auto id = TRY(string(params, "id"));
    return state->exports.cancel(id);
}

Answer account_status(const std::shared_ptr<AppState>& state, Params&) { return state->account->status(); }

Answer account_login(const std::shared_ptr<AppState>& state, Params&) { return state->account->begin_login(); }

Answer account_logout(const std::shared_ptr<AppState>& state, Params&) { return state->account->logout(); }

}  // namespace quorvelle::engine
