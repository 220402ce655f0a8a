#include "common/atomic_write.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/durable_file.h"
#include "common/os_error.h"
#include "common/random.h"
#include "common/sentence.h"
#include "common/unique_fd.h"
#include "common/utf8.h"

namespace quorvelle {
namespace {

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        // A file that takes nothing more would have the loop spin for ever: it is full.
        if (written == 0) return fail(os_error(ENOSPC));
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// A path through which the extended attributes of the file open at `fd` are read: the
// descriptor's own entry, which works for an O_PATH descriptor too.
std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Whether an extended attribute goes with the file's bytes to the file written again: the
// access control list and the user's own attributes. Security labels are the system's to
// set, trusted ones need privileges the core lacks.
bool carried_attribute(std::string_view name) {
    return name == "system.posix_acl_access" || name.starts_with("user.");
}

// Copies the carried attributes of the file open at `from` to the file open at `to`. A
// file system that keeps no user attributes cannot have held any: its refusal of them is
// passed over; an access control list that cannot be set fails the write, since without
// it the permission bits would grant what the list withheld.
Result<void> copy_attributes(int from, int to) {
    const std::string source = descriptor_path(from);
    std::vector<char> names(1024);
    ssize_t length = -1;
    for (int attempt = 0; attempt < 8; ++attempt) {
        length = ::listxattr(source.c_str(), names.data(), names.size());
        if (length >= 0 || errno != ERANGE) break;
        names.resize(names.size() * 4);
    }
    if (length < 0) {
        if (errno == ENOTSUP || errno == EOPNOTSUPP || errno == ENOSYS) return {};
        return fail(os_error(errno));
    }
    std::vector<char> value(4096);
    for (std::size_t at = 0; at < static_cast<std::size_t>(length);) {
        const std::string name(names.data() + at);
        at += name.size() + 1;
        if (!carried_attribute(name)) continue;
        ssize_t size = -1;
        for (int attempt = 0; attempt < 8; ++attempt) {
            size = ::getxattr(source.c_str(), name.c_str(), value.data(), value.size());
            if (size >= 0 || errno != ERANGE) break;
            value.resize(value.size() * 4);
        }
        if (size < 0) {
            if (errno == ENODATA) continue;  // removed meanwhile
            return fail(os_error(errno));
        }
        if (::fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(size), 0) != 0) {
            const int error = errno;
            const bool list = name == "system.posix_acl_access";
            if (!list && (error == ENOTSUP || error == EOPNOTSUPP || error == EPERM)) continue;
            return fail(os_error(error));
        }
    }
    return {};
}

// Drives that keep no permission bits (FUSE FAT) say so to fchmod with these.
bool cannot_keep_modes(int error) { return error == ENOSYS || error == EPERM || error == ENOTSUP || error == EOPNOTSUPP; }

// Writes and flushes the file; the descriptor stays open so that the file's stamp can be
// taken from it once it is in place (fsync has surfaced any deferred write error).
// `like`, when given, is the file it replaces, open at `like_fd` (-1: not open): its
// permission bits go to the new file, its owner and group where the core may set them,
// and its access control list and user attributes.
Result<UniqueFd> write_synced(int folder, const std::string& file, std::string_view bytes,
                              const struct stat* like = nullptr, int like_fd = -1) {
    // Never over something already there: a staging name is the core's own, made here.
    UniqueFd fd(::openat(folder, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail(os_error(errno));
    if (like != nullptr) {
        // Owner first: a change of owner clears the set-id bits the mode then sets again.
        // A core that may not give the file away keeps what it may (the group, or nothing).
        if (::fchown(fd.get(), like->st_uid, like->st_gid) != 0) (void)::fchown(fd.get(), static_cast<uid_t>(-1), like->st_gid);
        if (::fchmod(fd.get(), like->st_mode & 07777) != 0 && !cannot_keep_modes(errno)) return fail(os_error(errno));
        // The list after the mode: setting it sets the group bits from its mask.
        if (like_fd >= 0) TRY(copy_attributes(like_fd, fd.get()));
    }
    TRY(write_all(fd.get(), bytes));
    if (::fsync(fd.get()) != 0) return fail(os_error(errno));
    return fd;
}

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

// Where a file lives: two names for one file or folder have the same identity.
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const Identity&) const = default;
};

Identity identity_of(const struct stat& info) { return {info.st_dev, info.st_ino}; }

std::optional<Identity> identity_at(int folder, const char* name, int flags) {
    struct stat info {};
    if (::fstatat(folder, name, &info, flags) != 0) return std::nullopt;
    return identity_of(info);
}

// The folder holding `path`, opened only to name it (no read permission needed).
UniqueFd open_folder_of(const std::filesystem::path& path) {
    return UniqueFd(::open(folder_of(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Whether the open folder is `ancestor` itself or lies anywhere below it, found by
// climbing its ".." entries to the root: the answer is about the folder the descriptor
// holds, whatever path led there and whatever links change meanwhile. Fails with the
// system's sentence when a step of the climb cannot be taken.
Result<bool> within(int folder, const Identity& ancestor) {
    UniqueFd current(::openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current) return fail(os_error(errno));
    // Deeper than any path the system would resolve; a loop cannot make it climb for ever.
    for (int depth = 0; depth < 4096; ++depth) {
        const auto here = identity_at(current.get(), "", AT_EMPTY_PATH);
        if (!here) return fail(os_error(errno));
        if (*here == ancestor) return true;
        UniqueFd parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!parent) return fail(os_error(errno));
        const auto above = identity_at(parent.get(), "", AT_EMPTY_PATH);
        if (!above) return fail(os_error(errno));
        if (*above == *here) return false;  // the root is its own parent
        current = std::move(parent);
    }
    return false;
}

// Refuses a name (read from the open folder `at`, or from the working folder) that holds
// something other than a regular file and, unless `folders` is set, a folder (a rename
// onto a folder fails by itself, with the system's sentence). A symbolic link counts as
// what it names; links in a loop name nothing and are refused. The sentence names the
// path as `shown`.
Result<void> refuse_other_kinds(int at, const std::string& name, const std::filesystem::path& shown, bool folders) {
    struct stat info {};
    if (::fstatat(at, name.c_str(), &info, 0) != 0) {
        if (errno == ELOOP) return fail(links_loop_sentence(shown));
        return {};  // nothing there, or a dangling link
    }
    if (S_ISREG(info.st_mode) || (!folders && S_ISDIR(info.st_mode))) return {};
    return fail("Cannot replace " + utf8::quoted(shown.native()) + ": it is not a regular file; choose another name");
}

std::string new_temporary_name(const std::string& target_name, TemporaryName naming) {
    if (naming == TemporaryName::swept) return ".quorvelle-" + new_uuid() + ".tmp";
    return target_name + ".tmp-" + new_uuid();
}

// File systems without renameat2's flags say so with EINVAL (or ENOSYS without the call).
bool unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP; }

// File systems without hard links (exFAT, FAT, many FUSE and network drives) refuse one
// with these.
bool no_links(int error) { return error == EPERM || unsupported(error) || error == EMLINK || error == EXDEV; }

// Renames `from` to `to` in the open folder only where nothing is at `to`: in one step
// where the file system can (RENAME_NOREPLACE, else a hard link and the old name
// removed), else by a look that finds nothing and a rename right after it. EEXIST when
// something is there.
int rename_where_nothing_is(int folder, const char* from, const char* to) {
    if (::renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0) return 0;
    if (!unsupported(errno)) return errno;
    if (::linkat(folder, from, folder, to, 0) == 0) {
        ::unlinkat(folder, from, 0);
        return 0;
    }
    if (!no_links(errno)) return errno;
    struct stat there {};
    if (::fstatat(folder, to, &there, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    if (::renameat(folder, from, folder, to) != 0) return errno;
    return 0;
}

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

// Opens a name in the folder to look at it, without following a link or waiting on a
// FIFO; a file that may not be read is looked at through an O_PATH descriptor (its bytes
// then cannot be compared).
UniqueFd open_to_look(int folder, const std::string& name) {
    UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd && errno == EACCES) fd.reset(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    return fd;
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

namespace {

// The file a path's links lead to, and whether they lead anywhere: false after 40 links.
std::pair<std::filesystem::path, bool> follow_links(const std::filesystem::path& path) {
    std::filesystem::path current = path;
    for (int hop = 0; hop <= 40; ++hop) {
        std::array<char, PATH_MAX> pointed{};
        const ssize_t length = ::readlink(current.c_str(), pointed.data(), pointed.size());
        if (length <= 0 || static_cast<std::size_t>(length) >= pointed.size()) return {current, true};
        std::filesystem::path next(std::string(pointed.data(), static_cast<std::size_t>(length)));
        current = next.is_absolute() ? next : folder_of(current) / next;
    }
    return {current, false};
}

}  // namespace

std::filesystem::path through_links(const std::filesystem::path& path) { return follow_links(path).first; }

Result<std::filesystem::path> resolve_links(const std::filesystem::path& path) {
    auto [file, ends] = follow_links(path);
    if (!ends) return fail(links_loop_sentence(path));
    return file;
}

std::string links_loop_sentence(const std::filesystem::path& target) {
    return "Cannot write " + utf8::quoted(target.native()) +
           ": its links lead round in a loop and name no file; choose another name or mend the link.";
}

std::string hard_links_sentence(const std::filesystem::path& target) {
    return utf8::quoted(target.native()) +
           " has other names (hard links) that writing it again would part from it, so Quorvelle does not write over "
           "it; save the project to another path to keep the edits.";
}

bool has_other_names(int folder, const std::string& name) {
    struct stat info {};
    return ::fstatat(folder, name.c_str(), &info, 0) == 0 && S_ISREG(info.st_mode) && info.st_nlink > 1;
}

std::string set_aside_name(const std::string& name, std::int64_t seconds_since_epoch) {
    const time_t when = static_cast<time_t>(seconds_since_epoch);
    struct tm local {};
    ::localtime_r(&when, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H.%M.%S", &local);
    const std::string mark = std::string(" (changed outside, ") + stamp + ")";
    // Before the extension, so that the file still opens with what opens the saved file.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name + mark;
    return name.substr(0, dot) + mark + name.substr(dot);
}

Result<std::string> set_aside(int folder, const std::string& from, const std::string& name) {
    const std::string base = set_aside_name(name, static_cast<std::int64_t>(::time(nullptr)));
    for (int attempt = 1; attempt < 1000; ++attempt) {
        std::string candidate = base;
        if (attempt > 1) {
            const auto close = candidate.rfind(')');
            candidate.insert(close, " " + std::to_string(attempt));
        }
        const int error = rename_where_nothing_is(folder, from.c_str(), candidate.c_str());
        if (error == 0) {
            (void)sync_folder(".", folder);
            return candidate;
        }
        if (error != EEXIST) return fail(os_error(error));
    }
    return fail(os_error(EEXIST));
}

std::string previous_name_for(const std::string& temporary) {
    if (temporary.ends_with(".tmp")) return temporary.substr(0, temporary.size() - 4) + "-previous.tmp";
    return temporary + "-previous";
}

std::string read_only_sentence(const std::filesystem::path& target) {
    return utf8::quoted(target.native()) +
           " is read-only, so Quorvelle does not write over it; save the project to another path to keep the edits, "
           "or make the file writable.";
}

bool is_read_only(int folder, const std::string& name) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, 0) != 0 || !S_ISREG(info.st_mode)) return false;
    if ((info.st_mode & 0222) == 0) return true;
    return ::faccessat(folder, name.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES;
}

std::string own_file_sentence(const std::filesystem::path& target, const OwnFiles& own) {
    std::string text = "Cannot write " + utf8::quoted(target.native()) +
                       ": it is one of Quorvelle's own files or lies in its data folder";
    if (!own.data_dir.empty()) text += " " + utf8::quoted(own.data_dir.native());
    return text + "; choose a path outside that folder.";
}

std::string unreadable_folder_sentence(const std::filesystem::path& target, const std::string& why) {
    return "Cannot write " + utf8::quoted(target.native()) + ": its folder cannot be looked at (" + without_period(why) +
           "); choose a folder you can read and write.";
}

Result<void> refuse_nul(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return fail(path_with_nul_sentence);
    return {};
}

TargetFolder::TargetFolder(std::filesystem::path target, UniqueFd folder, std::string name)
    : target_(std::move(target)), folder_(std::move(folder)), name_(std::move(name)) {}

Result<TargetFolder> TargetFolder::open(const std::filesystem::path& target, bool follow) {
    const std::filesystem::path file = follow ? TRY(resolve_links(target)) : target;
    UniqueFd folder = open_folder_of(file);
    if (!folder) return fail(os_error(errno));
    return TargetFolder(target, std::move(folder), file.filename().string());
}

Result<TargetFolder> TargetFolder::duplicate() const {
    UniqueFd copy(::fcntl(folder_.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) return fail(os_error(errno));
    return TargetFolder(target_, std::move(copy), name_);
}

Result<void> TargetFolder::sync() const { return sync_folder(".", folder_.get()); }

Result<bool> TargetFolder::names(const std::filesystem::path& file) const {
    const auto folder = identity_at(folder_.get(), "", AT_EMPTY_PATH);
    if (!folder) return fail(os_error(errno));
    const UniqueFd its_folder = open_folder_of(file);
    if (!its_folder) return false;
    if (file.filename() == name_ && identity_at(its_folder.get(), "", AT_EMPTY_PATH) == folder) return true;
    // What the name leads to, a link followed: a link that names the file counts as the
    // file, since the user meant that file.
    const auto named = identity_at(folder_.get(), name_.c_str(), 0);
    return named && identity_at(its_folder.get(), file.filename().c_str(), 0) == named;
}

Result<void> TargetFolder::check(const OwnFiles& own) const {
    TRY(refuse_other_kinds(folder_.get(), name_, target_, /*folders=*/true));
    auto own_file = is_own_file(own);
    if (!own_file) return fail(unreadable_folder_sentence(target_, own_file.error()));
    if (*own_file) return fail(own_file_sentence(target_, own));
    return {};
}

Result<bool> TargetFolder::is_own_file(const OwnFiles& own) const {
    std::optional<Identity> data;
    if (!own.data_dir.empty()) {
        struct stat info {};
        if (::stat(own.data_dir.c_str(), &info) == 0) data = identity_of(info);
    }
    if (data && TRY(within(folder_.get(), *data))) return true;
    for (const std::filesystem::path& file : own.files) {
        if (TRY(names(file))) return true;
    }
    // A link that names any file in the data folder, one that does not exist yet included.
    std::array<char, PATH_MAX> pointed{};
    const ssize_t length = data ? ::readlinkat(folder_.get(), name_.c_str(), pointed.data(), pointed.size()) : -1;
    if (length > 0 && static_cast<std::size_t>(length) < pointed.size()) {
        std::filesystem::path through(std::string(pointed.data(), static_cast<std::size_t>(length)));
        // A relative link is read from the folder that was opened, whatever its path is now.
        if (through.is_relative()) through = std::filesystem::path("/proc/self/fd/" + std::to_string(folder_.get())) / through;
        std::error_code unresolved;
        const std::filesystem::path resolved = std::filesystem::weakly_canonical(through, unresolved);
        if (!unresolved) {
            const UniqueFd its_folder = open_folder_of(resolved);
            if (its_folder && TRY(within(its_folder.get(), *data))) return true;
        }
    }
    return false;
}

Result<void> check_replaceable(const std::filesystem::path& target) {
    return refuse_other_kinds(AT_FDCWD, target.string(), target, /*folders=*/true);
}

Result<void> check_target(const std::filesystem::path& target, const OwnFiles& own) {
    auto folder = TargetFolder::open(target);
    if (!folder) return check_replaceable(target);
    return folder->check(own);
}

StagedFile::StagedFile(TargetFolder folder, std::string temporary)
    : folder_(std::move(folder)), temporary_(std::move(temporary)) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      temporary_(std::exchange(other.temporary_, {})),
      written_(std::move(other.written_)),
      own_(std::move(other.own_)) {}

StagedFile::~StagedFile() {
    if (!temporary_.empty()) ::unlinkat(folder_.fd(), temporary_.c_str(), 0);
}

Result<StagedFile> StagedFile::write(const std::filesystem::path& path, std::string_view bytes, TemporaryName naming,
                                     const OwnFiles* own, const std::string& temporary_name) {
    // A link the user named stays a link: the file it names is written.
    TargetFolder folder = TRY(TargetFolder::open(path, own != nullptr));
    struct stat there {};
    UniqueFd previous;
    if (own != nullptr) {
        TRY(folder.check(*own));
        previous = open_to_look(folder.fd(), folder.name());
    }
    const bool existing = previous && ::fstat(previous.get(), &there) == 0 && S_ISREG(there.st_mode);
    if (own) {
        if (existing && is_read_only(folder.fd(), folder.name())) return fail(read_only_sentence(path));
        if (existing && there.st_nlink > 1) return fail(hard_links_sentence(path));
    }
    std::string temporary = temporary_name.empty() ? new_temporary_name(folder.name(), naming) : temporary_name;
    // From here on the temporary file never outlives a failure: the staged file owns it.
    StagedFile staged(std::move(folder), std::move(temporary));
    if (own) staged.own_ = *own;
    auto written = write_synced(staged.folder_.fd(), staged.temporary_, bytes, existing ? &there : nullptr,
                                existing ? previous.get() : -1);
    if (!written) {
        // Not made (the name was taken): nothing of this write is there to remove.
        if (written.error() == os_error(EEXIST)) staged.temporary_.clear();
        return fail(written.error());
    }
    staged.written_ = std::move(*written);
    return staged;
}

Result<StagedFile> stage(const std::filesystem::path& path, std::string_view bytes, TemporaryName naming) {
    return StagedFile::write(path, bytes, naming, nullptr);
}

Result<StagedFile> stage_user_target(const std::filesystem::path& path, std::string_view bytes, const OwnFiles& own,
                                     const std::string& temporary) {
    return StagedFile::write(path, bytes, TemporaryName::swept, &own, temporary);
}

Result<void> StagedFile::check_before_rename() const {
    if (own_) return folder_.check(*own_);
    return refuse_other_kinds(folder_.fd(), folder_.name(), folder_.target(), /*folders=*/false);
}

Result<void> StagedFile::place() {
    TRY(check_before_rename());
    const int folder = folder_.fd();
    if (::renameat(folder, temporary_.c_str(), folder, folder_.name().c_str()) != 0) return fail(os_error(errno));
    temporary_.clear();
    return folder_.sync();
}

Result<StagedFile::Previous> StagedFile::place_keeping_previous() {
    TRY(check_before_rename());
    const int folder = folder_.fd();
    // Named after the staging file, so that whoever recorded that name as its own knows
    // this one too.
    std::string link = previous_name_for(temporary_);
    bool existed = true;
    if (::linkat(folder, folder_.name().c_str(), folder, link.c_str(), 0) != 0) {
        // Without a previous file there is nothing to keep; a file system without hard
        // links keeps nothing either, and the target can then only be left as placed.
        existed = errno != ENOENT;
        link.clear();
    }
    auto kept_folder = folder_.duplicate();
    if (!kept_folder) {
        if (!link.empty()) ::unlinkat(folder, link.c_str(), 0);
        return fail(kept_folder.error());
    }
    Previous previous(std::move(*kept_folder), std::move(link), existed);
    if (::renameat(folder, temporary_.c_str(), folder, folder_.name().c_str()) != 0) {
        return fail(os_error(errno));  // the link goes with `previous`
    }
    temporary_.clear();
    if (auto synced = folder_.sync(); !synced) {
        (void)previous.restore();
        return fail(synced.error());
    }
    return previous;
}

Result<StagedFile::PlacedOver> StagedFile::place_over(const std::optional<FileStamp>& expected,
                                                      const HoldsKnownBytes& holds_known,
                                                      const std::function<void()>& after_exchange) {
    TRY(check_before_rename());
    const int folder = folder_.fd();
    const std::string& name = folder_.name();
    const auto before = stamp_of_descriptor(written_.get());
    PlacedOver out;
    auto the_stamp = [&]() -> std::optional<FileStamp> {
        // Written into by another between the flush and now: not what the core wrote.
        const auto now = stamp_of_descriptor(written_.get());
        if (!before || !now || !now->same_file_as(*before)) return std::nullopt;
        return now;
    };
    auto kept = folder_.duplicate();
    if (!kept) return fail(kept.error());
    // Not placed: the file written goes at once, nothing of it is left beside the target.
    auto left_in_place = [&]() -> PlacedOver {
        if (!temporary_.empty()) ::unlinkat(folder, temporary_.c_str(), 0);
        temporary_.clear();
        out.placed = false;
        return std::move(out);
    };
    auto placed = [&](std::string aside, bool existed) -> Result<PlacedOver> {
        out.placed = true;
        out.stamp = the_stamp();
        out.previous.emplace(std::move(*kept), std::move(aside), existed);
        if (auto synced = folder_.sync(); !synced) {
            (void)out.previous->restore();
            return fail(synced.error());
        }
        return std::move(out);
    };

    if (!expected) {
        const int error = rename_where_nothing_is(folder, temporary_.c_str(), name.c_str());
        if (error == EEXIST) return left_in_place();  // a file came there: it is left as it is
        if (error != 0) return fail(os_error(error));
        temporary_.clear();
        return placed(std::string(), false);
    }

    if (::renameat2(folder, temporary_.c_str(), folder, name.c_str(), RENAME_EXCHANGE) == 0) {
        // The file that was there now has the staging name: looked at there, as strictly
        // as the first look.
        std::string aside = std::exchange(temporary_, {});
        if (after_exchange) after_exchange();
        const UniqueFd swapped = open_to_look(folder, aside);
        const auto found = swapped ? stamp_of_descriptor(swapped.get()) : std::nullopt;
        if (swapped && is_expected(swapped.get(), found, *expected, holds_known)) return placed(std::move(aside), true);
        // Not the file expected: swapped back at once.
        if (::renameat2(folder, aside.c_str(), folder, name.c_str(), RENAME_EXCHANGE) != 0) {
            // The target went meanwhile: the file goes back where nothing is now.
            const int error = rename_where_nothing_is(folder, aside.c_str(), name.c_str());
            if (error == 0) {
                (void)folder_.sync();
                return left_in_place();
            }
        }
        // What the staging name holds now: this write's own file, which goes; or a file
        // another program put at the target between the exchange and the swap-back, which
        // is not the core's to remove nor to hide: it is kept beside the target under a
        // visible name.
        const auto back = stamp_at(folder, aside);
        const auto ours = stamp_of_descriptor(written_.get());
        if (back && ours && back->device == ours->device && back->inode == ours->inode) {
            ::unlinkat(folder, aside.c_str(), 0);
        } else if (back) {
            auto visible = set_aside(folder, aside, name);
            if (!visible) return fail(visible.error());
            out.set_aside = folder_of(through_links(folder_.target())) / *visible;
        }
        (void)folder_.sync();
        return left_in_place();
    }
    if (errno == ENOENT) return place_over(std::nullopt, holds_known);  // nothing there any more
    if (!unsupported(errno)) return fail(os_error(errno));
    // Without an exchange: the file in place is looked at, and this one renamed over it
    // right after. Nothing is ever moved aside, so a kill at any moment leaves either the
    // file looked at or this one at the target, and no file of anyone's under a hidden name.
    const UniqueFd there = open_to_look(folder, name);
    if (!there) {
        if (errno == ENOENT) return place_over(std::nullopt, holds_known);
        if (errno == ELOOP) return fail(links_loop_sentence(folder_.target()));
        return fail(os_error(errno));
    }
    const auto looked = stamp_of_descriptor(there.get());
    if (!is_expected(there.get(), looked, *expected, holds_known)) return left_in_place();
    // The name looked at once more, right before the rename: still that very file, and
    // unchanged while its bytes were read.
    if (const auto now = stamp_at(folder, name); !now || !looked || *now != *looked) return left_in_place();
    if (::renameat(folder, temporary_.c_str(), folder, name.c_str()) != 0) return fail(os_error(errno));
    temporary_.clear();
    return placed(std::string(), true);
}

StagedFile::Previous::Previous(TargetFolder folder, std::string link, bool existed)
    : folder_(std::move(folder)), link_(std::move(link)), existed_(existed) {}

StagedFile::Previous::Previous(Previous&& other) noexcept
    : folder_(std::move(other.folder_)),
      link_(std::exchange(other.link_, {})),
      existed_(other.existed_),
      active_(std::exchange(other.active_, false)) {}

StagedFile::Previous::~Previous() {
    if (!link_.empty()) ::unlinkat(folder_.fd(), link_.c_str(), 0);
}

Result<void> StagedFile::Previous::restore() {
    if (!active_) return {};
    active_ = false;
    const int folder = folder_.fd();
    if (!link_.empty()) {
        if (::renameat(folder, link_.c_str(), folder, folder_.name().c_str()) != 0) return fail(os_error(errno));
        link_.clear();
    } else if (!existed_) {
        if (::unlinkat(folder, folder_.name().c_str(), 0) != 0 && errno != ENOENT) return fail(os_error(errno));
    } else {
        return fail("The previous file could not be kept");
    }
    return folder_.sync();
}

std::filesystem::path new_temporary_in(const std::filesystem::path& folder) {
    return folder / new_temporary_name({}, TemporaryName::swept);
}

bool is_temporary_name(std::string_view name) { return name.starts_with(".quorvelle-") && name.ends_with(".tmp"); }

std::filesystem::path new_temporary_for(const std::filesystem::path& target, TemporaryName naming) {
    return folder_of(target) / new_temporary_name(target.filename().string(), naming);
}

Result<void> atomic_write(const std::filesystem::path& path, std::string_view bytes, TemporaryName naming) {
    StagedFile staged = TRY(stage(path, bytes, naming));
    return staged.place();
}

}  // namespace quorvelle
