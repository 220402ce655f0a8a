// How an export reads its sources, on both render paths: a full-range recording keeps
// its levels however it is scaled, zoomed or cut into windows; a source whose pictures
// cannot be measured fails the export naming its clip instead of being rendered from a
// guess; and a source's rotation matrix never reaches the output.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <string>

#include "export/export_manager.h"
#include "frame/geometry.h"
#include "media/fixtures.h"
#include "media/probe.h"
#include "media/test_folder.h"
#include "media_fixture.h"
#include "render_paths.h"
#include "support/time_limit.h"

using namespace quorvelle;
using quorvelle::fixture::expect_colour;
using quorvelle::fixture::render_now;
namespace fs = std::filesystem;

namespace {

constexpr int grey = 200;

// `seconds` of RGB grey 200 at that size, written as `how` says.
fs::path grey_source(const fs::path& folder, const std::string& name, const std::string& size, double seconds,
                     const std::vector<std::string>& how) {
    const fs::path file = folder / name;
    std::vector<std::string> args{"-f", "lavfi", "-i",
                                  "color=c=0xC8C8C8:s=" + size + ":r=30:d=" + std::to_string(seconds)};
    args.insert(args.end(), how.begin(), how.end());
    args.push_back(file.string());
    fixture::ffmpeg(args);
    return file;
}

// Where the content's middle shows on the canvas.
std::pair<int, int> content_middle(const model::Project& project, int width, int height) {
    const auto g = frame::Geometry::make(width, height, project.sources[0], project.style);
    return {int(g.content_x + g.content_width / 2), int(g.content_y + g.content_height / 2)};
}

model::Zoom zoom_over(double start, double end) {
    model::Zoom zoom;
    zoom.id = model::id();
    zoom.start = start;
    zoom.end = end;
    zoom.scale = 2;
    return zoom;
}

// The rotation a file's video stream asks a player to apply, from its matrix or its
// rotate tag; 0 when it asks none.
double asked_rotation(const fs::path& file) {
    const auto probed = fixture::probe(file);
    const auto* video = fixture::stream_of(probed, "video");
    if (!video) return -1;
    if (video->contains("side_data_list")) {
        for (const auto& side : (*video)["side_data_list"]) {
            if (side.contains("rotation")) return side["rotation"].get<double>();
        }
    }
    if (video->contains("tags") && (*video)["tags"].contains("rotate")) return std::stod((*video)["tags"]["rotate"].get<std::string>());
    return 0;
}

using SourceReading = fixture::BothRenderPaths;

}  // namespace

TEST_P(SourceReading, AFullRangeSourceKeepsItsLevelsOnEveryRoute) {
    struct Case {
        const char* what;
        const char* name;
        const char* size;
        std::vector<std::string> how;
        int canvas_width, canvas_height;
        bool zoomed;
    };
    const std::vector<std::string> mjpeg{"-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-q:v", "2"};
    const std::vector<std::string> full_h264{"-vf", "scale=out_range=pc:out_color_matrix=bt709,format=yuvj420p",
                                             "-c:v", "libx264", "-preset", "ultrafast", "-colorspace", "bt709",
                                             "-color_range", "pc"};
    const std::vector<std::string> tv_h264{"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
    const Case cases[] = {
        // Full-range JPEG pictures in the BT.601 matrix: enlarged, and zoomed while shrunk.
        {"full-range MJPEG enlarged", "small.avi", "160x90", mjpeg, 320, 180, false},
        {"full-range MJPEG zoomed", "large.avi", "640x360", mjpeg, 320, 180, true},
        // Full range in the BT.709 matrix: only the range changes.
        {"full-range H.264 zoomed", "large-full.mp4", "640x360", full_h264, 320, 180, true},
        // TV range, and a file that names neither range nor matrix.
        {"TV-range H.264 zoomed", "large-tv.mp4", "640x360", tv_h264, 320, 180, true},
    };
    for (const Case& c : cases) {
        const fs::path file = grey_source(folder.path(), c.name, c.size, 1.5, c.how);
        auto size = media::display_size(file);
        ASSERT_TRUE(size) << c.what;
        model::Project project = fixture::one_clip_project(file, int(size->width), int(size->height), 1.5, false);
        if (c.zoomed) project.zooms.push_back(zoom_over(0.45, 1.05));
        const fs::path target = folder.path() / (std::string("out-") + c.name + ".mp4");
        // Two windows of the clip side by side on the ffmpeg-only path.
        auto rendered = render_now(folder, project, "mp4", std::uint32_t(c.canvas_width),
                                   std::uint32_t(c.canvas_height), target, 30, exports::Parallelism{2, 20, 0, 0});
        ASSERT_TRUE(rendered) << c.what << ": " << rendered.error();
        const auto [x, y] = content_middle(project, c.canvas_width, c.canvas_height);
        // Before, inside and after the zoom, and in both windows.
        for (double at : {0.2, 0.75, 1.3}) {
            const auto frame = fixture::frame_at(target, at, c.canvas_width, c.canvas_height);
            expect_colour(frame, x, y, {grey, grey, grey}, 3, std::string(c.what) + " at " + std::to_string(at) + " s");
        }
    }
}

TEST_P(SourceReading, NoRotationOfASourceReachesTheOutput) {
    const fs::path coded = grey_source(folder.path(), "coded.mp4", "192x108", 2,
                                       {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    const fs::path turned = folder.path() / "turned.mp4";
    fixture::ffmpeg({"-i", coded.string(), "-c", "copy", "-metadata:s:v", "rotate=90", turned.string()});
    ASSERT_EQ(asked_rotation(turned), 90);
    auto size = media::display_size(turned);
    ASSERT_TRUE(size);
    model::Project project = fixture::one_clip_project(turned, int(size->width), int(size->height), 2, false);
    struct Case {
        const char* what;
        const char* format;
        std::optional<exports::Parallelism> parallelism;
    };
    const Case cases[] = {
        {"one run", "mp4", exports::Parallelism{1, 0, 0, 0}},
        {"two windows", "mov", exports::Parallelism{2, 15, 0, 0}},
    };
    for (const Case& c : cases) {
        const fs::path target = folder.path() / (std::string("out.") + c.format);
        auto rendered = render_now(folder, project, c.format, 320, 180, target, 30, c.parallelism);
        ASSERT_TRUE(rendered) << c.what << ": " << rendered.error();
        EXPECT_EQ(asked_rotation(target), 0) << c.what;
        // Nor does any segment of the ffmpeg-only path (a GIF or a joined copy reads them).
        for (const auto& entry : fs::recursive_directory_iterator(folder.path() / "work")) {
            if (entry.path().filename().string().starts_with("segment-")) {
                EXPECT_EQ(asked_rotation(entry.path()), 0) << c.what << ": " << entry.path();
            }
        }
        const auto probed = fixture::probe(target);
        const auto* video = fixture::stream_of(probed, "video");
        ASSERT_TRUE(video) << c.what;
        EXPECT_EQ((*video)["width"], 320) << c.what;
        EXPECT_EQ((*video)["height"], 180) << c.what;
    }
}

TEST_P(SourceReading, ContentOnAnOddPixelStartsAndEndsThere) {
    const fs::path black = folder.path() / "black.mp4";
    fixture::ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=192x108:r=30:d=1", "-c:v", "libx264", "-preset",
                     "ultrafast", "-pix_fmt", "yuv420p", black.string()});
    // At 320 × 180 the default look puts the content at (23, 13): odd on both axes.
    model::Project project = fixture::one_clip_project(black, 192, 108, 1, false);
    const auto g = frame::Geometry::make(320, 180, project.sources[0], project.style);
    ASSERT_EQ(g.content_x % 2, 1u);
    ASSERT_EQ(g.content_y % 2, 1u);
    const fs::path target = folder.path() / "placed.mp4";
    auto rendered = render_now(folder, project, "mp4", 320, 180, target);
    ASSERT_TRUE(rendered) << rendered.error();
    const auto frame = fixture::frame_at(target, 0.5, 320, 180);
    auto luma = [&](int x, int y) {
        const auto rgb = frame.at(x, y);
        return 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2];
    };
    const int left = int(g.content_x), top = int(g.content_y);
    const int right = left + int(g.content_width) - 1, bottom = top + int(g.content_height) - 1;
    const int middle_x = left + int(g.content_width) / 2, middle_y = top + int(g.content_height) / 2;
    struct Pixel {
        const char* what;
        int x, y;
        bool content;
    };
    const Pixel pixels[] = {
        {"left of the content", left - 1, middle_y, false},    {"its first column", left, middle_y, true},
        {"its last column", right, middle_y, true},            {"right of the content", right + 1, middle_y, false},
        {"above the content", middle_x, top - 1, false},       {"its first row", middle_x, top, true},
        {"its last row", middle_x, bottom, true},              {"below the content", middle_x, bottom + 1, false},
    };
    // Black content on the light "dusk" gradient, darkened at most by the shadow.
    for (const Pixel& p : pixels) {
        if (p.content) {
            EXPECT_LT(luma(p.x, p.y), 70) << p.what;
        } else {
            EXPECT_GT(luma(p.x, p.y), 120) << p.what;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothPaths, SourceReading, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Gpu" : "FfmpegOnly"; });

TEST(SourceMeasurement, ASourceThatCannotBeMeasuredFailsTheExportNamingItsClip) {
    test_support::ProcessStateGuard process_state;
    fixture::use_render_path(false);
    test_support::TestFolder folder;
    const fs::path screen = grey_source(folder.path(), "screen.mp4", "192x108", 1,
                                        {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    const fs::path phone = folder.path() / "phone.mp4";
    fixture::ffmpeg({"-i", screen.string(), "-c", "copy", "-metadata:s:v", "rotate=90", phone.string()});
    const fs::path camera = grey_source(folder.path(), "camera.mp4", "64x48", 1,
                                        {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});

    model::Project project = fixture::one_clip_project(screen, 192, 108, 1, false);
    // The second clip shows a take recorded on its side, stored at its coded size.
    const model::Source phone_source = fixture::video_source(model::id(), phone, 192, 108, 1, false);
    project.sources.push_back(phone_source);
    model::Clip second = project.clips[0];
    second.id = model::id();
    second.source_id = phone_source.id;
    second.name = "Phone take";
    project.clips.push_back(second);
    // The first clip shows its webcam companion.
    const model::Source camera_source = fixture::video_source(model::id(), camera, 64, 48, 1, false);
    project.sources.push_back(camera_source);
    project.sources[0].recording = model::RecordingTracks{std::nullopt, camera_source.id};
    project.clips[0].webcam.visible = true;

    // The limit bounds every measurement of the export, not only the held one: the others
    // must finish within it on a crowded machine, so it is a hang's bound, not 3 s flat.
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(
        test_support::hang_bound(std::chrono::seconds(3)));
    const std::string limit_seconds = std::to_string(limit.count());

    struct Case {
        const char* unreadable;  // the file whose measurement fails every time
        bool held;               // failed by being held past the probe's limit, not refused
        std::string sentence;
    };
    const Case cases[] = {
        {"phone.mp4", false,
         "Could not read the recording of clip 2 (Phone take): its picture size and turn could not be "
         "measured (" + phone.string() + ")"},
        {"camera.mp4", false,
         "Could not read the webcam recording of clip 1 (clip): its picture size and turn could not "
         "be measured (" + camera.string() + ")"},
        // A busy machine is no fault of the file, and the sentence says so.
        {"phone.mp4", true,
         "The recording of clip 2 (Phone take) took longer than " + limit_seconds +
             " s to measure; the machine is busy — try again (" + phone.string() + ")"},
    };
    ::setenv("QUORVELLE_TEST_PROBE_SECONDS", limit_seconds.c_str(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sentence);
        // The stand-in fails every measurement of that file and answers everything else:
        // refused, or held until the core gives up on it.
        const fs::path probe = test_support::stub_tool(
            folder.path() / "tools" / (std::string(c.held ? "held-" : "") + c.unreadable) / "ffprobe",
            std::string("case \"$*\" in *read_intervals*") + c.unreadable + "*) " +
                (c.held ? "exec sleep 600" : "sleep 0.1; exit 1") + ";; esac\n"
                "exec /usr/bin/ffprobe \"$@\"");
        ::setenv("QUORVELLE_FFPROBE", probe.c_str(), 1);
        const fs::path target = folder.path() / "out.mp4";
        auto rendered = render_now(folder, project, "mp4", 320, 180, target);
        ASSERT_FALSE(rendered) << c.unreadable;
        EXPECT_EQ(rendered.error(), c.sentence);
        EXPECT_FALSE(fs::exists(target)) << c.unreadable;
    }
}
