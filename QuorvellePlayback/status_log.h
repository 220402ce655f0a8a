#pragma once
// The status log: JSON lines appended to the file that QUORVELLE_PREVIEW_LOG names. The
// file is never created; it is opened append-only and without blocking (a FIFO nobody
// reads is skipped instead of holding the writer), and lines are written one at a time,
// in order, on a thread of their own so the serial thread never waits for a disk.

#include <string>

namespace quorvelle::playback {

// Queues one line (a line feed is added) for the file at `path`.
void append_status_line(std::string path, std::string line);

}  // namespace quorvelle::playback
