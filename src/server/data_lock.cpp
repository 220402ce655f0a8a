#include "server/data_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/os_error.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "drive/bound.h"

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

// Whether the process `pid` is ending: one of its threads is in its exit (PF_EXITING), or
// its main thread is gone (a zombie) while another has not ended yet. A killed process
// lets its files (and this lock) go only once every thread has ended, and a thread that
// waits in the kernel for a drive that does not answer ends only when the drive does.
bool ending(pid_t pid) {
    constexpr unsigned long exiting = 0x4;  // PF_EXITING
    std::error_code ec;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (auto task = fs::directory_iterator(tasks, ec); !ec && task != fs::directory_iterator(); task.increment(ec)) {
        std::ifstream stat(task->path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // "PID (NAME) STATE PPID PGRP SESSION TTY TPGID FLAGS ...": the name may hold anything.
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 1));
        std::string state, ppid, pgrp, session, tty, tpgid;
        unsigned long flags = 0;
        if (!(fields >> state >> ppid >> pgrp >> session >> tty >> tpgid >> flags)) continue;
        if (state == "Z" || (flags & exiting) != 0) return true;
    }
    return false;
}

// The files the process `pid` still holds open, as its threads name them. A thread in its
// exit names none (its files are being closed), one stuck in a call names them all.
std::vector<fs::path> files_held(pid_t pid) {
    std::set<fs::path> files;
    std::error_code ec;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (auto task = fs::directory_iterator(tasks, ec); !ec && task != fs::directory_iterator(); task.increment(ec)) {
        std::error_code inner;
        for (auto fd = fs::directory_iterator(task->path() / "fd", inner);
             !inner && fd != fs::directory_iterator(); fd.increment(inner)) {
            std::error_code link;
            std::string named = fs::read_symlink(fd->path(), link).string();
            if (link || !named.starts_with("/")) continue;  // sockets, pipes, anonymous files
            if (named.ends_with(" (deleted)")) named.resize(named.size() - 10);
            files.insert(named);
        }
    }
    return {files.begin(), files.end()};
}

// The drive that keeps an ending holder alive, among `candidates` (in the order given):
// the first that does not answer within the drive bound. The drives are looked at side by
// side, so this takes one bound at most. None when every one answers.
std::optional<std::string> first_silent(const std::vector<fs::path>& candidates) {
    std::vector<std::future<std::optional<std::string>>> looks;
    for (const auto& candidate : candidates) {
        looks.push_back(std::async(std::launch::async, [candidate]() -> std::optional<std::string> {
            if (auto answers = drive::drive_answers(candidate); !answers) return answers.error().mount_point;
            return std::nullopt;
        }));
    }
    std::optional<std::string> silent;
    for (auto& look : looks)
        if (auto drive = look.get(); drive && !silent) silent = drive;
    return silent;
}

// The drives the core `pid` had work waiting on past the bound, as its record in the data
// folder says: the thread that waited may be gone (an ending process closes its files on
// its last thread), and its drive is still the one the process waits for. The record of a
// process gone, or of one that reused the id, says none.
std::vector<std::string> recorded_drives(const std::optional<drive::WaitsRecord>& record, pid_t pid) {
    if (!record || record->pid != pid || drive::process_started(pid) != record->started) return {};
    std::vector<std::string> drives;
    for (const auto& wait : record->waits)
        if (std::find(drives.begin(), drives.end(), wait.drive) == drives.end()) drives.push_back(wait.drive);
    return drives;
}

// The drive that keeps an ending holder alive: first a drive its own record says a task of
// it still waits on (the record knows which), then the drive of a file it holds open, then
// a drive served by another process or machine (a core killed in a look holds no file
// there); the first of them that does not answer within the drive bound. None when the
// holder is not ending (its record says an orderly stop has begun, or the kernel says it
// is exiting) or when every drive answers.
std::optional<std::string> drive_holding(pid_t pid, const std::optional<drive::WaitsRecord>& record) {
    const bool stopping = ending(pid) || (record && record->pid == pid && record->ending &&
                                          drive::process_started(pid) == record->started);
    if (!stopping) return std::nullopt;
    std::set<std::string> named;
    std::vector<fs::path> recorded;
    for (const auto& point : recorded_drives(record, pid))
        if (named.insert(point).second) recorded.push_back(point);
    if (auto silent = first_silent(recorded)) return silent;
    std::vector<fs::path> candidates;
    for (const auto& file : files_held(pid))
        if (named.insert(drive::drive_named_for(file)).second) candidates.push_back(file);
    for (const auto& point : drive::served_drives())
        if (named.insert(point).second) candidates.push_back(point);
    return first_silent(candidates);
}

std::string still_holds_sentence(pid_t pid, const std::string& folder, const std::string& drive) {
    return fmt::format(
        "Another Quorvelle core (process {}) was ended but still holds the data folder {}: it is waiting for "
        "the drive at {}, which is not answering, and lets the folder go once that drive answers. Bring the "
        "drive back (or end the program that serves it, or unplug it), then start again; or set "
        "QUORVELLE_DATA_DIR to another folder.",
        pid, folder, utf8::quoted(drive));
}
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
        if (auto drive = drive_holding(holder->pid, drive::read_waits_record(data_dir)))
            return fail(still_holds_sentence(holder->pid, folder, *drive));
        return fail(fmt::format("Another Quorvelle core (process {}) already uses the data folder {} and its "
                                "connection file is {}; stop it first or set QUORVELLE_DATA_DIR to another folder.",
                                holder->pid, folder, utf8::quoted(holder->connection_file)));
    }
    // An ended core lets the lock go once its last file is closed, which may come before a
    // task of it that waits on a drive ends (a thread stuck in the kernel holds no file
    // of the folder): its record of drives waited on says so, and while such a task lives
    // what it has under way could still land, so no core comes up beside it.
    if (auto record = drive::read_waits_record(data_dir); record && record->pid != ::getpid()) {
        const auto drives = drive::drives_still_waited(*record);
        if (!drives.empty()) {
            std::vector<fs::path> candidates(drives.begin(), drives.end());
            const std::string drive = first_silent(candidates).value_or(drives.front());
            fd.reset();
            taken_by_another_core.store(true);
            return fail(still_holds_sentence(record->pid, utf8::quoted(folder_name(data_dir)), drive));
        }
        // The record of a core that has ended whole names nothing any more.
        std::error_code ec;
        fs::remove(data_dir / drive::waits_record_name, ec);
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
