// Sources as users import them, each exported on both render paths and read back frame
// by frame: output frame k must show the source frame on screen at in + (k / fps − T) ×
// speed (T, the clip's output start, is 0 here), or the export must fail with the row's
// sentence. Every source numbers its own frames, so each output frame names the one it
// shows. The time each export took is printed with its row.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "media_fixture.h"
#include "numbered_frames.h"
#include "process/process.h"
#include "render_paths.h"

using namespace quorvelle;
namespace fs = std::filesystem;

namespace {

constexpr int canvas_width = 320;
constexpr int canvas_height = 180;
constexpr int source_width = 192;
constexpr int source_height = 108;
constexpr int source_rate = 30;
constexpr int source_seconds = 8;

// The lavfi input of a numbered 8 s source at 30 fps: frame n shows the number n.
std::vector<std::string> numbered_input() {
    return {"-f", "lavfi", "-i",
            "color=c=black:s=" + std::to_string(source_width) + "x" + std::to_string(source_height) +
                ":r=" + std::to_string(source_rate) + ":d=" + std::to_string(source_seconds),
            "-vf", fixture::numbered_filter(0)};
}

// H.264 as recorders write it (B-frames, several reference frames), with a key frame
// every `key_every` frames and none elsewhere.
std::vector<std::string> h264(int key_every) {
    return {"-c:v", "libx264", "-preset", "medium", "-crf", "12", "-pix_fmt", "yuv420p", "-g",
            std::to_string(key_every), "-sc_threshold", "0"};
}

fs::path encoded(const fs::path& folder, const std::string& name, std::vector<std::string> codec) {
    std::vector<std::string> args = numbered_input();
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back((folder / name).string());
    fixture::ffmpeg(args);
    return folder / name;
}

// Written through a pipe, as a recorder that streams its file does: a Matroska file then
// has no cues (no index of its key frames).
fs::path streamed(const fs::path& folder, const std::string& name, const std::string& format,
                  std::vector<std::string> codec) {
    std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-nostdin"};
    const auto input = numbered_input();
    args.insert(args.end(), input.begin(), input.end());
    args.insert(args.end(), codec.begin(), codec.end());
    args.insert(args.end(), {"-f", format, "pipe:1"});
    auto made = process::run(process::Command{"ffmpeg", args}, {.timeout = std::chrono::seconds(120)});
    EXPECT_TRUE(made && made->exit.success()) << (made ? made->err : made.error().detail);
    std::ofstream(folder / name, std::ios::binary) << (made ? made->out : std::string());
    return folder / name;
}

fs::path transport_one_key_frame(const fs::path& folder) { return encoded(folder, "one-key.ts", h264(1000)); }
fs::path transport_key_every_2s(const fs::path& folder) { return encoded(folder, "key-2s.ts", h264(60)); }
fs::path matroska_without_cues(const fs::path& folder) {
    return streamed(folder, "streamed.mkv", "matroska", h264(1000));
}
fs::path webm_without_cues(const fs::path& folder) {
    return streamed(folder, "streamed.webm", "webm",
                    {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-crf", "10", "-b:v", "0",
                     "-g", "1000"});
}
fs::path mp4_key_every_2s(const fs::path& folder) { return encoded(folder, "key-2s.mp4", h264(60)); }

// One row: a source, one clip of it, and what the export must give.
struct SourceCase {
    const char* name;
    fs::path (*make)(const fs::path& folder);
    double in, out, speed;
    std::uint32_t fps;
    // Empty: every output frame by the rule; else the export's failure sentence.
    std::optional<std::string> fails_with;
};

const SourceCase cases[] = {
    // One key frame at the start; the trim lies 4.6 s past it.
    {"MPEG-TS with one key frame, trimmed mid-GOP", transport_one_key_frame, 4.664, 7.5, 1, 30, std::nullopt},
    // The seek of a transport stream lands after the trim's key frame; decoding from the
    // next one would start 1.3 s late.
    {"MPEG-TS with a key frame every 2 s, trimmed mid-GOP", transport_key_every_2s, 4.664, 6.5, 1, 30, std::nullopt},
    {"MKV without cues, trimmed", matroska_without_cues, 4.664, 6.5, 1, 30, std::nullopt},
    {"WebM without cues, trimmed", webm_without_cues, 4.664, 6.5, 1, 30, std::nullopt},
    // 2.0 s is exactly source frame 60, which the clip cuts away: the last of its 601
    // frames shows 59.
    {"slowest clip, speed 0.1 at 60 fps", mp4_key_every_2s, 0.999083, 2.0, 0.1, 60, std::nullopt},
    {"slowest clip of an MPEG-TS, speed 0.1 at 60 fps", transport_key_every_2s, 4.99, 5.5, 0.1, 60, std::nullopt},
};

// The source number output frame k shows: the frame on screen at in + k / fps × speed.
std::vector<int> expected_numbers(const SourceCase& c) {
    const long frames = std::lround((c.out - c.in) / c.speed * c.fps);
    std::vector<int> numbers;
    for (long k = 0; k < frames; ++k) {
        const double shown = c.in + double(k) / c.fps * c.speed;
        numbers.push_back(static_cast<int>(std::floor(shown * source_rate + 1e-6)));
    }
    return numbers;
}

model::Project project_of(const SourceCase& c, const fs::path& file) {
    model::Project project = model::Project::make_default();
    project.sources.push_back(fixture::video_source("source", file, source_width, source_height, source_seconds, false));
    model::Clip clip;
    clip.id = "clip";
    clip.source_id = "source";
    clip.name = "Take";
    clip.in = c.in;
    clip.out = c.out;
    clip.speed = c.speed;
    clip.audio = false;
    clip.webcam.visible = false;
    project.clips.push_back(clip);
    return project;
}

class SourcesExport : public fixture::BothRenderPaths {};

}  // namespace

TEST_P(SourcesExport, EveryRowExportsFrameByFrameOrFailsWithItsSentence) {
    const bool gpu = GetParam();
    const char* path_name = gpu ? "GPU path" : "ffmpeg-only path";
    for (const SourceCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + path_name);
        const fs::path file = c.make(folder.path());
        const fs::path target = folder.path() / (std::string(gpu ? "gpu-" : "cpu-") + file.stem().string() + "-" +
                                                 std::to_string(&c - cases) + ".mp4");
        testing::internal::CaptureStderr();
        const auto started = std::chrono::steady_clock::now();
        auto rendered = fixture::render_now(folder, project_of(c, file), "mp4", canvas_width, canvas_height, target,
                                            c.fps);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const std::string said = testing::internal::GetCapturedStderr();
        std::printf("[ source  ] %-52s %-17s %6.2f s  %s\n", c.name, path_name, took,
                    rendered ? "exported" : rendered.error().c_str());
        if (gpu) { EXPECT_EQ(said.find("using FFmpeg"), std::string::npos) << said; }
        if (c.fails_with) {
            ASSERT_FALSE(rendered);
            EXPECT_EQ(rendered.error(), *c.fails_with);
            continue;
        }
        ASSERT_TRUE(rendered) << rendered.error();
        const std::vector<int> want = expected_numbers(c);
        fixture::expect_numbers(target, canvas_width, canvas_height, want);
    }
}

INSTANTIATE_TEST_SUITE_P(BothPaths, SourcesExport, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Gpu") : std::string("FfmpegOnly"); });
