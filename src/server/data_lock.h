#pragma once
// One core per data folder. Two cores on one folder would both accept edits and overwrite
// each other's autosave, and the connection file would name whichever started last, so
// the core holds an exclusive lock on a file in the folder for as long as it lives.

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace quorvelle::server {

inline constexpr std::string_view data_lock_name = "core.lock";

// Takes the exclusive lock on "core.lock" in `data_dir` (an existing folder; the empty
// path is the working folder) and keeps it until the process ends: the descriptor is
// never closed and never inherited by children, so the kernel releases the lock when the
// process dies, however it dies, and no stale lock is ever left behind. The file then
// holds this process's id and `connection_file`, for a core that finds the folder taken.
// Fails without waiting when another process holds the lock, with one sentence naming the
// folder and, where the file tells them, that core's process id and connection file, each
// quoted on one line. A holder that was ended (killed) but still waits in the kernel for a
// drive that does not answer keeps the lock until that drive answers, and nothing it has
// under way there may be ended: the sentence then names that drive (a drive of a file it
// holds open, or where its files are being closed, a FUSE or network drive, that does not
// answer within the drive bound, which this start waits for) and what the user can do.
Result<void> lock_data_folder(const std::filesystem::path& data_dir, const std::filesystem::path& connection_file);

// Whether lock_data_folder failed because another core holds the folder. That is a plain
// answer to a plain situation, so the program prints its sentence as it stands rather
// than as a failed start.
bool another_core_holds_data_folder();

}  // namespace quorvelle::server
