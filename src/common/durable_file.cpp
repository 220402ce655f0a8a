#include "common/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/file.h"
#include "common/os_error.h"
#include "common/unique_fd.h"

namespace quorvelle {
namespace {

// Without blocking: a FIFO put in the file's place must not hold the writer.
constexpr int open_flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

}  // namespace

std::filesystem::path folder_of(const std::filesystem::path& path) {
    std::filesystem::path folder = path.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

Result<void> sync_folder(const std::filesystem::path& folder, int at) {
    UniqueFd fd(::openat(at, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail(os_error(errno));
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(os_error(errno));
    return {};
}

Result<void> sync_file(int at, const std::string& name) {
    UniqueFd fd(::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return fail(os_error(errno));
    if (::fsync(fd.get()) != 0) return fail(os_error(errno));
    return {};
}

Result<void> create_folders(const std::filesystem::path& folder) {
    // The missing folders, deepest first, up to the first one that is there.
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path at = folder; !at.empty(); at = at.parent_path()) {
        struct stat info {};
        if (::stat(at.c_str(), &info) == 0) break;
        if (errno != ENOENT) return fail(os_error(errno));
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0777) != 0) {
            const int error = errno;
            struct stat info {};
            // Made meanwhile by another writer: as good as made here.
            if (error == EEXIST && ::stat(it->c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
            return fail(os_error(error));
        }
        TRY(sync_folder(folder_of(*it)));
    }
    return {};
}

Result<void> write_at(const std::filesystem::path& path, std::uint64_t offset, std::string_view bytes) {
    bool made = false;
    UniqueFd fd(::open(path.c_str(), open_flags));
    if (!fd && errno == ENOENT) {
        fd.reset(::open(path.c_str(), open_flags | O_CREAT | O_EXCL, 0600));
        made = static_cast<bool>(fd);
        if (!fd && errno == EEXIST) fd.reset(::open(path.c_str(), open_flags));
    }
    if (!fd) {
        // A FIFO without a reader, or a socket, refuses the open itself (ENXIO); its kind
        // is the sentence, as for one that opens.
        const int error = errno;
        struct stat kind {};
        if (::stat(path.c_str(), &kind) == 0 && !S_ISREG(kind.st_mode) && !S_ISDIR(kind.st_mode)) {
            return fail(not_a_regular_file);
        }
        return fail(os_error(error));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(os_error(errno));
    if (!S_ISREG(info.st_mode)) return fail(not_a_regular_file);
    auto failed = [&](int error) -> Result<void> {
        (void)::ftruncate(fd.get(), static_cast<off_t>(offset));
        return fail(os_error(error));
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(errno);
        // A file that takes nothing more would have the loop spin for ever: it is full.
        if (n == 0) return failed(ENOSPC);
        done += static_cast<std::size_t>(n);
    }
    if (::ftruncate(fd.get(), static_cast<off_t>(offset + done)) != 0) return failed(errno);
    if (::fdatasync(fd.get()) != 0) return failed(errno);
    if (made) TRY(sync_folder(folder_of(path)));
    return {};
}

}  // namespace quorvelle
