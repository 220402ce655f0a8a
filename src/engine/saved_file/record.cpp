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

// The file as the record says the core left it (size, modification time and mode); none in
// records of earlier builds, which kept no stamp.
std::optional<FileStamp> recorded_stamp(const nlohmann::json& record) {
    auto size = record.find("savedSize");
    auto modified = record.find("savedModified");
    auto mode = record.find("savedMode");
    if (size == record.end() || modified == record.end() || mode == record.end() || !size->is_number_unsigned() ||
        !modified->is_number_unsigned() || !mode->is_number_unsigned())
        return std::nullopt;
    FileStamp stamp;
    stamp.size = static_cast<std::int64_t>(size->get<std::uint64_t>());
    stamp.modified_ns = static_cast<std::int64_t>(modified->get<std::uint64_t>());
    stamp.mode = static_cast<std::uint32_t>(mode->get<std::uint64_t>());
    return stamp;
}

// This run of the system, as the kernel names it: mount ids are unique within it only.
const std::string& boot_id() {
    static const std::string id = [] {
        auto text = read_file("/proc/sys/kernel/random/boot_id", ReadLimit{.max_bytes = 128, .too_large = "too large"});
        if (!text) return std::string();
        std::string out = *text;
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        return out;
    }();
    return id;
}

// The revision a project file's bytes hold; none when they name none.
std::optional<std::uint64_t> revision_in(std::string_view bytes) {
    auto value = json::read(bytes);
    if (!value || !value->is_object()) return std::nullopt;
    auto revision = value->find("revision");
    if (revision == value->end() || !revision->is_number_unsigned()) return std::nullopt;
    return revision->get<std::uint64_t>();
}

}  // namespace

std::string saved_path_record(const std::string& project_id, const std::optional<std::string>& path,
                              const SavedKnown& known, const std::optional<OpenedDigests>& opened) {
    nlohmann::json record = {{"projectId", project_id},
                             {"savedFile", path ? nlohmann::json(*path) : nlohmann::json()}};
    if (!path) return json::write(record);
    if (const auto& drive = known.drive) {
        record["savedDevice"] = drive->device;
        if (!drive->mount.empty()) record["savedMount"] = drive->mount;
        if (drive->mount_id != 0) record["savedMountId"] = drive->mount_id;
        if (drive->file_system != 0) record["savedFileSystem"] = drive->file_system;
        if (drive->mount_id != 0 && !boot_id().empty()) record["savedBoot"] = boot_id();
    }
    if (const auto& stamp = known.stamp; stamp && stamp->size >= 0 && stamp->modified_ns >= 0) {
        record["savedSize"] = static_cast<std::uint64_t>(stamp->size);
        record["savedModified"] = static_cast<std::uint64_t>(stamp->modified_ns);
        record["savedMode"] = stamp->mode;
    }
    if (!known.digest.empty()) record["savedDigest"] = known.digest;
    if (opened) {
        record["openedFile"] = opened->file;
        record["openedAutosave"] = opened->autosave;
    }
    return json::write(record);
}

Result<void> remember_saved_path(const std::filesystem::path& data_dir, const std::string& project_id,
                                 const std::optional<std::string>& path, const SavedKnown& known,
                                 const std::optional<OpenedDigests>& opened) {
    return atomic_write(data_dir / saved_path_name, saved_path_record(project_id, path, known, opened));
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
                                std::string_view autosave_bytes, const std::vector<StagedWrite>& staged) {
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
    std::optional<FolderDrive> recorded;
    if (auto device = record->find("savedDevice"); device != record->end() && device->is_number_unsigned())
        recorded = recorded_drive(*record);
    const auto stamp = stamp_of(*path);
    auto file = read_file(*path, ReadLimit{.max_bytes = max_project_bytes, .too_large = "it exceeds 32 MB"});
    if (!file) {
        // Not there: said as a waiting take says it (a drive away, a folder gone).
        std::string why = without_period(file.error());
        if (auto away = why_not_there(*path, recorded)) why = *away;
        return not_back("the file cannot be read (" + why + "); save the project to a path to keep what is shown here.");
    }
    const std::string held = digest_of(*file);
    const auto written = text_member(*record, "savedDigest");
    // The file's drive first: on another drive at the place than the one recorded, the file
    // there is none of the core's, whatever it holds, unless it is exactly as the core left
    // it (a drive unplugged and plugged back); never on another file system by its own id.
    // Mount ids of another run of the system say nothing: every mount since is a new one.
    auto drive = folder_drive(*path);
    if (recorded && drive) {
        const bool same_boot = text_member(*record, "savedBoot").value_or(boot_id()) == boot_id();
        const bool same_drive = drive->same_as(*recorded) && (same_boot || drive->ids_known(*recorded));
        const bool as_the_core_left_it = !drive->surely_other_than(*recorded) && stamp &&
                                         as_left(*stamp, recorded_stamp(*record)) && written && *written == held;
        if (!same_drive && !as_the_core_left_it) {
            const std::filesystem::path folder = folder_of(through_links(*path));
            const auto moved = drive_moved(folder, *recorded, drive);
            return not_back("the file cannot be read (" +
                            moved.value_or("another drive is mounted where the drive that held " +
                                           utf8::quoted(folder.native()) + " was") +
                            "); save the project to a path to keep what is shown here.");
        }
    }
    bool same = *file == autosave_bytes;
    if (!same) {
        // Opened and not written since: the file holds what was read, the autosave what
        // was written for it.
        auto opened_file = text_member(*record, "openedFile");
        auto opened_autosave = text_member(*record, "openedAutosave");
        same = opened_file && opened_autosave && *opened_file == held && *opened_autosave == digest_of(autosave_bytes);
    }
    // What the core last wrote there while the autosave went ahead (a drive that did not
    // answer, a stop before the newest reached it): the newest is written there now. That
    // is the record's digest, or the bytes of a write a stop caught before its end (staged,
    // perhaps placed, its record not yet ended). A file later than the autosave (a kill
    // between the file's write and the autosave's) is not written over: the user is told.
    bool behind = false;
    if (!same) {
        bool ours = written && *written == held;
        if (!ours) {
            const std::filesystem::path file_path = through_links(*path);
            for (const auto& write : staged)
                ours = ours || (write.digest == held && (write.file == file_path || write.file == *path));
        }
        const auto revision = revision_in(*file);
        behind = same = ours && revision && *revision <= project.revision;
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
    RestoredPath out;
    out.path = std::move(path);
    out.stamp = stamp;
    out.digest = held;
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
