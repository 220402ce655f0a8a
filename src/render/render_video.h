#pragma once
// The silent video of a GPU export: one ffmpeg decoder per clip delivers raw RGBA frames
// (and one more for the clip's webcam companion), the GPU compositor composes every
// output frame, and one ffmpeg encoder turns the composed frames into H.264, laying the
// caption pictures over them when the export has captions. Timeline gaps are opaque
// black frames.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/result.h"
#include "frame/quality.h"
#include "media/upright.h"
#include "model/project.h"
#include "render/vulkan_compositor.h"

namespace quorvelle::render::video {

// The filter a clip's decoders run: `timing`, then its first `shown` frames, the last of
// them held for `hold` seconds so that enough frames always exist, and every frame RGBA
// at the source's shown width × height.
std::string decoder_filter(const std::string& timing, std::uint64_t shown, double hold, std::uint32_t width,
                           std::uint32_t height);

// The encoder's arguments after the common command: raw RGBA from standard input, the
// caption overlay when `captions` names a list, BT.709 limited-range yuv420p, and the
// hardware encoder when `hardware` (else libx264, "veryfast" with captions and "medium"
// without).
std::vector<std::string> encoder_arguments(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                           frame::ExportQuality quality,
                                           const std::optional<std::filesystem::path>& captions, bool hardware,
                                           const std::filesystem::path& output);

// Renders the project's visual timeline into `output` through `compositor` (which the
// call owns and drops at its end). `frame_progress` holds frames written × 10000 / total
// frames. Failures: export_cancelled() (the flag is looked at while waiting on any
// pipe), "Encoder input unavailable", "Decoder output unavailable", "Source <id> does
// not exist", "Could not decode frame <j> of clip <n> (<name>): <why>", "Could not decode
// webcam frame <j> of clip <n> (<name>): <why>", the compositor's failure, "Media pipeline failed: <ffmpeg's message>", the
// system's text for a child that cannot start. A partial file may stay behind.
// `turns` names the sources whose decoded pictures are turned upright (source id →
// clockwise quarter turns); ffmpeg's own automatic rotation is off. The decoders of the
// `unindexed` sources (ids) are sought to a key frame found by reading the packets, as
// ffmpeg's own seek in their container may land where nothing can be decoded.
Result<void> render_video(Compositor compositor, const model::Project& project, const std::filesystem::path& output,
                          const std::atomic<bool>& cancel, std::atomic<std::uint64_t>& frame_progress,
                          std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                          frame::ExportQuality quality, const std::optional<std::filesystem::path>& captions,
                          const std::map<std::string, int>& turns = {},
                          const std::set<std::string>& unindexed = {});

using media::turn_filter;

}  // namespace quorvelle::render::video
