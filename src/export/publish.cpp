// The finished file's way to its target: moved (or copied) beside it under a temporary
// name and flushed, then renamed onto it or given its name without replacing anything, and
// the folder flushed, so that a job that says completed keeps its file through a power cut.
#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "common/atomic_write.h"
#include "common/durable_file.h"
#include "common/failure.h"
#include "common/file.h"
#include "common/unique_fd.h"
#include "common/os_error.h"
#include "common/utf8.h"
#include "export/export_manager.h"
#include "export/job_steps.h"

namespace quorvelle::exports {
namespace fs = std::filesystem;

namespace {

// "Could not save the export: STEP "PATH" failed (WHY)": the step of the saving that
// failed, and the system's sentence for why.
std::string save_failed(const std::string& step, const fs::path& target, const std::string& why) {
    return "Could not save the export: " + step + " " + utf8::quoted(target.native()) + " failed (" + why + ")";
}

// Copies a file byte for byte into `name` in the open folder. Unlike
// std::filesystem::copy_file, whose failure on a full disk may surface as an unrelated
// error, the failing call's own errno is kept: "No space left on device" is what the user
// needs to read. `stop` is looked at before every megabyte: ECANCELED once it is raised.
std::error_code copy_contents(const fs::path& from, int folder, const std::string& name,
                              const std::atomic<bool>& stop) {
    const UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return std::error_code(errno, std::generic_category());
    UniqueFd out(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!out) return std::error_code(errno, std::generic_category());
    std::vector<char> buffer(1 << 20);
    int error = 0;
    for (;;) {
        if (stop.load()) {
            error = ECANCELED;
            break;
        }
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
    if (!error && stop.load()) error = ECANCELED;
    if (!error && ::fsync(out.get()) != 0 && errno != EINVAL) error = errno;
    // The output's close is the last place a write failure can show, so it is looked at.
    if (::close(out.release()) != 0 && !error && errno != EINTR) error = errno;
    return error ? std::error_code(error, std::generic_category()) : std::error_code();
}

// What may stand at the target's name as the export is put there: never the open
// project's saved file, as it is saved now; with `overwrite`, only a regular file (what
// became a FIFO or a device since the export started keeps its nature); without, nothing
// at all. And never in the data folder or over the core's own files, wherever the
// folder's path leads by now.
Result<void> check_landing(const TargetFolder& folder, const OwnFiles& own, bool overwrite,
                           const SavedProjectPath& saved_path) {
    if (saved_path) TRY(refuse_open_project(folder, saved_path()));
    struct stat info {};
    if (!overwrite && ::fstatat(folder.fd(), folder.name().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        return fail("Could not publish export: " + std::error_code(EEXIST, std::generic_category()).message());
    }
    return folder.check(own);
}

}  // namespace

Result<void> ExportManager::publish(const fs::path& result, const fs::path& target, const std::string& job_id,
                                    ExportFormat format, const std::atomic<bool>& cancel, bool overwrite,
                                    std::span<const fs::path> own_files, const SavedProjectPath& saved_path,
                                    std::shared_ptr<PublishRecord> record) {
    stage(job_id, "saving", 0.99, 0, false);
    const OwnFiles own{data_dir_, {own_files.begin(), own_files.end()}};
    // The folder is opened once, now, and everything below goes through it: a folder
    // relinked while the export rendered is judged as it is now, and one relinked from
    // here on cannot redirect the rename.
    auto opened = TargetFolder::open(target);
    if (!opened) return fail(save_failed("opening the folder of", target, opened.error()));
    const TargetFolder& folder = *opened;
    TRY(check_landing(folder, own, overwrite, saved_path));
    const int at = folder.fd();
    const std::string temporary = temporary_name(job_id, format);
    // Nothing is made beside the target before the record of it is flushed: a stop from
    // here on leaves the next start what to clear.
    if (!record) {
        auto made = record_publish(job_id, target.parent_path(), at, folder.name(), format, overwrite);
        if (!made) return fail(save_failed("recording in the data folder the saving of", target, made.error()));
        record = std::move(*made);
    }
    // The result is the work folder's own file: moved beside the target when both are on
    // one file system, copied only when they are not. A copy is flushed as it is made;
    // a moved file holds what ffmpeg wrote, not yet flushed.
    if (::renameat(AT_FDCWD, result.c_str(), at, temporary.c_str()) == 0) {
        if (auto synced = sync_file(at, temporary); !synced) {
            ::unlinkat(at, temporary.c_str(), 0);
            return fail(save_failed("flushing the finished movie beside", target, synced.error()));
        }
    } else {
        // A copy onto another drive may take minutes on a slow one, or hang in a write the
        // kernel does not interrupt: a cancel leaves it behind, so that the job ends at once.
        // The partial copy goes as soon as the copy is back from the drive, whichever way it
        // ends; it never bore the user's name. Its record stays until then.
        auto own_folder = std::make_shared<UniqueFd>(::fcntl(at, F_DUPFD_CLOEXEC, 0));
        if (!*own_folder) return fail(save_failed("opening the folder of", target, os_error(errno)));
        TRY(unless_cancelled<void>(
            cancel,
            [own_folder, result, temporary, target, record](const std::atomic<bool>& left_behind) -> Result<void> {
                const std::error_code copied = copy_contents(result, own_folder->get(), temporary, left_behind);
                if (!copied) return {};
                ::unlinkat(own_folder->get(), temporary.c_str(), 0);
                if (copied == std::errc::operation_canceled) return fail(export_cancelled_sentence);
                return fail(save_failed("copying the finished movie beside", target, os_error(copied.value())));
            },
            [own_folder, temporary, record](Result<void>&) { ::unlinkat(own_folder->get(), temporary.c_str(), 0); }));
    }
    if (cancel.load()) {
        ::unlinkat(at, temporary.c_str(), 0);
        return fail(export_cancelled_sentence);
    }
    // The work folder's files are private to the core; the movie the user asked for is not.
    ::fchmodat(at, temporary.c_str(), user_file_mode(), 0);
    if (auto landing = check_landing(folder, own, overwrite, saved_path); !landing) {
        ::unlinkat(at, temporary.c_str(), 0);
        return fail(landing.error());
    }
    struct stat movie {};
    if (::fstatat(at, temporary.c_str(), &movie, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        ::unlinkat(at, temporary.c_str(), 0);
        return fail(save_failed("looking at the finished movie beside", target, os_error(error)));
    }
    if (auto noted = record->note_landing(static_cast<std::uint64_t>(movie.st_size)); !noted) {
        ::unlinkat(at, temporary.c_str(), 0);
        return fail(save_failed("recording in the data folder the saving of", target, noted.error()));
    }
    // Each call that may give the movie its name is let through only while the job is not
    // cancelled; the calls before it (a claim of the name, a look) may each have waited
    // long on a drive that stopped.
    const LandingGate gate{[this, &job_id, &cancel] { return may_land(job_id, cancel); },
                           [this, &job_id] { landing_missed(job_id); }};
    // Without `overwrite` the name is taken only where nothing is, by whatever the drive
    // offers (a no-replace rename, a hard link, or a claim of the name that nothing else
    // can hold): a file that is there, or appears there meanwhile, stays.
    int error = 0;
    if (!overwrite) {
        error = rename_where_nothing_is(at, temporary.c_str(), folder.name().c_str(), gate);
    } else if (!gate.begin()) {
        error = ECANCELED;
    } else if (::renameat(at, temporary.c_str(), at, folder.name().c_str()) != 0) {
        error = errno;
        gate.missed();
    }
    ::unlinkat(at, temporary.c_str(), 0);
    if (error == ECANCELED) return fail(export_cancelled_sentence);
    if (error == EEXIST) return fail("Could not publish export: " + std::error_code(EEXIST, std::generic_category()).message());
    if (error != 0) {
        return fail("Could not publish export: giving the finished movie its name " +
                    utf8::quoted(target.native()) + " failed (" + os_error(error) + ")");
    }
    // The new name (and the temporary one's removal) must outlive a power cut as well.
    if (auto synced = folder.sync(); !synced) {
        return fail("Could not publish export: the movie is at " + utf8::quoted(target.native()) +
                    ", but flushing its folder failed (" + synced.error() + "), so a power cut may still lose it");
    }
    return {};
}

}  // namespace quorvelle::exports
