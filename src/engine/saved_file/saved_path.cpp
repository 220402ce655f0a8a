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

// Whether `bytes` read as a project file at all (an object naming an id): a file that
// does not is taken to be on its way (half-written, being copied back or synced).
bool reads_as_project(std::string_view bytes) {
    auto value = json::read(bytes);
    if (!value || !value->is_object()) return false;
    auto id = value->find("id");
    return id != value->end() && id->is_string();
}

}  // namespace

namespace {

// Whether the file or folder at `path` carries the immutable or append-only mark, which
// keeps even its owner (and root) from replacing it.
bool marked_unchangeable(const std::filesystem::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;
    int flags = 0;
    if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    return (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
}

}  // namespace

SavedFileStanding saved_file_standing(const std::string& path, const SavedKnown& known) {
    using Kind = SavedFileStanding::Kind;
    const std::filesystem::path file = through_links(path);
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            if (auto why = why_not_there(file, known.drive)) return {Kind::out_of_reach, *why, std::nullopt};
            return {Kind::gone, {}, std::nullopt};
        }
        if (error == EACCES) {
            // A file that cannot even be read: a folder shut, or the file itself.
            if (auto why = why_not_there(file, std::nullopt)) return {Kind::out_of_reach, *why, std::nullopt};
            if (is_read_only(AT_FDCWD, file.string())) return {Kind::read_only, {}, std::nullopt};
        }
        return {Kind::out_of_reach, utf8::quoted(file.native()) + " cannot be read (" + os_error(error) + ")",
                std::nullopt};
    }
    const auto now = stamp_of_descriptor(fd.get());
    struct stat info {};
    if (!now || ::fstat(fd.get(), &info) != 0)
        return {Kind::out_of_reach, utf8::quoted(file.native()) + " cannot be read (" + os_error(errno) + ")",
                std::nullopt};
    // On another drive than the one the core last wrote it on (another mount at its place,
    // or the same drive mounted again), the file is the core's only as the core left it:
    // the same size, modification time and mode, and the same bytes. Anything else there,
    // equal bytes copied at another time included, is another drive's file: it is never
    // written over nor sent to, and the drive the file was on is said to be away. A file
    // system with an id of its own other than the one recorded is another drive whatever
    // its file holds.
    if (known.drive) {
        if (auto drive_now = drive_of_folder(folder_of(file)); drive_now && !drive_now->same_as(*known.drive)) {
            const auto away = drive_moved(folder_of(file), *known.drive, drive_now);
            const SavedFileStanding elsewhere{Kind::out_of_reach, away.value_or(""), std::nullopt};
            if (drive_now->surely_other_than(*known.drive) || !S_ISREG(info.st_mode) ||
                !as_left(*now, known.stamp) || known.digest.empty() ||
                static_cast<std::uint64_t>(info.st_size) > max_project_bytes)
                return elsewhere;
            auto left = read_file(std::filesystem::path("/proc/self/fd/" + std::to_string(fd.get())),
                                  ReadLimit{.max_bytes = max_project_bytes, .too_large = "too large"});
            if (!left || digest_of(*left) != known.digest) return elsewhere;
        }
    }
    if (!S_ISREG(info.st_mode)) return {Kind::changed_outside, {}, std::nullopt};
    // Marked immutable or append-only (the file or its folder), it cannot be replaced even
    // by its owner: said before any write is tried, as a file that cannot be written, so
    // that nothing meant for it (a take) enters the autosave alone meanwhile.
    if (marked_unchangeable(file) || marked_unchangeable(folder_of(file)))
        return unwritable_standing(path, os_error(EPERM), 0);
    if (is_read_only(AT_FDCWD, file.string())) return {Kind::read_only, {}, std::nullopt};
    if (info.st_nlink > 1) return {Kind::other_names, {}, std::nullopt};
    // An equal stamp vouches for the bytes only when it was settled when taken: a file
    // system's clock moves in steps (a kernel tick; a whole second on ext4 with small
    // inodes, two on FAT), and a rewrite of the same size within the step of the core's
    // own write leaves every time as the core's write did. Otherwise the digest decides,
    // when the core has one.
    if (known.stamp && (known.digest.empty() ? *now == *known.stamp : stamp_vouches(*now, *known.stamp)))
        return {Kind::holds, {}, now};
    if (static_cast<std::uint64_t>(info.st_size) > max_project_bytes) return {Kind::changed_outside, {}, std::nullopt};
    // Read through the descriptor looked at, so the bytes are those of the stamp.
    auto bytes = read_file(std::filesystem::path("/proc/self/fd/" + std::to_string(fd.get())),
                           ReadLimit{.max_bytes = max_project_bytes, .too_large = "too large"});
    if (!bytes)
        return {Kind::out_of_reach, utf8::quoted(file.native()) + " cannot be read (" + without_period(bytes.error()) + ")",
                std::nullopt};
    if (!known.digest.empty() && digest_of(*bytes) == known.digest) return {Kind::holds, {}, now};
    if (!reads_as_project(*bytes))
        return {Kind::out_of_reach, utf8::quoted(file.native()) + " does not read as a project now (it may be being written, copied back or synced)",
                std::nullopt};
    return {Kind::changed_outside, {}, std::nullopt};
}

namespace {

using Cause = SavedFileStanding::Cause;

Cause cause_of(const std::filesystem::path& file, std::uint64_t bytes) {
    const std::filesystem::path folder = folder_of(file);
    struct statvfs drive {};
    const bool drive_known = ::statvfs(folder.c_str(), &drive) == 0;
    if (drive_known && (drive.f_flag & ST_RDONLY) != 0) return Cause::read_only_drive;
    if (marked_unchangeable(file) || marked_unchangeable(folder)) return Cause::unchangeable;
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0 && errno == EACCES)
        return Cause::no_permission;
    // A sticky folder (as /tmp) lets only the owner of a file, or of the folder, replace it.
    struct stat in {};
    struct stat there {};
    const uid_t self = ::geteuid();
    if (self != 0 && ::stat(folder.c_str(), &in) == 0 && (in.st_mode & S_ISVTX) != 0 && in.st_uid != self &&
        ::stat(file.c_str(), &there) == 0 && there.st_uid != self)
        return Cause::no_permission;
    // Full: less room than the new file and a block for the folder's entry.
    if (drive_known && drive.f_frsize > 0) {
        const std::uint64_t room = static_cast<std::uint64_t>(drive.f_bavail) * drive.f_frsize;
        if (room < bytes + 2 * static_cast<std::uint64_t>(drive.f_frsize)) return Cause::full;
    }
    return Cause::other;
}

// What stopped the write, as a clause after the file's name and before the system's
// words, and what the user can do about it, as the advice before "or save the project...".
struct Advice {
    std::string because;
    std::string remedy;
};

Advice advice_for(Cause cause) {
    switch (cause) {
        case Cause::full: return {" because its drive is full", "free space on that drive"};
        case Cause::read_only_drive:
            return {" because its drive is mounted read-only", "mount that drive for writing"};
        case Cause::unchangeable:
            return {" because it or its folder is marked immutable or append-only",
                    "clear that mark (chattr -i, chattr -a)"};
        case Cause::no_permission:
            return {" because its folder does not let Quorvelle replace it", "allow writing there"};
        case Cause::other: break;
    }
    return {"", ""};
}

}  // namespace

SavedFileStanding unwritable_standing(const std::string& path, std::string why, std::uint64_t bytes) {
    SavedFileStanding standing{SavedFileStanding::Kind::unwritable, std::move(why), std::nullopt};
    standing.cause = cause_of(through_links(path), bytes);
    return standing;
}

std::string kept_out_sentence(const std::string& path, const SavedFileStanding& standing) {
    using Kind = SavedFileStanding::Kind;
    const std::string file = utf8::quoted(path);
    switch (standing.kind) {
        case Kind::read_only:
            return file + " is read-only, so edits are kept in the autosave and not written to it; save the project "
                          "to a path to keep them, or make the file writable.";
        case Kind::other_names:
            return file + " has other names (hard links) that a new file would part from it, so edits are kept in "
                          "the autosave and not written to it; save the project to a path to keep them, or remove "
                          "its other names.";
        case Kind::out_of_reach:
            return file + " cannot be reached now (" + standing.reason +
                   "), so edits are kept in the autosave; they are written to it once it is back as Quorvelle left "
                   "it, or save the project to a path to keep them.";
        case Kind::unwritable: {
            const Advice advice = advice_for(standing.cause);
            return file + " cannot be written" + advice.because + " (" + without_period(standing.reason) +
                   "), so edits are kept in the autosave; " +
                   (advice.remedy.empty() ? "save the project to a path to keep them."
                                          : advice.remedy + ", or save the project to a path to keep them.");
        }
        case Kind::not_answering:
            return file + " is on a drive that is not answering, so edits are kept in the autosave; the newest is "
                          "written to it once the drive answers, or save the project to a path to keep them.";
        case Kind::holds:
        case Kind::gone:
        case Kind::changed_outside: break;
    }
    return file + " changed outside Quorvelle since Quorvelle last saved it, so edits are kept in the autosave and "
                  "not written to it; save the project to a path to keep them, or open the file to see its changes.";
}

std::string pending_save_sentence(const std::string& path) {
    return utf8::quoted(path) + " is on a drive that is not answering, so it is not saved yet; the newest is written "
                                "to it once the drive answers, or save the project to another path.";
}

std::string late_save_kept_sentence(const std::string& path, const std::filesystem::path& kept) {
    return "The save to " + utf8::quoted(path) +
           " that was answered as not saved reached that file once its drive answered, and the file that was there "
           "could not be put back; it is kept as " +
           utf8::quoted(kept.native()) + "; open it to see what it holds.";
}

std::string not_saved_sentence(const std::string& path, const SavedFileStanding& standing) {
    using Kind = SavedFileStanding::Kind;
    const std::string file = utf8::quoted(path);
    switch (standing.kind) {
        case Kind::read_only:
            return file + " is read-only, so it was not saved over; save the project to another path to keep these "
                          "edits, or make the file writable.";
        case Kind::other_names:
            return file + " has other names (hard links) that a new file would part from it, so it was not saved "
                          "over; save the project to another path to keep these edits, or remove its other names.";
        case Kind::out_of_reach:
            return file + " cannot be reached now (" + standing.reason +
                   "), so it was not saved; save the project to a path to keep these edits.";
        case Kind::unwritable: {
            const Advice advice = advice_for(standing.cause);
            return file + " cannot be written" + advice.because + " (" + without_period(standing.reason) +
                   "), so it was not saved; " +
                   (advice.remedy.empty() ? "save the project to another path."
                                          : advice.remedy + ", or save the project to another path.");
        }
        case Kind::not_answering:
            return file + " is on a drive that is not answering, so it was not saved; try again once the drive "
                          "answers, or save the project to another path.";
        case Kind::holds:
        case Kind::gone:
        case Kind::changed_outside: break;
    }
    return file + " changed outside Quorvelle since Quorvelle last saved it, so it was not saved over; save the "
                  "project to a path to keep these edits, or open the file to see its changes.";
}

std::string not_answering_open_sentence(const std::string& path) {
    return utf8::quoted(path) + " is on a drive that is not answering, so it was not opened; try again once the "
                                "drive answers.";
}

std::string edited_while_opening_sentence(const std::string& path) {
    return utf8::quoted(path) + " was written with an edit while it was being opened, so it was not opened; open "
                                "it again.";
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
    // A path remembered without its folder (records of earlier builds): which file it
    // meant is not known, and a file of that name in today's working folder may be another.
    if (!path.is_absolute())
        return {Kind::may_come_back, "the path " + utf8::quoted(path.native()) + " was remembered without its folder"};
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
    const int error = errno;
    if (error != ENOENT && error != ENOTDIR)
        return {Kind::may_come_back, shown + " cannot be reached (" + os_error(error) + ")"};
    std::optional<FolderDrive> drive;
    if (folder_device) drive = FolderDrive{*folder_device, {}};
    if (auto why = why_not_there(file, drive)) return {Kind::may_come_back, *why};
    return {Kind::gone, {}};
}

}  // namespace quorvelle::engine
