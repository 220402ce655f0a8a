// Takes that meet trouble: a device, the sound server, the X server or the disk failing
// mid-take keeps what was recorded as a playable movie with its sentence; a stop or a
// signal before the first frame ends the recorder at once.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <thread>

#include "common/movie_fragments.h"
#include "harness.h"

using namespace qvtest;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The first video stream's length (the first audio stream's for a sound file), as
// ffprobe reads it.
double movie_seconds(const fs::path& movie) {
    for (const char* stream : {"v:0", "a:0"}) {
        auto out = capture_output({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                                   "stream=duration", "-of", "csv=p=0", movie.string()});
        if (!out.empty() && out != "N/A\n") return std::atof(out.c_str());
    }
    return 0;
}

// Every line until the end of the output.
std::vector<nlohmann::json> rest_of(Take& take, std::chrono::milliseconds timeout = 30s) {
    std::vector<nlohmann::json> lines;
    for (auto line = take.next(timeout); !line.is_null(); line = take.next(timeout)) lines.push_back(line);
    return lines;
}

// A small tmpfs that a take fills within seconds; unmounted when done.
struct SmallDisk {
    TestFolder dir;
    bool mounted = false;
    explicit SmallDisk(const char* size) {
        mounted = ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted) ::umount2(dir.path().c_str(), MNT_DETACH);
    }
};

}  // namespace

TEST(TakeFailures, AFailureMidTakeKeepsWhatWasRecordedPlayable) {
    struct Case {
        const char* name;
        std::vector<std::string> options;  // fps, audio, microphone, webcam
        std::function<void(Desktop&, Pulse&)> fail;  // none: the take fails by itself
        const char* sentence;
        const char* disk = nullptr;  // the size of the small disk the take fills
    };
    const std::vector<Case> cases = {
        {"microphone unplugged", {"30", "silent", "qv_mic", "off"},
         [](Desktop&, Pulse& p) { p.unplug_microphone(); },
         "The selected recording device disconnected: TestMicrophone"},
        {"PulseAudio killed", {"30", "audio", "off", "off"}, [](Desktop&, Pulse& p) { p.kill_server(); },
         "System audio stopped: the PulseAudio server went away."},
        // The microphone and system audio both lose the server: whichever notices first,
        // the server's loss is the take's one sentence, first line to last.
        {"PulseAudio killed, microphone on", {"30", "audio", "qv_mic", "off"},
         [](Desktop&, Pulse& p) { p.kill_server(); }, "PulseAudio server went away."},
        {"X server killed", {"30", "silent", "off", "off"}, [](Desktop& d, Pulse&) { d.kill_server(); },
         "The connection to the X display was lost."},
        {"disk full (tmpfs)", {"30", "silent", "off", "off"}, nullptr,
         "The movie file could not be written: No space left on device.", "400k"},
        // Whichever file meets the full disk first, the microphone's is kept as far as it
        // reached the disk and named.
        {"disk full, microphone", {"30", "silent", "qv_mic", "off"}, nullptr, "could not be written: No space left on device.",
         "600k"},
    };
    std::printf("%-34s %10s %10s  %s\n", "failure", "recorded", "kept", "microphone file");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop desktop;
        desktop.open_window({"--class", "Anim", "--title", "moving", "--size", "640x360", "--animate"});
        Pulse pulse;
        auto speech = pulse.speak_into_microphone(20);
        auto tone = pulse.play_tone(20);
        TestFolder dir;
        // Root may mount; elsewhere the disk case has no small disk to fill.
        std::unique_ptr<SmallDisk> disk;
        if (c.disk) {
            disk = std::make_unique<SmallDisk>(c.disk);
            ASSERT_TRUE(disk->mounted) << "mounting a tmpfs needs root";
        }
        fs::path movie = (c.disk ? disk->dir.path() : dir.path()) / "Take.mp4";
        std::vector<std::string> args = {"record", movie.string(), "display", "default"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Take take(args, merge(desktop.env(), pulse.env()));
        auto ready = take.next();
        ASSERT_EQ(ready["event"], "ready") << ready.dump();
        const bool rested_before = machine_at_rest();
        const auto began = Clock::now();
        double recorded = 0;
        if (c.fail) {
            std::this_thread::sleep_for(2500ms);
            recorded = seconds_since(began);
            c.fail(desktop, pulse);
        }
        auto lines = rest_of(take);
        if (!c.fail) recorded = seconds_since(began);
        ASSERT_GE(lines.size(), 2u) << nlohmann::json(lines).dump();
        // "finished" names the kept take and what ended it; the last line is the failure.
        nlohmann::json finished;
        for (const auto& line : lines)
            if (line["event"] == "finished") finished = line;
        ASSERT_TRUE(finished.is_object()) << nlohmann::json(lines).dump();
        // Every "error" line, the first as the last, names the same failure.
        const std::string sentence = finished["error"];
        EXPECT_TRUE(sentence.ends_with(c.sentence)) << sentence;
        for (const auto& line : lines)
            if (line["event"] == "error") { EXPECT_EQ(line["error"], sentence); }
        EXPECT_EQ(lines.back(), nlohmann::json({{"event", "error"}, {"error", sentence}}));
        EXPECT_EQ(take.recorder->wait(), 1);
        const double kept = movie_seconds(movie);
        EXPECT_NEAR(finished["duration"].get<double>(), kept, 0.05);
        // A full disk ends the take when the writer meets it, which on a crowded machine
        // lies behind the screen by however far the encoder fell behind: there only what
        // reached the disk is asked of the movie (the duration above), and the microphone
        // is held to the movie instead of the screen.
        const bool ends_with_the_screen = !c.disk || (rested_before && machine_at_rest());
        if (ends_with_the_screen) { EXPECT_GE(kept, recorded - 1.0); }
        if (!c.disk) { EXPECT_TRUE(fs::exists(movie.string() + ".cursor.json")); }
        if (c.options[2] != "off") {
            ASSERT_TRUE(finished.contains("microphone")) << finished.dump();
            const fs::path side = finished["microphone"]["path"].get<std::string>();
            EXPECT_EQ(side, movie.string() + ".microphone-original.m4a");
            // A file the full disk cut short is marked so: its last fragment may be torn.
            if (finished["microphone"].value("unfinished", false)) {
                EXPECT_NE(c.disk, nullptr) << finished.dump();
                ASSERT_TRUE(quorvelle::cut_torn_fragment(side));
                EXPECT_GT(quorvelle::whole_fragments(side), 0u);
            }
            EXPECT_GE(movie_seconds(side), (ends_with_the_screen ? recorded : kept) - 1.0);
        }
        const char* side = !finished.contains("microphone")                        ? "-"
                           : finished["microphone"].value("unfinished", false) ? "cut short"
                                                                                : "finished";
        std::printf("%-34s %9.2fs %9.2fs  %s\n", c.name, recorded, kept, side);
    }
}

// The second signal comes while the first one's finish runs: it is ignored, and the take
// finishes whole, cursor file and "finished" included.
TEST(TakeFailures, ASecondSignalDoesNotCutTheFinishShort) {
    Desktop desktop;
    TestFolder dir;
    auto movie = dir.path() / "Take.mp4";
    Take take({"record", movie.string(), "display", "default", "30"}, desktop.env());
    ASSERT_EQ(take.next()["event"], "ready");
    const auto began = Clock::now();
    std::this_thread::sleep_for(2000ms);
    const double recorded = seconds_since(began);
    take.recorder->kill_now(SIGTERM);
    std::this_thread::sleep_for(30ms);
    take.recorder->kill_now(SIGTERM);
    auto lines = rest_of(take);
    EXPECT_EQ(take.recorder->wait(), 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["event"], "finished") << nlohmann::json(lines).dump();
    EXPECT_NEAR(movie_seconds(movie), lines.back()["duration"].get<double>(), 0.05);
    EXPECT_GE(movie_seconds(movie), recorded - 0.2);
    EXPECT_TRUE(fs::exists(movie.string() + ".cursor.json"));
    EXPECT_TRUE(fs::exists(movie.string() + ".finished.json"));
}

TEST(TakeCancel, AStopBeforeTheFirstFrameEndsTheRecorderWithinASecond) {
    struct Case {
        const char* name;
        bool prepared;  // with the countdown
        std::function<void(Take&, Desktop&)> stop;
        const char* sentence;
    };
    const char* no_frames = "Screen recording contains no video frames.";
    const std::vector<Case> cases = {
        {"stop line in the countdown", true, [](Take& t, Desktop&) { t.recorder->send("stop\n"); }, no_frames},
        {"end of input in the countdown", true, [](Take& t, Desktop&) { t.recorder->close_stdin(); }, no_frames},
        {"SIGTERM in the countdown", true, [](Take& t, Desktop&) { t.recorder->kill_now(SIGTERM); }, no_frames},
        {"SIGTERM as the take starts", false, [](Take& t, Desktop&) { t.recorder->kill_now(SIGTERM); }, no_frames},
        {"X server lost in the countdown", true, [](Take&, Desktop& d) { d.kill_server(); },
         "The connection to the X display was lost."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop desktop;
        TestFolder dir;
        auto movie = dir.path() / "Take.mp4";
        std::unique_ptr<Take> take;
        if (c.prepared) {
            auto sources = run_recorder({"sources"}, desktop.env());
            ASSERT_EQ(sources.status, 0);
            auto id = sources.lines.at(0)["displays"].at(0)["id"].get<std::uint32_t>();
            take = std::make_unique<Take>(
                std::vector<std::string>{"prepare", movie.string(), "display", std::to_string(id)}, desktop.env());
            ASSERT_EQ(take->next()["event"], "selected");
            take->recorder->send(R"({"action":"start","fps":30})" "\n");
            std::this_thread::sleep_for(1200ms);  // well inside the three-second countdown
        } else {
            take = std::make_unique<Take>(
                std::vector<std::string>{"record", movie.string(), "display", "default", "30"}, desktop.env());
            // The movie file appears as the take starts, while the encoder still warms up:
            // well before the first frame.
            ASSERT_TRUE(wait_until([&] { return fs::exists(movie); }, 10s));
        }
        const auto stopped = Clock::now();
        c.stop(*take, desktop);
        auto lines = rest_of(*take, 5s);
        auto status = take->recorder->wait(5s);
        const double took = seconds_since(stopped);
        EXPECT_LT(took, 1.0);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), nlohmann::json({{"event", "error"}, {"error", c.sentence}}))
            << nlohmann::json(lines).dump();
        for (const auto& line : lines) EXPECT_NE(line["event"], "ready");
        EXPECT_EQ(status, 1);
        EXPECT_FALSE(fs::exists(movie));
    }
}
