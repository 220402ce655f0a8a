#include "engine/app_state.h"

#include "audio/linked.h"
#include "engine/edit.h"
#include "engine/error.h"
#include "engine/params.h"
#include "engine/persist.h"

namespace quorvelle::engine {

AppState::AppState(std::filesystem::path data_dir, model::Project project, std::string token)
    : history(History{.project = std::move(project), .undo = {}, .redo = {}, .path = {}}),
      data_dir(std::move(data_dir)),
      token(std::move(token)) {}

Result<nlohmann::json> AppState::apply_batch(const nlohmann::json& params) {
    const nlohmann::json* operations = member(params, "operations");
    if (operations == nullptr || !operations->is_array()) {
        return fail("operations must be an array");
    }
    if (operations->empty() || operations->size() > 100) {
        return fail("Batch must contain 1–100 operations");
    }

    HistoryAccess locked = history.lock();
    const model::Project& current = locked->project;
    if (const nlohmann::json* expected = member(params, "expectedProjectId")) {
        if (!expected->is_string() || expected->get_ref<const std::string&>() != current.id) {
            return fail("Project changed while preparing the edit");
        }
    }
    if (const nlohmann::json* expected = member(params, "expectedRevision")) {
        std::optional<std::uint64_t> revision = whole_number(*expected);
        if (!revision || *revision != current.revision) {
            return fail("Stale revision: current revision is " +
                        std::to_string(current.revision));
        }
    }

    model::Project working = current;
    static const nlohmann::json no_params = nlohmann::json::object();
    for (const auto& operation : *operations) {
        const nlohmann::json* method = member(operation, "method");
        if (method == nullptr || !method->is_string()) return fail("method must be text");
        const nlohmann::json* operation_params = member(operation, "params");
        TRY(apply_edit(working, method->get_ref<const std::string&>(),
                       operation_params != nullptr ? *operation_params : no_params));
        audio::sync_linked(working);
        TRY(working.validate());
    }

    if (working == current) return to_value(locked->state());
    model::State state = TRY(commit(locked, std::move(working)));
    return to_value(state);
}

Result<model::State> AppState::commit(HistoryAccess& locked, model::Project project) {
    project.revision = locked->project.revision + 1;
    audio::sync_linked(project);
    TRY(project.validate());
    TRY(persist(project, locked->path));

    locked->undo.push_back(std::move(locked->project));
    while (locked->undo.size() > undo_limit) locked->undo.pop_front();
    locked->redo.clear();
    locked->project = std::move(project);
    return locked->state();
}

Result<void> AppState::persist(const model::Project& project,
                               const std::optional<std::string>& path) const {
    std::string bytes;
    try {
        bytes = model::encode_file(project);
    } catch (const std::exception& error) {
        return fail(err(error));
    }
    TRY(atomic_write(autosave_path(), bytes));
    if (path) TRY(atomic_write(std::filesystem::path(*path), bytes));
    return {};
}

model::State AppState::snapshot() { return *history.view(); }

}  // namespace quorvelle::engine
