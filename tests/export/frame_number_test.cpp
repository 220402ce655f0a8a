// Long edited exports of sources whose every frame carries its own number, read back
// frame by frame on both render paths: each output frame must show exactly the source
// frame the timeline maps to it, so a repeated or skipped frame anywhere (at a clip
// boundary, inside a zoom, at another speed, after a gap) is caught by number.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "export/export_manager.h"
#include "media_fixture.h"
#include "numbered_frames.h"
#include "render_paths.h"

using namespace quorvelle;
using quorvelle::fixture::TestFolder;
using quorvelle::fixture::render_now;
namespace fs = std::filesystem;

namespace {

constexpr int canvas_width = 320;
constexpr int canvas_height = 180;
constexpr int rate = 30;

// `seconds` of frames numbered from `offset`, key frames every 2 s as the recorder writes.
fs::path numbered_video(const fs::path& folder, const std::string& name, int width, int height, int seconds,
                        int offset) {
    const fs::path file = folder / name;
    fixture::ffmpeg({"-f", "lavfi", "-i",
                     "color=c=black:s=" + std::to_string(width) + "x" + std::to_string(height) + ":r=30:d=" +
                         std::to_string(seconds),
                     "-vf", fixture::numbered_filter(offset), "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-g",
                     "60", "-pix_fmt", "yuv444p", file.string()});
    return file;
}

struct Cut {
    const char* source;
    double gap, in, out, speed;
};

// Offsets of the two sources' numbers.
constexpr int first_offset = 0;
constexpr int second_offset = 2200;

// Several clips out of source order, at speeds 1, 2 and 0.5, with gaps, two framings
// (the second source has another shape) and zooms inside and across clips: 71.5 s.
const std::vector<Cut> cuts = {
    {"wide", 0, 0, 10, 1},     {"wide", 1, 20, 26, 2},   {"wide", 0, 12, 17, 0.5}, {"square", 0.5, 3, 13, 1},
    {"wide", 0, 30, 50, 1},    {"wide", 2, 50, 60, 2},   {"square", 0, 20, 30, 1},
};

// Clips cut where users cut, at the playhead rather than on a frame: a clip split twice,
// a trim after a gap of a fraction of a frame, splits inside clips at speeds 0.5 and 2,
// and a jump to the other source.
const std::vector<Cut> off_grid_cuts = {
    {"wide", 0, 6, 12.01, 1},          {"wide", 0, 12.01, 14.52, 1},      {"wide", 0, 14.52, 16.1, 1},
    {"wide", 0.013, 12.345, 14.2, 1},  {"wide", 0, 30.003, 31.517, 0.5}, {"wide", 0, 31.517, 33.2, 0.5},
    {"wide", 0, 33.2, 36.71, 2},       {"wide", 0, 36.71, 40.05, 2},      {"square", 0, 5.55, 7.0, 1},
};

model::Project numbered_project(const fs::path& wide, const fs::path& square, const std::vector<Cut>& cuts = ::cuts) {
    model::Project project = model::Project::make_default();
    project.sources.push_back(fixture::video_source("wide", wide, 192, 108, 64, false));
    project.sources.push_back(fixture::video_source("square", square, 120, 120, 32, false));
    int i = 0;
    for (const Cut& cut : cuts) {
        model::Clip clip;
        clip.id = "clip" + std::to_string(i++);
        clip.source_id = cut.source;
        clip.name = clip.id;
        clip.gap_before = cut.gap;
        clip.in = cut.in;
        clip.out = cut.out;
        clip.speed = cut.speed;
        clip.webcam.visible = false;
        project.clips.push_back(clip);
    }
    // Zooms inside the first clip, one across the second and third clips' boundary, and
    // several inside the long one.
    const double zoom_spans[][2] = {{1, 3}, {5.5, 8}, {13, 15}, {40, 41.2}, {44, 47}, {50, 52.5}};
    int z = 0;
    for (const auto& span : zoom_spans) {
        model::Zoom zoom;
        zoom.id = "zoom" + std::to_string(z++);
        zoom.start = span[0];
        zoom.end = span[1];
        zoom.scale = 1.8;
        zoom.x = 0.3;
        zoom.y = 0.6;
        project.zooms.push_back(zoom);
    }
    return project;
}

// The source number each output frame must show; -1 for a gap's black frame. Output
// frame k at k / 30 s belongs to the clip or gap whose rounded start and end frames hold
// it, and shows the source frame on screen at the clip's source time for k / 30 s: the
// last one at or before in + (k / 30 − start) × speed (a source's frame n is at n / 30 s),
// or the source's first frame before it starts. A clip's first frame, when it comes a
// little before the clip, shows the clip's first picture, unless the clip carries on from
// the previous one (a split), which shows there what the unsplit clip would.
std::vector<int> expected_numbers(const std::vector<Cut>& cuts = ::cuts) {
    std::vector<int> numbers;
    double t = 0;
    const Cut* previous = nullptr;
    for (const Cut& cut : cuts) {
        const bool split = previous && cut.gap == 0 && std::string(cut.source) == previous->source &&
                           cut.in == previous->out && cut.speed == previous->speed;
        previous = &cut;
        const long gap_end = std::lround((t + cut.gap) * rate);
        while (static_cast<long>(numbers.size()) < gap_end) numbers.push_back(-1);
        t += cut.gap;
        const double length = (cut.out - cut.in) / cut.speed;
        const long end = std::lround((t + length) * rate);
        const int offset = std::string(cut.source) == "wide" ? first_offset : second_offset;
        for (long k = static_cast<long>(numbers.size()); k < end; ++k) {
            double shown = cut.in + (double(k) / rate - t) * cut.speed;
            if (!split) shown = std::max(shown, cut.in);
            numbers.push_back(offset + static_cast<int>(std::max(std::floor(shown * rate + 1e-6), 0.0)));
        }
        t += length;
    }
    return numbers;
}

void expect_every_frame_exact(const fs::path& file, const std::vector<int>& want = expected_numbers()) {
    fixture::expect_numbers(file, canvas_width, canvas_height, want);
}

// 2 s numbered from 0 at 128 × 72, then 2 s numbered on from 60 at 192 × 108, in one
// stream: a recording whose window was resized half-way.
fs::path resized_numbered(const fs::path& folder) {
    const fs::path first = numbered_video(folder, "first.h264", 128, 72, 2, 0);
    const fs::path second = numbered_video(folder, "second.h264", 192, 108, 2, 2 * rate);
    const fs::path joined = folder / "joined.h264";
    {
        std::ofstream out(joined, std::ios::binary);
        for (const fs::path& part : {first, second}) {
            std::ifstream in(part, std::ios::binary);
            out << in.rdbuf();
        }
    }
    const fs::path file = folder / "resized.mp4";
    fixture::ffmpeg({"-r", std::to_string(rate), "-i", joined.string(), "-c", "copy", file.string()});
    return file;
}

model::Project resized_project(const fs::path& file) {
    model::Project project = model::Project::make_default();
    project.sources.push_back(fixture::video_source("resized", file, 128, 72, 4, false));
    model::Clip clip;
    clip.id = "clip";
    clip.source_id = "resized";
    clip.in = 0;
    clip.out = 4;
    clip.webcam.visible = false;
    project.clips.push_back(clip);
    return project;
}

std::vector<int> resized_numbers() {
    std::vector<int> numbers(4 * rate);
    for (std::size_t k = 0; k < numbers.size(); ++k) numbers[k] = static_cast<int>(k);
    return numbers;
}

class FrameNumbers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(expected_numbers().size(), 60u * rate);
        wide = numbered_video(folder.path(), "wide.mp4", 192, 108, 64, first_offset);
        square = numbered_video(folder.path(), "square.mp4", 120, 120, 32, second_offset);
    }
    void TearDown() override {
        ::unsetenv("QUORVELLE_RENDERER");
        ::unsetenv("QUORVELLE_TEST_ALLOW_SOFTWARE_GPU");
    }
    TestFolder folder;
    fs::path wide, square;
};

}  // namespace

TEST(ResizedFrameNumbers, BothPathsKeepEveryFrameAcrossASizeChange) {
    TestFolder folder;
    const fs::path file = resized_numbered(folder.path());
    for (const bool gpu : {false, true}) {
        fixture::use_render_path(gpu);
        const fs::path target = folder.path() / (gpu ? "resized-gpu.mp4" : "resized-cpu.mp4");
        testing::internal::CaptureStderr();
        auto rendered = render_now(folder, resized_project(file), "mp4", canvas_width, canvas_height, target);
        const std::string said = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(rendered) << rendered.error();
        if (gpu) { ASSERT_EQ(said.find("using FFmpeg"), std::string::npos) << said; }
        SCOPED_TRACE(gpu ? "GPU path" : "ffmpeg-only path");
        expect_every_frame_exact(target, resized_numbers());
    }
    fixture::reset_render_path();
}

TEST_F(FrameNumbers, FfmpegOnlyPathShowsEverySourceFrameOnce) {
    ::setenv("QUORVELLE_RENDERER", "cpu", 1);
    const fs::path target = folder.path() / "cpu.mp4";
    // Three runs at once, and every clip of 4 s or more cut into windows: joins inside
    // clips, inside zooms and at every speed.
    const exports::Parallelism windows{3, 2 * rate};
    auto rendered =
        render_now(folder, numbered_project(wide, square), "mp4", canvas_width, canvas_height, target, rate, windows);
    ASSERT_TRUE(rendered) << rendered.error();
    expect_every_frame_exact(target);
}

// Cuts between frames, on both paths (the ffmpeg-only one in windows side by side): each
// frame shows what the timeline plays at its time, so a split changes nothing that plays
// and a trim starts on the frame on screen at its point.
TEST_F(FrameNumbers, BothPathsShowTheFrameOnScreenAtEveryCut) {
    const auto want = expected_numbers(off_grid_cuts);
    // The cases the timing must get right, as the numbers say them: the splits at 12.01 s
    // and 14.52 s neither drop nor repeat a frame, and the trim to 12.345 s after the 13 ms
    // gap starts on frame 370, on screen at 12.345 s.
    for (int k = 0; k < 303; ++k) { ASSERT_EQ(want[k], 180 + k) << k; }
    const double trim_start = (12.01 - 6) + (14.52 - 12.01) + (16.1 - 14.52) + 0.013;
    ASSERT_EQ(want[std::lround(trim_start * rate)], 370);
    for (const bool gpu : {false, true}) {
        fixture::use_render_path(gpu);
        SCOPED_TRACE(gpu ? "GPU path" : "ffmpeg-only path");
        const fs::path target = folder.path() / (gpu ? "off-grid-gpu.mp4" : "off-grid-cpu.mp4");
        testing::internal::CaptureStderr();
        auto rendered = render_now(folder, numbered_project(wide, square, off_grid_cuts), "mp4", canvas_width,
                                   canvas_height, target, rate, exports::Parallelism{3, 2 * rate});
        const std::string said = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(rendered) << rendered.error();
        if (gpu) { ASSERT_EQ(said.find("using FFmpeg"), std::string::npos) << said; }
        expect_every_frame_exact(target, want);
    }
    fixture::reset_render_path();
}

TEST_F(FrameNumbers, GpuPathShowsEverySourceFrameOnce) {
    ::unsetenv("QUORVELLE_RENDERER");
    ::setenv("QUORVELLE_TEST_ALLOW_SOFTWARE_GPU", "1", 1);
    const fs::path target = folder.path() / "gpu.mp4";
    testing::internal::CaptureStderr();
    auto rendered = render_now(folder, numbered_project(wide, square), "mp4", canvas_width, canvas_height, target);
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(rendered) << rendered.error();
    ASSERT_EQ(said.find("using FFmpeg"), std::string::npos) << said;
    expect_every_frame_exact(target);
}
