// Exports of small fixture projects compared with frames and sound levels kept from an
// earlier, trusted build of the ffmpeg-only path (tests/export/reference). Any change of
// how the export is split among ffmpeg runs must keep the pictures and the sound.
//
// The references are small area-averaged frames (PNG) and the sound's RMS over the whole
// output and over quarter-second windows. QUORVELLE_WRITE_REFERENCE=1 rewrites them from
// the current build; only do that after checking the new output by eye.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "export/export_manager.h"
#include "media_fixture.h"
#include "process/arguments.h"
#include "process/process.h"
#include "support/time_limit.h"

using namespace quorvelle;
using quorvelle::fixture::TestFolder;
using quorvelle::fixture::render_now;
using quorvelle::fixture::stream_of;
namespace fs = std::filesystem;

namespace {

// Each test builds a small project around generated clips, and one shared check renders it, probes
// the result, then reduces it to thumbnails at chosen times and a list of sound levels. Those are
// held against files named after the case, or written to them when recording is switched on.
// Fixture videos are made anew for each test in its own folder, and the renderer is chosen through
// the environment before any export starts. The ffmpeg helper reports failure as an empty string,
// which the frame comparison turns into the largest possible difference.
constexpr int thumb_width = 160;
constexpr int thumb_height = 90;

// Without the variable the path is relative to the working directory, so the tests must then run
// from the source root to find their references.
fs::path reference_dir() {
    const char* source = std::getenv("QUORVELLE_SOURCE_DIR");
    return fs::path(source ? source : ".") / "tests" / "export" / "reference";
}

// Only the exact value "1" switches recording on; "0", "true" or an empty value still compares.
bool writing() {
    const char* write = std::getenv("QUORVELLE_WRITE_REFERENCE");
    return write && std::string_view(write) == "1";
}

// Returns what ffmpeg wrote to its standard output, so callers that want data end their arguments
// with pipe:1. A failure is recorded without stopping the test, and the caller goes on with an
// empty string.
std::string run_ffmpeg(const std::vector<std::string>& args) {
    process::Command command{"ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"}};
    command.args.insert(command.args.end(), args.begin(), args.end());
    auto result = process::run(command, {.timeout = quorvelle::test_support::hang_bound(std::chrono::seconds(60))});
    EXPECT_TRUE(result && result->exit.success()) << (result ? result->err : result.error().detail);
    return result && result->exit.success() ? result->out : std::string();
}

// The frame shown at `seconds`, area-averaged down to the thumbnail size, as RGB bytes.
std::string thumbnail(const fs::path& file, double seconds) {
    // With -ss ahead of -i, ffmpeg seeks in the input and decodes on to the asked time. One frame
    // comes back as 160 * 90 * 3 = 43200 bytes.
    return run_ffmpeg({"-ss", process::fixed(seconds, 6), "-i", file.string(), "-frames:v", "1", "-vf",
                       "scale=" + std::to_string(thumb_width) + ":" + std::to_string(thumb_height) + ":flags=area",
                       "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"});
}

std::string read_png(const fs::path& png) {
    // No scaling here: a reference stored at another size gives another byte count, which
    // compare() reports as a full mismatch instead of hiding it.
    return run_ffmpeg({"-i", png.string(), "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"});
}

void write_png(const std::string& rgb, const fs::path& png) {
    // Raw video has no header, so size and pixel format must be given again on the command line
    // below and must match what thumbnail() produced.
    const fs::path raw = png.string() + ".rgb";
    // The stream is a temporary, closed at the end of this statement, so the bytes are on file
    // before ffmpeg opens it.
    std::ofstream(raw, std::ios::binary).write(rgb.data(), static_cast<std::streamsize>(rgb.size()));
    run_ffmpeg({"-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
                std::to_string(thumb_width) + "x" + std::to_string(thumb_height), "-i", raw.string(), "-frames:v",
                "1", png.string()});
    fs::remove(raw);
}

// Whole-output RMS followed by the RMS of every quarter second (mono mix, 48 kHz).
std::vector<double> sound_levels(const fs::path& file) {
    const std::string pcm = run_ffmpeg({"-i", file.string(), "-vn", "-ac", "1", "-ar", "48000", "-f", "f32le", "pipe:1"});
    // Whole samples only; the division drops a trailing partial one. The bytes are copied rather
    // than cast, since a string's buffer promises no alignment for floats.
    std::vector<float> samples(pcm.size() / sizeof(float));
    std::memcpy(samples.data(), pcm.data(), samples.size() * sizeof(float));
    // Takes a half-open range of samples; an empty one gives 0 instead of dividing by zero.
    auto rms = [&](std::size_t from, std::size_t to) {
        double sum = 0;
        for (std::size_t i = from; i < to; ++i) sum += double(samples[i]) * samples[i];
        return to > from ? std::sqrt(sum / double(to - from)) : 0.0;
    };
    std::vector<double> levels{rms(0, samples.size())};
    constexpr std::size_t window = 12000;
    // A last stretch shorter than a window is left out here but still counts in the first entry.
    // For example, 76800 samples (1.6 s) give 6 windows and 4800 left over, so 7 levels in all.
    for (std::size_t from = 0; from + window <= samples.size(); from += window) levels.push_back(rms(from, from + window));
    return levels;
}

struct FrameDifference {
    double mean = 0;  // mean absolute difference per channel value
    int worst = 0;    // the 99th percentile of absolute differences
};

FrameDifference compare(const std::string& got, const std::string& want) {
    FrameDifference difference;
    // Both values lie beyond the limits in check(), so a failed decode or a wrong size cannot
    // pass. It also keeps the loop below from reading past the shorter string.
    if (got.size() != want.size() || got.empty()) return {255, 255};
    std::vector<int> all(got.size());
    double sum = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        // Plain char may be signed: a byte of 200 would read as -56 and differ from 100 by 156
        // instead of 100.
        all[i] = std::abs(int(static_cast<unsigned char>(got[i])) - int(static_cast<unsigned char>(want[i])));
        sum += all[i];
    }
    // Only the element at this index needs its sorted place, so a full sort is not needed. For
    // 43200 values the index is 42768, leaving 431 values after it that may be larger without
    // changing the result.
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() * 99 / 100), all.end());
    difference.mean = sum / double(got.size());
    difference.worst = all[all.size() * 99 / 100];
    return difference;
}

// Moving, detailed pictures, so that a frame shown a frame early or late, a shifted
// frame or a wrong zoom shows as a large difference, and a tone with a level that moves.
fs::path busy_video(const fs::path& folder, const std::string& name, const std::string& source, int frequency,
                    double seconds) {
    const fs::path file = folder / name;
    const std::string length = process::shortest(seconds);
    // The source text must already carry an option, since the rate and length are appended with
    // colons, as in testsrc2=s=320x180:r=30:d=2.
    std::vector<std::string> args{"-f", "lavfi", "-i", source + ":r=30:d=" + length};
    if (frequency > 0) {
        // The volume climbs from 0.3 to 0.8 over the file; at 1 s of 2 it is 0.55. Without
        // eval=frame the expression would be worked out only once and the level would stay flat,
        // so sound moved in time would be harder to notice.
        args.insert(args.end(), {"-f", "lavfi", "-i",
                                 "sine=frequency=" + std::to_string(frequency) +
                                     ":sample_rate=48000:duration=" + length + ",volume='0.3+0.5*t/" + length +
                                     "':eval=frame"});
    }
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "12", "-pix_fmt", "yuv420p"});
    // A frequency of 0 leaves the file with no sound stream at all, not a silent one.
    if (frequency > 0) args.insert(args.end(), {"-c:a", "aac", "-b:a", "192k"});
    args.push_back(file.string());
    fixture::ffmpeg(args);
    return file;
}

model::Clip clip_of(const std::string& id, const std::string& source, double in, double out) {
    model::Clip clip;
    clip.id = id;
    clip.source_id = source;
    clip.name = id;
    clip.in = in;
    clip.out = out;
    // Hidden unless a test asks for it, so that only the webcam case depends on the camera.
    clip.webcam.visible = false;
    return clip;
}

// Copies the range and speed as they are at the call, so a clip must be fully set up first; later
// changes to it do not reach the sound.
model::AudioClip sound_of(const model::Clip& clip, double start) {
    model::AudioClip sound;
    sound.id = clip.id + "-sound";
    sound.source_id = clip.source_id;
    sound.name = clip.name;
    sound.start = start;
    sound.in = clip.in;
    sound.out = clip.out;
    sound.speed = clip.speed;
    sound.linked_clip_id = clip.id;
    return sound;
}

// The name forms both the export's file name and the reference names, so it must be unique among
// the cases. Frames are numbered by their position in the list of times: inserting a time in the
// middle pairs the later ones with the wrong pictures until the references are rewritten.
struct Case {
    std::string name;
    std::string format;
    std::uint32_t fps;
    std::vector<double> times;  // where frames are compared (output seconds)
};

class ExportReference : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("QUORVELLE_RENDERER", "cpu", 1);
        screen = busy_video(folder.path(), "screen.mp4", "testsrc2=s=320x180", 440, 2);
        camera = busy_video(folder.path(), "camera.mp4", "testsrc=s=160x120", 0, 2);
    }
    // Later tests in the same process would otherwise inherit the forced renderer.
    void TearDown() override { ::unsetenv("QUORVELLE_RENDERER"); }

    // The clip starts 0.25 s into its source, so an export that ignored the in point would show
    // other frames. The default out gives 1.5 - 0.25 = 1.25 s of output.
    model::Project base(double out = 1.5) {
        model::Project project = model::Project::make_default();
        project.sources.push_back(fixture::video_source("screen", screen, 320, 180, 2, true));
        project.clips.push_back(clip_of("clip", "screen", 0.25, out));
        project.audio_clips.push_back(sound_of(project.clips[0], 0));
        return project;
    }

    // Exports the project and compares it with (or, when writing, records) its references.
    void check(const Case& c, const model::Project& project, std::uint32_t width = 320, std::uint32_t height = 180) {
        const fs::path target = folder.path() / (c.name + "." + c.format);
        auto rendered = render_now(folder, project, c.format, width, height, target, c.fps);
        ASSERT_TRUE(rendered) << rendered.error();
        auto probed = fixture::probe(target);
        const auto* video = stream_of(probed, "video");
        ASSERT_TRUE(video) << probed.dump();
        // Both tolerances come to one and a half frames at the rates used here: 0.05 s at 30 fps
        // and 0.1 s at 15 fps.
        EXPECT_NEAR(std::stod(probed["format"]["duration"].get<std::string>()), project.duration(),
                    c.format == "gif" ? 0.1 : 0.05);
        if (c.format != "gif") {
            // Captions included: burning them in must not lose the colour description.
            EXPECT_EQ((*video)["pix_fmt"], "yuv420p");
            EXPECT_EQ((*video)["color_space"], "bt709") << c.name;
            EXPECT_EQ((*video)["color_primaries"], "bt709") << c.name;
            EXPECT_EQ((*video)["color_transfer"], "bt709") << c.name;
            EXPECT_EQ((*video)["color_range"], "tv") << c.name;
        }

        const fs::path dir = reference_dir();
        for (std::size_t i = 0; i < c.times.size(); ++i) {
            const fs::path png = dir / (c.name + "-" + std::to_string(i) + ".png");
            const std::string got = thumbnail(target, c.times[i]);
            // Recording comes before the check that the file exists, so that a new case can create
            // its first references. The duration and colour checks above still run in this mode.
            if (writing()) {
                fs::create_directories(dir);
                write_png(got, png);
                continue;
            }
            // This leaves check() at the first missing picture, so the remaining frames and the
            // sound are not compared.
            ASSERT_TRUE(fs::exists(png)) << "no reference frame " << png;
            const FrameDifference difference = compare(got, read_png(png));
            // The tolerance takes encoder noise (the captioned references went through a
            // second lossy encode) and small colour-conversion differences; a frame shown
            // early or late, or the content moved by a pixel, goes well beyond it.
            EXPECT_LE(difference.mean, 4.0) << c.name << " at " << c.times[i] << " s";
            // The two limits catch different faults. If 500 of 43200 values are off by 255, the
            // mean is only about 2.95, but the percentile is 255 and fails. A slight shift of the
            // whole picture's brightness shows in the mean instead.
            EXPECT_LE(difference.worst, 40) << c.name << " at " << c.times[i] << " s";
        }

        if (c.format == "gif") return;
        const fs::path levels_file = dir / (c.name + ".rms");
        const std::vector<double> levels = sound_levels(target);
        if (writing()) {
            // The folder exists by now because the frame loop created it, which relies on the case
            // listing at least one time.
            std::ofstream out(levels_file);
            for (double level : levels) out << process::fixed(level, 6) << "\n";
            return;
        }
        std::ifstream in(levels_file);
        ASSERT_TRUE(in) << "no reference sound levels " << levels_file;
        std::vector<double> want;
        for (double level; in >> level;) want.push_back(level);
        // Must stop the check on a mismatch, as the loop below indexes both lists by the
        // reference's length. It also catches an output that gained or lost a whole window.
        ASSERT_EQ(levels.size(), want.size()) << c.name;
        for (std::size_t i = 0; i < want.size(); ++i) {
            // The fixed part leaves room in silent windows, where a purely relative limit would be
            // 0; a level of 0.3 may differ by 0.016.
            EXPECT_NEAR(levels[i], want[i], 0.01 + 0.02 * want[i]) << c.name << " sound window " << i;
        }
    }

    TestFolder folder;
    fs::path screen;
    fs::path camera;
};

}  // namespace

TEST_F(ExportReference, DefaultStyle) {
    check({"default-style", "mp4", 30, {0.15, 0.65, 1.15}}, base());
}

TEST_F(ExportReference, ZoomsFixedAndFollowingTheCursor) {
    model::Project project = base(1.75);
    std::vector<model::CursorPoint> cursor;
    for (int i = 0; i <= 20; ++i) cursor.push_back({i * 0.1, 0.2 + 0.03 * i, 0.7 - 0.02 * i, false});
    project.sources[0].cursor = model::make_cursor(cursor);
    model::Zoom fixed;
    fixed.id = "fixed";
    fixed.start = 0.2;
    fixed.end = 0.8;
    fixed.scale = 2;
    fixed.x = 0.25;
    fixed.y = 0.75;
    // A copy, so the second zoom keeps the first one's x and y while its range, scale and
    // following are replaced.
    model::Zoom following = fixed;
    following.id = "following";
    following.start = 0.9;
    following.end = 1.5;
    following.scale = 1.6;
    following.follow = true;
    project.zooms = {fixed, following};
    // The times fall before the first range (0.2 to 0.8), twice inside it, between the two, and
    // twice inside the second (0.9 to 1.5).
    check({"zooms", "mp4", 30, {0.1, 0.35, 0.55, 0.85, 1.05, 1.3}}, project);
}

TEST_F(ExportReference, WebcamBubble) {
    model::Project project = base();
    project.sources.push_back(fixture::video_source("camera", camera, 160, 120, 2, false));
    project.sources[0].recording = model::RecordingTracks{std::nullopt, "camera"};
    // Replaces the hidden style set by clip_of(); the size has to be set after this, or it would
    // be lost.
    project.clips[0].webcam = model::WebcamStyle{};
    project.clips[0].webcam.size = 0.35;
    check({"webcam", "mp4", 30, {0.15, 0.85}}, project);
}

TEST_F(ExportReference, Captions) {
    model::Project project = base();
    model::Cue first;
    first.id = "first";
    first.start = 0.3;
    first.end = 0.9;
    first.text = "First caption";
    model::Cue second = first;
    second.id = "second";
    second.start = 1.0;
    second.end = 1.3;
    second.text = "Second";
    project.audio_clips[0].captions = {first, second};
    // Large opaque boxes, so that a caption missing or misplaced changes many pixels.
    project.caption_style.size = 64;
    project.caption_style.background = "#2040ff";
    project.caption_style.background_opacity = 1;
    project.caption_style.position = "center";
    check({"captions", "mp4", 30, {0.35, 0.7, 0.95, 1.2}}, project);
}

TEST_F(ExportReference, SeveralClipsWithGapsSpeedsAndTwoSources) {
    model::Project project = base(0.6);
    const fs::path other = busy_video(folder.path(), "other.mp4", "testsrc=s=320x180", 660, 2);
    project.sources.push_back(fixture::video_source("other", other, 320, 180, 2, true));
    project.clips.push_back(clip_of("second", "screen", 0.6, 1.0));  // follows on in the same source
    auto fast = clip_of("fast", "other", 0.5, 1.5);
    fast.speed = 2;
    fast.gap_before = 0.3;
    project.clips.push_back(fast);
    project.clips.push_back(clip_of("back", "screen", 1.2, 1.6));
    double start = 0;
    // base() already added a sound for the first clip; the loop adds one for each clip, so keeping
    // it would double that sound.
    project.audio_clips.clear();
    for (const auto& clip : project.clips) {
        // The gap comes before the clip, so it is added ahead of the start. The clips then run 0
        // to 0.35, 0.35 to 0.75, 1.05 to 1.55 (1 s at double speed, after the 0.3 s gap) and 1.55
        // to 1.95.
        start += clip.gap_before;
        project.audio_clips.push_back(sound_of(clip, start));
        start += (clip.out - clip.in) / clip.speed;
    }
    // 0.9 lies in the gap and 1.55 on the join between the last two clips, where an error of one
    // frame in the clip lengths would show the wrong source.
    check({"several-clips", "mp4", 30, {0.2, 0.5, 0.7, 0.9, 1.1, 1.45, 1.55, 1.85}}, project);
}

TEST_F(ExportReference, Gif) {
    model::Project project = base();
    project.style.background = "midnight";
    // Only length and pictures are checked for this format; check() returns before the sound.
    check({"gif", "gif", 15, {0.1, 0.6, 1.1}}, project);
}
