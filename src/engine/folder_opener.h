#pragma once
// Showing a folder to the user with the desktop's opener, xdg-open: Linux has no "reveal
// in the file manager", so the folder that holds the file is opened.

#include <chrono>
#include <filesystem>

#include "common/result.h"

namespace quorvelle::engine {

// How long the answer waits for the opener's verdict.
inline constexpr std::chrono::milliseconds opener_answer_limit{10'000};

// Opens `folder` with "xdg-open" from PATH (no shell), in a session of its own so that
// the file manager it starts outlives it, and waits at most `limit` for it. Its standard
// output and error are captured, never passed to the core's own. An opener that cannot
// start, or that exits unsuccessfully, fails with one sentence that names the folder,
// says what to do, and ends with the system's words or the opener's first line of
// complaint. An opener still running after `limit` counts as showing the folder (some
// stay with the file manager they started); it gets a minute in all, then it alone is
// stopped. Whatever it, or the program it started, writes after the answer is read and
// dropped until they close their ends, so that no file manager dies writing to a pipe
// that nobody reads.
Result<void> show_folder(const std::filesystem::path& folder, std::chrono::milliseconds limit = opener_answer_limit);

}  // namespace quorvelle::engine
