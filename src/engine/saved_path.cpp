#include "engine/saved_path.h"

#include <dirent.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <cerrno>
#include <cstdio>

#include "common/atomic_write.h"
#include "common/file.h"
#include "common/os_error.h"
#include "common/utf8.h"
#include "engine/app_state.h"
#include "json/read.h"
#include "json/write.h"

namespace quorvelle::engine {
namespace {

constexpr std::size_t max_project_bytes = 33'554'432;

std::optional<std::string> text_member(const nlohmann::json& record, const char* key) {
    auto found = record.find(key);
    if (found == record.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

Result<void> remember_saved_path(const AppState& state, const std::string& project_id,
                                 const std::optional<std::string>& path, const std::optional<OpenedDigests>& opened) {
    nlohmann::json record = {{"projectId", project_id},
                             {"savedFile", path ? nlohmann::json(*path) : nlohmann::json()}};
    if (path && opened) {
        record["openedFile"] = opened->file;
        record["openedAutosave"] = opened->autosave;
    }
    return atomic_write(state.data_dir / saved_path_name, json::write(record));
}

std::string digest_of(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    std::string hex;
    hex.reserve(2 * sizeof digest);
    for (unsigned char byte : digest) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        hex += pair;
    }
    return hex;
}

RestoredPath restore_saved_path(const std::filesystem::path& data_dir, const model::Project& project,
                                std::string_view autosave_bytes) {
    auto bytes = read_file(data_dir / saved_path_name, ReadLimit{.max_bytes = 65536, .too_large = "too large"});
    if (!bytes) return {};
    auto record = json::read(*bytes);
    if (!record || !record->is_object()) return {};
    // A record of another project (a kill between a new project's autosave and its record)
    // names nothing of the project shown.
    if (text_member(*record, "projectId") != project.id) return {};
    auto path = text_member(*record, "savedFile");
    if (!path) return {};

    auto not_back = [&](const std::string& why) {
        return RestoredPath{std::nullopt, std::nullopt,
                            "The project is no longer saved to " + utf8::quoted(*path) + " because " + why};
    };
    // Records of earlier builds may hold a path as it was typed: which folder it meant is
    // not known, and a file of that name here may be another one.
    if (!std::filesystem::path(*path).is_absolute())
        return not_back("the path was remembered without its folder; save the project to a path to keep what is "
                        "shown here.");
    const auto stamp = stamp_of(*path);
    auto file = read_file(*path, ReadLimit{.max_bytes = max_project_bytes, .too_large = "it exceeds 32 MB"});
    if (!file) {
        std::string why = file.error();
        while (!why.empty() && why.back() == '.') why.pop_back();
        return not_back("the file cannot be read (" + why + "); save the project to a path to keep what is shown here.");
    }
    bool same = *file == autosave_bytes;
    if (!same) {
        // Opened and not written since: the file holds what was read, the autosave what
        // was written for it.
        auto opened_file = text_member(*record, "openedFile");
        auto opened_autosave = text_member(*record, "openedAutosave");
        same = opened_file && opened_autosave && *opened_file == digest_of(*file) &&
               *opened_autosave == digest_of(autosave_bytes);
    }
    if (!same || !stamp) {
        return not_back(
            "the file does not hold the project shown here (it changed outside Quorvelle, or Quorvelle stopped while "
            "writing it); save the project to a path to keep what is shown here, or open the file to see what it "
            "holds.");
    }
    return RestoredPath{std::move(path), stamp, std::nullopt};
}

std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileStamp{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                     static_cast<std::int64_t>(info.st_size),
                     static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

bool unchanged_since(const std::filesystem::path& path, const std::optional<FileStamp>& known) {
    struct stat info {};
    // A file taken away may be written again: nothing of anyone's is lost by that.
    if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return true;
    auto now = stamp_of(path);
    return known && now && *now == *known;
}

Result<std::string> absolute_saved_path(const std::string& path) {
    std::filesystem::path given(path);
    std::filesystem::path folder = given.parent_path();
    if (folder.empty()) folder = ".";
    char* resolved = ::realpath(folder.c_str(), nullptr);
    if (resolved == nullptr) return fail(os_error(errno));
    std::filesystem::path absolute(resolved);
    std::free(resolved);
    return (absolute / given.filename()).string();
}

bool same_saved_file(const std::string& a, const std::string& b) {
    if (a == b) return true;
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec) && !ec;
}

std::string changed_outside_sentence(const std::string& path) {
    return utf8::quoted(path) +
           " changed outside Quorvelle since Quorvelle last saved it, so edits are kept in the autosave and not "
           "written to it; save the project to a path to keep them, or open the file to see its changes.";
}

std::string not_saved_over_sentence(const std::string& path) {
    return utf8::quoted(path) +
           " changed outside Quorvelle since Quorvelle last saved it, so it was not saved over; save the project to a "
           "path to keep these edits, or open the file to see its changes.";
}

void stop_here_in_tests(std::string_view road) {
    const char* named = std::getenv("QUORVELLE_TEST_KILL_BETWEEN_WRITES");
    if (named != nullptr && road == named) ::kill(::getpid(), SIGKILL);
}

bool holds_project(const std::filesystem::path& path, const std::string& project_id) {
    auto bytes = read_file(path, ReadLimit{.max_bytes = max_project_bytes, .too_large = "Project file exceeds 32 MB"});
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
