#pragma once
// Durable replacement of files: a project file on disk is always either the old bytes or
// the new ones, never a torn or empty file, even after a crash or a power cut.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvelle::engine {

// True when `bytes` are well-formed UTF-8 (no overlong forms, no surrogates).
bool is_utf8(std::string_view bytes);

// The path as UTF-8 text, or "File paths must be valid UTF-8" when it is not: such a
// path could not be written into a project or an answer and read back.
Result<std::string> utf8_path(const std::filesystem::path& path);

// Replaces the file at `path` with `bytes`: writes the temporary file
// ".quorvelle-<uuid>.tmp" in the same folder ("." for a bare file name), flushes it to
// stable storage, renames it over `path` and flushes the folder. Failures:
// "File paths must be valid UTF-8", "The save folder does not exist", or the system's
// error text (see err); on every failure the temporary file is removed. Blocks the
// calling thread for the duration of the I/O.
// The new file is readable by its owner only (0600): projects are private.
Result<void> atomic_write(const std::filesystem::path& path, std::string_view bytes);

// A file written and flushed to stable storage beside its target under a temporary
// ".quorvelle-<uuid>.tmp" name, not yet in place. Staging fails as atomic_write does;
// a staged file that is dropped unplaced is removed.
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

    // Renames the file over its target and flushes the folder.
    Result<void> place();
    // The same, keeping what the target held so that it can be put back.
    Result<Previous> place_keeping_previous();

private:
    friend Result<StagedFile> stage(const std::filesystem::path& path, std::string_view bytes);
    StagedFile(std::filesystem::path target, std::filesystem::path temporary);

    std::filesystem::path target_;
    std::filesystem::path temporary_;  // empty once placed
};

Result<StagedFile> stage(const std::filesystem::path& path, std::string_view bytes);

// A new name ".quorvelle-<uuid>.tmp" in `folder`, and whether a file name is of that
// form: what the writers here stage under and what the clean-ups may remove.
std::filesystem::path new_temporary_in(const std::filesystem::path& folder);
bool is_temporary_name(std::string_view name);

// Removes the temporary files ".quorvelle-*.tmp" that a crash in the middle of
// atomic_write left in `folder` and its subfolders (symbolic links are not followed).
// Gives how many were removed; unreadable folders are passed over.
std::size_t remove_leftover_temporaries(const std::filesystem::path& folder);

}  // namespace quorvelle::engine
