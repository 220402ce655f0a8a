// The capture.* commands through the dispatcher, and a whole take from capture.start
// to sources in the project: with aligned side tracks, and stopped by an interrupt of
// the running core.

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <thread>
#include <tuple>
#include <vector>

#include "captions/raster/font.h"
#include "capture_tracks/capture_tracks.h"
#include "capture/fake_script.h"
#include "engine/app_state.h"
#include "engine/capture_commands.h"
#include "engine/takes/left_takes.h"
#include "engine/dispatch.h"
#include "engine/import.h"
#include "server/core_process.h"
#include "common/os_error.h"
#include "common/sentence.h"
#include "server/startup.h"
#include "support/time_limit.h"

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
    // The capture manager with other time limits (nothing may be running yet).
    void use_limits(const capture::TimeLimits& limits) {
        *state->capture.lock() = capture::CaptureManager(fake.root() / "data", limits);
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
    // The alignment is part of the stop however loaded the machine is.
    capture::TimeLimits limits;
    limits.align_in_stop = test_support::hang_bound(std::chrono::seconds(120));
    core.use_limits(limits);
    core.fake.script({{"record", core.take_with_side_tracks()}});
    auto started = core.call("capture.start", {{"sourceType", "display"}, {"sourceId", 1}, {"microphoneId", "mic"},
                                               {"webcamId", "cam"}});
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(core.call("capture.status")->at("recording"), true);

    auto stopped = core.call("capture.stop");
    ASSERT_TRUE(stopped) << stopped.error();
    const auto& project = (*stopped)["project"];
    // Without the take, its "message" says why (an alignment that failed, or outlasted the bound).
    ASSERT_EQ(project["sources"].size(), 3u) << stopped->value("message", "") << " " << project.dump();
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
    core.fake.script({{"prepare", json::array({write({{"event", "selecting"}}), sleep_ms(600000)})}});
    auto prepare = std::async(std::launch::async, [&] { return core.call("capture.prepare"); });
    json status;
    for (int i = 0; i < 6000 && status != json({{"recording", false}, {"selecting", true}}); ++i) {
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
        // The movie is named when the recorder starts; it is written only once the
        // recorder, its input gone, finishes alone.
        const auto starts = fake.invocations();
        ASSERT_EQ(starts.size(), 1u);
        movie = starts[0][1].get<std::string>();
        for (int i = 0; i < 3000 && !fs::exists(movie.string() + ".finished.json"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(fs::exists(movie.string() + ".finished.json"));
    }
    test::CoreProcess again(data, temp.path(), env);
    ASSERT_TRUE(again.started()) << again.error_output();
    again.use_token(read_json(data / "agent-api.json")["token"]);
    // Left takes are looked at once the core listens: the take follows.
    test::ApiAnswer view;
    for (int i = 0; i < 300; ++i) {
        view = again.call("project.get", json::object());
        if (view.status != 200 || !view.body["project"]["sources"].empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(view.status, 200) << view.body;
    auto project = view.body["project"];
    ASSERT_EQ(project["sources"].size(), 1u) << project.dump();
    EXPECT_EQ(project["sources"][0]["path"], movie.string());
    EXPECT_EQ(project["sources"][0]["duration"], 2.0);
    // Collected once: the record beside the movie is gone, the movie stays.
    EXPECT_FALSE(fs::exists(movie.string() + ".finished.json"));
    EXPECT_TRUE(fs::exists(movie));
    // Its project, the fresh core's untitled one, was never written: the restart shows an
    // untitled project like it, and the take is not said to have gone into another one.
    const std::string added = "The take at " + movie.string() + " was added to the project.";
    EXPECT_EQ(again.call("capture.status").body.value("error", ""), added);
    EXPECT_EQ(again.error_output().find("can no longer be opened"), std::string::npos) << again.error_output();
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
            for (int i = 0; i < 3000 && status.value("recording", true); ++i) {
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

namespace {

// A side file as a killed recorder leaves it: fragments of half a second, then the
// start of one that never finished; or only the part before its first fragment. Or a
// whole file not written in fragments, as another recorder writes it.
enum class SideLeft { fragments_and_a_torn_one, header_only, nothing_readable, plain_whole };

fs::path side_file_left(FakeRecorder& fake, const std::string& track, SideLeft left) {
    const bool webcam = track == "webcam";
    const fs::path file = fake.file(track + (webcam ? ".mp4" : ".m4a"));
    std::vector<std::string> args =
        webcam ? std::vector<std::string>{"-f", "lavfi", "-i", "testsrc=size=160x120:rate=30:duration=2", "-c:v",
                                          "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}
               : std::vector<std::string>{"-f", "lavfi", "-i", "sine=frequency=330:duration=2", "-c:a", "aac"};
    if (left != SideLeft::plain_whole)
        args.insert(args.end(), {"-movflags", "empty_moov+default_base_moof", "-frag_duration", "500000"});
    make_media(file, args);
    const std::string bytes = read_text(file);
    switch (left) {
        case SideLeft::fragments_and_a_torn_one:
            std::ofstream(file, std::ios::app | std::ios::binary) << std::string("\0\0\x13\x88moof", 8)
                                                                  << std::string(100, 'x');
            break;
        case SideLeft::header_only:
            fs::resize_file(file, bytes.find("moof") - 4);
            break;
        case SideLeft::nothing_readable: std::ofstream(file, std::ios::binary) << std::string("\0\0", 2); break;
        case SideLeft::plain_whole: break;
    }
    return file;
}

}  // namespace

// ---- which project a take enters ----

namespace {

// The take in every case below is recorded for project A; B is another saved project.
struct Saved {
    fs::path a, b;
    std::string a_id;
};

Saved save_a_and_b(Core& core) {
    Saved saved{core.fake.root() / "A.quorvelle", core.fake.root() / "B.quorvelle", ""};
    for (const auto& [name, file] : {std::pair{"B", saved.b}, std::pair{"A", saved.a}}) {
        EXPECT_TRUE(core.call("project.new", {{"name", name}}));
        EXPECT_TRUE(core.call("project.save", {{"path", file.string()}}));
    }
    saved.a_id = core.state->history.view()->project.id;
    return saved;
}

enum class Road {
    stop,
    self_ended,
    status,
    open,
    start_up,
    watcher,
    killed_core,
    // A killed take with a microphone side file that holds whole fragments: its
    // alignment fails, or ffmpeg is slow, or the recorder wrote its offset.
    killed_side_not_aligned,
    killed_side_offset,
    killed_side_unplayable,  // the side file holds no whole fragment
    // A finished take with a microphone and a webcam whose alignment is slow (every
    // capture and project command is timed meanwhile), or always fails.
    side_slow,
    side_failing,
    // A take that ended by itself (stopped from outside) whose microphone fails to align.
    self_ended_side_failing,
    // The take waits while B is open; then A's own file is opened and only project.get and
    // project.poll are called until it arrives: a left take without and with a microphone
    // side file, the same after a restart, and a take whose recorder died while B was open.
    open_then_poll,
    open_then_poll_sides,
    start_up_then_poll_sides,
    died_then_poll_sides,
};
// The project current when the take gets there; copy_of_own is a copy of the take's own
// saved file (the same project id, another file), opened from that copy.
// copy_of_own_saved: a copy of the take's file opened and saved again without a path.
enum class Current { own, other_saved, new_empty, replaced_during_read, copy_of_own, copy_of_own_saved };
// Where the take's project can be opened again: from its saved file; from a file it was
// saved to during the take (saved as); from nowhere (never saved); or its saved file was
// deleted, or now holds another project, while the take waited.
// Or its saved file is out of reach while the take waits: on a drive that is unmounted,
// in a folder that cannot be read, in a folder that was renamed.
enum class Owner {
    saved,
    saved_as_during_take,
    never_saved,
    file_deleted,
    file_holds_other,
    file_unmounted,
    folder_unreadable,
    folder_renamed,
    file_half_written,  // being copied back or synced: it does not read as a project now
};
// The project the take lands in: its own, whichever is current (its own cannot be opened
// any more), or none yet (it waits with its records for its own saved file).
enum class Lands { in_own, waits, in_current };
// What the user does after the restart of a killed core.
enum class Then { nothing, open_own, open_other, new_then_open_own };

// A take left for the project `project_id` in the recordings folder by a core that is
// gone, finished by its recorder, with its records as the core writes them.
fs::path leave_take(Core& core, const std::string& project_id, const std::optional<fs::path>& saved_file,
                    const std::string& name = "Take-20260101-000000-0000abcd.mp4") {
    const fs::path movie = core.fake.root() / "data" / "recordings" / name;
    fs::create_directories(movie.parent_path());
    fs::copy_file(core.fake.movie_fixture(), movie);
    EXPECT_TRUE(capture::write_take_owner(
        movie, capture::TakeOwner{project_id, "A",
                                  saved_file ? std::optional(saved_file->string()) : std::nullopt, false,
                                  std::nullopt}));
    std::ofstream(movie.string() + ".cursor.json") << R"([{"t":0,"x":0.25,"y":0.5,"click":false}])";
    std::ofstream(movie.string() + ".finished.json")
        << json({{"event", "finished"}, {"duration", 2}, {"cursorPath", movie.string() + ".cursor.json"}});
    return movie;
}

// Gives a left take a microphone side file that starts a quarter second after its movie.
void with_microphone_side(Core& core, const fs::path& movie) {
    const std::string side = capture_tracks::side_file(movie, "microphone");
    fs::copy_file(make_media(core.fake.file("mic.m4a"),
                             {"-f", "lavfi", "-i", "sine=frequency=330:duration=2", "-c:a", "aac"}),
                  side);
    std::ofstream(movie.string() + ".finished.json")
        << json({{"event", "finished"},
                 {"duration", 2},
                 {"cursorPath", movie.string() + ".cursor.json"},
                 {"microphone", {{"path", side}, {"offset", 0.25}}}});
}

// The take's movie (the side files beside it, "MOVIE.webcam-original.mp4" and the like,
// are not).
fs::path the_movie(Core& core) {
    for (const auto& entry : fs::directory_iterator(core.fake.root() / "data" / "recordings"))
        if (entry.path().extension() == ".mp4" && entry.path().stem().extension().empty()) return entry.path();
    return {};
}

// A take for the current project whose recorder is killed at once, leaving its movie and
// a microphone side file as `left`, and the side offsets record when one is given.
void start_killed_side_take(Core& core, SideLeft left, const json& offsets = nullptr) {
    json steps = json::array({write({{"event", "ready"}}), copy_to_movie(core.fake.movie_fixture()),
                              copy_to_movie(side_file_left(core.fake, "microphone", left), ".microphone-original.m4a")});
    if (!offsets.is_null())
        steps.push_back({{"write_file", {{"path", "{movie}.sides.json"}, {"text", offsets.dump()}}}});
    steps.push_back(exit_with(137));
    core.fake.script({{"record", steps}});
    ASSERT_TRUE(core.call("capture.start", {{"sourceType", "display"}, {"microphoneId", "mic"}}));
}

// ffmpeg as the core runs it, replaced by a script for as long as this lives.
struct FfmpegStandIn {
    FfmpegStandIn(const fs::path& folder, const std::string& body) {
        ::setenv("QUORVELLE_FFMPEG", test_support::stub_tool(folder / "ffmpeg", body).c_str(), 1);
    }
    ~FfmpegStandIn() { ::unsetenv("QUORVELLE_FFMPEG"); }
};

// Root reads any folder: for as long as this lives the calling thread (and the threads
// it starts) does not, so that a folder without rights is as unreadable as for a user.
struct WithoutReadingRights {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved[2]{};
    WithoutReadingRights() {
        if (::geteuid() != 0) return;
        EXPECT_EQ(::syscall(SYS_capget, &header, saved), 0);
        __user_cap_data_struct dropped[2] = {saved[0], saved[1]};
        dropped[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        EXPECT_EQ(::syscall(SYS_capset, &header, dropped), 0);
    }
    ~WithoutReadingRights() {
        if (::geteuid() == 0) ::syscall(SYS_capset, &header, saved);
    }
};

// A drive of its own (a tmpfs) at `folder`, unmounted at the end whatever happens.
struct Drive {
    fs::path folder;
    bool mounted = false;
    explicit Drive(fs::path at) : folder(std::move(at)) {
        fs::create_directories(folder);
        mount();
    }
    bool mount() { return mounted = ::mount("none", folder.c_str(), "tmpfs", 0, "size=8m,mode=0700") == 0; }
    void unmount() {
        if (mounted) ::umount2(folder.c_str(), MNT_DETACH);
        mounted = false;
    }
    ~Drive() { unmount(); }
};

// How long `run` takes, in seconds.
double seconds_of(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool holds(const model::Project& project, const fs::path& movie) {
    return std::any_of(project.sources.begin(), project.sources.end(),
                       [&](const model::Source& source) { return source.path == movie.string(); });
}

// How many sources of the project file at `file` are the take's movie.
long times_in_file(const fs::path& file, const fs::path& movie) {
    const json project = read_json(file);
    if (!project.is_object()) return -1;
    return std::count_if(project["sources"].begin(), project["sources"].end(),
                         [&](const json& source) { return source["path"] == movie.string(); });
}

// Probing a take's movie waits for a go-ahead, so that a project can be opened between
// the reading of the take and its commit.
struct ProbeGate {
    fs::path started, go;
    explicit ProbeGate(const fs::path& folder) : started(folder / "probe-started"), go(folder / "probe-go") {
        ::setenv("QUORVELLE_FFPROBE",
                 test_support::stub_tool(folder / "ffprobe",
                                         "case \"$*\" in *Take-*) touch '" + started.string() + "'; while [ ! -e '" +
                                             go.string() + "' ]; do sleep 0.01; done;; esac; exec /usr/bin/ffprobe \"$@\"")
                     .c_str(),
                 1);
    }
    ~ProbeGate() { ::unsetenv("QUORVELLE_FFPROBE"); }
    void open() const { std::ofstream(go) << ""; }
};

}  // namespace

namespace {

// One row of the table: the road, the project current when the take gets there, where
// the take's own project can be opened, where the take lands, the sentence told, and
// what the user does after a restart.
struct Case {
    Road road;
    Current current;
    Owner owner;
    Lands lands;
    std::string sentence;  // the stop's failure or the status's "error"; "" for none
    Then then = Then::nothing;
};

std::string name_of(Road road) {
    switch (road) {
        case Road::stop: return "stop";
        case Road::self_ended: return "self_ended";
        case Road::status: return "status";
        case Road::open: return "open";
        case Road::start_up: return "start_up";
        case Road::watcher: return "watcher";
        case Road::killed_core: return "killed_core";
        case Road::killed_side_not_aligned: return "killed_side_not_aligned";
        case Road::killed_side_offset: return "killed_side_offset";
        case Road::killed_side_unplayable: return "killed_side_unplayable";
        case Road::side_slow: return "side_slow";
        case Road::side_failing: return "side_failing";
        case Road::self_ended_side_failing: return "self_ended_side_failing";
        case Road::open_then_poll: return "open_then_poll";
        case Road::open_then_poll_sides: return "open_then_poll_sides";
        case Road::start_up_then_poll_sides: return "start_up_then_poll_sides";
        case Road::died_then_poll_sides: return "died_then_poll_sides";
    }
    return "road";
}
std::string name_of(Current current) {
    switch (current) {
        case Current::own: return "own";
        case Current::other_saved: return "other_saved";
        case Current::new_empty: return "new_empty";
        case Current::replaced_during_read: return "replaced_during_read";
        case Current::copy_of_own: return "copy_of_own";
        case Current::copy_of_own_saved: return "copy_of_own_saved";
    }
    return "current";
}
std::string name_of(Owner owner) {
    switch (owner) {
        case Owner::saved: return "saved";
        case Owner::saved_as_during_take: return "saved_as_during_take";
        case Owner::never_saved: return "never_saved";
        case Owner::file_deleted: return "file_deleted";
        case Owner::file_holds_other: return "file_holds_other";
        case Owner::file_unmounted: return "file_unmounted";
        case Owner::folder_unreadable: return "folder_unreadable";
        case Owner::folder_renamed: return "folder_renamed";
        case Owner::file_half_written: return "file_half_written";
    }
    return "owner";
}
std::string name_of(Then then) {
    switch (then) {
        case Then::nothing: return "";
        case Then::open_own: return "_then_open_own";
        case Then::open_other: return "_then_open_other";
        case Then::new_then_open_own: return "_then_new_then_open_own";
    }
    return "";
}
std::string name_of(const Case& c) {
    return name_of(c.road) + "__" + name_of(c.current) + "__" + name_of(c.owner) + name_of(c.then);
}
void PrintTo(const Case& c, std::ostream* out) { *out << name_of(c); }

}  // namespace

namespace {

// The rows, one test each so that they spread over the runners.
// What the answers say of a take whose recorder ended before it finished.
const std::string killed = "The recorder ended before it could finish the take";
const std::string killed_kept = killed + "; the take was kept and added to the project.";

std::vector<Case> road_cases() {
    const std::string waits = "The take is kept and will be added to its project when that project is opened.";
    const std::string killed_waits =
        killed + "; the take is kept and will be added to its project when that project is opened.";
    // {movie} stands for the take's movie.
    auto elsewhere = [](const std::string& name) {
        return "The take at {movie} was added to the open project because its own project (" + name +
               ") can no longer be opened.";
    };
    const std::string killed_elsewhere = killed + "; the take at {movie} was added to the open project because its "
                                                  "own project (U) can no longer be opened.";
    const Case cases[] = {
        {Road::stop, Current::own, Owner::saved, Lands::in_own, ""},
        {Road::stop, Current::other_saved, Owner::saved, Lands::waits, waits},
        {Road::stop, Current::new_empty, Owner::saved, Lands::waits, waits},
        {Road::stop, Current::replaced_during_read, Owner::saved, Lands::waits, waits},
        {Road::stop, Current::new_empty, Owner::saved_as_during_take, Lands::waits, waits},
        {Road::stop, Current::new_empty, Owner::never_saved, Lands::in_current, elsewhere("U")},
        {Road::stop, Current::other_saved, Owner::never_saved, Lands::in_current, elsewhere("U")},
        {Road::stop, Current::replaced_during_read, Owner::never_saved, Lands::in_current, elsewhere("U")},
        {Road::stop, Current::new_empty, Owner::file_deleted, Lands::in_current, elsewhere("A")},
        {Road::stop, Current::copy_of_own, Owner::saved, Lands::waits, waits},
        {Road::self_ended, Current::own, Owner::saved, Lands::in_own, killed_kept},
        {Road::self_ended, Current::other_saved, Owner::saved, Lands::waits, killed_waits},
        {Road::self_ended, Current::new_empty, Owner::saved, Lands::waits, killed_waits},
        {Road::self_ended, Current::replaced_during_read, Owner::saved, Lands::waits, killed_waits},
        {Road::self_ended, Current::other_saved, Owner::saved_as_during_take, Lands::waits, killed_waits},
        {Road::self_ended, Current::new_empty, Owner::never_saved, Lands::in_current, killed_elsewhere},
        {Road::status, Current::own, Owner::saved, Lands::in_own, ""},
        {Road::status, Current::other_saved, Owner::saved, Lands::waits, ""},
        {Road::status, Current::new_empty, Owner::saved, Lands::waits, ""},
        {Road::status, Current::replaced_during_read, Owner::saved, Lands::waits, ""},
        {Road::status, Current::other_saved, Owner::file_deleted, Lands::in_current, elsewhere("A")},
        {Road::status, Current::new_empty, Owner::file_holds_other, Lands::in_current, elsewhere("A")},
        {Road::status, Current::copy_of_own, Owner::saved, Lands::waits, ""},
        {Road::open, Current::own, Owner::saved, Lands::in_own, ""},
        {Road::open, Current::other_saved, Owner::saved, Lands::waits, ""},
        {Road::open, Current::replaced_during_read, Owner::saved, Lands::waits, ""},
        {Road::open, Current::other_saved, Owner::file_deleted, Lands::in_current, ""},
        {Road::open, Current::copy_of_own, Owner::saved, Lands::waits, ""},
        {Road::start_up, Current::own, Owner::saved, Lands::in_own, ""},
        {Road::start_up, Current::other_saved, Owner::saved, Lands::waits, ""},
        {Road::start_up, Current::new_empty, Owner::saved, Lands::waits, ""},
        {Road::start_up, Current::new_empty, Owner::never_saved, Lands::in_current, elsewhere("A")},
        {Road::start_up, Current::other_saved, Owner::file_deleted, Lands::in_current, elsewhere("A")},
        {Road::watcher, Current::own, Owner::saved, Lands::in_own, ""},
        {Road::watcher, Current::new_empty, Owner::saved, Lands::waits, ""},
        {Road::watcher, Current::new_empty, Owner::never_saved, Lands::in_current, elsewhere("A")},
        {Road::killed_core, Current::own, Owner::saved, Lands::in_own, "", Then::nothing},
        {Road::killed_core, Current::own, Owner::saved, Lands::in_own, "", Then::open_own},
        {Road::killed_core, Current::own, Owner::saved, Lands::in_own, "", Then::open_other},
        {Road::killed_core, Current::own, Owner::saved, Lands::in_own, "", Then::new_then_open_own},
        {Road::killed_core, Current::own, Owner::saved_as_during_take, Lands::in_own, "", Then::new_then_open_own},
        {Road::killed_core, Current::own, Owner::never_saved, Lands::in_own, "", Then::nothing},
        {Road::killed_side_not_aligned, Current::own, Owner::saved, Lands::in_own,
         killed + "; the take is kept at {movie} and is added to the project once its microphone recording is "
                  "aligned; it is tried again (Could not align microphone: No space left on device)."},
        {Road::killed_side_offset, Current::own, Owner::saved, Lands::in_own, killed_kept},
        {Road::killed_side_unplayable, Current::own, Owner::saved, Lands::in_own, killed_kept},
        // Its saved file is out of reach, not gone: the take waits for it.
        {Road::stop, Current::other_saved, Owner::file_unmounted, Lands::waits, waits},
        {Road::status, Current::other_saved, Owner::file_unmounted, Lands::waits, ""},
        {Road::status, Current::new_empty, Owner::folder_unreadable, Lands::waits, ""},
        {Road::status, Current::other_saved, Owner::folder_renamed, Lands::waits, ""},
        {Road::open, Current::other_saved, Owner::folder_renamed, Lands::waits, ""},
        {Road::start_up, Current::new_empty, Owner::file_unmounted, Lands::waits, ""},
        {Road::start_up, Current::other_saved, Owner::folder_unreadable, Lands::waits, ""},
        {Road::start_up, Current::new_empty, Owner::file_holds_other, Lands::in_current, elsewhere("A")},
        // A copy of its file, saved again, is not its file: the take's record keeps naming
        // its own file.
        {Road::status, Current::copy_of_own_saved, Owner::saved, Lands::waits, ""},
        {Road::stop, Current::copy_of_own_saved, Owner::saved, Lands::waits, waits},
        // A file half-written (a backup being copied back, a sync) may still become it.
        {Road::status, Current::new_empty, Owner::file_half_written, Lands::waits, ""},
        {Road::start_up, Current::other_saved, Owner::file_half_written, Lands::waits, ""},
        // Its own project is open, but its file is out of reach: the take would be in no
        // file, so it waits for the file with its records.
        {Road::status, Current::own, Owner::folder_renamed, Lands::waits, ""},
        {Road::status, Current::own, Owner::file_unmounted, Lands::waits, ""},
        {Road::status, Current::own, Owner::file_half_written, Lands::waits, ""},
        {Road::side_slow, Current::own, Owner::saved, Lands::in_own,
         "The take is kept at {movie} and is added to the project once its microphone and webcam recordings are "
         "aligned."},
        {Road::side_failing, Current::own, Owner::saved, Lands::in_own,
         "The take is kept at {movie} and is added to the project once its microphone and webcam recordings are "
         "aligned; it is tried again (Could not align microphone: Invalid data found when processing input)."},
        {Road::self_ended_side_failing, Current::own, Owner::saved, Lands::in_own,
         "The recorder was stopped from outside Quorvelle; the take at {movie} was added to the project without its "
         "microphone recording (Could not align microphone: Invalid data found when processing input), which stays "
         "at {movie}.microphone-original.m4a."},
        {Road::open_then_poll, Current::other_saved, Owner::saved, Lands::in_own, ""},
        {Road::open_then_poll_sides, Current::other_saved, Owner::saved, Lands::in_own, ""},
        {Road::start_up_then_poll_sides, Current::other_saved, Owner::saved, Lands::in_own, ""},
        {Road::died_then_poll_sides, Current::other_saved, Owner::saved, Lands::in_own, ""},
    };
    return {std::begin(cases), std::end(cases)};
}

class TakeRoad : public testing::TestWithParam<Case> {};

}  // namespace

// Every road a take travels into a project, with the project that is current when it
// gets there and where the take's own project can still be opened. A take enters only
// the project its record names while that project opens from its saved file (a copy of
// that file holds the same project but is another file: the take does not follow it,
// and the record keeps naming the saved file); otherwise it waits with its records until
// that file is opened, and the answers say so; also while the file is only out of reach
// (its drive unmounted, its folder unreadable or renamed). A take whose project can no
// longer be opened (never saved, its file deleted or now another project's) goes into
// the current project, and the answers name it. After a killed core the restart comes
// back to the saved file, and the take reaches that file once, whatever the user does
// next. Side recordings align in the background: no command waits for a slow alignment,
// and one that keeps failing ends.
TEST_P(TakeRoad, EntersOnlyTheProjectItsRecordNames) {
    const Case& c = GetParam();
    {
        Core core;
        capture::TimeLimits limits;
        // The stop waits for its take's alignment, so that its answer does not depend on
        // the machine's load; the slow alignment is the one it does not wait for.
        if (c.road != Road::side_slow) limits.align_in_stop = std::chrono::seconds(60);
        if (c.road == Road::killed_side_not_aligned) limits.align_retry = std::chrono::milliseconds(300);
        if (c.road == Road::side_failing) limits.align_retry = std::chrono::seconds(3);
        if (c.road == Road::self_ended_side_failing) limits.align_retry = std::chrono::milliseconds(300);
        core.use_limits(limits);
        const fs::path data = core.fake.root() / "data";
        (void)core.fake.movie_fixture();
        const Saved saved = save_a_and_b(core);
        ProbeGate gate(core.fake.root());
        if (c.current != Current::replaced_during_read) gate.open();
        // The take's own project: A, saved (or saved again elsewhere during the take), or
        // U, never saved, for a take recorded through the commands.
        const bool recorded = c.road == Road::stop || c.road == Road::self_ended;
        std::string own_id = saved.a_id;
        std::string own_name = "A";
        std::optional<fs::path> own_file = saved.a;
        if (c.owner == Owner::saved_as_during_take) own_file = core.fake.root() / "A2.quorvelle";
        if (c.owner == Owner::never_saved) {
            own_file.reset();
            if (recorded || c.road == Road::killed_core) {
                ASSERT_TRUE(core.call("project.new", {{"name", "U"}}));
                own_id = core.state->history.view()->project.id;
                own_name = "U";
            }
        }
        // A copy of A's file as it is now: the same project, another file.
        const fs::path copy = core.fake.root() / "A copy.quorvelle";
        auto copy_own_file = [&] {
            fs::copy_file(saved.a, copy, fs::copy_options::overwrite_existing);
            return copy;
        };
        // A saved where it can be taken out of reach: on a drive of its own (a tmpfs), or in
        // a folder of its own.
        std::optional<Drive> drive;
        std::optional<WithoutReadingRights> no_rights;
        std::string away_bytes;
        const fs::path renamed = core.fake.root() / "folder-renamed";
        if (c.owner == Owner::file_unmounted) {
            drive.emplace(core.fake.root() / "drive");
            if (!drive->mounted) GTEST_SKIP() << "This machine cannot mount a tmpfs here; the unmounted drive is not tried.";
            own_file = drive->folder / "A.quorvelle";
        }
        if (c.owner == Owner::folder_unreadable) own_file = core.fake.root() / "locked" / "A.quorvelle";
        if (c.owner == Owner::folder_renamed) own_file = core.fake.root() / "folder" / "A.quorvelle";
        if (c.owner == Owner::file_unmounted || c.owner == Owner::folder_unreadable ||
            c.owner == Owner::folder_renamed) {
            fs::create_directories(own_file->parent_path());
            ASSERT_TRUE(core.call("project.save", {{"path", own_file->string()}}));
        }
        // Puts the case's current project in place; the replacement during the read is B.
        auto make_current = [&] {
            if (c.current == Current::copy_of_own || c.current == Current::copy_of_own_saved) {
                ASSERT_TRUE(core.call("project.open", {{"path", copy_own_file().string()}}));
            }
            if (c.current == Current::copy_of_own_saved) {
                ASSERT_TRUE(core.call("project.save", json::object()));
            }
            if (c.current == Current::other_saved) {
                ASSERT_TRUE(core.call("project.open", {{"path", saved.b.string()}}));
            }
            if (c.current == Current::new_empty) {
                ASSERT_TRUE(core.call("project.new", {{"name", "N"}}));
            }
        };
        // What becomes of A's file while the take waits.
        auto spoil_own_file = [&] {
            if (c.owner == Owner::file_deleted) fs::remove(saved.a);
            if (c.owner == Owner::file_holds_other) fs::copy_file(saved.b, saved.a, fs::copy_options::overwrite_existing);
            if (c.owner == Owner::file_unmounted) {
                away_bytes = read_text(*own_file);
                drive->unmount();
            }
            if (c.owner == Owner::folder_unreadable) {
                fs::permissions(own_file->parent_path(), fs::perms::none);
                no_rights.emplace();
            }
            if (c.owner == Owner::folder_renamed) fs::rename(own_file->parent_path(), renamed);
            if (c.owner == Owner::file_half_written) {
                away_bytes = read_text(*own_file);
                std::ofstream(*own_file, std::ios::trunc) << away_bytes.substr(0, away_bytes.size() / 2);
            }
        };
        // Brings A's file back within reach.
        auto restore_own_file = [&] {
            if (c.owner == Owner::file_unmounted) {
                ASSERT_TRUE(drive->mount());
                std::ofstream(*own_file) << away_bytes;
            }
            if (c.owner == Owner::folder_unreadable) {
                no_rights.reset();
                fs::permissions(own_file->parent_path(), fs::perms::owner_all);
            }
            if (c.owner == Owner::folder_renamed) fs::rename(renamed, own_file->parent_path());
            if (c.owner == Owner::file_half_written) std::ofstream(*own_file, std::ios::trunc) << away_bytes;
        };
        // Why the status says the take waits.
        auto waiting_reason = [&]() -> std::string {
            const std::string folder = own_file->parent_path().string();
            const std::string then = "; the take is added when its project is opened from it.";
            switch (c.owner) {
                case Owner::file_unmounted:
                    return "Its project file cannot be reached now (the drive that held \"" + folder +
                           "\" is not mounted)" + then;
                case Owner::folder_unreadable:
                    return "Its project file cannot be reached now (\"" + own_file->string() +
                           "\" cannot be reached (Permission denied (os error 13)))" + then;
                case Owner::folder_renamed:
                    return "Its project file cannot be reached now (\"" + folder + "\" is not there)" + then;
                case Owner::file_half_written:
                    return "Its project file cannot be reached now (\"" + own_file->string() +
                           "\" does not read as a project now (it may be being written, copied back or synced))" +
                           then;
                default: return "It is added when its project is opened from " + own_file->string() + ".";
            }
        };
        auto save_as_during_take = [&] {
            if (c.owner == Owner::saved_as_during_take) {
                ASSERT_TRUE(core.call("project.save", {{"path", own_file->string()}}));
            }
        };
        // Runs the road; when the project is replaced during the read, B is opened while
        // the take's movie is being probed.
        auto run = [&](const std::function<std::string()>& road) {
            if (c.current != Current::replaced_during_read) return road();
            auto answer = std::async(std::launch::async, road);
            for (int i = 0; i < 6000 && !fs::exists(gate.started); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_TRUE(fs::exists(gate.started));
            // The opening alone: the command's look for waiting takes would wait for this one.
            EXPECT_TRUE(engine::project_open(*core.state, {{"path", saved.b.string()}}));
            gate.open();
            return answer.get();
        };
        auto status_sentence = [&] { return core.call("capture.status")->value("error", std::string()); };
        // The case's sentence as told of `take`.
        auto sentence_of = [&](const fs::path& take) {
            return std::regex_replace(c.sentence, std::regex("\\{movie\\}"), take.string());
        };
        // The status's sentence once it says `expected`: a take the aligner brought in is
        // in the project a moment before its sentence is told.
        auto status_sentence_once = [&](const std::string& expected) {
            std::string said = status_sentence();
            for (int i = 0; i < 600 && said != expected; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                said = status_sentence();
            }
            return said;
        };
        // A stop whose take is kept while its side recordings align succeeds: its message
        // says so, and the take is listed as waiting.
        auto stop_kept = [&]() -> std::string {
            auto stopped = core.call("capture.stop");
            if (!stopped) return "(failed) " + stopped.error();
            const json waiting = stopped->value("waitingTakes", json::array());
            EXPECT_EQ(waiting.size(), 1u) << stopped->dump();
            if (!waiting.empty()) {
                EXPECT_EQ(waiting[0]["recording"], the_movie(core).string());
            }
            return stopped->value("message", std::string());
        };
        // Only project.get and project.poll until the take is in the current project.
        auto poll_until_in = [&](const fs::path& take) {
            json view = *core.call("project.get");
            for (int i = 0; i < 1800 && !holds(core.state->history.view()->project, take); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                auto polled = core.call("project.poll", {{"revision", view["project"]["revision"]}});
                ASSERT_TRUE(polled) << polled.error();
                if (!polled->contains("unchanged")) view = *polled;
            }
            ASSERT_TRUE(holds(core.state->history.view()->project, take));
            // Its records go right after the commit that shows it.
            for (int i = 0; i < 600 && fs::exists(take.string() + ".owner.json"); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // What a client reading the project sees.
            view = *core.call("project.get");
            EXPECT_EQ(view["project"]["sources"].back()["path"], take.string()) << view.dump();
        };
        auto with_microphone = [&](const fs::path& take) {
            const auto project = core.state->history.view()->project;
            ASSERT_TRUE(project.sources.back().recording);
            EXPECT_TRUE(project.sources.back().recording->microphone);
            EXPECT_TRUE(fs::exists(capture_tracks::aligned_file(take, "microphone")));
        };
        auto restart = [&] {
            core.state.reset();
            auto loaded = server::load_state(data);
            ASSERT_TRUE(loaded) << loaded.error();
            core.state = *loaded;
            // As the core does once it listens; here the first look is waited for.
            engine::takes::watch_left_takes(core.state).wait();
        };

        std::string sentence;
        fs::path movie;
        switch (c.road) {
            case Road::stop: {
                core.fake.script({{"record", json::array({write({{"event", "ready"}}),
                                                          wait_stop(core.fake.file("stop.txt")),
                                                          copy_to_movie(core.fake.movie_fixture()), write_cursor(),
                                                          write({{"event", "finished"}, {"duration", 2}})})}});
                ASSERT_TRUE(core.call("capture.start", {{"sourceType", "display"}}));
                save_as_during_take();
                make_current();
                spoil_own_file();
                sentence = run([&] {
                    auto stopped = core.call("capture.stop");
                    return stopped ? std::string() : stopped.error();
                });
                movie = the_movie(core);
                break;
            }
            case Road::self_ended: {
                // The recorder dies once the take was saved as (a command that sees it
                // gone first would bring the take in then).
                const fs::path die = core.fake.file("die");
                core.fake.script({{"record", json::array({write({{"event", "ready"}}),
                                                          copy_to_movie(core.fake.movie_fixture()), wait_file(die),
                                                          exit_with(137)})}});
                ASSERT_TRUE(core.call("capture.start", {{"sourceType", "display"}}));
                save_as_during_take();
                std::ofstream(die) << "";
                for (int i = 0; i < 6000 && !core.state->capture.lock()->running_take_ended(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                make_current();
                spoil_own_file();
                sentence = run(status_sentence);
                EXPECT_EQ(core.error_of("capture.stop"), sentence_of(the_movie(core)));
                movie = the_movie(core);
                break;
            }
            case Road::status:
                movie = leave_take(core, own_id, own_file);
                make_current();
                spoil_own_file();
                sentence = run(status_sentence);
                break;
            case Road::open: {
                movie = leave_take(core, own_id, own_file);
                ASSERT_TRUE(core.call("project.open", {{"path", saved.b.string()}}));
                spoil_own_file();
                const fs::path opened = c.current == Current::other_saved  ? saved.b
                                        : c.current == Current::copy_of_own ? copy_own_file()
                                                                            : saved.a;
                sentence = run([&] {
                    auto answer = core.call("project.open", {{"path", opened.string()}});
                    return answer ? std::string() : answer.error();
                });
                break;
            }
            case Road::start_up:
                make_current();
                movie = leave_take(core, own_id, own_file);
                spoil_own_file();
                restart();
                sentence = status_sentence();
                break;
            case Road::watcher: {
                movie = leave_take(core, own_id, own_file);
                // The recorder of the take, still finishing it, holds its movie's lock.
                const fs::path release = core.fake.file("release");
                ASSERT_EQ(std::system(("flock -x '" + movie.string() + "' sh -c 'while [ ! -e " + release.string() +
                                       " ]; do sleep 0.02; done' &")
                                          .c_str()),
                          0);
                for (int i = 0; i < 6000 && !capture::recorder_holds(movie); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                ASSERT_TRUE(capture::recorder_holds(movie));
                restart();
                EXPECT_FALSE(holds(core.state->history.view()->project, movie));
                make_current();
                std::ofstream(release) << "";
                for (int i = 0; i < 6000 && capture::recorder_holds(movie); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                // The watcher looks every half second; a status does not wait for its
                // import (a loaded machine may take seconds over it), and the sentence
                // follows the take into the project.
                for (int i = 0; i < 300 && !holds(core.state->history.view()->project, movie); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                sentence = status_sentence_once(sentence_of(movie));
                break;
            }
            case Road::killed_core: {
                // The core died during the take of the current project (as a kill leaves
                // it: the records beside the movie, the autosave and the remembered file),
                // and its recorder finished the take alone.
                movie = leave_take(core, own_id, c.owner == Owner::never_saved ? std::nullopt : std::optional(saved.a));
                save_as_during_take();
                restart();
                const auto back = core.state->history.view();
                EXPECT_EQ(back->project.id, own_id);
                EXPECT_EQ(back->project_path, own_file ? std::optional(own_file->string()) : std::nullopt);
                sentence = status_sentence();
                switch (c.then) {
                    case Then::nothing: break;
                    case Then::open_own:
                        EXPECT_TRUE(core.call("project.open", {{"path", own_file->string()}}));
                        break;
                    case Then::open_other:
                        EXPECT_TRUE(core.call("project.open", {{"path", saved.b.string()}}));
                        break;
                    case Then::new_then_open_own:
                        EXPECT_TRUE(core.call("project.new", {{"name", "N"}}));
                        EXPECT_TRUE(core.call("project.open", {{"path", own_file->string()}}));
                        break;
                }
                if (c.then == Then::open_other) {
                    EXPECT_EQ(times_in_file(saved.b, movie), 0);
                    ASSERT_TRUE(core.call("project.open", {{"path", own_file->string()}}));
                }
                break;
            }
            case Road::killed_side_not_aligned: {
                start_killed_side_take(core, SideLeft::fragments_and_a_torn_one);
                {
                    FfmpegStandIn failing(core.fake.root(), "case \"$*\" in *-original.*) echo 'No space left on "
                                                            "device' >&2; exit 1;; esac; exec /usr/bin/ffmpeg \"$@\"");
                    sentence = stop_kept();
                }
                movie = the_movie(core);
                // The side file plays: it stays, with the take's records, and the take is
                // not in the project until it can be aligned.
                EXPECT_TRUE(fs::exists(capture_tracks::side_file(movie, "microphone")));
                EXPECT_TRUE(fs::exists(movie.string() + ".owner.json"));
                EXPECT_FALSE(holds(core.state->history.view()->project, movie));
                // A later attempt (after the back-off) aligns it and brings the take in with
                // its microphone. Waited for up to ten minutes: the retry's ffmpeg run on a
                // loaded machine, not the back-off, is what takes the time.
                for (int i = 0; i < 6000 && !holds(core.state->history.view()->project, movie); ++i) {
                    EXPECT_TRUE(core.call("capture.status"));
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                const auto project = core.state->history.view()->project;
                ASSERT_TRUE(holds(project, movie));
                ASSERT_TRUE(project.sources.back().recording);
                EXPECT_TRUE(project.sources.back().recording->microphone);
                break;
            }
            case Road::side_slow: {
                core.fake.script({{"record", core.take_with_side_tracks()}});
                const fs::path aligning = core.fake.file("aligning"), go = core.fake.file("align-go");
                // Ten minutes at least per side recording, unless let go sooner: far longer
                // than any command may take on a loaded machine.
                FfmpegStandIn slow(core.fake.root(), "case \"$*\" in *-original.*) touch '" + aligning.string() +
                                                         "'; for i in $(seq 6000); do [ -e '" + go.string() +
                                                         "' ] && break; sleep 0.1; done;; esac; exec /usr/bin/ffmpeg \"$@\"");
                ASSERT_TRUE(core.call("capture.start", {{"sourceType", "display"}, {"microphoneId", "mic"},
                                                        {"webcamId", "cam"}}));
                // Every command answers in well under the stand-in's ten minutes (generous for
                // a machine many times slower and shared).
                constexpr double well_under = 120;
                auto timed = [&](const std::string& method, const json& params) {
                    Result<json> answer;
                    const double took = seconds_of([&] { answer = core.call(method, params); });
                    EXPECT_LT(took, well_under) << method;
                    EXPECT_TRUE(answer) << method << ": " << answer.error();
                    return answer.value_or(json());
                };
                const double stop_took = seconds_of([&] { sentence = stop_kept(); });
                EXPECT_LT(stop_took, well_under);
                movie = the_movie(core);
                for (int i = 0; i < 6000 && !fs::exists(aligning); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                ASSERT_TRUE(fs::exists(aligning));
                const json status = timed("capture.status", json::object());
                EXPECT_EQ(status["waitingTakes"],
                          json::array({{{"recording", movie.string()},
                                        {"project", {{"name", "A"}, {"savedFile", own_file->string()}}},
                                        {"aligning", true},
                                        {"reason", "Its microphone and webcam recordings are being aligned."}}}))
                    << status.dump();
                timed("capture.cancel", json::object());
                timed("project.open", {{"path", saved.b.string()}});
                timed("project.new", {{"name", "N"}});
                timed("project.open", {{"path", own_file->string()}});
                timed("edit.batch", {{"operations", json::array({{{"method", "project.rename"},
                                                                  {"params", {{"name", "A"}}}}})}});
                // Another take, without side recordings, comes in at its stop.
                core.fake.script({{"record", json::array({write({{"event", "ready"}}),
                                                          wait_stop(core.fake.file("stop2.txt")),
                                                          copy_to_movie(core.fake.movie_fixture()), write_cursor(),
                                                          write({{"event", "finished"}, {"duration", 2}})})}});
                timed("capture.start", {{"sourceType", "display"}});
                const json second = timed("capture.stop", json::object());
                EXPECT_EQ(second["project"]["sources"].size(), 1u) << second.dump();
                EXPECT_FALSE(holds(core.state->history.view()->project, movie));
                // Let go: the aligned take follows into its project.
                std::ofstream(go) << "";
                for (int i = 0; i < 1200 && !holds(core.state->history.view()->project, movie); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                const auto project = core.state->history.view()->project;
                ASSERT_TRUE(holds(project, movie));
                ASSERT_TRUE(project.sources.back().recording);
                EXPECT_TRUE(project.sources.back().recording->microphone);
                EXPECT_TRUE(project.sources.back().recording->webcam);
                break;
            }
            case Road::side_failing: {
                core.fake.script({{"record", core.take_with_side_tracks()}});
                const fs::path runs = core.fake.file("microphone-runs");
                FfmpegStandIn failing(core.fake.root(),
                                      "case \"$*\" in *microphone-original*) echo run >> '" + runs.string() +
                                          "'; echo 'Invalid data found when processing input' >&2; exit 1;; esac; "
                                          "exec /usr/bin/ffmpeg \"$@\"");
                auto runs_so_far = [&] {
                    const std::string text = fs::exists(runs) ? read_text(runs) : std::string();
                    return std::count(text.begin(), text.end(), '\n');
                };
                ASSERT_TRUE(core.call("capture.start", {{"sourceType", "display"}, {"microphoneId", "mic"},
                                                        {"webcamId", "cam"}}));
                sentence = stop_kept();
                movie = the_movie(core);
                // Tried again only after the back-off, however often the status is asked.
                json status;
                for (int i = 0; i < 10; ++i) status = core.call("capture.status").value();
                EXPECT_TRUE(core.call("project.open", {{"path", own_file->string()}}));
                EXPECT_EQ(runs_so_far(), 1);
                ASSERT_TRUE(status.contains("waitingTakes")) << status.dump();
                EXPECT_EQ(status["waitingTakes"][0]["aligning"], false);
                EXPECT_EQ(status["waitingTakes"][0]["reason"],
                          "Its microphone and webcam recordings are tried again (Could not align microphone: Invalid "
                          "data found when processing input); after a third failure the take is added without the "
                          "recording that fails.");
                // The third failure ends it: the take comes in without its microphone (after
                // two back-offs and three runs; waited for up to ten minutes on a loaded machine).
                for (int i = 0; i < 6000 && !holds(core.state->history.view()->project, movie); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                const auto project = core.state->history.view()->project;
                ASSERT_TRUE(holds(project, movie));
                EXPECT_EQ(runs_so_far(), 3);
                const std::string side = capture_tracks::side_file(movie, "microphone");
                EXPECT_TRUE(fs::exists(side));
                ASSERT_TRUE(project.sources.back().recording);
                EXPECT_FALSE(project.sources.back().recording->microphone);
                EXPECT_TRUE(project.sources.back().recording->webcam);
                EXPECT_EQ(status_sentence_once("The take at " + movie.string() +
                                               " was added to the project without its microphone recording (Could "
                                               "not align microphone: Invalid data found when processing input), "
                                               "which stays at " +
                                               side + "."),
                          "The take at " + movie.string() +
                              " was added to the project without its microphone recording (Could not align "
                              "microphone: Invalid data found when processing input), which stays at " +
                              side + ".");
                break;
            }
            case Road::self_ended_side_failing: {
                // The recorder is stopped from outside, after it wrote the take whole.
                json steps = core.take_with_side_tracks();
                steps.erase(1);  // no waiting for a stop
                steps.push_back(exit_with(0));
                core.fake.script({{"record", steps}});
                const fs::path runs = core.fake.file("microphone-runs");
                FfmpegStandIn failing(core.fake.root(),
                                      "case \"$*\" in *microphone-original*) echo run >> '" + runs.string() +
                                          "'; echo 'Invalid data found when processing input' >&2; exit 1;; esac; "
                                          "exec /usr/bin/ffmpeg \"$@\"");
                ASSERT_TRUE(core.call("capture.start", {{"sourceType", "display"}, {"microphoneId", "mic"},
                                                        {"webcamId", "cam"}}));
                for (int i = 0; i < 6000 && !core.state->capture.lock()->running_take_ended(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                (void)status_sentence();
                movie = the_movie(core);
                // Tried like any other take: three failures, then the take without it.
                for (int i = 0; i < 1200 && !holds(core.state->history.view()->project, movie); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                ASSERT_TRUE(holds(core.state->history.view()->project, movie));
                const std::string ran = read_text(runs);
                EXPECT_EQ(std::count(ran.begin(), ran.end(), '\n'), 3);
                EXPECT_TRUE(fs::exists(capture_tracks::side_file(movie, "microphone")));
                const auto project = core.state->history.view()->project;
                ASSERT_TRUE(project.sources.back().recording);
                EXPECT_FALSE(project.sources.back().recording->microphone);
                EXPECT_TRUE(project.sources.back().recording->webcam);
                sentence = status_sentence_once(sentence_of(movie));
                break;
            }
            case Road::open_then_poll:
            case Road::open_then_poll_sides:
            case Road::start_up_then_poll_sides: {
                make_current();
                movie = leave_take(core, own_id, own_file);
                if (c.road != Road::open_then_poll) with_microphone_side(core, movie);
                if (c.road == Road::start_up_then_poll_sides) restart();
                auto opened = core.call("project.open", {{"path", own_file->string()}});
                ASSERT_TRUE(opened) << opened.error();
                poll_until_in(movie);
                if (c.road != Road::open_then_poll) with_microphone(movie);
                break;
            }
            case Road::died_then_poll_sides: {
                // The recorder dies while B is open (opened without the command's look)
                // and before any status sees its end.
                start_killed_side_take(core, SideLeft::fragments_and_a_torn_one);
                for (int i = 0; i < 6000 && !core.state->capture.lock()->running_take_ended(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                ASSERT_TRUE(engine::project_open(*core.state, {{"path", saved.b.string()}}));
                auto opened = core.call("project.open", {{"path", own_file->string()}});
                ASSERT_TRUE(opened) << opened.error();
                movie = the_movie(core);
                poll_until_in(movie);
                with_microphone(movie);
                break;
            }
            case Road::killed_side_offset: {
                start_killed_side_take(
                    core, SideLeft::fragments_and_a_torn_one,
                    {{"microphone", {{"path", "{movie}.microphone-original.m4a"}, {"offset", 0.5}}}});
                const fs::path runs = core.fake.file("ffmpeg-runs");
                {
                    FfmpegStandIn noting(core.fake.root(),
                                         "echo \"$*\" >> '" + runs.string() + "'; exec /usr/bin/ffmpeg \"$@\"");
                    sentence = core.error_of("capture.stop");
                }
                movie = the_movie(core);
                // Half a second of silence before the microphone's first sample, as written
                // by the recorder when the take began.
                EXPECT_NE(read_text(runs).find("adelay=24000S"), std::string::npos) << read_text(runs);
                const auto project = core.state->history.view()->project;
                ASSERT_TRUE(holds(project, movie));
                ASSERT_TRUE(project.sources.back().recording);
                EXPECT_TRUE(project.sources.back().recording->microphone);
                break;
            }
            case Road::killed_side_unplayable: {
                start_killed_side_take(core, SideLeft::header_only);
                testing::internal::CaptureStderr();
                sentence = core.error_of("capture.stop");
                const std::string log = testing::internal::GetCapturedStderr();
                movie = the_movie(core);
                const std::string side = capture_tracks::side_file(movie, "microphone");
                EXPECT_FALSE(fs::exists(side));
                EXPECT_NE(log.find("The microphone recording of a take that ended early could not be kept (it holds "
                                   "no whole fragment) and was removed: " +
                                   side),
                          std::string::npos)
                    << log;
                const auto project = core.state->history.view()->project;
                ASSERT_TRUE(holds(project, movie));
                ASSERT_TRUE(project.sources.back().recording);
                EXPECT_FALSE(project.sources.back().recording->microphone);
                break;
            }
        }
        ASSERT_FALSE(movie.empty());
        EXPECT_EQ(sentence, sentence_of(movie));
        const auto view = core.state->history.view();
        const auto& project = view->project;
        const bool records = fs::exists(movie.string() + ".owner.json");
        // A take that is in a project with a saved file is in that file, once.
        auto in_saved_file_once = [&] {
            if (view->project_path) {
                EXPECT_EQ(times_in_file(*view->project_path, movie), 1) << *view->project_path;
            }
        };
        switch (c.lands) {
            case Lands::in_own:
                EXPECT_EQ(project.id, own_id);
                EXPECT_EQ(std::count_if(project.sources.begin(), project.sources.end(),
                                        [&](const auto& source) { return source.path == movie.string(); }),
                          1);
                EXPECT_FALSE(records);
                in_saved_file_once();
                if (own_file) {
                    EXPECT_EQ(times_in_file(*own_file, movie), 1);
                }
                break;
            case Lands::in_current:
                EXPECT_NE(project.id, own_id);
                EXPECT_TRUE(holds(project, movie));
                EXPECT_FALSE(records);
                in_saved_file_once();
                break;
            case Lands::waits: {
                EXPECT_FALSE(holds(project, movie));
                EXPECT_TRUE(records);
                // The status names the waiting take and the file it waits for.
                const json status = *core.call("capture.status");
                EXPECT_EQ(status["waitingTakes"],
                          json::array({{{"recording", movie.string()},
                                        {"project", {{"name", own_name}, {"savedFile", own_file->string()}}},
                                        {"aligning", false},
                                        {"reason", waiting_reason()}}}))
                    << status.dump();
                // Kept, not lost: opening its file, once it is back, brings it in, and then
                // its records go.
                restore_own_file();
                auto opened = core.call("project.open", {{"path", own_file->string()}});
                ASSERT_TRUE(opened) << opened.error();
                const auto a = core.state->history.view()->project;
                EXPECT_TRUE(holds(a, movie));
                EXPECT_EQ(a.sources.size(), 1u);
                EXPECT_EQ(times_in_file(*own_file, movie), 1);
                EXPECT_FALSE(fs::exists(movie.string() + ".owner.json"));
                EXPECT_FALSE(core.call("capture.status")->contains("waitingTakes"));
                // The copy that was open never received it.
                if (c.current == Current::copy_of_own || c.current == Current::copy_of_own_saved) {
                    EXPECT_EQ(times_in_file(copy, movie), 0);
                }
                if (c.road == Road::self_ended) {
                    EXPECT_EQ(status_sentence(), killed_kept);
                }
                break;
            }
        }
        EXPECT_TRUE(fs::exists(movie));
    }
}

// A take's import probes its movie before it takes the import lock, which then covers the
// commit alone: while that probe is held up, project.open and the capture commands answer
// (each is let go only after its answer came, or after minutes, to end the test). The
// probe held is that of the aligner's import, of capture.stop's own import, or of a
// waiting take that project.open's look found; once let go, the take enters its project
// once, and a stop or open that brought it in answers its project.
TEST(CaptureCommands, NoCommandWaitsForATakesImportProbe) {
    enum class Holder { aligner, stop, open_look };
    for (const Holder holder : {Holder::aligner, Holder::stop, Holder::open_look}) {
        SCOPED_TRACE(::testing::Message() << "probe of " << static_cast<int>(holder));
        Core core;
        capture::TimeLimits limits;
        limits.align_in_stop = std::chrono::milliseconds(0);
        core.use_limits(limits);
        (void)core.fake.movie_fixture();
        const Saved saved = save_a_and_b(core);
        fs::path movie;
        switch (holder) {
            case Holder::aligner:
                core.fake.script({{"record", core.take_with_side_tracks()}});
                ASSERT_TRUE(core.call("capture.start",
                                      {{"sourceType", "display"}, {"microphoneId", "mic"}, {"webcamId", "cam"}}));
                break;
            case Holder::stop:
                core.fake.script({{"record", json::array({write({{"event", "ready"}}),
                                                          wait_stop(core.fake.file("stop.txt")),
                                                          copy_to_movie(core.fake.movie_fixture()), write_cursor(),
                                                          write({{"event", "finished"}, {"duration", 2}})})}});
                ASSERT_TRUE(core.call("capture.start", {{"sourceType", "display"}}));
                break;
            case Holder::open_look:
                // The take waits for A while B is open.
                ASSERT_TRUE(core.call("project.open", {{"path", saved.b.string()}}));
                movie = leave_take(core, saved.a_id, saved.a);
                break;
        }
        const fs::path started = core.fake.file("import-probe-started"), go = core.fake.file("import-probe-go");
        // From here the take's own probes wait for `go`; those of the side recordings being
        // aligned do not. The commands below may, on a loaded machine, take longer than a
        // probe is allowed, which would time the held probe out and leave the take waiting
        // for a later look; the probe's limit is then a hang's bound, so it ends when `go`
        // says.
        struct HeldProbes {
            HeldProbes(const fs::path& folder, const fs::path& started, const fs::path& go) {
                ::setenv("QUORVELLE_FFPROBE",
                         test_support::stub_tool(folder / "ffprobe",
                                                 "case \"$*\" in *original*) ;; *Take-*) touch '" + started.string() +
                                                     "'; while [ ! -e '" + go.string() +
                                                     "' ]; do sleep 0.01; done;; esac; exec /usr/bin/ffprobe \"$@\"")
                             .c_str(),
                         1);
                const auto bound = test_support::hang_bound(std::chrono::seconds(300));
                ::setenv("QUORVELLE_TEST_PROBE_SECONDS", std::to_string(bound.count() / 1000).c_str(), 1);
            }
            ~HeldProbes() {
                ::unsetenv("QUORVELLE_FFPROBE");
                ::unsetenv("QUORVELLE_TEST_PROBE_SECONDS");
            }
        } held(core.fake.root(), started, go);
        // The command whose import holds the probe, when one still runs.
        std::future<Result<json>> holding;
        switch (holder) {
            case Holder::aligner:
                (void)core.call("capture.stop");  // the take aligns in the background
                movie = the_movie(core);
                break;
            case Holder::stop: holding = std::async(std::launch::async, [&] { return core.call("capture.stop"); }); break;
            case Holder::open_look:
                holding = std::async(std::launch::async,
                                     [&] { return core.call("project.open", {{"path", saved.a.string()}}); });
                break;
        }
        // The aligner's row first aligns the side recordings, which on a loaded machine takes
        // many times what it takes at rest.
        const auto start_until = std::chrono::steady_clock::now() + test_support::hang_bound(std::chrono::seconds(120));
        while (!fs::exists(started) && std::chrono::steady_clock::now() < start_until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!fs::exists(started)) std::ofstream(go) << "";  // lets a holding command end
        ASSERT_TRUE(fs::exists(started));
        if (movie.empty()) movie = the_movie(core);
        struct Asked {
            std::string method;
            json params;
            std::string refusal;  // the answer's failure; empty: it succeeds
        };
        const Asked asked[] = {
            {"project.open", {{"path", saved.b.string()}}, ""},
            {"capture.status", json::object(), ""},
            {"project.get", json::object(), ""},
            {"capture.start", {{"sourceType", "window"}}, "Choose a window before recording."},
            {"project.open", {{"path", saved.a.string()}}, ""},
        };
        for (const auto& c : asked) {
            SCOPED_TRACE(c.method);
            auto answer = std::async(std::launch::async, [&] {
                auto result = core.call(c.method, c.params);
                return std::pair(std::move(result), !fs::exists(go));
            });
            if (answer.wait_for(std::chrono::minutes(5)) != std::future_status::ready) std::ofstream(go) << "";
            const auto [result, before_the_probe_went_on] = answer.get();
            if (c.refusal.empty()) {
                EXPECT_TRUE(result) << result.error();
            } else {
                EXPECT_EQ(result ? "(succeeded)" : result.error(), c.refusal);
            }
            EXPECT_TRUE(before_the_probe_went_on) << "the command waited for the take's probe";
        }
        std::ofstream(go) << "";
        if (holding.valid()) {
            auto result = holding.get();
            ASSERT_TRUE(result) << result.error();
            const json sources = (*result)["project"]["sources"];
            EXPECT_TRUE(std::any_of(sources.begin(), sources.end(),
                                    [&](const json& source) { return source.value("path", "") == movie.string(); }))
                << result->dump();
        }
        // Let go, the take enters its project, which is open again, once.
        const auto in_until = std::chrono::steady_clock::now() + test_support::hang_bound(std::chrono::seconds(120));
        while (!holds(core.state->history.view()->project, movie) && std::chrono::steady_clock::now() < in_until)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto project = core.state->history.view()->project;
        EXPECT_EQ(project.id, saved.a_id);
        EXPECT_EQ(std::count_if(project.sources.begin(), project.sources.end(),
                                [&](const auto& source) { return source.path == movie.string(); }),
                  1);
        EXPECT_EQ(times_in_file(saved.a, movie), 1);
        // The take's records go once the commit that wrote the file has put the file on its
        // own record too, a moment after the project holds the take.
        const fs::path owner = movie.string() + ".owner.json";
        const auto gone_until = std::chrono::steady_clock::now() + test_support::hang_bound(std::chrono::seconds(30));
        while (fs::exists(owner) && std::chrono::steady_clock::now() < gone_until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(fs::exists(owner));
    }
}

// A look that listed a take which another look then brought in leaves it be, whatever
// project is open by the time it comes to it: the take is not brought in a second time,
// and nothing says it could not be imported.
TEST(CaptureCommands, ATakeAnotherLookBroughtInIsLeftToIt) {
    Core core;
    const std::string a_id = core.state->history.view()->project.id;
    // Two takes of the open project, which was never saved: each may enter whichever
    // project is open.
    const fs::path first = leave_take(core, a_id, std::nullopt, "Take-20260101-000000-00000001.mp4");
    const fs::path second = leave_take(core, a_id, std::nullopt, "Take-20260101-000000-00000002.mp4");
    const fs::path started = core.fake.file("probe-started"), go = core.fake.file("probe-go");
    // The first take's probe waits for `go`, for as long as the second look and the new
    // project take: on a loaded machine longer than a probe may take, which would time it
    // out and leave the first take waiting for a later look. The probe's limit is then a
    // hang's bound, so the probe ends when `go` says.
    struct HeldProbe {
        HeldProbe(const fs::path& folder, const fs::path& started, const fs::path& go) {
            ::setenv("QUORVELLE_FFPROBE",
                     test_support::stub_tool(folder / "ffprobe", "case \"$*\" in *00000001.mp4*) touch '" +
                                                                    started.string() + "'; while [ ! -e '" +
                                                                    go.string() +
                                                                    "' ]; do sleep 0.01; done;; esac; exec "
                                                                    "/usr/bin/ffprobe \"$@\"")
                         .c_str(),
                     1);
            const auto bound = test_support::hang_bound(std::chrono::seconds(300));
            ::setenv("QUORVELLE_TEST_PROBE_SECONDS", std::to_string(bound.count() / 1000).c_str(), 1);
        }
        ~HeldProbe() {
            ::unsetenv("QUORVELLE_FFPROBE");
            ::unsetenv("QUORVELLE_TEST_PROBE_SECONDS");
        }
    } held(core.fake.root(), started, go);
    testing::internal::CaptureStderr();
    // The first look lists both takes and waits in the first one's probe.
    auto first_look = std::async(std::launch::async, [&] { return core.call("capture.status"); });
    const auto until = std::chrono::steady_clock::now() + test_support::hang_bound(std::chrono::seconds(120));
    while (!fs::exists(started) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!fs::exists(started)) std::ofstream(go) << "";
    ASSERT_TRUE(fs::exists(started));
    // Meanwhile a second look brings the second take into A, and another project is made.
    EXPECT_TRUE(core.call("capture.status"));
    EXPECT_TRUE(holds(core.state->history.view()->project, second));
    EXPECT_FALSE(fs::exists(second.string() + ".finished.json"));
    EXPECT_TRUE(core.call("project.new", {{"name", "N"}}));
    std::ofstream(go) << "";
    const auto looked = first_look.get();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(looked) << looked.error();
    const auto project = core.state->history.view()->project;
    EXPECT_EQ(project.name, "N");
    EXPECT_TRUE(holds(project, first));
    EXPECT_FALSE(holds(project, second)) << "the take came in a second time";
    EXPECT_EQ(log.find("could not be imported"), std::string::npos) << log;
}

// A take whose movie runs 2 s past its clock (frames kept after the stop) enters no
// project, and that is said every time: by the stop itself, or, where the stop answered
// first that the take follows, by every status from then on, which lists the take with
// the import's sentence (which says where the take is) and its files while they are
// there. Never a stop that answers the
// project without the take and then nothing.
TEST(CaptureCommands, ATakeLongerThanItsClockIsNeverLeftOutInSilence) {
    // The import's sentence, and where the take stays for the user.
    auto mismatch_of = [](const fs::path& movie) {
        return "The saved recording video duration does not match its capture clock; the take is kept at " +
               movie.string() + ", with the files it wrote beside it, and is added to no project.";
    };
    enum class Ends {
        stop_says_it,         // the stop waits for the import, which finds the movie too long
        stop_answered_first,  // the side recording aligns after the stop answered
        left_by_a_core,       // a core that ended left it; a status's look finds it
    };
    struct Row {
        const char* name;
        bool microphone;
        Ends ends;
    };
    const Row rows[] = {
        {"without side recordings", false, Ends::stop_says_it},
        {"with a microphone aligned within the stop", true, Ends::stop_says_it},
        {"with a microphone aligned after the stop answered", true, Ends::stop_answered_first},
        {"left by a core that ended", false, Ends::left_by_a_core},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Core core;
        capture::TimeLimits limits;
        limits.align_in_stop = row.ends == Ends::stop_answered_first ? std::chrono::milliseconds(0)
                                                                     : test_support::hang_bound(std::chrono::seconds(120));
        core.use_limits(limits);
        const fs::path long_movie = make_clip(core.fake.file("long.mp4"), 4.0);
        // The side recording's alignment waits for `go`.
        const fs::path aligning = core.fake.file("aligning"), go = core.fake.file("align-go");
        struct HeldAlignment {
            HeldAlignment(const fs::path& folder, const fs::path& aligning, const fs::path& go) {
                ::setenv("QUORVELLE_FFMPEG",
                         test_support::stub_tool(folder / "ffmpeg", "case \"$*\" in *-original.*) touch '" +
                                                                       aligning.string() + "'; while [ ! -e '" +
                                                                       go.string() +
                                                                       "' ]; do sleep 0.01; done;; esac; exec "
                                                                       "/usr/bin/ffmpeg \"$@\"")
                             .c_str(),
                         1);
            }
            ~HeldAlignment() { ::unsetenv("QUORVELLE_FFMPEG"); }
        } held(core.fake.root(), aligning, go);
        if (row.ends != Ends::stop_answered_first) std::ofstream(go) << "";
        fs::path movie;
        if (row.ends == Ends::left_by_a_core) {
            movie = leave_take(core, core.state->history.view()->project.id, std::nullopt);
            fs::copy_file(long_movie, movie, fs::copy_options::overwrite_existing);
        } else {
            json finished = {{"event", "finished"}, {"duration", 2}};
            json steps = json::array({write({{"event", "ready"}}), wait_stop(core.fake.file("stop.txt")),
                                      copy_to_movie(long_movie), write_cursor()});
            if (row.microphone) {
                steps.push_back(copy_to_movie(make_media(core.fake.file("mic.m4a"),
                                                         {"-f", "lavfi", "-i", "sine=frequency=330:duration=2", "-c:a",
                                                          "aac"}),
                                              ".microphone-original.m4a"));
                finished["microphone"] = {{"path", "{movie}.microphone-original.m4a"}, {"offset", 0}};
            }
            steps.push_back(write_text(finished.dump()));
            core.fake.script({{"record", steps}});
            ASSERT_TRUE(core.call("capture.start", {{"sourceType", "display"}}));
            movie = core.fake.invocations().at(0)[1].get<std::string>();
            auto stopped = core.call("capture.stop");
            if (row.ends == Ends::stop_says_it) {
                EXPECT_EQ(stopped ? "(succeeded) " + stopped->dump() : stopped.error(), mismatch_of(movie));
            } else {
                // Answered while the microphone is still held: the take is said to follow.
                ASSERT_TRUE(stopped) << stopped.error();
                const json waiting = stopped->value("waitingTakes", json::array());
                ASSERT_EQ(waiting.size(), 1u) << stopped->dump();
                EXPECT_EQ(waiting[0]["recording"], movie.string());
                EXPECT_FALSE(holds(core.state->history.view()->project, movie));
                std::ofstream(go) << "";
            }
        }
        // From here on every status says where the take is: waiting, until the import
        // finds the movie too long, then left out with the import's sentence.
        json left_out;
        const auto until = std::chrono::steady_clock::now() + test_support::hang_bound(std::chrono::seconds(120));
        for (;;) {
            const json status = core.call("capture.status").value();
            // The take's entry in one of the status's lists; null when it is not there.
            auto listed = [&](const char* list) {
                for (const json& entry : status.value(list, json::array()))
                    if (entry["recording"] == movie.string()) return entry;
                return json();
            };
            const json out = listed("leftOutTakes");
            ASSERT_TRUE(!listed("waitingTakes").is_null() || !out.is_null()) << "the take is nowhere: " << status.dump();
            if (!out.is_null()) {
                left_out = out;
                break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), until) << status.dump();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(left_out["reason"], mismatch_of(movie));
        json files = {movie.string()};
        if (row.microphone) {
            files.push_back(capture_tracks::side_file(movie, "microphone"));
            files.push_back(capture_tracks::aligned_file(movie, "microphone"));
        }
        EXPECT_EQ(left_out["files"], files);
        // The take is in no project, and everything it left stays for the user.
        EXPECT_FALSE(holds(core.state->history.view()->project, movie));
        EXPECT_TRUE(fs::exists(movie.string() + ".finished.json"));
        // Listed while its movie is there, and only then.
        fs::remove(movie);
        EXPECT_FALSE(core.call("capture.status")->contains("leftOutTakes"));
    }
}

// Each row runs as a test of its own, which the test list names by its road (PrintTo).
INSTANTIATE_TEST_SUITE_P(CaptureCommands, TakeRoad, testing::ValuesIn(road_cases()));

namespace {

// A finished take left in `data`'s recordings by a core that ended before bringing it in,
// with a microphone side file still to align.
struct LeftTakeWithMicrophone {
    fs::path movie;
    std::string side;
};
LeftTakeWithMicrophone leave_take_with_microphone(const fs::path& data, FakeRecorder& fake) {
    const fs::path movie = data / "recordings" / "Take-20260101-000000-0000abcd.mp4";
    fs::create_directories(movie.parent_path());
    fs::copy_file(fake.movie_fixture(), movie);
    const std::string side = capture_tracks::side_file(movie, "microphone");
    fs::copy_file(make_media(fake.file("mic.m4a"),
                             {"-f", "lavfi", "-i", "sine=frequency=330:duration=2", "-c:a", "aac"}),
                  side);
    std::ofstream(movie.string() + ".cursor.json") << "[]";
    std::ofstream(movie.string() + ".finished.json")
        << json({{"event", "finished"}, {"duration", 2}, {"microphone", {{"path", side}, {"offset", 0}}}}).dump();
    return {movie, side};
}

}  // namespace

// A take left with a side recording that aligns for a minute: the core listens and
// answers meanwhile, lists the take as aligning, and the take follows once aligned.
TEST(CaptureCommands, TheCoreListensWhileALeftTakeAligns) {
    test::TestFolder temp;
    FakeRecorder fake;
    const fs::path data = temp.path() / "data";
    const auto [movie, side] = leave_take_with_microphone(data, fake);
    const fs::path aligning = temp.path() / "aligning", go = temp.path() / "align-go";
    const auto ffmpeg = test_support::stub_tool(
        temp.path() / "ffmpeg", "case \"$*\" in *-original.*) touch '" + aligning.string() +
                                    "'; for i in $(seq 6000); do [ -e '" + go.string() +
                                    "' ] && break; sleep 0.1; done;; esac; exec /usr/bin/ffmpeg \"$@\"");
    // The listening line comes within the ten seconds CoreProcess waits for it.
    test::CoreProcess core(data, temp.path(), {{"QUORVELLE_FFMPEG", ffmpeg.string()}});
    ASSERT_TRUE(core.started()) << core.error_output();
    core.use_token(read_json(data / "agent-api.json")["token"]);
    for (int i = 0; i < 3000 && !fs::exists(aligning); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(aligning));
    const auto status = core.call("capture.status");
    ASSERT_EQ(status.status, 200) << status.body;
    ASSERT_EQ(status.body["waitingTakes"].size(), 1u) << status.body;
    EXPECT_EQ(status.body["waitingTakes"][0]["recording"], movie.string());
    EXPECT_EQ(status.body["waitingTakes"][0]["aligning"], true);
    auto view = core.call("project.get");
    ASSERT_EQ(view.status, 200) << view.body;
    EXPECT_TRUE(view.body["project"]["sources"].empty());

    std::ofstream(go) << "";
    for (int i = 0; i < 600 && view.body["project"]["sources"].empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        view = core.call("project.get");
    }
    const json sources = view.body["project"]["sources"];
    ASSERT_EQ(sources.size(), 2u) << sources.dump();
    EXPECT_EQ(sources[1]["path"], movie.string());
    EXPECT_EQ(sources[0]["path"], capture_tracks::aligned_file(movie, "microphone"));
    EXPECT_FALSE(fs::exists(movie.string() + ".finished.json"));
}

// The core stopped (SIGINT) while a take's microphone aligns: the killed alignment is no
// failure of the recording. The take keeps its records, and the next start aligns it and
// brings it in with its microphone.
TEST(CaptureCommands, AnAlignmentTheCoreStopsRunsAgainAtTheNextStart) {
    test::TestFolder temp;
    FakeRecorder fake;
    const fs::path data = temp.path() / "data";
    const auto [movie, side] = leave_take_with_microphone(data, fake);
    const fs::path aligning = temp.path() / "aligning";
    // An alignment that lasts until it is killed.
    const auto ffmpeg = test_support::stub_tool(
        temp.path() / "ffmpeg", "case \"$*\" in *-original.*) touch '" + aligning.string() +
                                    "'; while :; do sleep 0.1; done;; esac; exec /usr/bin/ffmpeg \"$@\"");
    {
        test::CoreProcess core(data, temp.path(), {{"QUORVELLE_FFMPEG", ffmpeg.string()}});
        ASSERT_TRUE(core.started()) << core.error_output();
        for (int i = 0; i < 3000 && !fs::exists(aligning); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(fs::exists(aligning));
        EXPECT_EQ(core.interrupt(), 0);
        EXPECT_EQ(core.error_output().find("align"), std::string::npos) << core.error_output();
    }
    EXPECT_TRUE(fs::exists(movie.string() + ".finished.json"));
    EXPECT_TRUE(fs::exists(side));

    test::CoreProcess core(data, temp.path());
    ASSERT_TRUE(core.started()) << core.error_output();
    core.use_token(read_json(data / "agent-api.json")["token"]);
    auto view = core.call("project.get");
    for (int i = 0; i < 1800 && view.body["project"]["sources"].size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        view = core.call("project.get");
    }
    const json sources = view.body["project"]["sources"];
    ASSERT_EQ(sources.size(), 2u) << sources.dump() << core.error_output();
    EXPECT_EQ(sources[1]["path"], movie.string());
    EXPECT_EQ(sources[0]["path"], capture_tracks::aligned_file(movie, "microphone"));
}

// A killed take's side recordings, and those a finished take's recorder could not finish
// (a full disk): one with whole fragments is cut back and kept with the take, aligned to
// its movie, and so is a whole file not written in fragments; one with nothing playable is
// removed, and the log names it.
TEST(CaptureCommands, AKilledTakeKeepsTheSideRecordingsThatPlay) {
    struct Case {
        SideLeft microphone, webcam;
        bool cut_short = false;  // "finished" names both files, marked unfinished
    };
    const Case cases[] = {
        {SideLeft::header_only, SideLeft::fragments_and_a_torn_one},
        {SideLeft::fragments_and_a_torn_one, SideLeft::nothing_readable},
        {SideLeft::fragments_and_a_torn_one, SideLeft::header_only, true},
        {SideLeft::plain_whole, SideLeft::header_only},
    };
    const std::string disk_full = "The microphone recording could not be written: No space left on device.";
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "microphone " << static_cast<int>(c.microphone) << ", webcam "
                                          << static_cast<int>(c.webcam) << (c.cut_short ? ", cut short" : ""));
        Core core;
        capture::TimeLimits limits;
        limits.align_in_stop = std::chrono::seconds(120);  // the alignment is part of the stop
        core.use_limits(limits);
        json steps = json::array({write({{"event", "ready"}}), copy_to_movie(core.fake.movie_fixture()),
                                  copy_to_movie(side_file_left(core.fake, "microphone", c.microphone),
                                                ".microphone-original.m4a"),
                                  copy_to_movie(side_file_left(core.fake, "webcam", c.webcam), ".webcam-original.mp4")});
        if (c.cut_short) {
            auto cut = [](const char* suffix) {
                return json{{"path", std::string("{movie}") + suffix}, {"offset", 0}, {"unfinished", true}};
            };
            for (const json& step : {wait_stop(core.fake.file("stop.txt")),
                                     write({{"event", "finished"},
                                            {"duration", 2},
                                            {"error", disk_full},
                                            {"microphone", cut(".microphone-original.m4a")},
                                            {"webcam", cut(".webcam-original.mp4")}}),
                                     write({{"event", "error"}, {"error", disk_full}}), exit_with(1)})
                steps.push_back(step);
        } else {
            steps.push_back(exit_with(137));
        }
        core.fake.script({{"record", steps}});
        ASSERT_TRUE(core.call("capture.start", {{"sourceType", "display"}, {"microphoneId", "mic"}, {"webcamId", "cam"}}));
        testing::internal::CaptureStderr();
        EXPECT_EQ(core.error_of("capture.stop"),
                  c.cut_short ? "The microphone recording could not be written: No space left on device; the take was "
                                "kept and added to the project."
                              : "The recorder ended before it could finish the take; the take was kept and added to "
                                "the project.");
        const std::string log = testing::internal::GetCapturedStderr();

        const auto project = core.state->history.view()->project;
        ASSERT_EQ(project.sources.size(), 2u);
        const auto& screen = project.sources.back();
        ASSERT_TRUE(screen.recording);
        for (const auto& [track, left, id] : {std::tuple{"microphone", c.microphone, screen.recording->microphone},
                                              std::tuple{"webcam", c.webcam, screen.recording->webcam}}) {
            SCOPED_TRACE(track);
            const std::string side = capture_tracks::side_file(screen.path, track);
            if (left == SideLeft::fragments_and_a_torn_one || left == SideLeft::plain_whole) {
                ASSERT_TRUE(id);
                auto source = project.source(*id);
                ASSERT_TRUE(source);
                EXPECT_EQ((*source)->path, capture_tracks::aligned_file(screen.path, track));
                EXPECT_NEAR((*source)->duration, screen.duration, 0.05);
                EXPECT_TRUE(fs::exists(side));
            } else {
                EXPECT_FALSE(id);
                EXPECT_FALSE(fs::exists(side));
                EXPECT_FALSE(fs::exists(capture_tracks::aligned_file(screen.path, track)));
                EXPECT_NE(log.find(side), std::string::npos) << log;
            }
        }
    }
}

// ---- no command waits on the recorder ----

namespace {

// What waits on the recorder, held by a fake that goes on only once the test creates
// `release`: a start before "ready" (with the picker or a display), or a stop before the
// recorder finishes. Then how the wait ends.
enum class Waits { picker_start, display_start, stop };
enum class Ends { release, cancel, stop };
struct WaitCase {
    std::string name;
    Waits waits;
    Ends ends;
    std::string answer;  // the waiting command's failure; "" when it succeeds
};

}  // namespace

TEST(CaptureCommands, NoCommandWaitsOnTheRecorder) {
    const WaitCase cases[] = {
        {"picker_start_cancelled", Waits::picker_start, Ends::cancel, "Capture selection cancelled."},
        {"display_start_ready", Waits::display_start, Ends::release, ""},
        {"display_start_stopped", Waits::display_start, Ends::stop, "The recording was cancelled before it started."},
        {"slow_finish", Waits::stop, Ends::release, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Core core;
        const fs::path release = core.fake.file("release");
        const fs::path saved = core.fake.root() / "A.quorvelle", saved_as = core.fake.root() / "A2.quorvelle";
        ASSERT_TRUE(core.call("project.save", {{"path", saved.string()}}));
        const bool stops = c.waits == Waits::stop;
        json steps = json::array();
        if (!stops) {
            // The recorder has begun the movie and its side offsets before it is ready.
            steps.push_back(copy_to_movie(core.fake.movie_fixture()));
            steps.push_back({{"write_file", {{"path", "{movie}.sides.json"}, {"text", "{}"}}}});
            steps.push_back(wait_file(release));
        }
        steps.push_back(write({{"event", "ready"}}));
        steps.push_back(wait_stop(core.fake.file("stop.txt")));
        if (stops) steps.push_back(wait_file(release));
        for (const auto& step : {copy_to_movie(core.fake.movie_fixture()), write_cursor(),
                                 write({{"event", "finished"}, {"duration", 2}})})
            steps.push_back(step);
        core.fake.script({{"record", steps}});
        const json start = {{"sourceType", c.waits == Waits::picker_start ? "picker" : "display"}, {"sourceId", 1}};
        if (stops) {
            ASSERT_TRUE(core.call("capture.start", start));
        }
        auto waiting = std::async(std::launch::async, [&] {
            return stops ? core.call("capture.stop") : core.call("capture.start", start);
        });
        const json busy = {{"recording", false}, {stops ? "stopping" : "starting", true}};
        json status;
        for (int i = 0; i < 60000 && status != busy; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            status = core.call("capture.status").value_or(json());
        }
        ASSERT_EQ(status, busy);
        if (!stops) {
            // Until the recorder has begun the movie.
            const auto started = [&] {
                const auto starts = core.fake.invocations();
                return !starts.empty() && fs::exists(starts.back()[1].get<std::string>() + ".sides.json");
            };
            for (int i = 0; i < 60000 && !started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_TRUE(started());
        }
        // Each answers while the recorder is held: the waiting command is still waiting.
        auto still_waiting = [&] { return waiting.wait_for(std::chrono::seconds(0)) != std::future_status::ready; };
        EXPECT_EQ(core.call("capture.status").value_or(json()), busy);
        // The project opened from its file again, then saved to another: the take follows.
        EXPECT_TRUE(core.call("project.open", {{"path", saved.string()}}));
        EXPECT_TRUE(core.call("project.save", {{"path", saved_as.string()}}));
        EXPECT_TRUE(core.call("edit.batch", {{"operations", json::array({{{"method", "project.rename"},
                                                                          {"params", {{"name", "A"}}}}})}}));
        EXPECT_EQ(core.error_of("capture.start", start), "A recording is already in progress.");
        EXPECT_EQ(core.error_of("capture.prepare"), "A recording is already in progress.");
        EXPECT_TRUE(still_waiting());
        if (stops) {
            // A stop under way is not cancelled; a second stop finds nothing running.
            EXPECT_EQ(core.call("capture.cancel").value_or(json()), json({{"cancelled", true}}));
            EXPECT_EQ(core.error_of("capture.stop"), "There is no recording in progress.");
            EXPECT_TRUE(still_waiting());
        }
        switch (c.ends) {
            case Ends::release: std::ofstream(release) << ""; break;
            case Ends::cancel: EXPECT_EQ(core.call("capture.cancel").value_or(json()), json({{"cancelled", true}})); break;
            case Ends::stop: EXPECT_EQ(core.error_of("capture.stop"), "There is no recording in progress."); break;
        }
        auto answer = waiting.get();
        if (c.answer.empty()) {
            ASSERT_TRUE(answer) << answer.error();
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), c.answer);
            EXPECT_EQ(core.call("capture.status").value_or(json()), json({{"recording", false}}));
            // A start that never became ready leaves no movie that no record names.
            const auto starts = core.fake.invocations();
            ASSERT_FALSE(starts.empty());
            const std::string movie = starts.back()[1].get<std::string>();
            for (const char* suffix : {"", ".sides.json"}) EXPECT_FALSE(fs::exists(movie + suffix)) << movie + suffix;
            continue;
        }
        if (!stops) {
            EXPECT_EQ(core.call("capture.status")->at("recording"), true);
            ASSERT_TRUE(core.call("capture.stop"));
        }
        // The take is in its project, in the file it was saved to, once.
        EXPECT_EQ(core.call("capture.status").value_or(json()), json({{"recording", false}}));
        const auto project = core.state->history.view()->project;
        ASSERT_EQ(project.sources.size(), 1u);
        EXPECT_EQ(times_in_file(saved_as, project.sources[0].path), 1);
    }
}

// ---- a take outlives a core that ends at each step ----

namespace {

// Where the core ends: while its start waits for "ready", while its stop waits for the
// recorder to finish, or while the microphone of a finished take aligns (the recorder, a
// stand-in, left no offsets record and wrote its microphone as one plain file).
enum class Step { starting, stopping, aligning };
struct EndCase {
    std::string name;
    Step step;
    bool killed;  // SIGKILL; else an interrupt
};

}  // namespace

TEST(CaptureCommands, ATakeIsInOnceWhereverTheCoreEnded) {
    const EndCase cases[] = {
        {"interrupted_starting", Step::starting, false},
        {"killed_starting", Step::starting, true},
        {"killed_stopping", Step::stopping, true},
        {"interrupted_stopping", Step::stopping, false},
        {"killed_aligning", Step::aligning, true},
        {"interrupted_aligning", Step::aligning, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TestFolder temp;
        FakeRecorder fake;
        const fs::path data = temp.path() / "data";
        const fs::path release = temp.path() / "release", done = temp.path() / "done",
                       aligning = temp.path() / "aligning";
        // A plain (not fragmented) microphone file, as another recorder writes it.
        const fs::path microphone =
            make_media(fake.file("mic.m4a"), {"-f", "lavfi", "-i", "sine=frequency=330:duration=2", "-c:a", "aac"});
        json finished = {{"event", "finished"}, {"duration", 2}};
        if (c.step == Step::aligning)
            finished["microphone"] = {{"path", "{movie}.microphone-original.m4a"}, {"offset", 0.25}};
        json steps = json::array();
        if (c.step == Step::starting) steps.push_back(wait_file(release));
        steps.push_back(write({{"event", "ready"}}));
        steps.push_back({{"wait_stop", nullptr}});
        if (c.step == Step::stopping) steps.push_back(wait_file(release));
        for (const auto& step : {copy_to_movie(fake.movie_fixture()), copy_to_movie(microphone, ".microphone-original.m4a"),
                                 write_cursor()})
            steps.push_back(step);
        // A recorder whose core is gone leaves its "finished" beside the movie; the
        // stand-in of the aligning rows does not, so only the core can have kept it.
        if (c.step != Step::aligning)
            steps.push_back({{"write_file", {{"path", "{movie}.finished.json"}, {"text", finished.dump()}}}});
        steps.push_back(write_text(finished.dump()));
        steps.push_back({{"write_file", {{"path", done.string()}, {"text", ""}}}});
        fake.script({{"record", steps}});
        // An alignment that lasts until the core ends (bounded, should the core's kill
        // leave it behind).
        const auto ffmpeg = test_support::stub_tool(
            temp.path() / "ffmpeg", "case \"$*\" in *-original.*) touch '" + aligning.string() +
                                        "'; for i in $(seq 600); do [ -e '" + release.string() +
                                        "' ] && exit 1; sleep 0.1; done; exit 1;; esac; exec /usr/bin/ffmpeg \"$@\"");
        const std::map<std::string, std::string> env = {{"QUORVELLE_CAPTURE_HELPER", QV_FAKE_RECORDER},
                                                        {"QV_FAKE_SCRIPT", fake.root() / "script.json"},
                                                        {"QV_FAKE_ARGS", fake.root() / "args.log"}};
        fs::path movie;
        {
            auto first_env = env;
            first_env["QUORVELLE_FFMPEG"] = ffmpeg.string();
            test::CoreProcess core(data, temp.path(), first_env);
            ASSERT_TRUE(core.started()) << core.error_output();
            core.use_token(read_json(data / "agent-api.json")["token"]);
            const json start = {{"sourceType", "display"}, {"microphoneId", "mic"}};
            if (c.step != Step::starting) {
                ASSERT_EQ(core.call("capture.start", start).status, 200);
            }
            auto waiting = std::async(std::launch::async, [&] {
                return c.step == Step::starting ? core.call("capture.start", start) : core.call("capture.stop");
            });
            const std::string phase = c.step == Step::starting ? "starting" : c.step == Step::stopping ? "stopping" : "";
            for (int i = 0; i < 60000; ++i) {
                if (phase.empty() ? fs::exists(aligning) : core.call("capture.status").body.value(phase, false)) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (phase.empty()) {
                ASSERT_TRUE(fs::exists(aligning));
            } else {
                ASSERT_EQ(core.call("capture.status").body.value(phase, false), true);
            }
            if (c.killed) {
                ::kill(core.pid(), SIGKILL);
                core.wait_exit();
            } else if (c.step == Step::stopping) {
                // An interrupt lets the stop under way finish the take first.
                ::kill(core.pid(), SIGINT);
                std::ofstream(release) << "";
                int exit = core.wait_exit();
                for (int i = 0; i < 60 && exit == -1 && ::kill(core.pid(), 0) == 0; ++i) exit = core.wait_exit();
                EXPECT_EQ(exit, 0);
            } else {
                EXPECT_EQ(core.interrupt(), 0);
            }
            const auto answer = waiting.get();
            if (!c.killed && c.step == Step::starting) {
                // An interrupt ends a start that is not ready (its answer, when it still
                // reached the client, says the core is shutting down): no take began, none
                // is left.
                if (answer.status != 0) {
                    EXPECT_EQ(answer.body.value("error", ""), "The core is shutting down; no recording can start now.");
                }
                std::ofstream(release) << "";
                EXPECT_TRUE(capture::take_movies(data / "recordings").empty());
                continue;
            }
            // The recorder, its core gone, finishes the take on its own.
            std::ofstream(release) << "";
            for (int i = 0; i < 60000 && !fs::exists(done); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_TRUE(fs::exists(done));
        }
        for (const auto& entry : fs::directory_iterator(data / "recordings"))
            if (entry.path().extension() == ".mp4" && entry.path().stem().extension().empty()) movie = entry.path();
        ASSERT_FALSE(movie.empty());

        // The restart aligns at the offset the finished take named (a quarter second, 12000
        // samples at 48 kHz), not at the start of the movie.
        const fs::path runs = temp.path() / "ffmpeg-runs";
        auto second_env = env;
        second_env["QUORVELLE_FFMPEG"] =
            test_support::stub_tool(temp.path() / "ffmpeg-logged",
                                    "echo \"$*\" >> '" + runs.string() + "'; exec /usr/bin/ffmpeg \"$@\"")
                .string();
        test::CoreProcess core(data, temp.path(), second_env);
        ASSERT_TRUE(core.started()) << core.error_output();
        core.use_token(read_json(data / "agent-api.json")["token"]);
        const size_t sources = c.step == Step::aligning ? 2 : 1;
        auto view = core.call("project.get");
        for (int i = 0; i < 1800 && view.body["project"]["sources"].size() < sources; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            view = core.call("project.get");
        }
        // Another look finds nothing more to bring in.
        ASSERT_EQ(core.call("capture.status").status, 200);
        view = core.call("project.get");
        const json& got = view.body["project"]["sources"];
        ASSERT_EQ(got.size(), sources) << got.dump() << core.error_output();
        EXPECT_EQ(got.back()["path"], movie.string());
        EXPECT_EQ(view.body["project"]["clips"].size(), 1u);
        if (c.step == Step::aligning) {
            EXPECT_EQ(got[0]["path"], capture_tracks::aligned_file(movie, "microphone"));
            EXPECT_EQ(core.error_output().find("was removed"), std::string::npos) << core.error_output();
            EXPECT_NE(read_text(runs).find("adelay=12000S"), std::string::npos) << read_text(runs);
        }
        EXPECT_FALSE(fs::exists(movie.string() + ".owner.json"));
        EXPECT_FALSE(fs::exists(movie.string() + ".finished.json"));
    }
}

// ---- a shutdown during a stop ----

namespace {

enum class SignalAt { stopping, probing, aligning };
enum class TakeAfter { in_at_exit, kept_for_next_start, killed };
struct ShutdownCase {
    std::string name;
    int signal;
    SignalAt at;       // while the recorder finishes, or while the take's import probes it
    bool probe_held;   // the import's probe waits until the end of the test; else it is slow
    const char* take_bound;  // the shutdown's bound for the take, in seconds (none: a hang's)
    TakeAfter outcome;
    bool microphone = false;  // with a side recording that aligns past the stop's own wait
};

}  // namespace

// A client's stop waits on a slow recorder (and a slow probe) when the core is told to
// end: the stop is answered with the take and the take is in the project at exit; where
// the shutdown's bound runs out first, the answer says the take is kept, never that it
// does not play, and the next start brings it in. Whatever happened, the take is in once.
TEST(CaptureCommands, AShutdownDuringAStopLeavesTheTakeInOnce) {
    const ShutdownCase cases[] = {
        {"terminated_while_the_recorder_finishes", SIGTERM, SignalAt::stopping, false, nullptr, TakeAfter::in_at_exit},
        {"interrupted_while_the_recorder_finishes", SIGINT, SignalAt::stopping, false, nullptr, TakeAfter::in_at_exit},
        {"terminated_while_the_take_is_probed", SIGTERM, SignalAt::probing, false, nullptr, TakeAfter::in_at_exit},
        {"terminated_past_the_bound", SIGTERM, SignalAt::probing, true, "1", TakeAfter::kept_for_next_start},
        {"interrupted_past_the_bound", SIGINT, SignalAt::probing, true, "1", TakeAfter::kept_for_next_start},
        {"killed_while_the_take_is_probed", SIGKILL, SignalAt::probing, true, nullptr, TakeAfter::killed},
        {"terminated_while_the_microphone_aligns", SIGTERM, SignalAt::aligning, false, nullptr, TakeAfter::in_at_exit,
         true},
    };
    const auto bound = test_support::hang_bound(std::chrono::seconds(60));
    auto wait_for = [&](const std::function<bool()>& condition) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (!condition() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return condition();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TestFolder temp;
        FakeRecorder fake;
        const fs::path data = temp.path() / "data";
        const fs::path release = temp.path() / "release", probing = temp.path() / "probing",
                       probe_go = temp.path() / "probe-go", aligning = temp.path() / "aligning";
        json finished = {{"event", "finished"}, {"duration", 2}};
        json steps = json::array({write({{"event", "ready"}}), json{{"wait_stop", nullptr}}, wait_file(release),
                                  copy_to_movie(fake.movie_fixture()), write_cursor()});
        if (c.microphone) {
            steps.push_back(copy_to_movie(make_media(fake.file("mic.m4a"), {"-f", "lavfi", "-i",
                                                                            "sine=frequency=330:duration=2", "-c:a",
                                                                            "aac"}),
                                          ".microphone-original.m4a"));
            finished["microphone"] = {{"path", "{movie}.microphone-original.m4a"}, {"offset", 0}};
        }
        steps.push_back(write_text(finished.dump()));
        fake.script({{"record", steps}});
        const size_t sources = c.microphone ? 2 : 1;
        // The take's first probe is slow (as on a loaded machine), or held until the end.
        const std::string hold = c.probe_held ? "for i in $(seq 6000); do [ -e '" + probe_go.string() +
                                                    "' ] && break; sleep 0.1; done"
                                              : "sleep 1";
        const auto ffprobe = test_support::stub_tool(
            temp.path() / "ffprobe", "case \"$*\" in *Take-*) [ -e '" + probing.string() + "' ] || { touch '" +
                                         probing.string() + "'; " + hold + "; };; esac; exec /usr/bin/ffprobe \"$@\"");
        const std::map<std::string, std::string> env = {{"QUORVELLE_CAPTURE_HELPER", QV_FAKE_RECORDER},
                                                        {"QV_FAKE_SCRIPT", fake.root() / "script.json"},
                                                        {"QV_FAKE_ARGS", fake.root() / "args.log"}};
        auto first_env = env;
        first_env["QUORVELLE_FFPROBE"] = ffprobe.string();
        // The alignment outlasts the stop's own wait for it.
        first_env["QUORVELLE_FFMPEG"] =
            test_support::stub_tool(temp.path() / "ffmpeg", "case \"$*\" in *-original.*) touch '" + aligning.string() +
                                                                "'; sleep 4;; esac; exec /usr/bin/ffmpeg \"$@\"")
                .string();
        // Where the take is to be in at exit, the shutdown's own bound (45 s) is not what is
        // tried: on a loaded machine the held recorder, the slow probe and the alignment
        // together may outlast it, and the take then rightly waits for the next start. The
        // bound is then a hang's.
        first_env["QUORVELLE_TEST_SHUTDOWN_TAKE_SECONDS"] =
            c.take_bound ? std::string(c.take_bound)
                         : std::to_string(test_support::hang_bound(std::chrono::seconds(120)).count() / 1000);
        fs::path movie;
        {
            test::CoreProcess core(data, temp.path(), first_env);
            ASSERT_TRUE(core.started()) << core.error_output();
            core.use_token(read_json(data / "agent-api.json")["token"]);
            ASSERT_EQ(core.call("capture.start", {{"sourceType", "display"}}).status, 200);
            movie = fake.invocations().at(0)[1].get<std::string>();
            auto stop = std::async(std::launch::async, [&] { return core.call("capture.stop"); });
            if (c.at == SignalAt::stopping) {
                ASSERT_TRUE(wait_for([&] { return core.call("capture.status").body.value("stopping", false); }));
                ::kill(core.pid(), c.signal);
                // While the shutdown finishes this stop, a preview is refused as a start is
                // (once the core took the signal in).
                const std::string refused = "The core is shutting down; no recording can start now.";
                std::string said;
                EXPECT_TRUE(wait_for([&] {
                    const auto answer = core.call("capture.preview", {{"sourceType", "display"}, {"sourceId", 1}});
                    said = answer.body.is_object() ? answer.body.value("error", "") : "";
                    return said == refused;
                })) << said;
                std::ofstream(release) << "";
            } else {
                std::ofstream(release) << "";
                const fs::path& reached = c.at == SignalAt::probing ? probing : aligning;
                ASSERT_TRUE(wait_for([&] { return fs::exists(reached); }));
                ::kill(core.pid(), c.signal);
            }
            const int exit = core.wait_exit();
            const auto answer = stop.get();
            std::ofstream(probe_go) << "";
            const auto autosave = model::Project::decode(read_text(data / "autosave.quorvelle"),
                                                         captions::raster::validate_text);
            const auto sources_at_exit = autosave ? autosave->sources.size() : 0u;
            switch (c.outcome) {
                case TakeAfter::in_at_exit:
                    EXPECT_EQ(exit, 0);
                    ASSERT_EQ(answer.status, 200) << answer.body;
                    // A take still aligning is said to follow; it is in before the core exits.
                    if (!c.microphone) {
                        ASSERT_EQ(answer.body["project"]["sources"].size(), 1u) << answer.body;
                        EXPECT_EQ(answer.body["project"]["sources"][0]["path"], movie.string());
                    }
                    ASSERT_TRUE(autosave) << autosave.error();
                    ASSERT_EQ(sources_at_exit, sources);
                    EXPECT_EQ(autosave->sources.back().path, movie.string());
                    EXPECT_FALSE(fs::exists(movie.string() + ".owner.json"));
                    break;
                case TakeAfter::kept_for_next_start: {
                    EXPECT_EQ(exit, 0);
                    EXPECT_EQ(answer.status, 400) << answer.body;
                    const std::string error = answer.body.value("error", "");
                    EXPECT_NE(error.find("is kept at " + movie.string()), std::string::npos) << error;
                    EXPECT_EQ(error.find("does not play"), std::string::npos) << error;
                    EXPECT_EQ(sources_at_exit, 0u);
                    EXPECT_TRUE(fs::exists(movie.string() + ".owner.json"));
                    break;
                }
                case TakeAfter::killed: EXPECT_EQ(sources_at_exit, 0u); break;
            }
        }
        // The next start brings in what the shutdown left, once.
        test::CoreProcess again(data, temp.path(), env);
        ASSERT_TRUE(again.started()) << again.error_output();
        again.use_token(read_json(data / "agent-api.json")["token"]);
        EXPECT_TRUE(wait_for([&] { return again.call("project.get").body["project"]["sources"].size() >= sources; }));
        ASSERT_EQ(again.call("capture.status").status, 200);
        const auto view = again.call("project.get").body["project"];
        ASSERT_EQ(view["sources"].size(), sources) << view.dump() << again.error_output();
        EXPECT_EQ(view["sources"].back()["path"], movie.string());
        EXPECT_EQ(view["clips"].size(), 1u);
        EXPECT_FALSE(fs::exists(movie.string() + ".owner.json"));
        EXPECT_EQ(again.error_output().find("does not play"), std::string::npos) << again.error_output();
    }
}

namespace {

// Whether a process still runs with `needle` among its arguments (a recorder of that take).
// The failure an answer carries ("" for a success, or when no answer came).
std::string error_in(const test::ApiAnswer& answer) {
    return answer.body.is_object() ? answer.body.value("error", "") : "";
}

bool process_with_argument(const std::string& needle) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string arguments = read_text(it->path() / "cmdline");
        std::replace(arguments.begin(), arguments.end(), '\0', ' ');
        // A zombie has no arguments left; its recorder is gone.
        if (arguments.find(needle) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

// Once the core is told to end, no recorder starts: capture.start, capture.prepare and
// capture.preview answer that the core is shutting down, whether a take is still aligning
// (the shutdown waits for it), a start waits for its recorder or a preview waits for its
// picture (both ended at once; nothing of that take stays, no recorder outlives the core).
TEST(CaptureCommands, AShutdownRefusesNewRecordings) {
    const std::string refused = "The core is shutting down; no recording can start now.";
    enum class During { a_take_aligns, a_start_waits, a_preview_waits };
    // The preview's source is this test's own number, so its recorder is told from any
    // other test's by its arguments.
    const int preview_source = static_cast<int>(::getpid());
    const std::string preview_arguments = "preview display " + std::to_string(preview_source) + " ";
    for (const During during : {During::a_take_aligns, During::a_start_waits, During::a_preview_waits}) {
        SCOPED_TRACE(during == During::a_take_aligns   ? "a take aligns"
                     : during == During::a_start_waits ? "a start waits for its recorder"
                                                       : "a preview waits for its picture");
        test::TestFolder temp;
        FakeRecorder fake;
        const fs::path data = temp.path() / "data";
        const fs::path aligning = temp.path() / "aligning", go = temp.path() / "align-go";
        json steps;
        if (during == During::a_take_aligns) {
            steps = json::array({write({{"event", "ready"}}), wait_stop(fake.file("stop.txt")),
                                 copy_to_movie(fake.movie_fixture()), write_cursor(),
                                 copy_to_movie(make_media(fake.file("mic.m4a"), {"-f", "lavfi", "-i",
                                                                                 "sine=frequency=330:duration=2",
                                                                                 "-c:a", "aac"}),
                                               ".microphone-original.m4a"),
                                 write({{"event", "finished"},
                                        {"duration", 2},
                                        {"microphone", {{"path", "{movie}.microphone-original.m4a"}, {"offset", 0}}}})});
        } else {
            // The recorder began the take's files and never says it is ready.
            steps = json::array({write_text(R"({"event":"starting"})"),
                                 json{{"write_file", {{"path", "{movie}"}, {"text", "begun"}}}},
                                 json{{"write_file", {{"path", "{movie}.microphone-original.m4a"}, {"text", "begun"}}}},
                                 wait_file(temp.path() / "never")});
        }
        // A preview that never shows its picture.
        fake.script({{"record", steps}, {"preview", json::array({wait_file(temp.path() / "never")})}});
        std::map<std::string, std::string> env = {
            {"QUORVELLE_CAPTURE_HELPER", QV_FAKE_RECORDER},
            {"QV_FAKE_SCRIPT", fake.root() / "script.json"},
            {"QV_FAKE_ARGS", fake.root() / "args.log"},
            // The alignment waits for `go`: the shutdown waits for it in turn.
            {"QUORVELLE_FFMPEG",
             test_support::stub_tool(temp.path() / "ffmpeg", "case \"$*\" in *-original.*) touch '" +
                                                                  aligning.string() + "'; while [ ! -e '" +
                                                                  go.string() + "' ]; do sleep 0.01; done;; esac; "
                                                                  "exec /usr/bin/ffmpeg \"$@\"")
                 .string()}};
        // Whatever fails below, the alignment is let go, so the core can end.
        struct LetGo {
            fs::path go;
            ~LetGo() { std::ofstream(go) << ""; }
        } let_go{go};
        test::CoreProcess core(data, temp.path(), env);
        ASSERT_TRUE(core.started()) << core.error_output();
        core.use_token(read_json(data / "agent-api.json")["token"]);
        const auto bound = test_support::hang_bound(std::chrono::seconds(60));
        auto wait_for = [&](const std::function<bool()>& condition) {
            const auto until = std::chrono::steady_clock::now() + bound;
            while (!condition() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return condition();
        };
        std::future<test::ApiAnswer> start;
        if (during == During::a_take_aligns) {
            ASSERT_EQ(core.call("capture.start", {{"sourceType", "display"}}).status, 200);
            const auto stopped = core.call("capture.stop");
            ASSERT_EQ(stopped.status, 200) << stopped.body;
            ASSERT_TRUE(wait_for([&] { return fs::exists(aligning); }));
        } else if (during == During::a_start_waits) {
            start = std::async(std::launch::async, [&] { return core.call("capture.start", {{"sourceType", "display"}}); });
            ASSERT_TRUE(wait_for([&] { return core.call("capture.status").body.value("starting", false); }));
            // The recorder names its take once it runs.
            ASSERT_TRUE(wait_for([&] { return !fake.invocations().empty(); }));
        } else {
            start = std::async(std::launch::async, [&] {
                return core.call("capture.preview", {{"sourceType", "display"}, {"sourceId", preview_source}});
            });
            ASSERT_TRUE(wait_for([&] { return !fake.invocations().empty(); }));
            ASSERT_TRUE(wait_for([&] { return process_with_argument(preview_arguments); }));
        }
        const std::string movie =
            during == During::a_preview_waits ? preview_arguments : fake.invocations().at(0)[1].get<std::string>();
        ::kill(core.pid(), SIGTERM);
        if (during == During::a_take_aligns) {
            // Once the shutdown began (a selection with a wrong target type says so without
            // starting anything; a core that never says so answers nothing once it exited),
            // neither command starts a recorder.
            const std::string wrong_type = "sourceType must be display, window, or area.";
            std::string said = wrong_type;
            ASSERT_TRUE(wait_for([&] {
                said = error_in(core.call("capture.prepare", {{"sourceType", "nowhere"}}));
                return said != wrong_type;
            }));
            ASSERT_EQ(said, refused);
            for (const char* method : {"capture.start", "capture.prepare", "capture.preview"}) {
                const auto answer = core.call(method, {{"sourceType", "display"}, {"sourceId", preview_source}});
                EXPECT_EQ(answer.status, 400) << method << " " << answer.body;
                EXPECT_EQ(error_in(answer), refused) << method;
            }
            EXPECT_FALSE(process_with_argument(preview_arguments)) << "a preview began during the shutdown";
            std::ofstream(go) << "";
        } else {
            // The core writes its answer, which says why, before it exits.
            const auto answer = start.get();
            EXPECT_EQ(answer.status, 400) << answer.body;
            EXPECT_EQ(error_in(answer), refused) << answer.body;
        }
        EXPECT_EQ(core.wait_exit(), 0);
        EXPECT_EQ(fake.invocations().size(), 1u) << "a recorder was started during the shutdown";
        EXPECT_FALSE(process_with_argument(movie)) << "a recorder outlived the core";
        if (during == During::a_take_aligns) {
            // The take that aligned is in all the same.
            const auto autosave =
                model::Project::decode(read_text(data / "autosave.quorvelle"), captions::raster::validate_text);
            ASSERT_TRUE(autosave) << autosave.error();
            ASSERT_EQ(autosave->sources.size(), 2u);
            EXPECT_EQ(autosave->sources.back().path, movie);
        } else if (during == During::a_start_waits) {
            // Nothing of the start that never began stays behind.
            EXPECT_FALSE(fs::exists(movie));
            EXPECT_FALSE(fs::exists(movie + ".microphone-original.m4a"));
        }
    }
}

// A start or a preview sent just before the core is told to end, whatever its lead (the
// request may still wait to be read, be dispatched or wait for its recorder when the signal
// comes), is answered before the core exits: the shutdown's sentence, as no recorder here is ever
// ready.
TEST(CaptureCommands, EveryStartSentAroundAShutdownIsAnswered) {
    const std::string refused = "The core is shutting down; no recording can start now.";
    const int preview_source = static_cast<int>(::getpid());
    struct Kind {
        const char* method;
        json params;
    };
    const Kind kinds[] = {{"capture.start", {{"sourceType", "display"}}},
                          {"capture.preview", {{"sourceType", "display"}, {"sourceId", preview_source}}}};
    constexpr int rounds = 30;
    for (const Kind& kind : kinds) {
        int unanswered = 0;
        for (int round = 0; round < rounds; ++round) {
            // From 10 to 60 ms before the signal.
            const auto lead = std::chrono::microseconds(10'000 + round * 50'000 / (rounds - 1));
            SCOPED_TRACE(std::string(kind.method) + " " + std::to_string(lead.count() / 1000) + " ms before SIGTERM");
            test::TestFolder temp;
            FakeRecorder fake;
            fake.script({{"record", json::array({write_text(R"({"event":"starting"})"),
                                                 wait_file(temp.path() / "never")})},
                         {"preview", json::array({wait_file(temp.path() / "never")})}});
            test::CoreProcess core(temp.path() / "data", temp.path(),
                                   {{"QUORVELLE_CAPTURE_HELPER", QV_FAKE_RECORDER},
                                    {"QV_FAKE_SCRIPT", fake.root() / "script.json"},
                                    {"QV_FAKE_ARGS", fake.root() / "args.log"}});
            ASSERT_TRUE(core.started()) << core.error_output();
            const std::string token = read_json(temp.path() / "data" / "agent-api.json")["token"];
            // The whole request is written before the lead begins: a machine slow to start
            // the client's thread must not move it after the signal.
            namespace asio = boost::asio;
            asio::io_context io;
            asio::ip::tcp::socket socket(io);
            boost::system::error_code ec;
            socket.connect({asio::ip::make_address_v4("127.0.0.1"), core.port()}, ec);
            ASSERT_FALSE(ec) << ec.message();
            asio::write(socket,
                        asio::buffer(test::request_text(
                            {"POST", "/api",
                             {{"Host", core.host()}, {"Authorization", "Bearer " + token},
                              {"Content-Type", "application/json"}},
                             json{{"method", kind.method}, {"params", kind.params}}.dump()})),
                        ec);
            ASSERT_FALSE(ec) << ec.message();
            std::this_thread::sleep_for(lead);
            ::kill(core.pid(), SIGTERM);
            boost::beast::flat_buffer buffer;
            boost::beast::http::response_parser<boost::beast::http::string_body> parser;
            boost::beast::http::read(socket, buffer, parser, ec);
            if (!parser.is_header_done()) {
                ++unanswered;
            } else {
                EXPECT_EQ(parser.get().result_int(), 400) << parser.get().body();
                EXPECT_EQ(json::parse(parser.get().body(), nullptr, false).value("error", ""), refused)
                    << parser.get().body();
            }
            EXPECT_EQ(core.wait_exit(), 0);
        }
        EXPECT_EQ(unanswered, 0) << kind.method << ": " << unanswered << " of " << rounds << " got no answer";
    }
}

// Requests of every kind sent in the 300 ms before and after the core is told to end, with or
// without a take running: each one that reached the core is answered within the shutdown's bound, with its
// own answer while it can still be served and the shutdown's sentence once it cannot (a
// device listing, a preview, a start), never a reset connection nor what the running take
// would have said. A client that connects once the core has closed its door is refused at
// the connect, and says so. QUORVELLE_TEST_SHUTDOWN_ROUNDS sets how many cores are tried
// (each gets five requests of each kind; every other one records a take).
TEST(CaptureCommands, EveryRequestAroundAShutdownIsAnswered) {
    const std::string refused = "The core is shutting down; no recording can start now.";
    const std::string preview_during_take = "Preview unavailable during recording or selection";
    const std::string start_during_take = "A recording is already in progress.";  // or a start under way
    const int preview_source = static_cast<int>(::getpid());
    struct Kind {
        const char* method;
        json params;
        // Its own refusals while it is served: a take or a start under way, or (a preview)
        // a newer request that ended it.
        std::vector<std::string> while_served;
        bool ends = true;  // the shutdown ends it (its sentence afterwards)
    };
    const Kind kinds[] = {
        {"capture.devices", json::object(), {}, true},
        {"capture.preview",
         {{"sourceType", "display"}, {"sourceId", preview_source}},
         {preview_during_take, "Preview cancelled"},
         true},
        {"capture.start", {{"sourceType", "display"}}, {start_during_take}, true},
        {"project.get", json::object(), {}, false},
    };
    int rounds = 2;
    if (const char* set = std::getenv("QUORVELLE_TEST_SHUTDOWN_ROUNDS"); set && std::atoi(set) > 0)
        rounds = std::atoi(set);
    constexpr int per_round = 5;
    const int per_kind = rounds * per_round;
    // From 300 ms before the signal to 300 ms after it, spread over every round.
    auto offset_of = [&](int round, int i) {
        return std::chrono::microseconds(-300'000 + (i * rounds + round) * 600'000 / (per_kind - 1));
    };
    // A request sent this soon after the signal may still be read before the core takes it.
    const auto takes_the_signal = test_support::hang_bound(std::chrono::milliseconds(20));
    const auto answer_bound = test_support::hang_bound(std::chrono::seconds(2));

    struct Sent {
        std::string method;
        std::chrono::microseconds offset{};
        bool refused_at_connect = false;
        bool answered = false;
        int status = 0;
        std::string error;
        std::chrono::steady_clock::time_point answered_at;
    };
    std::map<std::string, std::map<std::string, int>> counts;  // method and core -> outcome -> requests
    std::chrono::milliseconds latest{0};  // the latest answer after the signal
    for (int round = 0; round < rounds; ++round) {
        const bool take_runs = round % 2 == 1;
        SCOPED_TRACE("round " + std::to_string(round) + (take_runs ? ", a take runs" : ", no take"));
        test::TestFolder temp;
        FakeRecorder fake;
        // On an idle core a start waits for its recorder until the shutdown ends it.
        const json take = take_runs ? json::array({write({{"event", "ready"}}), wait_stop(fake.file("stop.txt")),
                                                   copy_to_movie(fake.movie_fixture()), write_cursor(),
                                                   write({{"event", "finished"}, {"duration", 2}})})
                                    : json::array({write_text(R"({"event":"starting"})"),
                                                   wait_file(temp.path() / "never")});
        fake.script({{"record", take},
                     // A listing takes a while, as the real one asks the sound server.
                     {"devices", json::array({sleep_ms(150), write({{"microphones", json::array()},
                                                                    {"webcams", json::array()}})})},
                     {"preview", json::array({wait_file(temp.path() / "never")})}});
        test::CoreProcess core(temp.path() / "data", temp.path(),
                               {{"QUORVELLE_CAPTURE_HELPER", QV_FAKE_RECORDER},
                                {"QV_FAKE_SCRIPT", fake.root() / "script.json"},
                                {"QV_FAKE_ARGS", fake.root() / "args.log"}});
        ASSERT_TRUE(core.started()) << core.error_output();
        const std::string token = read_json(temp.path() / "data" / "agent-api.json")["token"];
        core.use_token(token);
        if (take_runs) {
            const auto started = core.call("capture.start", {{"sourceType", "display"}});
            ASSERT_EQ(started.status, 200) << started.body;
        }

        std::vector<Sent> sent;
        for (const Kind& kind : kinds)
            for (int i = 0; i < per_round; ++i) {
                Sent request;
                request.method = kind.method;
                request.offset = offset_of(round, i);
                sent.push_back(std::move(request));
            }
        const auto signal_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
        std::vector<std::thread> clients;
        for (std::size_t n = 0; n < sent.size(); ++n) {
            clients.emplace_back([&, n] {
                Sent& request = sent[n];
                const Kind& kind = *std::find_if(std::begin(kinds), std::end(kinds),
                                                 [&](const Kind& k) { return request.method == k.method; });
                std::this_thread::sleep_until(signal_at + request.offset);
                namespace asio = boost::asio;
                asio::io_context io;
                asio::ip::tcp::socket socket(io);
                boost::system::error_code ec;
                socket.connect({asio::ip::make_address_v4("127.0.0.1"), core.port()}, ec);
                if (ec) {
                    request.refused_at_connect = ec == asio::error::connection_refused;
                    if (!request.refused_at_connect) request.error = "connect: " + ec.message();
                    return;
                }
                asio::write(socket,
                            asio::buffer(test::request_text(
                                {"POST", "/api",
                                 {{"Host", core.host()}, {"Authorization", "Bearer " + token},
                                  {"Content-Type", "application/json"}},
                                 json{{"method", kind.method}, {"params", kind.params}}.dump()})),
                            ec);
                boost::beast::flat_buffer buffer;
                boost::beast::http::response_parser<boost::beast::http::string_body> parser;
                if (!ec) boost::beast::http::read(socket, buffer, parser, ec);
                if (!parser.is_done()) {
                    request.error = ec ? ec.message() : "no answer";
                    return;
                }
                request.answered = true;
                request.answered_at = std::chrono::steady_clock::now();
                request.status = parser.get().result_int();
                request.error = json::parse(parser.get().body(), nullptr, false).value("error", "");
            });
        }
        std::this_thread::sleep_until(signal_at);
        const auto signalled = std::chrono::steady_clock::now();
        ::kill(core.pid(), SIGTERM);
        for (auto& client : clients) client.join();
        EXPECT_EQ(core.wait_exit(), 0);

        for (const Sent& request : sent) {
            const Kind& kind = *std::find_if(std::begin(kinds), std::end(kinds),
                                             [&](const Kind& k) { return request.method == k.method; });
            const auto ms = std::to_string(request.offset.count() / 1000);
            SCOPED_TRACE(request.method + " sent " + ms + " ms from the signal");
            const bool after = request.offset.count() > 0;
            std::string outcome;
            if (request.refused_at_connect) {
                outcome = "refused at the connect";
                EXPECT_TRUE(after) << "a client sent before the signal was refused";
            } else if (!request.answered) {
                outcome = "no answer: " + request.error;
                ADD_FAILURE() << outcome;
            } else {
                outcome = std::to_string(request.status) + " " + (request.error.empty() ? "(served)" : request.error);
                EXPECT_LE(request.answered_at - signalled, answer_bound) << "answered late";
                latest = std::max(latest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                              request.answered_at - signalled));
                // Served: its own answer (a start may begin a take on an idle core).
                const bool served =
                    request.status == 200 || std::ranges::find(kind.while_served, request.error) != kind.while_served.end();
                const bool said_shutdown = request.status == 400 && request.error == refused;
                if (!kind.ends) {
                    EXPECT_TRUE(request.status == 200) << outcome;
                } else if (after && request.offset > takes_the_signal) {
                    EXPECT_TRUE(said_shutdown) << outcome;
                } else {
                    EXPECT_TRUE(served || said_shutdown) << outcome;
                }
            }
            counts[request.method + (take_runs ? " (a take runs)" : " (no take)")][outcome]++;
        }
    }
    for (const auto& [method, outcomes] : counts) {
        std::printf("%s:", method.c_str());
        for (const auto& [outcome, n] : outcomes) std::printf(" [%s] %d;", outcome.c_str(), n);
        std::printf("\n");
    }
    std::printf("latest answer %lld ms after the signal\n", static_cast<long long>(latest.count()));
}

// ---- a take kept out by its project's file ----

namespace {

enum class KeptOut { changed_outside, read_only, immutable, append_only };

// Sets or clears the file's immutable or append-only mark; false where the file system or
// the test's rights allow no mark.
bool mark_file(const fs::path& file, int flag, bool on) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? flags | flag : flags & ~flag;
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}
enum class Back { as_left, opened, saved_as };
struct KeptOutCase {
    std::string name;
    KeptOut by;
    Back back;
    std::string why;  // the file's own sentence, after its quoted path
    bool microphone = false;  // the take has a microphone side file, aligned before it waits
};

}  // namespace

// The take's own project is open, but its saved file takes no writes: the stop and the
// status say so in the file's words, project.get carries them as the notice, no status
// probes the take again, and the take comes in once the file is back as the core left
// it, or once the user opens it or saves the project elsewhere.
TEST(CaptureCommands, ATakeKeptOutByItsProjectFileIsToldTruly) {
    const std::string changed =
        " changed outside Quorvelle since Quorvelle last saved it, so edits are kept in the autosave and not written "
        "to it; save the project to a path to keep them, or open the file to see its changes.";
    const std::string read_only =
        " is read-only, so edits are kept in the autosave and not written to it; save the project to a path to keep "
        "them, or make the file writable.";
    const std::string marked = " cannot be written because it or its folder is marked immutable or append-only (" +
                               without_period(os_error(EPERM)) +
                               "), so edits are kept in the autosave; clear that mark (chattr -i, chattr -a), or save "
                               "the project to a path to keep them.";
    const KeptOutCase cases[] = {
        {"changed_then_put_back", KeptOut::changed_outside, Back::as_left, changed},
        {"immutable_then_cleared", KeptOut::immutable, Back::as_left, marked},
        {"append_only_then_cleared", KeptOut::append_only, Back::as_left, marked},
        {"read_only_then_writable", KeptOut::read_only, Back::as_left, read_only},
        {"changed_then_opened", KeptOut::changed_outside, Back::opened, changed},
        {"read_only_then_saved_as", KeptOut::read_only, Back::saved_as, read_only},
        {"with_microphone_changed_then_put_back", KeptOut::changed_outside, Back::as_left, changed, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Core core;
        capture::TimeLimits limits;
        limits.align_in_stop = std::chrono::seconds(120);  // the alignment is part of the stop
        core.use_limits(limits);
        const fs::path probes = core.fake.file("probes.log");
        ::setenv("QUORVELLE_FFPROBE",
                 test_support::stub_tool(core.fake.file("ffprobe"), "case \"$*\" in *Take-*) echo >> '" +
                                                                        probes.string() +
                                                                        "';; esac; exec /usr/bin/ffprobe \"$@\"")
                     .c_str(),
                 1);
        auto probes_run = [&] { return fs::exists(probes) ? static_cast<long>(read_text(probes).size()) : 0L; };
        const fs::path file = core.fake.root() / "A.quorvelle";
        ASSERT_TRUE(core.call("project.save", {{"path", file.string()}}));
        const std::string left = read_text(file);
        json finished = {{"event", "finished"}, {"duration", 2}};
        json steps = json::array({write({{"event", "ready"}}), wait_stop(core.fake.file("stop.txt")),
                                  copy_to_movie(core.fake.movie_fixture()), write_cursor()});
        if (c.microphone) {
            steps.push_back(copy_to_movie(make_media(core.fake.file("mic.m4a"), {"-f", "lavfi", "-i",
                                                                                 "sine=frequency=330:duration=2",
                                                                                 "-c:a", "aac"}),
                                          ".microphone-original.m4a"));
            finished["microphone"] = {{"path", "{movie}.microphone-original.m4a"}, {"offset", 0}};
        }
        steps.push_back(write_text(finished.dump()));
        core.fake.script({{"record", steps}});
        ASSERT_TRUE(core.call("capture.start", {{"sourceType", "display"}, {"microphoneId", "mic"}}));
        const int mark = c.by == KeptOut::immutable ? FS_IMMUTABLE_FL : FS_APPEND_FL;
        // Cleared whatever the row's outcome, so that its folder can be removed.
        struct Unmark {
            const fs::path& file;
            int mark;
            ~Unmark() { (void)mark_file(file, mark, false); }
        } unmark{file, mark};
        if (c.by == KeptOut::changed_outside) {
            json other = json::parse(left);
            other["name"] = "Changed elsewhere";
            std::ofstream(file, std::ios::trunc) << other.dump();
        } else if (c.by == KeptOut::read_only) {
            fs::permissions(file, fs::perms::owner_read);
        } else if (!mark_file(file, mark, true)) {
            std::cout << "[ SKIPPED ] " << c.name << ": the file system or the test's rights allow no mark\n";
            continue;
        }
        const std::string notice = "\"" + file.string() + "\"" + c.why;
        const std::string stopped = core.error_of("capture.stop");
        const fs::path movie = the_movie(core);
        EXPECT_EQ(stopped, "The take is kept at " + movie.string() +
                               " and is added to the project once its project file can be written again: " + notice);
        EXPECT_EQ(core.call("project.get")->value("savedFileNotice", ""), notice);
        for (int i = 0; i < 3; ++i) {
            const json status = core.call("capture.status").value_or(json());
            ASSERT_EQ(status["waitingTakes"].size(), 1u) << status.dump();
            EXPECT_EQ(status["waitingTakes"][0]["reason"],
                      "It is added once its project file can be written again: " + notice);
        }
        // Waiting for its file costs no probe.
        EXPECT_EQ(probes_run(), 0);
        EXPECT_FALSE(holds(core.state->history.view()->project, movie));

        fs::path lands = file;
        switch (c.back) {
            case Back::as_left:
                if (c.by == KeptOut::changed_outside) std::ofstream(file, std::ios::trunc) << left;
                else if (c.by == KeptOut::read_only) fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
                else ASSERT_TRUE(mark_file(file, mark, false));
                (void)core.call("capture.status");
                break;
            case Back::opened: ASSERT_TRUE(core.call("project.open", {{"path", file.string()}})); break;
            case Back::saved_as:
                lands = core.fake.root() / "A2.quorvelle";
                ASSERT_TRUE(core.call("project.save", {{"path", lands.string()}}));
                break;
        }
        // A take with a side recording follows once it is aligned (it was not, while it
        // waited).
        for (int i = 0; i < 1200 && !holds(core.state->history.view()->project, movie); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            (void)core.call("capture.status");
        }
        const json view = core.call("project.get").value_or(json());
        EXPECT_FALSE(view.contains("savedFileNotice")) << view.dump();
        const auto project = core.state->history.view()->project;
        ASSERT_TRUE(holds(project, movie));
        EXPECT_EQ(static_cast<bool>(project.sources.back().recording->microphone), c.microphone);
        EXPECT_EQ(times_in_file(lands, movie), 1);
        EXPECT_GT(probes_run(), 0);
        EXPECT_FALSE(fs::exists(movie.string() + ".owner.json"));
        EXPECT_FALSE(core.call("capture.status")->contains("waitingTakes"));
        ::unsetenv("QUORVELLE_FFPROBE");
    }
}

// Another program writes the saved file at the moment a take's commit replaces it: the
// take is in the project shown and its autosave, not in its file. It is listed as waiting
// for the file, the other program's file is never written over, and once the file is back
// as the core left it the take reaches it by itself, with no edit. Should an edit write it
// there first and the file be changed again, the take is in its file and no longer waits.
TEST(CaptureCommands, ATakeItsFileRefusedReachesTheFileOnceItCanBeWritten) {
    enum class Then { looked_at, edited_then_changed_again };
    for (const Then then : {Then::looked_at, Then::edited_then_changed_again}) {
        SCOPED_TRACE(then == Then::looked_at ? "looked_at" : "edited_then_changed_again");
        Core core;
        const fs::path file = core.fake.root() / "A.quorvelle";
        ASSERT_TRUE(core.call("project.save", {{"path", file.string()}}));
        const std::string left = read_text(file);
        json changed = json::parse(left);
        changed["name"] = "Synced elsewhere";
        const fs::path outside = core.fake.file("outside.quorvelle");
        core.fake.script({{"record", json::array({write({{"event", "ready"}}), wait_stop(core.fake.file("stop.txt")),
                                                  copy_to_movie(core.fake.movie_fixture()), write_cursor(),
                                                  write({{"event", "finished"}, {"duration", 2}})})}});
        ASSERT_TRUE(core.call("capture.start", {{"sourceType", "display"}}));
        std::ofstream(outside) << changed.dump();
        ::setenv("QUORVELLE_TEST_OUTSIDE_WRITE", "looked-at", 1);
        ::setenv("QUORVELLE_TEST_OUTSIDE_FILE", outside.c_str(), 1);
        const auto stopped = core.call("capture.stop");
        ::unsetenv("QUORVELLE_TEST_OUTSIDE_WRITE");
        ::unsetenv("QUORVELLE_TEST_OUTSIDE_FILE");
        ASSERT_TRUE(stopped) << stopped.error();
        const fs::path movie = the_movie(core);
        const std::string notice = stopped->value("savedFileNotice", "");
        ASSERT_FALSE(notice.empty()) << stopped->dump();
        ASSERT_TRUE(holds(core.state->history.view()->project, movie));
        for (int i = 0; i < 3; ++i) {
            const json status = core.call("capture.status").value_or(json());
            ASSERT_EQ(status["waitingTakes"].size(), 1u) << status.dump();
            EXPECT_EQ(status["waitingTakes"][0]["reason"],
                      "It is added once its project file can be written again: " + notice);
            EXPECT_EQ(read_text(file), changed.dump()) << "the other program's file was written over";
        }
        // Back as the core left it.
        std::ofstream(file, std::ios::trunc) << left;
        if (then == Then::edited_then_changed_again) {
            // The edit writes the take there; the file is changed again, and the next edit
            // finds that out.
            ASSERT_TRUE(core.call("project.rename", {{"name", "B"}}));
            json again = json::parse(read_text(file));
            again["name"] = "Synced again";
            std::ofstream(file, std::ios::trunc) << again.dump();
            ASSERT_TRUE(core.call("project.rename", {{"name", "C"}}));
            EXPECT_TRUE(core.call("project.get")->contains("savedFileNotice"));
        }
        const json status = core.call("capture.status").value_or(json());
        EXPECT_FALSE(status.contains("waitingTakes")) << status.dump();
        EXPECT_EQ(times_in_file(file, movie), 1);
        EXPECT_EQ(core.call("project.get")->contains("savedFileNotice"), then == Then::edited_then_changed_again);
        EXPECT_FALSE(fs::exists(movie.string() + ".owner.json"));
        const auto project = core.state->history.view()->project;
        EXPECT_EQ(std::count_if(project.sources.begin(), project.sources.end(),
                                [&](const auto& source) { return source.path == movie.string(); }),
                  1);
    }
}
