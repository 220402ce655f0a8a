#pragma once
// Durable replacement of files: a project file on disk is always either the old bytes or
// the new ones, never a torn or empty file, even after a crash or a power cut.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/atomic_write.h"
#include "common/result.h"
#include "engine/saved_file/saved_path.h"

namespace quorvelle::engine {

// The path as UTF-8 text, or "File paths must be valid UTF-8" when it is not: such a
// path could not be written into a project or an answer and read back.
Result<std::string> utf8_path(const std::filesystem::path& path);

// A file the user saves to (a project, or the autosave that stands for one), replaced
// by quorvelle::atomic_write (temporary ".quorvelle-<uuid>.tmp" beside it, flushed,
// renamed, folder flushed; 0600) once the two checks a project's path needs have passed:
// the path is UTF-8 ("File paths must be valid UTF-8") and its folder exists ("The save
// folder does not exist", where atomic_write alone would give the system's bare "No such
// file or directory"). Other failures are the system's error text (see err); on every
// failure the temporary file is removed. Blocks the calling thread for the I/O.
Result<void> save_file(const std::filesystem::path& path, std::string_view bytes);

// Stages `bytes` beside `path` (see quorvelle::stage) after the same checks as save_file.
// With `own`, the path is one the user named (a saved project): it is staged with
// quorvelle::stage_user_target, so that it is refused, now and again when it is placed,
// wherever it lands on one of the core's own files or in the data folder; check_target's
// sentences come first, and a failure of the system then reads as cannot_save.
using quorvelle::OwnFiles;
using quorvelle::StagedFile;
// `temporary`, for a path the user named, is the staging name recorded as the core's
// (StagingRecord); empty: a new one.
Result<StagedFile> stage_save_file(const std::filesystem::path& path, std::string_view bytes,
                                   const OwnFiles* own = nullptr, const std::string& temporary = {});

// stage_save_file for the saved file an edit writes again, which the user did not name
// this time: what keeps it from being written is told as where it stands (a file of
// another kind, or a path now leading into the data folder: changed outside; no write
// permission: read-only; other names: other_names; links that lead round in a loop: out
// of reach; the system's failure: unwritable with its words and cause),
// for a notice of its own rather than a sentence inside another.
// `temporary` as for stage_save_file.
std::expected<StagedFile, SavedFileStanding> stage_saved_file_again(const std::filesystem::path& path,
                                                                     std::string_view bytes, const OwnFiles& own,
                                                                     const std::string& temporary = {});

// The sentence of a saved project's file that cannot be written: it names the file,
// quoted on one line, and says what to do; `why` (the system's words) follows.
std::string cannot_save(const std::filesystem::path& path, const std::string& why);

// The sentence of an autosave that cannot be written: the edit is not kept. Names the
// data folder, quoted, and what to do; `why` (the system's words) in brackets.
std::string autosave_failure_sentence(const std::filesystem::path& data_dir, const std::string& why);

using quorvelle::is_temporary_name;
using quorvelle::new_temporary_in;

// Removes the temporary files ".quorvelle-*.tmp" that a crash in the middle of
// an atomic_write left in `folder` and its subfolders (symbolic links are not followed).
// Gives how many were removed; unreadable folders are passed over.
std::size_t remove_leftover_temporaries(const std::filesystem::path& folder);

}  // namespace quorvelle::engine
