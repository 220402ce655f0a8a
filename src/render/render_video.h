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
#include <string>
#include <vector>

#include "common/result.h"
#include "frame/quality.h"
#include "media/upright.h"
#include "model/project.h"
#include "render/vulkan_compositor.h"

namespace quorvelle::render::video {

// How a clip's output frames are timed, on both render paths. A clip starting at output
// second `start` and ending at `end` makes the output frames round(start × fps) up to,
// not including, round(end × fps) (a timeline of clips all shorter than a frame still
// gets its one frame, from its last clip). Output frame k shows the source frame on
// screen at the clip's source time for k / fps, in + (k / fps − start) × speed: the last
// frame whose timestamp is at most that time, give or take `timestamp_tolerance` of a
// file's rounded timestamps. So a frame shows what the sound plays at that moment,
// wherever the clip's ends fall between frames, and splitting a clip changes no frame. A
// clip's first frame may come up to half a frame before the clip starts: it then shows
// what the previous clip shows there when the clip carries on from it (a split), and the
// clip's own first picture (the one on screen at `in`) after a cut or a gap.

// Seconds by which a frame's timestamp may miss the instant it stands for.
inline constexpr double timestamp_tolerance = 0.001;

// Whether clip `index` carries on the previous clip's picture without a seam: the same
// source from where the previous one ended, at its speed, with no gap between.
bool continues_previous(const model::Project& project, std::size_t index);

// Where a clip's output frames from one frame on lie in its source.
struct FrameSource {
    // The source time of that frame, in + (frame / fps − start) × speed, kept just before
    // `out` (frames past the clip's end hold its last picture); each later frame's is
    // speed / fps further on.
    double first = 0;
    // No frame shows a source time before this: `in`, or no bound for a clip that
    // continues the previous one.
    double earliest = 0;
};

// The source times of clip `index`, which starts at output second `clip_start`, from
// output frame `frame` on.
FrameSource frame_source(const model::Project& project, std::size_t index, double clip_start, std::uint64_t frame,
                         std::uint32_t fps);

// Where a decoder of those frames seeks its input: the key frame before that point is
// where decoding starts, so the frame then on screen is decoded too.
double seek_point(const FrameSource& frames);

// The filters that make a clip's output frames `frames` says, at `fps`, out of a stream
// whose timestamp 0 is source second `origin` (where its input was sought); a stream that
// has no frame that early repeats its first.
std::string timing_filter(const FrameSource& frames, double origin, double speed, std::uint32_t fps);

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
// clockwise quarter turns); ffmpeg's own automatic rotation is off.
Result<void> render_video(Compositor compositor, const model::Project& project, const std::filesystem::path& output,
                          const std::atomic<bool>& cancel, std::atomic<std::uint64_t>& frame_progress,
                          std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                          frame::ExportQuality quality, const std::optional<std::filesystem::path>& captions,
                          const std::map<std::string, int>& turns = {});

using media::turn_filter;

// How a failure names the clip at `index` of the project's clips: "clip 2 (Late)", or
// "clip 2" when it has no name.
std::string clip_name(std::size_t index, const model::Clip& clip);

}  // namespace quorvelle::render::video
