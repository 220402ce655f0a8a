#pragma once
// Small media made at test time with ffmpeg's lavfi sources, and readers of what an
// export wrote (ffprobe's view of it, pixels of decoded frames).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "export/ffmpeg_plan.h"
#include "model/project.h"
#include "support/test_folder.h"

namespace quorvelle::fixture {

using test_support::TestFolder;

// Runs ffmpeg with these arguments (after -hide_banner -loglevel error -y); fails the
// test on a non-zero exit.
void ffmpeg(const std::vector<std::string>& args);

// A video of `seconds` in one solid colour (ffmpeg colour name or 0xRRGGBB) with a sine
// tone, or without audio when `frequency` is 0.
std::filesystem::path solid_video(const std::filesystem::path& folder, const std::string& name,
                                  const std::string& colour, int width, int height, double seconds, int frequency);

// ffprobe's streams and format of a file as JSON.
nlohmann::json probe(const std::filesystem::path& file);

// The RGB frame shown at `seconds` (width × height × 3 bytes).
struct Frame {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
    std::array<int, 3> at(int x, int y) const;
};
Frame frame_at(const std::filesystem::path& file, double seconds, int width, int height);

// A 30 fps video source of that file, with or without sound.
model::Source video_source(const std::string& id, const std::filesystem::path& file, int width, int height,
                           double seconds, bool has_audio);

// A project with one video source of that file and one clip of all of it.
model::Project one_clip_project(const std::filesystem::path& file, int width, int height, double seconds,
                                bool has_audio);

// Renders an export synchronously inside a fresh work folder under `folder` (as the job
// task does) at standard quality and publishes it at `target`; the ffmpeg-only path
// spreads over the cores as `parallelism` says, or as the machine allows.
Result<void> render_now(const TestFolder& folder, model::Project project, const std::string& format,
                        std::uint32_t width, std::uint32_t height, const std::filesystem::path& target,
                        std::uint32_t fps = 30, std::optional<exports::Parallelism> parallelism = std::nullopt);

// The first stream of that codec_type ("video", "audio") in ffprobe's answer, or null.
const nlohmann::json* stream_of(const nlohmann::json& probed, const std::string& type);

// A file's sound as mono 48 kHz samples, its first sample at its timestamp (silence
// before it, from the file's start); empty when ffmpeg cannot read it.
std::vector<float> sound_samples(const std::filesystem::path& file);

// Expects the pixel at (x, y) within `tolerance` of `expected` on every channel.
void expect_colour(const Frame& frame, int x, int y, std::array<int, 3> expected, int tolerance,
                   const std::string& what);

}  // namespace quorvelle::fixture
