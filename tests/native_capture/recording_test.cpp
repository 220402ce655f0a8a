// Black-box recordings: display and window takes under Xvfb with system audio from a
// PulseAudio null sink, stop rules, the cursor file and failures mid-take.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "harness.h"

using namespace qvtest;

namespace {

nlohmann::json read_json_file(const fs::path& path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in, nullptr, false);
}

}  // namespace

TEST(Recording, DisplayTakeWithSystemAudio) {
    Desktop desktop;
    Pulse pulse;
    desktop.open_window({"--class", "Anim", "--title", "moving", "--size", "640x360", "--animate"});
    // play_tone returns once the stream plays, so the monitor carries the tone for the
    // whole take.
    auto tone = pulse.play_tone(10);
    TestFolder dir;
    auto movie = dir.path() / "takes" / "Take-1.mp4";
    Take take({"record", movie.string(), "display", "default", "30", "audio", "off", "off"},
              merge(merge(desktop.env(), pulse.env()), {{"QUORVELLE_CAPTURE_DIAGNOSTICS", "1"}}));

    auto ready = take.next();
    ASSERT_EQ(ready["event"], "ready") << ready.dump();
    EXPECT_EQ(keys_of(ready), (std::vector<std::string>{"audio", "event", "fps", "height", "path", "width"}));
    EXPECT_EQ(ready["width"], 1920);
    EXPECT_EQ(ready["height"], 1080);
    EXPECT_EQ(ready["fps"], 30);
    EXPECT_EQ(ready["audio"], true);
    EXPECT_EQ(ready["path"], movie.string());
    std::this_thread::sleep_for(1500ms);
    take.recorder->send("stop\n");

    auto timing = take.next();
    ASSERT_EQ(timing["event"], "timing") << timing.dump();
    EXPECT_GT(timing["frameStatuses"]["0"].get<int>(), 0);
    EXPECT_EQ(timing["firstCompletePTS"], timing["writerStartHost"]);
    auto finished = take.next();
    ASSERT_EQ(finished["event"], "finished") << finished.dump();
    EXPECT_EQ(keys_of(finished),
              (std::vector<std::string>{"cursorPath", "cursorSamples", "droppedFrames", "duration", "event", "path"}));
    EXPECT_EQ(take.recorder->wait(), 0);
    EXPECT_TRUE(take.next().is_null());

    double duration = finished["duration"];
    EXPECT_GT(duration, 1.0);
    EXPECT_EQ(finished["cursorPath"], movie.string() + ".cursor.json");
    // Only the user may read what the recorder wrote, in a folder it made for the user.
    for (const fs::path& file :
         {movie, fs::path(movie.string() + ".cursor.json"), fs::path(movie.string() + ".finished.json")})
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
            << file;
    EXPECT_EQ(fs::status(movie.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    auto probe = ffprobe(movie);
    ASSERT_EQ(probe["streams"].size(), 2u) << probe.dump();
    const auto& video = probe["streams"][0];
    EXPECT_EQ(video["codec_name"], "h264");
    EXPECT_EQ(video["profile"], "High");
    EXPECT_EQ(video["width"], 1920);
    EXPECT_EQ(video["height"], 1080);
    EXPECT_EQ(video["pix_fmt"], "yuv420p");
    EXPECT_EQ(video["color_space"], "bt709");
    const auto& audio = probe["streams"][1];
    EXPECT_EQ(audio["codec_name"], "aac");
    EXPECT_EQ(audio["sample_rate"], "48000");
    EXPECT_EQ(audio["channels"], 2);
    EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), duration, 0.1);
    EXPECT_GT(mean_volume(movie), -30.0);  // the tone, not silence

    auto cursor = read_json_file(movie.string() + ".cursor.json");
    ASSERT_TRUE(cursor.is_array());
    EXPECT_EQ(cursor.size(), finished["cursorSamples"].get<std::size_t>());
    ASSERT_FALSE(cursor.empty());
    for (const auto& p : cursor) {
        EXPECT_EQ(keys_of(p), (std::vector<std::string>{"click", "t", "x", "y"}));
        EXPECT_GE(p["t"].get<double>(), 0.0);
        EXPECT_LE(p["t"].get<double>(), duration);
    }
}

TEST(Recording, WindowTakeFollowsTheWindowAndSeesClicks) {
    Desktop desktop;
    auto window = desktop.open_window({"--class", "Notes", "--title", "Plan", "--size", "400x300", "--at", "100,100", "--animate"});
    auto before = desktop.geometry(window);
    TestFolder dir;
    auto movie = dir.path() / "Take.mp4";
    Take take({"prepare", movie.string(), "window", std::to_string(window)}, desktop.env());
    auto selected = take.next();
    EXPECT_EQ(selected.dump(), R"({"event":"selected","height":300,"kind":"window","name":"Notes — Plan","width":400})");
    take.recorder->send(R"({"action":"start","fps":30,"systemAudio":false})" "\n");
    auto ready = take.next();
    ASSERT_EQ(ready["event"], "ready") << ready.dump();
    EXPECT_EQ(ready["fps"], 30);
    EXPECT_EQ(ready["audio"], false);

    // Pointer at a quarter of the window, then a click there.
    desktop.xdotool({"mousemove", std::to_string(before.x + 100), std::to_string(before.y + 75)});
    std::this_thread::sleep_for(400ms);
    // A press held over several ticks counts once.
    desktop.xdotool({"mousedown", "1"});
    std::this_thread::sleep_for(150ms);
    desktop.xdotool({"mouseup", "1"});
    std::this_thread::sleep_for(400ms);
    // The window moves away under the pointer; the samples follow the window.
    desktop.xdotool({"windowmove", std::to_string(window), "900", "600"});
    std::this_thread::sleep_for(300ms);
    auto after = desktop.geometry(window);
    ASSERT_NE(after.x, before.x);
    std::this_thread::sleep_for(500ms);
    desktop.xdotool({"mousemove", std::to_string(after.x + 300), std::to_string(after.y + 225)});
    std::this_thread::sleep_for(600ms);
    take.recorder->close_stdin();  // the end of input stops the take

    auto finished = take.next();
    ASSERT_EQ(finished["event"], "finished") << finished.dump();
    EXPECT_EQ(take.recorder->wait(), 0);
    auto probe = ffprobe(movie);
    ASSERT_EQ(probe["streams"].size(), 1u);
    EXPECT_EQ(probe["streams"][0]["width"], 400);
    EXPECT_EQ(probe["streams"][0]["height"], 300);

    auto cursor = read_json_file(movie.string() + ".cursor.json");
    ASSERT_TRUE(cursor.is_array());
    int clicks = 0;
    bool saw_quarter = false, saw_outside = false;
    for (const auto& p : cursor) {
        clicks += p["click"].get<bool>();
        double x = p["x"], y = p["y"];
        if (std::abs(x - 0.25) < 0.01 && std::abs(y - 0.25) < 0.01) saw_quarter = true;
        if (x == 0.0 && y == 0.0) saw_outside = true;  // the window moved right and down
    }
    EXPECT_EQ(clicks, 1);
    EXPECT_TRUE(saw_quarter);
    EXPECT_TRUE(saw_outside);
    ASSERT_FALSE(cursor.empty());
    EXPECT_NEAR(cursor.back()["x"].get<double>(), 0.75, 0.01);
    EXPECT_NEAR(cursor.back()["y"].get<double>(), 0.75, 0.01);
}

// Presses released again within a millisecond, far shorter than a tick, each reach the
// cursor track as one click sample where the pointer was; the middle button and the wheel
// are no clicks, and a button tapped while the other is held is no new one.
TEST(Recording, QuickClicksAllReachTheCursorTrack) {
    Desktop desktop;
    TestFolder dir;
    auto movie = dir.path() / "Take.mp4";
    Take take({"record", movie.string(), "display", "default", "60", "silent"}, desktop.env());
    auto ready = take.next();
    ASSERT_EQ(ready["event"], "ready") << ready.dump();
    std::this_thread::sleep_for(300ms);

    // Each action in one xdotool run, so press and release follow each other at once; a
    // quarter second between actions leaves several ticks between two clicks.
    std::vector<int> clicked_at;
    auto act = [&](int x, std::vector<std::string> buttons_words, bool is_click) {
        std::vector<std::string> args = {"mousemove", std::to_string(x), "500"};
        args.insert(args.end(), buttons_words.begin(), buttons_words.end());
        desktop.xdotool(args);
        if (is_click) clicked_at.push_back(x);
        std::this_thread::sleep_for(250ms);
    };
    for (int i = 0; i < 8; ++i) act(100 + 60 * i, {"mousedown", "1", "mouseup", "1"}, true);
    act(700, {"mousedown", "3", "mouseup", "3"}, true);
    act(760, {"mousedown", "2", "mouseup", "2"}, false);
    act(820, {"mousedown", "4", "mouseup", "4", "mousedown", "5", "mouseup", "5"}, false);
    // Held over several ticks, with the right button tapped meanwhile: one click.
    act(880, {"mousedown", "1"}, true);
    desktop.xdotool({"mousedown", "3", "mouseup", "3"});
    std::this_thread::sleep_for(250ms);
    desktop.xdotool({"mouseup", "1"});
    std::this_thread::sleep_for(250ms);
    act(940, {"mousedown", "1", "mouseup", "1"}, true);
    take.recorder->send("stop\n");

    auto finished = take.next();
    ASSERT_EQ(finished["event"], "finished") << finished.dump();
    EXPECT_EQ(take.recorder->wait(), 0);
    auto cursor = read_json_file(movie.string() + ".cursor.json");
    ASSERT_TRUE(cursor.is_array());
    std::vector<int> recorded_at;
    for (const auto& p : cursor)
        if (p["click"].get<bool>()) recorded_at.push_back(static_cast<int>(std::lround(p["x"].get<double>() * 1920)));
    EXPECT_EQ(recorded_at, clicked_at) << "of " << cursor.size() << " samples";
}

TEST(Recording, OnlyTheWordStopStopsTheTake) {
    Desktop desktop;
    TestFolder dir;
    auto movie = dir.path() / "Take.mp4";
    Take take({"record", movie.string(), "display", "default", "30"}, desktop.env());
    ASSERT_EQ(take.next()["event"], "ready");
    take.recorder->send("STOP\nstopped\n\n");
    EXPECT_TRUE(take.next(700ms).is_null());  // still recording, no diagnostics line
    take.recorder->send("  stop \r\n");
    auto finished = take.next();
    ASSERT_EQ(finished["event"], "finished") << finished.dump();
    EXPECT_EQ(take.recorder->wait(), 0);
    EXPECT_GT(finished["duration"].get<double>(), 0.6);
    auto probe = ffprobe(movie);
    EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), finished["duration"].get<double>(), 0.1);
}

TEST(Recording, XServerVanishingMidTakeKeepsTheTakeAndSaysSoTwice) {
    Desktop desktop;
    TestFolder dir;
    auto movie = dir.path() / "Take.mp4";
    Take take({"record", movie.string(), "display", "default", "30"}, desktop.env());
    ASSERT_EQ(take.next()["event"], "ready");
    std::this_thread::sleep_for(1300ms);
    desktop.kill_server();
    // The stream's failure at once, then the take kept up to it, then the failure again.
    auto first = take.next();
    auto finished = take.next();
    auto second = take.next();
    EXPECT_EQ(first["event"], "error") << first.dump();
    EXPECT_EQ(first, second);
    EXPECT_EQ(first["error"], "The connection to the X display was lost.");
    EXPECT_EQ(finished["event"], "finished") << finished.dump();
    EXPECT_EQ(finished["error"], first["error"]);
    EXPECT_GT(finished["duration"].get<double>(), 1.0);
    EXPECT_EQ(take.recorder->wait(), 1);
    EXPECT_TRUE(take.next().is_null());
    auto probe = ffprobe(movie);
    EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), finished["duration"].get<double>(), 0.1);
}

TEST(Recording, SystemAudioWithoutAServerIsAnError) {
    Desktop desktop;
    TestFolder dir;
    auto movie = dir.path() / "Take.mp4";
    // The input stays open: its end would be a stop request, which before the first frame
    // cancels the take instead.
    Take take({"record", movie.string(), "display", "default", "30", "audio"},
              merge(desktop.env(), {{"PULSE_RUNTIME_PATH", (dir.path() / "none").string()}, {"PULSE_SERVER", ""}}));
    auto line = take.next();
    EXPECT_EQ(line, nlohmann::json({{"event", "error"},
                                    {"error", "System audio is unavailable: no PulseAudio server is running."}}));
    EXPECT_TRUE(take.next().is_null());
    EXPECT_EQ(take.recorder->wait(), 1);
    EXPECT_FALSE(fs::exists(movie));
}
