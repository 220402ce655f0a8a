// The preview shows, at every instant, the frame the export shows, for every kind of source
// the core imports: files whose container starts after 0 or before it, transport and
// program streams with several key frames and with one, an AVI with B-frames whose packets
// mostly state no presentation time. Each source frame carries its own
// number; the truth is ffmpeg's own decode of the whole file with the export's rule (at
// each instant, the last frame at most a millisecond after it, in the export's source
// seconds; before the first frame, the first frame), and the export itself (the
// ffmpeg-only path) shows the same.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "composition.h"
#include "document.h"
#include "image_files.h"
#include "media.h"
#include "media_fixture.h"
#include "numbered_frames.h"
#include "frame/geometry.h"
#include "render_paths.h"
#include "process/process.h"
#include "renderer.h"
#include "support/time_limit.h"

namespace quorvelle::playback {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr int width = 64, height = 48;
// The export's tolerance: a frame up to a millisecond after an instant is the one shown.
constexpr double tolerance = 0.001;
// What a frame that could not be drawn reads as in the tables.
constexpr int not_drawn = -3;

quorvelle::test_support::TestFolder& folder() {
    static quorvelle::test_support::TestFolder f("quorvelle-preview-sources");
    return f;
}

struct Kind {
    std::string file;
    std::vector<std::string> encoding;  // ffmpeg output options
    // Written to a pipe, as a live stream or a recorder's pipe is: no length, no index.
    bool piped = false;
    // In a container whose clock counts whole milliseconds, a clip start from which the
    // frames after the instants at 2.2 to 2.5 s are stamped exactly a millisecond after
    // them: the export shows those frames there.
    std::optional<double> stamp_edge_in{};
};

// Four seconds at 30 fps with sound, a key frame every second unless said otherwise.
const std::vector<Kind>& kinds() {
    static const std::vector<Kind> all = [] {
        const std::vector<std::string> h264{"-c:v", "libx264", "-g", "30", "-sc_threshold", "0", "-c:a", "aac"};
        const std::vector<std::string> one_key{"-c:v", "libx264", "-x264-params", "keyint=1000:scenecut=0",
                                               "-c:a", "aac"};
        const std::vector<std::string> mpeg2{"-c:v", "mpeg2video", "-bf", "2", "-sc_threshold", "1000000000",
                                             "-b:v", "2M", "-c:a", "mp2", "-f", "mpeg"};
        auto with = [](std::vector<std::string> base, const std::vector<std::string>& more) {
            base.insert(base.end(), more.begin(), more.end());
            return base;
        };
        return std::vector<Kind>{
            {"plain.mp4", h264},
            {"late.mp4", with(h264, {"-output_ts_offset", "10"})},
            {"late.mkv", with(h264, {"-output_ts_offset", "5"})},
            // Opus sound starts before 0: the container's start is negative.
            {"early.webm", {"-c:v", "libvpx", "-g", "30", "-b:v", "1M", "-c:a", "libopus"}},
            {"keys.ts", h264},
            {"one-key.ts", one_key},
            {"keys.mpg", with(mpeg2, {"-g", "30"})},
            {"one-key.mpg", with(mpeg2, {"-g", "1000"})},
            // MPEG-4 part 2 with B-frames in AVI: most packets state no presentation time,
            // and a key frame every 46 frames (the second at 1.533 s).
            {"b-frames.avi", {"-c:v", "mpeg4", "-bf", "2", "-g", "46", "-q:v", "2", "-c:a", "pcm_s16le"}},
            // Containers whose clock counts whole milliseconds: a frame's stamp is its time
            // rounded, up to half a millisecond either side of it.
            {"aac.mkv", h264, false, 0.022},
            {"piped.flv", with(h264, {"-f", "flv"}), true, 0.022},
            {"streamed.webm", {"-c:v", "libvpx", "-g", "30", "-b:v", "1M", "-c:a", "libopus", "-f", "webm"}, true, 0.046},
        };
    }();
    return all;
}

// A steady tone, or silence with a tone from 1 s on.
constexpr const char* steady_tone = "sine=frequency=440:sample_rate=48000:duration=4";
constexpr const char* tone_from_1s = "aevalsrc=if(gte(t\\,1)\\,0.5*sin(2*PI*440*t)\\,0):s=48000:d=4";

fs::path made(const Kind& kind, const std::string& sound = steady_tone, const std::string& prefix = "") {
    const fs::path path = folder().path() / (prefix + kind.file);
    if (fs::exists(path)) return path;
    std::vector<std::string> args{"-f", "lavfi", "-i",
                                  "color=c=black:s=" + std::to_string(width) + "x" + std::to_string(height) +
                                      ":r=30:d=4",
                                  "-f", "lavfi", "-i", sound, "-vf",
                                  fixture::numbered_filter(0) + ",format=yuv420p"};
    args.insert(args.end(), kind.encoding.begin(), kind.encoding.end());
    if (!kind.piped) {
        args.push_back(path.string());
        fixture::ffmpeg(args);
        return path;
    }
    process::Command command{"ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin"}};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.args.push_back("pipe:1");
    auto run = process::run(command, {.timeout = quorvelle::test_support::hang_bound(std::chrono::seconds(60))});
    EXPECT_TRUE(run && run->exit.success()) << path << ": " << (run ? run->err : run.error().detail);
    if (run) std::ofstream(path, std::ios::binary) << run->out;
    return path;
}

Json run_json(const std::vector<std::string>& args) {
    auto run = process::run(process::Command{"ffprobe", args}, {.timeout = quorvelle::test_support::hang_bound(std::chrono::seconds(60))});
    if (!run || !run->exit.success()) return Json();
    return Json::parse(run->out, nullptr, false);
}

// Where the export counts the file's seconds from, on the streams' clock: the container's
// start, except in a transport or program stream (which have no index), where it counts
// from the first picture: the same recording in an MP4 cuts the sound's lead over the
// picture away. Sound and picture count from it alike, as ffmpeg plays them together.
double export_origin(const fs::path& file) {
    const Json format = run_json({"-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "format=start_time,format_name:stream=start_time", "-of", "json", file.string()});
    double origin = std::stod(format["format"].value("start_time", "0"));
    const std::string container = format["format"].value("format_name", "");
    if (container == "mpegts" || container == "mpeg") {
        origin = std::max(origin, std::stod(format["streams"][0].value("start_time", "0")));
    }
    return origin;
}

// Every frame of the file with its source time, in the order shown; a frame without a
// time stamp (a program stream's last) follows the one before by a frame's length; times
// count from the export's origin.
struct Truth {
    std::vector<double> times;
    std::vector<int> numbers;

    // Compared in whole microseconds, as the export's timing compares them: in seconds, a
    // frame stamped exactly a millisecond after the instant may read as a hair more.
    int at(double instant) const {
        int shown = numbers.empty() ? not_drawn : numbers.front();
        const long long due = std::llround(instant * 1e6) + std::llround(tolerance * 1e6);
        for (std::size_t k = 0; k < times.size(); ++k) {
            if (std::llround(times[k] * 1e6) <= due) shown = numbers[k];
        }
        return shown;
    }
};

Truth truth_of(const fs::path& file) {
    Truth truth;
    const double origin = export_origin(file);
    const Json frames = run_json({"-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "frame=best_effort_timestamp_time", "-of", "json", file.string()});
    for (const Json& frame : frames["frames"]) {
        truth.times.push_back(frame.contains("best_effort_timestamp_time")
                                  ? std::stod(frame["best_effort_timestamp_time"].get<std::string>()) - origin
                                  : truth.times.back() + 1.0 / 30);
    }
    // Every decoded frame as a picture of its own, none repeated or dropped on the way (a
    // movie read out at a constant rate repeats its first frame when it starts late).
    const fs::path pictures = folder().path() / (file.filename().string() + "-frames");
    fs::create_directories(pictures);
    fixture::ffmpeg({"-i", file.string(), "-map", "0:v:0", "-fps_mode", "passthrough", (pictures / "%04d.png").string()});
    truth.numbers = fixture::shown_numbers(pictures / "%04d.png", width, height);
    EXPECT_EQ(truth.numbers.size(), truth.times.size()) << file;
    return truth;
}

// One clip of 3.9 s of the source from `in`.
fs::path document(const fs::path& source, double in, const std::string& name) {
    const Json project = {
        {"sources", {{{"id", "s"}, {"path", source.string()}, {"fps", 30}, {"width", width}, {"height", height}}}},
        {"clips", {{{"sourceId", "s"}, {"in", in}, {"out", in + 3.9}, {"speed", 1}}}},
        {"audioClips", Json::array()}};
    const fs::path path = folder().path() / (name + ".json");
    std::ofstream(path) << project.dump();
    return path;
}

int number_in(const fs::path& png) {
    const auto numbers = fixture::shown_numbers(png, width, height);
    return numbers.size() == 1 ? numbers.front() : not_drawn;
}

fs::path tool() {
    const char* build = std::getenv("QUORVELLE_BUILD_DIR");
    return fs::path(build ? build : ".") / "bin" / "quorvelle-preview-frame";
}

// The frame quorvelle-preview-frame draws at timeline second `t`, each in a process of its
// own (so each is the first picture its decoder seeks to). The time is written as a user
// writes a frame's time, to four decimals: 61/30 s reads 2.0333, a few microseconds short
// of the frame it names.
int tool_frame(const fs::path& doc, double t, const fs::path& png) {
    auto run = process::run(process::Command{tool().string(), {doc.string(), fmt::format("{:.4f}", t), png.string()}},
                            {.timeout = quorvelle::test_support::hang_bound(std::chrono::seconds(120))});
    EXPECT_TRUE(run && run->exit.success()) << doc << " at " << t << ": " << (run ? run->err : run.error().detail);
    if (!run || !run->exit.success()) return not_drawn;
    return number_in(png);
}

// The numbers an export of the clip (3.9 s from `in`, on the ffmpeg-only path) shows,
// one per output frame.
std::vector<int> export_numbers(const fs::path& source, double in, const std::string& name) {
    fixture::use_render_path(false);
    model::Project project = fixture::one_clip_project(source, width, height, 4.0, false);
    project.clips[0].in = in;
    project.clips[0].out = in + 3.9;
    const frame::Size canvas = frame::output_size(project.style, 180, project.sources[0], frame::Sizing::exact);
    const fs::path target = folder().path() / (name + "-export.mp4");
    auto rendered = fixture::render_now(folder(), project, "mp4", canvas.width, canvas.height, target, 30);
    fixture::reset_render_path();
    EXPECT_TRUE(rendered) << rendered.error();
    if (!rendered) return {};
    return fixture::shown_numbers(target, int(canvas.width), int(canvas.height));
}

std::string row_text(const std::vector<int>& numbers) {
    std::string text;
    for (int n : numbers) text += " " + std::to_string(n);
    return text;
}

// Timeline instants in frames of 1/30 s: the clip's start, between key frames, at a key
// frame, between key frames again and near the end, in an order that makes one decoder go
// back and forth; then 2.2 to 2.5 s, where a millisecond clock's stamps of the frames lie
// up to a millisecond after the instants.
const std::vector<int> instants{71, 16, 116, 0, 30, 66, 69, 72, 75};

// One row per kind of source, each its own test, so that the suite runs the kinds side by
// side instead of one after another.
class EveryKindOfSource : public ::testing::TestWithParam<std::size_t> {};

TEST_P(EveryKindOfSource, PreviewShowsTheExportsFrameAtEveryInstant) {
    const Kind& kind = kinds()[GetParam()];
    const fs::path source = made(kind);
    const Truth truth = truth_of(source);
    // A clip from the source's start (instants on its frames' own times, for most
    // kinds), one from 10 ms in (instants between them) and one from 30 ms in (past
    // the little lead the sound of most kinds has over the picture: instants on key
    // frames); on a millisecond clock, one whose instants lie a millisecond before stamps.
    std::vector<double> ins{0.0, 0.01, 0.03};
    if (kind.stamp_edge_in) ins.push_back(*kind.stamp_edge_in);
    for (double in : ins) {
        SCOPED_TRACE(kind.file + " from " + std::to_string(in) + " s");
        const std::string name = kind.file + "-from-" + std::to_string(std::lround(in * 1000)) + "ms";
        const fs::path doc = document(source, in, name);
        std::ifstream text_file(doc);
        const std::string text((std::istreambuf_iterator<char>(text_file)), std::istreambuf_iterator<char>());
        auto read = read_document(text);
        ASSERT_TRUE(read) << read.error();
        LibavCatalog catalog;
        auto composition = compose(*read, catalog);
        ASSERT_TRUE(composition) << composition.error();
        // One renderer for all instants, as the live player draws them.
        FrameRenderer live(*composition, {}, 2);
        std::vector<int> want, drawn, tool_drawn;
        for (int n : instants) {
            const double t = n / 30.0;
            want.push_back(truth.at(in + t));
            const fs::path png = folder().path() / (name + "-" + std::to_string(n) + ".png");
            auto picture = live.frame_at(t);
            EXPECT_TRUE(picture) << "at " << t << ": " << picture.error();
            drawn.push_back(picture && write_png(png, **picture) ? number_in(png) : not_drawn);
            tool_drawn.push_back(tool_frame(doc, t, png));
        }
        // The export of the same clip, frame n at instant n / 30.
        const std::vector<int> exported = export_numbers(source, in, name);
        std::vector<int> export_drawn;
        for (int n : instants) {
            export_drawn.push_back(static_cast<std::size_t>(n) < exported.size() ? exported[n] : not_drawn);
        }
        EXPECT_EQ(export_drawn, want) << "export:" << row_text(export_drawn) << " want" << row_text(want);
        EXPECT_EQ(drawn, want) << "renderer:" << row_text(drawn) << " want" << row_text(want);
        EXPECT_EQ(tool_drawn, want) << "tool:" << row_text(tool_drawn) << " want" << row_text(want);
        std::cout << "[ table ] " << kind.file << " in " << in << " s at frames" << row_text(instants)
                  << ": want" << row_text(want) << "; export" << row_text(export_drawn) << "; renderer"
                  << row_text(drawn) << "; tool" << row_text(tool_drawn) << "\n";
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, EveryKindOfSource, ::testing::Range<std::size_t>(0, kinds().size()),
                         [](const auto& info) {
                             std::string name = kinds()[info.param].file;
                             for (char& c : name) {
                                 if (c == '.' || c == '-') c = '_';
                             }
                             return name;
                         });

// A 24 fps file, a clip [2.62, 2.8] at 0.1x after one of 1.76 s, exported at 30 fps: output
// frame 104 (3.466667 s) falls at source 2.790667 s, which with the millisecond allowance is
// exactly picture 67's time (67/24 s, a stamp that is no whole microsecond). The export and
// the preview keep one rule for such a tie, and show the same picture at every instant.
TEST(PreviewSources, AnInstantThatMeetsAPictureExactlyShowsItInTheExportAndThePreview) {
    constexpr int fps = 30, tie = 104, rate = 24;
    constexpr double in = 2.62, out = 2.8, speed = 0.1, start = 1.76;
    const fs::path source = folder().path() / "tie-24fps.mp4";
    fixture::ffmpeg({"-f", "lavfi", "-i",
                     "color=c=black:s=" + std::to_string(width) + "x" + std::to_string(height) + ":r=24:d=4", "-vf",
                     fixture::numbered_filter(0) + ",format=yuv420p", "-c:v", "libx264", "-preset", "ultrafast",
                     source.string()});

    model::Project project = fixture::one_clip_project(source, width, height, 4.0, false);
    project.sources[0].fps = rate;
    project.clips[0].in = 0;
    project.clips[0].out = start;
    project.clips.push_back(project.clips[0]);
    project.clips[1].id = "tie";
    project.clips[1].in = in;
    project.clips[1].out = out;
    project.clips[1].speed = speed;
    fixture::use_render_path(false);
    const frame::Size canvas = frame::output_size(project.style, 180, project.sources[0], frame::Sizing::exact);
    const fs::path target = folder().path() / "tie-export.mp4";
    auto rendered = fixture::render_now(folder(), project, "mp4", canvas.width, canvas.height, target, fps);
    fixture::reset_render_path();
    ASSERT_TRUE(rendered) << rendered.error();
    const std::vector<int> exported = fixture::shown_numbers(target, int(canvas.width), int(canvas.height));

    const Json document = {
        {"sources", {{{"id", "s"}, {"path", source.string()}, {"fps", rate}, {"width", width}, {"height", height}}}},
        {"clips",
         {{{"sourceId", "s"}, {"in", 0}, {"out", start}, {"speed", 1}},
          {{"sourceId", "s"}, {"in", in}, {"out", out}, {"speed", speed}}}},
        {"audioClips", Json::array()}};
    auto read = read_document(document.dump());
    ASSERT_TRUE(read) << read.error();
    LibavCatalog catalog;
    auto composition = compose(*read, catalog);
    ASSERT_TRUE(composition) << composition.error();
    FrameRenderer live(*composition, {}, 2);
    ASSERT_GT(exported.size(), static_cast<std::size_t>(tie)) << row_text(exported);
    std::vector<int> previewed;
    for (int k = 0; k < static_cast<int>(exported.size()); ++k) {
        auto picture = live.frame_at(double(k) / fps);
        EXPECT_TRUE(picture) << "at frame " << k << ": " << picture.error();
        const fs::path png = folder().path() / ("tie-" + std::to_string(k) + ".png");
        previewed.push_back(picture && write_png(png, **picture) ? number_in(png) : not_drawn);
    }
    EXPECT_EQ(exported, previewed) << "export:" << row_text(exported) << "\npreview:" << row_text(previewed);
    EXPECT_EQ(exported[tie], 67) << row_text(exported);
    std::cout << "[ tie ] export" << row_text(exported) << "; preview" << row_text(previewed) << "\n";
}

TEST(PreviewSources, APictureThatCannotBeDecodedFromItsKeyFrameIsReportedNotReplaced) {
    // The transport stream's key frame at 1 s has its picture's data zeroed: from it up to
    // the next key frame (2 s) nothing decodes. A later picture must not stand in for
    // those instants; the instants around them show their own frames.
    const fs::path intact = made(kinds()[4]);
    ASSERT_EQ(intact.filename(), "keys.ts");
    const Json packets = run_json({"-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "packet=pts_time,pos,flags:stream=start_time", "-of", "json", intact.string()});
    const double first = std::stod(packets["streams"][0].value("start_time", "0"));
    std::string bytes;
    {
        std::ifstream in(intact, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool zeroed = false;
    for (const Json& packet : packets["packets"]) {
        if (packet.value("flags", "").find('K') == std::string::npos) continue;
        if (std::abs(std::stod(packet.value("pts_time", "0")) - first - 1.0) > 0.001) continue;
        // The picture's slice starts in the packet's first 188-byte piece of the stream.
        const std::size_t at = std::stoul(packet.value("pos", "0"));
        const std::size_t slice = bytes.find(std::string("\x00\x00\x01\x65", 4), at);
        ASSERT_LT(slice + 4, at + 188);
        std::fill(bytes.begin() + static_cast<long>(slice + 4), bytes.begin() + static_cast<long>(at + 188), '\0');
        zeroed = true;
    }
    ASSERT_TRUE(zeroed);
    const fs::path broken = folder().path() / "broken-key.ts";
    std::ofstream(broken, std::ios::binary) << bytes;

    auto read = read_document(Json{{"sources", {{{"id", "s"}, {"path", broken.string()}, {"fps", 30},
                                                 {"width", width}, {"height", height}}}},
                                   {"clips", {{{"sourceId", "s"}, {"in", 0}, {"out", 3.9}, {"speed", 1}}}},
                                   {"audioClips", Json::array()}}
                                  .dump());
    ASSERT_TRUE(read) << read.error();
    LibavCatalog catalog;
    auto composition = compose(*read, catalog);
    ASSERT_TRUE(composition) << composition.error();
    FrameRenderer renderer(*composition, {}, 2);
    struct Instant {
        int frame;
        bool decodes;
    };
    // Each failing instant is reached by a seek (first, and back from a later one), as a
    // user's scrub reaches it; read on from before the damage, the decoder gives what it
    // makes of the pictures after it, as ffmpeg's own decode does.
    for (const Instant instant : {Instant{45, false}, Instant{16, true}, Instant{66, true}, Instant{36, false}}) {
        const double t = instant.frame / 30.0;
        auto picture = renderer.frame_at(t);
        if (!instant.decodes) {
            ASSERT_FALSE(picture) << "frame " << instant.frame << " drawn from a picture that did not decode";
            EXPECT_EQ(picture.error(), fmt::format("A video frame could not be decoded at {:.3f} s.", t));
            continue;
        }
        ASSERT_TRUE(picture) << picture.error();
        const fs::path png = folder().path() / ("broken-" + std::to_string(instant.frame) + ".png");
        ASSERT_TRUE(write_png(png, **picture));
        EXPECT_EQ(number_in(png), instant.frame);
    }
}

// The first sample of a mono or interleaved stereo signal (`channels` values a sample)
// louder than half the tone's height, in samples; -1 for none.
long onset(const float* samples, std::size_t count, int channels) {
    for (std::size_t i = 0; i < count; i += static_cast<std::size_t>(channels)) {
        if (std::abs(samples[i]) > 0.25f) return static_cast<long>(i) / channels;
    }
    return -1;
}

// Where ffmpeg's own decode of the file's sound has the tone start, in seconds from the
// export's origin (where the pictures count from, so the tone stands against the picture
// as ffmpeg plays the file): the time of its first decoded sample (after what the decoder
// skips, such as Opus's pre-skip) plus the onset among the decoded samples.
double decoded_onset(const fs::path& file) {
    const double origin = export_origin(file);
    const Json first = run_json({"-v", "error", "-select_streams", "a:0", "-read_intervals", "%+1", "-show_entries",
                                 "frame=best_effort_timestamp_time", "-of", "json", file.string()});
    const Json frames = first.is_object() ? first.value("frames", Json::array()) : Json::array();
    EXPECT_FALSE(frames.empty()) << file << ": no sound decoded";
    if (frames.empty()) return NAN;
    const double start = std::stod(frames[0].value("best_effort_timestamp_time", "0"));
    auto run = process::run(process::Command{"ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-i",
                                                        file.string(), "-map", "0:a:0", "-ac", "1", "-ar", "48000",
                                                        "-f", "f32le", "pipe:1"}},
                            {.timeout = quorvelle::test_support::hang_bound(std::chrono::seconds(120))});
    EXPECT_TRUE(run && run->exit.success()) << file;
    if (!run) return NAN;
    const long at = onset(reinterpret_cast<const float*>(run->out.data()), run->out.size() / sizeof(float), 1);
    return at < 0 ? NAN : start - origin + static_cast<double>(at) / 48000;
}

TEST(PreviewSources, SoundOfEveryKindStartsWhereFfmpegDecodesIt) {
    for (const Kind& kind : kinds()) {
        if (kind.file.find("one-key") != std::string::npos) continue;  // the same sound as its sibling
        const fs::path source = made(kind, tone_from_1s, "tone-");
        const double truth = decoded_onset(source);
        ASSERT_TRUE(std::isfinite(truth)) << kind.file;
        // A sound from the source's start, and one cut in at an odd time (read from a seek).
        for (double in : {0.0, 0.77}) {
            SCOPED_TRACE(kind.file + " from " + std::to_string(in) + " s");
            const Json project = {
                {"sources",
                 {{{"id", "s"}, {"path", source.string()}, {"fps", 30}, {"width", width}, {"height", height}}}},
                {"clips", {{{"sourceId", "s"}, {"in", 0}, {"out", 3}, {"speed", 1}}}},
                {"audioClips", {{{"sourceId", "s"}, {"start", 0}, {"in", in}, {"out", 3}, {"speed", 1}, {"volume", 1}}}}};
            auto read = read_document(project.dump());
            ASSERT_TRUE(read) << read.error();
            LibavCatalog catalog;
            auto composition = compose(*read, catalog);
            ASSERT_TRUE(composition) << composition.error();
            auto mixed = mix_sound(*composition, 0, 2.5);
            ASSERT_TRUE(mixed) << mixed.error();
            const long at = onset(mixed->data(), mixed->size(), 2);
            ASSERT_GE(at, 0) << "the tone never sounds";
            const double heard = static_cast<double>(at) / 48000;
            // Within a millisecond, and half of one more: a WebM's clock counts whole
            // milliseconds, and sound read from a seek starts at its packet's rounded time.
            EXPECT_NEAR(heard, truth - in, 0.0015);
            std::cout << "[ sound ] " << kind.file << " from " << in << " s: tone at " << heard << " s, ffmpeg "
                      << truth - in << " s\n";
        }
    }
}

// Short bursts of a 1 kHz tone centred on 1.0, 1.37 and 1.81 s of the source.
constexpr const char* bursts =
    "aevalsrc=0.8*sin(2*PI*1000*t)*(exp(-pow((t-1)/0.01\\,2))+exp(-pow((t-1.37)/0.01\\,2))"
    "+exp(-pow((t-1.81)/0.01\\,2))):s=48000:d=4";

// The centre of the sound's energy within `reach` seconds of `around`, in seconds of the
// interleaved stereo `samples` (`channels` values a sample, 48 kHz).
double energy_centre(const float* samples, std::size_t count, int channels, double around, double reach) {
    const auto frames = static_cast<long>(count / static_cast<std::size_t>(channels));
    const long first = std::max(0L, std::lround((around - reach) * 48000));
    const long last = std::min(frames, std::lround((around + reach) * 48000));
    double weight = 0, moment = 0;
    for (long i = first; i < last; ++i) {
        const double v = samples[static_cast<std::size_t>(i * channels)];
        weight += v * v;
        moment += v * v * static_cast<double>(i);
    }
    return weight > 0 ? moment / weight / 48000 : NAN;
}

TEST(PreviewSources, StretchedSoundIsHeardWhereItsPictureIs) {
    // A clip from an odd point of the source at each speed, its sound clip alongside: a
    // burst of the source sounds when the picture shows the burst's source time, in one mix
    // of the whole clip and in the pieces the live player mixes as it plays.
    const fs::path source = made(kinds()[0], bursts, "bursts-");
    std::vector<float> decoded;
    {
        auto run = process::run(process::Command{"ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-i",
                                                            source.string(), "-map", "0:a:0", "-ac", "1", "-ar",
                                                            "48000", "-f", "f32le", "pipe:1"}},
                                {.timeout = quorvelle::test_support::hang_bound(std::chrono::seconds(120))});
        ASSERT_TRUE(run && run->exit.success()) << source;
        decoded.assign(reinterpret_cast<const float*>(run->out.data()),
                       reinterpret_cast<const float*>(run->out.data()) + run->out.size() / sizeof(float));
    }
    // The bursts' centres as ffmpeg plays the source at its own speed (an MP4's sound and
    // picture both count from 0).
    std::vector<double> centres;
    for (double at : {1.0, 1.37, 1.81}) centres.push_back(energy_centre(decoded.data(), decoded.size(), 1, at, 0.1));
    constexpr double in = 0.813, out = 2.0;
    for (double speed : {0.25, 0.5, 2.0}) {
        const double length = (out - in) / speed;
        const Json project = {
            {"sources", {{{"id", "s"}, {"path", source.string()}, {"fps", 30}, {"width", width}, {"height", height}}}},
            {"clips", {{{"sourceId", "s"}, {"in", in}, {"out", out}, {"speed", speed}}}},
            {"audioClips",
             {{{"sourceId", "s"}, {"start", 0}, {"in", in}, {"out", out}, {"speed", speed}, {"volume", 1}}}}};
        auto read = read_document(project.dump());
        ASSERT_TRUE(read) << read.error();
        LibavCatalog catalog;
        auto composition = compose(*read, catalog);
        ASSERT_TRUE(composition) << composition.error();
        auto whole = mix_sound(*composition, 0, length);
        ASSERT_TRUE(whole) << whole.error();
        std::vector<float> pieces;
        for (double from = 0; from < length; from += 0.25) {
            auto piece = mix_sound(*composition, from, std::min(from + 0.25, length));
            ASSERT_TRUE(piece) << piece.error();
            pieces.insert(pieces.end(), piece->begin(), piece->end());
        }
        for (const auto& [mix, how] : {std::pair{&*whole, "whole"}, std::pair{&pieces, "in pieces"}}) {
            for (double centre : centres) {
                const double shown = (centre - in) / speed;  // where the picture shows it
                const double heard = energy_centre(mix->data(), mix->size(), 2, shown, 0.08 / std::min(speed, 1.0));
                EXPECT_NEAR(heard, shown, 0.006) << "speed " << speed << ", " << how << ", burst at " << centre;
                std::cout << "[ stretch ] speed " << speed << " " << how << ": burst at " << centre
                          << " s heard " << (heard - shown) * 1000 << " ms from its picture\n";
            }
        }
    }
}

}  // namespace
}  // namespace quorvelle::playback
