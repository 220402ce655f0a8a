// The record of the saved path beside the autosave: written after a save or an opening,
// read by a restart to come back to the saved file.

#include "engine/saved_file/saved_path.h"

#include <dirent.h>
#include <linux/fs.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <sstream>

#include <csignal>
#include <cstdlib>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>

#include "common/atomic_write.h"
#include "common/durable_file.h"
#include "common/file.h"
#include "common/os_error.h"
#include "common/sentence.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "json/read.h"
#include "json/write.h"

namespace quorvelle::engine {
namespace {


std::optional<std::string> text_member(const nlohmann::json& record, const char* key) {
    auto found = record.find(key);
    if (found == record.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// What a saved file that does not hold the project shown holds instead, told from the file
// itself, as a clause after "the file": which revision of this project (one the core
// wrote before its edits went to the autosave alone, or one a kill between the two writes
// of a change left ahead of the autosave), another project, or no project at all.
std::string what_the_file_holds(std::string_view bytes, const model::Project& shown) {
    auto value = json::read(bytes);
    if (!value || !value->is_object()) return "does not read as a project";
    auto id = value->find("id");
    if (id == value->end() || !id->is_string()) return "does not read as a project";
    if (id->get<std::string>() != shown.id) return "holds another project";
    const std::string here = std::to_string(shown.revision);
    auto revision = value->find("revision");
    if (revision == value->end() || !revision->is_number_unsigned())
        return "holds another version of this project than revision " + here + " shown here";
    const auto held = revision->get<std::uint64_t>();
    const std::string there = std::to_string(held);
    if (held < shown.revision)
        return "holds revision " + there + " of this project, and the edits up to revision " + here +
               " shown here reached only the autosave (the file could not be written then, or it was put back from "
               "a copy)";
    if (held > shown.revision)
        return "holds revision " + there + " of this project, later than revision " + here +
               " shown here (Quorvelle stopped between writing the file and its autosave)";
    return "holds revision " + there + " of this project with other content than shown here (it changed outside "
           "Quorvelle)";
}

}  // namespace


namespace {

// The drive the record keeps for the saved file's folder; none when it keeps none.
std::optional<FolderDrive> recorded_drive(const nlohmann::json& record) {
    auto device = record.find("savedDevice");
    if (device == record.end() || !device->is_number_unsigned()) return std::nullopt;
    FolderDrive drive{device->get<std::uint64_t>(), text_member(record, "savedMount").value_or("")};
    auto number = [&](const char* name) -> std::uint64_t {
        auto found = record.find(name);
        return found != record.end() && found->is_number_unsigned() ? found->get<std::uint64_t>() : 0;
    };
    drive.mount_id = number("savedMountId");
    drive.file_system = number("savedFileSystem");
    return drive;
}

}  // namespace

Result<void> remember_saved_path(const std::filesystem::path& data_dir, const std::string& project_id,
                                 const std::optional<std::string>& path, const std::optional<FolderDrive>& drive,
                                 const std::optional<OpenedDigests>& opened, const std::string& written) {
    nlohmann::json record = {{"projectId", project_id},
                             {"savedFile", path ? nlohmann::json(*path) : nlohmann::json()}};
    if (path) {
        if (drive) {
            record["savedDevice"] = drive->device;
            if (!drive->mount.empty()) record["savedMount"] = drive->mount;
            if (drive->mount_id != 0) record["savedMountId"] = drive->mount_id;
            if (drive->file_system != 0) record["savedFileSystem"] = drive->file_system;
        }
    }
    if (path && opened) {
        record["openedFile"] = opened->file;
        record["openedAutosave"] = opened->autosave;
    }
    if (path && !written.empty()) record["savedDigest"] = written;
    return atomic_write(data_dir / saved_path_name, json::write(record));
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
        RestoredPath out;
        out.notice = "The project is no longer saved to " + utf8::quoted(*path) + " because " + why;
        return out;
    };
    // Records of earlier builds may hold a path as it was typed: which folder it meant is
    // not known, and a file of that name here may be another one.
    if (!std::filesystem::path(*path).is_absolute())
        return not_back("the path was remembered without its folder; save the project to a path to keep what is "
                        "shown here.");
    const auto stamp = stamp_of(*path);
    auto file = read_file(*path, ReadLimit{.max_bytes = max_project_bytes, .too_large = "it exceeds 32 MB"});
    if (!file) {
        // Not there: said as a waiting take says it (a drive away, a folder gone).
        std::optional<FolderDrive> drive;
        if (auto recorded = record->find("savedDevice"); recorded != record->end() && recorded->is_number_unsigned())
            drive = recorded_drive(*record);
        std::string why = without_period(file.error());
        if (auto away = why_not_there(*path, drive)) why = *away;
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
    // What the core last wrote there while the autosave went ahead (a drive that did not
    // answer, a stop before the newest reached it): the newest is written there now.
    bool behind = false;
    if (!same) {
        auto written = text_member(*record, "savedDigest");
        behind = same = written && *written == digest_of(*file);
    }
    if (!same || !stamp) {
        auto notice_for = [path = *path, held = std::move(*file)](const model::Project& shown) {
            return "The project is no longer saved to " + utf8::quoted(path) + " because the file " +
                   what_the_file_holds(held, shown) +
                   "; save the project to a path to keep what is shown here, or open the file to see what it holds.";
        };
        RestoredPath out;
        out.notice = notice_for(project);
        out.notice_for = std::move(notice_for);
        return out;
    }
    auto drive = folder_drive(*path);
    RestoredPath out;
    out.path = std::move(path);
    out.stamp = stamp;
    out.digest = digest_of(*file);
    out.drive = std::move(drive);
    out.behind = behind;
    return out;
}

std::string not_coming_back_sentence(const std::filesystem::path& data_dir) {
    std::string file = "its saved file";
    if (auto bytes = read_file(data_dir / saved_path_name, ReadLimit{.max_bytes = 65536, .too_large = "too large"})) {
        auto record = json::read(*bytes);
        if (record && record->is_object()) {
            if (auto path = text_member(*record, "savedFile")) file = utf8::quoted(*path);
        }
    }
    return "The project is no longer saved to " + file +
           " because its drive is not answering; save the project to a path to keep what is shown here.";
}

std::optional<RecordedPath> recorded_saved_path(const std::filesystem::path& data_dir, const std::string& project_id) {
    auto bytes = read_file(data_dir / saved_path_name, ReadLimit{.max_bytes = 65536, .too_large = "too large"});
    if (!bytes) return std::nullopt;
    auto record = json::read(*bytes);
    if (!record || !record->is_object() || text_member(*record, "projectId") != project_id) return std::nullopt;
    auto path = text_member(*record, "savedFile");
    if (!path || !std::filesystem::path(*path).is_absolute()) return std::nullopt;
    RecordedPath out{std::move(*path), std::nullopt};
    out.drive = recorded_drive(*record);
    return out;
}
}  // namespace quorvelle::engine
