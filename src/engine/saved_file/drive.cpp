// Which drive a folder lies on, and whether a folder is still on the drive looked at.

#include "engine/saved_file/saved_path.h"

#include <dirent.h>
#include <linux/fs.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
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

#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif

// The mount that shows the folder open as `fd`, as "<mount point> <root shown>" from the
// mount table; empty when the kernel does not say.
std::string mount_of(int fd) {
    std::uint64_t id = 0;
    bool known = false;
    struct statx seen {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &seen) == 0 && (seen.stx_mask & STATX_MNT_ID) != 0) {
        id = seen.stx_mnt_id;
        known = true;
    } else {
        // Kernels before statx knew the mount: the descriptor's own record says it.
        std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
        std::string key;
        while (info >> key) {
            if (key == "mnt_id:" && (info >> id)) {
                known = true;
                break;
            }
        }
    }
    if (!known) return {};
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        // "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT ..."; paths escape blanks, so fields split on them.
        std::istringstream fields(line);
        std::uint64_t line_id = 0;
        std::string parent, device, root, point;
        if (!(fields >> line_id >> parent >> device >> root >> point)) continue;
        if (line_id == id) return point + " " + root;
    }
    return {};
}

// The kernel's unique id of the mount that shows the folder open as `fd` (never handed to
// another mount while the system runs, unlike the short id of the mount table); 0 where
// the kernel does not give it.
std::uint64_t unique_mount_of(int fd) {
    struct statx seen {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID_UNIQUE, &seen) == 0 && (seen.stx_mask & STATX_MNT_ID_UNIQUE) != 0)
        return seen.stx_mnt_id;
    return 0;
}

// The file system's own id (statfs's f_fsid); 0 where it has none: none given, or one the
// kernel only draws from the device number (FAT, exFAT), which says nothing more.
std::uint64_t file_system_of(int fd, dev_t device) {
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0) return 0;
    const auto low = static_cast<std::uint32_t>(info.f_fsid.__val[0]);
    const auto high = static_cast<std::uint32_t>(info.f_fsid.__val[1]);
    const std::uint64_t id = (static_cast<std::uint64_t>(high) << 32) | low;
    const std::uint32_t major = ::major(device);
    const std::uint32_t minor = ::minor(device);
    const std::uint64_t encoded = (minor & 0xffU) | (major << 8) | (static_cast<std::uint64_t>(minor & ~0xffU) << 12);
    if (id == encoded || id == static_cast<std::uint64_t>(device)) return 0;
    return id;
}

FolderDrive drive_of(int fd, const struct stat& info) {
    return FolderDrive{static_cast<std::uint64_t>(info.st_dev), mount_of(fd), unique_mount_of(fd),
                       file_system_of(fd, info.st_dev)};
}

}  // namespace


std::optional<FolderDrive> drive_of_folder(const std::filesystem::path& folder) {
    const UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::nullopt;
    return drive_of(fd.get(), info);
}

std::optional<FolderDrive> drive_of_open_folder(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    return drive_of(fd, info);
}

std::optional<std::string> drive_moved(const std::filesystem::path& folder, const FolderDrive& looked,
                                       const std::optional<FolderDrive>& now) {
    if (now && now->same_as(looked)) return std::nullopt;
    const std::string shown = utf8::quoted(folder.native());
    // The same mount point showing another device: another drive took the place.
    auto point_of = [](const std::string& mount) { return mount.substr(0, mount.find(' ')); };
    if (now && !looked.mount.empty() && !now->mount.empty() && point_of(now->mount) == point_of(looked.mount))
        return "another drive is mounted where the drive that held " + shown + " was";
    return "the drive that held " + shown + " is not mounted";
}

std::optional<FolderDrive> folder_drive(const std::filesystem::path& path) {
    return drive_of_folder(folder_of(through_links(path)));
}

bool as_left(const FileStamp& now, const std::optional<FileStamp>& left) {
    return left && now.size == left->size && now.modified_ns == left->modified_ns && now.mode == left->mode;
}

std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd) return std::nullopt;
    return stamp_of_descriptor(fd.get());
}

std::optional<std::string> why_not_there(const std::filesystem::path& file, const std::optional<FolderDrive>& drive) {
    const std::filesystem::path folder = folder_of(file);
    const std::string shown = utf8::quoted(folder.native());
    struct stat seen {};
    if (::stat(folder.c_str(), &seen) != 0) {
        const int error = errno;
        if (error != ENOENT && error != ENOTDIR) return shown + " cannot be read (" + os_error(error) + ")";
        // The nearest folder above that is there: on another drive than the file's folder
        // was, that drive is away (unmounted, its mount point left bare or gone).
        if (drive) {
            for (std::filesystem::path above = folder.parent_path(); !above.empty(); above = above.parent_path()) {
                if (auto up = drive_of_folder(above)) {
                    if (!up->same_as(*drive)) return "the drive that held " + shown + " is not mounted";
                    break;
                }
                if (above == above.parent_path()) break;
            }
        }
        return shown + " is not there";
    }
    // The folder's own drive against the one it was on: a bare mount point (a bind mount
    // unmounted) is on the same device but not the same mount.
    if (drive) {
        if (auto now = drive_of_folder(folder); now && !now->same_as(*drive)) return drive_moved(folder, *drive, now);
    }
    if (::access(folder.c_str(), R_OK | X_OK) != 0) return shown + " cannot be read (" + os_error(errno) + ")";
    return std::nullopt;
}

}  // namespace quorvelle::engine
