#include "server/data_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/os_error.h"
#include "common/unique_fd.h"
#include "common/utf8.h"

namespace quorvelle::server {
namespace {

namespace fs = std::filesystem;

std::string folder_name(const fs::path& data_dir) {
    std::error_code ec;
    auto absolute = fs::absolute(data_dir.empty() ? fs::path(".") : data_dir, ec);
    return (ec ? data_dir : absolute.lexically_normal()).string();
}

// What the holder wrote: its process id on the first line, its connection file after it
// (a path may hold line breaks, so it runs to the end of the file).
struct Holder {
    pid_t pid = 0;
    std::string connection_file;
};

std::optional<Holder> read_holder(int fd) {
    std::string text;
    char buffer[4096];
    for (off_t offset = 0;;) {
        ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        offset += n;
        if (text.size() > 65536) return std::nullopt;
    }
    auto newline = text.find('\n');
    if (newline == std::string::npos) return std::nullopt;
    Holder holder;
    auto [end, error] = std::from_chars(text.data(), text.data() + newline, holder.pid);
    if (error != std::errc() || end != text.data() + newline || holder.pid <= 0) return std::nullopt;
    // The holder may still be between taking the lock and writing its own line: a
    // process id that is gone belongs to an earlier core and names nothing.
    if (::kill(holder.pid, 0) != 0 && errno == ESRCH) return std::nullopt;
    holder.connection_file = text.substr(newline + 1);
    return holder;
}

Result<void> write_holder(int fd, const std::string& text) {
    if (::ftruncate(fd, 0) != 0) return fail(os_error(errno));
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::pwrite(fd, text.data() + written, text.size() - written, static_cast<off_t>(written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(os_error(n < 0 ? errno : EIO));
        written += static_cast<std::size_t>(n);
    }
    return {};
}

std::atomic<bool> taken_by_another_core{false};

}  // namespace

bool another_core_holds_data_folder() { return taken_by_another_core.load(); }

Result<void> lock_data_folder(const fs::path& data_dir, const fs::path& connection_file) {
    const fs::path path = data_dir / data_lock_name;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    const bool writable = static_cast<bool>(fd);
    // A folder the user made read-only can still be locked through an existing file.
    if (!fd && (errno == EACCES || errno == EROFS)) fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        return fail(fmt::format("Cannot lock the data folder {}: {}", folder_name(data_dir), os_error(errno)));
    }
    int locked;
    do {
        locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        const int error = errno;
        auto holder = error == EWOULDBLOCK ? read_holder(fd.get()) : std::nullopt;
        fd.reset();
        if (error != EWOULDBLOCK) {
            return fail(fmt::format("Cannot lock the data folder {}: {}", folder_name(data_dir), os_error(error)));
        }
        taken_by_another_core.store(true);
        const std::string folder = utf8::quoted(folder_name(data_dir));
        if (!holder) {
            return fail(fmt::format("Another Quorvelle core already uses the data folder {}; stop it first or set "
                                    "QUORVELLE_DATA_DIR to another folder.",
                                    folder));
        }
        return fail(fmt::format("Another Quorvelle core (process {}) already uses the data folder {} and its "
                                "connection file is {}; stop it first or set QUORVELLE_DATA_DIR to another folder.",
                                holder->pid, folder, utf8::quoted(holder->connection_file)));
    }
    if (writable) {
        // The lock is what protects the folder; a line that cannot be written only means a
        // second core names the folder without this one's details.
        (void)write_holder(fd.get(), fmt::format("{}\n{}", ::getpid(), connection_file.string()));
    }
    // Held from here on: the descriptor is deliberately never closed.
    (void)fd.release();
    return {};
}

}  // namespace quorvelle::server
