#include "engine/saved_path.h"

#include "common/atomic_write.h"
#include "common/file.h"
#include "engine/app_state.h"
#include "json/read.h"
#include "json/write.h"

namespace quorvelle::engine {

Result<void> remember_saved_path(const AppState& state, const std::string& project_id,
                                 const std::optional<std::string>& path) {
    const nlohmann::json record = {{"projectId", project_id},
                                   {"savedFile", path ? nlohmann::json(*path) : nlohmann::json()}};
    return atomic_write(state.data_dir / saved_path_name, json::write(record));
}

std::optional<std::string> remembered_saved_path(const std::filesystem::path& data_dir,
                                                 const model::Project& project) {
    auto bytes = read_file(data_dir / saved_path_name, ReadLimit{.max_bytes = 65536, .too_large = "too large"});
    if (!bytes) return std::nullopt;
    auto record = json::read(*bytes);
    if (!record || !record->is_object()) return std::nullopt;
    auto id = record->find("projectId");
    auto file = record->find("savedFile");
    if (id == record->end() || !id->is_string() || *id != project.id) return std::nullopt;
    if (file == record->end() || !file->is_string()) return std::nullopt;
    std::string path = file->get<std::string>();
    if (!holds_project(path, project.id)) return std::nullopt;
    return path;
}

bool holds_project(const std::filesystem::path& path, const std::string& project_id) {
    auto bytes = read_file(path, ReadLimit{.max_bytes = 33'554'432, .too_large = "Project file exceeds 32 MB"});
    if (!bytes) return false;
    auto project = json::read(*bytes);
    if (!project || !project->is_object()) return false;
    auto id = project->find("id");
    return id != project->end() && id->is_string() && *id == project_id;
}

}  // namespace quorvelle::engine
