#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"

namespace quorvelle {

Result<UniqueFd> open_regular(const std::filesystem::path& path, std::uint64_t* size) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return fail(os_error(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(os_error(errno));
    if (!S_ISREG(info.st_mode)) {
        if (S_ISDIR(info.st_mode)) return fail(os_error(EISDIR));
        return fail(not_a_regular_file);
    }
    // Reads of a regular file never wait; clearing the flag keeps the usual semantics.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    if (size) *size = static_cast<std::uint64_t>(info.st_size);
    return fd;
}

Fallible<std::string> read_file_with_kind(const std::filesystem::path& path, const ReadLimit& limit) {
    std::uint64_t size = 0;
    UniqueFd fd = TRY(open_regular(path, &size));
    if (size > limit.max_bytes) return fail(FailureKind::too_large, limit.too_large);
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            // The file may grow while it is read.
            if (bytes.size() + static_cast<std::size_t>(n) > limit.max_bytes)
                return fail(FailureKind::too_large, limit.too_large);
            bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            return fail(os_error(errno));
        }
    }
    return bytes;
}

Result<std::string> read_file(const std::filesystem::path& path, const ReadLimit& limit) {
    return sentence_only(read_file_with_kind(path, limit));
}

namespace {
// Read during static initialisation, before main() can narrow the mask. umask() has no
// read-only form, so it is set and put straight back.
const mode_t mask_at_start = [] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}();
}  // namespace

mode_t user_file_mode() { return 0666 & ~mask_at_start; }

mode_t umask_at_start() { return mask_at_start; }

}  // namespace quorvelle
