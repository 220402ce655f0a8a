// The capture.* commands through the dispatcher, and a whole take from capture.start
// to sources in the project: with aligned side tracks, and stopped by an interrupt of
// the running core.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "captions/raster/font.h"
#include "capture/fake_script.h"
#include "engine/app_state.h"
#include "engine/dispatch.h"
#include "server/core_process.h"

using namespace quorvelle;
using namespace quorvelle::test_support;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct Core {
    FakeRecorder fake;
    std::shared_ptr<engine::AppState> state;

    Core() {
        fs::create_directories(fake.root() / "data");
        state = std::make_shared<engine::AppState>(fake.root() / "data", model::Project::make_default(),
                                                   std::string(64, 'a'));
    }
    Result<json> call(const std::string& method, json params = json::object()) {
        return engine::dispatch(state, method, std::move(params));
    }
    std::string error_of(const std::string& method, json params = json::object()) {
        auto answer = call(method, std::move(params));
        return answer ? "(succeeded) " + answer->dump() : answer.error();
    }

    // A take whose recorder also wrote a microphone and a webcam side file, the
    // microphone starting half a second after the screen and the webcam a quarter before.
    json take_with_side_tracks() {
        auto microphone = make_media(fake.file("mic.m4a"), {"-f", "lavfi", "-i", "sine=frequency=330:duration=2",
                                                            "-c:a", "aac"});
        auto webcam = make_media(fake.file("cam.mp4"), {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=30:duration=2.5",
                                                        "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
        json finished = {{"event", "finished"},
                         {"duration", 2},
                         {"microphone", {{"path", "{movie}.microphone-original.m4a"}, {"offset", 0.5}}},
                         {"webcam", {{"path", "{movie}.webcam-original.mp4"}, {"offset", -0.25}}}};
        return json::array({write({{"event", "ready"}}), wait_stop(fake.file("stop.txt")),
                            copy_to_movie(fake.movie_fixture()), copy_to_movie(microphone, ".microphone-original.m4a"),
                            copy_to_movie(webcam, ".webcam-original.mp4"), write_cursor(), write_text(finished.dump())});
    }
};

json read_json(const fs::path& path) { return json::parse(read_text(path), nullptr, false); }

}  // namespace

TEST(CaptureCommands, AWholeTakeBecomesSourcesWithAlignedSideTracks) {
    Core core;
    core.fake.script({{"record", core.take_with_side_tracks()}});
    auto started = core.call("capture.start", {{"sourceType", "display"}, {"sourceId", 1}, {"microphoneId", "mic"},
                                               {"webcamId", "cam"}});
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(core.call("capture.status")->at("recording"), true);

    auto stopped = core.call("capture.stop");
    ASSERT_TRUE(stopped) << stopped.error();
    const auto& project = (*stopped)["project"];
    ASSERT_EQ(project["sources"].size(), 3u) << project.dump();
    json screen;
    for (const auto& source : project["sources"]) {
        if (source.contains("recording")) screen = source;
    }
    ASSERT_TRUE(screen.is_object()) << project["sources"].dump();
    EXPECT_EQ(screen["duration"], 2.0);
    const std::string movie = screen["path"];
    EXPECT_TRUE(fs::is_regular_file(movie + ".microphone.m4a"));
    EXPECT_TRUE(fs::is_regular_file(movie + ".webcam.mp4"));
    std::map<std::string, json> by_id;
    for (const auto& source : project["sources"]) by_id[source["id"]] = source;
    const auto& microphone = by_id[screen["recording"]["microphone"]];
    const auto& webcam = by_id[screen["recording"]["webcam"]];
    EXPECT_EQ(microphone["path"], movie + ".microphone.m4a");
    EXPECT_EQ(webcam["path"], movie + ".webcam.mp4");
    // Aligned side files last as long as the screen movie.
    EXPECT_NEAR(microphone["duration"].get<double>(), 2.0, 0.05);
    EXPECT_NEAR(webcam["duration"].get<double>(), 2.0, 0.05);
    ASSERT_EQ(project["clips"].size(), 1u);
    EXPECT_EQ(project["clips"][0]["sourceId"], screen["id"]);
    EXPECT_EQ(core.call("capture.status").value(), json({{"recording", false}}));
}

TEST(CaptureCommands, LocksPermitsAndRefusals) {
    Core core;
    EXPECT_EQ(core.error_of("capture.open_settings"), "permission must be text");
    EXPECT_EQ(core.error_of("capture.open_settings", {{"permission", "Camera"}}), "Unknown recording permission");
    EXPECT_EQ(core.error_of("capture.stop"), "There is no recording in progress.");
    EXPECT_EQ(core.call("capture.cancel").value(), json({{"cancelled", true}}));
    EXPECT_EQ(core.call("capture.preview_cancel", {{"requestId", 5}}).value(), json({{"cancelled", true}}));

    // While an update installs, the commands that start recorders refuse at once.
    {
        auto update = core.state->activity.update();
        ASSERT_TRUE(update);
        for (const char* method : {"capture.prepare", "capture.start", "capture.stop", "capture.preview"}) {
            EXPECT_EQ(core.error_of(method), "An update is installing") << method;
        }
        EXPECT_EQ(core.call("capture.status").value(), json({{"recording", false}}));
    }
    EXPECT_TRUE(core.fake.invocations().empty());

    // No preview while recording; nothing is started for it.
    core.fake.script({{"record", json::array({write({{"event", "ready"}}), wait_stop(core.fake.file("stop.txt"))})}});
    ASSERT_TRUE(core.call("capture.start"));
    EXPECT_EQ(core.error_of("capture.preview", {{"sourceType", "display"}, {"sourceId", 1}}),
              "Preview unavailable during recording or selection");
    EXPECT_EQ(core.fake.invocations().size(), 1u);
    EXPECT_EQ(core.call("capture.cancel").value(), json({{"cancelled", true}}));
    EXPECT_EQ(core.call("capture.status")->at("recording"), true);  // cancel leaves a recording alone
}

TEST(CaptureCommands, PrepareWaitsWithoutTheLock) {
    Core core;
    core.fake.script({{"prepare", json::array({write({{"event", "selecting"}}), sleep_ms(20000)})}});
    auto prepare = std::async(std::launch::async, [&] { return core.call("capture.prepare"); });
    json status;
    for (int i = 0; i < 200 && status != json({{"recording", false}, {"selecting", true}}); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        status = core.call("capture.status").value();
    }
    EXPECT_EQ(status, json({{"recording", false}, {"selecting", true}}));
    EXPECT_EQ(core.call("capture.cancel").value(), json({{"cancelled", true}}));
    auto answer = prepare.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Capture selection cancelled.");
}

TEST(CaptureCommands, AnInterruptStopsAndImportsTheRunningTake) {
    test::TestFolder temp;
    FakeRecorder fake;
    fake.script({{"record", json::array({write({{"event", "ready"}}), wait_stop(fake.file("stop.txt")),
                                         copy_to_movie(fake.movie_fixture()), write_cursor(),
                                         write({{"event", "finished"}, {"duration", 2}})})}});
    auto data = temp.path() / "data";
    test::CoreProcess core(data, temp.path(),
                           {{"QUORVELLE_CAPTURE_HELPER", QV_FAKE_RECORDER},
                            {"QV_FAKE_SCRIPT", fake.root() / "script.json"},
                            {"QV_FAKE_ARGS", fake.root() / "args.log"}});
    ASSERT_TRUE(core.started()) << core.error_output();
    core.use_token(read_json(data / "agent-api.json")["token"]);
    auto started = core.call("capture.start", {{"sourceType", "display"}});
    ASSERT_EQ(started.status, 200) << started.body;

    EXPECT_EQ(core.interrupt(), 0);
    EXPECT_EQ(read_text(fake.file("stop.txt")), "stop");
    auto autosave = model::Project::decode(read_text(data / "autosave.quorvelle"), captions::raster::validate_text);
    ASSERT_TRUE(autosave) << autosave.error();
    ASSERT_EQ(autosave->sources.size(), 1u);
    EXPECT_EQ(autosave->sources[0].duration, 2.0);
    EXPECT_EQ(autosave->clips.size(), 1u);
}

// The core dies during a take; the recorder, its input gone, finishes the take on its own
// and leaves its "finished" record beside the movie. The next core imports that take.
TEST(CaptureCommands, ATakeFinishedAfterTheCoreDiedIsImportedAtTheNextStart) {
    test::TestFolder temp;
    FakeRecorder fake;
    const json finished = {{"event", "finished"}, {"duration", 2}, {"cursorPath", "{movie}.cursor.json"}};
    fake.script({{"record", json::array({write({{"event", "ready"}}), wait_stop(fake.file("stop.txt")),
                                         copy_to_movie(fake.movie_fixture()), write_cursor(),
                                         json{{"write_file", {{"path", "{movie}.finished.json"},
                                                              {"text", finished.dump()}}}},
                                         write(finished)})}});
    auto data = temp.path() / "data";
    const std::map<std::string, std::string> env = {{"QUORVELLE_CAPTURE_HELPER", QV_FAKE_RECORDER},
                                                    {"QV_FAKE_SCRIPT", fake.root() / "script.json"},
                                                    {"QV_FAKE_ARGS", fake.root() / "args.log"}};
    fs::path movie;
    {
        test::CoreProcess core(data, temp.path(), env);
        ASSERT_TRUE(core.started()) << core.error_output();
        core.use_token(read_json(data / "agent-api.json")["token"]);
        ASSERT_EQ(core.call("capture.start", {{"sourceType", "display"}}).status, 200);
        ::kill(core.pid(), SIGKILL);
        core.wait_exit();
        for (const auto& entry : fs::directory_iterator(data / "recordings"))
            if (entry.path().extension() == ".mp4") movie = entry.path();
        ASSERT_FALSE(movie.empty());
        for (int i = 0; i < 500 && !fs::exists(movie.string() + ".finished.json"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(fs::exists(movie.string() + ".finished.json"));
    }
    test::CoreProcess again(data, temp.path(), env);
    ASSERT_TRUE(again.started()) << again.error_output();
    again.use_token(read_json(data / "agent-api.json")["token"]);
    auto view = again.call("project.get", json::object());
    ASSERT_EQ(view.status, 200) << view.body;
    auto project = view.body["project"];
    ASSERT_EQ(project["sources"].size(), 1u) << project.dump();
    EXPECT_EQ(project["sources"][0]["path"], movie.string());
    EXPECT_EQ(project["sources"][0]["duration"], 2.0);
    // Collected once: the record beside the movie is gone, the movie stays.
    EXPECT_FALSE(fs::exists(movie.string() + ".finished.json"));
    EXPECT_TRUE(fs::exists(movie));
}

// Through the commands: a take whose recorder failed mid-way but left a playable movie is
// imported, and the failure still reaches the user.
TEST(CaptureCommands, ATakeThatFailedMidWayIsImportedAndItsSentenceTold) {
    Core core;
    const std::string failed = "The movie file could not be written: No space left on device.";
    core.fake.script({{"record", json::array({write({{"event", "ready"}}), wait_stop(core.fake.file("stop.txt")),
                                              write({{"event", "error"}, {"error", failed}}),
                                              copy_to_movie(core.fake.movie_fixture()),
                                              write({{"event", "finished"}, {"duration", 2}, {"error", failed}}),
                                              write({{"event", "error"}, {"error", failed}}), exit_with(1)})}});
    ASSERT_TRUE(core.call("capture.start", {{"sourceType", "display"}}));
    EXPECT_EQ(core.error_of("capture.stop"),
              "The movie file could not be written: No space left on device; the take was kept and added to the "
              "project.");
    auto project = core.state->history.view()->project;
    ASSERT_EQ(project.sources.size(), 1u);
    EXPECT_EQ(project.sources[0].duration, 2.0);
    EXPECT_TRUE(project.sources[0].cursor->empty());
}

// A recorder killed mid-take says nothing more: the movie it left is the take, as long
// as it plays, whether the status or the stop is the first to see the recorder gone. Both
// then say that the take was kept.
TEST(CaptureCommands, ATakeWhoseRecorderWasKilledIsImportedWithItsMoviesLength) {
    const std::string kept =
        "The recorder ended before it could finish the take; the take was kept and added to the project.";
    for (bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "seen by the stop" : "seen by the status");
        Core core;
        // The fragment being written when the kill came reached the disk in part.
        const fs::path torn = core.fake.file("torn.mp4");
        fs::copy_file(core.fake.movie_fixture(), torn);
        std::ofstream(torn, std::ios::app | std::ios::binary) << std::string("\0\0\x13\x88moof", 8) << std::string(100, 'x');
        json steps = json::array({write({{"event", "ready"}})});
        if (stopped) steps.push_back(wait_stop(core.fake.file("stop.txt")));
        steps.push_back(copy_to_movie(torn));
        steps.push_back(exit_with(137));
        core.fake.script({{"record", steps}});
        ASSERT_TRUE(core.call("capture.start", {{"sourceType", "display"}}));
        if (stopped) {
            EXPECT_EQ(core.error_of("capture.stop"), kept);
        } else {
            json status = json::object();
            for (int i = 0; i < 250 && status.value("recording", true); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                status = *core.call("capture.status");
            }
            EXPECT_EQ(status, json({{"recording", false}, {"error", kept}}));
            EXPECT_EQ(core.error_of("capture.stop"), kept);
        }
        auto project = core.state->history.view()->project;
        ASSERT_EQ(project.sources.size(), 1u);
        EXPECT_NEAR(project.sources[0].duration, 2.0, 0.05);
        EXPECT_TRUE(project.sources[0].cursor->empty());
        EXPECT_EQ(project.clips.size(), 1u);
        // Cut back to its whole part; in its project, nothing waits beside it any more.
        EXPECT_EQ(fs::file_size(project.sources[0].path), fs::file_size(core.fake.movie_fixture()));
        EXPECT_FALSE(fs::exists(project.sources[0].path + ".owner.json"));
    }
}

// A take left for project A (its recorder finished it, or was killed, after the core
// that started it was gone) while project B is open waits beside its movie, and comes in
// when A is opened.
TEST(CaptureCommands, ALeftTakeWaitsForItsProject) {
    for (bool finished : {true, false}) {
        SCOPED_TRACE(finished ? "finished by the recorder" : "recorder killed");
        Core core;
        const fs::path saved = core.fake.root() / "A.quorvelle";
        ASSERT_TRUE(core.call("project.new", {{"name", "A"}}));
        auto a = core.call("project.save", {{"path", saved.string()}});
        ASSERT_TRUE(a) << a.error();
        const std::string a_id = core.state->history.view()->project.id;
        ASSERT_TRUE(core.call("project.new", {{"name", "B"}}));

        const fs::path movie = core.fake.root() / "data" / "recordings" / "Take-20260101-000000-0000abcd.mp4";
        fs::create_directories(movie.parent_path());
        fs::copy_file(core.fake.movie_fixture(), movie);
        std::ofstream(movie.string() + ".owner.json") << json({{"projectId", a_id}}).dump();
        if (finished) {
            std::ofstream(movie.string() + ".cursor.json") << R"([{"t":0,"x":0.25,"y":0.5,"click":false}])";
            std::ofstream(movie.string() + ".finished.json")
                << json({{"event", "finished"}, {"duration", 2}, {"cursorPath", movie.string() + ".cursor.json"}}).dump();
        }

        // B is current: the take is not B's, and its records stay.
        ASSERT_TRUE(core.call("capture.status"));
        ASSERT_TRUE(core.call("capture.stop").error() == "There is no recording in progress.");
        EXPECT_TRUE(core.state->history.view()->project.sources.empty());
        EXPECT_TRUE(fs::exists(movie.string() + ".owner.json"));

        auto opened = core.call("project.open", {{"path", saved.string()}});
        ASSERT_TRUE(opened) << opened.error();
        const auto& project = (*opened)["project"];
        EXPECT_EQ(project["id"], a_id);
        ASSERT_EQ(project["sources"].size(), 1u) << project.dump();
        EXPECT_EQ(project["sources"][0]["path"], movie.string());
        EXPECT_NEAR(project["sources"][0]["duration"].get<double>(), 2.0, 0.05);
        EXPECT_EQ(project["sources"][0]["cursor"].empty(), !finished);
        EXPECT_FALSE(fs::exists(movie.string() + ".owner.json"));
        EXPECT_FALSE(fs::exists(movie.string() + ".finished.json"));
        EXPECT_TRUE(fs::exists(movie));
    }
}
