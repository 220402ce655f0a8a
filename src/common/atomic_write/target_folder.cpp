// The target's folder, opened once, and the checks made on it: what kind of file is at
// the name, whether it is one of the core's own, where its links lead, whether it may be
// written.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "common/atomic_write.h"
#include "common/atomic_write/rooms.h"
#include "common/durable_file.h"
#include "common/os_error.h"
#include "common/utf8.h"

namespace quorvelle {
namespace {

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

namespace write_detail {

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

}  // namespace write_detail

using write_detail::refuse_other_kinds;

std::filesystem::path through_links(const std::filesystem::path& path) { return follow_links(path).first; }

Result<std::filesystem::path> resolve_links(const std::filesystem::path& path) {
    auto [file, ends] = follow_links(path);
    if (!ends) return fail(links_loop_sentence(path));
    return file;
}

bool has_other_names(int folder, const std::string& name) {
    struct stat info {};
    return ::fstatat(folder, name.c_str(), &info, 0) == 0 && S_ISREG(info.st_mode) && info.st_nlink > 1;
}

bool is_read_only(int folder, const std::string& name) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, 0) != 0 || !S_ISREG(info.st_mode)) return false;
    if ((info.st_mode & 0222) == 0) return true;
    // EPERM: the file is marked immutable, which keeps even its owner and root out.
    if (::faccessat(folder, name.c_str(), W_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EPERM)) return true;
    // An append-only file passes that look, yet can be neither replaced nor rewritten.
    const UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    int flags = 0;
    return fd && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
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

}  // namespace quorvelle
