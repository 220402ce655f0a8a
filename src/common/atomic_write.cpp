#include "common/atomic_write.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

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

// Writes and flushes the file; the descriptor stays open so that the file's stamp can be
// taken from it once it is in place (fsync has surfaced any deferred write error).
// `like`, when given, is the file it replaces: its permission bits go to the new file,
// and its owner and group where the core may set them.
Result<UniqueFd> write_synced(int folder, const std::string& file, std::string_view bytes,
                              const struct stat* like = nullptr) {
    UniqueFd fd(::openat(folder, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail(os_error(errno));
    if (like != nullptr) {
        // Owner first: a change of owner clears the set-id bits the mode then sets again.
        // A core that may not give the file away keeps what it may (the group, or nothing).
        if (::fchown(fd.get(), like->st_uid, like->st_gid) != 0) (void)::fchown(fd.get(), static_cast<uid_t>(-1), like->st_gid);
        if (::fchmod(fd.get(), like->st_mode & 07777) != 0) return fail(os_error(errno));
    }
    TRY(write_all(fd.get(), bytes));
    if (::fsync(fd.get()) != 0) return fail(os_error(errno));
    return fd;
}

std::int64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

FileStamp stamp_from(const struct stat& info) {
    return FileStamp{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                     static_cast<std::int64_t>(info.st_size), nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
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
// what it names. The sentence names the path as `shown`.
Result<void> refuse_other_kinds(int at, const std::string& name, const std::filesystem::path& shown, bool folders) {
    struct stat info {};
    if (::fstatat(at, name.c_str(), &info, 0) != 0) return {};  // nothing there, or a dangling link
    if (S_ISREG(info.st_mode) || (!folders && S_ISDIR(info.st_mode))) return {};
    return fail("Cannot replace " + utf8::quoted(shown.native()) + ": it is not a regular file; choose another name");
}

std::string new_temporary_name(const std::string& target_name, TemporaryName naming) {
    if (naming == TemporaryName::swept) return ".quorvelle-" + new_uuid() + ".tmp";
    return target_name + ".tmp-" + new_uuid();
}

// File systems without renameat2's flags say so with EINVAL (or ENOSYS without the call).
bool unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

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

std::filesystem::path through_links(const std::filesystem::path& path) {
    std::filesystem::path current = path;
    for (int hop = 0; hop < 40; ++hop) {
        std::array<char, PATH_MAX> pointed{};
        const ssize_t length = ::readlink(current.c_str(), pointed.data(), pointed.size());
        if (length <= 0 || static_cast<std::size_t>(length) >= pointed.size()) return current;
        std::filesystem::path next(std::string(pointed.data(), static_cast<std::size_t>(length)));
        current = next.is_absolute() ? next : folder_of(current) / next;
    }
    return current;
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
    const std::filesystem::path file = follow ? through_links(target) : target;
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
                                     const OwnFiles* own) {
    // A link the user named stays a link: the file it names is written.
    TargetFolder folder = TRY(TargetFolder::open(path, own != nullptr));
    struct stat there {};
    const bool existing = own != nullptr && ::fstatat(folder.fd(), folder.name().c_str(), &there, 0) == 0 &&
                          S_ISREG(there.st_mode);
    if (own) {
        TRY(folder.check(*own));
        if (existing && is_read_only(folder.fd(), folder.name())) return fail(read_only_sentence(path));
    }
    std::string temporary = new_temporary_name(folder.name(), naming);
    // From here on the temporary file never outlives a failure: the staged file owns it.
    StagedFile staged(std::move(folder), std::move(temporary));
    if (own) staged.own_ = *own;
    staged.written_ = TRY(write_synced(staged.folder_.fd(), staged.temporary_, bytes, existing ? &there : nullptr));
    return staged;
}

Result<StagedFile> stage(const std::filesystem::path& path, std::string_view bytes, TemporaryName naming) {
    return StagedFile::write(path, bytes, naming, nullptr);
}

Result<StagedFile> stage_user_target(const std::filesystem::path& path, std::string_view bytes, const OwnFiles& own) {
    return StagedFile::write(path, bytes, TemporaryName::swept, &own);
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
    std::string link = new_temporary_name(folder_.name(), TemporaryName::swept);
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

Result<StagedFile::PlacedOver> StagedFile::place_over(const std::optional<FileStamp>& expected) {
    TRY(check_before_rename());
    const int folder = folder_.fd();
    const char* name = folder_.name().c_str();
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
        return PlacedOver{};
    };
    // Placed over the file expected, which now lies under `aside`: it is what a failed
    // flush of the folder puts back.
    auto placed_over_kept = [&](std::string aside) -> Result<PlacedOver> {
        out.placed = true;
        out.stamp = the_stamp();
        out.previous.emplace(std::move(*kept), std::move(aside), true);
        if (auto synced = folder_.sync(); !synced) {
            (void)out.previous->restore();
            return fail(synced.error());
        }
        return std::move(out);
    };

    if (!expected) {
        if (::renameat2(folder, temporary_.c_str(), folder, name, RENAME_NOREPLACE) == 0) {
            temporary_.clear();
        } else if (errno == EEXIST) {
            return left_in_place();  // a file came there: it is left as it is
        } else if (unsupported(errno)) {
            // A hard link is made only where nothing is: the same promise, by other means.
            if (::linkat(folder, temporary_.c_str(), folder, name, 0) != 0) {
                if (errno == EEXIST) return left_in_place();
                return fail(os_error(errno));
            }
            ::unlinkat(folder, temporary_.c_str(), 0);
            temporary_.clear();
        } else {
            return fail(os_error(errno));
        }
        out.placed = true;
        out.stamp = the_stamp();
        out.previous.emplace(std::move(*kept), std::string(), false);
        TRY(folder_.sync());
        return out;
    }

    if (::renameat2(folder, temporary_.c_str(), folder, name, RENAME_EXCHANGE) == 0) {
        // The file that was there now has the temporary name.
        std::string aside = std::exchange(temporary_, {});
        const auto found = stamp_at(folder, aside);
        if (!found || !found->same_file_as(*expected)) {
            // Not the file expected: swapped back at once. Should yet another file have been
            // put at the target meanwhile, it is kept under the hidden name, never removed.
            if (::renameat2(folder, aside.c_str(), folder, name, RENAME_EXCHANGE) == 0) {
                const auto back = stamp_at(folder, aside);
                const auto ours = stamp_of_descriptor(written_.get());
                if (back && ours && back->device == ours->device && back->inode == ours->inode)
                    ::unlinkat(folder, aside.c_str(), 0);
            }
            (void)folder_.sync();
            return out;
        }
        return placed_over_kept(std::move(aside));
    }
    if (errno == ENOENT) {
        // Nothing there any more: the file is only placed where nothing is.
        auto again = TRY(place_over(std::nullopt));
        return again;
    }
    if (!unsupported(errno)) return fail(os_error(errno));
    // Without an exchange: what is there is moved aside first (in one step, so that what is
    // looked at is what was moved), then this file is placed where nothing is.
    std::string aside = new_temporary_name(folder_.name(), TemporaryName::swept);
    if (::renameat(folder, name, folder, aside.c_str()) != 0) {
        if (errno == ENOENT) return place_over(std::nullopt);
        return fail(os_error(errno));
    }
    const auto found = stamp_at(folder, aside);
    auto put_back = [&] {
        if (::renameat2(folder, aside.c_str(), folder, name, RENAME_NOREPLACE) != 0 &&
            (!unsupported(errno) || ::linkat(folder, aside.c_str(), folder, name, 0) != 0 ||
             ::unlinkat(folder, aside.c_str(), 0) != 0))
            return;  // another file came meanwhile: the one moved aside stays under the hidden name
    };
    if (!found || !found->same_file_as(*expected)) {
        put_back();
        (void)folder_.sync();
        return left_in_place();
    }
    if (::linkat(folder, temporary_.c_str(), folder, name, 0) != 0) {
        const int error = errno;
        put_back();
        if (error == EEXIST) return left_in_place();
        return fail(os_error(error));
    }
    ::unlinkat(folder, temporary_.c_str(), 0);
    temporary_.clear();
    return placed_over_kept(std::move(aside));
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
