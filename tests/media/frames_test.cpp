#include "media/frames.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <cmath>
#include <functional>
#include <random>
#include <cstdio>
#include <thread>

#include "analysis/frames_cache.h"
#include "common/base64.h"
#include "common/failure.h"
#include "media/fixtures.h"
#include "media/hosted_frame.h"
#include "media/source.h"
#include "media/test_folder.h"
#include "process/arguments.h"
#include "process/process.h"
#include "numbered_frames.h"
#include "support/time_limit.h"

using namespace quorvelle;
namespace fs = std::filesystem;

namespace {

// What a frame shows is under test here, not how long a request may take: every request is
// allowed far more than the product's limit, which a machine many times slower and shared
// may pass. The test of the limit sets its own.
constexpr const char* unhurried_seconds = "900";

class UnhurriedFrames : public ::testing::Environment {
public:
    void SetUp() override { ::setenv("QUORVELLE_TEST_FRAMES_SECONDS", unhurried_seconds, 1); }
};

[[maybe_unused]] ::testing::Environment* const unhurried = ::testing::AddGlobalTestEnvironment(new UnhurriedFrames);

model::Source probed(const fs::path& file, const fs::path& data) {
    auto source = media::probe(file, data);
    EXPECT_TRUE(source) << source.error();
    return source ? *source : model::Source{};
}

}  // namespace

TEST(MediaFrames, ReadsTheDecoderReport) {
    const std::string base = "[Parsed_showinfo_1 @ 0x1] config in time_base: 1/15360, frame_rate: 30/1\n";
    struct Case { std::string log; std::int64_t pts; std::int64_t denominator; const char* error; };
    const Case cases[] = {
        {base + "[Parsed_showinfo_1 @ 0x1] n:   0 pts:  15360 pts_time:1 duration: 512\n", 15360, 15360, nullptr},
        {"a\r\n[x] config in time_base:  1/90000 \r\n[Parsed_showinfo_0 @ 0x1] n:0 pts:N/A\r\n[Parsed_showinfo_0 @ 0x1] n:0 pts:-7 t\r\n", -7, 90000, nullptr},
        {"[Parsed_showinfo_1] n: 0 pts: 5\n", 0, 0, "Decoder did not report its time base"},
        {"config in time_base: 0/1\n", 0, 0, "Invalid decoder time base"},
        {"config in time_base: 1:25\n", 0, 0, "Invalid decoder time base"},
        {"config in time_base: 1/x25\n", 0, 0, "Invalid decoder time base"},
        {base + "[other] n: 0 pts: 5\n[Parsed_showinfo_1] pts_time:1\n", 0, 0, "Decoder did not report frame PTS"},
    };
    for (const auto& c : cases) {
        auto decoded = media::decoded_pts(c.log);
        if (c.error) {
            ASSERT_FALSE(decoded) << c.log;
            EXPECT_EQ(decoded.error(), c.error) << c.log;
        } else {
            ASSERT_TRUE(decoded) << c.log << decoded.error();
            EXPECT_EQ(decoded->pts, c.pts);
            EXPECT_EQ(decoded->numerator, 1);
            EXPECT_EQ(decoded->denominator, c.denominator);
        }
    }
}

// One run decodes several times, each reported by a showinfo filter named for it; the
// lines of the others (and ffmpeg's progress in front of a line) do not count.
TEST(MediaFrames, ReadsTheReportOfOneNamedFilter) {
    const std::string log =
        "[showinfo@frame1 @ 0x1] config in time_base: 1/90000, frame_rate: 25/1\n"
        "[showinfo@frame0 @ 0x2] config in time_base: 1/15360, frame_rate: 30/1\n"
        "[showinfo@frame10 @ 0x4] config in time_base: 1/15360, frame_rate: 30/1\n"
        "[showinfo@frame1 @ 0x1] n:   0 pts:   3600 pts_time:0.04\n"
        "frame=    1 fps=0.0 q=2.0 size=  47kB\r[showinfo@frame0 @ 0x2] n:   0 pts:  15360 pts_time:1\n"
        "[showinfo@frame10 @ 0x4] n:   0 pts:  9 pts_time:1\n";
    struct Case { const char* instance; std::int64_t pts; std::int64_t denominator; const char* error; };
    const Case cases[] = {
        {"showinfo@frame0", 15360, 15360, nullptr},
        {"showinfo@frame1", 3600, 90000, nullptr},
        {"showinfo@frame10", 9, 15360, nullptr},
        {"showinfo@frame2", 0, 0, "Decoder did not report its time base"},
    };
    for (const auto& c : cases) {
        auto decoded = media::decoded_pts(log, c.instance);
        if (c.error) {
            ASSERT_FALSE(decoded) << c.instance;
            EXPECT_EQ(decoded.error(), c.error);
        } else {
            ASSERT_TRUE(decoded) << c.instance << ": " << decoded.error();
            EXPECT_EQ(decoded->pts, c.pts) << c.instance;
            EXPECT_EQ(decoded->denominator, c.denominator) << c.instance;
        }
    }
    EXPECT_EQ(media::decoded_pts("[showinfo@frame3 @ 0x1] config in time_base: 1/10\n", "showinfo@frame3").error(),
              "Decoder did not report frame PTS");
}

TEST(MediaFrames, NamesCacheFilesByTheFrameAndItsSpan) {
    EXPECT_EQ(analysis::frame_file_name(15360, 1.0, 1.5), "0000000000003c00-3ff0000000000000-3ff8000000000000.json");
    EXPECT_EQ(analysis::frame_file_name(0, 0.0, 0.0), "0000000000000000-0000000000000000-0000000000000000.json");
    EXPECT_EQ(analysis::frame_file_name(-1, 0.0, 0.0), "ffffffffffffffff-0000000000000000-0000000000000000.json");
}

TEST(MediaFrames, ExtractsExactFramesAndServesRepeatsFromTheCache) {
    test_support::ProcessStateGuard process_state;
    test_support::TestFolder folder;
    auto data = folder.path() / "data";
    auto source = probed(test_support::make_clip(folder.path() / "clip.mp4"), data);

    auto first = analysis::cached_frames(data, source, {0.0, 1.0, 1.0});
    ASSERT_TRUE(first) << first.error().sentence;
    ASSERT_EQ((*first)["frames"].size(), 3u);
    EXPECT_EQ((*first)["sourceId"], source.id);
    const auto& frame = (*first)["frames"][1];
    EXPECT_EQ(frame["requestedTime"], 1.0);
    EXPECT_GE(frame["time"].get<double>(), 1.0 - 1e-6);
    EXPECT_LT(frame["time"].get<double>(), 1.0 + 1.0 / 30);
    EXPECT_EQ(frame["selection"], "atOrAfter");
    EXPECT_EQ(frame["timeSpace"], "source");
    EXPECT_EQ(frame["sourceStartTime"], 0.0);
    EXPECT_EQ(frame["timeBase"], "1/15360");
    EXPECT_EQ(frame["pts"], 15360);
    std::string url = frame["dataUrl"];
    ASSERT_EQ(url.rfind("data:image/jpeg;base64,", 0), 0u);
    auto jpeg = base64_decode(url.substr(23));
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->substr(0, 2), "\xFF\xD8");
    EXPECT_EQ((*first)["frames"][2], frame);

    auto cache = data / "analysis/frames-v3-pts";
    ASSERT_EQ(std::distance(fs::directory_iterator(cache), fs::directory_iterator()), 1);
    auto version = fs::directory_iterator(cache)->path();
    EXPECT_EQ(version.filename().string().size(), 64u);
    const auto one_second = version / analysis::frame_file_name(15360, 1.0, 1.0);
    EXPECT_EQ(nlohmann::json::parse(test_support::read_text(one_second)), frame);
    EXPECT_EQ(std::distance(fs::directory_iterator(version), fs::directory_iterator()), 2);

    // With ffmpeg gone the same request is answered from the cache, unchanged.
    ::setenv("QUORVELLE_FFMPEG", "/nonexistent/ffmpeg", 1);
    ::setenv("QUORVELLE_FFPROBE", "/nonexistent/ffprobe", 1);
    auto again = analysis::cached_frames(data, source, {0.0, 1.0, 1.0});
    ASSERT_TRUE(again) << again.error().sentence;
    EXPECT_EQ(*again, *first);
    // An uncached time now needs the tools.
    EXPECT_EQ(analysis::cached_frames(data, source, {0.5}).error().sentence, "Frame timestamp probe unavailable");

    // A damaged cache file fails every request that includes its time.
    std::ofstream(version / analysis::frame_file_name(0, 0.0, 0.0)) << "x";
    auto damaged = analysis::cached_frames(data, source, {1.0, 0.0});
    ASSERT_FALSE(damaged);
    EXPECT_NE(damaged.error().sentence.find("parse error"), std::string::npos) << damaged.error().sentence;
}

namespace {

// The cache files of a data folder, by name (the first source folder's).
std::vector<std::string> cached_names(const fs::path& data) {
    std::vector<std::string> names;
    for (const auto& folder : fs::directory_iterator(data / "analysis/frames-v3-pts")) {
        for (const auto& file : fs::directory_iterator(folder.path())) names.push_back(file.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A video source "s1" whose file holds one byte: what the tools stand-ins are run on.
model::Source stand_in_source(const fs::path& folder, double duration) {
    model::Source source;
    source.id = "s1";
    source.kind = model::MediaKind::video;
    source.path = (folder / "clip.mp4").string();
    source.duration = duration;
    std::ofstream(source.path) << "x";
    return source;
}

std::size_t line_count(const fs::path& file) {
    std::ifstream in(file);
    return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

}  // namespace

TEST(MediaFrames, TimesInsideOneFrameShareOneFile) {
    test_support::ProcessStateGuard process_state;
    test_support::TestFolder folder;
    auto data = folder.path() / "data";
    auto source = probed(test_support::make_clip(folder.path() / "clip.mp4"), data);
    // ffmpeg as it is, counting its runs.
    auto runs = folder.path() / "runs.txt";
    ::setenv("QUORVELLE_FFMPEG",
             test_support::stub_tool(folder.path() / "ffmpeg", "echo run >> '" + runs.string() + "'; exec /usr/bin/ffmpeg \"$@\"").c_str(), 1);

    // 200 times strictly between the frames at 29/30 s and 1 s, in a fixed shuffled order:
    // each gives the frame at 1 s (pts 15360 of 1/15360).
    std::vector<double> times;
    for (int i = 0; i < 200; ++i) times.push_back(29.0 / 30 + (1.0 / 30) * (i + 0.5) / 200);
    std::shuffle(times.begin(), times.end(), std::mt19937(45));
    // Only the times below every earlier request's decode again: every time from the
    // lowest one so far up to the frame is known to give it. The file has one key frame,
    // so a request's new times share one run.
    std::size_t expected_runs = 0;
    double lowest = 2;
    for (std::size_t at = 0; at < times.size(); at += 5) {
        const auto from = times.begin() + static_cast<std::ptrdiff_t>(at);
        expected_runs += std::any_of(from, from + 5, [&](double t) { return t < lowest; }) ? 1 : 0;
        lowest = std::min(lowest, *std::min_element(from, from + 5));
    }
    for (std::size_t at = 0; at < times.size(); at += 5) {
        std::vector<double> request(times.begin() + static_cast<std::ptrdiff_t>(at), times.begin() + static_cast<std::ptrdiff_t>(at + 5));
        auto answer = analysis::cached_frames(data, source, request);
        ASSERT_TRUE(answer) << answer.error().sentence;
        for (std::size_t i = 0; i < request.size(); ++i) {
            const auto& frame = (*answer)["frames"][i];
            EXPECT_EQ(frame["requestedTime"], request[i]);
            EXPECT_EQ(frame["pts"], 15360);
            EXPECT_EQ(frame["time"], 1.0);
        }
    }
    EXPECT_EQ(cached_names(data), std::vector<std::string>{analysis::frame_file_name(15360, lowest, 1.0)});
    EXPECT_EQ(line_count(runs), expected_runs);
    EXPECT_LT(expected_runs, 20u) << "of 200 times";

    // The next frame is a file of its own; times at a frame's own time hit it.
    ASSERT_TRUE(analysis::cached_frames(data, source, {31.0 / 30, 1.0, 0.99}));
    EXPECT_EQ(cached_names(data).size(), 2u);
    EXPECT_EQ(line_count(runs), expected_runs + 1);
}

namespace {

// The frame that one ffmpeg run for the time `t` alone shows: the first frame the decoder
// gives at or after it, as a request for that single time has always decoded it. Its pts
// and JPEG bytes; nothing when the run gives none.
std::optional<std::pair<std::int64_t, std::string>> frame_alone(const fs::path& file, double origin, double t) {
    auto run = process::run(
        process::Command{"/usr/bin/ffmpeg",
                         {"-hide_banner", "-loglevel", "info", "-nostdin", "-copyts", "-ss", process::fixed(t, 9), "-i",
                          file.string(), "-map", "0:v:0", "-fps_mode", "passthrough", "-frames:v", "1", "-vf",
                          "select=gte(t\\," + process::fixed(origin + t, 15) +
                              "),showinfo,scale=w='min(1024,iw)':h='min(1024,ih)':force_original_aspect_ratio=decrease",
                          "-q:v", "2", "-f", "image2pipe", "-c:v", "mjpeg", "pipe:1"}},
        process::RunOptions{.timeout = quorvelle::test_support::hang_bound(std::chrono::seconds(60))});
    if (!run || !run->exit.success() || run->out.empty()) return std::nullopt;
    auto decoded = media::decoded_pts(run->err);
    if (!decoded) return std::nullopt;
    return std::pair(decoded->pts, run->out);
}

}  // namespace

// A request's uncached times cost one look at the file and one ffmpeg run for each key
// frame they follow (besides the looks at the packets' key flags), and each still shows
// the frame a run for that time alone shows: B-frames, time stamps that start late, times
// on a frame, between frames, on the last frame, twice.
TEST(MediaFrames, ARequestProbesOnceAndDecodesEachDistinctTimeOnce) {
    test_support::ProcessStateGuard process_state;
    test_support::TestFolder folder;
    auto data = folder.path() / "data";
    const auto runs = folder.path() / "runs.txt";
    for (const char* tool : {"ffmpeg", "ffprobe"}) {
        const auto stand_in = test_support::stub_tool(folder.path() / "tools" / tool,
                                                      std::string("echo ") + tool + " \"$*\" >> '" +
                                                          runs.string() + "'; exec /usr/bin/" + tool + " \"$@\"");
        ::setenv(tool == std::string("ffmpeg") ? "QUORVELLE_FFMPEG" : "QUORVELLE_FFPROBE", stand_in.c_str(), 1);
    }
    // ffmpeg's runs, and ffprobe's looks at the file (not at its packets).
    auto count = [&](const std::string& tool) {
        std::ifstream in(runs);
        long n = 0;
        for (std::string line; std::getline(in, line);) {
            n += line.starts_with(tool + " ") && (tool == "ffmpeg" || line.find("-show_format") != std::string::npos);
        }
        return n;
    };
    // The runs: of the request's five distinct times, and of the new time asked after it.
    struct Movie { const char* name; std::vector<std::string> args; double origin; long runs; long new_runs; };
    const Movie movies[] = {
        // Key frames at 0 and 1.5 s: 0, 1 and 1 + 1/60 in one run, 2.51 and 2.95 in another.
        {"bframes.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=3", "-c:v", "libx264", "-bf", "3",
                         "-g", "45", "-keyint_min", "45", "-sc_threshold", "0", "-pix_fmt", "yuv420p"}, 0.0, 2, 1},
        // The same key frames on a clock that starts at 1.4 s: the key frames looked up
        // count from the file's start, so the runs are the same.
        {"late-keys.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=3", "-c:v", "libx264", "-bf",
                           "3", "-g", "45", "-keyint_min", "45", "-sc_threshold", "0", "-pix_fmt", "yuv420p",
                           "-output_ts_offset", "1.4"}, 1.4, 2, 1},
        // One key frame: every time in one run.
        {"late.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=3", "-c:v", "libx264", "-preset",
                      "ultrafast", "-pix_fmt", "yuv420p", "-output_ts_offset", "1.4"}, 1.4, 1, 1},
    };
    for (const auto& movie : movies) {
        SCOPED_TRACE(movie.name);
        // Made and described as a source without the core probing it: a new file.
        const auto file = test_support::make_media(folder.path() / movie.name, movie.args);
        model::Source source;
        source.id = movie.name;
        source.kind = model::MediaKind::video;
        source.path = file.string();
        source.duration = 3.0;
        const std::vector<double> times = {2.95, 0.0, 1.0, 1.0 + 0.5 / 30, 1.0, 2.51};
        const long probes = count("ffprobe"), decodes = count("ffmpeg");
        auto answer = analysis::cached_frames(data, source, times);
        ASSERT_TRUE(answer) << answer.error().sentence;
        EXPECT_EQ(count("ffprobe") - probes, 1) << "one look at the file";
        EXPECT_EQ(count("ffmpeg") - decodes, movie.runs) << "one decode for each key frame";
        ASSERT_EQ((*answer)["frames"].size(), times.size());
        for (std::size_t i = 0; i < times.size(); ++i) {
            const auto& frame = (*answer)["frames"][i];
            EXPECT_EQ(frame["requestedTime"], times[i]);
            EXPECT_NEAR(frame["sourceStartTime"].get<double>(), movie.origin, 0.01);
            auto alone = frame_alone(file, frame["sourceStartTime"].get<double>(), times[i]);
            ASSERT_TRUE(alone) << times[i];
            EXPECT_EQ(frame["pts"], alone->first) << times[i];
            EXPECT_EQ(frame["dataUrl"], "data:image/jpeg;base64," + base64_encode(alone->second)) << times[i];
        }
        // Asked again, with one new time: the cache answers the rest, and the new time
        // needs no look at the file.
        auto again = analysis::cached_frames(data, source, {1.0, 0.5, 2.95});
        ASSERT_TRUE(again) << again.error().sentence;
        EXPECT_EQ((*again)["frames"][0], (*answer)["frames"][2]);
        EXPECT_EQ(count("ffprobe") - probes, 1);
        EXPECT_EQ(count("ffmpeg") - decodes, movie.runs + movie.new_runs);
    }
}

TEST(MediaFrames, ACacheOverItsLimitDropsWhatWasUsedLeastRecently) {
    test_support::ProcessStateGuard process_state;
    test_support::TestFolder folder;
    auto data = folder.path() / "data";
    auto source = stand_in_source(folder.path(), 10.0);
    // Frames of equal size, one every second: pts 10 × the requested time in 1/10.
    ::setenv("QUORVELLE_FFPROBE", test_support::stub_tool(folder.path() / "ffprobe", "echo '{}'").c_str(), 1);
    ::setenv("QUORVELLE_FFMPEG",
             test_support::stub_tool(folder.path() / "ffmpeg",
                                     "t=0; prev=; for a in \"$@\"; do [ \"$prev\" = -ss ] && t=$a; prev=$a; done;"
                                     " printf '\\377\\330'; head -c 20000 /dev/zero;"
                                     " echo '[showinfo@frame0 @ 0x1] config in time_base: 1/10' >&2;"
                                     " echo \"[showinfo@frame0 @ 0x1] n: 0 pts: $(echo $t | awk '{printf \"%d\", $1 * 10}')\" >&2")
                 .c_str(), 1);
    for (double t : {1.0, 2.0, 3.0}) ASSERT_TRUE(analysis::cached_frames(data, source, {t})) << t;
    auto folder_of_source = fs::directory_iterator(data / "analysis/frames-v3-pts")->path();
    const auto file = [&](std::int64_t second) { return folder_of_source / analysis::frame_file_name(second * 10, double(second), double(second)); };
    const auto size = fs::file_size(file(1));
    // Their last use, oldest first: 1 s, 2 s, 3 s; then 1 s is looked at again.
    const auto now = fs::file_time_type::clock::now();
    for (int second : {1, 2, 3}) fs::last_write_time(file(second), now - std::chrono::hours(24 * (5 - second)));
    ASSERT_TRUE(analysis::cached_frames(data, source, {1.0}));

    // A fourth frame takes the cache past three and a half frames: the one used least
    // recently goes, and nothing more than needed to get back under nine tenths.
    const analysis::FramesCacheLimit limit{.max_bytes = size * 7 / 2};
    auto answer = analysis::cached_frames(data, source, {4.0}, limit);
    ASSERT_TRUE(answer) << answer.error().sentence;
    EXPECT_EQ((*answer)["frames"][0]["pts"], 40);
    for (int second : {1, 3, 4}) EXPECT_TRUE(fs::exists(file(second))) << second;
    EXPECT_FALSE(fs::exists(file(2)));

    // A frame that was dropped is decoded again when asked for.
    ::setenv("QUORVELLE_FFMPEG", "/nonexistent/ffmpeg", 1);
    EXPECT_TRUE(analysis::cached_frames(data, source, {3.0, 4.0}, limit));
    EXPECT_EQ(analysis::cached_frames(data, source, {2.0}, limit).error().sentence.rfind("Cannot extract frame: ", 0), 0u);
}

TEST(MediaFrames, ChecksTheRequestAndTheSourceFirst) {
    test_support::ProcessStateGuard process_state;
    test_support::TestFolder folder;
    auto data = folder.path() / "data";
    auto source = stand_in_source(folder.path(), 2.0);
    const std::vector<std::vector<double>> bad = {{}, {0, 0, 0, 0, 0, 0, 0}, {-0.001}, {2.001}, {std::nan("")}};
    for (const auto& times : bad) {
        EXPECT_EQ(analysis::cached_frames(data, source, times).error().sentence, "Choose 1–6 timestamps inside the source duration");
    }
    EXPECT_FALSE(fs::exists(data / "analysis"));

    source.kind = model::MediaKind::audio;
    EXPECT_EQ(analysis::cached_frames(data, source, {-0.0, 2.0}).error().sentence, "Audio-only sources have no video frames");
    EXPECT_TRUE(fs::exists(data / "analysis/frames-v3-pts"));

    source.kind = model::MediaKind::video;
    source.path = "clip.mp4";
    fs::current_path(folder.path());
    EXPECT_EQ(media::frames(source, {0.0}).error().sentence, "Media path must be absolute");
    source.path = (folder.path() / "gone.mp4").string();
    EXPECT_EQ(analysis::cached_frames(data, source, {0.0}).error().sentence, "No such file or directory (os error 2)");
}

TEST(MediaFrames, NoFrameAtTheEndAndTheTimeOriginOfTheContainer) {
    test_support::TestFolder folder;
    auto data = folder.path() / "data";
    // MPEG-TS starts its time stamps at 1.4 s.
    auto ts = test_support::make_media(folder.path() / "clip.ts", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2",
                                                                   "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    auto source = probed(ts, data);
    auto frames = media::frames(source, {0.0});
    ASSERT_TRUE(frames) << frames.error().sentence;
    EXPECT_NEAR(frames->front().source_start_time, 1.4, 0.01);
    EXPECT_NEAR(frames->front().time, 0.0, 1e-6);

    source.duration = 2.0;
    EXPECT_EQ(media::frames(source, {2.0}).error().sentence, "No decodable video frame at or after 2.000000s. Choose an earlier timestamp.");
}

TEST(MediaFrames, ToolFailuresBecomeTheirSentences) {
    test_support::ProcessStateGuard process_state;
    test_support::TestFolder folder;
    model::Source source;
    source.path = (folder.path() / "clip.mp4").string();
    source.duration = 2.0;
    std::ofstream(source.path) << "x";
    struct Case { std::string probe; std::string ffmpeg; std::string error; };
    const std::string good_probe = R"(echo '{"format":{"start_time":"0.5"}}')";
    const Case cases[] = {
        {"exit 1", "", "Cannot read media timestamp origin"},
        {"echo '{\"format\":{\"start_time\":\"abc\"}}'", "", "Invalid media timestamp origin"},
        {good_probe, "printf 'JFIF'", "No decodable video frame at or after 1.000000s. Choose an earlier timestamp."},
        {good_probe, "printf '\\377\\330x'; echo '[showinfo@frame0 @ 0x1] config in time_base: 1/10' >&2;"
                     " echo '[showinfo@frame0 @ 0x1] n: 0 pts: 14' >&2",
         "Decoder returned a frame before the requested source time"},
        {good_probe, "head -c 2097153 /dev/zero", "Extracted frame exceeds 2 MB"},
    };
    for (const auto& c : cases) {
        ::setenv("QUORVELLE_FFPROBE", test_support::stub_tool(folder.path() / "ffprobe", c.probe).c_str(), 1);
        ::setenv("QUORVELLE_FFMPEG", test_support::stub_tool(folder.path() / "ffmpeg", c.ffmpeg).c_str(), 1);
        EXPECT_EQ(media::frames(source, {1.0}).error().sentence, c.error) << c.ffmpeg;
    }
    // With the origin 0.5, pts 15 of 1/10 is exactly the requested 1.0.
    test_support::stub_tool(folder.path() / "ffmpeg",
                            "printf '\\377\\330x'; echo '[showinfo@frame0 @ 0x1] config in time_base: 1/10' >&2;"
                            " echo '[showinfo@frame0 @ 0x1] n: 0 pts: 15' >&2");
    auto frames = media::frames(source, {1.0});
    ASSERT_TRUE(frames) << frames.error().sentence;
    EXPECT_EQ(frames->front().time, 1.0);
    EXPECT_EQ(frames->front().data_url, "data:image/jpeg;base64,/9h4");
}

TEST(MediaHostedFrame, PassesSmallFramesAndShrinksLargeOnes) {
    test_support::ProcessStateGuard process_state;
    test_support::TestFolder folder;
    EXPECT_EQ(media::hosted_frame("data:image/png;base64,AAAA").error(), "Expected a JPEG frame");
    EXPECT_EQ(media::hosted_frame("data:image/jpeg;base64").error(), "Expected a JPEG frame");
    EXPECT_EQ(media::hosted_frame("data:image/jpeg;base64,AB=C").error(), "Invalid inspection frame");
    EXPECT_EQ(media::hosted_frame("data:image/jpeg;base64," + std::string(2'800'004, 'A')).error(), "Inspection frame is too large");
    std::string small = "data:image/jpeg;base64," + base64_encode(std::string(150'000, 'x'));
    EXPECT_EQ(*media::hosted_frame(small), small);

    // A noisy 1024x1024 frame at quality 2 stays above the limit at 1024 pixels and
    // quality 8, and fits at 768 pixels and quality 12.
    auto noisy = test_support::make_media(folder.path() / "noise.jpg", {"-f", "lavfi", "-i", "nullsrc=s=1024x1024,geq=random(1)*255:128:128",
                                                                        "-frames:v", "1", "-q:v", "2"});
    std::string jpeg = test_support::read_text(noisy);
    ASSERT_GT(jpeg.size(), 200'000u);
    auto shrunk = media::hosted_frame("data:image/jpeg;base64," + base64_encode(jpeg));
    ASSERT_TRUE(shrunk) << shrunk.error();
    auto bytes = base64_decode(shrunk->substr(23));
    ASSERT_TRUE(bytes);
    EXPECT_LE(bytes->size(), 200'000u);
    EXPECT_EQ(test_support::jpeg_size(*bytes), std::make_pair(768, 768));

    // Every attempt too large, a broken output, a stalled encoder.
    std::string big = "data:image/jpeg;base64," + base64_encode(std::string(200'001, 'x'));
    struct Case { std::string ffmpeg; std::string error; };
    const Case cases[] = {
        {"cat >/dev/null; printf '\\377\\330'; head -c 200000 /dev/zero", "Hosted frame could not fit the inspection limit"},
        {"cat >/dev/null; printf 'xx'", "Could not prepare hosted frame"},
        {"cat >/dev/null; exit 1", "Could not prepare hosted frame"},
    };
    for (const auto& c : cases) {
        ::setenv("QUORVELLE_FFMPEG", test_support::stub_tool(folder.path() / "ffmpeg", c.ffmpeg).c_str(), 1);
        EXPECT_EQ(media::hosted_frame(big).error(), c.error) << c.ffmpeg;
    }
}

namespace {

// `rate` frames a second (10 unless given), each painted with its own number (frame N
// shows N + `first`), as H.264 with B-frames and a key frame every `key_every` frames,
// `seconds` long, at `size`; `extra` goes before the output (the container's options).
fs::path numbered(const fs::path& out, double seconds, int key_every, const std::string& size = "160x90", int first = 0,
                  std::vector<std::string> extra = {}, int rate = 10) {
    std::vector<std::string> args{"-f", "lavfi", "-i", "color=c=black:size=" + size + ":rate=" + std::to_string(rate) +
                                                           ":duration=" + std::to_string(seconds),
                                  "-vf", fixture::numbered_filter(first), "-c:v", "libx264", "-preset", "ultrafast",
                                  "-bf", "2", "-g", std::to_string(key_every), "-keyint_min", std::to_string(key_every),
                                  "-sc_threshold", "0", "-pix_fmt", "yuv420p"};
    args.insert(args.end(), extra.begin(), extra.end());
    return test_support::make_media(out, args);
}

// `seconds` of numbered pictures at 30 a second (frame N shows N) with a tone, as a
// recorder writes them into an MPEG transport stream (H.264 with B-frames, key frames a
// second apart, and AAC) or program stream (MPEG-2 video with B-frames and MP2): in both
// the sound starts before the first picture, by 21 ms and 10 ms.
fs::path numbered_with_sound(const fs::path& out, double seconds) {
    const std::string length = std::to_string(seconds);
    std::vector<std::string> args{"-f", "lavfi", "-i", "color=c=black:size=160x90:rate=30:duration=" + length,
                                  "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + length,
                                  "-vf", fixture::numbered_filter(0), "-bf", "2", "-g", "30", "-pix_fmt", "yuv420p"};
    const std::vector<std::string> codecs =
        out.extension() == ".ts"
            ? std::vector<std::string>{"-c:v", "libx264", "-preset", "ultrafast", "-keyint_min", "30", "-sc_threshold",
                                       "0", "-c:a", "aac"}
            : std::vector<std::string>{"-c:v", "mpeg2video", "-q:v", "2", "-c:a", "mp2"};
    args.insert(args.end(), codecs.begin(), codecs.end());
    args.push_back("-shortest");
    return test_support::make_media(out, args);
}

// The number the JPEG of a frame object shows (as fixture::shown_numbers reads it: the
// mean of the 4 × 4 pixels at the centre, one base-16 digit a channel); -2 for a picture
// that shows no number, -3 for one that does not decode.
int number_shown(const nlohmann::json& frame) {
    const std::string url = frame["dataUrl"];
    auto jpeg = base64_decode(url.substr(23));
    EXPECT_TRUE(jpeg);
    if (!jpeg) return -3;
    const auto [width, height] = test_support::jpeg_size(*jpeg);
    if (width < 4 || height < 4) return -3;
    std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
    tjhandle handle = tjInitDecompress();
    const int failed = tjDecompress2(handle, reinterpret_cast<const unsigned char*>(jpeg->data()), jpeg->size(),
                                     rgb.data(), width, 0, height, TJPF_RGB, 0);
    tjDestroy(handle);
    if (failed != 0) return -3;
    int number = 0, place = 1;
    for (int c = 0; c < 3; ++c) {
        double level = 0;
        for (int y = height / 2 - 2; y < height / 2 + 2; ++y) {
            for (int x = width / 2 - 2; x < width / 2 + 2; ++x) level += rgb[(std::size_t(y) * width + x) * 3 + c] / 16.0;
        }
        const double digit = (level - 16) / 15;
        const long rounded = std::lround(digit);
        if (std::abs(digit - double(rounded)) > 0.4 || rounded < 0 || rounded > 15) return -2;
        number += static_cast<int>(rounded) * place;
        place *= 16;
    }
    return number;
}

}  // namespace

// Every kind of source shows, for each time, the frame at or after it, read from the
// picture's own number: a transport stream read from mid-file (its own seek lands between
// key frames), one whose picture size changes part-way (a joined run cannot hold both
// sizes), key frames 10 s apart, a WebM written as a stream, an FLV whose seek lands past
// the time, and the other containers the core imports.
TEST(MediaFrames, ShowsTheFrameAtOrAfterEachTimeInEverySource) {
    test_support::TestFolder folder;
    const auto data = folder.path() / "data";
    const fs::path dir = folder.path();
    // Two halves of different sizes, their frames and time stamps running on, joined as a
    // recorder joins them when the captured window changes size. The muxer starts the
    // first half's pictures 0.2 s late (its B-frame delay), the second half's at its offset.
    auto changing = [&] {
        const auto small = numbered(dir / "small.ts", 4, 20, "160x90", 0);
        const auto large = numbered(dir / "large.ts", 4, 20, "320x180", 40, {"-output_ts_offset", "4.2"});
        std::ofstream joined(dir / "changing.ts", std::ios::binary);
        joined << std::ifstream(small, std::ios::binary).rdbuf() << std::ifstream(large, std::ios::binary).rdbuf();
        return dir / "changing.ts";
    };
    auto streamed_webm = [&] {
        const auto file = dir / "live.webm";
        auto run = process::run(
            process::Command{"/usr/bin/ffmpeg",
                             {"-v", "error", "-f", "lavfi", "-i", "color=c=black:size=160x90:rate=10:duration=5", "-vf",
                              fixture::numbered_filter(0), "-c:v", "libvpx", "-deadline", "realtime", "-g", "20",
                              "-pix_fmt", "yuv420p", "-f", "webm", "pipe:1"}},
            process::RunOptions{.timeout = quorvelle::test_support::hang_bound(std::chrono::seconds(60))});
        EXPECT_TRUE(run && run->exit.success());
        std::ofstream(file, std::ios::binary) << (run ? run->out : std::string());
        return file;
    };
    struct Case {
        const char* what;
        std::function<fs::path()> make;
        std::vector<double> times;
        std::vector<int> numbers;  // the frame each time shows
        double rate = 10;          // frames a second
        double first_time = 0;     // the time of the first frame on the file's clock
    };
    const Case cases[] = {
        {"transport stream, key frames 2 s apart, mid-file times", [&] { return numbered(dir / "keys-2s.ts", 8, 20); },
         {0.5, 2.5, 3.95, 6.05, 7.9}, {5, 25, 40, 61, 79}},
        {"transport stream whose picture size changes at 4 s", changing, {0.5, 1.5, 3.05, 4.5, 6.0, 7.5},
         {5, 15, 31, 45, 60, 75}},
        {"MP4, key frames 10 s apart", [&] { return numbered(dir / "keys-10s.mp4", 12, 100); }, {9.9, 5.0, 0.3},
         {99, 50, 3}},
        {"transport stream, key frames 10 s apart", [&] { return numbered(dir / "keys-10s.ts", 12, 100); },
         {9.9, 5.0, 11.5, 0.0}, {99, 50, 115, 0}},
        {"WebM written as a stream", streamed_webm, {1.0, 3.55, 4.9}, {10, 36, 49}},
        // ffmpeg's seek in this FLV (no index) lands on the key frame at 6.4 s for any time
        // in its first tenth of a second.
        {"FLV at 30 fps, key frames 1.6 s apart",
         [&] { return numbered(dir / "keys.flv", 12, 48, "160x90", 0, {}, 30); },
         {0.0, 0.02, 0.09, 0.5, 4.01, 11.95}, {0, 1, 3, 15, 121, 359}, 30},
        {"MOV", [&] { return numbered(dir / "keys.mov", 12, 48); }, {0.0, 4.85, 11.9}, {0, 49, 119}},
        {"Matroska", [&] { return numbered(dir / "keys.mkv", 12, 48); }, {0.0, 4.85, 11.9}, {0, 49, 119}},
        // AVI times its pictures by their order in the file: the B-frames' delay puts the
        // first at 0.2 s on the file's clock, from which the times count.
        {"AVI", [&] { return numbered(dir / "keys.avi", 12, 48); }, {0.0, 4.85, 11.9}, {0, 47, 117}, 10, 0.2},
        // Its length is estimated from its bit rate: the last time keeps clear of the end.
        {"MPEG program stream", [&] { return numbered(dir / "keys.mpg", 12, 48); }, {0.0, 4.85, 10.05},
         {0, 49, 101}},
        // The seconds count from the first picture, as the timeline counts them, not from
        // the sound that starts before it; a time the timeline shows a frame at (1.016666
        // lies between frames 30 and 31; 2.966667 is frame 89's own, the last before a key
        // frame) gives that frame.
        {"transport stream whose sound starts 21 ms before its picture",
         [&] { return numbered_with_sound(dir / "sound-first.ts", 5); }, {1.016666, 2.966667, 0.0, 3.5, 1.0},
         {31, 89, 0, 105, 30}, 30},
        {"program stream whose sound starts 10 ms before its picture",
         [&] { return numbered_with_sound(dir / "sound-first.mpg", 5); }, {1.016666, 2.966667, 3.0, 0.0, 0.5},
         {31, 89, 90, 0, 15}, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto source = probed(c.make(), data);
        if (HasFailure()) return;
        auto answer = analysis::cached_frames(data, source, c.times);
        ASSERT_TRUE(answer) << answer.error().sentence;
        ASSERT_EQ((*answer)["frames"].size(), c.times.size());
        for (std::size_t i = 0; i < c.times.size(); ++i) {
            const auto& frame = (*answer)["frames"][i];
            EXPECT_EQ(number_shown(frame), c.numbers[i]) << "at " << c.times[i];
            EXPECT_NEAR(frame["time"].get<double>(), c.first_time + c.numbers[i] / c.rate, 0.002) << "at " << c.times[i];
        }
    }
}

// A request that runs out of time keeps the frames it decoded, fails with a sentence that
// says to try again (of the busy kind, which the API answers 503), and asking again
// decodes only what is left. The times that share a key frame are read in one run, the
// runs nearest their key frame first, and each picture is kept as soon as it is read: a
// run cut short after its first picture has kept it.
TEST(MediaFrames, ATimeOutKeepsWhatWasDecodedAndARetryFinishes) {
    test_support::ProcessStateGuard process_state;
    test_support::TestFolder folder;
    const auto data = folder.path() / "data";
    // Key frames 2 s apart: 0.5 alone after the first, 2.5 and 3.9 together after the
    // second, which lies further from its key frame though asked first.
    const auto source = probed(numbered(folder.path() / "clip.mp4", 4, 20), data);
    const std::vector<double> times = {3.9, 0.5, 2.5};

    // ffmpeg itself, but the run of two pictures stops after its first and never ends:
    // the request's time runs out there.
    const auto runs = folder.path() / "runs.txt";
    const auto ffmpeg = folder.path() / "tools" / "ffmpeg";
    ::setenv("QUORVELLE_FFMPEG",
             test_support::stub_tool(ffmpeg, "echo \"$*\" >> '" + runs.string() +
                                                 "'; case \"$*\" in *'-frames:v 2 '*) n=$#; for a in \"$@\"; do "
                                                 "[ \"$p\" = -frames:v ] && a=1; set -- \"$@\" \"$a\"; p=$a; done; "
                                                 "shift $n; /usr/bin/ffmpeg \"$@\"; exec sleep 600;; esac; "
                                                 "exec /usr/bin/ffmpeg \"$@\"")
                 .c_str(), 1);
    // Long enough for a run of one small picture on a loaded machine.
    ::setenv("QUORVELLE_TEST_FRAMES_SECONDS", "20", 1);
    auto timed_out = analysis::cached_frames(data, source, times);
    ::setenv("QUORVELLE_TEST_FRAMES_SECONDS", unhurried_seconds, 1);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().sentence, "Frame extraction timed out; try again shortly.");
    EXPECT_EQ(timed_out.error().kind, FailureKind::busy);
    EXPECT_EQ(cached_names(data).size(), 2u) << "0.5, and 2.5 of the run cut short, are kept";
    EXPECT_EQ(line_count(runs), 2u);

    // Asked again with ffmpeg itself: one run, for the last time alone.
    std::filesystem::remove(runs);
    ::setenv("QUORVELLE_FFMPEG",
             test_support::stub_tool(ffmpeg, "echo \"$*\" >> '" + runs.string() + "'; exec /usr/bin/ffmpeg \"$@\"").c_str(),
             1);
    auto again = analysis::cached_frames(data, source, times);
    ASSERT_TRUE(again) << again.error().sentence;
    ASSERT_EQ(line_count(runs), 1u);
    const std::string run = test_support::read_text(runs);
    EXPECT_NE(run.find("-ss 3.900000000 "), std::string::npos) << run;
    EXPECT_NE(run.find("-frames:v 1 "), std::string::npos) << run;
    const int numbers[] = {39, 5, 25};
    for (std::size_t i = 0; i < times.size(); ++i) EXPECT_EQ(number_shown((*again)["frames"][i]), numbers[i]);
    EXPECT_EQ(cached_names(data).size(), 3u);
}

// Looking up the key frames of a transport stream is no part of the time its decoding
// has, and what was looked up is kept: with a stand-in ffprobe that takes 10 s for each
// look at the packets, a request whose decoding hangs runs out of its time (and keeps the
// lookups), asking again finishes within a time shorter than the lookups took, and new
// times whose lookups take longer than the decoding's time still finish.
TEST(MediaFrames, SlowKeyFrameLookupsDoNotUseUpTheDecodingsTimeAndARetryFinishes) {
    test_support::ProcessStateGuard process_state;
    test_support::TestFolder folder;
    const auto data = folder.path() / "data";
    const auto scans = folder.path() / "scans.txt";
    ::setenv("QUORVELLE_FFPROBE",
             test_support::stub_tool(folder.path() / "tools" / "ffprobe",
                                     "case \"$*\" in *packet=pts_time,dts_time,flags*) echo scan >> '" + scans.string() +
                                         "'; sleep 30;; esac; exec /usr/bin/ffprobe \"$@\"")
                 .c_str(), 1);
    // Probed by the stand-in, whose answer the requests then reuse (the thumbnail looks at
    // the packets before its own time).
    const auto source = probed(numbered(folder.path() / "keys-2s.ts", 8, 20), data);
    const std::size_t thumbnail_scans = line_count(scans);
    const auto hanging = test_support::stub_tool(folder.path() / "tools" / "hanging-ffmpeg", "exec sleep 600");
    struct Step {
        const char* what;
        bool hangs;                // the decoding never ends
        const char* seconds;       // the decoding's time
        std::vector<double> times;
        std::size_t scans;         // looks at the packets so far, besides the thumbnail's
        std::vector<int> numbers;  // empty: the request runs out of time
    };
    const Step steps[] = {
        {"the decoding hangs", true, "1", {1.5, 4.5}, 2, {}},
        {"asked again", false, "45", {1.5, 4.5}, 2, {15, 45}},
        {"new times, lookups longer than the decoding's time", false, "45", {2.5, 6.05}, 4, {25, 61}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.hangs) {
            ::setenv("QUORVELLE_FFMPEG", hanging.c_str(), 1);
        } else {
            ::unsetenv("QUORVELLE_FFMPEG");
        }
        ::setenv("QUORVELLE_TEST_FRAMES_SECONDS", step.seconds, 1);
        auto answer = analysis::cached_frames(data, source, step.times);
        ::setenv("QUORVELLE_TEST_FRAMES_SECONDS", unhurried_seconds, 1);
        EXPECT_EQ(line_count(scans) - thumbnail_scans, step.scans);
        if (step.numbers.empty()) {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().sentence, "Frame extraction timed out; try again shortly.");
            EXPECT_EQ(answer.error().kind, FailureKind::busy);
            continue;
        }
        ASSERT_TRUE(answer) << answer.error().sentence;
        for (std::size_t i = 0; i < step.times.size(); ++i) {
            EXPECT_EQ(number_shown((*answer)["frames"][i]), step.numbers[i]) << "at " << step.times[i];
        }
    }
}

// The time a request may take grows with the distance to the key frames and with the
// picture's size: six times of a 4K source with key frames 10 s apart get far more than
// the minute that six times of a small one get.
TEST(MediaFrames, TheTimeLimitGrowsWithKeyFrameDistanceAndPictureSize) {
    // The product's own limit, without the tests' allowance.
    test_support::ProcessStateGuard process_state;
    ::unsetenv("QUORVELLE_TEST_FRAMES_SECONDS");
    using std::chrono::seconds;
    const std::uint64_t small = 320 * 240, uhd = 3840 * 2160;
    const std::vector<double> six_near(6, 0.5), six_far(6, 10.0);
    struct Case { std::vector<double> distances; std::uint64_t pixels; seconds at_least; seconds at_most; };
    const Case cases[] = {
        {{0.0}, small, seconds(35), seconds(36)},
        {six_far, small, seconds(60), seconds(65)},
        {six_near, uhd, seconds(60), seconds(90)},
        {six_far, uhd, seconds(150), seconds(400)},
    };
    for (const auto& c : cases) {
        const auto limit = media::frames_time_limit(c.distances, 30, c.pixels);
        EXPECT_GE(limit, c.at_least) << c.pixels << " pixels, " << c.distances.size() << " times";
        EXPECT_LE(limit, c.at_most) << c.pixels << " pixels, " << c.distances.size() << " times";
    }
}

// A still asked at a time the core reported for a frame is that frame, in every time base:
// frames asked at their own instants n / rate (47/30 and 95/30 among them) are those
// frames, and asked again at the times the answers reported, the same frames come back.
// The count of times asked again and of frames that came back the same is printed.
TEST(MediaFrames, AskedAgainAtAReportedTimeGivesTheSameFrame) {
    test_support::TestFolder folder;
    const auto data = folder.path() / "data";
    struct Case {
        const char* what;
        fs::path file;
        double rate;
        std::vector<int> frames;  // the frames asked for at their instants
        bool exact;               // instant n gives frame n (its picture starts at the file's start, its stamps exact)
    };
    std::vector<int> spread;
    for (int n = 0; n < 12; ++n) spread.push_back(n);
    for (int n = 44; n < 52; ++n) spread.push_back(n);
    for (int n = 92; n < 98; ++n) spread.push_back(n);
    const auto h264 = [](double seconds, const std::string& rate) {
        return std::vector<std::string>{"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=" + rate + ":duration=" +
                                        std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-bf", "2",
                                        "-g", "30", "-pix_fmt", "yuv420p"};
    };
    const Case cases[] = {
        {"30 fps H.264 in MP4, time base 1/15360",
         test_support::make_media(folder.path() / "30fps.mp4", h264(3.4, "30")), 30, spread, true},
        // Times rounded to the millisecond: an instant n / rate may lie just past its frame.
        {"30000/1001 fps in Matroska, milliseconds",
         test_support::make_media(folder.path() / "ntsc.mkv", h264(3.4, "30000/1001")), 30000.0 / 1001, spread, false},
        {"transport stream at 90 kHz, starting at 1.4 s",
         test_support::make_media(folder.path() / "late.ts", h264(2.0, "30")), 30, {0, 1, 2, 3, 17, 29, 30, 47},
         false},
        // Its sound starts before its picture, and its key frames state only their decoding
        // time: the seconds count from the first picture, and the frames just before a key
        // frame (29, 59, 89) are asked for too.
        {"program stream with sound ahead of its picture", numbered_with_sound(folder.path() / "sound-first.mpg", 4),
         30, {0, 1, 28, 29, 30, 31, 58, 59, 60, 88, 89, 90}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto source = probed(c.file, data);
        if (HasFailure()) return;
        std::vector<double> instants;
        for (int n : c.frames) instants.push_back(n / c.rate);
        // Six times a request, straight from the decoder (the cache would answer a time
        // it has seen from the frame it gave).
        auto ask = [&](const std::vector<double>& times) {
            std::vector<media::Frame> got;
            for (std::size_t at = 0; at < times.size(); at += 6) {
                const std::vector<double> part(times.begin() + static_cast<std::ptrdiff_t>(at),
                                               times.begin() + static_cast<std::ptrdiff_t>(std::min(at + 6, times.size())));
                auto answer = media::frames(source, part);
                EXPECT_TRUE(answer) << answer.error().sentence;
                if (!answer) return got;
                got.insert(got.end(), answer->begin(), answer->end());
            }
            return got;
        };
        const auto first = ask(instants);
        ASSERT_EQ(first.size(), instants.size());
        std::vector<double> reported;
        for (std::size_t i = 0; i < first.size(); ++i) {
            if (c.exact) {
                EXPECT_LT(std::abs(first[i].time - instants[i]), 0.5 / c.rate) << "frame " << c.frames[i];
            }
            reported.push_back(first[i].time);
        }
        const auto again = ask(reported);
        ASSERT_EQ(again.size(), reported.size());
        std::size_t same = 0;
        for (std::size_t i = 0; i < again.size(); ++i) {
            EXPECT_EQ(again[i].pts, first[i].pts) << "asked again at " << process::shortest(reported[i]);
            same += again[i].pts == first[i].pts;
        }
        std::printf("[ round   ] %-48s asked again %zu, the same frame %zu\n", c.what, reported.size(), same);
    }
}

// A still request beside twice as many busy processes as the machine has cores finishes
// within three attempts: the times are decoded one at a time with a few threads each, the
// distance to the single key frame of the file is measured rather than assumed, and each
// attempt keeps the times it finished. The attempts, the time they took and the load
// average are printed.
TEST(MediaFrames, AStillRequestOnACrowdedMachineFinishesWithinThreeAttempts) {
    test_support::ProcessStateGuard process_state;
    test_support::TestFolder folder;
    const auto data = folder.path() / "data";
    // 16 s of 1080p with one key frame, at its start.
    const auto file = folder.path() / "one-key.mp4";
    auto made = process::run(
        process::Command{"/usr/bin/ffmpeg",
                         {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=16",
                          "-c:v", "libx264", "-preset", "superfast", "-g", "100000", "-keyint_min", "100000",
                          "-sc_threshold", "0", "-pix_fmt", "yuv420p", file.string()}},
        process::RunOptions{.timeout = quorvelle::test_support::hang_bound(std::chrono::seconds(600))});
    ASSERT_TRUE(made && made->exit.success()) << (made ? made->err : made.error().detail);
    const auto source = probed(file, data);
    ASSERT_FALSE(HasFailure());
    // The product's own time limit, not the tests' allowance.
    ::unsetenv("QUORVELLE_TEST_FRAMES_SECONDS");

    // Busy processes, each ending by itself after ten minutes of processor time at most,
    // and killed (by their own ids) when the handles go.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::vector<process::Child> busy;
    for (unsigned i = 0; i < 2 * cores; ++i) {
        auto child = process::Child::spawn(
            process::Command{"/bin/sh", {"-c", "ulimit -t 600; exec awk 'BEGIN { while (1) n++ }'"}},
            {process::Child::Stdio::null, process::Child::Stdio::null, process::Child::Stdio::null});
        ASSERT_TRUE(child) << child.error().detail;
        busy.push_back(std::move(*child));
    }
    const std::vector<double> times = {2.0, 5.0, 8.0, 11.0, 14.0, 15.9};
    const auto started = std::chrono::steady_clock::now();
    int attempts = 0;
    Fallible<nlohmann::json> answer = fail("not asked");
    while (attempts < 3) {
        ++attempts;
        answer = analysis::cached_frames(data, source, times);
        if (answer) break;
        EXPECT_EQ(answer.error().kind, FailureKind::busy) << answer.error().sentence;
        if (answer.error().kind != FailureKind::busy) break;
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::string load = test_support::read_text("/proc/loadavg");
    load = load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1));
    busy.clear();
    std::printf("[ crowded ] %u busy processes: %d attempt(s), %.1f s, load average %s\n", 2 * cores, attempts, took,
                load.c_str());
    ASSERT_TRUE(answer) << answer.error().sentence;
    for (std::size_t i = 0; i < times.size(); ++i) {
        const double time = (*answer)["frames"][i]["time"].get<double>();
        EXPECT_GE(time, times[i] - 1e-6);
        EXPECT_LT(time, times[i] + 1.0 / 30);
    }
}

// A thumbnail shows the first picture at or after a second in (a third of a shorter
// source) in every container, the frame the still at that time shows: in an MPEG
// transport or program stream, whose own seek lands between key frames, it is decoded
// from the key frame before that time, found by reading the packets, not taken from the
// next key frame.
TEST(MediaThumbnails, ShowTheFrameAtTheirTimeInEveryContainer) {
    test_support::TestFolder folder;
    const auto data = folder.path() / "data";
    const fs::path dir = folder.path();
    struct Case {
        const char* what;
        fs::path file;
        int number;  // the frame at 1 s, at 10 frames a second (-1: as the still at its time shows)
    };
    const Case cases[] = {
        {"transport stream, key frames 2 s apart", numbered(dir / "keys-2s.ts", 4, 20), 10},
        {"transport stream, one key frame", numbered(dir / "one-key.ts", 4, 1000), 10},
        // Its length is estimated from its bit rate: a third of it may be short of 1 s.
        {"program stream, key frames 1.5 s apart", numbered(dir / "keys-1.5s.mpg", 4, 15), -1},
        {"MP4, key frames 2 s apart", numbered(dir / "keys-2s.mp4", 4, 20), 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto source = media::probe(c.file, data);
        ASSERT_TRUE(source) << source.error();
        ASSERT_TRUE(source->thumbnail);
        const nlohmann::json picture{
            {"dataUrl", "data:image/jpeg;base64," + base64_encode(test_support::read_text(*source->thumbnail))}};
        const double at = std::round(std::min(source->duration / 3, 1.0) * 1000) / 1000;
        auto still = analysis::cached_frames(data, *source, {at});
        ASSERT_TRUE(still) << still.error().sentence;
        const int at_one = number_shown((*still)["frames"][0]);
        if (c.number >= 0) {
            EXPECT_EQ(at_one, c.number);
        }
        // Not the next key frame's.
        EXPECT_LT(at_one, 12);
        EXPECT_EQ(number_shown(picture), at_one);
    }
}

// A time that ran out of its time gets twice as long at the next attempt, so a machine
// slower than the limit reckons with still gets the frame: a stand-in ffmpeg that starts
// 30 s late runs out of a 20 s limit once, and the next attempt, with 40 s, finishes.
TEST(MediaFrames, ATimeThatRanOutGetsTwiceAsLongNextTime) {
    test_support::ProcessStateGuard process_state;
    test_support::TestFolder folder;
    const auto data = folder.path() / "data";
    const auto source = probed(numbered(folder.path() / "clip.mp4", 2, 20), data);
    ::setenv("QUORVELLE_FFMPEG",
             test_support::stub_tool(folder.path() / "tools" / "ffmpeg", "sleep 30; exec /usr/bin/ffmpeg \"$@\"").c_str(),
             1);
    ::setenv("QUORVELLE_TEST_FRAMES_SECONDS", "20", 1);
    auto first = analysis::cached_frames(data, source, {1.5});
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, FailureKind::busy);
    auto second = analysis::cached_frames(data, source, {1.5});
    ::setenv("QUORVELLE_TEST_FRAMES_SECONDS", unhurried_seconds, 1);
    ASSERT_TRUE(second) << second.error().sentence;
    EXPECT_EQ(number_shown((*second)["frames"][0]), 15);
}
