// Whole exports through the GPU path, run on the machine's Vulkan device with software
// devices allowed (the way the product runs it on a GPU), checked against the
// ffmpeg-only path, with ffprobe and by decoded pixels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "common/background_presets.h"
#include "common/failure.h"
#include "export/export_manager.h"
#include "media_fixture.h"
#include "render/vulkan_compositor.h"
#include "frame/timing.h"
#include "render/render_video.h"

using namespace quorvelle;
using namespace quorvelle::exports;
using quorvelle::fixture::TestFolder;
using quorvelle::fixture::expect_colour;
using quorvelle::fixture::render_now;
using quorvelle::fixture::stream_of;
namespace fs = std::filesystem;

namespace {

// The renderer and the software-device permission both come from environment variables, which
// belong to the whole process and outlast a test. SetUp puts both into the state the GPU path
// needs, so a value left behind by a test that stopped at an ASSERT does not reach the next one
// here. Tests that set QUORVELLE_RENDERER change it after SetUp and clear it themselves, since
// TearDown removes only the permission.
class GpuExport : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("QUORVELLE_RENDERER");
        ::setenv("QUORVELLE_TEST_ALLOW_SOFTWARE_GPU", "1", 1);
    }
    void TearDown() override { ::unsetenv("QUORVELLE_TEST_ALLOW_SOFTWARE_GPU"); }
    TestFolder folder;
};

// A framed red recording after half a second of nothing, with a green webcam bubble
// and one caption late in it.
model::Project styled_project(const fs::path& folder) {
    auto screen = fixture::solid_video(folder, "screen.mp4", "red", 320, 180, 1.5, 440);
    auto camera = fixture::solid_video(folder, "camera.mp4", "lime", 160, 160, 1.5, 0);
    auto project = fixture::one_clip_project(screen, 320, 180, 1.5, true);
    project.style.background = "ocean";
    project.style.shadow = 60;
    // Copied while the screen source has no recording tracks yet, so the camera source does not
    // inherit a link to itself. The copy also keeps the 1.5 s duration, which the camera file
    // shares.
    model::Source webcam = project.sources[0];
    webcam.id = "camera";
    webcam.path = camera.string();
    webcam.width = webcam.height = 160;
    webcam.has_audio = false;
    project.sources.push_back(webcam);
    // The link goes by source id, so this string has to match the id given to the webcam source
    // above.
    project.sources[0].recording = model::RecordingTracks{std::nullopt, "camera"};
    project.clips[0].gap_before = 0.5;
    // A clip is placed by the gap before it, but an audio clip by its absolute start. Both have to
    // move by the same 0.5 s to keep sound and picture together.
    project.audio_clips[0].start = 0.5;
    // one_clip_project hides the webcam. A default style replaces that setting, and mirroring is
    // then switched off.
    project.clips[0].webcam = model::WebcamStyle{};
    project.clips[0].webcam.mirror = false;
    project.caption_style.background = "#0000ff";
    project.caption_style.background_opacity = 1;
    project.caption_style.position = "center";
    model::Cue cue;
    cue.id = "c1";
    // Cue times count from the start of the audio clip, so 0.0 to 0.6 here is 0.5 to 1.1 s on the
    // timeline. The sampling times in the test below depend on this.
    cue.start = 0.0;
    cue.end = 0.6;
    cue.text = "Hello there";
    project.audio_clips[0].captions.push_back(cue);
    return project;
}

}  // namespace

// Renders one project twice, first on the GPU path and then with the renderer forced to "cpu", and
// uses the second file as the reference for pixels. The stream properties are checked on the GPU
// file alone, against fixed values.
TEST_F(GpuExport, StyledExportAgreesWithTheFfmpegOnlyPath) {
    const model::Project project = styled_project(folder.path());
    const fs::path gpu = folder.path() / "gpu.mp4";
    const fs::path cpu = folder.path() / "cpu.mp4";

    testing::internal::CaptureStderr();
    auto rendered = render_now(folder, project, "mp4", 640, 360, gpu);
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(rendered) << rendered.error();
    // rfind with position 0 can match only at the very start, so this is a prefix test: the
    // compositor's line must be the first thing written. The next check rules out a later
    // fallback, which would still produce a valid file and so go unnoticed.
    EXPECT_EQ(said.rfind("Quorvelle compositor: ", 0), 0u) << said;
    EXPECT_EQ(said.find("using FFmpeg"), std::string::npos) << said;

    ::setenv("QUORVELLE_RENDERER", "cpu", 1);
    auto reference = render_now(folder, project, "mp4", 640, 360, cpu);
    ::unsetenv("QUORVELLE_RENDERER");
    ASSERT_TRUE(reference) << reference.error();

    auto probed = fixture::probe(gpu);
    const auto* v = stream_of(probed, "video");
    const auto* a = stream_of(probed, "audio");
    // Both pointers are null when the stream is absent, so this has to stop the test before they
    // are dereferenced.
    ASSERT_TRUE(v && a) << probed.dump();
    EXPECT_EQ((*v)["codec_name"], "h264");
    EXPECT_EQ((*v)["pix_fmt"], "yuv420p");
    EXPECT_EQ((*v)["color_space"], "bt709");
    EXPECT_EQ((*v)["color_primaries"], "bt709");
    EXPECT_EQ((*v)["color_range"], "tv");
    // The 0.5 s gap plus the 1.5 s clip make 2 s, which is 60 frames at 30 per second. ffprobe
    // gives this count as a string, hence the quotes.
    EXPECT_EQ((*v)["nb_frames"], "60");
    EXPECT_EQ((*a)["codec_name"], "aac");
    EXPECT_NEAR(std::stod(probed["format"]["duration"].get<std::string>()), 2.0, 0.05);

    struct Spot {
        const char* what;
        int x, y;
    };
    // The bubble: s = 360, diameter 90, margin 12.6, so it spans 537.4..627.4 × 257.4..347.4.
    const Spot spots[] = {{"top-left corner", 2, 2}, {"bottom-right corner", 637, 357}, {"centre", 320, 180},
                          {"bubble", 582, 302}, {"shadow under the content", 320, 346}};
    // Both instants lie after the caption ends at 1.1 s, so the centre spot compares the recording
    // and not caption text.
    for (double at : {1.3, 1.9}) {
        auto ours = fixture::frame_at(gpu, at, 640, 360);
        auto theirs = fixture::frame_at(cpu, at, 640, 360);
        for (const Spot& spot : spots) {
            // The expected colour is whatever the reference file shows at that spot, so a change
            // made to both paths alike passes here. The tolerance of 10 leaves room for two
            // separate lossy encodes.
            auto expected = theirs.at(spot.x, spot.y);
            expect_colour(ours, spot.x, spot.y, expected, 10, std::string(spot.what) + " at " + std::to_string(at));
        }
    }
    expect_colour(fixture::frame_at(gpu, 0.2, 640, 360), 320, 180, {0, 0, 0}, 4, "the gap before the clip");

    // The caption shows while its cue runs (from 0.5 s, when its audio starts) and not
    // after it.
    auto captioned = fixture::frame_at(gpu, 0.8, 640, 360);
    // The row is searched instead of reading one pixel, because a single point could fall on a
    // letter or beside the box. Blue above 200 with red below 60 cannot be the red recording
    // behind it.
    bool blue_found = false;
    for (int x = 200; x < 440 && !blue_found; ++x) {
        auto c = captioned.at(x, 180);
        blue_found = c[2] > 200 && c[0] < 60;
    }
    EXPECT_TRUE(blue_found) << "no caption box in the middle row";
    expect_colour(fixture::frame_at(gpu, 1.5, 640, 360), 250, 180, {255, 0, 0}, 20, "after the caption");
}

// The pictures are a 0.5 s gap, then red for 0.5 s, blue for 0.01 s and green for 0.5 s, 1.51 s in
// all. Blue runs from 1.00 to 1.01 s, and both ends round to frame 30, so it gets no frame. Green
// takes frames 30 to 44, and its last picture is held until the sound ends at 2.2 s.
TEST_F(GpuExport, TimelineGapsShortClipsAndTrailingSoundAreTimedByFrames) {
    auto red = fixture::solid_video(folder.path(), "red.mp4", "red", 160, 90, 1, 0);
    auto blue = fixture::solid_video(folder.path(), "blue.mp4", "blue", 160, 90, 1, 0);
    auto green = fixture::solid_video(folder.path(), "green.mp4", "lime", 160, 90, 1, 0);
    auto tone = fixture::solid_video(folder.path(), "tone.mp4", "black", 64, 64, 3, 440);
    model::Project project = fixture::one_clip_project(red, 160, 90, 1, false);
    project.style.padding = 0;
    project.style.shadow = 0;
    project.style.radius = 0;
    project.clips[0].gap_before = 0.5;
    project.clips[0].out = 0.5;
    // Source and clip are copied from the first ones, so the new clip keeps the hidden webcam and
    // the picture size. Fresh ids keep the entries distinct, and the gap has to be reset because
    // the copied clip carries 0.5 s. Copying the source into a local before push_back matters too,
    // as growing the vector can move its elements.
    auto add_clip = [&](const fs::path& file, double out) {
        model::Source source = project.sources[0];
        source.id = model::id();
        source.path = file.string();
        project.sources.push_back(source);
        model::Clip clip = project.clips[0];
        clip.id = model::id();
        clip.source_id = source.id;
        clip.gap_before = 0;
        clip.out = out;
        project.clips.push_back(clip);
    };
    add_clip(blue, 0.01);  // rounds to no frame at all
    add_clip(green, 0.5);
    model::Source narration = project.sources[0];
    narration.id = "tone";
    narration.path = tone.string();
    narration.width = narration.height = 64;
    // The copied source is the silent red one, so its sound flag has to be switched on for the
    // tone.
    narration.has_audio = true;
    project.sources.push_back(narration);
    model::AudioClip sound;
    sound.id = "sound";
    sound.source_id = "tone";
    sound.start = 0;
    sound.out = 2.2;  // outlasts the pictures by 0.69 s
    project.audio_clips.push_back(sound);

    const fs::path target = folder.path() / "timed.mov";
    auto rendered = render_now(folder, project, "mov", 320, 180, target);
    ASSERT_TRUE(rendered) << rendered.error();
    auto probed = fixture::probe(target);
    const auto* v = stream_of(probed, "video");
    ASSERT_TRUE(v) << probed.dump();
    // The sound sets the length here: 2.2 s at 30 frames per second is 66 frames, where the
    // pictures alone would give 45.
    EXPECT_EQ((*v)["nb_frames"], "66");
    EXPECT_NE(probed["format"]["format_name"].get<std::string>().find("mov"), std::string::npos);

    expect_colour(fixture::frame_at(target, 0.3, 320, 180), 160, 90, {0, 0, 0}, 4, "gap");
    expect_colour(fixture::frame_at(target, 0.8, 320, 180), 160, 90, {255, 0, 0}, 12, "first clip");
    expect_colour(fixture::frame_at(target, 1.2, 320, 180), 160, 90, {0, 255, 0}, 12, "last clip");
    expect_colour(fixture::frame_at(target, 2.1, 320, 180), 160, 90, {0, 255, 0}, 12, "last clip held");
}

TEST_F(GpuExport, GifTakesTheComposedVideoWithoutSound) {
    auto video = fixture::solid_video(folder.path(), "green.mp4", "green", 320, 180, 1, 440);
    auto project = fixture::one_clip_project(video, 320, 180, 1, true);
    project.style.background = "midnight";
    const fs::path target = folder.path() / "loop.gif";
    auto rendered = render_now(folder, project, "gif", 320, 180, target, 15);
    ASSERT_TRUE(rendered) << rendered.error();
    auto probed = fixture::probe(target);
    const auto* v = stream_of(probed, "video");
    ASSERT_TRUE(v) << probed.dump();
    EXPECT_EQ((*v)["codec_name"], "gif");
    EXPECT_EQ((*v)["r_frame_rate"], "15/1");
    // The source does have a 440 Hz track, so finding no audio stream shows that the export
    // dropped it.
    EXPECT_FALSE(stream_of(probed, "audio"));
    const common::Rgb midnight = common::background_preset("midnight").top_left;
    // The wide tolerance allows for the GIF palette, which has at most 256 colours for a frame and
    // can only approximate a gradient.
    expect_colour(fixture::frame_at(target, 0.3, 320, 180), 0, 0, {midnight.red, midnight.green, midnight.blue}, 24,
                  "midnight top-left");
}

TEST_F(GpuExport, WithoutSoftwareDevicesAllowedTheFfmpegOnlyPathSaysWhyAndFinishes) {
    ::unsetenv("QUORVELLE_TEST_ALLOW_SOFTWARE_GPU");
    {
        // Made without the option that allows software devices, so success means there is a
        // hardware GPU and the fallback cannot be provoked on this machine. The inner block
        // releases this compositor before the export starts.
        auto probe = render::Compositor::make(64, 36);
        if (probe) GTEST_SKIP() << "this machine has a hardware GPU: " << probe->adapter_name();
    }
    auto video = fixture::solid_video(folder.path(), "red.mp4", "red", 160, 90, 0.5, 0);
    auto project = fixture::one_clip_project(video, 160, 90, 0.5, false);
    const fs::path target = folder.path() / "fallback.mp4";
    testing::internal::CaptureStderr();
    auto rendered = render_now(folder, project, "mp4", 320, 180, target);
    // The whole output is compared, newline included, so the reason must appear once and nothing
    // else may be written.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "GPU composition unavailable; using FFmpeg: Hardware GPU unavailable\n");
    ASSERT_TRUE(rendered) << rendered.error();
    EXPECT_TRUE(fs::exists(target));
}

TEST_F(GpuExport, OnlyExactlyCpuOrAnOversizedSourceLeaveTheGpuPath) {
    auto video = fixture::solid_video(folder.path(), "red.mp4", "red", 160, 90, 0.2, 0);
    auto project = fixture::one_clip_project(video, 160, 90, 0.2, false);
    // Near misses of "cpu": another case, a trailing space and a different word. None of them may
    // select the ffmpeg-only path.
    for (const char* value : {"CPU", "cpu ", "gpu"}) {
        ::setenv("QUORVELLE_RENDERER", value, 1);
        testing::internal::CaptureStderr();
        auto rendered = render_now(folder, project, "mp4", 160, 90, folder.path() / "out.mp4");
        const std::string said = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(rendered) << rendered.error();
        EXPECT_EQ(said.rfind("Quorvelle compositor: ", 0), 0u) << "'" << value << "': " << said;
        // Every run writes to the same path, so the file is removed to let the next one start
        // without it.
        fs::remove(folder.path() / "out.mp4");
    }

    // Exactly "cpu", or a source too large for a GPU texture even where no clip uses it,
    // takes the ffmpeg-only path without a word.
    model::Project oversized = project;
    model::Source unused = project.sources[0];
    unused.id = "unused";
    unused.width = 9000;
    oversized.sources.push_back(unused);
    struct Case {
        const char* renderer;
        const model::Project* project;
    };
    // A null renderer means the variable stays unset. The order counts: the first case overwrites
    // the "gpu" left by the loop above and its run then clears the variable, so in the second case
    // only the oversized source can cause the switch.
    for (const Case& c : {Case{"cpu", &project}, Case{nullptr, &oversized}}) {
        if (c.renderer) ::setenv("QUORVELLE_RENDERER", c.renderer, 1);
        testing::internal::CaptureStderr();
        auto rendered = render_now(folder, *c.project, "mp4", 160, 90, folder.path() / "out.mp4");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ::unsetenv("QUORVELLE_RENDERER");
        ASSERT_TRUE(rendered) << rendered.error();
        fs::remove(folder.path() / "out.mp4");
    }
}

TEST_F(GpuExport, RenderStopsOnCancelAndOnAMissingSource) {
    auto video = fixture::solid_video(folder.path(), "long.mp4", "gray", 160, 90, 20, 0);
    auto project = fixture::one_clip_project(video, 160, 90, 20, false);
    // render_video is called directly here, so the permission for software devices is passed as an
    // option.
    auto compositor = render::Compositor::make(160, 90, {render::SoftwareAdapters::allow});
    ASSERT_TRUE(compositor) << compositor.error();

    std::atomic<bool> cancel{false};
    std::atomic<std::uint64_t> frames{0};
    // Waiting for the first counted frame makes the cancel arrive in the middle of a render
    // instead of before it. The thread joins when it goes out of scope.
    std::jthread canceller([&] {
        while (frames.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cancel.store(true);
    });
    // The compositor is moved into the call and cannot be used again, which is why the second
    // render makes its own.
    auto cancelled = render::video::render_video(std::move(*compositor), project, folder.path() / "video.mp4", cancel,
                                                 frames, 160, 90, 30, frame::ExportQuality::standard, std::nullopt);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), export_cancelled_sentence);
    EXPECT_LT(frames.load(), 10000u / 2) << "the render ran on after the cancel";

    project.clips[0].source_id = "gone";
    auto again = render::Compositor::make(160, 90, {render::SoftwareAdapters::allow});
    ASSERT_TRUE(again) << again.error();
    // The first flag is still true and would end this render as cancelled, so the missing source
    // needs a flag that is never set.
    std::atomic<bool> idle{false};
    auto missing = render::video::render_video(std::move(*again), project, folder.path() / "video.mp4", idle, frames,
                                               160, 90, 30, frame::ExportQuality::standard, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Source gone does not exist");
}

// Compares filter text only and decodes nothing. The offsets are in microseconds: 12.345 − 12 s is
// 345000, plus a tolerance of 1000 and the half, giving 346000.5. In the last case −10000 + 1000 +
// 0.5 is −8999.5, which appears as PTS+8999.500.
TEST(GpuDecoderFilter, RetimesToTheClipSpeedAndHoldsTheLastFrame) {
    struct Case {
        frame::FrameSource frames;
        double origin, speed;
        std::uint32_t fps;
        std::uint64_t shown;
        // Becomes the tpad duration. tpad comes after trim, so the cloned frames are added to the
        // `shown` frames and not cut off by that limit.
        double hold;
        const char* filter;
    };
    // The stream's timestamps count from the seek point: a clip whose first frame shows
    // 12.345 s, sought at 12 s, starts its output 345 ms (and the timestamp tolerance) in.
    // A first frame due 10 ms before the clip's `in` takes the frame on screen at `in`.
    // Each frame is set on the output frame it is due at, its stamp against the instant
    // rounded to the microsecond (the half microsecond in each offset).
    const Case cases[] = {
        {{12.345, 12}, 12, 2, 30, 90, 1,
         "settb=AVTB,setpts='ceil((PTS-346000.500)/2.000000000*30/1000000)*1000000/30',fps=fps=30:start_time=0:round=up,"
         "trim=end_frame=90,"
         "tpad=stop_mode=clone:stop_duration=1,scale=1920:1080,setsar=1,format=rgba"},
        {{0, 0}, 0, 0.5, 60, 1, 2.5,
         "settb=AVTB,setpts='ceil((PTS-1000.500)/0.500000000*60/1000000)*1000000/60',fps=fps=60:start_time=0:round=up,"
         "trim=end_frame=1,"
         "tpad=stop_mode=clone:stop_duration=2.5,scale=1920:1080,setsar=1,format=rgba"},
        {{4.99, 5}, 5, 1, 30, 30, 1,
         "settb=AVTB,setpts='ceil(if(lte(PTS-1000.500,0),min((PTS+8999.500)/1.000000000,0),(PTS+8999.500)/1.000000000)"
         "*30/1000000)*1000000/30',"
         "fps=fps=30:start_time=0:round=up,trim=end_frame=30,tpad=stop_mode=clone:stop_duration=1,scale=1920:1080,"
         "setsar=1,format=rgba"},
    };
    // In the first case a source frame stamped 445000 gives (445000 − 346000.5) / 2 × 30 /
    // 1000000, about 1.48, and ceil sets it on output frame 2. In the last case a frame stamped 0
    // would give 0.27 and land on frame 1; the min(…, 0) branch brings it back to frame 0, so the
    // output starts with a picture.
    for (const Case& c : cases) {
        const std::string timing = frame::timing_filter(c.frames, c.origin, c.speed, c.fps);
        EXPECT_EQ(render::video::decoder_filter(timing, c.shown, c.hold, 1920, 1080), c.filter);
    }
}
