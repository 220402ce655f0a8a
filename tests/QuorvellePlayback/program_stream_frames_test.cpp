// MPEG program streams cut where their decoders must seek: every output frame of an export,
// on both render paths, shows the source frame the preview shows at that instant, and a
// still asked at a frame's time is that frame. Each source frame carries its own number, and
// each source is made with the times its pictures are shown at, so every side is also held
// to the frame that time puts on screen. The streams are those whose times ffmpeg partly
// guesses: MPEG-2 with B-frames whose key frames often state only their decoding time, as
// ffmpeg writes a program stream and a DVD's, MPEG-2 of two pictures a second whose packets
// mostly leave ffmpeg to guess their decoding time, an H.264 capture that dropped pictures,
// and an AVI whose last picture has no time.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "composition.h"
#include "document.h"
#include "frame/geometry.h"
#include "image_files.h"
#include "media.h"
#include "media/frames.h"
#include "media/source.h"
#include "process/process.h"
#include "support/time_limit.h"
#include "media_fixture.h"
#include "numbered_frames.h"
#include "render_paths.h"
#include "renderer.h"

namespace quorvelle::playback {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr int width = 192, height = 108, rate = 30, seconds = 8;
constexpr int not_drawn = -3;

// A made source: its file and, for each of its pictures in order, the source second it is
// shown at (counted from its first picture) and the number it carries.
struct Made {
    fs::path file;
    std::vector<double> times;
    std::vector<int> numbers;
    double fps = rate;  // its pictures a second, as the probe states them
    int width = playback::width, height = playback::height;
};

std::string numbered_picture() {
    return "color=c=black:s=" + std::to_string(width) + "x" + std::to_string(height) + ":r=" + std::to_string(rate) +
           ":d=" + std::to_string(seconds) + ",format=gbrp," + fixture::numbered_filter(0);
}

std::vector<std::string> tone() {
    return {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds)};
}

// MPEG-2 with two B-frames between its reference pictures and a key frame every half
// second, with its sound, as a program stream (`format` "mpeg") or a DVD's ("vob").
Made mpeg2(const fs::path& folder, const std::string& format) {
    const fs::path file = folder / ("mpeg2." + format);
    std::vector<std::string> args = tone();
    args.insert(args.end(), {"-f", "lavfi", "-i", numbered_picture(), "-map", "1:v", "-map", "0:a", "-c:v",
                             "mpeg2video", "-bf", "2", "-g", "15", "-sc_threshold", "1000000000", "-b:v", "2M", "-c:a",
                             "mp2", "-f", format, file.string()});
    fixture::ffmpeg(args);
    Made made{file, {}, {}};
    for (int n = 0; n < seconds * rate; ++n) {
        made.times.push_back(double(n) / rate);
        made.numbers.push_back(n);
    }
    return made;
}

// An H.264 capture that dropped pictures 70 to 79: the pictures after the gap keep the
// times they were captured at. The number sits in a moving test picture, so that most
// pictures start a packet of their own and state their time.
Made dropped_pictures(const fs::path& folder) {
    const fs::path captured = folder / "dropped.mp4";
    const fs::path file = folder / "dropped.mpg";
    const std::string length = std::to_string(seconds);
    fixture::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=192x108:r=30:d=" + length, "-f", "lavfi", "-i",
                     "color=c=black:s=32x32:r=30:d=" + length + ",format=gbrp", "-filter_complex",
                     "[1:v]" + fixture::numbered_filter(0) +
                         "[n];[0:v]format=gbrp[bg];[bg][n]overlay=80:38:format=gbrp,select='not(between(n\\,70\\,79))'[v]",
                     "-map", "[v]", "-c:v", "libx264", "-preset", "medium", "-crf", "12", "-pix_fmt", "yuv420p", "-g",
                     "60", "-sc_threshold", "0", "-fps_mode", "passthrough", "-video_track_timescale", "90000",
                     captured.string()});
    std::vector<std::string> args = tone();
    args.insert(args.end(), {"-i", captured.string(), "-map", "1:v", "-map", "0:a", "-c:v", "copy", "-bsf:v",
                             "h264_mp4toannexb", "-c:a", "mp2", "-f", "mpeg", file.string()});
    fixture::ffmpeg(args);
    Made made{file, {}, {}};
    for (int n = 0; n < seconds * rate; ++n) {
        if (n >= 70 && n <= 79) continue;
        made.times.push_back(double(n) / rate);
        made.numbers.push_back(n);
    }
    return made;
}

// MPEG-4 part 2 with two B-frames in AVI, a key frame every 46 pictures: its packets state
// their decoding time alone, which puts every picture a frame late, and the decoder gives
// out its last picture with no time at all.
Made avi_with_b_frames(const fs::path& folder) {
    const fs::path file = folder / "bframes.avi";
    fixture::ffmpeg({"-f", "lavfi", "-i", numbered_picture(), "-c:v", "mpeg4", "-bf", "2", "-g", "46", "-q:v", "2",
                     file.string()});
    Made made{file, {}, {}};
    for (int n = 0; n < seconds * rate; ++n) {
        made.times.push_back(double(n + 1) / rate);
        made.numbers.push_back(n);
    }
    return made;
}

// MPEG-2 of two pictures a second, each a key frame, with its sound: without B-frames
// ffmpeg fills in a decoding time for every packet, but only a few state their own times,
// and after a seek its guesses ran a quarter second late.
Made two_pictures_a_second(const fs::path& folder) {
    const fs::path file = folder / "two-a-second.mpg";
    fixture::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=10", "-f", "lavfi", "-i",
                     "color=c=black:s=" + std::to_string(width) + "x" + std::to_string(height) +
                         ":r=2:d=10,format=gbrp," + fixture::numbered_filter(0),
                     "-map", "1:v", "-map", "0:a", "-c:v", "mpeg2video", "-q:v", "2", "-g", "4", "-c:a", "mp2", "-f",
                     "mpeg", file.string()});
    Made made{file, {}, {}};
    for (int n = 0; n < 20; ++n) {
        made.times.push_back(n / 2.0);
        made.numbers.push_back(n);
    }
    return made;
}

struct Case {
    const char* name;
    Made (*make)(const fs::path&);
    double in, out, speed;
};

Made program_stream(const fs::path& folder) { return mpeg2(folder, "mpeg"); }
Made dvd_stream(const fs::path& folder) { return mpeg2(folder, "vob"); }

const Case cases[] = {
    // Sought into its second second, where the key frame before the clip states its time
    // but others state only their decoding time.
    {"MPEG-2 program stream, trimmed to 1.87-2.57", program_stream, 1.87, 2.57, 1},
    {"MPEG-2 DVD stream, clip from 0.6 at 4x", dvd_stream, 0.6, 2.2, 4},
    {"MPEG-2 DVD stream, sought mid-span", dvd_stream, 3.41, 4.3, 1},
    // Across the gap and past it: at 2.5, 3.0 and 3.3 s the pictures 69, 90 and 99.
    {"H.264 program stream with 10 pictures dropped", dropped_pictures, 2.2, 3.5, 1},
    {"H.264 program stream with 10 pictures dropped, at 0.5x", dropped_pictures, 2.25, 2.8, 0.5},
    // Across pictures that state a decoding time alone, and near the end, where the seek
    // lands on a picture that states its own time.
    {"MPEG-2 of two pictures a second, trimmed to 3-8", two_pictures_a_second, 3.0, 8.0, 1},
    {"MPEG-2 of two pictures a second, trimmed to 8.2-9.5", two_pictures_a_second, 8.2, 9.5, 1},
    // To the end of the file as the core measures it (its stated length): the last picture,
    // which has no time, follows the one before it by a frame and is not shown.
    {"AVI of MPEG-4 part 2 with B-frames, to its end", avi_with_b_frames, 7.0, double(seconds), 1},
};

// The number on screen at source second `t`: the last picture shown at most the export's
// allowance (a millisecond, or a third of a frame's source time when slowed) after it.
int shown_at(const Made& made, double t, double allowance) {
    int shown = made.numbers.front();
    for (std::size_t n = 0; n < made.times.size(); ++n) {
        if (std::llround(made.times[n] * 1e6) <= std::llround(t * 1e6) + std::llround(allowance * 1e6)) {
            shown = made.numbers[n];
        }
    }
    return shown;
}

// The number a picture file shows, read at its centre whatever its size.
std::vector<int> numbers_in(const fs::path& picture) {
    auto probed = process::run(process::Command{"ffprobe", {"-v", "error", "-show_entries", "stream=width,height", "-of",
                                                            "json", picture.string()}},
                               {.timeout = test_support::hang_bound(std::chrono::seconds(60))});
    if (!probed || !probed->exit.success()) return {};
    const Json streams = Json::parse(probed->out, nullptr, false)["streams"];
    if (!streams.is_array() || streams.empty()) return {};
    return fixture::shown_numbers(picture, streams[0].value("width", 0), streams[0].value("height", 0));
}

std::string row(const std::vector<int>& numbers) {
    std::string text;
    for (int n : numbers) text += " " + std::to_string(n);
    return text;
}

class ProgramStreamFrames : public ::testing::TestWithParam<std::size_t> {
protected:
    fixture::TestFolder folder;
};

// The clip `c` of `made`, a source `duration` long: every output frame of an export on
// both render paths and of the preview shows the picture its time puts on screen, and
// stills at the times of the clip's first, middle and last pictures are those pictures.
void expect_the_same_frames(const fixture::TestFolder& folder, const Case& c, const Made& made, double duration);

TEST_P(ProgramStreamFrames, ExportPreviewAndStillsShowTheSameFrame) {
    const Case& c = cases[GetParam()];
    const Made made = c.make(folder.path());
    expect_the_same_frames(folder, c, made, made.times.back() + 1.0 / rate);
}

void expect_the_same_frames(const fixture::TestFolder& folder, const Case& c, const Made& made, double duration) {
    const double allowance = std::min(0.001, c.speed / rate / 3);
    const long frames = std::lround((c.out - c.in) / c.speed * rate);

    std::vector<int> want;
    for (long k = 0; k < frames; ++k) want.push_back(shown_at(made, c.in + double(k) / rate * c.speed, allowance));

    // The preview, one renderer drawing every instant in turn, as the player does.
    const Json document = {
        {"sources",
         {{{"id", "s"}, {"path", made.file.string()}, {"fps", made.fps}, {"width", made.width}, {"height", made.height}}}},
        {"clips", {{{"sourceId", "s"}, {"in", c.in}, {"out", c.out}, {"speed", c.speed}}}},
        {"audioClips", Json::array()}};
    auto read = read_document(document.dump());
    ASSERT_TRUE(read) << read.error();
    LibavCatalog catalog;
    auto composition = compose(*read, catalog);
    ASSERT_TRUE(composition) << composition.error();
    FrameRenderer renderer(*composition, {}, 2);
    std::vector<int> previewed;
    for (long k = 0; k < frames; ++k) {
        auto picture = renderer.frame_at(double(k) / rate);
        const fs::path png = folder.path() / ("preview-" + std::to_string(k) + ".png");
        previewed.push_back(picture && write_png(png, **picture)
                                ? fixture::shown_numbers(png, (*picture)->width, (*picture)->height).at(0)
                                : not_drawn);
    }

    for (const bool gpu : {false, true}) {
        SCOPED_TRACE(gpu ? "GPU path" : "ffmpeg-only path");
        fixture::use_render_path(gpu);
        model::Project project = fixture::one_clip_project(made.file, made.width, made.height, duration, false);
        project.sources[0].fps = made.fps;
        project.clips[0].in = c.in;
        project.clips[0].out = c.out;
        project.clips[0].speed = c.speed;
        const frame::Size canvas = frame::output_size(project.style, 180, project.sources[0], frame::Sizing::exact);
        // One file per clip and path: a published export is never written over.
        const fs::path target = folder.path() / (std::string(gpu ? "gpu-" : "cpu-") + std::to_string(c.in) + "-" +
                                                 std::to_string(c.out) + ".mp4");
        auto rendered = fixture::render_now(folder, project, "mp4", canvas.width, canvas.height, target, rate);
        fixture::reset_render_path();
        ASSERT_TRUE(rendered) << rendered.error();
        const std::vector<int> exported = fixture::shown_numbers(target, int(canvas.width), int(canvas.height));
        EXPECT_EQ(exported, previewed) << "export:" << row(exported) << "\npreview:" << row(previewed);
        EXPECT_EQ(exported, want) << "export:" << row(exported) << "\nwant:" << row(want);
        std::printf("[ program ] %-52s %-16s export%s\n", c.name, gpu ? "GPU path" : "ffmpeg-only path",
                    row(exported).c_str());
    }
    std::printf("[ program ] %-52s %-16s want%s\n[ program ] %-52s %-16s preview%s\n", c.name, "", row(want).c_str(),
                c.name, "", row(previewed).c_str());
    EXPECT_EQ(previewed, want) << "preview:" << row(previewed) << "\nwant:" << row(want);

    // Stills at the times of the pictures the clip shows first, midway and last: each is
    // that picture.
    std::vector<double> asked;
    std::vector<int> want_stills;
    for (const long k : {0L, frames / 2, frames - 1}) {
        const auto n = std::find(made.numbers.begin(), made.numbers.end(), want[static_cast<std::size_t>(k)]);
        ASSERT_NE(n, made.numbers.end());
        asked.push_back(made.times[static_cast<std::size_t>(n - made.numbers.begin())]);
        want_stills.push_back(*n);
    }
    model::Source still_source = fixture::video_source("s", made.file, made.width, made.height, duration, true);
    still_source.fps = made.fps;
    auto stills = media::frames(still_source, asked);
    ASSERT_TRUE(stills) << stills.error().sentence;
    std::vector<int> still_numbers;
    for (std::size_t i = 0; i < stills->size(); ++i) {
        const std::string& url = (*stills)[i].data_url;
        const auto bytes = base64_decode(url.substr(url.find(',') + 1));
        ASSERT_TRUE(bytes);
        const fs::path jpeg = folder.path() / ("still-" + std::to_string(i) + ".jpg");
        std::ofstream(jpeg, std::ios::binary) << *bytes;
        still_numbers.push_back(fixture::shown_numbers(jpeg, made.width, made.height).at(0));
    }
    EXPECT_EQ(still_numbers, want_stills) << "stills:" << row(still_numbers) << "\nwant:" << row(want_stills);
}

// MPEG-2 of 25 pictures a second with two B-frames, cut to 6 s (150 pictures) from a
// small numbered master read as raw video, as a program stream with its sound, which
// ffmpeg starts 10 ms before the picture; moved by `sound_later` seconds it starts with
// the picture or after it. Its key frames state only their decoding time: the last is
// shown after the B-frame decoded after it, a picture past the last stated time.
Made mpeg2_at_25(const fs::path& folder, double sound_later) {
    constexpr int small_width = 64, small_height = 36;
    const std::string size = std::to_string(small_width) + "x" + std::to_string(small_height);
    const fs::path master = folder / "master-25.raw";
    if (!fs::exists(master)) {
        fixture::ffmpeg({"-f", "lavfi", "-i",
                         "color=c=black:s=" + size + ":r=25:d=7.2,format=gbrp," + fixture::numbered_filter(0), "-f",
                         "rawvideo", "-pix_fmt", "gbrp", master.string()});
    }
    const fs::path file = folder / ("at-25-" + std::to_string(sound_later) + ".mpg");
    fixture::ffmpeg({"-f", "rawvideo", "-pix_fmt", "gbrp", "-s", size,
                     "-r", "25", "-i", master.string(), "-itsoffset", std::to_string(sound_later), "-f", "lavfi", "-i",
                     "sine=frequency=440:sample_rate=48000:duration=8", "-map", "0:v", "-map", "1:a", "-c:v",
                     "mpeg2video", "-bf", "2", "-g", "15", "-q:v", "4", "-pix_fmt", "yuv420p", "-c:a", "mp2", "-b:a",
                     "192k", "-f", "mpeg", "-t", "6", file.string()});
    Made made{file, {}, {}, 25, small_width, small_height};
    for (int n = 0; n < 150; ++n) {
        made.times.push_back(n / 25.0);
        made.numbers.push_back(n);
    }
    return made;
}

// Where the sound of the 25-a-second stream starts against its picture.
struct SoundPlacement {
    const char* name;
    double later;
};
const SoundPlacement sound_placements[] = {{"SoundBefore", 0}, {"SoundWith", 0.010022}, {"SoundAfter", 0.3}};

class ProgramStreamAt25 : public ::testing::TestWithParam<std::size_t> {
protected:
    fixture::TestFolder folder;
};

// The stream is as long as its 150 pictures, counted from its first picture wherever its
// sound starts, and every one of them is reached: the whole source and its last second,
// exported on both paths and previewed, end on its last picture, and a still at that
// picture's time is that picture.
TEST_P(ProgramStreamAt25, ReachesItsLastPictureWhereverItsSoundStarts) {
    const SoundPlacement& placement = sound_placements[GetParam()];
    const Made made = mpeg2_at_25(folder.path(), placement.later);
    auto source = media::probe(made.file, folder.path() / "data");
    ASSERT_TRUE(source) << source.error();
    std::printf("[ program ] 25 fps, %-12s length %.6f s\n", placement.name, source->duration);
    EXPECT_NEAR(source->duration, 6.0, 0.001);
    for (const double in : {0.0, 5.0}) {
        const std::string name = std::string("MPEG-2 at 25 fps, ") + placement.name + ", from " + std::to_string(in);
        SCOPED_TRACE(name);
        expect_the_same_frames(folder, Case{name.c_str(), nullptr, in, source->duration, 1}, made, source->duration);
    }
}

INSTANTIATE_TEST_SUITE_P(Placements, ProgramStreamAt25, ::testing::Range<std::size_t>(0, std::size(sound_placements)),
                         [](const auto& info) { return std::string(sound_placements[info.param].name); });

// A transport or program stream whose sound starts 0.2 s before its picture: the source is
// as long as its picture, counted from its first picture as its clips are, and its
// thumbnail (a second in) shows the picture of that second.
TEST(LeadingSound, LengthAndThumbnailCountFromTheFirstPicture) {
    fixture::TestFolder folder;
    // A program stream's own length of its picture is a guess from the few times it states
    // near its end, which may fall short of its last pictures: only the thumbnail is held.
    for (const auto& [container, length_held] : {std::pair<std::string, bool>{"ts", true}, {"mpg", false}}) {
        SCOPED_TRACE(container);
        const fs::path file = folder.path() / ("leading." + container);
        std::vector<std::string> args = tone();
        args.insert(args.end(), {"-itsoffset", "0.2", "-f", "lavfi", "-i", numbered_picture(), "-map", "1:v", "-map",
                                 "0:a", "-c:v", "libx264", "-g", "30", "-sc_threshold", "0", "-pix_fmt", "yuv420p",
                                 "-c:a", "mp2", "-fps_mode", "passthrough", file.string()});
        fixture::ffmpeg(args);
        auto source = media::probe(file, folder.path() / "data");
        ASSERT_TRUE(source) << source.error();
        // Eight seconds of picture, give or take the last frame's length.
        if (length_held) {
            EXPECT_NEAR(source->duration, seconds, 1.5 / rate);
        }
        ASSERT_TRUE(source->thumbnail);
        EXPECT_EQ(numbers_in(*source->thumbnail), std::vector<int>{rate});
    }
}

// An FLV written to a pipe states no length; its reader's guess ends before its last
// picture. The source reaches that picture, a still shows it, and the preview drawn cold
// near the end (a seek that lands past the last picture) finds its frame.
TEST(PipedFlv, LastPictureIsReachableAndThePreviewFindsItCold) {
    fixture::TestFolder folder;
    const fs::path file = folder.path() / "piped.flv";
    {
        std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-nostdin"};
        const std::vector<std::string> sound = tone();
        args.insert(args.end(), sound.begin(), sound.end());
        args.insert(args.end(), {"-f", "lavfi", "-i", numbered_picture(), "-map", "1:v", "-map", "0:a", "-c:v",
                                 "libx264", "-g", "30", "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-c:a", "aac",
                                 "-f", "flv", "pipe:1"});
        auto made = process::run(process::Command{"ffmpeg", args},
                                 {.timeout = test_support::hang_bound(std::chrono::seconds(120))});
        ASSERT_TRUE(made && made->exit.success()) << (made ? made->err : made.error().detail);
        std::ofstream(file, std::ios::binary) << made->out;
    }
    // Its pictures' source seconds: their times less the file's start (its sound's).
    auto probed = process::run(
        process::Command{"ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                     "frame=best_effort_timestamp_time:format=start_time", "-of", "json", file.string()}},
        {.timeout = test_support::hang_bound(std::chrono::seconds(60))});
    ASSERT_TRUE(probed && probed->exit.success());
    const Json frames = Json::parse(probed->out);
    const double start = std::stod(frames["format"]["start_time"].get<std::string>());
    const double last = std::stod(frames["frames"].back()["best_effort_timestamp_time"].get<std::string>()) - start;
    ASSERT_EQ(frames["frames"].size(), std::size_t(seconds * rate));

    auto source = media::probe(file, folder.path() / "data");
    ASSERT_TRUE(source) << source.error();
    EXPECT_GE(source->duration, last);
    auto still = media::frames(*source, {last});
    ASSERT_TRUE(still) << still.error().sentence;
    const std::string& url = still->front().data_url;
    const auto bytes = base64_decode(url.substr(url.find(',') + 1));
    ASSERT_TRUE(bytes);
    const fs::path jpeg = folder.path() / "last.jpg";
    std::ofstream(jpeg, std::ios::binary) << *bytes;
    EXPECT_EQ(fixture::shown_numbers(jpeg, width, height), std::vector<int>{seconds * rate - 1});

    const Json document = {
        {"sources", {{{"id", "s"}, {"path", file.string()}, {"fps", rate}, {"width", width}, {"height", height}}}},
        {"clips", {{{"sourceId", "s"}, {"in", 0}, {"out", source->duration}, {"speed", 1}}}},
        {"audioClips", Json::array()}};
    const fs::path doc = folder.path() / "piped.json";
    std::ofstream(doc) << document.dump();
    const char* build = std::getenv("QUORVELLE_BUILD_DIR");
    const fs::path tool = fs::path(build ? build : ".") / "bin" / "quorvelle-preview-frame";
    // Each in a process of its own: the first picture its decoder seeks to.
    for (const double t : {last - 0.05, last}) {
        const fs::path png = folder.path() / ("cold-" + std::to_string(t) + ".png");
        auto drawn = process::run(process::Command{tool.string(), {doc.string(), std::to_string(t), png.string()}},
                                  {.timeout = test_support::hang_bound(std::chrono::seconds(120))});
        ASSERT_TRUE(drawn && drawn->exit.success()) << "at " << t << ": " << (drawn ? drawn->err : drawn.error().detail);
        // The preview shows the timeline's frames (30 a second): at the frame the time falls
        // in, the last picture shown at most a millisecond after that frame's instant.
        const double instant = std::floor(t * rate + 1e-9) / rate;
        int want = 0;
        for (std::size_t n = 0; n < frames["frames"].size(); ++n) {
            const double at = std::stod(frames["frames"][n]["best_effort_timestamp_time"].get<std::string>()) - start;
            if (at <= instant + 0.001) want = int(n);
        }
        const auto numbers = numbers_in(png);
        EXPECT_EQ(numbers, std::vector<int>{want}) << "at " << t;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgramStreamFrames, ::testing::Range<std::size_t>(0, std::size(cases)),
                         [](const auto& info) {
                             std::string name;
                             for (const char* at = cases[info.param].name; *at; ++at) {
                                 name += std::isalnum(static_cast<unsigned char>(*at)) ? *at : '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace quorvelle::playback
