#pragma once
// Whole-file reads for the files the core reads: projects, caches, sidecars.
//
// Only regular files are read. The file is opened without waiting (a FIFO would otherwise
// block the open until a writer comes, and a device could be read for ever), its type is
// checked on the open descriptor, so it cannot be swapped between the check and the read,
// and the read stops at a byte limit.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "common/failure.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace quorvelle {

// The sentence for a path that names a FIFO, a device or a socket.
inline constexpr const char* not_a_regular_file = "The path is not a regular file";

struct ReadLimit {
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
    // The failure when the file holds more than max_bytes.
    const char* too_large = "The file is too large to read";
};

// Opens `path` for reading only when it is a regular file: a descriptor in blocking mode,
// close-on-exec, owned by the caller, whose size is given through `size`. Failure: the
// system's sentence (a directory answers the system's "Is a directory"), or
// not_a_regular_file.
Result<UniqueFd> open_regular(const std::filesystem::path& path, std::uint64_t* size = nullptr);

// Every byte of the regular file, at most limit.max_bytes. Failure: the system's sentence
// for the step that failed (missing, no permission, a directory in its place),
// not_a_regular_file, or limit.too_large.
Result<std::string> read_file(const std::filesystem::path& path, const ReadLimit& limit = {});

// The same, for a caller that decides on why the read failed: a file past
// limit.max_bytes fails with the kind too_large, every other failure is a plain one.
Fallible<std::string> read_file_with_kind(const std::filesystem::path& path, const ReadLimit& limit = {});

// The permission bits for a file the user asked for outside the data folder (an exported
// movie): 0666 less the file-creation mask the process started with. The core narrows its
// own mask so that what it keeps in the data folder is private; the user's own files
// should still come out as the user's other programs make them.
mode_t user_file_mode();

// The file-creation mask the process started with, before the core narrowed its own: the
// mask of the programs it opens for the user.
mode_t umask_at_start();

}  // namespace quorvelle
