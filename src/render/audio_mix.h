#pragma once
// The export's audio track: every audible audio clip decoded by its own ffmpeg child
// (cut from its source by the sound's timestamps, silence kept where the source has no
// sound yet, 48 kHz stereo float, volume applied, cut to its length), a sped-up or
// slowed-down clip stretched here as the preview stretches it (see Stretch), summed and
// clipped here, and streamed into one AAC encoder.

#include <atomic>
#include <filesystem>
#include <string>

#include "common/result.h"
#include "model/project.h"

namespace quorvelle::render::video {

// Writes the whole audio track of the project (linked audio brought in step first) to
// `output` as AAC: exactly round(duration × 48000) sample frames, silence where nothing
// sounds. Memory stays bounded by 4096 sample frames per child. Failures:
// export_cancelled() (the flag is looked at every 50 ms while waiting), "Source <id> does not
// exist", "Media pipeline failed: <ffmpeg's message>", an I/O sentence. The file is
// complete only on success. `share`, when given, follows the share of the track
// handed to the encoder (0 to 1).
Result<void> render_audio(const model::Project& project, const std::filesystem::path& output,
                          const std::atomic<bool>& cancel, std::atomic<double>* share = nullptr);

}  // namespace quorvelle::render::video
