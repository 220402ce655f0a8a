#pragma once
// Where the open project is saved, remembered beside the autosave so that a restart
// (a clean stop, a kill, a power cut) comes back to the saved file and not to a copy
// that later edits would keep away from it.

#include <cstdint>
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

// Whether a project can still be opened from the file it was saved to, as a take that
// waits for it asks.
struct ProjectFileReach {
    enum class Kind {
        holds,          // the file holds the project (holds_project)
        gone,           // certainly not there: its folder reads, on the same drive, without
                        // it; or the file now holds something else
        may_come_back,  // out of reach for now: a drive that is away, a folder that cannot
                        // be read, an I/O error
    };
    Kind kind = Kind::gone;
    std::string reason;  // for may_come_back: why, as a clause ("the drive that held /m is not mounted")
};

// Where the project `project_id` saved at `path` stands. `folder_device` is the device
// the file's folder was on when the take's record was written; none (a record of an
// earlier build) judges by the folder alone.
ProjectFileReach project_file_reach(const std::filesystem::path& path, const std::string& project_id,
                                    std::optional<std::uint64_t> folder_device);

}  // namespace quorvelle::engine
