/*
 * Makes small test videos with ffmpeg, builds projects around them, exports those, and reads the
 * results back as stream data, pixels or sound samples. A test usually goes from solid_video
 * through one_clip_project to render_now, then checks the target with probe and frame_at. The
 * ffmpeg and ffprobe programs run as child processes under a time limit. A failure while making a
 * video is a test failure at once, whereas the reading helpers return an empty or zero-filled
 * result and leave the verdict to the caller's checks.
 */
#include "media_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "export/export_manager.h"
#include "process/process.h"
#include "support/time_limit.h"

namespace quorvelle::fixture {
namespace fs = std::filesystem;

// Returns void because the ASSERT macros need that. A failed one leaves only this function, so
// solid_video still returns its path after the failure is recorded. The -y lets a test write over
// a file of the same name without ffmpeg asking.
void ffmpeg(const std::vector<std::string>& args) {
    process::Command command{"ffmpeg", {"-hide_banner", "-loglevel", "error", "-y"}};
    command.args.insert(command.args.end(), args.begin(), args.end());
    auto result = process::run(command, {.timeout = quorvelle::test_support::hang_bound(std::chrono::seconds(60))});
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->exit.success()) << result->err;
}

fs::path solid_video(const fs::path& folder, const std::string& name, const std::string& colour, int width,
                     int height, double seconds, int frequency) {
    fs::path file = folder / name;
    std::string size = std::to_string(width) + "x" + std::to_string(height);
    std::string length = std::to_string(seconds);
    std::vector<std::string> args{"-f", "lavfi", "-i", "color=c=" + colour + ":s=" + size + ":r=30:d=" + length};
    // A frequency of 0 means no audio stream at all, not a silent one. The tone has to be added
    // here because ffmpeg expects its inputs before the options of the output file.
    if (frequency > 0) {
        args.insert(args.end(), {"-f", "lavfi", "-i",
                                 "sine=frequency=" + std::to_string(frequency) + ":sample_rate=48000:duration=" + length});
    }
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    if (frequency > 0) args.insert(args.end(), {"-c:a", "aac"});
    args.push_back(file.string());
    ffmpeg(args);
    return file;
}

nlohmann::json probe(const fs::path& file) {
    process::Command command{"ffprobe", {"-v", "error", "-show_streams", "-show_format", "-of", "json", file.string()}};
    auto result = process::run(command, {.timeout = quorvelle::test_support::hang_bound(std::chrono::seconds(30))});
    if (!result || !result->exit.success()) return nlohmann::json();
    // With exceptions turned off, malformed text gives a discarded value instead of a throw.
    return nlohmann::json::parse(result->out, nullptr, false);
}

// Pixels are packed in rows of three bytes: in a frame 640 wide, x = 5, y = 2 starts at (2 × 640 +
// 5) × 3 = 3855. There is no range check, so x and y must lie inside the frame.
std::array<int, 3> Frame::at(int x, int y) const {
    std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

// Nothing is scaled, so width and height must be the file's own size or the rows will not line up.
Frame frame_at(const fs::path& file, double seconds, int width, int height) {
    process::Command command{"ffmpeg", {"-hide_banner", "-loglevel", "error", "-ss", std::to_string(seconds), "-i",
                                        file.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24",
                                        "pipe:1"}};
    auto result = process::run(command, {.timeout = quorvelle::test_support::hang_bound(std::chrono::seconds(30))});
    Frame frame;
    frame.width = width;
    frame.height = height;
    if (result && result->exit.success()) frame.rgb.assign(result->out.begin(), result->out.end());
    // Fills up with zeros when decoding failed or gave no frame, for instance past the end, so
    // that at() stays within the buffer. Such a frame reads as black.
    frame.rgb.resize(static_cast<std::size_t>(width) * height * 3);
    return frame;
}

model::Source video_source(const std::string& id, const fs::path& file, int width, int height, double seconds,
                           bool has_audio) {
    model::Source source;
    source.id = id;
    source.name = file.filename().string();
    source.path = file.string();
    source.duration = seconds;
    source.width = static_cast<std::uint32_t>(width);
    source.height = static_cast<std::uint32_t>(height);
    // Matches the r=30 that solid_video generates.
    source.fps = 30;
    source.has_audio = has_audio;
    return source;
}

model::Project one_clip_project(const fs::path& file, int width, int height, double seconds, bool has_audio) {
    model::Project project = model::Project::make_default();
    const model::Source source = video_source(model::id(), file, width, height, seconds, has_audio);
    project.sources.push_back(source);
    model::Clip clip;
    clip.id = model::id();
    clip.source_id = source.id;
    clip.name = "clip";
    clip.in = 0;
    clip.out = seconds;
    clip.audio = has_audio;
    clip.webcam.visible = false;
    project.clips.push_back(clip);
    // Sound is a separate clip on the timeline, tied to the picture by linked_clip_id and covering
    // the same span. Without audio the project has no audio clip, so callers may index
    // audio_clips[0] only if they asked for sound.
    if (has_audio) {
        model::AudioClip audio;
        audio.id = model::id();
        audio.source_id = source.id;
        audio.name = "clip";
        audio.start = 0;
        audio.in = 0;
        audio.out = seconds;
        audio.linked_clip_id = clip.id;
        project.audio_clips.push_back(audio);
    }
    return project;
}

// Calls render_inner directly and returns its result, so an export error reaches the test as a
// value.
Result<void> render_now(const TestFolder& folder, model::Project project, const std::string& format,
                        std::uint32_t width, std::uint32_t height, const fs::path& target, std::uint32_t fps,
                        std::optional<exports::Parallelism> parallelism) {
    exports::ExportManager manager(folder.path() / "data");
    exports::RenderRequest request;
    request.job_id = model::id();
    request.format = exports::format_named(format).value();
    request.project = std::move(project);
    request.target = target;
    request.width = width;
    request.height = height;
    request.fps = fps;
    request.quality = frame::ExportQuality::standard;
    request.cancel = std::make_shared<std::atomic<bool>>(false);
    request.parallelism = parallelism;
    // Read anew for each render, so a test has to set its environment variables before calling.
    request.environment = exports::RenderEnvironment::read();
    // The job id in the path gives each render its own work folder, even when a test exports
    // several times into one TestFolder.
    fs::path work = folder.path() / "work" / request.job_id;
    fs::create_directories(work);
    return manager.render_inner(request.job_id, work, request);
}

// The result points into `probed`, which has to outlive it. It is the first stream of that type,
// or null if there is none.
const nlohmann::json* stream_of(const nlohmann::json& probed, const std::string& type) {
    for (const auto& stream : probed["streams"]) {
        if (stream.value("codec_type", "") == type) return &stream;
    }
    return nullptr;
}

void expect_colour(const Frame& frame, int x, int y, std::array<int, 3> expected, int tolerance,
                   const std::string& what) {
    auto got = frame.at(x, y);
    for (int c = 0; c < 3; ++c) {
        // EXPECT rather than ASSERT, so one wrong channel does not hide the others or end the
        // test.
        EXPECT_NEAR(got[c], expected[c], tolerance)
            << what << " at " << x << "," << y << " channel " << c << " got " << got[0] << "," << got[1] << ","
            << got[2] << " expected " << expected[0] << "," << expected[1] << "," << expected[2];
    }
}

// Sample i of the result is the sound at i / 48000 s. first_pts=0 pads a late start with silence,
// so a track that begins at 0.5 s has its first sound at sample 24000, and async=1 fills gaps in
// the timestamps. The channels are mixed to mono, and a failed decode gives an empty vector.
std::vector<float> sound_samples(const fs::path& file) {
    process::Command command{"ffmpeg", {"-hide_banner", "-loglevel", "error", "-i", file.string(), "-vn", "-af",
                                        "aresample=48000:async=1:first_pts=0:min_comp=0.00001", "-f", "f32le", "-ac",
                                        "1", "-ar", "48000", "pipe:1"}};
    auto result = process::run(command, {.timeout = quorvelle::test_support::hang_bound(std::chrono::seconds(60))});
    std::vector<float> samples;
    if (!result || !result->exit.success()) return samples;
    samples.resize(result->out.size() / sizeof(float));
    // The output is raw bytes, so they are copied into real floats rather than read through a cast
    // pointer. The division above drops an incomplete last sample.
    std::memcpy(samples.data(), result->out.data(), samples.size() * sizeof(float));
    return samples;
}

}  // namespace quorvelle::fixture
