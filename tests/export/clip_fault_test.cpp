// Projects whose clips are awkward rather than broken, and projects whose recordings no
// longer hold what a clip shows, exported on both render paths: the first kind must come
// out whole, the second must fail before rendering with a sentence that names the clip,
// never complete with a picture that is not the clip's.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <functional>
#include <string>

#include "export/export_manager.h"
#include "media_fixture.h"
#include "render_paths.h"

using namespace quorvelle;
using quorvelle::fixture::TestFolder;
using quorvelle::fixture::render_now;
namespace fs = std::filesystem;

namespace {

constexpr int canvas_width = 160;
constexpr int canvas_height = 90;

// A picture of `picture` seconds with a tone of `sound` seconds (the longer one sets the
// file's length).
fs::path picture_and_sound(const fs::path& folder, const std::string& name, double picture, double sound) {
    const fs::path file = folder / name;
    fixture::ffmpeg({"-f", "lavfi", "-i", "color=c=green:s=96x54:r=30:d=" + std::to_string(picture), "-f", "lavfi",
                     "-i", "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(sound), "-c:v", "libx264",
                     "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", file.string()});
    return file;
}

struct Cut {
    const char* name;
    double in, out, speed;
};

// One source of that file, stored as `stored` seconds long, and its clips in order, each
// with its sound.
model::Project cuts_of(const fs::path& file, double stored, const std::vector<Cut>& cuts) {
    model::Project project = fixture::one_clip_project(file, 96, 54, stored, true);
    project.audio_clips.clear();  // the clips' linked sound is made by the export
    const model::Clip like = project.clips[0];
    project.clips.clear();
    for (const Cut& cut : cuts) {
        model::Clip clip = like;
        clip.id = model::id();
        clip.name = cut.name;
        clip.in = cut.in;
        clip.out = cut.out;
        clip.speed = cut.speed;
        project.clips.push_back(clip);
    }
    return project;
}

struct Case {
    const char* what;
    std::function<model::Project(const fs::path& folder)> project;
    // Empty when the export must succeed; else what its failure must say.
    std::vector<std::string> refusal;
    double seconds = 0;  // the movie's length when it succeeds
};

const Case cases[] = {
    {"a clip too short for one output frame between two clips of its source",
     [](const fs::path& folder) {
         return cuts_of(picture_and_sound(folder, "tone.mp4", 6, 6), 6,
                        {{"A", 0, 2, 1}, {"blink", 2, 2.02, 16}, {"B", 2.02, 4, 1}});
     },
     {},
     2 + 0.02 / 16 + 1.98},
    {"a project of one clip too short for one output frame",
     [](const fs::path& folder) {
         return cuts_of(picture_and_sound(folder, "blip.mp4", 2, 2), 2, {{"blip", 0.5, 0.52, 16}});
     },
     {},
     0.02 / 16},
    {"a recording whose sound outlasts its picture by a little, shown to its end",
     [](const fs::path& folder) {
         return cuts_of(picture_and_sound(folder, "tail.mp4", 4, 4.3), 4.3, {{"whole", 0, 4.3, 1}});
     },
     {},
     4.3},
    {"a clip whose range holds sound but no picture",
     [](const fs::path& folder) {
         return cuts_of(picture_and_sound(folder, "silent-end.mp4", 5, 10), 10, {{"A", 0, 4, 1}, {"Late", 6, 8, 1}});
     },
     {"Could not read the recording of clip 2 (Late)", "picture ends at 5."}},
    {"a clip running past the end of a recording replaced by a shorter one",
     [](const fs::path& folder) {
         return cuts_of(picture_and_sound(folder, "cut-short.mp4", 4, 4), 10, {{"A", 0, 2, 1}, {"Tail", 2, 9, 1}});
     },
     {"Could not read the recording of clip 2 (Tail)", "picture ends at 4."}},
    {"a recording deleted since it was imported",
     [](const fs::path& folder) {
         const fs::path file = picture_and_sound(folder, "gone.mp4", 2, 2);
         model::Project project = cuts_of(file, 2, {{"A", 0, 1, 1}, {"Gone", 1, 2, 1}});
         fs::remove(file);
         return project;
     },
     {"Cannot open media for clip 1 (A): ", "gone.mp4"}},
};

using ClipFaults = fixture::BothRenderPaths;

}  // namespace

TEST_P(ClipFaults, EachExportIsWholeOrRefusedNamingTheClip) {
    int n = 0;
    for (const Case& c : cases) {
        const fs::path place = folder.path() / ("case-" + std::to_string(n++));
        fs::create_directories(place);
        const model::Project project = c.project(place);
        const fs::path target = place / "out.mp4";
        testing::internal::CaptureStderr();
        auto rendered = render_now(folder, project, "mp4", canvas_width, canvas_height, target);
        const std::string said = testing::internal::GetCapturedStderr();
        if (GetParam()) { EXPECT_EQ(said.find("using FFmpeg"), std::string::npos) << c.what << ": " << said; }
        if (!c.refusal.empty()) {
            ASSERT_FALSE(rendered) << c.what << ": the export completed";
            for (const std::string& words : c.refusal) {
                EXPECT_NE(rendered.error().find(words), std::string::npos) << c.what << ": " << rendered.error();
            }
            EXPECT_EQ(rendered.error().find("FFmpeg"), std::string::npos) << c.what << ": " << rendered.error();
            EXPECT_FALSE(fs::exists(target)) << c.what;
            continue;
        }
        ASSERT_TRUE(rendered) << c.what << ": " << rendered.error();
        const auto probed = fixture::probe(target);
        const auto* video = fixture::stream_of(probed, "video");
        const auto* audio = fixture::stream_of(probed, "audio");
        ASSERT_TRUE(video && audio) << c.what;
        // At least one frame, however short the timeline.
        EXPECT_EQ(std::stol((*video)["nb_frames"].get<std::string>()), std::max(std::lround(c.seconds * 30), 1L))
            << c.what;
        EXPECT_NEAR(std::stod((*audio)["duration"].get<std::string>()), c.seconds, 0.05) << c.what;
        // The picture is the clip's green all through, the last frame included.
        for (const double at : {c.seconds > 0.2 ? 0.1 : 0.0, std::max(c.seconds - 0.1, 0.0)}) {
            const auto frame = fixture::frame_at(target, at, canvas_width, canvas_height);
            fixture::expect_colour(frame, canvas_width / 2, canvas_height / 2, {0, 128, 0}, 40,
                                   std::string(c.what) + " at " + std::to_string(at) + " s");
        }
    }
}

// ffmpeg's words about a file of the export's work folder name it by its file name alone:
// the folder means nothing to the user and is gone once the export ends.
TEST_P(ClipFaults, AFailureNamesWorkFilesByTheirNameAlone) {
    const fs::path file = picture_and_sound(folder.path(), "tone.mp4", 2, 2);
    exports::ExportManager manager(folder.path() / "data");
    exports::RenderRequest request;
    request.job_id = model::id();
    request.format = exports::ExportFormat::mp4;
    request.project = cuts_of(file, 2, {{"A", 0, 2, 1}});
    request.target = folder.path() / "out.mp4";
    request.width = canvas_width;
    request.height = canvas_height;
    request.fps = 30;
    request.cancel = std::make_shared<std::atomic<bool>>(false);
    request.environment = exports::RenderEnvironment::read();
    const fs::path work = folder.path() / "data" / "exports" / request.job_id;
    // The files the video is first written to cannot be made.
    fs::create_directories(work / "video.mp4");
    fs::create_directories(work / "segment-00000.mp4");
    testing::internal::CaptureStderr();
    auto rendered = manager.render_inner(request.job_id, work, request);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(rendered);
    EXPECT_EQ(rendered.error().find(work.string()), std::string::npos) << rendered.error();
    EXPECT_EQ(rendered.error().find((folder.path() / "data").string()), std::string::npos) << rendered.error();
    EXPECT_NE(rendered.error().find(GetParam() ? "video.mp4" : "segment-00000.mp4"), std::string::npos)
        << rendered.error();
}

INSTANTIATE_TEST_SUITE_P(BothPaths, ClipFaults, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Gpu" : "FfmpegOnly"; });
