// Microphone and camera side recordings: black-box takes under Xvfb with PulseAudio's
// test microphone and the generated camera, and the device recorder in-process for its
// clock arithmetic and its sticky failures.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/movie_fragments.h"
#include "device_recorder.h"
#include "generated_camera.h"
#include "harness.h"
#include "support/stopped_process.h"

using namespace qvtest;
using quorvelle::capture::DeviceRecorder;

namespace {

fs::path test_camera_recorder() { return build_dir() / "bin" / "quorvelle-capture-test-camera"; }

// A desktop whose test microphone hears speech, and a folder for the take.
struct SpeakingDesk {
    Desktop desktop;
    Pulse pulse;
    std::unique_ptr<Child> speech = pulse.speak_into_microphone(20);
    TestFolder dir;
    fs::path movie = dir.path() / "Take.mp4";
    EnvChanges env() const { return merge(desktop.env(), pulse.env()); }
};

// A take of the first display at 30 fps without system audio, stopped after `seconds`.
struct SideTake {
    std::unique_ptr<Child> recorder;
    SideTake(const fs::path& program, const fs::path& movie, const std::string& microphone, const std::string& webcam,
             const EnvChanges& env) {
        recorder = std::make_unique<Child>(std::vector<std::string>{program.string(), "record", movie.string(),
                                                                    "display", "default", "30", "silent", microphone,
                                                                    webcam},
                                           env, Child::Options{.pipe_stdin = true, .pipe_stdout = true});
    }
    nlohmann::json next(std::chrono::milliseconds timeout = 30s) {
        auto line = recorder->read_line(timeout);
        return line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json(nullptr);
    }
};

double seconds_of(const nlohmann::json& text) { return std::stod(text.get<std::string>()); }

std::string decode_errors(const fs::path& file) {
    return capture_output({"sh", "-c", "ffmpeg -nostdin -v error -i \"$0\" -f null - 2>&1", file.string()});
}

double frame_rate(const std::string& fraction) {
    auto slash = fraction.find('/');
    double den = std::stod(fraction.substr(slash + 1));
    return den > 0 ? std::stod(fraction.substr(0, slash)) / den : 0;
}

}  // namespace

TEST(SideRecording, MicrophoneTakeWritesTheSpeechBesideTheMovie) {
    SpeakingDesk desk;
    const auto& movie = desk.movie;
    SideTake take(recorder_path(), movie, "qv_mic", "off", desk.env());
    auto ready = take.next();
    ASSERT_EQ(ready["event"], "ready") << ready.dump();
    std::this_thread::sleep_for(2500ms);
    take.recorder->send("stop\n");
    auto finished = take.next();
    ASSERT_EQ(finished["event"], "finished") << finished.dump();
    EXPECT_EQ(take.recorder->wait(), 0);

    EXPECT_EQ(keys_of(finished),
              (std::vector<std::string>{"cursorPath", "cursorSamples", "droppedFrames", "duration", "event", "microphone",
                                        "path"}));
    const auto& microphone = finished["microphone"];
    EXPECT_EQ(keys_of(microphone), (std::vector<std::string>{"offset", "path"}));
    EXPECT_EQ(microphone["path"], movie.string() + ".microphone-original.m4a");
    // The microphone runs before the first frame is written, so its file starts earlier.
    double offset = microphone["offset"];
    EXPECT_LT(std::abs(offset), 1.0);
    EXPECT_LE(offset, 0.0);

    auto probe = ffprobe(microphone["path"].get<std::string>());
    ASSERT_EQ(probe["streams"].size(), 1u) << probe.dump();
    EXPECT_EQ(probe["streams"][0]["codec_name"], "aac");
    EXPECT_EQ(probe["streams"][0]["sample_rate"], "48000");
    // It starts before the movie and runs on past its stop.
    EXPECT_GT(seconds_of(probe["format"]["duration"]), finished["duration"].get<double>());
    EXPECT_GT(mean_volume(microphone["path"].get<std::string>()), -45.0);  // speech, not silence
    // The movie itself carries no sound of its own.
    EXPECT_EQ(ffprobe(movie)["streams"].size(), 1u);
}

// The side offsets are on disk by "ready", before the take finishes, so a take whose
// recorder is killed still has them; they are the ones "finished" reports.
TEST(SideRecording, TheSideOffsetsAreWrittenWhenTheTakeBegins) {
    SpeakingDesk desk;
    const auto& movie = desk.movie;
    const fs::path record = movie.string() + ".sides.json";
    SideTake take(test_camera_recorder(), movie, "qv_mic", generated_camera_id, desk.env());
    auto ready = take.next();
    ASSERT_EQ(ready["event"], "ready") << ready.dump();
    ASSERT_TRUE(fs::exists(record));
    const auto written = nlohmann::json::parse(std::ifstream(record), nullptr, false);
    EXPECT_EQ(keys_of(written), (std::vector<std::string>{"microphone", "webcam"})) << written.dump();
    EXPECT_EQ(fs::status(record).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    std::this_thread::sleep_for(1500ms);
    take.recorder->send("stop\n");
    auto finished = take.next();
    ASSERT_EQ(finished["event"], "finished") << finished.dump();
    EXPECT_EQ(take.recorder->wait(), 0);
    for (const char* track : {"microphone", "webcam"}) {
        SCOPED_TRACE(track);
        ASSERT_TRUE(written.contains(track) && finished.contains(track));
        EXPECT_EQ(written[track]["path"], finished[track]["path"]);
        EXPECT_DOUBLE_EQ(written[track]["offset"].get<double>(), finished[track]["offset"].get<double>());
    }
}

TEST(SideRecording, UnknownDevicesAreRefusedBeforeAnythingIsWritten) {
    Desktop desktop;
    Pulse pulse;
    TestFolder dir;
    const std::string microphone_gone = "The selected microphone is disconnected. Choose another device.";
    const std::string camera_gone = "The selected camera is disconnected. Choose another device.";
    struct Case {
        fs::path program;
        std::string microphone, webcam, sentence;
    };
    const Case cases[] = {
        {recorder_path(), "no-such-source", "off", microphone_gone},
        // Ids are exactly what `devices` lists: a sink's monitor is not a microphone.
        {recorder_path(), "qv_out.monitor", "off", microphone_gone},
        // This machine has no camera: whatever id is asked for is not there.
        {recorder_path(), "off", "usb-0000:00:14.0-1", camera_gone},
        {recorder_path(), "off", "/dev/video0", camera_gone},
        {test_camera_recorder(), "off", "another-camera", camera_gone},
        // The microphone is opened first and its failure is the one reported.
        {test_camera_recorder(), "nope", generated_camera_id, microphone_gone},
    };
    int n = 0;
    for (int run = 0; run < 2 * int(std::size(cases)); ++run) {
        const auto& c = cases[run / 2];
        const bool input_ended = run % 2 == 1;
        auto movie = dir.path() / ("Take-" + std::to_string(n++) + ".mp4");
        Child recorder({c.program.string(), "record", movie.string(), "display", "default", "30", "silent",
                        c.microphone, c.webcam},
                       merge(desktop.env(), pulse.env()), {.pipe_stdin = true, .pipe_stdout = true});
        // The end of the input is a stop request, which before the first frame cancels
        // the take; the device is checked before it, so the answer is the device's.
        if (input_ended) recorder.close_stdin();
        std::vector<std::string> lines;
        while (auto line = recorder.read_line(30s)) lines.push_back(*line);
        const std::string expected = nlohmann::json{{"error", c.sentence}, {"event", "error"}}.dump();
        EXPECT_EQ(lines, std::vector<std::string>{expected}) << c.microphone << " " << c.webcam << " " << input_ended;
        EXPECT_EQ(recorder.wait(), 1);
        EXPECT_FALSE(fs::exists(movie));
        EXPECT_FALSE(fs::exists(movie.string() + ".microphone-original.m4a"));
        EXPECT_FALSE(fs::exists(movie.string() + ".webcam-original.mp4"));
    }
}

TEST(SideRecording, DevicesListTheGeneratedCameraOnlyInTheTestProgram) {
    Pulse pulse;
    auto product = run_recorder({"devices"}, pulse.env());
    ASSERT_EQ(product.lines.size(), 1u);
    bool machine_has_camera_nodes = false;
    for (const auto& entry : fs::directory_iterator("/dev"))
        machine_has_camera_nodes |= entry.path().filename().string().starts_with("video");
    if (!machine_has_camera_nodes) {
        EXPECT_EQ(product.lines[0]["webcams"], nlohmann::json::array());
    }
    EXPECT_EQ(product.lines[0]["webcams"].dump().find(generated_camera_id), std::string::npos);

    Child test_program({test_camera_recorder().string(), "devices"}, pulse.env(), {.pipe_stdout = true});
    auto line = test_program.read_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(nlohmann::json::parse(*line)["webcams"].dump(),
              R"([{"id":"generated-camera","isDefault":true,"name":"Generated Camera"}])");
}

TEST(SideRecording, CameraAndMicrophoneTakeWithTheGeneratedCamera) {
    SpeakingDesk desk;
    const auto& movie = desk.movie;
    SideTake take(test_camera_recorder(), movie, "qv_mic", generated_camera_id, desk.env());
    auto ready = take.next();
    ASSERT_EQ(ready["event"], "ready") << ready.dump();
    std::this_thread::sleep_for(2000ms);
    take.recorder->close_stdin();
    auto finished = take.next();
    ASSERT_EQ(finished["event"], "finished") << finished.dump();
    EXPECT_EQ(take.recorder->wait(), 0);

    ASSERT_TRUE(finished.contains("microphone")) << finished.dump();
    const auto& webcam = finished["webcam"];
    EXPECT_EQ(webcam["path"], movie.string() + ".webcam-original.mp4");
    // The camera runs before the first frame is written (how long before depends on how
    // quickly the screen starts on a busy machine).
    double offset = webcam["offset"];
    EXPECT_LE(offset, 0.0);
    EXPECT_GT(offset, -5.0);
    auto probe = ffprobe(webcam["path"].get<std::string>());
    ASSERT_EQ(probe["streams"].size(), 1u) << probe.dump();
    const auto& video = probe["streams"][0];
    EXPECT_EQ(video["codec_name"], "h264");
    EXPECT_EQ(video["width"], 1280);
    EXPECT_EQ(video["height"], 720);
    EXPECT_EQ(video["pix_fmt"], "yuv420p");
    // At most the camera's 30 frames a second; a busy machine drops frames rather than fall
    // behind, so how many it keeps is a speed figure, not asserted here.
    EXPECT_LE(frame_rate(video["avg_frame_rate"]), 31.0) << video.dump();
    EXPECT_GT(frame_rate(video["avg_frame_rate"]), 0.0) << video.dump();
    // It starts before the movie and runs on past its stop.
    EXPECT_GT(seconds_of(probe["format"]["duration"]), finished["duration"].get<double>());
    for (const char* side : {".webcam-original.mp4", ".microphone-original.m4a"})
        EXPECT_EQ(fs::status(movie.string() + side).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << side;
}

TEST(SideRecording, UnpluggingTheMicrophoneEndsTheTakeAndKeepsBothFiles) {
    SpeakingDesk desk;
    const auto& movie = desk.movie;
    SideTake take(recorder_path(), movie, "qv_mic", "off", desk.env());
    ASSERT_EQ(take.next()["event"], "ready");
    std::this_thread::sleep_for(1500ms);
    desk.pulse.unplug_microphone();
    std::vector<nlohmann::json> lines;
    while (true) {
        auto line = take.next(10s);
        if (line.is_null()) break;
        lines.push_back(line);
    }
    const std::string sentence = "The selected recording device disconnected: TestMicrophone";
    ASSERT_EQ(lines.size(), 2u) << nlohmann::json(lines).dump();
    EXPECT_EQ(lines[0]["event"], "finished");
    EXPECT_EQ(lines[0]["error"], sentence);
    EXPECT_EQ(lines[0]["microphone"]["path"], movie.string() + ".microphone-original.m4a");
    EXPECT_EQ(lines[1].dump(), R"({"error":"The selected recording device disconnected: TestMicrophone","event":"error"})");
    EXPECT_EQ(take.recorder->wait(), 1);
    // The take up to the unplugging stays, with what the microphone recorded.
    EXPECT_GT(seconds_of(ffprobe(movie)["format"]["duration"]), 1.0);
    EXPECT_GT(seconds_of(ffprobe(movie.string() + ".microphone-original.m4a")["format"]["duration"]), 1.0);
}

// The microphone file's disk fills mid-take: the take ends with the file's sentence, and
// "finished" still names the file, marked unfinished, at its offset; cut back to its
// whole fragments it plays what was recorded until the disk filled.
TEST(SideRecording, AMicrophoneFileCutShortIsNamedAndPlaysToItsLastWholeFragment) {
    SpeakingDesk desk;
    const auto& movie = desk.movie;
    auto env = desk.env();
    env["QV_TEST_SIDE_FILE_BYTES"] = "40000";  // about three seconds of microphone
    SideTake take(test_camera_recorder(), movie, "qv_mic", "off", env);
    ASSERT_EQ(take.next()["event"], "ready");
    std::vector<nlohmann::json> lines;
    for (auto line = take.next(60s); !line.is_null(); line = take.next(60s)) lines.push_back(line);
    EXPECT_EQ(take.recorder->wait(), 1);
    const std::string sentence = "The microphone recording could not be written: No space left on device.";
    ASSERT_EQ(lines.size(), 2u) << nlohmann::json(lines).dump();
    EXPECT_EQ(lines[1], nlohmann::json({{"event", "error"}, {"error", sentence}}));
    const auto& finished = lines[0];
    ASSERT_EQ(finished["event"], "finished") << finished.dump();
    EXPECT_EQ(finished["error"], sentence);
    const auto& microphone = finished["microphone"];
    EXPECT_EQ(keys_of(microphone), (std::vector<std::string>{"offset", "path", "unfinished"})) << finished.dump();
    EXPECT_EQ(microphone["unfinished"], true);
    EXPECT_EQ(microphone["path"], movie.string() + ".microphone-original.m4a");
    EXPECT_LT(std::abs(microphone["offset"].get<double>()), 1.0);
    // The same on disk, for a core that reads the take after a restart.
    EXPECT_EQ(nlohmann::json::parse(std::ifstream(movie.string() + ".finished.json"))["microphone"], microphone);

    const fs::path side = microphone["path"].get<std::string>();
    ASSERT_TRUE(quorvelle::cut_torn_fragment(side));
    EXPECT_GE(quorvelle::whole_fragments(side), 3u);
    EXPECT_EQ(decode_errors(side), "");
    const double kept = seconds_of(ffprobe(side)["format"]["duration"]);
    EXPECT_GT(kept, 1.5);
    EXPECT_LT(kept, finished["duration"].get<double>() + 1.0);
    EXPECT_GT(mean_volume(side), -45.0);  // the speech, not silence
}

// In-process: the offsets are the side file's first sample minus the screen's first
// frame, and a failure while recording is kept until stop, which still finishes the file.
TEST(DeviceRecorderClock, OffsetsCountFromTheScreenOriginAndFailuresStick) {
    TestFolder dir;
    {
        GeneratedCameras cameras({});
        auto movie = (dir.path() / "Late.mp4").string();
        DeviceRecorder devices(movie, cameras);
        ASSERT_TRUE(devices.start(std::nullopt, generated_camera_id));
        std::this_thread::sleep_for(600ms);
        ASSERT_TRUE(cameras.first_frame_pts());
        // The camera's first frame came a quarter second after the screen's.
        auto members = devices.stop(*cameras.first_frame_pts() - 0.25);
        ASSERT_TRUE(members) << members.error();
        EXPECT_EQ(keys_of(*members), std::vector<std::string>{"webcam"});
        EXPECT_NEAR((*members)["webcam"]["offset"].get<double>(), 0.25, 1e-6);
        EXPECT_EQ((*members)["webcam"]["path"], movie + ".webcam-original.mp4");
    }
    {
        GeneratedCameras cameras({.first_frame_delay = 0, .lost_after = 0.5});
        auto movie = (dir.path() / "Unplugged.mp4").string();
        DeviceRecorder devices(movie, cameras);
        ASSERT_TRUE(devices.start(std::nullopt, generated_camera_id));
        EXPECT_FALSE(devices.error());
        std::optional<std::string> error;
        for (int i = 0; i < 1200 && !error; ++i) {
            std::this_thread::sleep_for(50ms);
            error = devices.error();
        }
        const std::string sentence = "The selected recording device disconnected: Generated Camera";
        EXPECT_EQ(error, sentence);
        auto stopped = devices.stop(0);
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error(), sentence);
        // What was recorded before the camera went away is a playable file.
        auto probe = ffprobe(movie + ".webcam-original.mp4");
        ASSERT_EQ(probe["streams"].size(), 1u) << probe.dump();
        EXPECT_GT(seconds_of(probe["format"]["duration"]), 0.3);
    }
}

TEST(DeviceRecorderClock, ACameraThatNeverDeliversFailsTheStartAndLeavesNoFile) {
    TestFolder dir;
    auto movie = (dir.path() / "Take.mp4").string();
    GeneratedCameras cameras({.first_frame_delay = 30, .lost_after = std::nullopt});
    {
        DeviceRecorder devices(movie, cameras, 4);
        auto started = devices.start(std::nullopt, generated_camera_id);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(),
                  "The selected camera or microphone produced no samples. Check the connection and permissions.");
    }
    EXPECT_FALSE(fs::exists(movie + ".webcam-original.mp4"));
}


// A microphone made from the sink's monitor hears exactly the bursts the movie's system
// audio holds: placed by its offset, every burst of the microphone file lies where the
// movie has it, from the first one on, after the source paused, on a source that wakes
// only with the take (the server suspends idle devices and nothing plays before), and to
// the stop of a recorder that was held up while the stop waited (the sound of the hold is
// still in the server's buffers then).
struct HeardBoth {
    const char* name;
    const char* module;
    int fps;
    bool idle_before, pause;
    // A null sink that may rewind: it renders ahead of its clock, so a stream that joins
    // its monitor gets no sound for a while (a microphone that wakes late).
    bool rewinding = false;
    // Seconds the recorder is stopped (SIGSTOP) with the stop request waiting for it.
    double held_at_stop = 0;
    // Seconds the recorder is stopped mid-take; the stop comes 3 s after it runs again.
    double held_midway = 0;
    // Milliseconds of sound the server buffers for each stream (0: its own default); a
    // hold longer than that loses what is captured once the buffer is full.
    int sound_buffer_ms = 0;
};

// The row's name, so a test's listed name stays the same from one build to the next
// (the bytes of the row hold addresses).
void PrintTo(const HeardBoth& row, std::ostream* out) { *out << row.name; }

class MicrophoneAlignment : public testing::TestWithParam<HeardBoth> {};

TEST_P(MicrophoneAlignment, EveryMicrophoneSoundLiesWhereTheMovieHasIt) {
    const HeardBoth& c = GetParam();
    const fs::path flash_fixture = build_dir() / "bin" / "quorvelle_capture_flash_fixture";
    Desktop desktop(1280, 720);
    Pulse pulse;
    auto env = merge(desktop.env(), pulse.env());
    if (c.sound_buffer_ms > 0) env["QUORVELLE_CAPTURE_TEST_SOUND_BUFFER_MS"] = std::to_string(c.sound_buffer_ms);
    std::string sink = "qv_out";
    if (c.rewinding) {
        sink = "qv_rewinding";
        ASSERT_EQ(run({"pactl", "load-module", "module-null-sink", "sink_name=" + sink}, pulse.env()), 0);
        ASSERT_EQ(run({"pactl", "set-default-sink", sink}, pulse.env()), 0);
    }
    ASSERT_EQ(run({"pactl", "load-module", c.module, "source_name=qv_hears_out", "master=" + sink + ".monitor"},
                  pulse.env()),
              0);
    if (c.idle_before) {
        ASSERT_EQ(run({"pactl", "load-module", "module-suspend-on-idle", "timeout=1"}, pulse.env()), 0);
    }
    std::unique_ptr<Child> sound;
    auto start_sound = [&] {
        if (c.rewinding) {
            // paplay's large buffer lets the sink render far ahead of its clock.
            sound = pulse.play_bursts(sink, 60);
            return;
        }
        sound = std::make_unique<Child>(std::vector<std::string>{flash_fixture.string(), "1280", "720"}, env,
                                        Child::Options{.pipe_stdout = true});
        ASSERT_TRUE(sound->read_line(60s)) << "the burst player did not start";
    };
    // A rewinding sink gets its sound only once the take runs, as a beep played then.
    const bool sound_with_the_take = c.idle_before || c.rewinding;
    if (!sound_with_the_take) start_sound();
    if (c.idle_before) {
        // Until the server has suspended the sink for want of sound.
        ASSERT_TRUE(wait_until(
            [&] {
                std::istringstream sinks(capture_output({"pactl", "list", "short", "sinks"}, pulse.env()));
                for (std::string line; std::getline(sinks, line);)
                    if (line.find(sink) != std::string::npos) return line.find("SUSPENDED") != std::string::npos;
                return false;
            },
            60s));
    }

    TestFolder dir;
    const fs::path movie = dir.path() / "Take.mp4";
    Take take({"record", movie.string(), "display", "default", std::to_string(c.fps), "audio", "qv_hears_out"},
              env);
    auto ready = take.next(60s);
    ASSERT_EQ(ready["event"], "ready") << ready.dump();
    const auto ready_at = std::chrono::steady_clock::now();
    const bool rested_before = machine_at_rest();
    if (sound_with_the_take) start_sound();
    std::this_thread::sleep_for(3500ms);
    if (c.pause) {
        run({"pactl", "suspend-source", "qv_hears_out", "1"}, pulse.env());
        std::this_thread::sleep_for(1500ms);
        run({"pactl", "suspend-source", "qv_hears_out", "0"}, pulse.env());
    }
    std::this_thread::sleep_for(3500ms);
    // When the recorder was held up, in seconds since the take was ready.
    const double held_from = std::chrono::duration<double>(std::chrono::steady_clock::now() - ready_at).count();
    if (c.held_midway > 0) {
        ASSERT_EQ(quorvelle::test_support::stop_whole(take.recorder->pid(), std::chrono::seconds(60)), "");
        std::this_thread::sleep_for(std::chrono::duration<double>(c.held_midway));
        ASSERT_EQ(::kill(take.recorder->pid(), SIGCONT), 0);
        std::this_thread::sleep_for(3s);
        take.recorder->send("stop\n");
    } else if (c.held_at_stop > 0) {
        ASSERT_EQ(quorvelle::test_support::stop_whole(take.recorder->pid(), std::chrono::seconds(60)), "");
        take.recorder->send("stop\n");
        std::this_thread::sleep_for(std::chrono::duration<double>(c.held_at_stop));
        ASSERT_EQ(::kill(take.recorder->pid(), SIGCONT), 0);
    } else {
        take.recorder->send("stop\n");
    }
    nlohmann::json finished;
    while ((finished = take.next(120s)).is_object() && finished["event"] != "finished") {}
    ASSERT_EQ(finished["event"], "finished") << finished.dump();
    ASSERT_TRUE(finished.contains("microphone")) << finished.dump();

    const fs::path side = finished["microphone"]["path"].get<std::string>();
    const auto offsets = side_sound_offsets(movie, side, finished["microphone"]["offset"].get<double>());
    EXPECT_EQ(decode_errors(side), "");
    EXPECT_EQ(decode_errors(movie), "");
    // Bursts come 0.7 to 1.3 s apart: seven seconds hold at least four heard by both.
    EXPECT_TRUE(bursts_in_place(offsets, burst_bound(rested_before && machine_at_rest())))
        << "burst offsets in ms: " << offsets_in_milliseconds(offsets);
    if (c.held_at_stop > 0) {
        // The stop came after the hold: both tracks sound to it, burst for burst (they
        // come at most 1.3 s apart, so none is missing at the end).
        const double duration = finished["duration"].get<double>();
        EXPECT_GT(duration, 7.0 + c.held_at_stop - 1.0);
        // Bursts on the movie's time line, away from its ends (where one may be cut).
        auto within_take = [&](const std::vector<double>& onsets, double offset) {
            std::vector<double> kept;
            for (double onset : onsets)
                if (onset + offset > 0.2 && onset + offset < duration - 0.2) kept.push_back(onset + offset);
            return kept;
        };
        const auto heard = within_take(sound_onsets(movie), 0);
        const auto side_heard = within_take(sound_onsets(side), finished["microphone"]["offset"].get<double>());
        EXPECT_EQ(heard.size(), side_heard.size()) << "burst offsets in ms: " << offsets_in_milliseconds(offsets);
        // A hold that overflowed the server's buffer lost the sound to the stop.
        for (const auto& [track, onsets] : {std::pair{"system audio", heard}, std::pair{"microphone", side_heard}}) {
            ASSERT_FALSE(onsets.empty()) << track;
            if (c.sound_buffer_ms == 0) {
                EXPECT_GT(onsets.back(), duration - 1.7) << track << " ends early, in a take of " << duration << " s";
            }
        }
    }
    if (c.sound_buffer_ms > 0) {
        // The server kept the first part of the hold (its buffer and what was on its way
        // to the recorder) and lost the rest: each track holds the bursts where they were
        // played, before the loss and after it, and silence between. The bursts repeat
        // every 4 s, so the last four before the hold place every later one.
        const double kept_to = held_from + c.sound_buffer_ms / 1000.0;
        const double resumed = held_from + c.held_midway + c.held_at_stop;
        const double duration = finished["duration"].get<double>();
        // The burst player follows its own playback position: on a busy machine it may
        // fall behind by a few hundredths of a second, which moves the pattern; a lost
        // span misplaces sound by whole seconds.
        const double bound = rested_before && machine_at_rest() ? 0.020 : 0.150;
        const auto heard = sound_onsets(movie);
        std::vector<double> pattern;
        for (double onset : heard)
            if (onset < held_from) pattern.push_back(onset);
        ASSERT_GE(pattern.size(), 4u) << "burst offsets in ms: " << offsets_in_milliseconds(offsets);
        pattern.erase(pattern.begin(), pattern.end() - 4);
        auto off_the_pattern = [&](double onset) {
            double off = 4.0;
            for (double p : pattern) off = std::min(off, std::abs(std::remainder(onset - p, 4.0)));
            return off;
        };
        const double side_offset = finished["microphone"]["offset"].get<double>();
        std::vector<Burst> side_bursts = sound_bursts(side);
        for (Burst& burst : side_bursts) burst.onset += side_offset;
        // Bursts sound 50 ms. One the lost span cut begins where the sound resumes, mid-burst:
        // its end is what keeps the pattern.
        constexpr double played = 0.050, cut = 0.040;
        for (const auto& [track, bursts] :
             {std::pair{"system audio", sound_bursts(movie)}, std::pair{"microphone", side_bursts}}) {
            SCOPED_TRACE(track);
            int kept = 0, lost = 0, after = 0;
            for (const Burst& burst : bursts) {
                const double onset = burst.onset;
                // A burst cut by the take's end has its onset where the cut is.
                if (onset < held_from || onset > duration - 0.2) continue;
                const double began = burst.length < cut ? onset + burst.length - played : onset;
                EXPECT_LT(off_the_pattern(began), bound)
                    << "a burst at " << onset << " s (sounding " << burst.length * 1000
                    << " ms) is out of place; the four before the hold are at " << offsets_in_milliseconds(pattern)
                    << " ms";
                if (onset < kept_to - 0.2) kept++;
                if (onset > kept_to + 1.0 && onset < resumed - 0.3) lost++;
                if (onset > resumed + 0.3) after++;
            }
            EXPECT_GE(kept, 1) << "the sound the server kept through the hold is missing";
            EXPECT_EQ(lost, 0) << "sound is placed in the span the server lost";
            if (c.held_midway > 0) {
                EXPECT_GE(after, 2) << "the sound after the hold is missing";
            }
        }
    }
}

// One test per case, each within its own time limit.
INSTANTIATE_TEST_SUITE_P(
    SideRecording, MicrophoneAlignment,
    testing::Values(HeardBoth{"remapped_monitor", "module-remap-source", 30, false, false},
                    HeardBoth{"virtual_source_60fps", "module-virtual-source", 60, false, false},
                    HeardBoth{"source_woken_by_the_take", "module-remap-source", 30, true, false},
                    HeardBoth{"source_suspended_midway", "module-remap-source", 30, false, true},
                    HeardBoth{"monitor_of_a_rewinding_sink", "module-remap-source", 30, false, false, true},
                    HeardBoth{"held_up_3s_while_stopping", "module-remap-source", 30, false, false, false, 3.0},
                    HeardBoth{"held_up_10s_while_stopping", "module-remap-source", 30, false, false, false, 10.0},
                    // Holds longer than a 2 s server buffer lasts.
                    HeardBoth{"overflowed_while_stopping", "module-remap-source", 30, false, false, false, 6.0, 0, 2000},
                    HeardBoth{"overflowed_midway", "module-remap-source", 30, false, false, false, 0, 6.0, 2000}),
    [](const testing::TestParamInfo<HeardBoth>& info) { return std::string(info.param.name); });

// The side writers fed directly: a camera whose frames arrive bunched (a starved recorder
// reads several at once) still gives a file every player decodes, and microphone buffers
// land where their time stamps put them, a pause as silence and an overlap cut.
TEST(SideFileWriter, CameraFramesKeepStrictlyIncreasingTimes) {
    struct Case {
        const char* name;
        std::vector<double> times;  // seconds after the first frame
    };
    std::vector<double> bunched, steady;
    for (int i = 0; i < 90; ++i) {
        steady.push_back(i / 30.0);
        // Three frames read at once every tenth of a second, a millisecond apart.
        bunched.push_back((i / 3) * 0.1 + (i % 3) * 0.001);
    }
    const Case cases[] = {{"steady frames", steady}, {"bunched frames", bunched}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestFolder dir;
        const auto path = dir.path() / "camera.mp4";
        quorvelle::capture::CameraFrame frame;
        frame.width = 64;
        frame.height = 48;
        frame.stride = 64;
        frame.layout = quorvelle::capture::PixelLayout::yuv420p;
        frame.data.assign(64 * 48 * 3 / 2, 128);
        frame.pts = 1000.0;
        auto writer = quorvelle::capture::SideFileWriter::camera(path.string(), frame, 30);
        ASSERT_TRUE(writer) << writer.error();
        for (double t : c.times) {
            frame.pts = 1000.0 + t;
            frame.data[std::size_t(t * 1000) % frame.data.size()] ^= 0xff;  // frames that differ
            ASSERT_TRUE((*writer)->append(frame));
        }
        ASSERT_TRUE((*writer)->finish());
        EXPECT_EQ(decode_errors(path), "");
        std::istringstream times(capture_output({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                                 "packet=dts_time", "-of", "csv=p=0", path.string()}));
        double last = -1;
        int packets = 0;
        for (std::string line; std::getline(times, line);) {
            if (line.empty()) continue;
            const double t = std::stod(line);
            EXPECT_GE(t - last, 1 / 30.0 - 1e-6) << "packet " << packets;
            last = t;
            ++packets;
        }
        EXPECT_GE(packets, 25);
    }
}

TEST(SideFileWriter, MicrophoneBuffersLandWhereTheirTimesSay) {
    using quorvelle::capture::audio_rate;
    struct Case {
        const char* name;
        double second_at;  // where the second buffer starts, seconds after the first
        double sound_at;   // where its sound must be heard
    };
    // The first buffer lasts 0.5 s.
    const Case cases[] = {
        {"buffers back to back", 0.5, 0.5},
        {"a 1.5 s pause before the second", 2.0, 2.0},
        {"a second buffer that overlaps the first by 0.2 s", 0.3, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestFolder dir;
        const auto path = dir.path() / "microphone.m4a";
        auto writer = quorvelle::capture::SideFileWriter::microphone(path.string(), 1);
        ASSERT_TRUE(writer) << writer.error();
        quorvelle::capture::AudioBuffer quiet;
        quiet.channels = 1;
        quiet.pts = 50.0;
        quiet.samples.assign(audio_rate / 2, 0.0f);
        ASSERT_TRUE((*writer)->append(quiet));
        // A burst of 1 kHz that begins with the second buffer (after 0.2 s of quiet when
        // it overlaps, so the cut part is quiet).
        quorvelle::capture::AudioBuffer burst;
        burst.channels = 1;
        burst.pts = 50.0 + c.second_at;
        const int lead = int((c.sound_at - c.second_at) * audio_rate);
        for (int i = 0; i < audio_rate / 2; ++i)
            burst.samples.push_back(i < lead ? 0.0f : 0.5f * float(std::sin(2 * M_PI * 1000.0 * i / audio_rate)));
        ASSERT_TRUE((*writer)->append(burst));
        ASSERT_TRUE((*writer)->finish());
        EXPECT_EQ(decode_errors(path), "");
        const auto onsets = sound_onsets(path);
        ASSERT_EQ(onsets.size(), 1u);
        EXPECT_NEAR(onsets[0] - (*writer)->lead_in(), c.sound_at, 0.002);
    }
}
