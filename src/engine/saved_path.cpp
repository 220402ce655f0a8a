/*
 * Ties a project to the file it was last saved to: a small record in the data folder names that
 * file, a restart reads it back and checks the file against the autosave, and later looks decide
 * whether the file may be written over. A file is recognised first by its stamp, which needs no
 * reading, and then by the SHA-256 digest of its bytes. When a file is missing, the device number
 * of its folder separates a drive that is away from a file that is gone. The outcomes become
 * kinds, which the sentence functions turn into words for the user.
 */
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

#include <fcntl.h>

#include "common/atomic_write.h"
#include "common/durable_file.h"
#include "common/file.h"
#include "common/os_error.h"
#include "common/sentence.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "engine/app_state.h"
#include "json/read.h"
#include "json/write.h"

namespace quorvelle::engine {
namespace {

// A missing key and a value that is not a string both give none, which includes the JSON null that
// remember_saved_path stores when there is no path.
std::optional<std::string> text_member(const nlohmann::json& record, const char* key) {
    auto found = record.find(key);
    if (found == record.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

// The whole record is replaced by one atomic write, so digests from an earlier open go unless
// `opened` is passed again. Without a path it still names the project, and restore_saved_path then
// gives an empty result with no sentence.
Result<void> remember_saved_path(const AppState& state, const std::string& project_id,
                                 const std::optional<std::string>& path, const std::optional<OpenedDigests>& opened) {
    nlohmann::json record = {{"projectId", project_id},
                             {"savedFile", path ? nlohmann::json(*path) : nlohmann::json()}};
    // Left out when the folder cannot be looked at; a restart then has no device to compare and
    // cannot tell an unmounted drive from a missing folder.
    if (path) {
        if (auto device = folder_device(*path)) record["savedDevice"] = *device;
    }
    // An opened file and the autosave made from it may differ in bytes, so one digest of each is
    // kept; with neither, a restart would take an opened but never rewritten file for a changed
    // one.
    if (path && opened) {
        record["openedFile"] = opened->file;
        record["openedAutosave"] = opened->autosave;
    }
    return atomic_write(state.data_dir / saved_path_name, json::write(record));
}

// Gives 64 lowercase hex characters for the 32 digest bytes. The padding keeps that length fixed:
// byte 10 becomes "0a", not "a". `pair` has a third place for the zero that snprintf appends.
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

// Has three outcomes: an empty result when no usable record names a path for this project, a
// sentence without a path when the file can no longer be relied on, or the path with its stamp and
// digest. Only the last keeps the project tied to the file.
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
        return RestoredPath{std::nullopt, std::nullopt, {},
                            "The project is no longer saved to " + utf8::quoted(*path) + " because " + why};
    };
    // Records of earlier builds may hold a path as it was typed: which folder it meant is
    // not known, and a file of that name here may be another one.
    if (!std::filesystem::path(*path).is_absolute())
        return not_back("the path was remembered without its folder; save the project to a path to keep what is "
                        "shown here.");
    // Taken before the bytes are read: should the file change in between, the stamp is the older
    // one, so a later look sees a difference and compares digests. Taken afterwards, a new stamp
    // could vouch for old bytes.
    const auto stamp = stamp_of(*path);
    auto file = read_file(*path, ReadLimit{.max_bytes = max_project_bytes, .too_large = "it exceeds 32 MB"});
    if (!file) {
        // Not there: said as a waiting take says it (a drive away, a folder gone).
        std::optional<std::uint64_t> device;
        if (auto recorded = record->find("savedDevice"); recorded != record->end() && recorded->is_number_unsigned())
            device = recorded->get<std::uint64_t>();
        // The read error is only the fallback; a reason found in the folder or its drive replaces
        // it.
        std::string why = without_period(file.error());
        if (auto away = why_not_there(*path, device)) why = *away;
        return not_back("the file cannot be read (" + why + "); save the project to a path to keep what is shown here.");
    }
    bool same = *file == autosave_bytes;
    if (!same) {
        // Opened and not written since: the file holds what was read, the autosave what
        // was written for it.
        auto opened_file = text_member(*record, "openedFile");
        auto opened_autosave = text_member(*record, "openedAutosave");
        // Both digests must match. If the project was edited after opening, the file still matches
        // its digest but the autosave does not, so the file lacks what is shown.
        same = opened_file && opened_autosave && *opened_file == digest_of(*file) &&
               *opened_autosave == digest_of(autosave_bytes);
    }
    if (!same || !stamp) {
        return not_back(
            "the file does not hold the project shown here (it changed outside Quorvelle, or Quorvelle stopped while "
            "writing it); save the project to a path to keep what is shown here, or open the file to see what it "
            "holds.");
    }
    return RestoredPath{std::move(path), stamp, digest_of(*file), std::nullopt};
}

// O_PATH only locates the file, so no read permission on it is needed and a named pipe does not
// block; symbolic links are followed.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd) return std::nullopt;
    return stamp_of_descriptor(fd.get());
}

// Asks for the folder's device, not the file's, so that there is an answer even when the file
// itself does not exist yet or any more.
std::optional<std::uint64_t> folder_device(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(folder_of(through_links(path)).c_str(), &info) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_dev);
}

// None means the folder is there, on the expected device if one is given, and can be listed and
// entered. Callers that found the file missing take that as the file itself being gone, so any
// doubt about the folder has to come back as a reason.
std::optional<std::string> why_not_there(const std::filesystem::path& file, std::optional<std::uint64_t> device) {
    const std::filesystem::path folder = folder_of(file);
    const std::string shown = utf8::quoted(folder.native());
    struct stat seen {};
    if (::stat(folder.c_str(), &seen) != 0) {
        const int error = errno;
        if (error != ENOENT && error != ENOTDIR) return shown + " cannot be read (" + os_error(error) + ")";
        // The nearest folder above that is there: on another drive than the file's, the
        // file's drive is away (unmounted, its mount point left bare or gone).
        if (device) {
            // Say the file was in /mnt/usb/work on device 50. Unmounted, /mnt/usb is a bare folder
            // on device 40: work fails, /mnt/usb answers with 40, and the drive is reported as not
            // mounted. Had it answered 50, only the folder would be missing.
            for (std::filesystem::path above = folder.parent_path(); !above.empty(); above = above.parent_path()) {
                struct stat up {};
                if (::stat(above.c_str(), &up) == 0) {
                    if (static_cast<std::uint64_t>(up.st_dev) != *device)
                        return "the drive that held " + shown + " is not mounted";
                    // Only the nearest existing folder counts. Climbing on would reach the root,
                    // which is on another device even while the drive is mounted.
                    break;
                }
                // The parent of the root is the root itself, so without this the loop would not
                // end.
                if (above == above.parent_path()) break;
            }
        }
        return shown + " is not there";
    }
    // Covers a file kept directly in the mount point: that folder still exists after unmounting,
    // but belongs to the drive beneath.
    if (device && static_cast<std::uint64_t>(seen.st_dev) != *device)
        return "the drive that held " + shown + " is not mounted";
    if (::access(folder.c_str(), R_OK | X_OK) != 0) return shown + " cannot be read (" + os_error(errno) + ")";
    return std::nullopt;
}

namespace {

// Whether `bytes` read as a project file at all (an object naming an id): a file that
// does not is taken to be on its way (half-written, being copied back or synced).
bool reads_as_project(std::string_view bytes) {
    auto value = json::read(bytes);
    if (!value || !value->is_object()) return false;
    auto id = value->find("id");
    return id != value->end() && id->is_string();
}

}  // namespace

// Checks run from cheap to costly, and the first that decides wins. Only `holds` carries a stamp;
// `gone` is given only when why_not_there finds nothing wrong with the folder.
SavedFileStanding saved_file_standing(const std::string& path, const SavedKnown& known) {
    using Kind = SavedFileStanding::Kind;
    const std::filesystem::path file = through_links(path);
    const std::optional<std::uint64_t> device =
        known.stamp ? std::optional<std::uint64_t>(known.stamp->device) : std::nullopt;
    // Without O_NONBLOCK, opening a named pipe put at this path would wait for a writer; with it
    // the open returns and the regular-file check below turns it away.
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            if (auto why = why_not_there(file, device)) return {Kind::out_of_reach, *why, std::nullopt};
            return {Kind::gone, {}, std::nullopt};
        }
        // No device is passed here, so only a folder that is shut or missing is reported. If the
        // folder is fine, the file's own permissions are asked, and anything else falls to the
        // general sentence below.
        if (error == EACCES) {
            // A file that cannot even be read: a folder shut, or the file itself.
            if (auto why = why_not_there(file, std::nullopt)) return {Kind::out_of_reach, *why, std::nullopt};
            if (is_read_only(AT_FDCWD, file.string())) return {Kind::read_only, {}, std::nullopt};
        }
        return {Kind::out_of_reach, utf8::quoted(file.native()) + " cannot be read (" + os_error(error) + ")",
                std::nullopt};
    }
    // Stamp, type and size come from the open descriptor, so a file renamed over the path
    // meanwhile cannot mix its values in.
    const auto now = stamp_of_descriptor(fd.get());
    struct stat info {};
    if (!now || ::fstat(fd.get(), &info) != 0)
        return {Kind::out_of_reach, utf8::quoted(file.native()) + " cannot be read (" + os_error(errno) + ")",
                std::nullopt};
    if (!S_ISREG(info.st_mode)) return {Kind::changed_outside, {}, std::nullopt};
    // Asked before the contents are compared, so an unchanged file that is read-only is reported
    // as read-only and not as `holds`.
    if (is_read_only(AT_FDCWD, file.string())) return {Kind::read_only, {}, std::nullopt};
    // An equal stamp settles it without reading; a differing one proves nothing yet, and the
    // digest decides.
    if (known.stamp && *now == *known.stamp) return {Kind::holds, {}, now};
    if (static_cast<std::uint64_t>(info.st_size) > max_project_bytes) return {Kind::changed_outside, {}, std::nullopt};
    // Read through the descriptor looked at, so the bytes are those of the stamp.
    auto bytes = read_file(std::filesystem::path("/proc/self/fd/" + std::to_string(fd.get())),
                           ReadLimit{.max_bytes = max_project_bytes, .too_large = "too large"});
    if (!bytes)
        return {Kind::out_of_reach, utf8::quoted(file.native()) + " cannot be read (" + without_period(bytes.error()) + ")",
                std::nullopt};
    // Same bytes under a new stamp, as after a touch or an identical copy, still count as held,
    // and the new stamp is handed back. An empty digest means none is known and matches nothing.
    if (!known.digest.empty() && digest_of(*bytes) == known.digest) return {Kind::holds, {}, now};
    if (!reads_as_project(*bytes))
        return {Kind::out_of_reach, utf8::quoted(file.native()) + " does not read as a project now (it may be being written, copied back or synced)",
                std::nullopt};
    return {Kind::changed_outside, {}, std::nullopt};
}

// Tells of edits that stay in the autosave, while not_saved_sentence tells of a save that was
// refused. The remaining kinds are listed without a default, so a compiler can warn when a new
// kind is added.
std::string kept_out_sentence(const std::string& path, const SavedFileStanding& standing) {
    using Kind = SavedFileStanding::Kind;
    const std::string file = utf8::quoted(path);
    switch (standing.kind) {
        case Kind::read_only:
            return file + " is read-only, so edits are kept in the autosave and not written to it; save the project "
                          "to a path to keep them, or make the file writable.";
        case Kind::out_of_reach:
            return file + " cannot be reached now (" + standing.reason +
                   "), so edits are kept in the autosave; they are written to it once it is back as Quorvelle left "
                   "it, or save the project to a path to keep them.";
        case Kind::unwritable:
            return file + " cannot be written (" + without_period(standing.reason) +
                   "), so edits are kept in the autosave; free space or allow writing there, or save the project to "
                   "a path to keep them.";
        case Kind::holds:
        case Kind::gone:
        case Kind::changed_outside: break;
    }
    return file + " changed outside Quorvelle since Quorvelle last saved it, so edits are kept in the autosave and "
                  "not written to it; save the project to a path to keep them, or open the file to see its changes.";
}

std::string not_saved_sentence(const std::string& path, const SavedFileStanding& standing) {
    using Kind = SavedFileStanding::Kind;
    const std::string file = utf8::quoted(path);
    switch (standing.kind) {
        case Kind::read_only:
            return file + " is read-only, so it was not saved over; save the project to another path to keep these "
                          "edits, or make the file writable.";
        case Kind::out_of_reach:
            return file + " cannot be reached now (" + standing.reason +
                   "), so it was not saved; save the project to a path to keep these edits.";
        case Kind::unwritable:
            return file + " cannot be written (" + without_period(standing.reason) +
                   "), so it was not saved; free space or allow writing there, or save the project to another path.";
        case Kind::holds:
        case Kind::gone:
        case Kind::changed_outside: break;
    }
    return file + " changed outside Quorvelle since Quorvelle last saved it, so it was not saved over; save the "
                  "project to a path to keep these edits, or open the file to see its changes.";
}

// Only the folder is resolved, since the file may not exist yet; a last name that is a link stays
// as given. From /work/docs, "p.json" has no folder, so "." is used and gives /work/docs/p.json. A
// missing folder is an error.
Result<std::string> absolute_saved_path(const std::string& path) {
    std::filesystem::path given(path);
    std::filesystem::path folder = given.parent_path();
    if (folder.empty()) folder = ".";
    // With a null buffer realpath allocates the result, which must be released with free once it
    // is copied.
    char* resolved = ::realpath(folder.c_str(), nullptr);
    if (resolved == nullptr) return fail(os_error(errno));
    std::filesystem::path absolute(resolved);
    std::free(resolved);
    return (absolute / given.filename()).string();
}

// Equal text is enough even when no such file exists. Otherwise both must exist and be one file on
// disk, so links to it count as the same; a failed look counts as different.
bool same_saved_file(const std::string& a, const std::string& b) {
    if (a == b) return true;
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec) && !ec;
}

// Does nothing unless the variable names exactly this point. SIGKILL cannot be caught, so no
// destructor or cleanup runs, as in a sudden stop.
void stop_here_in_tests(std::string_view road) {
    const char* named = std::getenv("QUORVELLE_TEST_KILL_BETWEEN_WRITES");
    if (named != nullptr && road == named) ::kill(::getpid(), SIGKILL);
}

// Needs both variables. The rename moves the prepared file away, so a second call finds nothing to
// move unless it is put there again.
void outside_write_in_tests(std::string_view road, const std::string& path) {
    const char* named = std::getenv("QUORVELLE_TEST_OUTSIDE_WRITE");
    const char* file = std::getenv("QUORVELLE_TEST_OUTSIDE_FILE");
    if (named == nullptr || file == nullptr || road != named) return;
    (void)::rename(file, through_links(path).c_str());
}

bool holds_project(const std::filesystem::path& path, const std::string& project_id) {
    auto bytes = read_file(path, ReadLimit{.max_bytes = max_project_bytes, .too_large = "Project file exceeds 32 MB"});
    if (!bytes) return false;
    auto project = json::read(*bytes);
    if (!project || !project->is_object()) return false;
    auto id = project->find("id");
    return id != project->end() && id->is_string() && *id == project_id;
}

// `gone` is kept for cases where the file cannot be expected to hold this project again; doubtful
// ones give `may_come_back`. Inside, `folder_device` is the parameter and hides the function of
// that name.
ProjectFileReach project_file_reach(const std::filesystem::path& path, const std::string& project_id,
                                    std::optional<std::uint64_t> folder_device) {
    using Kind = ProjectFileReach::Kind;
    // A path remembered without its folder (records of earlier builds): which file it
    // meant is not known, and a file of that name in today's working folder may be another.
    if (!path.is_absolute())
        return {Kind::may_come_back, "the path " + utf8::quoted(path.native()) + " was remembered without its folder"};
    // A plain yes or no; everything after it works out why the answer was no.
    if (holds_project(path, project_id)) return {Kind::holds, {}};
    const std::filesystem::path file = through_links(path);
    const std::string shown = utf8::quoted(file.native());
    struct stat seen {};
    if (::stat(file.c_str(), &seen) == 0) {
        if (!S_ISREG(seen.st_mode)) return {Kind::gone, {}};
        if (static_cast<std::uint64_t>(seen.st_size) > max_project_bytes) return {Kind::gone, {}};
        auto bytes = read_file(file);
        if (!bytes) return {Kind::may_come_back, shown + " cannot be read (" + without_period(bytes.error()) + ")"};
        // Another project there: this one can no longer be opened from it. Anything else
        // (empty, half-written, being copied back or synced) may yet become it.
        if (reads_as_project(*bytes)) return {Kind::gone, {}};
        return {Kind::may_come_back, shown + " does not read as a project now (it may be being written, copied back or synced)"};
    }
    // Saved at once, because later calls may overwrite errno.
    const int error = errno;
    if (error != ENOENT && error != ENOTDIR)
        return {Kind::may_come_back, shown + " cannot be reached (" + os_error(error) + ")"};
    // A missing file is `gone` only if its folder is there and readable, on the remembered drive
    // when one is known.
    if (auto why = why_not_there(file, folder_device)) return {Kind::may_come_back, *why};
    return {Kind::gone, {}};
}

}  // namespace quorvelle::engine
