// The core and the real recorder together on a virtual desktop: the recorder's lists
// answer through the commands, a display take goes from capture.start to a source whose
// length agrees with the recorder's clock, a take with a microphone and a camera brings
// its side files in as linked sources, and a take that a kill, a full or a slow disk ends
// still reaches the project.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <fstream>
#include <optional>
#include <thread>

#include "engine/app_state.h"
#include "engine/dispatch.h"
#include "media/test_folder.h"
#include "native_capture/harness.h"
#include "server/core_process.h"
#include "support/time_limit.h"

using namespace quorvelle;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Points this process, the core under test, at the desktop's display and at the built
// recorder.
void use_desktop_and_recorder(const qvtest::Desktop& desktop) {
    for (const auto& [name, value] : desktop.env()) ::setenv(name.c_str(), value.c_str(), 1);
    ::setenv("QUORVELLE_CAPTURE_HELPER", qvtest::recorder_path().c_str(), 1);
}

// A core with an empty project and its data folder inside `folder`.
std::shared_ptr<engine::AppState> fresh_state(const test_support::TestFolder& folder) {
    fs::create_directories(folder.path() / "data");
    return std::make_shared<engine::AppState>(folder.path() / "data", model::Project::make_default(),
                                              std::string(64, 'a'));
}

}  // namespace

TEST(RealRecorder, ADisplayTakeBecomesASourceOfTheProject) {
    qvtest::Desktop desktop;
    desktop.open_window({"--class", "Anim", "--title", "moving", "--size", "640x360", "--animate"});
    use_desktop_and_recorder(desktop);

    test_support::TestFolder folder;
    auto state = fresh_state(folder);
    auto sources = engine::dispatch(state, "capture.sources", json::object());
    ASSERT_TRUE(sources) << sources.error();
    ASSERT_FALSE((*sources)["displays"].empty()) << sources->dump();
    const json display = (*sources)["displays"][0]["id"];

    // The pointer rests at a quarter of the screen, then taps at three quarters: a press
    // released at once, shorter than the recorder's sampling period.
    desktop.xdotool({"mousemove", "480", "270"});
    auto started = engine::dispatch(state, "capture.start", {{"sourceType", "display"}, {"sourceId", display}, {"fps", 30}});
    ASSERT_TRUE(started) << started.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    desktop.xdotool({"mousemove", "1440", "810", "mousedown", "1", "mouseup", "1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    auto stopped = engine::dispatch(state, "capture.stop", json::object());
    ASSERT_TRUE(stopped) << stopped.error();

    const auto& project = (*stopped)["project"];
    ASSERT_EQ(project["sources"].size(), 1u) << project.dump();
    const auto& source = project["sources"][0];
    EXPECT_GT(source["duration"].get<double>(), 1.0);
    EXPECT_EQ(source["width"], 1920);
    EXPECT_TRUE(fs::path(source["path"].get<std::string>()).parent_path() == folder.path() / "data" / "recordings");
    EXPECT_FALSE(source["cursor"].empty());
    ASSERT_EQ(project["clips"].size(), 1u);

    // The tap is one click of the track, and the automatic zoom is made for it (a track
    // without a click would give a zoom at the first sample's quarter of the screen).
    int clicks = 0;
    for (const auto& sample : source["cursor"]) clicks += sample["click"].get<bool>();
    EXPECT_EQ(clicks, 1);
    auto zoomed = engine::dispatch(state, "zoom.auto", json::object());
    ASSERT_TRUE(zoomed) << zoomed.error();
    const auto& zooms = (*zoomed)["project"]["zooms"];
    ASSERT_EQ(zooms.size(), 1u) << zooms.dump();
    EXPECT_NEAR(zooms[0]["x"].get<double>(), 0.75, 0.01);
    EXPECT_NEAR(zooms[0]["y"].get<double>(), 0.75, 0.01);
}

TEST(RealRecorder, MicrophoneAndCameraSideFilesBecomeLinkedSources) {
    qvtest::Desktop desktop;
    qvtest::Pulse pulse;
    auto speech = pulse.speak_into_microphone(20);
    for (const auto& [name, value] : qvtest::merge(desktop.env(), pulse.env()))
        ::setenv(name.c_str(), value.c_str(), 1);
    // The recorder built with the generated camera: this machine has none of its own.
    ::setenv("QUORVELLE_CAPTURE_HELPER", (qvtest::build_dir() / "bin" / "quorvelle-capture-test-camera").c_str(), 1);

    test_support::TestFolder folder;
    auto state = fresh_state(folder);
    // The side files' alignment is part of the stop, however loaded the machine is.
    capture::TimeLimits limits;
    limits.align_in_stop = std::chrono::seconds(300);
    *state->capture.lock() = capture::CaptureManager(folder.path() / "data", limits);
    auto devices = engine::dispatch(state, "capture.devices", json::object());
    ASSERT_TRUE(devices) << devices.error();
    ASSERT_EQ((*devices)["microphones"].size(), 1u) << devices->dump();
    ASSERT_EQ((*devices)["webcams"].size(), 1u) << devices->dump();
    const json microphone = (*devices)["microphones"][0]["id"];
    const json webcam = (*devices)["webcams"][0]["id"];

    auto listed = engine::dispatch(state, "capture.sources", json::object());
    ASSERT_TRUE(listed) << listed.error();
    auto started = engine::dispatch(state, "capture.start",
                                    {{"sourceType", "display"},
                                     {"sourceId", (*listed)["displays"][0]["id"]},
                                     {"fps", 30},
                                     {"microphoneId", microphone},
                                     {"webcamId", webcam}});
    ASSERT_TRUE(started) << started.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    auto stopped = engine::dispatch(state, "capture.stop", json::object());
    ASSERT_TRUE(stopped) << stopped.error();

    const auto& sources = (*stopped)["project"]["sources"];
    ASSERT_EQ(sources.size(), 3u) << sources.dump();
    const auto& movie = sources[2];
    ASSERT_TRUE(movie.contains("recording")) << movie.dump();
    const double duration = movie["duration"];
    auto linked = [&](const char* track) {
        for (const auto& source : sources)
            if (source["id"] == movie["recording"][track]) return source;
        return json();
    };
    const auto narration = linked("microphone");
    ASSERT_TRUE(narration.is_object()) << sources.dump();
    EXPECT_EQ(narration["kind"], "audio");
    EXPECT_EQ(narration["path"], movie["path"].get<std::string>() + ".microphone.m4a");
    // Aligned to the movie: it starts at its first frame and lasts as long.
    EXPECT_NEAR(narration["duration"].get<double>(), duration, 0.1);
    const auto camera = linked("webcam");
    ASSERT_TRUE(camera.is_object()) << sources.dump();
    EXPECT_EQ(camera["kind"], "video");
    EXPECT_EQ(camera["width"], 1280);
    EXPECT_EQ(camera["height"], 720);
    EXPECT_NEAR(camera["duration"].get<double>(), duration, 0.1);
    ASSERT_EQ((*stopped)["project"]["clips"].size(), 1u);
}

TEST(RealRecorder, AnAreaDraggedOnScreenIsPreparedAndRecorded) {
    qvtest::Desktop desktop;
    desktop.open_window({"--class", "Paper", "--size", "500x600", "--at", "20,60", "--animate"});
    use_desktop_and_recorder(desktop);
    test_support::TestFolder folder;
    auto state = fresh_state(folder);

    std::thread user([&] {
        if (!desktop.wait_for_chooser()) return;
        desktop.xdotool({"mousemove", "100", "100", "mousedown", "1", "mousemove", "50", "400", "mouseup", "1"});
    });
    auto prepared = engine::dispatch(state, "capture.prepare", {{"sourceType", "area"}});
    user.join();
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ((*prepared)["name"], "Selected area");
    EXPECT_EQ((*prepared)["kind"], "area");
    EXPECT_EQ((*prepared)["width"], 50);
    EXPECT_EQ((*prepared)["height"], 300);
    auto status = engine::dispatch(state, "capture.status", json::object());
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["selection"]["selectionId"], (*prepared)["selectionId"]);

    // The start waits out the recorder's countdown.
    auto started = engine::dispatch(state, "capture.start", {{"selectionId", (*prepared)["selectionId"]}, {"fps", 30}});
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(desktop.overlays().empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    auto stopped = engine::dispatch(state, "capture.stop", json::object());
    ASSERT_TRUE(stopped) << stopped.error();
    const auto& sources = (*stopped)["project"]["sources"];
    ASSERT_EQ(sources.size(), 1u) << sources.dump();
    EXPECT_EQ(sources[0]["width"], 50);
    EXPECT_EQ(sources[0]["height"], 300);
    EXPECT_GT(sources[0]["duration"].get<double>(), 0.5);
}

TEST(RealRecorder, ThePickerAndTheChooserAnswerThroughTheCommands) {
    qvtest::Desktop desktop;
    auto window = desktop.open_window({"--class", "Notes", "--title", "Plan", "--size", "400x300", "--at", "300,200"});
    auto g = desktop.geometry(window);
    use_desktop_and_recorder(desktop);
    test_support::TestFolder folder;
    auto state = fresh_state(folder);
    const std::vector<std::string> on_window = {"mousemove", std::to_string(g.x + 50), std::to_string(g.y + 50),
                                                "click", "1"};

    // "picker" is the default of a direct start: the window under the click is recorded.
    std::thread picker_user([&] {
        if (desktop.wait_for_chooser()) desktop.xdotool(on_window);
    });
    auto started = engine::dispatch(state, "capture.start", {{"fps", 30}});
    picker_user.join();
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ((*started)["recording"], true);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    auto stopped = engine::dispatch(state, "capture.stop", json::object());
    ASSERT_TRUE(stopped) << stopped.error();
    ASSERT_EQ((*stopped)["project"]["sources"].size(), 1u);
    EXPECT_EQ((*stopped)["project"]["sources"][0]["width"], 400);
    EXPECT_EQ((*stopped)["project"]["sources"][0]["height"], 300);

    // Escape in the chooser of a prepare without an id ends it with the recorder's sentence.
    std::thread escaping_user([&] {
        if (desktop.wait_for_chooser()) desktop.xdotool({"key", "Escape"});
    });
    auto escaped = engine::dispatch(state, "capture.prepare", json::object());
    escaping_user.join();
    ASSERT_FALSE(escaped);
    EXPECT_EQ(escaped.error(), "Selection cancelled.");

    // capture.cancel while the user chooses: the wait answers at once and the chooser goes.
    std::thread cancelling_user([&] {
        if (!desktop.wait_for_chooser()) return;
        auto cancelled = engine::dispatch(state, "capture.cancel", json::object());
        EXPECT_TRUE(cancelled && (*cancelled)["cancelled"] == true);
    });
    auto abandoned = engine::dispatch(state, "capture.prepare", {{"sourceType", "window"}});
    cancelling_user.join();
    ASSERT_FALSE(abandoned);
    EXPECT_EQ(abandoned.error(), "Capture selection cancelled.");
    EXPECT_TRUE(qvtest::wait_until([&] { return desktop.overlays().empty(); }));
    auto status = engine::dispatch(state, "capture.status", json::object());
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, json({{"recording", false}}));
}

namespace {

// The pid of the recorder whose command line names a path inside `folder`.
std::optional<pid_t> recorder_under(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline");
        std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (line.find("quorvelle-capture") != std::string::npos && line.find(folder.string()) != std::string::npos)
            return static_cast<pid_t>(std::stol(name));
    }
    return std::nullopt;
}

}  // namespace

// The recorder asked by the system to end (a logout, a kill) finishes the take; the
// running core collects it and imports it without anyone pressing stop.
TEST(RealRecorder, ATakeEndedByASignalIsImported) {
    qvtest::Desktop desktop;
    desktop.open_window({"--class", "Anim", "--title", "moving", "--size", "640x360", "--animate"});
    use_desktop_and_recorder(desktop);

    test_support::TestFolder folder;
    auto state = fresh_state(folder);
    auto started = engine::dispatch(state, "capture.start", {{"sourceType", "display"}, {"fps", 30}});
    ASSERT_TRUE(started) << started.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto pid = recorder_under(folder.path());
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, SIGTERM), 0);

    json status;
    ASSERT_TRUE(qvtest::wait_until([&] {
        status = engine::dispatch(state, "capture.status", json::object()).value();
        return status["recording"] == false;
    }));
    const std::string kept =
        "The recorder was stopped from outside Quorvelle; the take was kept and added to the project.";
    EXPECT_EQ(status["error"], kept);
    auto project = state->history.view()->project;
    ASSERT_EQ(project.sources.size(), 1u);
    EXPECT_GT(project.sources[0].duration, 1.0);
    EXPECT_FALSE(project.sources[0].cursor->empty());
    EXPECT_EQ(project.clips.size(), 1u);
    // A stop that comes afterwards says the same: the take is already in.
    EXPECT_EQ(engine::dispatch(state, "capture.stop", json::object()).error(), kept);
}

namespace {

// Standard error of decoding the whole movie: empty when every packet decodes.
std::string decode_errors(const fs::path& movie) {
    return qvtest::capture_output({"sh", "-c", "ffmpeg -nostdin -v error -i \"$0\" -f null - 2>&1", movie.string()});
}

// The length of a movie's first stream of `kind` ("v" or "a"), as ffprobe reads it.
double stream_seconds(const fs::path& movie, const char* kind) {
    auto out = qvtest::capture_output({"ffprobe", "-v", "error", "-select_streams", std::string(kind) + ":0",
                                       "-show_entries", "stream=duration", "-of", "csv=p=0", movie.string()});
    return std::atof(out.c_str());
}

// How far a movie being written reaches as ffprobe reads its packets so far (its last
// video packet's time and one frame more at 30 fps); 0 when none can be read.
double written_seconds(const fs::path& movie) {
    const auto times = qvtest::video_packet_times(movie);
    return times.empty() ? 0 : times.back() + 1.0 / 30;
}

// The take movie the recorder is writing under `data` (not a side recording, whose name
// carries a second extension); nothing while there is none yet.
std::optional<fs::path> take_movie(const fs::path& data) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(data / "recordings", error))
        if (entry.path().extension() == ".mp4" && entry.path().stem().extension().empty()) return entry.path();
    return std::nullopt;
}

// How far the take movie being written under `data` reaches (written_seconds); nothing
// while there is no movie yet or none of its packets can be read.
std::optional<double> take_written_seconds(const fs::path& data) {
    const auto movie = take_movie(data);
    if (!movie) return std::nullopt;
    if (const double seconds = written_seconds(*movie); seconds > 0) return seconds;
    return std::nullopt;
}

// A small tmpfs for the data folder, filled but for `free_bytes` by a ballast file that
// the test removes to give the space back.
struct FullDisk {
    qvtest::TestFolder dir;
    bool mounted = false;
    fs::path ballast;
    FullDisk(const char* size, std::uintmax_t free_bytes) {
        mounted = ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
        if (!mounted) return;
        ballast = dir.path() / "ballast";
        const auto room = fs::space(dir.path()).available;
        std::ofstream(ballast, std::ios::binary) << std::string(room > free_bytes ? room - free_bytes : 0, 'b');
    }
    ~FullDisk() {
        if (mounted) ::umount2(dir.path().c_str(), MNT_DETACH);
    }
};

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

// Whatever ends a take (a kill of the recorder, two quick signals, a full disk, a slow disk
// with system audio on), the seconds that reached the disk end up in the project: a
// source within a second of what was recorded, whose movie decodes without an error.
TEST(RealRecorder, NoEndOfATakeCostsARecordedSecond) {
    struct Case {
        const char* name;
        bool audio = false;
        const char* write_limit = nullptr;  // bytes a second the recorder's disk takes
        bool full_disk = false;
        std::function<void(pid_t)> end;     // none: the take ends by itself, or is stopped
        double after = 3.0;                 // seconds before the end or the stop
    };
    const std::vector<Case> cases = {
        {"recorder SIGKILL", false, nullptr, false, [](pid_t pid) { ::kill(pid, SIGKILL); }},
        {"two signals 30 ms apart", false, nullptr, false,
         [](pid_t pid) {
             ::kill(pid, SIGTERM);
             std::this_thread::sleep_for(std::chrono::milliseconds(30));
             ::kill(pid, SIGTERM);
         }},
        {"data folder disk full", false, nullptr, true, nullptr},
        {"256 KB/s disk, system audio", true, "262144", false, nullptr, 12.0},
    };
    std::printf("%-30s %9s %9s %9s %9s\n", "case", "recorded", "on disk", "kept", "imported");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::Desktop desktop;
        desktop.open_window({"--class", "Anim", "--title", "moving", "--size", "640x360", "--animate"});
        qvtest::Pulse pulse;
        auto tone = pulse.play_tone(30);
        for (const auto& [name, value] : qvtest::merge(desktop.env(), pulse.env()))
            ::setenv(name.c_str(), value.c_str(), 1);
        ::setenv("QUORVELLE_CAPTURE_HELPER", (qvtest::build_dir() / "bin" / "quorvelle-capture-test-camera").c_str(), 1);
        if (c.write_limit) ::setenv("QV_TEST_WRITE_BYTES_PER_SECOND", c.write_limit, 1);
        else ::unsetenv("QV_TEST_WRITE_BYTES_PER_SECOND");

        test_support::TestFolder folder;
        std::unique_ptr<FullDisk> disk;
        fs::path data = folder.path() / "data";
        if (c.full_disk) {
            disk = std::make_unique<FullDisk>("2m", 400 * 1024);
            ASSERT_TRUE(disk->mounted) << "mounting a tmpfs needs root";
            data = disk->dir.path() / "data";
        }
        fs::create_directories(data);
        auto state = std::make_shared<engine::AppState>(data, model::Project::make_default(), std::string(64, 'a'));
        auto call = [&](const char* method) { return engine::dispatch(state, method, json::object()); };

        auto started = engine::dispatch(state, "capture.start",
                                        {{"sourceType", "display"}, {"fps", 30}, {"systemAudio", c.audio}});
        ASSERT_TRUE(started) << started.error();
        const auto began = std::chrono::steady_clock::now();
        double recorded = 0;
        // What the movie on disk held just before the end came from outside.
        std::optional<double> on_disk;
        std::optional<Result<json>> stopped;
        if (c.end) {
            std::this_thread::sleep_for(std::chrono::duration<double>(c.after));
            auto pid = recorder_under(data);
            ASSERT_TRUE(pid);
            if (const auto movie = take_movie(data)) on_disk = written_seconds(*movie);
            recorded = seconds_since(began);
            c.end(*pid);
        } else if (!c.full_disk) {
            std::this_thread::sleep_for(std::chrono::duration<double>(c.after));
            recorded = seconds_since(began);
            stopped = call("capture.stop");
        }
        // The take ends up imported or waiting; the status says which. A full disk ends
        // the take by itself: the status that first sees it was asked just after the
        // recorder ended (the status itself then imports, which takes its time). Until
        // then the movie is read before each status: what a read made while the status
        // still said recording had reached the disk before the disk filled.
        json status;
        ASSERT_TRUE(qvtest::wait_until(
            [&] {
                const auto seen = c.full_disk ? take_written_seconds(data) : std::nullopt;
                const double asked = seconds_since(began);
                status = call("capture.status").value();
                if (status["recording"] == true && seen) on_disk = std::max(on_disk.value_or(0), *seen);
                if (c.full_disk && recorded == 0 && status["recording"] == false) recorded = asked;
                return status["recording"] == false;
            },
            test_support::hang_bound(std::chrono::seconds(30))));
        if (c.full_disk) {
            // The disk filled: the take waits at its place or came in, and comes in once
            // there is room again.
            ASSERT_TRUE(status.contains("error")) << status.dump();
            fs::remove(disk->ballast);
            ASSERT_TRUE(call("capture.status"));
        }
        if (stopped && !*stopped) ADD_FAILURE() << stopped->error();
        if (c.end) {
            // A take ended from outside is whole or kept: the status never tells the user
            // to start a new one, and a stop afterwards says what the status said.
            EXPECT_EQ(status.value("error", std::string()).find("start a new take"), std::string::npos) << status.dump();
            auto after = call("capture.stop");
            EXPECT_EQ(after ? std::string("(succeeded)") : after.error(), status.value("error", std::string()));
        }
        auto project = state->history.view()->project;
        const bool imported = project.sources.size() == 1;
        const double kept = imported ? project.sources[0].duration : 0;
        std::printf("%-30s %8.2fs %8.2fs %8.2fs %9s\n", c.name, recorded, on_disk.value_or(0), kept,
                    imported ? "yes" : "no");
        ASSERT_TRUE(imported) << status.dump();
        // On a full disk the fragment being written when the disk filled never reached
        // it whole (up to half a second), and the end is only seen once the recorder has
        // finished: half a second more. A killed recorder keeps all that reached the disk,
        // which is all but the last second unless its encoder ran further behind the
        // screen than that (a starved machine): what it held in memory goes with it. A
        // full disk likewise ends what an encoder running behind had not yet written; of
        // what was read on the disk before, only that fragment may be cut back.
        EXPECT_LE(kept, recorded + (c.full_disk ? 1.5 : 1.0));
        const double least = recorded - (c.full_disk ? 1.5 : 1.0);
        const double cut_back = c.full_disk ? 0.5 : 0.0;
        EXPECT_GE(kept, on_disk ? std::min(least, *on_disk - cut_back - 0.05) : least)
            << "on disk before the end: " << on_disk.value_or(-1) << " s";
        const fs::path movie = project.sources[0].path;
        EXPECT_EQ(decode_errors(movie), "");
        if (c.audio) { EXPECT_NEAR(stream_seconds(movie, "a"), kept, 0.1); }
        EXPECT_FALSE(fs::exists(movie.string() + ".owner.json"));
    }
    ::unsetenv("QV_TEST_WRITE_BYTES_PER_SECOND");
}

// The issue's own sequence on the real recorder, with a camera and a microphone: project A
// saved and open, a take running, the recorder killed, then a new project made. The take
// waits for A with its records; opening A brings it in, and nothing undecodable stays in
// the recordings folder.
TEST(RealRecorder, AKilledTakeWaitsForItsOwnProject) {
    qvtest::Desktop desktop;
    desktop.open_window({"--class", "Anim", "--title", "moving", "--size", "640x360", "--animate"});
    qvtest::Pulse pulse;
    auto speech = pulse.speak_into_microphone(20);
    for (const auto& [name, value] : qvtest::merge(desktop.env(), pulse.env()))
        ::setenv(name.c_str(), value.c_str(), 1);
    ::setenv("QUORVELLE_CAPTURE_HELPER", (qvtest::build_dir() / "bin" / "quorvelle-capture-test-camera").c_str(), 1);

    test_support::TestFolder folder;
    auto state = fresh_state(folder);
    auto call = [&](const char* method, json params = json::object()) {
        return engine::dispatch(state, method, std::move(params));
    };
    const fs::path a = folder.path() / "A.quorvelle";
    ASSERT_TRUE(call("project.new", {{"name", "A"}}));
    ASSERT_TRUE(call("project.save", {{"path", a.string()}}));
    const std::string a_id = state->history.view()->project.id;
    auto devices = call("capture.devices");
    ASSERT_TRUE(devices) << devices.error();
    ASSERT_FALSE((*devices)["webcams"].empty()) << devices->dump();
    ASSERT_FALSE((*devices)["microphones"].empty()) << devices->dump();
    auto started = call("capture.start", {{"sourceType", "display"},
                                          {"fps", 30},
                                          {"microphoneId", (*devices)["microphones"][0]["id"]},
                                          {"webcamId", (*devices)["webcams"][0]["id"]}});
    ASSERT_TRUE(started) << started.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    auto pid = recorder_under(folder.path());
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    ASSERT_TRUE(call("project.new", {{"name", "B2"}}));

    json status;
    ASSERT_TRUE(qvtest::wait_until([&] {
        status = call("capture.status").value();
        return status["recording"] == false;
    }));
    EXPECT_EQ(status["error"], "The recorder ended before it could finish the take; the take is kept and will be "
                               "added to its project when that project is opened.");
    EXPECT_TRUE(state->history.view()->project.sources.empty());
    const fs::path recordings = folder.path() / "data" / "recordings";
    fs::path movie;
    for (const auto& entry : fs::directory_iterator(recordings))
        if (entry.path().string().ends_with(".owner.json"))
            movie = entry.path().string().substr(0, entry.path().string().size() - std::string(".owner.json").size());
    ASSERT_FALSE(movie.empty());
    // The recorder wrote where its side recordings start when the take began: the killed
    // take's microphone and camera are aligned by it, not taken to start with the movie.
    const auto sides = json::parse(std::ifstream(movie.string() + ".sides.json"), nullptr, false);
    for (const char* track : {"microphone", "webcam"}) {
        ASSERT_TRUE(sides.contains(track)) << sides.dump();
        EXPECT_LE(sides[track]["offset"].get<double>(), 0.0) << sides.dump();
        EXPECT_GT(sides[track]["offset"].get<double>(), -5.0) << sides.dump();
    }

    auto opened = call("project.open", {{"path", a.string()}});
    ASSERT_TRUE(opened) << opened.error();
    // Its side recordings are aligned in the background; the take follows, and its records
    // are removed just after the commit that brings it in.
    EXPECT_TRUE(qvtest::wait_until(
        [&] {
            return !state->history.view()->project.sources.empty() && !fs::exists(movie.string() + ".owner.json") &&
                   !fs::exists(movie.string() + ".sides.json");
        },
        std::chrono::seconds(120)));
    const auto project = state->history.view()->project;
    EXPECT_EQ(project.id, a_id);
    ASSERT_FALSE(project.sources.empty());
    EXPECT_EQ(project.sources.back().path, movie.string());
    EXPECT_FALSE(fs::exists(movie.string() + ".owner.json"));
    EXPECT_FALSE(fs::exists(movie.string() + ".sides.json"));
    EXPECT_EQ(status["error"].get<std::string>().find("start a new take"), std::string::npos);
    // Every movie and sound file left beside the take decodes: a side recording that
    // could not be kept is gone, not left broken.
    for (const auto& entry : fs::directory_iterator(recordings)) {
        const auto extension = entry.path().extension();
        if (extension != ".mp4" && extension != ".m4a") continue;
        EXPECT_EQ(decode_errors(entry.path()), "") << entry.path();
    }
    std::printf("kept with the take: %zu companion source(s)\n", project.sources.size() - 1);
}

// The core killed with SIGKILL during a take of saved project A: the recorder finishes the
// take alone, and the restarted core comes back to A's file and brings the take into it.
// Whatever the user does next (nothing, an edit, opening another project, a new project,
// opening A) the take is in A's file once, and edits after the restart reach that file.
TEST(RealRecorder, ATakeOfAKilledCoreReachesItsSavedFile) {
    qvtest::Desktop desktop;
    desktop.open_window({"--class", "Anim", "--title", "moving", "--size", "640x360", "--animate"});
    auto env = desktop.env();
    env["QUORVELLE_CAPTURE_HELPER"] = qvtest::recorder_path().string();

    test_support::TestFolder folder;
    const fs::path data = folder.path() / "data";
    const fs::path a = folder.path() / "A.quorvelle";
    const fs::path b = folder.path() / "B.quorvelle";
    auto token = [&] { return json::parse(test_support::read_text(data / "agent-api.json"))["token"]; };
    auto times_in = [](const fs::path& file, const fs::path& movie) {
        const json project = json::parse(test_support::read_text(file), nullptr, false);
        if (!project.is_object()) return -1L;
        return static_cast<long>(std::count_if(project["sources"].begin(), project["sources"].end(),
                                               [&](const json& source) { return source["path"] == movie.string(); }));
    };
    std::string a_id;
    {
        test::CoreProcess core(data, folder.path(), env);
        ASSERT_TRUE(core.started()) << core.error_output();
        core.use_token(token());
        ASSERT_EQ(core.call("project.new", {{"name", "B"}}).status, 200);
        ASSERT_EQ(core.call("project.save", {{"path", b.string()}}).status, 200);
        auto made = core.call("project.new", {{"name", "A"}});
        ASSERT_EQ(made.status, 200);
        a_id = made.body["project"]["id"];
        ASSERT_EQ(core.call("project.save", {{"path", a.string()}}).status, 200);
        auto started = core.call("capture.start", {{"sourceType", "display"}, {"fps", 30}});
        ASSERT_EQ(started.status, 200) << started.body.dump();
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        ::kill(core.pid(), SIGKILL);
        core.wait_exit();
    }
    // The recorder sees its input close and finishes the take alone.
    ASSERT_TRUE(qvtest::wait_until([&] { return !recorder_under(folder.path()); }, std::chrono::seconds(60)));
    fs::path movie;
    for (const auto& entry : fs::directory_iterator(data / "recordings"))
        if (entry.path().extension() == ".mp4") movie = entry.path();
    ASSERT_FALSE(movie.empty());
    EXPECT_TRUE(fs::exists(movie.string() + ".owner.json"));

    test::CoreProcess again(data, folder.path(), env);
    ASSERT_TRUE(again.started()) << again.error_output();
    again.use_token(token());
    // Left takes are looked at once the core listens: the take follows, and its records are
    // removed just after the commit that brings it in.
    EXPECT_TRUE(qvtest::wait_until(
        [&] { return times_in(a, movie) == 1 && !fs::exists(movie.string() + ".owner.json"); },
        std::chrono::seconds(120)));
    auto view = again.call("project.get");
    EXPECT_EQ(view.body["project"]["id"], a_id);
    EXPECT_EQ(view.body["projectPath"], a.string());
    EXPECT_EQ(times_in(a, movie), 1);
    EXPECT_FALSE(fs::exists(movie.string() + ".owner.json"));
    EXPECT_EQ(decode_errors(movie), "");

    ASSERT_EQ(again.call("project.rename", {{"name", "A after the restart"}}).status, 200);
    EXPECT_EQ(json::parse(test_support::read_text(a))["name"], "A after the restart");
    ASSERT_EQ(again.call("project.open", {{"path", b.string()}}).status, 200);
    EXPECT_EQ(times_in(b, movie), 0);
    ASSERT_EQ(again.call("project.new", {{"name", "N"}}).status, 200);
    auto opened = again.call("project.open", {{"path", a.string()}});
    ASSERT_EQ(opened.status, 200) << opened.body.dump();
    EXPECT_EQ(times_in(a, movie), 1);
    EXPECT_EQ(opened.body["project"]["sources"].size(), 1u);
    EXPECT_EQ(again.call("capture.status").body, json({{"recording", false}}));
}

// Through the core: a microphone made from the sink's monitor hears the bursts the movie's
// system audio holds, and once the core has aligned it, every burst of the narration lies
// where the movie has it (an export then plays each sound once), also after the source
// paused for 1.5 s midway.
TEST(RealRecorder, TheAlignedMicrophoneHearsEverySoundWithTheMovie) {
    struct Case {
        const char* name;
        bool pause;
    };
    const Case cases[] = {{"a steady microphone", false}, {"a microphone suspended midway", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::Desktop desktop(1280, 720);
        qvtest::Pulse pulse;
        ASSERT_EQ(qvtest::run({"pactl", "load-module", "module-remap-source", "source_name=qv_hears_out",
                               "master=qv_out.monitor", "source_properties=device.description=HearsOut"},
                              pulse.env()),
                  0);
        const auto env = qvtest::merge(desktop.env(), pulse.env());
        qvtest::Child bursts({(qvtest::build_dir() / "bin" / "quorvelle_capture_flash_fixture").string(), "1280", "720"},
                             env, {.pipe_stdout = true});
        ASSERT_TRUE(bursts.read_line(std::chrono::seconds(60))) << "the burst player did not start";
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        ::setenv("QUORVELLE_CAPTURE_HELPER", qvtest::recorder_path().c_str(), 1);

        test_support::TestFolder folder;
        auto state = fresh_state(folder);
        capture::TimeLimits limits;
        limits.align_in_stop = std::chrono::seconds(300);
        *state->capture.lock() = capture::CaptureManager(folder.path() / "data", limits);
        auto started = engine::dispatch(state, "capture.start",
                                        {{"sourceType", "display"},
                                         {"fps", 30},
                                         {"systemAudio", true},
                                         {"microphoneId", "qv_hears_out"}});
        ASSERT_TRUE(started) << started.error();
        const bool rested_before = qvtest::machine_at_rest();
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        if (c.pause) {
            qvtest::run({"pactl", "suspend-source", "qv_hears_out", "1"}, pulse.env());
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            qvtest::run({"pactl", "suspend-source", "qv_hears_out", "0"}, pulse.env());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        auto stopped = engine::dispatch(state, "capture.stop", json::object());
        ASSERT_TRUE(stopped) << stopped.error();

        const auto& sources = (*stopped)["project"]["sources"];
        json movie, narration;
        for (const auto& source : sources)
            if (source.contains("recording")) movie = source;
        ASSERT_TRUE(movie.is_object()) << sources.dump();
        for (const auto& source : sources)
            if (source["id"] == movie["recording"]["microphone"]) narration = source;
        ASSERT_TRUE(narration.is_object()) << sources.dump();
        // The aligned narration starts at the movie's first frame.
        const auto offsets = qvtest::side_sound_offsets(movie["path"].get<std::string>(),
                                                        narration["path"].get<std::string>(), 0.0);
        EXPECT_EQ(decode_errors(narration["path"].get<std::string>()), "");
        EXPECT_TRUE(qvtest::bursts_in_place(offsets, qvtest::burst_bound(rested_before && qvtest::machine_at_rest())))
            << "burst offsets in ms: " << qvtest::offsets_in_milliseconds(offsets);
    }
}
