// The finished file's way to its target: moved (or copied) beside it under a temporary
// name, then renamed onto it or linked there without replacing anything.
#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "common/atomic_write.h"
#include "common/failure.h"
#include "common/file.h"
#include "common/unique_fd.h"
#include "export/export_manager.h"

namespace quorvelle::exports {
namespace fs = std::filesystem;

namespace {

// Makes `from` appear at `to` unless something is there already. Where the file system
// has no hard links (FAT, exFAT, some network mounts) an atomic rename that refuses to
// replace takes the link's place.
std::error_code link_without_replacing(const fs::path& from, const fs::path& to) {
    if (::link(from.c_str(), to.c_str()) == 0) return {};
    int error = errno;
    if (error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == ENOTSUP) {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
        error = errno;
    }
    return std::error_code(error, std::generic_category());
}

// Copies a file byte for byte. Unlike std::filesystem::copy_file, whose failure on a
// full disk may surface as an unrelated error, the failing call's own errno is kept:
// "No space left on device" is what the user needs to read.
std::error_code copy_contents(const fs::path& from, const fs::path& to) {
    const UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return std::error_code(errno, std::generic_category());
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out) return std::error_code(errno, std::generic_category());
    std::vector<char> buffer(1 << 20);
    int error = 0;
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n && !error;) {
            const ssize_t m = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
            if (m < 0 && errno == EINTR) continue;
            if (m < 0) error = errno;
            else done += m;
        }
        if (error) break;
    }
    // A full disk may show only when the data reaches it.
    if (!error && ::fsync(out.get()) != 0 && errno != EINVAL) error = errno;
    // The output's close is the last place a write failure can show, so it is looked at.
    if (::close(out.release()) != 0 && !error && errno != EINTR) error = errno;
    return error ? std::error_code(error, std::generic_category()) : std::error_code();
}

}  // namespace

Result<void> ExportManager::publish(const fs::path& result, const fs::path& target, const std::string& job_id,
                                    ExportFormat format, const std::atomic<bool>& cancel, bool overwrite) {
    stage(job_id, "saving", 0.99, 0, false);
    const fs::path temporary = target.parent_path() / (".quorvelle-export-" + job_id + "." + std::string(to_string(format)));
    std::error_code ignored;
    std::error_code error;
    // The result is the work folder's own file: moved beside the target when both are on
    // one file system, copied only when they are not.
    fs::rename(result, temporary, error);
    if (error) {
        error.clear();
        error = copy_contents(result, temporary);
    }
    if (error) {
        fs::remove(temporary, ignored);
        return fail("Could not save the export: " + error.message());
    }
    if (cancel.load()) {
        fs::remove(temporary, ignored);
        return fail(export_cancelled_sentence);
    }
    // The work folder's files are private to the core; the movie the user asked for is not.
    ::chmod(temporary.c_str(), user_file_mode());
    if (overwrite) {
        // Only a regular file is replaced: what became a FIFO or a device since the
        // export started keeps its nature.
        if (auto replaceable = check_replaceable(target); !replaceable) {
            fs::remove(temporary, ignored);
            return fail(replaceable.error());
        }
        fs::rename(temporary, target, error);
    } else {
        error = link_without_replacing(temporary, target);
    }
    fs::remove(temporary, ignored);
    if (error) return fail("Could not publish export: " + error.message());
    return {};
}

}  // namespace quorvelle::exports
