#include "engine/saved_path.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/atomic_write.h"
#include "common/file.h"
#include "common/os_error.h"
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

ProjectFileReach project_file_reach(const std::filesystem::path& path, const std::string& project_id,
                                    std::optional<std::uint64_t> folder_device) {
    using Kind = ProjectFileReach::Kind;
    if (holds_project(path, project_id)) return {Kind::holds, {}};
    const std::string file = path.string();
    struct stat seen {};
    if (::stat(path.c_str(), &seen) == 0) {
        // There, but not the project: something else took its place, unless it cannot be
        // read now (a failing drive, rights taken away) and may read again later.
        if (!S_ISREG(seen.st_mode) || seen.st_size > 33'554'432) return {Kind::gone, {}};
        auto bytes = read_file(path);
        if (!bytes) return {Kind::may_come_back, file + " cannot be read: " + bytes.error()};
        return {Kind::gone, {}};
    }
    const int error = errno;
    if (error != ENOENT && error != ENOTDIR)
        return {Kind::may_come_back, file + " cannot be reached: " + os_error(error)};
    // Not there: gone only when its folder can be read and is the one it was saved in.
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) {
        const int folder_error = errno;
        if (folder_error == ENOENT || folder_error == ENOTDIR)
            return {Kind::may_come_back, "its folder " + folder.string() + " is not there"};
        return {Kind::may_come_back,
                "its folder " + folder.string() + " cannot be read: " + os_error(folder_error)};
    }
    struct stat folder_seen {};
    const int folder_stat = ::fstat(::dirfd(listing), &folder_seen);
    ::closedir(listing);
    if (folder_stat != 0)
        return {Kind::may_come_back, "its folder " + folder.string() + " cannot be read: " + os_error(errno)};
    if (folder_device && static_cast<std::uint64_t>(folder_seen.st_dev) != *folder_device)
        return {Kind::may_come_back, "the drive that held " + folder.string() + " is not mounted"};
    return {Kind::gone, {}};
}

}  // namespace quorvelle::engine
