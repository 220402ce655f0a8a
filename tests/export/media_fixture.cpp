#include "media_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "process/process.h"

namespace quorvelle::fixture {
namespace fs = std::filesystem;

TempFolder::TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "quorvelle-export-test-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    path_ = made ? fs::path(made) : fs::temp_directory_path();
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

void ffmpeg(const std::vector<std::string>& args) {
    process::Command command{"ffmpeg", {"-hide_banner", "-loglevel", "error", "-y"}};
    command.args.insert(command.args.end(), args.begin(), args.end());
    auto result = process::run(command, {.timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->exit.success()) << result->err;
}

fs::path solid_video(const fs::path& folder, const std::string& name, const std::string& colour, int width,
                     int height, double seconds, int frequency) {
    fs::path file = folder / name;
    std::string size = std::to_string(width) + "x" + std::to_string(height);
    std::string length = std::to_string(seconds);
    std::vector<std::string> args{"-f", "lavfi", "-i", "color=c=" + colour + ":s=" + size + ":r=30:d=" + length};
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
    auto result = process::run(command, {.timeout = std::chrono::seconds(30)});
    if (!result || !result->exit.success()) return nlohmann::json();
    return nlohmann::json::parse(result->out, nullptr, false);
}

std::array<int, 3> Frame::at(int x, int y) const {
    std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

Frame frame_at(const fs::path& file, double seconds, int width, int height) {
    process::Command command{"ffmpeg", {"-hide_banner", "-loglevel", "error", "-ss", std::to_string(seconds), "-i",
                                        file.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24",
                                        "pipe:1"}};
    auto result = process::run(command, {.timeout = std::chrono::seconds(30)});
    Frame frame;
    frame.width = width;
    frame.height = height;
    if (result && result->exit.success()) frame.rgb.assign(result->out.begin(), result->out.end());
    frame.rgb.resize(static_cast<std::size_t>(width) * height * 3);
    return frame;
}

model::Project one_clip_project(const fs::path& file, int width, int height, double seconds, bool has_audio) {
    model::Project project = model::Project::make_default();
    model::Source source;
    source.id = model::id();
    source.name = file.filename().string();
    source.path = file.string();
    source.duration = seconds;
    source.width = static_cast<std::uint32_t>(width);
    source.height = static_cast<std::uint32_t>(height);
    source.fps = 30;
    source.has_audio = has_audio;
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

}  // namespace quorvelle::fixture
