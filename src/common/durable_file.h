#pragma once
// Writes that reach stable storage where they land, for files that grow by whole lines
// (a journal, a list) rather than being replaced (atomic_write): bytes at an offset of a
// file, the name of a file just made, and folders made so that a power cut keeps them.
// Every call blocks the calling thread for the duration of the I/O.

#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvelle {

// The folder that holds `path`: its parent, or "." for a bare file name.
std::filesystem::path folder_of(const std::filesystem::path& path);

// Flushes the folder's entries (names made, renamed or removed in it) to stable storage:
// the folder at `folder`, read from the open folder `at` (an O_PATH descriptor will do;
// "." is that folder itself) or from the working folder. A file system that cannot flush
// a folder says so with EINVAL, which counts as done. Failure: the system's sentence.
Result<void> sync_folder(const std::filesystem::path& folder, int at = AT_FDCWD);

// Flushes the bytes of the regular file `name` in the open folder `at` to stable storage,
// for a file that another program wrote or that was moved here unflushed. A link at the
// name is not followed. Failure: the system's sentence.
Result<void> sync_file(int at, const std::string& name);

// Makes the folder and any missing parents; each folder made is flushed into its parent,
// so that files later flushed into it are not lost with it. Failure: the system's
// sentence (a file in the way answers "File exists" or "Not a directory").
Result<void> create_folders(const std::filesystem::path& folder);

// Writes `bytes` at `offset` of the regular file at `path`, cuts the file there (what a
// failed earlier write left past the end goes), and flushes the bytes to stable storage;
// a file this call made (readable by its owner only) is flushed into its folder as well.
// On failure the file is cut back to `offset`, so that a later write starts on a whole
// line; the failure is the system's sentence, or not_a_regular_file for a FIFO, a device
// or a socket at `path`, which is never waited on.
Result<void> write_at(const std::filesystem::path& path, std::uint64_t offset, std::string_view bytes);

}  // namespace quorvelle
