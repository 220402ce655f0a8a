#pragma once
// The probe's time limit and what a run that passes it says, apart from the file's own
// faults: a measurement that ran out of time on a busy machine is never worded as
// something wrong with the file.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "media/probe.h"

namespace quorvelle::media {

// The time each ffprobe run of media/probe.h, and each ffmpeg run making a thumbnail
// (media/thumbnails.h), has: 30 s, or QUORVELLE_TEST_PROBE_SECONDS when that is set to a
// positive number of seconds (for tests).
std::chrono::milliseconds probe_time_limit();

// What a run that passed that limit says, `what` (a quoted path, a clip's recording) in
// front: "<what> took longer than 30 s to measure; the machine is busy — try again".
std::string probe_timed_out_sentence(const std::string& what);

// The same as display_size, or why there is none: refused also for a file without a
// picture. A time-out (ProbeTrouble::timed_out) is the machine's trouble, never the file's.
std::expected<DisplaySize, ProbeTrouble> measured_display_size(const std::filesystem::path& path,
                                                               const std::filesystem::path& data_dir = {});

}  // namespace quorvelle::media
