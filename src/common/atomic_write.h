#pragma once
// Durable replacement of files: a file replaced here is always either the old bytes or
// the new ones, never a torn or empty file, even after a crash or a power cut.
//
// The bytes go to a temporary file ".quorvelle-<uuid>.tmp" in the target's own folder
// ("." for a bare file name), are flushed to stable storage, and the file is renamed over
// the target; the folder is then flushed so that the rename itself survives a power cut.
// The new file is readable by its owner only (0600). On every failure the temporary file
// is removed and the failure is the system's sentence for the step that failed
// (os_error). Every call blocks the calling thread for the duration of the I/O.

#include <filesystem>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorvelle {

// Whose temporary name a write uses. The core's start-up clean-up removes every
// ".quorvelle-<uuid>.tmp" in the data folder; that is safe for the core's own writes
// because the core holds the data folder's lock before it cleans, but not for a program
// that may still be writing into the data folder while a new core starts (the recorder
// that outlived a crashed core finishing its take). Such a program names its temporary
// after its target ("<target>.tmp-<uuid>"), which the clean-up leaves alone.
enum class TemporaryName {
    swept,          // ".quorvelle-<uuid>.tmp", removed by the clean-ups after a crash
    beside_target,  // "<target>.tmp-<uuid>", never removed by the core
};

// Replaces the file at `path` with `bytes`. A FIFO, a device or a socket at `path` (or
// named by a link there) is refused as check_replaceable refuses it and left as it is; a
// folder there fails the rename with the system's sentence.
Result<void> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                          TemporaryName naming = TemporaryName::swept);

// A file written and flushed to stable storage beside its target under a temporary
// name, not yet in place: for writers that must have several files ready before any of
// them replaces its target. A staged file that is dropped unplaced is removed.
class StagedFile {
public:
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&&) = delete;
    ~StagedFile();

    // What the target held before place(): its previous file under a hidden link, or
    // nothing when there was none. restore() puts it back (or removes the new file when
    // the target was new); dropping it keeps the new file and removes the link.
    class Previous {
    public:
        Previous(std::filesystem::path target, std::filesystem::path link, bool existed);
        Previous(Previous&& other) noexcept;
        Previous& operator=(Previous&&) = delete;
        ~Previous();
        Result<void> restore();

    private:
        std::filesystem::path target_;
        std::filesystem::path link_;  // empty once restored or when no link could be made
        bool existed_;
        bool active_ = true;
    };

    // Renames the file over its target and flushes the folder; refuses a FIFO, a device
    // or a socket at the target as atomic_write does.
    Result<void> place();
    // The same, keeping what the target held so that it can be put back.
    Result<Previous> place_keeping_previous();

private:
    friend Result<StagedFile> stage(const std::filesystem::path& path, std::string_view bytes,
                                    TemporaryName naming);
    StagedFile(std::filesystem::path target, std::filesystem::path temporary);

    std::filesystem::path target_;
    std::filesystem::path temporary_;  // empty once placed
};

// Writes `bytes` to a temporary file beside `path` and flushes it; fails as atomic_write.
Result<StagedFile> stage(const std::filesystem::path& path, std::string_view bytes,
                         TemporaryName naming = TemporaryName::swept);

// Whether a file may be renamed over `target`: nothing is there, or a regular file (a
// symbolic link counts as what it names). A rename would turn a FIFO, a device, a socket
// or a folder into a regular file under the same name, so these are refused with one
// sentence naming the path.
Result<void> check_replaceable(const std::filesystem::path& target);

// The core's own files, which a save or an export the user asked for never replaces:
// the named control files (lock, connection file, autosave, settings) and everything in
// the data folder's subfolders (thumbnails, analyses, recordings, work folders...). A
// data folder left empty protects the named files only.
struct OwnFiles {
    std::filesystem::path data_dir;
    std::vector<std::filesystem::path> files;
};

// check_replaceable, then refuses a target that lands on one of `own`'s files, with one
// sentence naming the path. Where the target's folder cannot be resolved, only the first
// check is made: the caller's own folder check has the sentence for that.
Result<void> check_target(const std::filesystem::path& target, const OwnFiles& own);

// A new name ".quorvelle-<uuid>.tmp" in `folder`, and whether a file name is of that
// form: what the writers here stage under and what the clean-ups after a crash may remove.
std::filesystem::path new_temporary_in(const std::filesystem::path& folder);
bool is_temporary_name(std::string_view name);

// A new temporary name for replacing `target`, of the given kind.
std::filesystem::path new_temporary_for(const std::filesystem::path& target, TemporaryName naming);

}  // namespace quorvelle
