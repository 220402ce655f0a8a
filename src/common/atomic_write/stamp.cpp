// The stamp of a file and the looks that go by it: whether a file is still the one the
// core knows, told from its stamp or, where that cannot vouch, from its bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/atomic_write.h"
#include "common/atomic_write/rooms.h"

namespace quorvelle {
namespace {

std::int64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// How coarse the file system's times are, guessed from the times themselves: whole
// seconds (ext3, small-inode ext4; FAT keeps two), hundredths (exFAT), or finer. A file
// system with fine times that happen to be round is only read once more than needed.
std::int64_t time_granularity_ns(std::int64_t modified, std::int64_t changed) {
    auto round_to = [&](std::int64_t unit) { return modified % unit == 0 && changed % unit == 0; };
    if (round_to(1'000'000'000)) return 2'000'000'000;
    if (round_to(10'000'000)) return 10'000'000;
    if (round_to(1'000'000)) return 1'000'000;
    return 0;
}

// The file system takes its times from the coarse clock, up to one of its ticks behind
// the precise one.
std::int64_t clock_tick_ns() {
    static const std::int64_t tick = [] {
        struct timespec resolution {};
        if (::clock_getres(CLOCK_REALTIME_COARSE, &resolution) != 0) return std::int64_t{10'000'000};
        return nanoseconds(resolution);
    }();
    return tick;
}

FileStamp stamp_from(const struct stat& info) {
    FileStamp stamp{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                    static_cast<std::int64_t>(info.st_size), nanoseconds(info.st_mtim), nanoseconds(info.st_ctim),
                    static_cast<std::uint32_t>(info.st_mode)};
    struct timespec now {};
    if (::clock_gettime(CLOCK_REALTIME, &now) == 0)
        stamp.settled = times_settled(stamp.modified_ns, stamp.changed_ns, nanoseconds(now));
    return stamp;
}

}  // namespace

std::optional<FileStamp> stamp_of_descriptor(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    return stamp_from(info);
}

std::optional<FileStamp> stamp_at(int folder, const std::string& name) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, 0) != 0) return std::nullopt;
    return stamp_from(info);
}

bool stamp_vouches(const FileStamp& now, const FileStamp& known) { return now == known && known.settled; }

bool times_settled(std::int64_t modified_ns, std::int64_t changed_ns, std::int64_t now_ns) {
    const std::int64_t latest = std::max(modified_ns, changed_ns);
    return now_ns > latest + time_granularity_ns(modified_ns, changed_ns) + clock_tick_ns();
}

namespace write_detail {

// Whether the file open at `fd`, stamped `found`, is the one `expected` describes. The
// whole stamp is compared; where the change time differs (a rename moves it) or the
// stamp was not settled, the bytes decide, through `holds_known`. Without it the change
// time alone is passed over.
bool is_expected(int fd, const std::optional<FileStamp>& found, const FileStamp& expected,
                 const StagedFile::HoldsKnownBytes& holds_known) {
    if (!found || !found->same_file_as(expected)) return false;
    if (stamp_vouches(*found, expected)) return true;
    if (!holds_known) return true;
    return holds_known(fd);
}

bool may_replace(int fd, const std::optional<FileStamp>& found, const FileStamp& expected,
                 const StagedFile::HoldsKnownBytes& holds_known) {
    struct stat info {};
    if (!found || ::fstat(fd, &info) != 0) return false;
    // A name made for it since (a hard link) would keep the old bytes once it is replaced.
    if (info.st_nlink > 1) return false;
    if (found->mode == expected.mode) return is_expected(fd, found, expected, holds_known);
    // Its permissions changed alone: the same file and bytes, of the same kind, still
    // writable by the core (one made read-only is not replaced); the new file takes them.
    FileStamp same_mode = *found;
    same_mode.mode = expected.mode;
    if (!same_mode.same_file_as(expected) || (found->mode & S_IFMT) != (expected.mode & S_IFMT)) return false;
    if ((found->mode & 0222) == 0) return false;
    if (::faccessat(AT_FDCWD, descriptor_path(fd).c_str(), W_OK, AT_EACCESS) != 0) return false;
    return holds_known && holds_known(fd);
}

// Opens a name in the folder to look at it, without following a link or waiting on a
// FIFO; a file that may not be read is looked at through an O_PATH descriptor (its bytes
// then cannot be compared).
UniqueFd open_to_look(int folder, const std::string& name) {
    UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd && errno == EACCES) fd.reset(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    return fd;
}

}  // namespace write_detail
}  // namespace quorvelle
