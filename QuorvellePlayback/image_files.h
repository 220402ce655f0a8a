#pragma once
// Writing what the offline tool renders: a PNG of a frame, a WAV of a mix.

#include <filesystem>
#include <vector>

#include "common/result.h"
#include "cpu_compositor.h"

namespace quorvelle::playback {

// An 8-bit RGBA PNG, not interlaced.
Result<void> write_png(const std::filesystem::path& path, const Image& image);

// 16-bit PCM stereo from interleaved float samples (clipped to -1..1).
Result<void> write_wav(const std::filesystem::path& path, const std::vector<float>& stereo, int rate);

}  // namespace quorvelle::playback
