// What a file carries besides its bytes and goes with them to the file written again: its
// access control list and its user attributes.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/atomic_write/rooms.h"
#include "common/os_error.h"

namespace quorvelle::write_detail {
namespace {

// Whether an extended attribute goes with the file's bytes to the file written again: the
// access control list and the user's own attributes. Security labels are the system's to
// set, trusted ones need privileges the core lacks.
bool carried_attribute(std::string_view name) {
    return name == "system.posix_acl_access" || name.starts_with("user.");
}

}  // namespace

// A path through which the extended attributes of the file open at `fd` are read: the
// descriptor's own entry, which works for an O_PATH descriptor too.
std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

namespace {

// The carried attributes of the file open at `fd`, by name; empty where the file system
// keeps none.
Result<std::map<std::string, std::string>> carried_attributes(int fd) {
    const std::string source = descriptor_path(fd);
    std::vector<char> names(1024);
    ssize_t length = -1;
    for (int attempt = 0; attempt < 8; ++attempt) {
        length = ::listxattr(source.c_str(), names.data(), names.size());
        if (length >= 0 || errno != ERANGE) break;
        names.resize(names.size() * 4);
    }
    std::map<std::string, std::string> out;
    if (length < 0) {
        if (errno == ENOTSUP || errno == EOPNOTSUPP || errno == ENOSYS) return out;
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
        out.emplace(name, std::string(value.data(), static_cast<std::size_t>(size)));
    }
    return out;
}

}  // namespace

// Copies the carried attributes of the file open at `from` to the file open at `to`. A
// file system that keeps no user attributes cannot have held any: its refusal of them is
// passed over; an access control list that cannot be set fails the write, since without
// it the permission bits would grant what the list withheld.
Result<void> copy_attributes(int from, int to) {
    const auto carried = TRY(carried_attributes(from));
    for (const auto& [name, value] : carried) {
        if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) {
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

std::optional<FileStamp> after_carrying(const std::optional<FileStamp>& before, int written) {
    auto now = stamp_of_descriptor(written);
    if (!before || !now) return std::nullopt;
    FileStamp as_before = *now;
    as_before.mode = before->mode;
    if (!as_before.same_file_as(*before)) return std::nullopt;
    return now;
}

Result<void> carry_from(int from, int to) {
    struct stat theirs {};
    struct stat ours {};
    if (::fstat(from, &theirs) != 0 || ::fstat(to, &ours) != 0) return fail(os_error(errno));
    const auto wanted = carried_attributes(from);
    if (!wanted) return fail(wanted.error());
    const auto held = carried_attributes(to);
    if (!held) return fail(held.error());
    if ((theirs.st_mode & 07777) == (ours.st_mode & 07777) && *wanted == *held) return {};
    // The mode first: an access list set after it sets the group bits from its mask.
    if (::fchmod(to, theirs.st_mode & 07777) != 0 && !cannot_keep_modes(errno)) return fail(os_error(errno));
    for (const auto& [name, value] : *held) {
        if (wanted->contains(name)) continue;
        if (::fremovexattr(to, name.c_str()) != 0 && errno != ENODATA) return fail(os_error(errno));
    }
    return copy_attributes(from, to);
}

}  // namespace quorvelle::write_detail
