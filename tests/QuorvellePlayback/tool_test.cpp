// quorvelle-preview-frame as a user runs it, on media that ffmpeg makes at test time:
// the composition it describes, the frames it draws and the sound it mixes.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "composition.h"
#include "cpu_compositor.h"
#include "document.h"
#include "media.h"
#include "pixels.h"
#include "renderer.h"
#include "support/instrumented.h"
#include "support/test_folder.h"

extern char** environ;

namespace quorvelle::playback {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct Outcome {
    int status = -1;
    std::string out, err;
};

std::string slurp(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

quorvelle::test_support::TestFolder& folder() {
    static quorvelle::test_support::TestFolder f("quorvelle-preview-test");
    return f;
}

// Runs a program with its output in files of the test folder.
Outcome run(const std::vector<std::string>& args) {
    static int count = 0;
    const fs::path out = folder().path() / ("out" + std::to_string(count)), err = folder().path() / ("err" + std::to_string(count));
    ++count;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    Outcome result;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = slurp(out);
    result.err = slurp(err);
    return result;
}

fs::path tool() {
    const char* build = std::getenv("QUORVELLE_BUILD_DIR");
    return fs::path(build ? build : ".") / "bin" / "quorvelle-preview-frame";
}

void ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"});
    Outcome r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
}

// Each fixture is made once per test program, on first use.
const fs::path& media(const std::string& name) {
    static std::map<std::string, fs::path> made;
    auto it = made.find(name);
    if (it != made.end()) return it->second;
    const fs::path path = folder().path() / name;
    const std::vector<std::string> lossless{"-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-pix_fmt", "yuv444p"};
    if (name == "small.mp4") {
        ffmpeg({"-f", "lavfi", "-i", "testsrc=s=320x180:r=30:d=2", "-f", "lavfi", "-i", "sine=frequency=440:duration=2",
                "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", path.string()});
    } else if (name == "quadrants.mp4") {
        // 2880 × 1800 in four quadrants (red, green; blue, white) with a yellow centre.
        std::vector<std::string> args{
            "-f", "lavfi", "-i",
            "color=c=0xFF0000:s=2880x1800:r=30:d=3,"
            "drawbox=x=1440:y=0:w=1440:h=900:c=0x00FF00:t=fill,drawbox=x=0:y=900:w=1440:h=900:c=0x0000FF:t=fill,"
            "drawbox=x=1440:y=900:w=1440:h=900:c=0xFFFFFF:t=fill,drawbox=x=1240:y=700:w=400:h=400:c=0xFFFF00:t=fill"};
        args.insert(args.end(), lossless.begin(), lossless.end());
        args.push_back(path.string());
        ffmpeg(args);
    } else if (name == "camera.mp4") {
        // Left half magenta, right half cyan.
        std::vector<std::string> args{"-f", "lavfi", "-i",
                                      "color=c=0xFF00FF:s=640x480:r=30:d=3,drawbox=x=320:y=0:w=320:h=480:c=0x00FFFF:t=fill"};
        args.insert(args.end(), lossless.begin(), lossless.end());
        args.push_back(path.string());
        ffmpeg(args);
    } else if (name == "phone-matrix.mp4") {
        // Coded 320 × 180, the left half red and the right half blue, shown upright a
        // quarter turn away by the container's matrix.
        const fs::path coded = folder().path() / "phone-coded.mp4";
        if (!fs::exists(coded)) {
            std::vector<std::string> args{"-f", "lavfi", "-i",
                                          "color=c=0xFF0000:s=320x180:r=30:d=2,drawbox=x=160:y=0:w=160:h=180:c=0x0000FF:t=fill"};
            args.insert(args.end(), lossless.begin(), lossless.end());
            args.push_back(coded.string());
            ffmpeg(args);
        }
        ffmpeg({"-i", coded.string(), "-c", "copy", "-metadata:s:v", "rotate=90", path.string()});
    } else if (name.rfind("turned-", 0) == 0) {
        // Coded 192 × 108 with a key frame every 10 pictures: the left half red, the right
        // half blue, a green 36-pixel square in the top-left corner; turned a quarter by the
        // container's matrix or by an orientation message in the stream's first picture.
        const fs::path coded = folder().path() / "turned-coded.mp4";
        if (!fs::exists(coded)) {
            std::vector<std::string> args{"-f", "lavfi", "-i",
                                          "color=c=0xFF0000:s=192x108:r=30:d=2,drawbox=x=96:y=0:w=96:h=108:c=0x0000FF:"
                                          "t=fill,drawbox=x=0:y=0:w=36:h=36:c=0x00FF00:t=fill", "-g", "10"};
            args.insert(args.end(), lossless.begin(), lossless.end());
            args.push_back(coded.string());
            ffmpeg(args);
        }
        const bool message = name.find("message") != std::string::npos;
        const std::string degrees = name.find("270") != std::string::npos ? "270" : "90";
        if (message) {
            ffmpeg({"-i", coded.string(), "-c", "copy", "-bsf:v",
                    "h264_metadata=display_orientation=insert:rotate=" + degrees, path.string()});
        } else {
            ffmpeg({"-i", coded.string(), "-c", "copy", "-metadata:s:v", "rotate=" + degrees, path.string()});
        }
    } else if (name == "noise.mp4") {
        // A second of noise, coded losslessly: 3.6 MB of bytes in which '[' and '{' outnumber
        // ']' and '}' by more than 128 somewhere.
        std::vector<std::string> args{"-f", "lavfi", "-i",
                                      "nullsrc=s=320x240:r=30:d=1,geq=lum='random(1)*255':cb=128:cr=128"};
        args.insert(args.end(), lossless.begin(), lossless.end());
        args.push_back(path.string());
        ffmpeg(args);
    } else if (name == "tone.m4a") {
        ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3", "-c:a", "aac", "-b:a", "192k",
                path.string()});
    }
    return made.emplace(name, path).first->second;
}

fs::path write_document(const Json& project) {
    static int count = 0;
    const fs::path path = folder().path() / ("project" + std::to_string(count++) + ".json");
    std::ofstream(path) << project.dump();
    return path;
}

Json source(const std::string& id, const fs::path& path, double width, double height, double fps = 30) {
    return {{"id", id}, {"path", path.string()}, {"fps", fps}, {"width", width}, {"height", height}};
}

Json clip(const std::string& id, double in, double out, double speed = 1) {
    return {{"sourceId", id}, {"in", in}, {"out", out}, {"speed", speed}};
}

Json sound(const std::string& id, double start, double in, double out, double volume = 1) {
    return {{"sourceId", id}, {"start", start}, {"in", in}, {"out", out}, {"speed", 1}, {"volume", volume}};
}

Json style(const std::string& aspect, const std::string& background = "ocean") {
    return {{"background", background}, {"padding", 7}, {"radius", 16}, {"shadow", 60}, {"aspectRatio", aspect}};
}

Json describe(const Json& project) {
    Outcome r = run({tool().string(), write_document(project).string(), "--describe"});
    EXPECT_EQ(r.status, 0) << r.err;
    return Json::parse(r.out, nullptr, false);
}

struct Png {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
    Colour at(int x, int y) const {
        const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
        return {rgba[i], rgba[i + 1], rgba[i + 2]};
    }
};

Png read_png(const fs::path& path) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    Png png;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return png;
    image.format = PNG_FORMAT_RGBA;
    png.width = static_cast<int>(image.width);
    png.height = static_cast<int>(image.height);
    png.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, png.rgba.data(), 0, nullptr)) png = {};
    return png;
}

// The frame the tool draws at `t`; fails the test when it cannot.
Png frame(const Json& project, double t) {
    static int count = 0;
    const fs::path out = folder().path() / ("frame" + std::to_string(count++) + ".png");
    Outcome r = run({tool().string(), write_document(project).string(), std::to_string(t), out.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return read_png(out);
}



// --- describe ---------------------------------------------------------------------------

struct CanvasCase {
    const char* what;
    std::vector<std::array<double, 3>> sources;  // width, height, fps; the first is the clip's
    bool webcam;
    const char* aspect;  // nullptr: no style
    int width, height, rate;
};

const CanvasCase canvas_cases[] = {
    {"two sources, no webcam or gap", {{1920, 1080, 30}, {2560, 1440, 50}}, false, "16:9", 2560, 1440, 50},
    {"low source", {{480, 300, 30}}, false, nullptr, 640, 360, 30},
    {"tall source", {{4608, 2880, 30}}, false, nullptr, 3840, 2160, 30},
    {"24 fps", {{1920, 1080, 24}}, false, nullptr, 1920, 1080, 30},
    {"59.94 fps", {{1920, 1080, 59.94}}, false, nullptr, 1920, 1080, 60},
    {"120 fps", {{1920, 1080, 120}}, false, nullptr, 1920, 1080, 60},
    {"style aspect without the compositor", {{1920, 1080, 30}}, false, "4:3", 1920, 1080, 30},
    {"webcam, four to three", {{1920, 1080, 30}}, true, "4:3", 1440, 1080, 30},
    {"webcam, no style", {{1920, 1200, 30}}, true, nullptr, 2134, 1200, 30},
    {"webcam, aspect without numbers", {{1920, 1200, 30}}, true, "wide", 1920, 1200, 30},
    {"webcam, three numbers", {{1920, 1200, 30}}, true, "1:1:1", 1920, 1200, 30},
    {"webcam, zero aspect", {{1920, 1200, 30}}, true, "0:9", 1920, 1200, 30},
    {"webcam, nan aspect", {{1920, 1200, 30}}, true, "nan:1", 1920, 1200, 30},
    {"webcam, divide by zero", {{1920, 1200, 30}}, true, "16:0", 1920, 1200, 30},
    {"webcam, gigantic canvas", {{1920, 1200, 30}}, true, "100000:1", 1920, 1200, 30},
    {"webcam, unusable source too", {{0, 1200, 30}}, true, "0:9", 2134, 1200, 30},
};

TEST(PreviewFrameTool, DescribesTheCanvas) {
    const fs::path& file = media("small.mp4");
    for (const CanvasCase& c : canvas_cases) {
        Json sources = Json::array();
        for (std::size_t i = 0; i < c.sources.size(); ++i) {
            sources.push_back(source("s" + std::to_string(i), file, c.sources[i][0], c.sources[i][1], c.sources[i][2]));
        }
        if (c.webcam) {
            sources[0]["recording"] = {{"webcam", "camera"}};
            sources.push_back(source("camera", file, 320, 240));
        }
        Json project{{"sources", sources}, {"clips", {clip("s0", 0, 1)}}, {"audioClips", Json::array()}};
        if (c.aspect) project["style"] = style(c.aspect);
        const Json d = describe(project);
        ASSERT_TRUE(d.is_object()) << c.what;
        EXPECT_EQ(d["width"], c.width) << c.what;
        EXPECT_EQ(d["height"], c.height) << c.what;
        EXPECT_EQ(d["frameRate"], c.rate) << c.what;
        EXPECT_EQ(d["compositor"], c.webcam) << c.what;
    }
}

TEST(PreviewFrameTool, DescribesTracksLanesAndDuration) {
    const fs::path& file = media("small.mp4");
    const Json sources = {source("s", file, 320, 180)};

    // Clips alternate between screen tracks A and B.
    Json three{{"sources", sources}, {"clips", {clip("s", 0, 1), clip("s", 0, 1), clip("s", 0, 1)}},
               {"audioClips", Json::array()}};
    Json d = describe(three);
    std::vector<int> tracks;
    for (const Json& step : d["instructions"]) tracks.push_back(step["track"]);
    EXPECT_EQ(tracks, (std::vector<int>{1, 2, 1}));
    EXPECT_EQ(d["videoTracks"][0]["segments"].size(), 2u);
    EXPECT_EQ(d["videoTracks"][1]["segments"][0]["at"], 60000);

    // Sounds share a lane when one ends before the next starts; a silent one gets no lane
    // but still lasts.
    Json sounds{{"sources", sources},
                {"clips", {clip("s", 0, 1)}},
                {"audioClips", {sound("s", 5, 0, 4), sound("s", 0, 0, 5), sound("s", 3, 0, 5), sound("s", 30, 0, 10, 0)}}};
    d = describe(sounds);
    ASSERT_EQ(d["audioLanes"].size(), 2u);
    const Json& first = d["audioLanes"][0];
    ASSERT_EQ(first["segments"].size(), 2u);
    EXPECT_EQ(first["segments"][0]["at"], 0);
    EXPECT_EQ(first["segments"][1]["at"], 5 * 60000);
    EXPECT_EQ(d["audioLanes"][1]["segments"][0]["at"], 3 * 60000);
    EXPECT_EQ(first["volumes"].size(), 2u);
    EXPECT_EQ(d["duration"], 40.0);
    // The only clip is the last: its picture lasts until the sound ends, its last frame held.
    const Json& last = d["instructions"].back();
    EXPECT_EQ(last["duration"], 40 * 60000);
    const Json& held = d["videoTracks"][0]["segments"].back();
    EXPECT_EQ(held["at"].get<long>() + held["duration"].get<long>(), 40 * 60000);
    EXPECT_EQ(held["sourceDuration"], 2000);
}

struct FailureCase {
    const char* what;
    Json project;
    const char* sentence;
};

TEST(PreviewFrameTool, FailsTheLoadWithOneSentence) {
    const fs::path& small = media("small.mp4");
    const fs::path& silent = media("quadrants.mp4");
    const fs::path& tone = media("tone.m4a");
    Json webcam_clip = clip("s", 0, 1);
    webcam_clip["webcam"] = {{"visible", true}, {"mirror", true}, {"size", 0.25}, {"x", 1}, {"y", 1}};
    const FailureCase cases[] = {
        {"webcam style without roundness",
         {{"sources", {source("s", small, 320, 180)}}, {"clips", {webcam_clip}}, {"audioClips", Json::array()}},
         "The project could not be read: clips[0].webcam.roundness is missing."},
        {"sound from a video without sound",
         {{"sources", {source("s", silent, 2880, 1800)}}, {"clips", {clip("s", 0, 1)}}, {"audioClips", {sound("s", 0, 0, 1)}}},
         "The source has no playable soun track."},
        {"screen that is only sound",
         {{"sources", {source("s", tone, 0, 0)}}, {"clips", {clip("s", 0, 1)}}, {"audioClips", Json::array()}},
         "The source has no playable vide track."},
        {"clip at speed 0",
         {{"sources", {source("s", small, 320, 180)}}, {"clips", {clip("s", 0, 1, 0)}}, {"audioClips", Json::array()}},
         "The speed of clip 1 must be between 0.1 and 16."},
        {"clip ending before it starts",
         {{"sources", {source("s", small, 320, 180)}}, {"clips", {clip("s", 1, 0)}}, {"audioClips", Json::array()}},
         "The out point of clip 1 lies before its in point."},
        {"clip of an unknown source",
         {{"sources", {source("s", small, 320, 180)}}, {"clips", {clip("t", 0, 1)}}, {"audioClips", Json::array()}},
         "The source has no playable vide track."},
    };
    for (const FailureCase& c : cases) {
        Outcome r = run({tool().string(), write_document(c.project).string(), "--describe"});
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, std::string(c.sentence) + "\n") << c.what;
    }
}

TEST(PreviewFrameTool, AMovieGivenAsTheProjectIsNoProject) {
    // Its bytes hold brackets enough to count as nested past any limit.
    Outcome r = run({tool().string(), media("noise.mp4").string(), "--describe"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "The project could not be read: it is not valid JSON.\n");
}

TEST(PreviewFrameTool, GivesUpOnASourceThatNeverDelivers) {
    const fs::path fifo = folder().path() / "stalled.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Json project{{"sources", {source("s", fifo, 320, 180)}}, {"clips", {clip("s", 0, 1)}},
                       {"audioClips", Json::array()}};
    const fs::path document = write_document(project);

    // Nobody writes: the open does not wait for a writer.
    Outcome r = run({tool().string(), document.string(), "--describe"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Could not read " + fifo.string()), std::string::npos) << r.err;

    // A writer that never writes: the read gives up at the time limit.
    const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    const auto started = std::chrono::steady_clock::now();
    r = run({tool().string(), document.string(), "--describe"});
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ::close(writer);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Reading " + fifo.string() + " took longer than 15 seconds.\n");
    EXPECT_LT(waited, 60);
}

// --- pixels -----------------------------------------------------------------------------

// A 2880 × 1800 screen after a one-second gap, on a 3200 × 1800 canvas, zooming into its
// top-left quadrant from 2 s to 4 s.
Json styled_project(const std::string& background = "ocean") {
    Json quadrant_clip = clip("s", 0, 3);
    quadrant_clip["gapBefore"] = 1;
    return {{"sources", {source("s", media("quadrants.mp4"), 2880, 1800)}},
            {"clips", {quadrant_clip}},
            {"audioClips", Json::array()},
            {"style", style("16:9", background)},
            {"zooms", {{{"start", 2}, {"end", 4}, {"scale", 2}, {"x", 0}, {"y", 0}, {"follow", false}}}}};
}

TEST(PreviewFrameTool, DrawsTheStyledScreen) {
    const Png png = frame(styled_project(), 1.5);
    ASSERT_EQ(png.width, 3200);
    ASSERT_EQ(png.height, 1800);
    const FrameBox box = frame_box(3200, 1800, 2880, 1800, {"ocean", 7, 16, 60, "16:9"});
    EXPECT_TRUE(near(png.at(1600, 900), {255, 255, 0}, 4));  // the screen's centre
    const Gradient ocean = background_preset("ocean");
    EXPECT_TRUE(near(png.at(0, 0), rgb(ocean.top_left), 3));
    EXPECT_TRUE(near(png.at(3199, 1799), rgb(ocean.bottom_right), 3));
    EXPECT_TRUE(near(png.at(box.left + 30, box.top + 30), {255, 0, 0}, 4));
    EXPECT_TRUE(near(png.at(box.left + box.width - 31, box.top + box.height - 31), {255, 255, 255}, 4));
    // Outside the rounded corner lies the background, not the red screen.
    EXPECT_GT(png.at(box.left + 1, box.top + 1)[1], 100);
}

TEST(PreviewFrameTool, DrawsATakeRecordedOnItsSideUprightAsFfmpegTurnsIt) {
    for (const char* name : {"phone-matrix.mp4"}) {
        const fs::path& file = media(name);
        // ffmpeg's own upright picture (180 × 320): the colours at its top and bottom.
        const Outcome upright = run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", file.string(), "-frames:v",
                                     "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"});
        ASSERT_EQ(upright.status, 0) << upright.err;
        ASSERT_EQ(upright.out.size(), 180u * 320 * 3) << name;
        auto at = [&](int x, int y) {
            const std::size_t i = (static_cast<std::size_t>(y) * 180 + x) * 3;
            return Colour{static_cast<std::uint8_t>(upright.out[i]), static_cast<std::uint8_t>(upright.out[i + 1]),
                          static_cast<std::uint8_t>(upright.out[i + 2])};
        };
        const Colour top = at(90, 40), bottom = at(90, 280);
        ASSERT_FALSE(near(top, bottom, 60)) << name;

        // The source stored at the stream's own size, as the probe stores it.
        const Json project = {{"sources", {source("s", file, 320, 180)}},
                              {"clips", {clip("s", 0, 2)}},
                              {"audioClips", Json::array()},
                              {"style", style("16:9")}};
        const Png png = frame(project, 1.0);
        ASSERT_EQ(png.width, 640) << name;
        ASSERT_EQ(png.height, 360) << name;
        const FrameBox box = frame_box(640, 360, 180, 320, {"ocean", 7, 16, 60, "16:9"});
        ASSERT_LT(box.width, box.height);
        const int middle = box.left + box.width / 2;
        EXPECT_TRUE(near(png.at(middle, box.top + box.height / 8), top, 8)) << name;
        EXPECT_TRUE(near(png.at(middle, box.top + box.height * 7 / 8), bottom, 8)) << name;
        // Beside the portrait box lies the background, not a stretched picture.
        const Colour beside = png.at(box.left - 6, box.top + box.height / 2);
        EXPECT_FALSE(near(beside, top, 40)) << name;
        EXPECT_FALSE(near(beside, bottom, 40)) << name;
    }
}

// Takes recorded on their side, turned by the container's matrix or by the stream's own
// orientation message, a quarter either way, stored at the stream's own size as the probe
// stores them. Drawn past the next key frame, where the message's turn no longer comes
// with the picture, by the tool and by the live player's drawing, with and without the
// compositor: upright, unsquashed, and on a "source" canvas of their upright shape.
struct TurnedTake {
    const char* name;
    Colour top, bottom;       // the upright picture's top and bottom halves
    bool corner_bottom_left;  // where its green corner is; else top right
};

const TurnedTake turned_takes[] = {
    {"turned-matrix-90.mp4", {0, 0, 255}, {255, 0, 0}, true},
    {"turned-matrix-270.mp4", {255, 0, 0}, {0, 0, 255}, false},
    {"turned-message-90.mp4", {0, 0, 255}, {255, 0, 0}, true},
    {"turned-message-270.mp4", {255, 0, 0}, {0, 0, 255}, false},
};

struct TurnedLayout {
    const char* what;
    const char* aspect;  // nullptr: no style, and no compositor
    int width, height;   // the canvas
    bool stored_upright = false;  // the source's size stored the other way round, as earlier builds did
};

const TurnedLayout turned_layouts[] = {
    {"plain player", nullptr, 640, 360},
    {"compositor on 16:9", "16:9", 640, 360},
    {"compositor on the source's shape", "source", 202, 360},
    {"compositor on the source's shape, size stored upright", "source", 202, 360, true},
};

struct Box {
    int left, top, width, height;
};

// Where the upright 108 × 192 picture lies on the layout's canvas: whole and centred on
// the plain canvas, in the frame box with the compositor.
Box turned_box(const TurnedLayout& layout) {
    if (!layout.aspect) {
        const double scale = std::min(layout.width / 108.0, layout.height / 192.0);
        const int width = static_cast<int>(108 * scale), height = static_cast<int>(192 * scale);
        return {(layout.width - width) / 2, (layout.height - height) / 2, width, height};
    }
    const FrameBox box = frame_box(layout.width, layout.height, 108, 192, {"ocean", 7, 16, 60, layout.aspect});
    return {box.left, box.top, box.width, box.height};
}

void expect_turned_upright(const std::function<Colour(int, int)>& pixel, const TurnedLayout& layout,
                           const TurnedTake& take, const std::string& by) {
    const Box box = turned_box(layout);
    auto at = [&](double fx, double fy) { return pixel(box.left + int(fx * box.width), box.top + int(fy * box.height)); };
    const std::string what = std::string(take.name) + ", " + layout.what + ", " + by;
    // The green square covers a third of the width and 36 / 192 of the height.
    const double corner_x = take.corner_bottom_left ? 1.0 / 6 : 5.0 / 6, corner_y = take.corner_bottom_left ? 0.91 : 0.09;
    EXPECT_TRUE(near(at(0.5, 0.3), take.top, 40)) << what << ": top half";
    EXPECT_TRUE(near(at(0.5, 0.7), take.bottom, 40)) << what << ": bottom half";
    EXPECT_TRUE(near(at(corner_x, corner_y), {0, 255, 0}, 40)) << what << ": green corner";
    EXPECT_TRUE(near(at(1 - corner_x, corner_y), take.corner_bottom_left ? take.bottom : take.top, 40))
        << what << ": the mirrored corner";
    // Beside the picture lies black or the background, not a picture spread over the canvas.
    const Colour beside = pixel(std::max(box.left - 6, 0), box.top + box.height / 2);
    if (box.left >= 6) {
        for (const Colour& colour : {take.top, take.bottom}) EXPECT_FALSE(near(beside, colour, 60)) << what << ": beside";
    }
}

TEST(PreviewFrameTool, DrawsTakesRecordedOnTheirSideUprightAndUnsquashed) {
    constexpr double source_time = 0.7;  // past the key frame at 0.667 s
    for (const TurnedTake& take : turned_takes) {
        for (const TurnedLayout& layout : turned_layouts) {
            Json turned_clip = clip("s", 0, 2);
            double t = source_time;
            const double stored_width = layout.stored_upright ? 108 : 192, stored_height = 300 - stored_width;
            Json project = {{"sources", {source("s", media(take.name), stored_width, stored_height)}},
                            {"clips", Json::array()},
                            {"audioClips", Json::array()}};
            if (layout.aspect) {
                // A gap before the clip brings in the compositor.
                turned_clip["gapBefore"] = 0.25;
                t += 0.25;
                project["style"] = style(layout.aspect);
            }
            project["clips"].push_back(turned_clip);

            const Png png = frame(project, t);
            ASSERT_EQ(png.width, layout.width) << take.name << ", " << layout.what;
            ASSERT_EQ(png.height, layout.height) << take.name << ", " << layout.what;
            expect_turned_upright([&](int x, int y) { return png.at(x, y); }, layout, take, "preview frame");

            // The live player draws through the renderer's own path, from a decoder that
            // starts reading at the time it is asked for.
            auto document = read_document(project.dump());
            ASSERT_TRUE(document) << document.error();
            LibavCatalog catalog;
            auto composition = compose(*document, catalog);
            ASSERT_TRUE(composition) << composition.error();
            FrameRenderer renderer(*composition);
            Image drawn(composition->width, composition->height);
            auto rendered = renderer.render(t, drawn, PixelOrder::rgba);
            ASSERT_TRUE(rendered) << rendered.error();
            expect_turned_upright(
                [&](int x, int y) {
                    const std::uint8_t* p = drawn.row(y) + static_cast<std::size_t>(x) * 4;
                    return Colour{p[0], p[1], p[2]};
                },
                layout, take, "live player");
        }
    }
}

// Draws every output instant of each document named in the file `list` (one path a line)
// through the live player's path, each picture checked for the source's colour bars.
void draw_every_instant(const fs::path& list) {
    std::ifstream names(list);
    for (std::string name; std::getline(names, name);) {
        auto document = read_document(slurp(name));
        ASSERT_TRUE(document) << name << ": " << document.error();
        LibavCatalog catalog;
        auto composition = compose(*document, catalog);
        ASSERT_TRUE(composition) << name << ": " << composition.error();
        FrameRenderer renderer(*composition, {}, 1);
        const double end = composition->duration;
        int drawn = 0;
        for (int k = 0; k / 30.0 < end; ++k, ++drawn) {
            auto picture = renderer.frame_at(k / 30.0);
            ASSERT_TRUE(picture) << name << " at frame " << k << ": " << picture.error();
            const Image& image = **picture;
            ASSERT_EQ(image.width, composition->width) << name;
            ASSERT_EQ(image.height, composition->height) << name;
            std::size_t lit = 0;
            for (std::size_t i = 0; i < image.rgba.size(); i += 4) lit += image.rgba[i] + image.rgba[i + 1] > 0;
            ASSERT_GT(lit, image.rgba.size() / 4 / 8) << name << " at frame " << k << ": the picture is not drawn";
        }
        EXPECT_GT(drawn, 100) << name;
    }
}

// libswscale's SIMD paths write whole blocks of pixels; into a picture of exact size they
// write past its end, into whatever the heap keeps there, and AddressSanitizer does not
// see a library's writes. So the drawing runs in a child with glibc's checking allocator,
// which keeps a guard byte after every block and aborts when one is overwritten.
TEST(PreviewFrameTool, DrawsTurnedOddSizedAndFullChromaTimelinesWithinTheirMemory) {
    if (const char* list = std::getenv("QUORVELLE_DRAW_EVERY_INSTANT")) {
        draw_every_instant(list);
        return;
    }
    struct Take {
        const char* name;
        const char* size;
        const char* pixels;
        int rotate;  // the container's turn, as ffmpeg's metadata writes it
        int width, height;  // as the core stores it, upright
    };
    // A phone take on its side (360 wide once upright, its rows not a whole number of the
    // converter's blocks), an odd size in 4:4:4, and both.
    const Take takes[] = {{"phone", "636x360", "yuv420p", 270, 360, 636},
                          {"odd", "853x479", "yuv444p", 0, 853, 479},
                          {"odd-phone", "853x479", "yuv444p", 90, 479, 853}};
    const fs::path list = folder().path() / "checked-documents.txt";
    std::ofstream names(list);
    for (const Take& take : takes) {
        const fs::path coded = folder().path() / (std::string(take.name) + "-coded.mp4");
        const fs::path file = folder().path() / (std::string(take.name) + ".mp4");
        ffmpeg({"-f", "lavfi", "-i", std::string("testsrc2=s=") + take.size + ":r=30:d=6", "-c:v", "libx264", "-preset",
                "ultrafast", "-pix_fmt", take.pixels, coded.string()});
        ffmpeg({"-i", coded.string(), "-c", "copy", "-metadata:s:v", "rotate=" + std::to_string(take.rotate),
                file.string()});
        // Thirteen clips, cut and split.
        Json clips = Json::array();
        for (int i = 0; i < 13; ++i) clips.push_back(clip("s", 0.4 * i, 0.4 * i + 0.35));
        const Json project{{"sources", {source("s", file, take.width, take.height)}},
                           {"clips", clips},
                           {"audioClips", Json::array()}};
        const fs::path document = folder().path() / (std::string(take.name) + ".json");
        std::ofstream(document) << project.dump();
        names << document.string() << "\n";
    }
    names.close();

    const fs::path checker = "/lib/x86_64-linux-gnu/libc_malloc_debug.so.0";
    if (quorvelle::test_support::instrumented || !fs::exists(checker)) {
        // AddressSanitizer replaces the allocator; glibc's checker is not on this machine.
        draw_every_instant(list);
        return;
    }
    setenv("QUORVELLE_DRAW_EVERY_INSTANT", list.c_str(), 1);
    setenv("LD_PRELOAD", checker.c_str(), 1);
    setenv("MALLOC_CHECK_", "3", 1);
    setenv("MALLOC_PERTURB_", "165", 1);
    const Outcome child = run({fs::read_symlink("/proc/self/exe").string(),
                               "--gtest_filter=PreviewFrameTool.DrawsTurnedOddSizedAndFullChromaTimelinesWithinTheirMemory"});
    for (const char* name : {"QUORVELLE_DRAW_EVERY_INSTANT", "LD_PRELOAD", "MALLOC_CHECK_", "MALLOC_PERTURB_"}) {
        unsetenv(name);
    }
    EXPECT_EQ(child.status, 0) << child.out << child.err;
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out << child.err;
}

TEST(PreviewFrameTool, DrawsAGapBlack) {
    const Png png = frame(styled_project(), 0.5);
    ASSERT_EQ(png.width, 3200);
    std::size_t lit = 0;
    for (std::size_t i = 0; i < png.rgba.size(); i += 4) lit += png.rgba[i] + png.rgba[i + 1] + png.rgba[i + 2] > 0;
    EXPECT_EQ(lit, 0u);
}

TEST(PreviewFrameTool, DrawsTheClipsPlainWhereAGapHasNoStyleToBeDrawnIn) {
    // Without a style the gap is left out: the clip starts at 0 and fills the canvas.
    Json plain = styled_project();
    plain.erase("style");
    plain.erase("zooms");
    for (double t : {0.0, 0.5, 2.9}) {
        const Png png = frame(plain, t);
        ASSERT_EQ(png.width, 3200) << t;
        EXPECT_TRUE(near(png.at(1600, 900), {255, 255, 0}, 4)) << t;  // the screen's centre
        EXPECT_TRUE(near(png.at(40, 40), {255, 0, 0}, 4)) << t;
        EXPECT_TRUE(near(png.at(3159, 1759), {255, 255, 255}, 4)) << t;
    }
}

TEST(PreviewFrameTool, ZoomsIntoTheTopLeftQuadrant) {
    const FrameBox box = frame_box(3200, 1800, 2880, 1800, {"ocean", 7, 16, 60, "16:9"});
    // Near the box's top-right corner: green unzoomed and halfway up the ramp, red once
    // the top-left quadrant fills the box.
    const int x = box.left + box.width * 98 / 100, y = box.top + box.height / 10;
    EXPECT_TRUE(near(frame(styled_project(), 1.9).at(x, y), {0, 255, 0}, 4));
    EXPECT_TRUE(near(frame(styled_project(), 2.225).at(x, y), {0, 255, 0}, 4));
    const Png full = frame(styled_project(), 2.5);
    EXPECT_TRUE(near(full.at(x, y), {255, 0, 0}, 4));
    EXPECT_TRUE(near(full.at(box.left + box.width - 40, box.top + box.height - 40), {255, 255, 0}, 4));
}

TEST(PreviewFrameTool, DrawsTheDefaultBackgroundForAnUnknownName) {
    const Png png = frame(styled_project("Ocean"), 1.5);
    const Gradient dusk = background_preset("dusk");
    ASSERT_EQ(png.width, 3200);
    EXPECT_TRUE(near(png.at(0, 0), rgb(dusk.top_left), 3));
    EXPECT_TRUE(near(png.at(3199, 1799), rgb(dusk.bottom_right), 3));
}

TEST(PreviewFrameTool, DrawsTheWebcamBubble) {
    Json project = styled_project();
    project["sources"][0]["recording"] = {{"webcam", "camera"}};
    project["sources"].push_back(source("camera", media("camera.mp4"), 640, 480));
    const Bubble b = bubble_geometry(3200, 1800, WebcamStyle{});
    const int cx = static_cast<int>(b.left + b.side / 2), cy = static_cast<int>(b.top + b.side / 2);
    Png png = frame(project, 1.5);
    ASSERT_EQ(png.width, 3200);
    // Mirrored by default: the camera's left (magenta) half shows on the right.
    EXPECT_TRUE(near(png.at(cx - 80, cy), {0, 255, 255}, 4));
    EXPECT_TRUE(near(png.at(cx + 80, cy), {255, 0, 255}, 4));

    // Without a style the compositor has nothing to draw with and says so.
    project.erase("style");
    const fs::path out = folder().path() / "unstyled.png";
    Outcome r = run({tool().string(), write_document(project).string(), "1.5", out.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "A video frame could not be composited.\n");
}

// --- sound ------------------------------------------------------------------------------

std::vector<std::int16_t> left_channel(const fs::path& path) {
    const std::string bytes = slurp(path);
    std::vector<std::int16_t> left;
    for (std::size_t at = 44; at + 4 <= bytes.size(); at += 4) {
        std::int16_t sample;
        std::memcpy(&sample, bytes.data() + at, 2);
        left.push_back(sample);
    }
    return left;
}

double rms_of_wav(const fs::path& path) {
    const std::string bytes = slurp(path);
    if (bytes.size() <= 44) return 0;
    double sum = 0;
    const std::size_t count = (bytes.size() - 44) / 2;
    for (std::size_t i = 0; i < count; ++i) {
        std::int16_t sample;
        std::memcpy(&sample, bytes.data() + 44 + i * 2, 2);
        sum += static_cast<double>(sample) * sample;
    }
    return std::sqrt(sum / static_cast<double>(count));
}

TEST(PreviewFrameTool, MixesSoundAtEachClipsVolume) {
    const fs::path& tone = media("tone.m4a");
    double rms[2] = {};
    for (int i = 0; i < 2; ++i) {
        const double volume = i == 0 ? 1.0 : 0.5;
        const Json project{{"sources", {source("s", media("small.mp4"), 320, 180), source("t", tone, 0, 0)}},
                           {"clips", {clip("s", 0, 2)}},
                           {"audioClips", {sound("t", 0, 0.5, 2.5, volume)}}};
        const fs::path wav = folder().path() / ("mix" + std::to_string(i) + ".wav");
        Outcome r = run({tool().string(), write_document(project).string(), "--audio", wav.string(), "0.25", "1.75"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(fs::file_size(wav), 44u + static_cast<std::uintmax_t>(1.5 * 48000) * 4);
        rms[i] = rms_of_wav(wav);
    }
    EXPECT_GT(rms[0], 1000);  // a tone, not silence
    EXPECT_NEAR(rms[1] / rms[0], 0.5, 0.01);
}

TEST(PreviewFrameTool, KeepsThePitchOfASpedUpSound) {
    // Two seconds of a 440 Hz tone at double speed last one second and still sound at
    // 440 Hz: about 880 sign changes a second, not the 1760 of a faster playback.
    const Json project{{"sources", {source("s", media("small.mp4"), 320, 180), source("t", media("tone.m4a"), 0, 0)}},
                       {"clips", {clip("s", 0, 2)}},
                       {"audioClips", {{{"sourceId", "t"}, {"start", 0}, {"in", 0.5}, {"out", 2.5}, {"speed", 2}, {"volume", 1}}}}};
    const fs::path wav = folder().path() / "fast.wav";
    Outcome r = run({tool().string(), write_document(project).string(), "--audio", wav.string(), "0.1", "0.9"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto left = left_channel(wav);
    ASSERT_EQ(left.size(), 38400u);
    int changes = 0;
    for (std::size_t i = 1; i < left.size(); ++i) changes += (left[i - 1] < 0) != (left[i] < 0);
    EXPECT_NEAR(changes / 0.8, 880, 880 * 0.03);
    EXPECT_GT(rms_of_wav(wav), 1000);

    // Past the sound's end (1 s on the timeline) there is silence.
    const fs::path after = folder().path() / "after.wav";
    r = run({tool().string(), write_document(project).string(), "--audio", after.string(), "1.05", "1.5"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rms_of_wav(after), 0);
}

TEST(PreviewFrameTool, RefusesAMixNoWavFileHolds) {
    const Json project{{"sources", {source("s", media("small.mp4"), 320, 180)}},
                       {"clips", {clip("s", 0, 1)}},
                       {"audioClips", Json::array()}};
    const fs::path wav = folder().path() / "endless.wav";
    for (const char* to : {"1e300", "30000"}) {
        Outcome r = run({tool().string(), write_document(project).string(), "--audio", wav.string(), "0", to});
        EXPECT_EQ(r.status, 1) << to;
        EXPECT_EQ(r.err, "A mix longer than 6 hours does not fit in one WAV file.\n") << to;
        EXPECT_FALSE(fs::exists(wav));
    }
}

}  // namespace
}  // namespace quorvelle::playback
