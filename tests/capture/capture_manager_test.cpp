// The capture manager against the scripted fake recorder: one-shot commands, the
// two-step and direct recording lifecycles, their failures, and source previews.

#include "capture/capture_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "capture/fake_script.h"

using namespace quorvelle;
using namespace quorvelle::capture;
using namespace quorvelle::test_support;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Generous limits for waits that should succeed; the time-out tests shorten one each.
TimeLimits quick_limits() {
    TimeLimits limits;
    // The loop walks pointers to the fields, so the assignment reaches the struct itself. Every
    // bound starts at the same ten seconds, which lets a test shorten one and know that any
    // time-out it then sees comes from that one.
    for (auto* limit : {&limits.devices, &limits.sources, &limits.open_settings, &limits.selection,
                        &limits.picker_ready, &limits.direct_ready, &limits.prepared_ready, &limits.finish,
                        &limits.exit, &limits.preview}) {
        *limit = std::chrono::seconds(10);
    }
    return limits;
}

// One fake recorder and one manager whose data directory lies under the fake's root. The member
// order matters: the fake is built before the manager that needs its root, and members are
// destroyed in reverse, so the manager goes first. Tests usually install a script, call the
// manager, then read back the argument lines and files the fake recorded.
struct Rig {
    FakeRecorder fake;
    TimeLimits limits = quick_limits();
    std::unique_ptr<CaptureManager> manager;

    explicit Rig(TimeLimits custom = quick_limits()) : limits(custom) {
        manager = std::make_unique<CaptureManager>(fake.root() / "data", limits);
    }

    // A recorder that starts at once on `record` and finishes the take on "stop".
    json record_script(const json& finished = {{"event", "finished"}, {"duration", 2}}) {
        // The order of steps mirrors a real take: "ready" lets start() return, then the script
        // blocks until the stop word arrives in stop.txt. The movie and the cursor file are
        // written before the final event, so both are in place when "finished" is read. Passing
        // another `finished` object varies only that last event.
        return json::array({write({{"event", "ready"}}), wait_stop(fake.file("stop.txt")),
                            copy_to_movie(fake.movie_fixture()), write_cursor(), write(finished)});
    }

    // A recorder whose target selection reports "selected" and then waits for its start line.
    json prepare_script() {
        // One process serves both halves of the two-step lifecycle. It reports its selection, then
        // blocks on its input until start() sends the start line, which is kept in start-line.txt
        // for the tests to compare. From "ready" on, it behaves like the direct recording script.
        return json::array({write({{"event", "selecting"}}),
                            write({{"event", "selected"}, {"name", "Display 1"}, {"kind", "display"}, {"width", 1920},
                                   {"height", 1080}}),
                            read_line_to(fake.file("start-line.txt")), write({{"event", "ready"}}),
                            wait_stop(fake.file("stop.txt")), copy_to_movie(fake.movie_fixture()), write_cursor(),
                            write({{"event", "finished"}, {"duration", 2}})});
    }

    // Runs the three stages of a selection in one call. The selection limit is applied here, by
    // the wait, so a test can change `limits.selection` after the rig is built. finish_prepare is
    // called even when the wait failed, because that is how the manager hears of the failure and
    // drops the pending selection.
    Result<json> prepare(const json& params) {
        auto attempt = manager->begin_prepare(params);
        if (!attempt) return fail(attempt.error());
        auto selected = attempt->wait(limits.selection);
        return manager->finish_prepare(std::move(*attempt), std::move(selected));
    }
};

// True once `condition` holds, checking every 20 ms for at most 10 seconds.
bool wait_until(const std::function<bool()>& condition) {
    // The check comes before the sleep, so a condition that already holds costs no waiting.
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

// First the ways a one-shot command's output is turned into a reply or a sentence, then what
// happens when the child does not answer in time.
TEST(CaptureOneShot, RepliesFailuresAndTimeLimits) {
    Rig rig;
    const json device_list = {{"microphones", json::array({{{"id", "mic"}}})}, {"webcams", json::array()}};
    struct Case {
        json steps;
        std::string expected;  // the reply's dump or the failure
    };
    // The first case shows that plain text and an empty line around the JSON are skipped. A
    // recorder's own "error" sentence is passed on, even when it stands beside ordinary data and
    // no failing exit is scripted, as in "Camera busy.". JSON without an error followed by exit
    // code 1 gives the general sentence, and output without JSON gives the "no result" one.
    const Case cases[] = {
        {json::array({write_text("starting"), write(device_list), write_text("")}), device_list.dump()},
        {json::array({write({{"event", "error"}, {"error", "No audio server."}}), exit_with(1)}), "No audio server."},
        {json::array({write({{"partial", true}}), exit_with(1)}), "Screen capture failed."},
        {json::array({write({{"microphones", json::array()}, {"error", "Camera busy."}})}), "Camera busy."},
        {json::array({write_text("no json here")}), "The native recorder returned no result."},
    };
    for (const auto& c : cases) {
        rig.fake.script({{"devices", c.steps}});
        auto reply = capture::devices(rig.limits);
        // Success and failure are folded into one string, so a case that ends the wrong way prints
        // the reply or sentence it got instead of just a false result.
        EXPECT_EQ(reply ? reply->dump() : reply.error(), c.expected) << c.steps.dump();
    }

    // Each one-shot command has its own limit and sentence; none waits for the slow child.
    TimeLimits short_limits = rig.limits;
    short_limits.devices = short_limits.sources = short_limits.open_settings = std::chrono::milliseconds(200);
    // Far slower than the limits, and than the waits below on a loaded machine.
    const json slow = json::array({sleep_ms(600000), write({{"opened", true}})});
    rig.fake.script({{"devices", slow}, {"sources", slow}, {"open-settings", slow}});
    struct Slow {
        std::function<Result<json>()> call;
        std::string error;
    };
    // The lambdas give three calls with different parameters one shape. They hold `short_limits`
    // by reference, which is fine because it outlives the loop below.
    const Slow slow_cases[] = {
        {[&] { return capture::devices(short_limits); }, "Device discovery timed out"},
        {[&] { return sources(short_limits); }, "Capture source discovery timed out. Try refreshing the source list."},
        {[&] { return open_settings("screen", short_limits); }, "The desktop settings did not open in time"},
    };
    for (const auto& c : slow_cases) {
        // The 60 second bound sits between the 200 ms limit and the child's sleep of 600000 ms,
        // which is ten minutes. Staying under it proves that the call gave up by itself and did
        // not wait for the child to end.
        auto start = std::chrono::steady_clock::now();
        auto answer = c.call();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << c.error;
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.error);
    }
}

TEST(CaptureOneShot, OpenSettingsChecksThePermissionBeforeStarting) {
    Rig rig;
    rig.fake.script({{"open-settings", json::array({write({{"opened", true}})})}});
    auto bad = open_settings("Camera", rig.limits);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Unknown recording permission");
    // An empty list of invocations is the real point of the refused case: the permission name was
    // turned down before any process was launched.
    EXPECT_TRUE(rig.fake.invocations().empty());

    auto opened = open_settings("microphone", rig.limits);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, json({{"opened", true}}));
    EXPECT_EQ(rig.fake.invocations().back(), json({"open-settings", "microphone"}));
}

// Follows one take through every state the manager reports: idle, selecting, selected, recording
// and idle again. Each status is compared as a whole object, so a leftover key from the state
// before would fail the test.
TEST(CaptureLifecycle, PrepareStartStopDeliversTheTake) {
    Rig rig;
    rig.fake.script({{"prepare", rig.prepare_script()}});
    EXPECT_EQ(rig.manager->status(), json({{"recording", false}}));

    auto attempt = rig.manager->begin_prepare({{"sourceType", "display"}, {"sourceId", "+1"}});
    ASSERT_TRUE(attempt) << attempt.error();
    // begin_prepare returns while the choice is still open, so the status already says "selecting"
    // before anybody has waited for the result.
    EXPECT_EQ(rig.manager->status(), json({{"recording", false}, {"selecting", true}}));
    auto selected = attempt->wait(rig.limits.selection);
    auto selection = rig.manager->finish_prepare(std::move(*attempt), std::move(selected));
    ASSERT_TRUE(selection) << selection.error();
    // The selection handed to the caller is the recorder's "selected" event without its "event"
    // key and with a "selectionId" added, which start() must be given back.
    EXPECT_FALSE(selection->contains("event"));
    EXPECT_EQ((*selection)["name"], "Display 1");
    const std::string id = (*selection)["selectionId"];
    // A hyphenated UUID has 32 hexadecimal digits and 4 hyphens, 36 characters in all.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(rig.manager->status(), json({{"recording", false}, {"selection", *selection}}));

    auto started = rig.manager->start({{"selectionId", id}, {"fps", 30}, {"microphoneId", "mic-1"}, {"systemAudio", true}});
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ((*started)["recording"], true);
    auto status = rig.manager->status();
    // Once recording runs, the selection is gone from the status, and the start time is the same
    // one that start() returned.
    EXPECT_EQ(status, json({{"recording", true}, {"startedAt", (*started)["startedAt"]}}));
    // The line is compared as text, so the key order counts; nlohmann's default object type keeps
    // its keys sorted. The selection id is not passed on to the recorder, and the webcam that was
    // not asked for has no key at all.
    EXPECT_EQ(read_text(rig.fake.file("start-line.txt")),
              R"({"action":"start","fps":30,"microphoneId":"mic-1","systemAudio":true})");

    auto take = rig.manager->stop();
    ASSERT_TRUE(take) << take.error();
    EXPECT_EQ(read_text(rig.fake.file("stop.txt")), "stop");
    EXPECT_EQ(take->duration, 2.0);
    EXPECT_EQ(take->path.parent_path(), rig.fake.root() / "data" / "recordings");
    EXPECT_TRUE(fs::is_regular_file(take->path));
    ASSERT_EQ(take->cursor.size(), 1u);
    EXPECT_EQ(take->cursor[0].x, 0.25);
    // The script wrote just a movie and a cursor file, so the take carries neither a microphone
    // nor a webcam part, although a microphone was requested in start().
    EXPECT_FALSE(take->microphone);
    EXPECT_FALSE(take->webcam);
    EXPECT_EQ(rig.manager->status(), json({{"recording", false}}));

    auto args = rig.fake.invocations();
    // A single invocation shows that prepare and start share one process. The movie path was
    // therefore fixed when the selection began, and the source ID "+1" reached the command line as
    // "1".
    ASSERT_EQ(args.size(), 1u);
    EXPECT_EQ(args[0], json({"prepare", take->path.string(), "display", "1"}));
}

TEST(CaptureLifecycle, SelectionsEndWhenCancelledOrReplaced) {
    Rig rig;
    rig.fake.script({{"prepare", json::array({write({{"event", "selecting"}}), sleep_ms(20000)})}});

    // capture.cancel during a selection: the waiting request answers "cancelled".
    auto first = rig.manager->begin_prepare(json::object());
    ASSERT_TRUE(first) << first.error();
    // The wait blocks, so it runs on a second thread while this one cancels. The short sleep below
    // gives that thread time to enter the wait first.
    auto waited = std::async(std::launch::async, [&] { return first->wait(rig.limits.selection); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rig.manager->cancel(), json({{"cancelled", true}}));
    // The other thread uses `first` by reference, so its result has to be collected here before
    // the attempt is moved into finish_prepare.
    auto result = waited.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Capture selection cancelled.");
    // Finishing a cancelled attempt hands back the sentence from the wait, so the caller needs no
    // separate path for cancellation.
    auto finished = rig.manager->finish_prepare(std::move(*first), std::move(result));
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error(), "Capture selection cancelled.");
    EXPECT_EQ(rig.manager->status(), json({{"recording", false}}));

    // A second prepare replaces the first; the stale attempt leaves the new one alone.
    auto older = rig.manager->begin_prepare(json::object());
    auto newer = rig.manager->begin_prepare({{"sourceType", "window"}, {"sourceId", 9}});
    ASSERT_TRUE(older && newer);
    auto stale = older->wait(rig.limits.selection);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "Capture selection cancelled.");
    // Finishing the older attempt is the risky step: it must fail without clearing the state that
    // now belongs to the newer one, which the status check below confirms.
    EXPECT_FALSE(rig.manager->finish_prepare(std::move(*older), std::move(stale)));
    EXPECT_EQ(rig.manager->status(), json({{"recording", false}, {"selecting", true}}));
    // The newer recorder writes its argument line as it starts, after begin_prepare returned.
    bool window_started = false;
    // Polls for at most 200 rounds of 10 ms, about two seconds. The source type is the third
    // argument, after the command and the movie path. All lines are searched, because the replaced
    // recorder may have written one as well.
    for (int i = 0; i < 200 && !window_started; ++i) {
        for (const auto& args : rig.fake.invocations()) window_started |= args[2] == "window";
        if (!window_started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(window_started);

    // A waiter that went away: the next status kills the selection's recorder.
    { auto abandoned = std::move(*newer); }
    EXPECT_EQ(rig.manager->status(), json({{"recording", false}}));
}

// Two bounds are shortened here: the one on choosing a target and the one on reaching "ready"
// after a prepared start. The first half runs into the selection limit, the second into the other.
TEST(CaptureLifecycle, SelectionAndPreparedStartTimeLimits) {
    TimeLimits limits = quick_limits();
    limits.selection = std::chrono::milliseconds(200);
    limits.prepared_ready = std::chrono::milliseconds(200);
    Rig rig(limits);
    rig.fake.script({{"prepare", json::array({write({{"event", "selecting"}}), sleep_ms(20000)})}});
    auto timed_out = rig.prepare(json::object());
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), "Capture selection timed out.");
    EXPECT_EQ(rig.manager->status(), json({{"recording", false}}));

    // Selected, but the recorder never reports "ready" after its start line. Its
    // "selected" comes at once, but not always within 200 ms on a busy machine: only the
    // ready bound is under test here.
    rig.limits.selection = std::chrono::seconds(60);
    rig.fake.script({{"prepare", json::array({write({{"event", "selected"}}), read_line_to(rig.fake.file("line.txt")),
                                              sleep_ms(20000)})}});
    auto selection = rig.prepare(json::object());
    ASSERT_TRUE(selection) << selection.error();
    // The recorder takes the start line and then sleeps for 20 seconds, so start() can end only
    // through the 200 ms ready limit.
    auto started = rig.manager->start({{"selectionId", (*selection)["selectionId"]}});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Recording did not start in time.");
    EXPECT_EQ(rig.manager->status(), json({{"recording", false}}));  // the prepared target is gone
}

TEST(CaptureLifecycle, PrepareChecksComeBeforeTheRecorderStarts) {
    Rig rig;
    rig.fake.script({{"prepare", rig.prepare_script()}});
    struct Case {
        json params;
        std::string error;
    };
    // The same rules seen from their edges. A null sourceType is refused although leaving the key
    // out is allowed, as the calls with an empty object show. "picker" is valid for a direct start
    // but not here, and an area takes no source ID because the user draws it. The ID -1 is refused
    // even with no type given.
    const Case cases[] = {
        {{{"sourceType", "area"}, {"sourceId", 3}}, "Area selection does not accept a sourceId."},
        {{{"sourceType", nullptr}}, "sourceType must be display, window, or area."},
        {{{"sourceType", "picker"}}, "sourceType must be display, window, or area."},
        {{{"sourceId", -1}}, "Invalid capture source ID."},
    };
    for (const auto& c : cases) {
        auto attempt = rig.manager->begin_prepare(c.params);
        ASSERT_FALSE(attempt) << c.params.dump();
        EXPECT_EQ(attempt.error(), c.error);
    }
    EXPECT_TRUE(rig.fake.invocations().empty());

    // A selection that fails reports the recorder's sentence and leaves nothing behind.
    rig.fake.script({{"prepare", json::array({write({{"event", "error"}, {"error", "Chooser closed."}}), sleep_ms(20000)})}});
    // The recorder sends its error and then stays alive for 20 seconds, so the sentence must come
    // from the event itself and not from the process ending.
    auto failed = rig.prepare({{"sourceType", "area"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Chooser closed.");
    EXPECT_EQ(rig.manager->status(), json({{"recording", false}}));
}

TEST(CaptureLifecycle, APreparedTargetSurvivesBadStartRequests) {
    Rig rig;
    // With no target prepared, any selection ID gets the "choose first" sentence.
    EXPECT_EQ(rig.manager->start({{"selectionId", "nope"}}).error(), "Choose a capture target first.");
    rig.fake.script({{"prepare", rig.prepare_script()}});
    auto selection = rig.prepare(json::object());
    ASSERT_TRUE(selection) << selection.error();
    const std::string id = (*selection)["selectionId"];

    struct Case {
        json params;
        std::string error;
    };
    // The first two cases separate an ID of the wrong type from a well-formed one that does not
    // match the current selection. The other three carry the right ID and fail on an option, so
    // they show that options are checked before the prepared target is used up.
    const Case cases[] = {
        {{{"selectionId", 12}}, "Invalid selection ID."},
        {{{"selectionId", "00000000-0000-4000-8000-000000000000"}},
         "The capture selection changed. Choose the target again."},
        {{{"selectionId", id}, {"fps", 45}}, "Capture frame rate must be 30 or 60 fps."},
        {{{"selectionId", id}, {"systemAudio", "yes"}}, "systemAudio must be a boolean"},
        {{{"selectionId", id}, {"webcamId", ""}}, "webcamId must be a device ID or null"},
    };
    for (const auto& c : cases) {
        auto started = rig.manager->start(c.params);
        ASSERT_FALSE(started) << c.params.dump();
        EXPECT_EQ(started.error(), c.error);
        // After each refusal the same selection must still be on offer. If a bad request consumed
        // it, the user would have to choose the target again, and the good start after the loop
        // would fail.
        EXPECT_EQ(rig.manager->status()["selection"], *selection);
    }
    auto started = rig.manager->start({{"selectionId", id}});
    ASSERT_TRUE(started) << started.error();
    // Defaults are spelled out in the start line: a missing fps becomes 60 and missing system
    // audio becomes false, while a missing microphone or webcam leaves its key out.
    EXPECT_EQ(read_text(rig.fake.file("start-line.txt")), R"({"action":"start","fps":60,"systemAudio":false})");
    // A running take blocks both ways to a new one, the start call and a fresh selection.
    EXPECT_EQ(rig.manager->start({{"selectionId", id}}).error(), "A recording is already in progress.");
    EXPECT_EQ(rig.manager->begin_prepare(json::object()).error(), "A recording is already in progress.");
}

TEST(CaptureLifecycle, DirectStartPassesItsOptionsOnTheCommandLine) {
    Rig rig;
    rig.fake.script({{"record", rig.record_script()}});
    struct Case {
        json params;
        std::string error;
    };
    // A direct start has its own source rules: "area" works only through prepare, and a window
    // needs an ID. The number 45 is refused as a frame rate, unlike the text "30" further down,
    // which counts as absent.
    const Case refused[] = {
        {{{"sourceType", "area"}}, "sourceType must be picker, display, or window."},
        {{{"sourceType", "window"}}, "Choose a window before recording."},
        {{{"fps", 45}}, "Capture frame rate must be 30 or 60 fps."},
        {{{"microphoneId", 5}}, "microphoneId must be a device ID or null"},
        {{{"sourceId", "x"}}, "Invalid capture source ID."},
    };
    for (const auto& c : refused) {
        auto started = rig.manager->start(c.params);
        ASSERT_FALSE(started) << c.params.dump();
        EXPECT_EQ(started.error(), c.error);
    }
    EXPECT_TRUE(rig.fake.invocations().empty());

    // A frame rate that is not a whole number counts as absent; only `true` turns audio on.
    auto started = rig.manager->start({{"sourceType", "window"}, {"sourceId", "+7"}, {"fps", "30"},
                                       {"microphoneId", "mic"}, {"webcamId", nullptr}, {"systemAudio", 1}});
    ASSERT_TRUE(started) << started.error();
    // The eight arguments are the command, the movie path, the source type, the source ID, the
    // frame rate, the audio word, the microphone and the webcam.
    auto args = rig.fake.invocations().back();
    ASSERT_EQ(args.size(), 8u);
    EXPECT_EQ(args[0], "record");
    EXPECT_TRUE(std::string(args[1]).starts_with((rig.fake.root() / "data" / "recordings" / "Take-").string()));
    // Skips the command and the path, then compares the rest. "+7" became "7", the text "30" fell
    // back to 60, the number 1 did not turn audio on and gave "silent", and the null webcam became
    // "off".
    EXPECT_EQ(json(std::vector<json>(args.begin() + 2, args.end())), json({"window", "7", "60", "silent", "mic", "off"}));
    EXPECT_EQ(rig.manager->start(json::object()).error(), "A recording is already in progress.");
    // The take has to be stopped before the second start, which would otherwise be refused as
    // already in progress.
    ASSERT_TRUE(rig.manager->stop());

    ASSERT_TRUE(rig.manager->start({{"fps", 30}, {"audio", true}, {"webcamId", "cam"}}));
    args = rig.fake.invocations().back();
    // With no source given, the type falls back to "picker" and the ID to "default". The key
    // "audio" turns sound on here just as "systemAudio" is meant to, and the microphone that was
    // left out is "off".
    EXPECT_EQ(json(std::vector<json>(args.begin() + 2, args.end())), json({"picker", "default", "30", "audio", "off", "cam"}));
}

TEST(CaptureLifecycle, FailedStartsKillTheirRecorder) {
    TimeLimits limits = quick_limits();
    // Long enough for the fake recorder to start and answer on a loaded machine, short
    // enough that the cases that wait it out stay quick; the recorders that are waited
    // out sleep far longer.
    limits.direct_ready = std::chrono::seconds(10);
    limits.picker_ready = std::chrono::seconds(10);
    Rig rig(limits);
    struct Case {
        json steps;
        json params;
        std::string error;
    };
    // Four ways to miss "ready": an error event from a recorder that stays alive, an exit without
    // any event, and two silent recorders. An empty request means the picker, so the third case
    // runs into `picker_ready`, while the display case runs into `direct_ready`; each has its own
    // sentence.
    const Case cases[] = {
        {json::array({write({{"event", "error"}, {"error", "No permission."}}), sleep_ms(600000)}), json::object(),
         "No permission."},
        {json::array({write_text("warming up")}), json::object(), exited_early},
        {json::array({sleep_ms(600000)}), json::object(), "Window selection timed out. Choose a window to try again."},
        {json::array({sleep_ms(600000)}), {{"sourceType", "display"}},
         "Recording did not start. Check that Quorvelle can open the X display (DISPLAY), then try again."},
    };
    for (const auto& c : cases) {
        rig.fake.script({{"record", c.steps}});
        auto start = std::chrono::steady_clock::now();
        auto started = rig.manager->start(c.params);
        // A recorder that was waited for to its end would take ten minutes, so finishing within 60
        // seconds shows that start() did not do so.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << c.error;
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), c.error);
        EXPECT_EQ(rig.manager->status(), json({{"recording", false}}));
    }
}

TEST(CaptureLifecycle, StopFailuresLeaveTheManagerIdle) {
    Rig rig;
    EXPECT_EQ(rig.manager->stop().error(), "There is no recording in progress.");
    const json finished = {{"event", "finished"}, {"duration", 2}};
    struct Case {
        json steps;
        std::string error;
    };
    // A zero, missing or overlong duration gets the same sentence as a missing movie. Where the
    // recorder says "finished" but exits with code 1, the exit code decides, although the movie is
    // missing too. A cursor file that is absent or is not a list fails the stop even though the
    // movie is there.
    const Case cases[] = {
        {rig.record_script({{"event", "finished"}, {"duration", 0}}), "The screen recording contains no video frames."},
        {rig.record_script({{"event", "finished"}, {"duration", 86400.5}}), "The screen recording contains no video frames."},
        {rig.record_script({{"event", "finished"}}), "The screen recording contains no video frames."},
        {(json::array({write({{"event", "ready"}}), wait_stop(rig.fake.file("stop.txt")), write_cursor(), write(finished)})),
         "The screen recording contains no video frames."},
        {(json::array({write({{"event", "ready"}}), wait_stop(rig.fake.file("stop.txt")),
                           copy_to_movie(rig.fake.movie_fixture()), write(finished)})),
         "The recording was saved, but cursor metadata could not be read: No such file or directory (os error 2)"},
        {(json::array({write({{"event", "ready"}}), wait_stop(rig.fake.file("stop.txt")),
                           copy_to_movie(rig.fake.movie_fixture()), write_cursor(R"({"t":0})"), write(finished)})),
         "Invalid cursor metadata: expected a list of cursor samples"},
        {(json::array({write({{"event", "ready"}}), wait_stop(rig.fake.file("stop.txt")), write(finished), exit_with(1)})),
         "The recording could not be finalized."},
        {(json::array({write({{"event", "ready"}}), wait_stop(rig.fake.file("stop.txt"))})), exited_early},
        {(json::array({write({{"event", "ready"}}), wait_stop(rig.fake.file("stop.txt")),
                           write({{"event", "error"}, {"error", "Disk full."}})})),
         "Disk full."},
    };
    // All cases share one rig, so each failed stop must also leave the manager able to start the
    // next take.
    for (const auto& c : cases) {
        rig.fake.script({{"record", c.steps}});
        ASSERT_TRUE(rig.manager->start(json::object())) << c.error;
        auto take = rig.manager->stop();
        ASSERT_FALSE(take) << c.error;
        EXPECT_EQ(take.error(), c.error);
        EXPECT_EQ(rig.manager->status(), json({{"recording", false}}));
        // The failed stop used up the recording, so a second stop finds none and does not repeat
        // the first error.
        EXPECT_EQ(rig.manager->stop().error(), "There is no recording in progress.");
    }
}

TEST(CaptureLifecycle, StopTimeLimits) {
    TimeLimits limits = quick_limits();
    limits.finish = std::chrono::milliseconds(300);
    limits.exit = std::chrono::milliseconds(300);
    Rig rig(limits);
    const json finished = {{"event", "finished"}, {"duration", 2}};
    rig.fake.script({{"record", json::array({write({{"event", "ready"}}), wait_stop(rig.fake.file("stop.txt")), sleep_ms(20000)})}});
    ASSERT_TRUE(rig.manager->start(json::object()));
    // The sentence names 30 seconds whatever limit is set; here it comes after 300 ms. This
    // recorder writes no movie at all, so there is no growing file to extend the wait.
    EXPECT_EQ(rig.manager->stop().error(), "The recording could not finish within 30 seconds.");

    // Finished, but the recorder never exits. Its "finished" comes at once, but not always
    // within 300 ms on a busy machine: only the exit bound is under test here.
    limits.finish = std::chrono::seconds(60);
    // A second rig is needed because the manager receives its limits when it is constructed.
    Rig never_exits(limits);
    auto& fake = never_exits.fake;
    fake.script({{"record", json::array({write({{"event", "ready"}}), wait_stop(fake.file("stop.txt")),
                                         copy_to_movie(fake.movie_fixture()), write_cursor(), write(finished),
                                         sleep_ms(20000)})}});
    ASSERT_TRUE(never_exits.manager->start(json::object()));
    // The movie, the cursor file and the "finished" event are all in order here, yet the stop
    // still fails, because the process sleeps on past the 300 ms exit limit.
    EXPECT_EQ(never_exits.manager->stop().error(), "The recording process did not exit cleanly.");
    EXPECT_EQ(never_exits.manager->status(), json({{"recording", false}}));
}

TEST(CaptureLifecycle, ARecorderThatDiesIsReportedUntilReplaced) {
    Rig rig;
    rig.fake.script({{"record", json::array({write({{"event", "ready"}}), exit_with(3)})}});
    ASSERT_TRUE(rig.manager->start(json::object()));
    const json died = {{"recording", false}, {"error", "The screen recording stopped unexpectedly. Please start a new take."}};
    json status;
    // Allows 3000 rounds of 20 ms, about a minute, for the exit to be noticed. A default json is
    // null and so differs from `died`, which means that at least one round runs.
    for (int i = 0; i < 3000 && status != died; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        (void)rig.manager->running_take_ended();
        status = rig.manager->status();
    }
    EXPECT_EQ(status, died);
    EXPECT_EQ(rig.manager->status(), died);  // every call, not only the first

    // Starting a new take is what clears the reported error; the status then shows a plain running
    // recording.
    rig.fake.script({{"record", rig.record_script()}});
    auto again = rig.manager->start(json::object());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(rig.manager->status()["recording"], true);
}

TEST(CapturePreview, RepliesAndCancellation) {
    Rig rig;
    const json reply = {{"sourceType", "display"}, {"sourceId", 8}, {"image", nullptr}, {"reason", "Display asleep"}};
    rig.fake.script({{"preview", json::array({sleep_ms(300), write(reply)})}});
    auto& previews = rig.manager->previews();

    // The second request cancels the first; each result belongs to its own attempt.
    auto first = previews.begin({{"sourceType", "display"}, {"sourceId", 8}});
    // The same display is given once as a number and once as text. Both are accepted, and the
    // reply with the number 8 counts as a match for the request with "8".
    auto second = previews.begin({{"sourceType", "display"}, {"sourceId", "8"}});
    ASSERT_TRUE(first && second);
    // finish is given the attempt's ID, so ending the cancelled first attempt leaves the second
    // one pending and able to deliver.
    auto first_result = previews.finish(first->attempt_id(), first->wait(rig.limits.preview));
    EXPECT_EQ(first_result.error(), "Preview cancelled");
    auto second_result = previews.finish(second->attempt_id(), second->wait(rig.limits.preview));
    ASSERT_TRUE(second_result) << second_result.error();
    // A null image with a reason is a valid reply and is passed through unchanged, not turned into
    // a failure.
    EXPECT_EQ(*second_result, reply);
    EXPECT_FALSE(previews.pending());
    EXPECT_EQ(rig.fake.invocations().back(), json({"preview", "display", "8"}));

    // cancel_if leaves another request's preview alone and compares ids canonically.
    const std::string request = "6F9619FF-8B86-D011-B42D-00CF4FC964FF";
    auto third = previews.begin({{"sourceType", "display"}, {"sourceId", 8}, {"requestId", request}});
    ASSERT_TRUE(third);
    previews.cancel_if(std::string("00000000-0000-4000-8000-000000000000"));
    EXPECT_TRUE(previews.pending());
    previews.cancel_if(std::string("{6f9619ff-8b86-d011-b42d-00cf4fc964ff}"));
    EXPECT_FALSE(previews.pending());
    // Cancelling takes effect before anybody waits: a wait that begins afterwards still gets the
    // cancelled sentence.
    EXPECT_EQ(third->wait(rig.limits.preview).error(), "Preview cancelled");
}

TEST(CapturePreview, FailuresOfTheRequestAndTheOutput) {
    TimeLimits limits = quick_limits();
    limits.preview = std::chrono::milliseconds(300);
    Rig rig(limits);
    auto& previews = rig.manager->previews();
    const json good = {{"sourceType", "display"}, {"sourceId", 8}, {"image", nullptr}};
    struct Case {
        json params;
        json steps;
        std::string error;
        // How long the preview is waited for: the preview bound where it is under test,
        // else long enough for a recorder that answers at once on a busy machine.
        std::chrono::milliseconds wait = std::chrono::seconds(60);
    };
    const json display8 = {{"sourceType", "display"}, {"sourceId", 8}};
    // The first three are refused by begin, so their scripts stay empty. The reply for source 7
    // does not answer a request for 8. The limit case writes 262145 spaces, one more than 256 *
    // 1024, and fails although a good reply follows. An error event names no source, so it counts
    // as a mismatch, while an exit without output gives the "no result" sentence.
    const Case cases[] = {
        {{{"sourceType", "area"}, {"sourceId", 8}}, json::array(), "Preview sourceType must be display or window"},
        {{{"sourceType", "display"}}, json::array(), "Choose a preview source"},
        {{{"sourceType", "display"}, {"sourceId", 8}, {"requestId", "abc"}}, json::array(), "Invalid preview request ID"},
        {display8, json::array({sleep_ms(20000)}), "Preview timed out", limits.preview},
        {display8, json::array({write({{"sourceType", "display"}, {"sourceId", 7}, {"image", nullptr}})}),
         "Mismatched source preview"},
        {display8, json::array({{{"write_repeat", {{"text", " "}, {"count", 262145}}}}, write(good)}),
         "Preview exceeds size limit"},
        {display8, json::array({write({{"event", "error"}, {"error", "Window closed."}}), exit_with(1)}),
         "Mismatched source preview"},
        {display8, json::array({exit_with(1)}), "The native recorder returned no result."},
    };
    for (const auto& c : cases) {
        rig.fake.script({{"preview", c.steps}});
        // A refused begin has no attempt to wait for, so its error is put into the same result
        // type and both kinds of failure share the checks below.
        auto attempt = previews.begin(c.params);
        Result<json> result = attempt ? previews.finish(attempt->attempt_id(), attempt->wait(c.wait))
                                      : Result<json>(std::unexpected(attempt.error()));
        ASSERT_FALSE(result) << c.error;
        EXPECT_EQ(result.error(), c.error);
        EXPECT_FALSE(previews.pending());
    }
}

// A recorder that ended before "stop" reached it (a stop signal, a failure mid-take) has
// said all it will: its events are read despite the broken pipe, and a take with a
// playable movie is delivered, carrying the failure sentence when it failed.
TEST(CaptureLifecycle, ATakeThatEndedOnItsOwnIsStillCollected) {
    const std::string failed = "System audio stopped: the PulseAudio server went away.";
    struct Case {
        const char* name;
        // The script is built by a function because each case gets a fresh rig inside the loop,
        // and the steps need that rig's own movie fixture.
        std::function<json(Rig&)> script;
        std::string outcome;  // "take" or "take, failed: ..." or the failure
    };
    // None of these scripts waits for "stop", so each recorder ends on its own. Without a cursor
    // file a take that failed is still delivered, whereas a normal stop reports the missing file
    // as an error. Only when there is no movie does the failure sentence become the result itself.
    const std::vector<Case> cases = {
        {"ended by a signal",
         [](Rig& r) {
             return json::array({write({{"event", "ready"}}), copy_to_movie(r.fake.movie_fixture()), write_cursor(),
                                 write({{"event", "finished"}, {"duration", 2}})});
         },
         "take"},
        {"failed with a playable movie",
         [&](Rig& r) {
             return json::array({write({{"event", "ready"}}), write({{"event", "error"}, {"error", failed}}),
                                 copy_to_movie(r.fake.movie_fixture()), write_cursor(),
                                 write({{"event", "finished"}, {"duration", 2}, {"error", failed}}),
                                 write({{"event", "error"}, {"error", failed}}), exit_with(1)});
         },
         "take, failed: " + failed},
        {"failed without a cursor file",
         [&](Rig& r) {
             return json::array({write({{"event", "ready"}}), copy_to_movie(r.fake.movie_fixture()),
                                  write({{"event", "finished"}, {"duration", 2}, {"error", failed}}),
                                  write({{"event", "error"}, {"error", failed}}), exit_with(1)});
         },
         "take, failed: " + failed},
        {"failed with nothing playable",
         [&](Rig&) {
             return json::array({write({{"event", "ready"}}), write({{"event", "error"}, {"error", failed}}),
                                 write({{"event", "error"}, {"error", failed}}), exit_with(1)});
         },
         failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.fake.script({{"record", c.script(rig)}});
        ASSERT_TRUE(rig.manager->start(json::object()));
        // Waiting for the end first makes sure that stop() meets a recorder that is already gone,
        // which is the situation under test.
        ASSERT_TRUE(wait_until([&] { return rig.manager->running_take_ended(); }));
        // Until the take is collected, the status carries an error even for the recorder that
        // finished without a failure.
        EXPECT_TRUE(rig.manager->status().contains("error"));
        auto media = rig.manager->stop();
        // Folds the three outcomes into one string: no take, a take with a failure sentence, or a
        // plain take.
        std::string got = !media ? media.error() : media->failure ? "take, failed: " + *media->failure : "take";
        EXPECT_EQ(got, c.outcome);
        if (media) { EXPECT_EQ(media->duration, 2.0); }
        // Here stop() has told the caller how the take ended, so the status returns to plain idle
        // without an error.
        EXPECT_EQ(rig.manager->status(), json({{"recording", false}}));
    }
}

// The status that sees an ended recorder can collect its take; from then on it reports
// the sentence until a new take starts.
TEST(CaptureLifecycle, ACollectedTakeLeavesItsSentenceInTheStatus) {
    Rig rig;
    const std::string failed = "The connection to the X display was lost.";
    rig.fake.script({{"record", json::array({write({{"event", "ready"}}), copy_to_movie(rig.fake.movie_fixture()),
                                             write_cursor(),
                                             write({{"event", "finished"}, {"duration", 2}, {"error", failed}}),
                                             exit_with(1)})}});
    // With no take started there is nothing to collect, and the call says so with an empty result,
    // not with an error.
    EXPECT_FALSE(rig.manager->collect_ended_take());
    ASSERT_TRUE(rig.manager->start(json::object()));
    ASSERT_TRUE(wait_until([&] { return rig.manager->running_take_ended(); }));
    auto media = rig.manager->collect_ended_take();
    // The result has two layers: the outer one tells whether there was an ended take, the inner
    // one whether it could be delivered.
    ASSERT_TRUE(media && *media);
    EXPECT_EQ((*media)->failure, failed);
    const json reported = {{"recording", false}, {"error", failed}};
    EXPECT_EQ(rig.manager->status(), reported);
    // Asked twice on purpose: reading the status must not use up the sentence.
    EXPECT_EQ(rig.manager->status(), reported);
    rig.fake.script({{"record", rig.record_script()}});
    ASSERT_TRUE(rig.manager->start(json::object()));
    EXPECT_EQ(rig.manager->status()["recording"], true);
    ASSERT_TRUE(rig.manager->stop());
}

// A recorder that is still writing its movie (a slow disk) is waited for past the
// finishing limit, as long as the movie keeps growing.
TEST(CaptureLifecycle, AFinishThatKeepsWritingIsWaitedFor) {
    TimeLimits limits = quick_limits();
    limits.finish = std::chrono::milliseconds(300);
    Rig rig(limits);
    json steps = json::array({write({{"event", "ready"}}), wait_stop(rig.fake.file("stop.txt"))});
    // Six writes make the movie grow from 100 to 600 bytes with 200 ms after each one. That is
    // 1200 ms in all, four times the 300 ms limit, while each single pause stays below it, so
    // growth is visible within every limit's span.
    for (int i = 1; i <= 6; ++i) {
        steps.push_back({{"write_file", {{"path", "{movie}"}, {"text", std::string(std::size_t(i) * 100, 'x')}}}});
        steps.push_back(sleep_ms(200));
    }
    // The real movie replaces the filler text only at the end. Without it the take would have
    // nothing playable to deliver, however long the wait had lasted.
    for (const auto& step : {copy_to_movie(rig.fake.movie_fixture()), write_cursor(),
                             write({{"event", "finished"}, {"duration", 2}})})
        steps.push_back(step);
    rig.fake.script({{"record", steps}});
    ASSERT_TRUE(rig.manager->start(json::object()));
    auto media = rig.manager->stop();
    ASSERT_TRUE(media) << media.error();
    EXPECT_EQ(media->duration, 2.0);
}
