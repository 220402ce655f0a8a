#include "engine/persist.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "common/utf8.h"
#include "engine/error.h"
#include "model/project.h"

namespace quorvelle::engine {
namespace {

// Closes a descriptor once, whatever way the function leaves.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports the outcome (a deferred write error can surface here).
    int close() {
        int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Result<void> write_synced(const std::filesystem::path& file, std::string_view bytes) {
    Descriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(os_error(errno));
    TRY(write_all(fd.get(), bytes));
    if (::fsync(fd.get()) != 0) return fail(os_error(errno));
    if (fd.close() != 0) return fail(os_error(errno));
    return {};
}

// Makes the rename itself durable. File systems that cannot sync a folder say so with
// EINVAL; there is nothing more to do on them.
Result<void> sync_folder(const std::filesystem::path& folder) {
    Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return fail(os_error(errno));
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(os_error(errno));
    return {};
}

}  // namespace

bool is_utf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        if (!utf8::next(bytes, at)) return false;
    }
    return true;
}

Result<std::string> utf8_path(const std::filesystem::path& path) {
    if (!is_utf8(path.native())) return fail("File paths must be valid UTF-8");
    return path.native();
}

Result<void> atomic_write(const std::filesystem::path& path, std::string_view bytes) {
    TRY(utf8_path(path));
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        return fail("The save folder does not exist");
    }

    std::filesystem::path temporary = folder / (".quorvelle-" + model::id() + ".tmp");
    // A temporary file never outlives a failed write.
    auto discard = [&] { ::unlink(temporary.c_str()); };
    if (auto written = write_synced(temporary, bytes); !written) {
        discard();
        return written;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        std::string message = os_error(errno);
        discard();
        return fail(std::move(message));
    }
    return sync_folder(folder);
}

std::size_t remove_leftover_temporaries(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::size_t removed = 0;
    std::error_code error;
    fs::recursive_directory_iterator it(folder.empty() ? fs::path(".") : folder,
                                        fs::directory_options::skip_permission_denied, error);
    if (error) return 0;
    // Without a data folder of its own (the working directory) only the top level is
    // cleaned: the walk must not wander through the user's files.
    if (folder.empty()) it.disable_recursion_pending();
    for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error) break;
        if (folder.empty()) it.disable_recursion_pending();
        const std::string name = it->path().filename().string();
        if (!name.starts_with(".quorvelle-") || !name.ends_with(".tmp")) continue;
        if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

}  // namespace quorvelle::engine
