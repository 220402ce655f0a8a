#pragma once
// Where the open project is saved, remembered beside the autosave so that a restart
// (a clean stop, a kill, a power cut) comes back to the saved file and not to a copy
// that later edits would keep away from it.

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "model/project.h"

namespace quorvelle::engine {

class AppState;

// The record in the data directory: {"projectId": ID, "savedFile": PATH or null}.
inline constexpr const char* saved_path_name = "autosave-path.json";

// Writes the record for `project_id` saved at `path` (none: not saved), replacing it whole
// (atomic_write). The failure is the system's sentence.
Result<void> remember_saved_path(const AppState& state, const std::string& project_id,
                                 const std::optional<std::string>& path);

// The saved file to come back to for `project`, the project the autosave holds: the one
// the record names for the same project, while that file still holds it; none otherwise.
std::optional<std::string> remembered_saved_path(const std::filesystem::path& data_dir, const model::Project& project);

// Whether the project file at `path` is a regular file of at most 32 MiB whose JSON names
// `project_id` as its id: the project can be opened again from there.
bool holds_project(const std::filesystem::path& path, const std::string& project_id);

}  // namespace quorvelle::engine
