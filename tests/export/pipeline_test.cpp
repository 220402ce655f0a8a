// Real exports of small generated projects, checked with ffprobe and by the pixels of
// decoded frames.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <sys/statvfs.h>
#include <unistd.h>

#include <optional>

#include "support/time_limit.h"
#include "common/background_presets.h"
#include "common/os_error.h"
#include "export/export_manager.h"
#include "media_fixture.h"

using namespace quorvelle;
using namespace quorvelle::exports;
using quorvelle::fixture::TestFolder;
using quorvelle::fixture::expect_colour;
using quorvelle::fixture::render_now;
using quorvelle::fixture::stream_of;
namespace fs = std::filesystem;

namespace {

// Gives each test its own folder and forces the ffmpeg-only path through the environment. The
// variable belongs to the whole process, so TearDown clears it even after a failed assertion, and
// no later test inherits it.
class ExportPipeline : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("QUORVELLE_RENDERER", "cpu", 1); }
    void TearDown() override { ::unsetenv("QUORVELLE_RENDERER"); }
    TestFolder folder;
};

}  // namespace

TEST_F(ExportPipeline, Mp4ShowsTheFramedRecordingOnThePresetGradient) {
    auto video = fixture::solid_video(folder.path(), "red.mp4", "red", 320, 180, 1.5, 440);
    auto project = fixture::one_clip_project(video, 320, 180, 1.5, true);
    project.style.background = "ocean";
    // A shadow would darken the padding around the content, where a plain gradient colour is
    // expected below.
    project.style.shadow = 0;
    const fs::path target = folder.path() / "out.mp4";
    auto rendered = render_now(folder, project, "mp4", 640, 360, target);
    ASSERT_TRUE(rendered) << rendered.error();

    auto probed = fixture::probe(target);
    const auto* v = stream_of(probed, "video");
    const auto* a = stream_of(probed, "audio");
    // Both pointers are null when the stream is missing, so this must stop the test before they
    // are dereferenced.
    ASSERT_TRUE(v && a) << probed.dump();
    EXPECT_EQ((*v)["codec_name"], "h264");
    EXPECT_EQ((*v)["width"], 640);
    EXPECT_EQ((*v)["height"], 360);
    EXPECT_EQ((*v)["r_frame_rate"], "30/1");
    EXPECT_EQ((*a)["codec_name"], "aac");
    // At 30 fps a frame lasts 0.033 s, so the tolerance is one and a half frames.
    EXPECT_NEAR(std::stod(probed["format"]["duration"].get<std::string>()), 1.5, 0.05);

    auto frame = fixture::frame_at(target, 0.5, 640, 360);
    const auto [top_left, bottom_right] = common::background_preset("ocean");
    // The gradient is read one pixel in from two opposite corners of the 640 × 360 picture, where
    // it is closest to the preset's two end colours. The tolerance of 12 absorbs the lossy encode
    // and the colour conversion.
    expect_colour(frame, 1, 1, {top_left.red, top_left.green, top_left.blue}, 12, "top-left gradient");
    expect_colour(frame, 638, 358, {bottom_right.red, bottom_right.green, bottom_right.blue}, 12,
                  "bottom-right gradient");
    expect_colour(frame, 320, 180, {255, 0, 0}, 12, "content centre");
    // Padding 7 % of 360 on each side: the content starts about 25 px in.
    expect_colour(frame, 320, 10, {118, 207, 240}, 24, "padding above the content");
}

// No padding, no corners: the recording is the whole picture, corner to corner, and no
// background or mask is drawn for it.
TEST_F(ExportPipeline, ARecordingThatFillsTheCanvasIsTheWholePicture) {
    // 320 × 180 and 640 × 360 have the same shape, so the recording can fill the canvas without
    // bars or cropping.
    auto video = fixture::solid_video(folder.path(), "red.mp4", "red", 320, 180, 1, 0);
    auto project = fixture::one_clip_project(video, 320, 180, 1, false);
    project.style.padding = 0;
    project.style.radius = 0;
    project.style.shadow = 0;
    const fs::path target = folder.path() / "filled.mp4";
    auto rendered = render_now(folder, project, "mp4", 640, 360, target);
    ASSERT_TRUE(rendered) << rendered.error();
    const auto probed = fixture::probe(target);
    const auto* v = stream_of(probed, "video");
    ASSERT_TRUE(v) << probed.dump();
    // ffprobe gives the count as a string: 1 s at 30 fps is 30 frames.
    EXPECT_EQ((*v)["nb_frames"], "30");
    auto frame = fixture::frame_at(target, 0.5, 640, 360);
    // The first two points lie beside opposite corners, where leftover padding or rounding would
    // let the background through; the third is the centre.
    for (auto [x, y] : {std::pair{1, 1}, std::pair{638, 358}, std::pair{320, 180}}) {
        expect_colour(frame, x, y, {255, 0, 0}, 12, "the recording");
    }
}

// The picture lasts from 0 to 1 s and the tone is laid from 1 to 2 s, so the sound begins just
// where the video runs out. The movie must last 2 s in both its container and its video stream.
TEST_F(ExportPipeline, MovHoldsAudioThatOutlastsTheVideoAndNothingIsLeftBesideIt) {
    auto video = fixture::solid_video(folder.path(), "blue.mp4", "blue", 320, 180, 1, 0);
    auto tone = fixture::solid_video(folder.path(), "tone.mp4", "black", 64, 64, 1, 880);
    auto project = fixture::one_clip_project(video, 320, 180, 1, false);
    // Copied from the video source, then given its own id, path and sound. The audio clip finds it
    // by that id, so late.source_id must match.
    model::Source narration = project.sources[0];
    narration.id = "tone";
    narration.path = tone.string();
    narration.has_audio = true;
    project.sources.push_back(narration);
    model::AudioClip late;
    late.id = "late";
    late.source_id = "tone";
    late.start = 1.0;
    late.out = 1.0;
    project.audio_clips.push_back(late);
    // The sources and the work folder lie in the test folder, so the movie goes to a folder of its
    // own, where anything but clip.mov is a leftover.
    const fs::path out = folder.path() / "published";
    fs::create_directories(out);
    ASSERT_TRUE(render_now(folder, project, "mov", 320, 180, out / "clip.mov"));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(out)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"clip.mov"});
    auto probed = fixture::probe(out / "clip.mov");
    // ffprobe names the whole family of this container in one comma-separated list, so the name is
    // searched for, not compared.
    EXPECT_NE(probed["format"]["format_name"].get<std::string>().find("mov"), std::string::npos);
    const auto* v = stream_of(probed, "video");
    const auto* a = stream_of(probed, "audio");
    ASSERT_TRUE(v && a) << probed.dump();
    // The last picture is held while the narration plays on.
    EXPECT_NEAR(std::stod(probed["format"]["duration"].get<std::string>()), 2.0, 0.06);
    // The container's length alone could come from the sound; the stream's own length shows that
    // the picture lasts as long.
    EXPECT_NEAR(std::stod((*v)["duration"].get<std::string>()), 2.0, 0.06);
    EXPECT_EQ((*v)["codec_name"], "h264");
}

namespace {

// A 320×180 source: left half red, right half blue.
fs::path split_video(const fs::path& folder) {
    // The box covers x from 160 to 319 and leaves the left half red, so a pixel's colour tells
    // which side of the source it shows.
    fixture::ffmpeg({"-f", "lavfi", "-i",
                     "color=c=red:s=320x180:r=30:d=1.5,drawbox=x=160:y=0:w=160:h=180:color=blue:t=fill", "-c:v",
                     "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", (folder / "split.mp4").string()});
    return folder / "split.mp4";
}

// The vertical position stays at 0.5, since the halves of the split source differ only from left
// to right.
model::Zoom zoom_of(double start, double end, double scale, double x) {
    model::Zoom zoom;
    zoom.id = model::id();
    zoom.start = start;
    zoom.end = end;
    zoom.scale = scale;
    zoom.x = x;
    zoom.y = 0.5;
    return zoom;
}

}  // namespace

TEST_F(ExportPipeline, ZoomsShowTheChosenRegionEvenAmongManyZooms) {
    auto video = split_video(folder.path());
    auto project = fixture::one_clip_project(video, 320, 180, 1.5, false);
    project.style.padding = 0;
    project.style.shadow = 0;
    // 149 zooms that change nothing, then the one that counts: far more if( than
    // ffmpeg's expression parser nests.
    for (int i = 0; i < 149; ++i) project.zooms.push_back(zoom_of(i * 0.002, i * 0.002 + 0.001, 1, 0.5));
    // At scale 2 half of the width is in view, and x = 0 puts that view against the left edge, so
    // the whole picture should turn red.
    project.zooms.push_back(zoom_of(0.5, 1.5, 2, 0.0));
    const fs::path target = folder.path() / "zoomed.mp4";
    auto rendered = render_now(folder, project, "mp4", 640, 360, target);
    ASSERT_TRUE(rendered) << rendered.error();

    auto before = fixture::frame_at(target, 0.0, 640, 360);
    // x = 480 is three quarters across, so it is blue without a zoom. Inside the zoom it shows the
    // point at 480 / 2 = 240 of the unzoomed picture, which is in the red half.
    expect_colour(before, 480, 180, {0, 0, 255}, 20, "right half before the zoom");
    // Read 0.6 s after the zoom starts and 0.4 s before it ends, away from both of its edges.
    auto zoomed = fixture::frame_at(target, 1.1, 640, 360);
    expect_colour(zoomed, 480, 180, {255, 0, 0}, 20, "right of the view inside the zoom on the left edge");
    expect_colour(zoomed, 10, 180, {255, 0, 0}, 20, "left of the view inside the zoom");
}

TEST_F(ExportPipeline, WebcamBubbleSitsAtTheBottomRight) {
    auto screen = fixture::solid_video(folder.path(), "screen.mp4", "red", 320, 180, 1, 0);
    // In ffmpeg's colour names lime is pure 00FF00, while green is the darker 008000; the bubble
    // is expected as {0, 255, 0}.
    auto camera = fixture::solid_video(folder.path(), "camera.mp4", "lime", 160, 160, 1, 0);
    auto project = fixture::one_clip_project(screen, 320, 180, 1, false);
    project.style.padding = 0;
    project.style.shadow = 0;
    model::Source webcam = project.sources[0];
    webcam.id = "camera";
    webcam.path = camera.string();
    webcam.width = webcam.height = 160;
    project.sources.push_back(webcam);
    // The screen source names its camera track by source id, so this text must equal webcam.id.
    // The clip's webcam style set next asks for the bubble to be drawn.
    project.sources[0].recording = model::RecordingTracks{std::nullopt, "camera"};
    project.clips[0].webcam = model::WebcamStyle{};
    project.clips[0].webcam.mirror = false;
    const fs::path target = folder.path() / "webcam.mp4";
    auto rendered = render_now(folder, project, "mp4", 640, 360, target);
    ASSERT_TRUE(rendered) << rendered.error();

    // s = 360: diameter 90, margin 12.6, so the bubble spans 537.4..627.4 × 257.4..347.4.
    auto frame = fixture::frame_at(target, 0.5, 640, 360);
    expect_colour(frame, 582, 302, {0, 255, 0}, 20, "bubble centre");
    // This point is inside the bubble's square but outside its circle: it lies about 41.4 px from
    // the centre (582.4, 302.4) on both axes, so 58.5 px away, beyond the radius of 45.
    expect_colour(frame, 541, 261, {255, 0, 0}, 24, "outside the round bubble's corner");
    expect_colour(frame, 300, 180, {255, 0, 0}, 20, "screen");
}

TEST_F(ExportPipeline, GifHasTheRequestedSizeAndRate) {
    auto video = fixture::solid_video(folder.path(), "green.mp4", "green", 320, 180, 1, 0);
    auto project = fixture::one_clip_project(video, 320, 180, 1, false);
    project.style.background = "midnight";
    // The extension is in capitals while the format is asked for as "gif", so the name's case must
    // not matter.
    const fs::path target = folder.path() / "loop.GIF";
    ::testing::internal::CaptureStderr();
    auto rendered = render_now(folder, project, "gif", 320, 180, target, 15);
    // Taking the text also ends the capture. That comes before the assertion on the render, which
    // may leave the test, because GoogleTest allows only one open capture of stderr at a time.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the ffmpeg-only path was asked for";
    ASSERT_TRUE(rendered) << rendered.error();
    auto probed = fixture::probe(target);
    const auto* v = stream_of(probed, "video");
    ASSERT_TRUE(v) << probed.dump();
    EXPECT_EQ((*v)["codec_name"], "gif");
    EXPECT_EQ((*v)["width"], 320);
    EXPECT_EQ((*v)["height"], 180);
    EXPECT_EQ((*v)["r_frame_rate"], "15/1");
    EXPECT_FALSE(stream_of(probed, "audio"));
    auto frame = fixture::frame_at(target, 0.3, 320, 180);
    const common::Rgb midnight = common::background_preset("midnight").top_left;
    // A GIF frame has at most 256 colours, so the gradient is matched more loosely here than in
    // the H.264 movies.
    expect_colour(frame, 0, 0, {midnight.red, midnight.green, midnight.blue}, 24, "midnight top-left");
}

TEST_F(ExportPipeline, CaptionsAreBurntInWhileTheyShow) {
    auto video = fixture::solid_video(folder.path(), "speech.mp4", "red", 320, 180, 1.5, 440);
    auto project = fixture::one_clip_project(video, 320, 180, 1.5, true);
    project.style.padding = 0;
    project.style.shadow = 0;
    // An opaque blue box on a red recording leaves no mixed colour, so the pixels tell box from
    // picture.
    project.caption_style.background = "#0000ff";
    project.caption_style.background_opacity = 1;
    project.caption_style.position = "center";
    model::Cue cue;
    cue.id = "c1";
    cue.start = 0;
    cue.end = 0.7;
    cue.text = "Hello there";
    // Cues hang on an audio clip, so the project must be made with sound; without a first audio
    // clip this index would be out of range.
    project.audio_clips[0].captions.push_back(cue);
    const fs::path target = folder.path() / "captioned.mp4";
    // Not forced to the ffmpeg-only path: it is taken anyway, and said so.
    ::unsetenv("QUORVELLE_RENDERER");
    ::testing::internal::CaptureStderr();
    auto rendered = render_now(folder, project, "mp4", 640, 360, target);
    // The whole of stderr is compared, newline included, so any further line written during the
    // render fails the test as well.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "GPU composition unavailable; using FFmpeg: Hardware GPU unavailable\n");
    ASSERT_TRUE(rendered) << rendered.error();

    auto probed = fixture::probe(target);
    ASSERT_TRUE(stream_of(probed, "audio"));
    EXPECT_NEAR(std::stod(probed["format"]["duration"].get<std::string>()), 1.5, 0.05);
    // The caption box is centred: its blue shows left of the text near the middle row.
    auto shown = fixture::frame_at(target, 0.3, 640, 360);
    // The cue ends at 0.7 s: 0.3 s lies inside it, 1.2 s well after it.
    auto hidden = fixture::frame_at(target, 1.2, 640, 360);
    bool blue_found = false;
    for (int x = 200; x < 440 && !blue_found; ++x) {
        auto c = shown.at(x, 180);
        // Red (255, 0, 0) fails both limits and a white glyph fails the one on red, so only the
        // box passes. One such pixel is enough, as the text may cover any given point.
        blue_found = c[2] > 200 && c[0] < 60;
    }
    EXPECT_TRUE(blue_found) << "no caption box in the middle row";
    // Twelve points from x = 200 to 420 cover the same stretch of the row, so a box that stayed
    // would be met.
    for (int x = 200; x < 440; x += 20) expect_colour(hidden, x, 180, {255, 0, 0}, 20, "after the caption");
}

// Follows one job through the manager as a caller would: start returns an id at once, status is
// polled until the job leaves "running", and only then are the file and the clean-up checked.
TEST_F(ExportPipeline, AStartedJobReportsGrowingProgressAndCompletes) {
    auto video = fixture::solid_video(folder.path(), "screen.mp4", "yellow", 320, 180, 1, 440);
    auto project = fixture::one_clip_project(video, 320, 180, 1, true);
    project.style.background = "forest";
    const fs::path target = folder.path() / "Demo.mp4";
    ExportManager manager(folder.path() / "data");
    auto started = manager.start(project, {{"path", target.string()}, {"preset", "720p"}, {"quality", "standard"}});
    ASSERT_TRUE(started) << started.error();
    const std::string id = (*started)["id"];

    double last = 0;
    nlohmann::json status;
    // A bound for a hang: the export takes seconds at rest, many times that on a loaded machine.
    const auto until = std::chrono::steady_clock::now() + test_support::hang_bound(std::chrono::seconds(60));
    for (;;) {
        status = *manager.status(id);
        double progress = status["progress"];
        // Equal values are allowed, since two polls 50 ms apart may see no advance; a step back is
        // not.
        EXPECT_GE(progress, last);
        last = progress;
        // Leaving here skips the limit below, which holds only for a running job: 1.0 is kept for
        // a completed one. If the time ran out instead, the status is still "running" and the
        // assertion after the loop fails.
        if (status["status"] != "running" || std::chrono::steady_clock::now() >= until) break;
        EXPECT_LE(progress, 0.999);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(status["status"], "completed") << status.dump();
    EXPECT_EQ(status["progress"], 1.0);
    EXPECT_EQ(status["remainingSeconds"], 0.0);
    EXPECT_EQ(status["path"], target.string());
    EXPECT_TRUE(manager.can_reveal(target));
    // The folder is the same but no export wrote this name, so being beside a finished movie is
    // not enough.
    EXPECT_FALSE(manager.can_reveal(folder.path() / "Other.mp4"));
    const auto settled = std::chrono::steady_clock::now() + test_support::hang_bound(std::chrono::seconds(60));
    // The job may say "completed" a moment before the manager goes idle, so idleness is waited for
    // with a bound of its own.
    while (manager.is_active() && std::chrono::steady_clock::now() < settled)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(manager.is_active());

    auto probed = fixture::probe(target);
    const auto* v = stream_of(probed, "video");
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["width"], 1280);
    EXPECT_EQ((*v)["height"], 720);
    // The job's work folder carries its id and must be gone once the manager is idle.
    EXPECT_FALSE(fs::exists(folder.path() / "data" / "exports" / id));
}

namespace {

// Children of this process still known to the kernel (zombies included).
int child_count() {
    int count = 0;
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // Entries that are no process have no readable stat file, and a process may end between
        // the listing and the read; both are passed over.
        if (!std::getline(stat, line)) continue;
        // A line reads like "812 (ffmpeg) S 790 ...". The name in brackets may itself hold spaces
        // or brackets, so parsing starts after the last one; two characters on come the state, S,
        // and the parent, 790.
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state, parent;
        rest >> state >> parent;
        if (parent == self) ++count;
    }
    return count;
}

}  // namespace

TEST_F(ExportPipeline, CancelDuringAnEncodeKillsFfmpegAndRemovesEverything) {
    // Six seconds at 4k keep the encoder busy long enough for the cancel to arrive in the middle
    // of its work.
    auto video = fixture::solid_video(folder.path(), "long.mp4", "gray", 320, 180, 6, 0);
    auto project = fixture::one_clip_project(video, 320, 180, 6, false);
    const fs::path target = folder.path() / "never.mp4";
    ExportManager manager(folder.path() / "data");
    auto started = manager.start(project, {{"path", target.string()}, {"preset", "4k"}});
    ASSERT_TRUE(started) << started.error();
    const std::string id = (*started)["id"];
    // Waits for up to 6000 × 10 ms, about a minute. Any child counts, so the ffmpeg that made the
    // source must have ended before the job starts.
    for (int i = 0; i < 6000 && child_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(child_count(), 0) << "ffmpeg never started";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    EXPECT_EQ((*manager.cancel(id))["status"], "cancelled");
    // The cancel answers before the worker has wound up, so the manager, then the child processes,
    // are each waited for before anything is checked on disk.
    for (int i = 0; i < 6000 && manager.is_active(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(manager.is_active());
    EXPECT_EQ((*manager.status(id))["status"], "cancelled");
    for (int i = 0; i < 6000 && child_count() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A killed child stays listed as a zombie until its parent collects it, so zero means that it
    // was both stopped and waited for.
    EXPECT_EQ(child_count(), 0);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(folder.path() / "data" / "exports" / id));
    // Publishing writes under a hidden temporary name beside the target, so the target's own
    // folder is searched for that prefix.
    for (const auto& entry : fs::directory_iterator(folder.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".quorvelle-export-"), std::string::npos);
    }
}

// What a file system tells of its room, as statvfs gives it: a drive that counts no
// blocks at all (FUSE FAT says 0 of 0) does not say, which is not the same as full.
struct RoomCase {
    const char* what;
    fsblkcnt_t blocks;
    fsblkcnt_t available;
    unsigned long fragment;
    // The expected answer: empty for unknown, which differs from 0 for a full drive.
    std::optional<std::uint64_t> free;
};
// The second row shows that the block total decides: with 0 blocks in all, 10 available ones still
// count as unknown. The last gives 250 × 4096 = 1,024,000 bytes.
const RoomCase room_cases[] = {
    {"no blocks at all", 0, 0, 4096, std::nullopt},
    {"no blocks, yet some said free", 0, 10, 4096, std::nullopt},
    {"full", 1000, 0, 4096, 0},
    {"room", 1000, 250, 4096, 250 * 4096},
};

TEST(ExportRoom, ADriveThatCountsNoBlocksHasUnknownRoomNotNone) {
    for (const auto& c : room_cases) {
        // The word struct is needed, because a function of the same name hides the type.
        struct statvfs info {};
        info.f_blocks = c.blocks;
        info.f_bavail = c.available;
        // Both free counts, and below both block sizes, get the same value, so the cases do not
        // depend on which of each pair is read.
        info.f_bfree = c.available;
        info.f_frsize = c.fragment;
        info.f_bsize = c.fragment;
        EXPECT_EQ(free_bytes(info), c.free) << c.what;
    }
}

TEST_F(ExportPipeline, TargetAndSourceFailuresSayWhatHappened) {
    auto video = fixture::solid_video(folder.path(), "red.mp4", "red", 320, 180, 1, 0);
    auto project = fixture::one_clip_project(video, 320, 180, 1, false);

    // A folder that takes no new file is found before anything is rendered, with the
    // system's reason.
    const auto begun = std::chrono::steady_clock::now();
    auto refused = render_now(folder, project, "mp4", 320, 180, fs::path("/sys") / "out.mp4");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Cannot write to the export folder \"/sys\"; choose a folder you can write to: " + os_error(EACCES));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(60));
    // Folders may have been made by then, but no file; the search covers every level of the work
    // folder.
    for (const auto& entry : fs::recursive_directory_iterator(folder.path() / "work")) {
        EXPECT_FALSE(entry.is_regular_file()) << entry.path() << " was written before the refusal";
    }

    // Room for the estimated file, in the folders that must hold it.
    RenderRequest request;
    request.project = project;
    request.format = ExportFormat::mp4;
    request.width = 1920;
    request.height = 1080;
    request.fps = 30;
    request.quality = frame::ExportQuality::high;
    const std::uint64_t one_second = estimated_export_bytes(request);
    request.project.clips[0].out = 10;
    // Ten times the length must give more than nine times the estimate, which shows that it grows
    // with duration yet leaves room for a small fixed part.
    EXPECT_GT(estimated_export_bytes(request), 9 * one_second);
    EXPECT_TRUE(check_room(folder.path(), one_second, "in the export folder"));
    // 2 to the power of 62 bytes is 4 EiB, more than the test's drive can have free.
    auto full = check_room(folder.path(), std::uint64_t(1) << 62, "in the export folder");
    ASSERT_FALSE(full);
    // Searching backwards from position 0 can match only at the start, so this checks the
    // beginning of the message and leaves the sizes after it open.
    EXPECT_EQ(full.error().rfind("Not enough free space in the export folder: the export needs about ", 0), 0u)
        << full.error();

    // A recording that gives no picture fails the export at once, naming its clip,
    // rather than leaving a movie without video for a later step to trip over.
    // (Here the clip lies past the end of a recording that was replaced by a shorter one.)
    project.clips[0].name = "Intro";
    project.clips[0].in = 2;
    project.clips[0].out = 3;
    // The project claims 4 s, so the range from 2 to 3 s looks valid; the file itself ends after 1
    // s, and only decoding can show that no picture is there.
    project.sources[0].duration = 4;
    auto empty = render_now(folder, project, "mp4", 320, 180, folder.path() / "empty.mp4");
    ASSERT_FALSE(empty);
    // The message counts clips from 1, so clips[0] is named as clip 1, with its own name in
    // brackets.
    EXPECT_NE(empty.error().find("clip 1 (Intro)"), std::string::npos) << empty.error();
    EXPECT_FALSE(fs::exists(folder.path() / "empty.mp4"));
}
