// Takes recorded on their side (a phone held upright), turned by the container's display
// matrix or by the H.264 stream's own orientation message, a quarter either way: each
// must show upright and unsquashed in its thumbnail, in the frames the agent and the
// editor ask for, in the canvas a "source" frame style gives and in the export on both
// render paths. The turn carried by the stream's message comes with the first picture
// only, so pictures after it, past the next key frame, are where a lost turn shows.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "analysis/frames_cache.h"
#include "common/base64.h"
#include "export/options.h"
#include "frame/geometry.h"
#include "media/source.h"
#include "media_fixture.h"
#include "process/process.h"
#include "render_paths.h"
#include "support/time_limit.h"

using namespace quorvelle;
using quorvelle::fixture::TestFolder;
namespace fs = std::filesystem;

namespace {

using Colour = std::array<int, 3>;
constexpr Colour red{255, 0, 0}, blue{0, 0, 255}, green{0, 255, 0};

// Coded 192 × 108 with a key frame every 10 pictures: the left half red, the right half
// blue, a green 36-pixel square in the top-left corner. Shown upright it is 108 × 192.
constexpr int coded_width = 192, coded_height = 108;

struct Turned {
    const char* name;
    std::vector<std::string> how;  // how the coded take is rewrapped
    // Shown upright: the colours of the top and bottom halves, and whether the green
    // corner sits at the bottom left (a quarter counterclockwise) or the top right.
    Colour top, bottom;
    bool corner_bottom_left;
};

const Turned turned_takes[] = {
    {"matrix-90.mp4", {"-metadata:s:v", "rotate=90"}, blue, red, true},
    {"matrix-270.mp4", {"-metadata:s:v", "rotate=270"}, red, blue, false},
    {"message-90.mp4", {"-bsf:v", "h264_metadata=display_orientation=insert:rotate=90"}, blue, red, true},
    {"message-270.mp4", {"-bsf:v", "h264_metadata=display_orientation=insert:rotate=270"}, red, blue, false},
};

fs::path turned_take(const fs::path& folder, const Turned& turned) {
    const fs::path coded = folder / "coded.mp4";
    if (!fs::exists(coded)) {
        fixture::ffmpeg({"-f", "lavfi", "-i",
                         "color=c=0xFF0000:s=192x108:r=30:d=1,drawbox=x=96:y=0:w=96:h=108:c=0x0000FF:t=fill,"
                         "drawbox=x=0:y=0:w=36:h=36:c=0x00FF00:t=fill",
                         "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-pix_fmt", "yuv420p", coded.string()});
    }
    const fs::path file = folder / turned.name;
    std::vector<std::string> args{"-i", coded.string(), "-c", "copy"};
    args.insert(args.end(), turned.how.begin(), turned.how.end());
    args.push_back(file.string());
    fixture::ffmpeg(args);
    return file;
}

struct Box {
    int x = 0, y = 0, width = 0, height = 0;
};

// The take's upright picture drawn in `box` of `frame`: both halves where they belong and
// the green corner in its own corner, not in the one a mirror would put it in.
void expect_upright(const fixture::Frame& frame, Box box, const Turned& turned, const std::string& what) {
    auto at = [&](double fx, double fy) {
        return std::pair{box.x + int(fx * box.width), box.y + int(fy * box.height)};
    };
    // The green square covers a third of the width and 36 / 192 of the height.
    const double corner_x = turned.corner_bottom_left ? 1.0 / 6 : 5.0 / 6;
    const double corner_y = turned.corner_bottom_left ? 1 - 0.09 : 0.09;
    const double other_x = 1 - corner_x;
    const struct {
        std::pair<int, int> point;
        Colour colour;
        const char* where;
    } samples[] = {
        {at(0.5, 0.3), turned.top, "top half"},
        {at(0.5, 0.7), turned.bottom, "bottom half"},
        {at(corner_x, corner_y), green, "green corner"},
        {at(other_x, corner_y), turned.corner_bottom_left ? turned.bottom : turned.top, "mirrored corner"},
    };
    for (const auto& sample : samples) {
        fixture::expect_colour(frame, sample.point.first, sample.point.second, sample.colour, 60,
                               what + " " + turned.name + ", " + sample.where);
    }
}

// The RGB pixels of a picture file, at the size ffprobe reads from it (empty when it
// reads none). A still picture is read without seeking, which finds no frame in it.
fixture::Frame picture(const fs::path& file) {
    const auto probed = fixture::probe(file);
    const auto* video = fixture::stream_of(probed, "video");
    if (!video) return {};
    fixture::Frame frame;
    frame.width = (*video)["width"].get<int>();
    frame.height = (*video)["height"].get<int>();
    process::Command command{"ffmpeg", {"-hide_banner", "-loglevel", "error", "-i", file.string(), "-frames:v", "1",
                                        "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"}};
    auto decoded = process::run(command, {.timeout = quorvelle::test_support::hang_bound(std::chrono::seconds(30))});
    if (decoded && decoded->exit.success()) frame.rgb.assign(decoded->out.begin(), decoded->out.end());
    frame.rgb.resize(static_cast<std::size_t>(frame.width) * frame.height * 3);
    return frame;
}

model::Project source_shaped(const model::Source& source) {
    model::Project project = fixture::one_clip_project(source.path, int(source.width), int(source.height), 1, false);
    project.sources[0] = source;
    project.clips[0].source_id = source.id;
    project.style.aspect_ratio = "source";
    return project;
}

}  // namespace

TEST(TurnedTakes, ThumbnailsFramesAndTheSourceCanvasShowThemUpright) {
    TestFolder folder;
    // The takes' measures and thumbnails get a hang's bound: on a crowded machine the
    // core's own 30 s leaves a source without its thumbnail, which is not what this shows.
    const auto limit = quorvelle::test_support::hang_bound(std::chrono::seconds(30));
    ::setenv("QUORVELLE_TEST_PROBE_SECONDS", std::to_string(limit.count() / 1000).c_str(), 1);
    const fs::path data = folder.path() / "data";
    for (const Turned& turned : turned_takes) {
        const fs::path file = turned_take(folder.path(), turned);
        auto source = media::probe(file, data);
        ASSERT_TRUE(source) << turned.name << ": " << source.error();
        // The project keeps the stream's own size.
        EXPECT_EQ(source->width, unsigned(coded_width)) << turned.name;
        EXPECT_EQ(source->height, unsigned(coded_height)) << turned.name;

        ASSERT_TRUE(source->thumbnail) << turned.name;
        const fixture::Frame thumbnail = picture(*source->thumbnail);
        ASSERT_EQ(thumbnail.width, 640) << turned.name;
        ASSERT_EQ(thumbnail.height, 1138) << turned.name;
        expect_upright(thumbnail, {0, 0, 640, 1138}, turned, "thumbnail of");

        // A frame after the first picture, which alone carries a stream's orientation message.
        auto frames = analysis::cached_frames(data, *source, {0.5});
        ASSERT_TRUE(frames) << turned.name << ": " << frames.error().sentence;
        const std::string url = (*frames)["frames"][0]["dataUrl"];
        const std::string prefix = "data:image/jpeg;base64,";
        ASSERT_EQ(url.rfind(prefix, 0), 0u);
        const fs::path jpeg = folder.path() / (std::string(turned.name) + ".jpg");
        std::ofstream(jpeg, std::ios::binary) << base64_decode(url.substr(prefix.size())).value_or("");
        const fixture::Frame frame = picture(jpeg);
        ASSERT_EQ(frame.width, 108) << turned.name;
        ASSERT_EQ(frame.height, 192) << turned.name;
        expect_upright(frame, {0, 0, 108, 192}, turned, "frame of");

        // The "source" frame style gives the canvas the upright take's shape.
        const model::Project project = source_shaped(*source);
        auto offered = exports::options(project);
        ASSERT_TRUE(offered) << offered.error();
        for (const auto& preset : *offered) {
            EXPECT_LT(preset["width"].get<int>(), preset["height"].get<int>()) << turned.name << " " << preset;
            if (preset["preset"] == "1080p") {
                EXPECT_EQ(preset["width"], 1080) << turned.name;
                EXPECT_EQ(preset["height"], 1920) << turned.name;
            }
        }
        // So does it when earlier builds stored its size the other way round.
        model::Project stored_upright = project;
        std::swap(stored_upright.sources[0].width, stored_upright.sources[0].height);
        for (const model::Project& shaped : {project, stored_upright}) {
            auto started = exports::read_start_options(
                shaped, {{"path", (folder.path() / "out.mp4").string()}, {"preset", "720p"}});
            ASSERT_TRUE(started) << started.error();
            EXPECT_EQ(started->size, (frame::Size{720, 1280})) << turned.name;
        }
    }
}

using TurnedTakeExports = fixture::BothRenderPaths;

TEST_P(TurnedTakeExports, ComeOutUprightOnAPortraitSourceCanvas) {
    for (const Turned& turned : turned_takes) {
        const fs::path file = turned_take(folder.path(), turned);
        auto source = media::probe(file, folder.path() / "data");
        ASSERT_TRUE(source) << turned.name << ": " << source.error();
        const model::Project project = source_shaped(*source);
        const fs::path target = folder.path() / (std::string("out-") + turned.name);
        auto started = exports::read_start_options(project, {{"path", target.string()}, {"preset", "720p"}});
        ASSERT_TRUE(started) << started.error();
        const frame::Size canvas = started->size;
        ASSERT_EQ(canvas, (frame::Size{720, 1280})) << turned.name;

        testing::internal::CaptureStderr();
        auto rendered = fixture::render_now(folder, project, "mp4", canvas.width, canvas.height, target);
        const std::string said = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(rendered) << turned.name << ": " << rendered.error();
        if (GetParam()) { ASSERT_EQ(said.find("using FFmpeg"), std::string::npos) << said; }

        model::Source shown = *source;
        std::swap(shown.width, shown.height);
        const auto g = frame::Geometry::make(canvas.width, canvas.height, shown, project.style);
        const auto frame = fixture::frame_at(target, 0.5, int(canvas.width), int(canvas.height));
        expect_upright(frame, {int(g.content_x), int(g.content_y), int(g.content_width), int(g.content_height)},
                       turned, "export of");
        // Around the content lies the background: the picture is not spread over the canvas.
        const auto background = frame.at(4, int(canvas.height) / 2);
        for (const Colour& colour : {red, blue, green}) {
            int distance = 0;
            for (int i = 0; i < 3; ++i) distance += std::abs(background[i] - colour[i]);
            EXPECT_GT(distance, 120) << turned.name << ": the picture reaches the canvas's edge";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothPaths, TurnedTakeExports, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Gpu" : "FfmpegOnly"; });
