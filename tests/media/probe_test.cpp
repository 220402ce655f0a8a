#include "media/probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

#include "analysis/frames_cache.h"
#include "media/fixtures.h"
#include "media/probe_output.h"
#include "media/source.h"
#include "media/test_folder.h"
#include "media/thumbnails.h"
#include "process/process.h"
#include "support/time_limit.h"

using namespace quorvelle;
namespace fs = std::filesystem;
using test_support::make_media;

namespace {

std::string probe_json(const std::string& streams, const std::string& format = R"({"duration":"12.0"})") {
    return R"({"streams":)" + streams + R"(,"format":)" + format + "}";
}

}  // namespace

TEST(MediaProbe, ReadsProbeOutputByTheRules) {
    const std::string video = R"({"codec_type":"video","width":1920,"height":1080,"avg_frame_rate":"30000/1001","duration":"12.5","start_time":"0.000000"})";
    const std::string audio = R"({"codec_type":"audio"})";
    struct Case { std::string output; std::string error; double duration = 0; double fps = 0; std::uint32_t width = 0; bool audio_only = false; };
    const Case cases[] = {
        {probe_json("[" + video + "," + audio + "]"), "", 12.0, 30000.0 / 1001.0, 1920, false},
        // Container duration N/A: the video stream's.
        {probe_json("[" + video + "]", R"({"duration":"N/A"})"), "", 12.5, 30000.0 / 1001.0, 1920, false},
        // A cover picture is not the video stream.
        {probe_json(R"([{"codec_type":"video","width":600,"height":600,"disposition":{"attached_pic":1}},)" + audio + "]"), "", 12.0, 30, 1, true},
        {probe_json(R"([{"codec_type":"video","width":640,"height":480,"avg_frame_rate":"0/0"}])"), "", 12.0, 30, 640, false},
        {probe_json(R"([{"codec_type":"video","width":640,"height":480,"avg_frame_rate":"25"}])"), "", 12.0, 30, 640, false},
        {probe_json(R"([{"codec_type":"video","width":16384,"height":480}])", R"({"duration":86400})"), "", 86400, 30, 16384, false},
        {probe_json(R"([{"codec_type":"video","width":16385,"height":480}])"), "Video dimensions or duration are unsupported"},
        {probe_json("[" + video + "]", R"({"duration":"86400.001"})"), "Video dimensions or duration are unsupported"},
        {probe_json("[" + video + "]", R"({"duration":"inf"})"), "Video dimensions or duration are unsupported"},
        {probe_json("[" + audio + "]", R"({})"), "Video duration is unavailable"},
        {probe_json(R"([{"codec_type":"subtitle"}])"), "Choose a video or audio file"},
        {R"({"format":{}})", "Media has no streams"},
        // A video is as long as its picture: a sound that outlasts it and timestamps that
        // start late are not counted; a picture that starts late counts from the file's start.
        {probe_json(R"([{"codec_type":"video","width":64,"height":64,"duration":"8.0","start_time":"0"},)" + audio + "]",
                    R"({"duration":"9.2","start_time":"0"})"), "", 8.0, 30, 64, false},
        {probe_json(R"([{"codec_type":"video","width":64,"height":64,"duration":"8.0","start_time":"3.0"}])",
                    R"({"duration":"11.0","start_time":"3.0"})"), "", 8.0, 30, 64, false},
        {probe_json(R"([{"codec_type":"video","width":64,"height":64,"duration":"8.0","start_time":"0.5"},)" + audio + "]",
                    R"({"duration":"9.0","start_time":"0"})"), "", 8.5, 30, 64, false},
        // A transport or program stream counts from its first picture, 0.2 s after its
        // sound starts: as long as its picture, or as the container past that picture.
        {probe_json(R"([{"codec_type":"video","width":64,"height":64,"duration":"6.0","start_time":"1.6"},)" + audio + "]",
                    R"({"duration":"6.2","start_time":"1.4","format_name":"mpegts"})"), "", 6.0, 30, 64, false},
        {probe_json(R"([{"codec_type":"video","width":64,"height":64,"start_time":"0.7"},)" + audio + "]",
                    R"({"duration":"6.25","start_time":"0.5","format_name":"mpeg"})"), "", 6.05, 30, 64, false},
        // An FLV whose picture states no length keeps the reader's guess without a measure.
        {probe_json(R"([{"codec_type":"video","width":64,"height":64,"start_time":"0.067"},)" + audio + "]",
                    R"({"duration":"5.967","start_time":"0.046","format_name":"flv"})"), "", 5.967, 30, 64, false},
    };
    for (const auto& c : cases) {
        auto metadata = media::metadata_from_probe_output(c.output);
        if (!c.error.empty()) {
            ASSERT_FALSE(metadata) << c.output;
            EXPECT_EQ(metadata.error(), c.error) << c.output;
            continue;
        }
        ASSERT_TRUE(metadata) << c.output << ": " << metadata.error();
        EXPECT_NEAR(metadata->duration, c.duration, 1e-9) << c.output;
        EXPECT_DOUBLE_EQ(metadata->fps, c.fps) << c.output;
        EXPECT_EQ(metadata->width, c.width) << c.output;
        EXPECT_EQ(metadata->audio_only, c.audio_only) << c.output;
    }
    EXPECT_FALSE(media::metadata_from_probe_output("not json"));
}

// A Matroska or WebM file written as a stream states no length: it is as long as the
// measure of where its data ends says. Other files that state none stay refused, and a
// stated length is never measured.
TEST(MediaProbe, TakesTheLengthOfAStreamedMatroskaFileFromWhereItsDataEnds) {
    const std::string video = R"({"codec_type":"video","width":640,"height":360})";
    const std::string audio = R"({"codec_type":"audio"})";
    const std::string streamed = R"({"format_name":"matroska,webm","start_time":"0.000000"})";
    struct Case {
        const char* what;
        std::string output;
        std::optional<double> end;  // what the measure answers
        double duration;            // 0: refused
        std::string error;
        int measured;               // -1: not measured; else the audio_only it was asked with
    };
    const Case cases[] = {
        {"streamed WebM", probe_json("[" + video + "," + audio + "]", streamed), 4.007, 4.007, "", 0},
        {"streamed sound", probe_json("[" + audio + "]", streamed), 61.5, 61.5, "", 1},
        {"data end not found", probe_json("[" + video + "]", streamed), std::nullopt, 0, "Video duration is unavailable", 0},
        {"data past a day", probe_json("[" + video + "]", streamed), 86400.5, 0, "Video dimensions or duration are unsupported", 0},
        {"a still picture", probe_json("[" + video + "]", R"({"format_name":"png_pipe"})"), 4.0, 0,
         "Video duration is unavailable", -1},
        {"a stated length", probe_json("[" + video + "]", R"({"format_name":"matroska,webm","duration":"12.0"})"), 4.0,
         12.0, "", -1},
        // An FLV written to a pipe: its reader guesses the length from its last tag's
        // decoding time, short of where its last picture ends.
        {"piped FLV", probe_json("[" + video + "," + audio + "]", R"({"format_name":"flv","duration":"5.967"})"), 6.021,
         6.021, "", 0},
        {"piped FLV measured short of its guess", probe_json("[" + video + "]", R"({"format_name":"flv","duration":"5.967"})"),
         5.9, 5.967, "", 0},
    };
    for (const auto& c : cases) {
        int asked = -1;
        auto metadata = media::metadata_from_probe_output(c.output, [&](bool audio_only) {
            asked = audio_only ? 1 : 0;
            return c.end;
        });
        EXPECT_EQ(asked, c.measured) << c.what;
        if (!c.error.empty()) {
            ASSERT_FALSE(metadata) << c.what;
            EXPECT_EQ(metadata.error(), c.error) << c.what;
            continue;
        }
        ASSERT_TRUE(metadata) << c.what << ": " << metadata.error();
        EXPECT_EQ(metadata->duration, c.duration) << c.what;
        EXPECT_EQ(metadata->container_duration, c.duration) << c.what;
    }
    // Without a measure, as before.
    EXPECT_EQ(media::metadata_from_probe_output(probe_json("[" + video + "]", streamed)).error(),
              "Video duration is unavailable");
}

// A WebM written to a pipe, as a browser's recorder writes it, imports with the length of
// its data; probed again, the file is not measured again.
TEST(MediaProbe, ImportsAWebmWrittenAsAStream) {
    test_support::ProcessStateGuard process_state;
    test_support::TestFolder folder;
    const auto file = folder.path() / "live.webm";
    auto run = process::run(
        process::Command{"/usr/bin/ffmpeg",
                         {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=3", "-f", "lavfi",
                          "-i", "sine=duration=3", "-c:v", "libvpx", "-deadline", "realtime", "-c:a", "libopus", "-f",
                          "webm", "pipe:1"}},
        process::RunOptions{.timeout = quorvelle::test_support::hang_bound(std::chrono::seconds(60))});
    ASSERT_TRUE(run && run->exit.success());
    std::ofstream(file, std::ios::binary) << run->out;
    auto stated = process::run(process::Command{"/usr/bin/ffprobe", {"-v", "error", "-show_entries", "format=duration",
                                                                     "-of", "json", file.string()}});
    ASSERT_TRUE(stated);
    EXPECT_EQ(stated->out.find("duration"), std::string::npos) << "the file states no length: " << stated->out;

    const auto runs = folder.path() / "runs.txt";
    ::setenv("QUORVELLE_FFPROBE",
             test_support::stub_tool(folder.path() / "ffprobe", "echo run >> '" + runs.string() + "'; exec /usr/bin/ffprobe \"$@\"")
                 .c_str(), 1);
    auto source = media::probe(file, folder.path() / "data");
    ASSERT_TRUE(source) << source.error();
    EXPECT_EQ(source->kind, model::MediaKind::video);
    EXPECT_NEAR(source->duration, 3.0, 0.04);
    EXPECT_TRUE(source->thumbnail);
    const std::string counted = test_support::read_text(runs);
    const auto before = std::count(counted.begin(), counted.end(), '\n');
    auto again = media::probe_metadata(file);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->duration, source->duration);
    const std::string recounted = test_support::read_text(runs);
    EXPECT_EQ(std::count(recounted.begin(), recounted.end(), '\n'), before);
}

TEST(MediaProbe, ParsesDecimalTextLikeTheProbeReader) {
    EXPECT_EQ(media::parse_decimal("12.5"), 12.5);
    EXPECT_EQ(media::parse_decimal("-1e3"), -1000.0);
    EXPECT_EQ(media::parse_decimal("+2"), 2.0);
    EXPECT_TRUE(std::isinf(*media::parse_decimal("Infinity")));
    EXPECT_TRUE(std::isnan(*media::parse_decimal("NaN")));
    for (const char* bad : {"N/A", "", " 1", "1 ", "0x10", "--1", "1/2"}) EXPECT_FALSE(media::parse_decimal(bad)) << bad;
}

TEST(MediaProbe, ProbesAClipAndMakesItsSourceWithAThumbnail) {
    test_support::TestFolder folder;
    auto clip = test_support::make_clip(folder.path() / "take one.mp4");
    fs::create_symlink(clip, folder.path() / "link.mp4");
    auto data = folder.path() / "data";

    auto source = media::probe(folder.path() / "link.mp4", data);
    ASSERT_TRUE(source) << source.error();
    EXPECT_EQ(source->id.size(), 36u);
    EXPECT_EQ(source->name, "take one.mp4");  // the link's target
    EXPECT_EQ(source->path, fs::canonical(clip).string());
    EXPECT_EQ(source->kind, model::MediaKind::video);
    EXPECT_NEAR(source->duration, 2.0, 0.1);
    EXPECT_EQ(source->width, 320u);
    EXPECT_EQ(source->height, 240u);
    EXPECT_DOUBLE_EQ(source->fps, 30.0);
    EXPECT_TRUE(source->has_audio);
    EXPECT_FALSE(source->recording);
    EXPECT_TRUE(source->cursor->empty());
    ASSERT_TRUE(source->thumbnail);
    EXPECT_EQ(fs::path(*source->thumbnail), data / "thumbnails" / (source->id + ".jpg"));
    EXPECT_EQ(test_support::jpeg_size(test_support::read_text(*source->thumbnail)), std::make_pair(640, 480));
}

// Every picture size the import takes has a thumbnail: 640 wide as a rule, and one so
// tall that 640 wide would pass 4096 high (more than a JPEG holds for a 1-pixel-wide
// source) is 4096 high at most instead, at least 2 pixels on either side.
TEST(MediaProbe, MakesAThumbnailOfEveryPictureSizeTheImportTakes) {
    test_support::TestFolder folder;
    struct SizeCase {
        int width, height;
        std::pair<int, int> thumbnail;
    };
    const SizeCase cases[] = {
        {1, 360, {10, 3600}}, {360, 1, {640, 2}}, {1, 2, {640, 1280}}, {3, 5, {640, 1066}}, {161, 91, {640, 362}},
    };
    for (const auto& c : cases) {
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        SCOPED_TRACE(size);
        // In RGB, which keeps a side of 1 (4:2:0 would need even sides).
        const auto file = make_media(folder.path() / ("size-" + size + ".mkv"),
                                     {"-f", "lavfi", "-i", "color=c=red:s=2x2:r=10:d=1,format=rgb24,scale=" +
                                                               std::to_string(c.width) + ":" + std::to_string(c.height),
                                      "-c:v", "ffv1"});
        auto source = media::probe(file, folder.path() / "data");
        ASSERT_TRUE(source) << source.error();
        EXPECT_EQ(source->width, unsigned(c.width));
        EXPECT_EQ(source->height, unsigned(c.height));
        ASSERT_TRUE(source->thumbnail);
        EXPECT_EQ(test_support::jpeg_size(test_support::read_text(*source->thumbnail)), c.thumbnail);
    }
}

TEST(MediaProbe, StoresTheStreamsOwnSizeOfAPictureRecordedOnItsSide) {
    // A phone-style take: coded landscape, shown upright through the container's display
    // matrix, through the stream's own orientation message, or not at all. The source
    // keeps the stream's own size and knows the turn; its thumbnail is upright.
    test_support::TestFolder folder;
    auto coded = make_media(folder.path() / "coded.mp4", {"-f", "lavfi", "-i", "testsrc=size=320x180:rate=30:duration=1",
                                                          "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    struct Case {
        const char* name;
        std::vector<std::string> copy;  // how the coded take is rewrapped
        bool quarter_turned;
    };
    const Case cases[] = {
        {"plain.mp4", {}, false},
        {"matrix.mp4", {"-metadata:s:v", "rotate=90"}, true},
        {"upside-down.mp4", {"-metadata:s:v", "rotate=180"}, false},
        {"message.mp4", {"-bsf:v", "h264_metadata=display_orientation=insert:rotate=270"}, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"-i", coded.string(), "-c", "copy"};
        args.insert(args.end(), c.copy.begin(), c.copy.end());
        auto file = make_media(folder.path() / c.name, args);
        auto metadata = media::probe_metadata(file);
        ASSERT_TRUE(metadata) << c.name << ": " << metadata.error();
        EXPECT_EQ(metadata->quarter_turned, c.quarter_turned) << c.name;
        auto source = media::probe(file, folder.path() / "data");
        ASSERT_TRUE(source) << c.name << ": " << source.error();
        EXPECT_EQ(source->width, 320u) << c.name;
        EXPECT_EQ(source->height, 180u) << c.name;
        ASSERT_TRUE(source->thumbnail) << c.name;
        EXPECT_EQ(test_support::jpeg_size(test_support::read_text(*source->thumbnail)),
                  c.quarter_turned ? std::make_pair(640, 1138) : std::make_pair(640, 360))
            << c.name;
    }

    // The same rules on probe output: the matrix's rotation, the old tag, a quarter turn
    // the other way; a frame's size wins over the stream header's.
    struct Json {
        std::string output;
        std::uint32_t width, height;
        int turns;
        std::string color_space = "";
    };
    const Json answers[] = {
        {R"({"streams":[{"width":1920,"height":1080,"side_data_list":[{"rotation":-90}]}]})", 1080, 1920, 1},
        {R"({"streams":[{"width":1920,"height":1080,"color_space":"smpte170m","tags":{"rotate":"270"}}]})", 1080, 1920,
         3, "smpte170m"},
        {R"({"streams":[{"width":1920,"height":1080,"side_data_list":[{"rotation":180}]}]})", 1920, 1080, 2},
        {R"({"streams":[{"width":1920,"height":1080,"side_data_list":[{"rotation":45}]}]})", 1920, 1080, 0},
        {R"({"streams":[{"width":1280,"height":720}],"frames":[{"width":1920,"height":1080,"side_data_list":[{"rotation":90}]}]})",
         1080, 1920, 3},
    };
    for (const Json& answer : answers) {
        auto size = media::display_size_from_probe_output(answer.output);
        ASSERT_TRUE(size) << answer.output;
        EXPECT_EQ(std::make_pair(size->width, size->height), std::make_pair(answer.width, answer.height))
            << answer.output;
        EXPECT_EQ(size->clockwise_turns, answer.turns) << answer.output;
        EXPECT_EQ(size->color_space, answer.color_space) << answer.output;
    }
    EXPECT_FALSE(media::display_size_from_probe_output(R"({"streams":[]})"));
    auto turned = media::metadata_from_probe_output(
        probe_json(R"([{"codec_type":"video","width":1920,"height":1080,"side_data_list":[{"rotation":-90}]}])"));
    ASSERT_TRUE(turned) << turned.error();
    EXPECT_EQ(turned->width, 1920u);
    EXPECT_EQ(turned->height, 1080u);
    EXPECT_TRUE(turned->quarter_turned);
}

TEST(MediaProbe, AudioWithACoverPictureIsAnAudioSource) {
    test_support::TestFolder folder;
    auto cover = make_media(folder.path() / "cover.png", {"-f", "lavfi", "-i", "testsrc=size=64x64", "-frames:v", "1"});
    auto song = make_media(folder.path() / "song.mp3", {"-f", "lavfi", "-i", "sine=duration=1", "-i", cover.string(), "-map", "0",
                                                        "-map", "1", "-c:a", "libmp3lame", "-c:v", "png", "-disposition:v",
                                                        "attached_pic"});
    auto source = media::probe(song, folder.path() / "data");
    ASSERT_TRUE(source) << source.error();
    EXPECT_EQ(source->kind, model::MediaKind::audio);
    EXPECT_EQ(source->width, 1u);
    EXPECT_EQ(source->height, 1u);
    EXPECT_EQ(source->fps, 30.0);
    EXPECT_TRUE(source->has_audio);
}

TEST(MediaProbe, ReportsEachFailureInOneSentence) {
    test_support::ProcessStateGuard process_state;
    test_support::TestFolder folder;
    std::ofstream(folder.path() / "notes.txt") << "not a movie";
    auto metadata = media::probe_metadata(folder.path() / "missing.mp4");
    EXPECT_EQ(metadata.error(),
              "Cannot open media \"" + (folder.path() / "missing.mp4").string() +
                  "\": No such file or directory (os error 2)");
    EXPECT_EQ(media::probe_metadata(folder.path()).error(),
              "Choose a media file: \"" + folder.path().string() + "\" is a folder");
    EXPECT_EQ(media::probe_metadata("/dev/null").error(), "Choose a media file: \"/dev/null\" is not a regular file");
    auto text = media::probe_metadata(folder.path() / "notes.txt");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "Cannot read this media \"" + (folder.path() / "notes.txt").string() + "\"; choose a video or audio file (a project file opens with project.open): "
                            "Invalid data found when processing input");

    ::setenv("QUORVELLE_FFPROBE", "/nonexistent/ffprobe", 1);
    EXPECT_EQ(media::probe_metadata(folder.path() / "notes.txt").error(),
              "FFprobe is unavailable: No such file or directory (os error 2)");

    // A probe held past its limit is the busy machine's trouble, and says so.
    ::setenv("QUORVELLE_TEST_PROBE_SECONDS", "1.5", 1);
    ::setenv("QUORVELLE_FFPROBE", test_support::stub_tool(folder.path() / "held" / "ffprobe", "exec sleep 600").c_str(), 1);
    EXPECT_EQ(media::probe_metadata(folder.path() / "notes.txt").error(),
              "\"" + (folder.path() / "notes.txt").string() +
                  "\" took longer than 1.5 s to measure; the machine is busy — try again");
}

// What ffprobe writes on a failure becomes one line of its words: the first that says
// something, without the tags naming its objects by address, without the file's path
// (the sentence names the file), at most 500 characters.
TEST(MediaProbe, QuotesOneLineOfTheProbeErrorWithoutAddresses) {
    test_support::ProcessStateGuard process_state;
    test_support::TestFolder folder;
    std::ofstream(folder.path() / "in.mp4") << "x";
    const std::string path = fs::canonical(folder.path() / "in.mp4").string();
    std::string long_line, five_hundred;
    for (int i = 0; i < 600; ++i) long_line += "é";
    for (int i = 0; i < 500; ++i) five_hundred += "é";
    struct Case {
        std::string log;
        std::string reason;  // empty: the sentence ends with its advice
    };
    const Case cases[] = {
        {"[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55d5c1a0f2c0] moov atom not found\n" + path +
             ": Invalid data found when processing input\n",
         "moov atom not found"},
        {path + ": Invalid data found when processing input\n", "Invalid data found when processing input"},
        {"\n  \n[h264 @ 0x7f00aa] [mp4 @ 0x1b] missing picture in [access unit] \r\nlater\n",
         "missing picture in [access unit]"},
        {long_line, five_hundred},
        {"", ""},
    };
    const auto log = folder.path() / "log.txt";
    ::setenv("QUORVELLE_FFPROBE",
             test_support::stub_tool(folder.path() / "ffprobe", "cat '" + log.string() + "' >&2; exit 1").c_str(), 1);
    for (const Case& c : cases) {
        std::ofstream(log, std::ios::binary) << c.log;
        const std::string expected =
            "Cannot read this media \"" + (folder.path() / "in.mp4").string() + "\"; choose a video or audio file (a project file opens with project.open)" +
            (c.reason.empty() ? "" : ": " + c.reason);
        EXPECT_EQ(media::probe_metadata(folder.path() / "in.mp4").error(), expected) << c.log;
    }
}

TEST(MediaProbe, ThumbnailSeeksAThirdOfTheDurationAtMostOneSecondAndFailsQuietly) {
    test_support::ProcessStateGuard process_state;
    test_support::TestFolder folder;
    std::ofstream(folder.path() / "in.mp4") << "x";
    auto log = folder.path() / "args.txt";
    auto ffmpeg = test_support::stub_tool(folder.path() / "ffmpeg", "echo \"$@\" > '" + log.string() + "'; exit 1");
    ::setenv("QUORVELLE_FFMPEG", ffmpeg.c_str(), 1);
    struct Case { double duration; const char* seek; };
    for (const Case& c : {Case{0.9, "0.300"}, Case{2.0, "0.667"}, Case{3.0, "1.000"}, Case{600, "1.000"}}) {
        media::Metadata metadata;
        metadata.duration = c.duration;
        auto source = media::source_from_metadata(metadata, folder.path() / "in.mp4", folder.path() / "data");
        ASSERT_TRUE(source) << source.error();
        EXPECT_FALSE(source->thumbnail);
        // The picture comes through a pipe and is written whole by the core.
        const std::string expected = std::string("-v error -y -ss ") + c.seek + " -i " +
                                     fs::canonical(folder.path() / "in.mp4").string() +
                                     " -frames:v 1 -vf scale=w='if(gt(640*ih/iw\\,4096)\\,max(2\\,2*trunc(2048*iw/"
                                     "ih))\\,640)':h='max(2\\,2*round(ow*ih/iw/2))' -q:v 3 -f image2pipe -c:v mjpeg "
                                     "pipe:1\n";
        EXPECT_EQ(test_support::read_text(log), expected);
        EXPECT_TRUE(fs::is_empty(folder.path() / "data/thumbnails"));
    }
}

// A video whose seek a third in gives no picture still gets one: its first. An MPEG
// transport stream with a single key frame is sought past it, and ffmpeg then decodes
// nothing but still ends well.
TEST(MediaProbe, EveryVideoGetsAThumbnailEvenWhereTheSeekGivesNoPicture) {
    test_support::TestFolder folder;
    struct Case { const char* name; int key_every; };
    for (const Case& c : {Case{"one-key.ts", 1000}, Case{"keys.ts", 30}, Case{"one-key.mp4", 1000}}) {
        const auto file = make_media(folder.path() / c.name,
                                     {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=4", "-c:v", "libx264",
                                      "-preset", "ultrafast", "-g", std::to_string(c.key_every), "-keyint_min",
                                      std::to_string(c.key_every), "-sc_threshold", "0", "-pix_fmt", "yuv420p"});
        auto source = media::probe(file, folder.path() / "data");
        ASSERT_TRUE(source) << c.name << ": " << source.error();
        ASSERT_TRUE(source->thumbnail) << c.name;
        EXPECT_EQ(test_support::jpeg_size(test_support::read_text(*source->thumbnail)), std::make_pair(640, 480))
            << c.name;
    }
}

TEST(MediaProbe, NamesThumbnailsBySource) {
    EXPECT_EQ(media::thumbnail_name("0d9c1e52-aaaa-4bbb-8ccc-123456789abc"), "0d9c1e52-aaaa-4bbb-8ccc-123456789abc.jpg");
    EXPECT_EQ(media::thumbnail_name("screen_1"), "screen_1.jpg");
    // An id from a project file that is no plain name is never a path.
    for (const char* id : {"../../escape", "", "a/b", "x.jpg"}) {
        const std::string name = media::thumbnail_name(id);
        EXPECT_EQ(name.size(), 23u) << id;
        EXPECT_EQ(name.rfind("id-", 0), 0u) << id;
    }
    EXPECT_NE(media::thumbnail_name("a/b"), media::thumbnail_name("a/c"));
}

// The thumbnails folder keeps every project's thumbnails within its bound: past it, the
// least recently used go first, down to nine tenths; anything but a thumbnail stays.
TEST(MediaProbe, BoundsTheThumbnailsFolderLeastRecentlyUsedFirst) {
    test_support::TestFolder folder;
    const auto data = folder.path() / "data";
    const auto thumbnails = data / "thumbnails";
    fs::create_directories(thumbnails);
    const auto now = fs::file_time_type::clock::now();
    struct File {
        const char* name;
        std::uintmax_t size;
        int hours_ago;
        bool kept;
    };
    // A bound of 1000 bytes: 1300 stored, down to 900.
    const File files[] = {
        {"oldest.jpg", 300, 50, false}, {"old.jpg", 300, 40, false}, {"recent.jpg", 300, 2, true},
        {"newest.jpg", 400, 1, true},   {"notes.txt", 5000, 90, true},
    };
    for (const File& f : files) {
        std::ofstream(thumbnails / f.name) << std::string(f.size, 'j');
        fs::last_write_time(thumbnails / f.name, now - std::chrono::hours(f.hours_ago));
    }
    media::bound_thumbnails(data, 1000);
    for (const File& f : files) EXPECT_EQ(fs::exists(thumbnails / f.name), f.kept) << f.name;
    // Within the bound: nothing goes.
    media::bound_thumbnails(data, 1000);
    EXPECT_TRUE(fs::exists(thumbnails / "recent.jpg"));
    // No thumbnails folder yet: nothing to do.
    media::bound_thumbnails(folder.path() / "elsewhere");

    // A thumbnail made keeps the folder within the default bound, the oldest going first.
    std::ofstream(thumbnails / "filler.jpg").close();
    fs::resize_file(thumbnails / "filler.jpg", media::thumbnails_max_bytes);  // sparse: no disk used
    fs::last_write_time(thumbnails / "filler.jpg", now - std::chrono::hours(100));
    auto source = media::probe(test_support::make_clip(folder.path() / "clip.mp4", 1.0), data);
    ASSERT_TRUE(source) << source.error();
    ASSERT_TRUE(source->thumbnail);
    EXPECT_TRUE(fs::exists(*source->thumbnail));
    EXPECT_FALSE(fs::exists(thumbnails / "filler.jpg"));
}

TEST(MediaProbe, RefusesStoredPathsThatAreNotAbsoluteRegularFiles) {
    test_support::TestFolder folder;
    std::ofstream(folder.path() / "a.mp4") << "x";
    EXPECT_TRUE(media::stored_media_path((folder.path() / "a.mp4").string()));
    EXPECT_EQ(media::stored_media_path("concat:/a.mp4|/b.mp4").error(), "Media path must be absolute");
    EXPECT_EQ(media::stored_media_path("http://example.com/a.mp4").error(), "Media path must be absolute");
    EXPECT_EQ(media::stored_media_path(folder.path().string()).error(), "Choose a media file");
    EXPECT_EQ(media::stored_media_path("/nonexistent/a.mp4").error(), "No such file or directory (os error 2)");
}

// Opening a project probes every source again and each export measures its sources: one
// ffprobe run tells all of it, a turn carried by the stream's own messages included; an
// unchanged file is answered from what this process already read, and any change to the
// file or to ffprobe reads it again.
TEST(MediaProbe, ReadsAnUnchangedFileOnceInOneRunAndAChangedOneAgain) {
    test_support::ProcessStateGuard process_state;
    test_support::TestFolder folder;
    const auto clip = test_support::make_clip(folder.path() / "clip.mp4", 2.0);
    const auto turned = make_media(folder.path() / "turned.mp4", {"-i", clip.string(), "-c", "copy", "-bsf:v",
                                                                  "h264_metadata=display_orientation=insert:rotate=270"});
    const auto runs = folder.path() / "runs.txt";
    const auto counting = "echo run >> '" + runs.string() + "'; exec /usr/bin/ffprobe \"$@\"";
    ::setenv("QUORVELLE_FFPROBE", test_support::stub_tool(folder.path() / "ffprobe", counting).c_str(), 1);
    auto count = [&] {
        std::ifstream in(runs);
        return static_cast<long>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
    };

    const auto first = media::probe_metadata(clip);
    ASSERT_TRUE(first) << first.error();
    const auto again = media::probe_metadata(clip);
    ASSERT_TRUE(again) << again.error();
    const auto shown = media::display_size(clip);
    ASSERT_TRUE(shown);
    EXPECT_EQ(count(), 1) << "an unchanged file is read once, its shown size with it";
    EXPECT_EQ(again->duration, first->duration);
    EXPECT_EQ(again->width, first->width);
    EXPECT_EQ(shown->width, first->width);
    EXPECT_TRUE(shown->decoded);

    const auto sideways = media::probe_metadata(turned);
    ASSERT_TRUE(sideways) << sideways.error();
    EXPECT_TRUE(sideways->quarter_turned);
    const auto sideways_shown = media::display_size(turned);
    ASSERT_TRUE(sideways_shown);
    EXPECT_TRUE(sideways_shown->turned_by_stream);
    EXPECT_EQ(sideways_shown->clockwise_turns, 1);
    EXPECT_EQ(count(), 2) << "the stream's own turn is read in the same run";

    // Replaced in place by a longer take: read again, and the new length is told.
    test_support::make_clip(folder.path() / "longer.mp4", 3.0);
    std::filesystem::rename(folder.path() / "longer.mp4", clip);
    const auto replaced = media::probe_metadata(clip);
    ASSERT_TRUE(replaced) << replaced.error();
    ASSERT_TRUE(media::display_size(clip));
    EXPECT_EQ(count(), 3);
    EXPECT_NEAR(replaced->duration, 3.0, 0.1);

    // A rewritten ffprobe is asked again, and its failure is told, not the earlier answer.
    ::setenv("QUORVELLE_FFPROBE", test_support::stub_tool(folder.path() / "ffprobe", "echo broken >&2; exit 1").c_str(), 1);
    EXPECT_EQ(media::probe_metadata(clip).error(),
              "Cannot read this media \"" + clip.string() + "\"; choose a video or audio file (a project file opens with project.open): broken");
}

// A movie whose pictures start well after its sound: the first packets hold no picture,
// so the picture is read by a second run and its turn is still found.
TEST(MediaProbe, FindsTheTurnOfPicturesThatStartLate) {
    test_support::TestFolder folder;
    const auto late = make_media(folder.path() / "late.mp4",
                                 {"-f", "lavfi", "-i", "testsrc=size=320x180:rate=30:duration=2", "-f", "lavfi", "-i",
                                  "sine=duration=6", "-filter:v", "setpts=PTS+3/TB", "-c:v", "libx264", "-preset",
                                  "ultrafast", "-pix_fmt", "yuv420p", "-bsf:v",
                                  "h264_metadata=display_orientation=insert:rotate=90", "-c:a", "aac"});
    auto metadata = media::probe_metadata(late);
    ASSERT_TRUE(metadata) << metadata.error();
    EXPECT_TRUE(metadata->quarter_turned);
}

// A thumbnail is reused only while its media file is the same one: same path, inode,
// size, modification and change times. A restore that keeps the old modification time
// (`cp -p`) is a new file. A thumbnail that could not be made is tried again at the next
// open, and at a request only once the file or ffmpeg changed: a failing file does not
// run ffmpeg at every request. One that ran out of time is tried again at a request.
TEST(MediaProbe, ReusesAThumbnailOnlyForTheSameFileAndRetriesOneNotMade) {
    test_support::ProcessStateGuard process_state;
    test_support::TestFolder folder;
    const auto data = folder.path() / "data";
    const auto clip = test_support::make_clip(folder.path() / "clip.mp4", 2.0);
    // The same bytes but one, in the middle of the pictures: same size, other content.
    std::string bytes = test_support::read_text(clip);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
    const auto twin = folder.path() / "twin.mp4";
    std::ofstream(twin, std::ios::binary) << bytes;
    const auto runs = folder.path() / "runs.txt";
    const auto real = test_support::stub_tool(folder.path() / "tools/ffmpeg",
                                              "echo run >> '" + runs.string() + "'; exec /usr/bin/ffmpeg \"$@\"");
    const auto broken = test_support::stub_tool(folder.path() / "tools/broken", "echo run >> '" + runs.string() + "'; exit 1");
    // An ffmpeg held past the time limit while `busy` exists, as on a crowded machine.
    const auto busy = folder.path() / "busy";
    const auto held = test_support::stub_tool(folder.path() / "tools/held",
                                              "echo run >> '" + runs.string() + "'; [ -e '" + busy.string() +
                                                  "' ] && exec sleep 600; exec /usr/bin/ffmpeg \"$@\"");
    auto machine_busy = [&](bool yes) {
        if (yes) {
            std::ofstream(busy).put('x');
            ::setenv("QUORVELLE_TEST_PROBE_SECONDS", "1", 1);
        } else {
            fs::remove(busy);
            ::unsetenv("QUORVELLE_TEST_PROBE_SECONDS");
        }
    };
    auto made = [&] {
        std::ifstream in(runs);
        return static_cast<long>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
    };
    auto restore_old_times = [&](const fs::path& from) {
        // cp -p: the bytes of `from`, the inode of the clip, the clip's old modification time.
        struct stat info {};
        ::stat(clip.c_str(), &info);
        const struct timespec times[2] = {info.st_atim, info.st_mtim};
        ::utimensat(AT_FDCWD, from.c_str(), times, 0);
        auto copied = process::run(process::Command{"cp", {"-p", from.string(), clip.string()}});
        ASSERT_TRUE(copied && copied->exit.success());
        ::stat(clip.c_str(), &info);
        ASSERT_EQ(info.st_mtim.tv_sec, times[1].tv_sec);
    };
    const auto metadata = media::probe_metadata(clip);
    ASSERT_TRUE(metadata) << metadata.error();

    enum class Look { open, request };
    struct Step {
        const char* name;
        std::function<void()> change;
        fs::path ffmpeg;
        Look look;
        bool runs_ffmpeg;
        bool has_thumbnail;
    };
    const Step steps[] = {
        {"first open", [] {}, real, Look::open, true, true},
        {"same file", [] {}, real, Look::open, false, true},
        {"same file, requested", [] {}, real, Look::request, false, true},
        {"replaced with cp -p", [&] { restore_old_times(twin); }, real, Look::open, true, true},
        {"replaced with cp -p, back", [&] { restore_old_times(folder.path() / "twin-of-twin.mp4"); }, real, Look::request,
         true, true},
        {"touched", [&] { fs::last_write_time(clip, fs::last_write_time(clip) + std::chrono::seconds(5)); }, real,
         Look::open, true, true},
        {"ffmpeg fails", [&] { fs::last_write_time(clip, fs::last_write_time(clip) + std::chrono::seconds(5)); },
         broken, Look::open, true, false},
        {"tried again at open", [] {}, real, Look::open, true, true},
        {"removed, ffmpeg fails", [&] { fs::remove(data / "thumbnails" / "screen.jpg"); }, broken, Look::open, true, false},
        {"requested, known to fail", [] {}, broken, Look::request, false, false},
        {"requested again, known to fail", [] {}, broken, Look::request, false, false},
        {"touched, requested", [&] { fs::last_write_time(clip, fs::last_write_time(clip) + std::chrono::seconds(5)); },
         broken, Look::request, true, false},
        {"requested after that", [] {}, broken, Look::request, false, false},
        {"opened again", [] {}, broken, Look::open, true, false},
        {"tried again at request with another ffmpeg", [] {}, real, Look::request, true, true},
        {"kept after that", [] {}, real, Look::request, false, true},
        // A decode cut short by a busy machine says nothing about the file: the next
        // request tries again, and gets the picture once the machine has time.
        {"touched, ffmpeg held past its limit",
         [&] {
             fs::last_write_time(clip, fs::last_write_time(clip) + std::chrono::seconds(5));
             machine_busy(true);
         },
         held, Look::open, true, false},
        {"requested while still held", [] {}, held, Look::request, true, false},
        {"requested once the machine has time", [&] { machine_busy(false); }, held, Look::request, true, true},
        {"kept after that, too", [] {}, held, Look::request, false, true},
    };
    // The copy that puts the clip's own bytes back for the second restore.
    fs::copy_file(clip, folder.path() / "twin-of-twin.mp4");
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        ::setenv("QUORVELLE_FFMPEG", step.ffmpeg.c_str(), 1);
        const long before = made();
        std::optional<std::string> thumbnail;
        if (step.look == Look::open) {
            auto source = media::probe_again(*metadata, clip, "screen", data);
            ASSERT_TRUE(source) << source.error();
            thumbnail = source->thumbnail;
        } else {
            model::Source source;
            source.id = "screen";
            source.path = clip.string();
            source.duration = metadata->duration;
            auto found = media::thumbnail(source, data);
            ASSERT_TRUE(found) << found.error();
            if (*found) thumbnail = (*found)->string();
        }
        EXPECT_EQ(made() > before, step.runs_ffmpeg);
        EXPECT_EQ(thumbnail.has_value(), step.has_thumbnail);
        if (step.has_thumbnail) {
            ASSERT_TRUE(thumbnail);
            EXPECT_EQ(fs::path(*thumbnail), data / "thumbnails" / "screen.jpg");
            EXPECT_EQ(test_support::jpeg_size(test_support::read_text(*thumbnail)), std::make_pair(640, 480));
        } else {
            // A stale picture is never left to be served.
            EXPECT_FALSE(fs::exists(data / "thumbnails" / "screen.jpg"));
        }
        // Nothing half-written is left beside it.
        for (const auto& entry : fs::directory_iterator(data / "thumbnails")) {
            EXPECT_EQ(entry.path().filename(), "screen.jpg");
        }
    }
}

TEST(MediaProbe, MakesAThumbnailOnceForRequestsThatComeAtOnce) {
    test_support::ProcessStateGuard process_state;
    test_support::TestFolder folder;
    const auto data = folder.path() / "data";
    const auto clip = test_support::make_clip(folder.path() / "clip.mp4", 2.0);
    const auto runs = folder.path() / "runs.txt";
    // Slow enough that every request arrives while the first one is making the picture.
    ::setenv("QUORVELLE_FFMPEG",
             test_support::stub_tool(folder.path() / "tools/ffmpeg",
                                     "echo run >> '" + runs.string() + "'; sleep 0.5; exec /usr/bin/ffmpeg \"$@\"")
                 .c_str(),
             1);
    auto made = [&] {
        std::ifstream in(runs);
        return static_cast<long>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
    };
    model::Source source;
    source.id = "screen";
    source.path = clip.string();
    source.duration = 2.0;

    // Twice: the second round meets no lock left over from the first, and is still one maker.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round == 1) fs::last_write_time(clip, fs::last_write_time(clip) + std::chrono::seconds(5));
        const long before = made();
        std::vector<std::optional<fs::path>> found(8);
        std::vector<std::thread> requests;
        for (auto& into : found) {
            requests.emplace_back([&] {
                auto thumbnail = media::thumbnail(source, data);
                if (thumbnail) into = *thumbnail;
            });
        }
        for (auto& request : requests) request.join();
        EXPECT_EQ(made() - before, 1);
        for (const auto& thumbnail : found) EXPECT_EQ(thumbnail, std::optional(data / "thumbnails" / "screen.jpg"));
    }
}

// A long session meets a new take or a changed file every few minutes: what the memo keeps
// in memory stays within its bound, one state per path, the look kept longest ago going
// first (and read again when asked for), the ones kept last still answered from it.
TEST(MediaProbe, KeepsTheLooksOfTheFilesMetLastInMemory) {
    test_support::ProcessStateGuard process_state;
    test_support::TestFolder folder;
    const auto clip = test_support::make_clip(folder.path() / "clip.mp4", 1.0);
    const auto runs = folder.path() / "runs.txt";
    ::setenv("QUORVELLE_FFPROBE",
             test_support::stub_tool(folder.path() / "ffprobe", "echo run >> '" + runs.string() + "'; exec /usr/bin/ffprobe \"$@\"")
                 .c_str(), 1);
    auto count = [&] {
        const std::string counted = test_support::read_text(runs);
        return static_cast<long>(std::count(counted.begin(), counted.end(), '\n'));
    };

    // One path changed in place again and again (another program rewriting it): each
    // state is read, and the memo holds the last one only.
    const auto rewritten = folder.path() / "rewritten.mp4";
    fs::copy_file(clip, rewritten);
    ASSERT_TRUE(media::probe_metadata(rewritten));
    const std::size_t with_one = media::probe_memo_size();
    for (int i = 1; i <= 12; ++i) {
        std::ofstream(rewritten, std::ios::app | std::ios::binary) << std::string(std::size_t(i), '\0');
        ASSERT_TRUE(media::probe_metadata(rewritten)) << "state " << i;
    }
    EXPECT_EQ(count(), 13) << "every state of the file is read";
    EXPECT_EQ(media::probe_memo_size(), with_one) << "earlier states of a path are not kept";

    // More files than the bound, each met once.
    std::vector<fs::path> files;
    for (std::size_t i = 0; i < media::probe_memo_files + 8; ++i) {
        files.push_back(folder.path() / ("take-" + std::to_string(i) + ".mp4"));
        fs::copy_file(clip, files.back());
        ASSERT_TRUE(media::probe_metadata(files.back())) << files.back();
    }
    EXPECT_EQ(media::probe_memo_size(), media::probe_memo_files);
    const long before = count();
    ASSERT_TRUE(media::probe_metadata(files.back()));
    ASSERT_TRUE(media::probe_metadata(files[files.size() - 2]));
    EXPECT_EQ(count(), before) << "the files met last are answered from memory";
    ASSERT_TRUE(media::probe_metadata(files.front()));
    EXPECT_EQ(count(), before + 1) << "the file met longest ago is read again";
    EXPECT_EQ(media::probe_memo_size(), media::probe_memo_files);
}

// A program stream at a low bit rate packs many pictures into each packet and stamps only
// the first: ffmpeg states its video stream's length from the last stamped packet, most
// of a second short of its last picture. Its length and picture end are the last
// picture's, counted from the first picture, on import as on a second look.
TEST(MediaProbe, TakesAProgramStreamsLengthFromItsLastPicture) {
    test_support::ProcessStateGuard process_state;
    test_support::TestFolder folder;
    const auto file = make_media(
        folder.path() / "still.mpg",
        {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=6", "-f", "lavfi", "-i",
         "color=c=black:s=64x36:r=30:d=6,format=gbrp,geq=r='16+15*mod(N\\,16)':g='16+15*mod(floor(N/16)\\,16)':b=16",
         "-map", "1:v", "-map", "0:a", "-c:v", "mpeg2video", "-q:v", "31", "-bf", "2", "-g", "15", "-c:a", "mp2", "-f",
         "mpeg"});
    auto stated = process::run(process::Command{"/usr/bin/ffprobe", {"-v", "error", "-select_streams", "v:0",
                                                                     "-show_entries", "stream=duration", "-of",
                                                                     "csv=p=0", file.string()}});
    ASSERT_TRUE(stated && stated->exit.success());
    EXPECT_LT(std::stod(stated->out), 5.5) << "the fixture states a length short of its pictures";
    // Decoded, its 180 pictures run to 6 s past the first: its last key frame states only
    // its decoding time and is shown after the B-frame decoded after it.
    auto source = media::probe(file, folder.path() / "data");
    ASSERT_TRUE(source) << source.error();
    EXPECT_NEAR(source->duration, 180.0 / 30, 0.02);
    auto again = media::probe_metadata(file, folder.path() / "data");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->duration, source->duration);
    const auto shown = media::display_size(file, folder.path() / "data");
    ASSERT_TRUE(shown && shown->picture_end);
    // Counted from the file's start, which the sound opens 10 ms before the first picture.
    EXPECT_GE(*shown->picture_end, source->duration);
    EXPECT_LT(*shown->picture_end, source->duration + 0.05);
}

namespace {

// Where ffmpeg's own decode of the whole file shows its first and last pictures, in its
// timestamps' seconds.
struct Decoded {
    double first = 0, last = 0;
    int pictures = 0;
};
Decoded decoded_pictures(const std::filesystem::path& file) {
    auto run = process::run(process::Command{"/usr/bin/ffmpeg", {"-v", "info", "-copyts", "-i", file.string(), "-map",
                                                                 "0:v", "-vf", "showinfo", "-f", "null", "-"}},
                            {.timeout = test_support::hang_bound(std::chrono::seconds(60))});
    // showinfo writes its times rounded to six digits: the stamps in the stream's time base
    // are exact.
    auto base = process::run(process::Command{"/usr/bin/ffprobe", {"-v", "error", "-select_streams", "v:0",
                                                                   "-show_entries", "stream=time_base", "-of", "csv=p=0",
                                                                   file.string()}});
    Decoded decoded;
    if (!run || !base || !base->exit.success()) return decoded;
    const auto slash = base->out.find('/');
    if (slash == std::string::npos) return decoded;
    const double tick = std::strtod(base->out.c_str(), nullptr) / std::strtod(base->out.c_str() + slash + 1, nullptr);
    std::string_view rest = run->err;
    for (auto at = rest.find(" pts:"); at != std::string_view::npos; at = rest.find(" pts:")) {
        rest.remove_prefix(at + 5);
        const double time = std::strtod(std::string(rest.substr(0, rest.find('p'))).c_str(), nullptr) * tick;
        if (decoded.pictures++ == 0) decoded.first = time;
        decoded.last = time;
    }
    return decoded;
}

double file_start(const std::filesystem::path& file) {
    auto run = process::run(process::Command{"/usr/bin/ffprobe", {"-v", "error", "-show_entries", "format=start_time",
                                                                  "-of", "csv=p=0", file.string()}});
    return run && run->exit.success() ? std::strtod(run->out.c_str(), nullptr) : 0.0;
}

}  // namespace

// Every picture of a source is reachable: its length and picture end are where its last
// picture, as ffmpeg's decode of the whole file shows it, ends, and a still of that
// picture's time is that picture. ffmpeg states these lengths short: a low-rate MPEG-2
// program stream's last packets carry only a decoding time, a picture before they are
// shown; a moving H.264 program stream stamps few packets; a variable-rate MP4 states its
// length from its last packet in decoding order. A still Theora picture in Ogg ends where
// its stream's last page puts it (its last written picture), short of its sound: ffmpeg's
// encoder writes fewer pictures than it was given.
TEST(MediaProbe, ReachesTheLastPictureAsFfmpegDecodesIt) {
    test_support::ProcessStateGuard process_state;
    test_support::TestFolder folder;
    const std::vector<std::string> tone = {"-f", "lavfi", "-i", "sine=f=440:sample_rate=48000"};
    struct Kind {
        const char* name;
        std::vector<std::string> args;
        double rate;          // the picture rate the stream is made at
        bool from_first;      // seconds count from the first picture (a program stream)
        double cut = 1;       // the share of the file kept (a copy cut short)
    };
    const auto mpeg2 = [&](int rate) {
        std::vector<std::string> args = {"-f", "lavfi", "-i",
                                         "color=black:s=64x64:r=" + std::to_string(rate) +
                                             ",format=yuv420p,geq=lum='20+mod(N\\,200)':cb=128:cr=128"};
        args.insert(args.end(), tone.begin(), tone.end());
        args.insert(args.end(), {"-t", "10", "-c:v", "mpeg2video", "-q:v", "2", "-g", "4", "-c:a", "mp2", "-f", "mpeg"});
        return args;
    };
    std::vector<std::string> moving = {"-f", "lavfi", "-i",
                                       "color=black:s=64x64:r=30,format=yuv420p,geq=lum='20+mod(N*7\\,200)':cb=128:cr=128"};
    moving.insert(moving.end(), tone.begin(), tone.end());
    moving.insert(moving.end(), {"-t", "6", "-c:v", "libx264", "-c:a", "mp2", "-f", "mpeg"});
    std::vector<std::string> variable = {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=30"};
    variable.insert(variable.end(), tone.begin(), tone.end());
    variable.insert(variable.end(), {"-t", "6", "-vf", "select='not(between(mod(n\\,10)\\,6\\,8))'", "-fps_mode", "vfr",
                                     "-c:v", "libx264", "-c:a", "aac"});
    // A still picture as Theora writes it: unchanged pictures as empty packets, which
    // ffmpeg's decode passes over, its last picture standing until its stream ends.
    std::vector<std::string> still = {"-f", "lavfi", "-i", "color=gray:s=64x64:r=30"};
    still.insert(still.end(), tone.begin(), tone.end());
    still.insert(still.end(), {"-t", "6", "-c:v", "libtheora", "-c:a", "libvorbis"});
    // MPEG-2 of 25 pictures a second with two B-frames, 150 pictures of a master read as
    // raw video, with its sound: ffmpeg starts the sound 10 ms before the picture, and
    // moved later it starts with it or after it. Its last key frame states only its
    // decoding time and is shown after the B-frame decoded after it.
    const auto master = folder.path() / "master.raw";
    make_media(master, {"-f", "lavfi", "-i",
                        "color=c=black:s=64x36:r=25:d=7.2,format=gbrp,geq=r='16+15*mod(N\\,16)':g='16+15*mod(floor(N/"
                        "16)\\,16)':b=16",
                        "-f", "rawvideo", "-pix_fmt", "gbrp"});
    const auto mpeg2_at_25 = [&](const std::string& sound_later) {
        return std::vector<std::string>{"-f", "rawvideo", "-pix_fmt", "gbrp", "-s", "64x36", "-r", "25", "-i",
                                        master.string(), "-itsoffset", sound_later, "-f", "lavfi", "-i",
                                        "sine=frequency=440:sample_rate=48000:duration=8", "-map", "0:v", "-map", "1:a",
                                        "-c:v", "mpeg2video", "-bf", "2", "-g", "15", "-q:v", "4", "-pix_fmt",
                                        "yuv420p", "-c:a", "mp2", "-b:a", "192k", "-f", "mpeg", "-t", "6"};
    };
    const Kind kinds[] = {
        {"mpeg2-2fps.mpg", mpeg2(2), 2, true},
        {"mpeg2-25fps-b-frames-sound-before.mpg", mpeg2_at_25("0"), 25, true},
        {"mpeg2-25fps-b-frames-sound-with.mpg", mpeg2_at_25("0.010022"), 25, true},
        {"mpeg2-25fps-b-frames-sound-after.mpg", mpeg2_at_25("0.3"), 25, true},
        {"mpeg2-25fps.mpg", mpeg2(25), 25, true},
        {"mpeg2-2fps-cut.mpg", mpeg2(2), 2, true, 0.6},
        {"h264-moving.mpg", moving, 30, true},
        {"variable.mp4", variable, 30, false},
        {"still.ogg", still, 30, false},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        auto file = make_media(folder.path() / kind.name, kind.args);
        if (kind.cut < 1) {
            std::filesystem::resize_file(file, static_cast<std::uintmax_t>(std::filesystem::file_size(file) * kind.cut));
        }
        const Decoded decoded = decoded_pictures(file);
        ASSERT_GT(decoded.pictures, 1);
        const double origin = kind.from_first ? decoded.first : file_start(file);
        const double last = decoded.last - origin, length = last + 1 / kind.rate;

        auto source = media::probe(file, folder.path() / "data");
        ASSERT_TRUE(source) << source.error();
        EXPECT_NEAR(source->duration, length, 0.002) << decoded.pictures << " pictures, the last at " << last;
        const auto shown = media::display_size(file, folder.path() / "data");
        ASSERT_TRUE(shown && shown->picture_end);
        EXPECT_NEAR(*shown->picture_end, decoded.last + 1 / kind.rate - file_start(file), 0.002);

        auto still = analysis::cached_frames(folder.path() / "data", *source, {last});
        ASSERT_TRUE(still) << still.error().sentence;
        EXPECT_NEAR((*still)["frames"][0]["time"].get<double>(), last, 0.002) << "the still is the last picture";
        std::printf("[ length  ] %-20s duration %.6f (ffmpeg's decode %.6f, %d pictures), last picture %.6f, its still %.6f\n",
                    kind.name, source->duration, length, decoded.pictures, last,
                    (*still)["frames"][0]["time"].get<double>());
    }
}

// A copy of a faststart MP4 that stopped part-way: its header claims the whole length, and
// the last packet its data holds is cut by the file's end, which ffmpeg hands over as far
// as it goes but cannot decode. The source ends where the last picture ffmpeg decodes
// ends, and a still at that picture's time is that picture.
TEST(MediaProbe, APacketCutByTheFilesEndIsNoPicture) {
    test_support::ProcessStateGuard process_state;
    test_support::TestFolder folder;
    const auto file = make_media(folder.path() / "whole.mp4",
                                 {"-f", "lavfi", "-i", "testsrc2=s=192x108:r=30:d=6", "-c:v", "libx264", "-pix_fmt",
                                  "yuv420p", "-movflags", "+faststart"});
    const auto cut = folder.path() / "cut.mp4";
    {
        const std::string whole = test_support::read_text(file);
        std::ofstream(cut, std::ios::binary) << whole.substr(0, whole.size() * 6 / 10);
    }
    const Decoded decoded = decoded_pictures(cut);
    ASSERT_GT(decoded.pictures, 1);
    const double last = decoded.last, length = last + 1.0 / 30;
    // The fixture is what it claims: a packet past the last decoded picture is stated.
    auto stated = process::run(process::Command{"/usr/bin/ffprobe", {"-v", "error", "-select_streams", "v:0",
                                                                     "-show_entries", "packet=pts_time", "-of",
                                                                     "csv=p=0", cut.string()}});
    ASSERT_TRUE(stated);
    double latest = 0;
    for (std::size_t at = 0; at < stated->out.size();) {
        const auto end = stated->out.find('\n', at);
        latest = std::max(latest, std::strtod(stated->out.c_str() + at, nullptr));
        at = end == std::string::npos ? stated->out.size() : end + 1;
    }
    EXPECT_GT(latest, last + 0.001) << "the cut packet is stated past the last decoded picture";

    auto source = media::probe(cut, folder.path() / "data");
    ASSERT_TRUE(source) << source.error();
    EXPECT_NEAR(source->duration, length, 0.002) << decoded.pictures << " pictures, the last at " << last;
    auto still = analysis::cached_frames(folder.path() / "data", *source, {last});
    ASSERT_TRUE(still) << still.error().sentence;
    EXPECT_NEAR((*still)["frames"][0]["time"].get<double>(), last, 0.002) << "the still is the last picture";
    std::printf("[ length  ] %-20s duration %.6f (ffmpeg's decode %.6f, %d pictures; last packet stated at %.6f)\n",
                "cut faststart.mp4", source->duration, length, decoded.pictures, latest);
    // A whole file's last packet reaches the file's end as well, and is a picture.
    auto whole = media::probe(file, folder.path() / "data");
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_NEAR(whole->duration, 6.0, 0.002);
}
