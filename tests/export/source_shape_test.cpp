// Sources whose shown shape is not their coded one, exported on both render paths: a
// take recorded on its side (turned by the container's matrix or by the stream's own
// orientation message) must come out upright in a portrait frame, and a take whose
// size changes half-way must come out whole, every frame, at its first size.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <tuple>

#include "export/export_manager.h"
#include "frame/geometry.h"
#include "media/probe.h"
#include "media_fixture.h"
#include "render_paths.h"

using namespace quorvelle;
using quorvelle::fixture::TestFolder;
using quorvelle::fixture::expect_colour;
using quorvelle::fixture::render_now;
namespace fs = std::filesystem;

namespace {

constexpr int canvas_width = 320;
constexpr int canvas_height = 180;

// 192 × 108 coded: the left half red, the right half blue.
fs::path halves(const fs::path& folder) {
    const fs::path file = folder / "halves.mp4";
    fixture::ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=96x108:r=30:d=2", "-f", "lavfi", "-i",
                     "color=c=blue:s=96x108:r=30:d=2", "-filter_complex", "[0][1]hstack", "-c:v", "libx264", "-preset",
                     "ultrafast", "-pix_fmt", "yuv420p", file.string()});
    return file;
}

fs::path rewrapped(const fs::path& coded, const fs::path& folder, const std::string& name,
                   const std::vector<std::string>& how) {
    const fs::path file = folder / name;
    std::vector<std::string> args{"-i", coded.string(), "-c", "copy"};
    args.insert(args.end(), how.begin(), how.end());
    args.push_back(file.string());
    fixture::ffmpeg(args);
    return file;
}

// 1.5 s of red at 128 × 72, then 1.5 s of blue at 192 × 108, in one stream.
fs::path growing(const fs::path& folder) {
    for (const auto& [part, colour, size] : {std::tuple{"small.h264", "red", "128x72"},
                                             std::tuple{"large.h264", "blue", "192x108"}}) {
        fixture::ffmpeg({"-f", "lavfi", "-i", std::string("color=c=") + colour + ":s=" + size + ":r=30:d=1.5", "-c:v",
                         "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", (folder / part).string()});
    }
    const fs::path joined = folder / "joined.h264";
    {
        std::ofstream out(joined, std::ios::binary);
        for (const char* part : {"small.h264", "large.h264"}) {
            std::ifstream in(folder / part, std::ios::binary);
            out << in.rdbuf();
        }
    }
    const fs::path file = folder / "growing.mp4";
    fixture::ffmpeg({"-r", "30", "-i", joined.string(), "-c", "copy", file.string()});
    return file;
}

// A one-clip project of the file at the size the probe gives it.
model::Project project_of(const fs::path& file, double seconds) {
    auto size = media::display_size(file);
    EXPECT_TRUE(size) << file;
    const auto shown = size.value_or(media::DisplaySize{});
    return fixture::one_clip_project(file, int(shown.width), int(shown.height), seconds, false);
}

using SourceShapes = fixture::BothRenderPaths;

}  // namespace

TEST_P(SourceShapes, TakesRecordedOnTheirSideComeOutUpright) {
    const fs::path coded = halves(folder.path());
    struct Case {
        const char* name;
        std::vector<std::string> how;
    };
    const Case cases[] = {
        {"matrix.mp4", {"-metadata:s:v", "rotate=90"}},
        {"message.mp4", {"-bsf:v", "h264_metadata=display_orientation=insert:rotate=90"}},
    };
    for (const Case& c : cases) {
        const fs::path file = rewrapped(coded, folder.path(), c.name, c.how);
        model::Project project = project_of(file, 2);
        ASSERT_EQ(project.sources[0].width, 108u) << c.name;
        ASSERT_EQ(project.sources[0].height, 192u) << c.name;
        // Turned a quarter counterclockwise to be upright, as a player shows it: the
        // coded right half on top.
        const std::array<int, 3> top{0, 0, 255}, bottom{255, 0, 0};

        const fs::path target = folder.path() / (std::string("out-") + c.name);
        testing::internal::CaptureStderr();
        auto rendered = render_now(folder, project, "mp4", canvas_width, canvas_height, target);
        const std::string said = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(rendered) << c.name << ": " << rendered.error();
        if (GetParam()) { ASSERT_EQ(said.find("using FFmpeg"), std::string::npos) << said; }
        const auto probed = fixture::probe(target);
        const auto* video = fixture::stream_of(probed, "video");
        ASSERT_TRUE(video);
        EXPECT_EQ((*video)["nb_frames"], "60") << c.name;

        const auto g = frame::Geometry::make(canvas_width, canvas_height, project.sources[0], project.style);
        ASSERT_LT(g.content_width, g.content_height) << c.name;
        const int middle = int(g.content_x + g.content_width / 2);
        const auto frame = fixture::frame_at(target, 1, canvas_width, canvas_height);
        expect_colour(frame, middle, int(g.content_y + g.content_height / 8), top, 40,
                      std::string(c.name) + " top of the content");
        expect_colour(frame, middle, int(g.content_y + g.content_height * 7 / 8), bottom, 40,
                      std::string(c.name) + " bottom of the content");
        // Beside the portrait content lies the background, not a squashed picture.
        const auto beside = frame.at(int(g.content_x) - 6, int(g.content_y + g.content_height / 2));
        EXPECT_FALSE(beside == top || beside == bottom) << c.name;
        for (const auto& colour : {top, bottom}) {
            int distance = 0;
            for (int i = 0; i < 3; ++i) distance += std::abs(beside[i] - colour[i]);
            EXPECT_GT(distance, 60) << c.name << ": the content spreads beyond its portrait frame";
        }
    }
}

TEST_P(SourceShapes, ATakeThatGrowsHalfWayComesOutWhole) {
    const fs::path file = growing(folder.path());
    model::Project project = project_of(file, 3);
    ASSERT_EQ(project.sources[0].width, 128u);
    ASSERT_EQ(project.sources[0].height, 72u);
    const fs::path target = folder.path() / "grown.mp4";
    auto rendered = render_now(folder, project, "mp4", canvas_width, canvas_height, target);
    ASSERT_TRUE(rendered) << rendered.error();
    const auto probed = fixture::probe(target);
    const auto* video = fixture::stream_of(probed, "video");
    ASSERT_TRUE(video);
    EXPECT_EQ((*video)["nb_frames"], "90");

    const auto g = frame::Geometry::make(canvas_width, canvas_height, project.sources[0], project.style);
    for (const auto& [at, colour] : {std::pair{0.7, std::array{255, 0, 0}}, std::pair{2.3, std::array{0, 0, 255}}}) {
        const auto frame = fixture::frame_at(target, at, canvas_width, canvas_height);
        // The content's middle and both ends of its diagonal, inside the rounded corners.
        const int inset = int(g.radius) + 4;
        for (const auto& [x, y] : {std::pair{int(g.content_x + g.content_width / 2), int(g.content_y + g.content_height / 2)},
                                   std::pair{int(g.content_x) + inset, int(g.content_y) + inset},
                                   std::pair{int(g.content_x + g.content_width) - inset,
                                             int(g.content_y + g.content_height) - inset}}) {
            expect_colour(frame, x, y, colour, 40, "at " + std::to_string(at) + " s");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothPaths, SourceShapes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Gpu" : "FfmpegOnly"; });
