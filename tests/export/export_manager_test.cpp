// The job table and the checks of export.start. A stand-in ffmpeg (a shell script chosen
// with QUORVELLE_FFMPEG) keeps jobs running or makes them fail at will.
#include "export/export_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "common/failure.h"
#include "export/job_steps.h"
#include "media_fixture.h"
#include "support/time_limit.h"

using namespace quorvelle;
using namespace quorvelle::exports;
using quorvelle::fixture::TestFolder;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The source file exists (an export refuses a recording it cannot open before anything
// runs) but holds nothing: the stand-in ffmpeg never reads it.
model::Project project_in(const fs::path& folder) {
    std::ofstream(folder / "screen.mp4", std::ios::app).close();
    model::Project project = model::Project::make_default();
    model::Source source;
    source.id = "screen";
    source.name = "screen.mp4";
    source.path = (folder / "screen.mp4").string();
    source.duration = 2;
    source.width = 1920;
    source.height = 1080;
    source.fps = 30;
    project.sources.push_back(source);
    model::Clip clip;
    clip.id = "clip";
    clip.source_id = "screen";
    clip.out = 2;
    clip.audio = false;
    project.clips.push_back(clip);
    return project;
}

// Installs a stand-in ffmpeg script for the life of the object, and a stand-in ffprobe
// that measures the empty source as the project stores it (an export refuses a source
// it cannot measure).
const std::string upright_probe = "echo '{\"streams\":[{\"width\":1920,\"height\":1080}]}'";

class FakeFfmpeg {
public:
    FakeFfmpeg(const fs::path& folder, const std::string& body, const std::string& probe_body = upright_probe)
        : path_(folder / "fake-ffmpeg"), probe_(folder / "fake-ffprobe") {
        std::ofstream(path_) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path_, fs::perms::owner_all);
        ::setenv("QUORVELLE_FFMPEG", path_.c_str(), 1);
        std::ofstream(probe_) << "#!/bin/sh\n" << probe_body << "\n";
        fs::permissions(probe_, fs::perms::owner_all);
        ::setenv("QUORVELLE_FFPROBE", probe_.c_str(), 1);
    }
    ~FakeFfmpeg() {
        ::unsetenv("QUORVELLE_FFMPEG");
        ::unsetenv("QUORVELLE_FFPROBE");
    }

private:
    fs::path path_;
    fs::path probe_;
};

nlohmann::json wait_until_finished(ExportManager& manager, const std::string& id) {
    for (int i = 0; i < 60000 && manager.is_active(); ++i) std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(manager.is_active());
    return *manager.status(id);
}

}  // namespace

TEST(ExportStart, RefusesBadRequestsInOrderAndCreatesNothing) {
    TestFolder folder;
    const std::string dir = folder.path().string();
    std::ofstream(folder.path() / "screen.mp4") << "x";
    std::ofstream(folder.path() / "taken.mp4") << "x";
    fs::create_symlink(folder.path() / "screen.mp4", folder.path() / "alias.mp4");
    struct Case {
        nlohmann::json params;
        std::string message;
    };
    const std::string long_name = std::string(296, 'n') + ".mp4";
    const Case cases[] = {
        {{{"format", "mp4"}}, "Choose an export path"},
        {{{"path", 5}}, "Choose an export path"},
        {{{"path", dir + "/a.mp4" + std::string(1, '\0') + ".mov"}, {"format", "mov"}}, "File paths cannot contain a NUL character"},
        {{{"path", dir + "/a.mp4"}, {"format", "GIF"}}, "Export format must be mp4, mov, or gif"},
        {{{"path", dir + "/a.mp4"}, {"quality", nullptr}}, "quality must be standard, high, or maximum"},
        {{{"path", dir + "/a.gif"}, {"format", "gif"}, {"quality", "low"}}, "quality must be standard, high, or maximum"},
        {{{"path", dir + "/a.mp4"}, {"preset", "480p"}},
         "Export preset must be fit, 720p, 1080p, or 4k (GIF also supports 480p)"},
        {{{"path", dir + "/a.mp4"}, {"preset", "8k"}},
         "Export preset must be fit, 720p, 1080p, or 4k (GIF also supports 480p)"},
        {{{"path", dir + "/a.mp4"}, {"fps", 24}}, "Video supports 30/60 fps; GIF supports 10/15/20/30/60 fps"},
        {{{"path", dir + "/a.gif"}, {"format", "gif"}, {"fps", 25}},
         "Video supports 30/60 fps; GIF supports 10/15/20/30/60 fps"},
        {{{"path", dir + "/a.mp4"}, {"fps", 30.0}}, "Invalid frame rate"},
        {{{"path", dir + "/a.mp4"}, {"fps", -30}}, "Invalid frame rate"},
        {{{"path", dir + "/a.mp4"}, {"fps", nullptr}}, "Invalid frame rate"},
        {{{"path", dir + "/a.mp4"}, {"overwrite", "yes"}}, "overwrite must be boolean"},
        {{{"path", dir + "/missing/a.mp4"}},
         "The export folder \"" + dir + "/missing\" does not exist; choose an existing folder"},
        // A file where the folder should be takes no file: refused at the start, not
        // once the export has rendered.
        {{{"path", dir + "/taken.mp4/a.mp4"}},
         "The export folder \"" + dir + "/taken.mp4\" is a file, not a folder; choose an existing folder"},
        // A folder named without its slash, replaced or not.
        {{{"path", dir + "/adir"}, {"format", "gif"}}, "\"" + dir + "/adir\" names a folder, not a file; choose an export filename"},
        {{{"path", dir + "/adir"}, {"overwrite", true}},
         "\"" + dir + "/adir\" names a folder, not a file; choose an export filename"},
        {{{"path", "/"}}, "\"/\" names a folder, not a file; choose an export filename"},
        {{{"path", dir + "/"}}, "\"" + dir + "/\" names a folder, not a file; choose an export filename"},
        {{{"path", dir + "/screen.mp4"}, {"overwrite", true}},
         "Export cannot overwrite the source media \"" + dir + "/screen.mp4\"; choose another filename"},
        {{{"path", dir + "/alias.mp4"}, {"overwrite", true}},
         "Export cannot overwrite the source media \"" + dir + "/alias.mp4\"; choose another filename"},
        {{{"path", dir + "/taken.mp4"}},
         "An export already exists at \"" + dir + "/taken.mp4\". Confirm replacement or choose a new filename"},
        {{{"path", dir + "/a.mov"}},
         "\"" + dir + "/a.mov\" does not end in .mp4; use a .mp4 filename for this format"},
        {{{"path", dir + "/a.mp4"}, {"format", "mov"}},
         "\"" + dir + "/a.mp4\" does not end in .mov; use a .mov filename for this format"},
        {{{"path", dir + "/a"}, {"format", "gif"}},
         "\"" + dir + "/a\" has no extension; use a .gif filename for this format"},
        {{{"path", dir + "/.mp4"}}, "\"" + dir + "/.mp4\" has no extension; use a .mp4 filename for this format"},
        // A name the folder's file system cannot hold: refused before anything renders.
        {{{"path", dir + "/" + long_name}},
         "\"" + dir + "/" + long_name + "\" has a longer filename than the export folder takes (at most " +
             std::to_string(::pathconf(dir.c_str(), _PC_NAME_MAX)) + " bytes); choose a shorter filename"},
        // The path as given, on one line whatever it holds.
        {{{"path", dir + "/two\nlines"}}, "\"" + dir + "/two\\nlines\" has no extension; use a .mp4 filename for this format"},
    };
    fs::create_directory(folder.path() / "adir");
    ExportManager manager(folder.path() / "data");
    // The same sentences with a saved project open as without one.
    const SavedProjectPath saved = [&]() -> std::optional<fs::path> { return folder.path() / "project.quorvelle"; };
    for (const auto& c : cases) {
        for (const SavedProjectPath& open : {SavedProjectPath{}, saved}) {
            auto answer = manager.start(project_in(folder.path()), c.params, {}, open);
            ASSERT_FALSE(answer) << c.params.dump();
            EXPECT_EQ(answer.error(), c.message) << c.params.dump() << (open ? " with a saved project" : "");
        }
    }
    EXPECT_FALSE(manager.is_active());
    EXPECT_FALSE(fs::exists(folder.path() / "data"));

    model::Project empty = project_in(folder.path());
    empty.clips.clear();
    EXPECT_EQ(manager.start(empty, {{"path", 1}}).error(), "Add a recording before exporting");
    EXPECT_EQ(options(empty).error(), "Add a recording before exporting");

    model::Project orphan = project_in(folder.path());
    orphan.clips[0].source_id = "gone";
    EXPECT_EQ(options(orphan).error(), "Source gone does not exist");

    // A sound placed past the bound the preview keeps (by a file written elsewhere: the
    // edits refuse it) is a timeline no export finishes: refused at the start by name,
    // before any work file is made.
    for (const double start : {1e300, 2e8}) {
        SCOPED_TRACE(start);
        model::Project far = project_in(folder.path());
        far.sources[0].has_audio = true;
        model::AudioClip sound;
        sound.id = "far";
        sound.source_id = "screen";
        sound.start = start;
        sound.out = 2;
        far.audio_clips.push_back(sound);
        ASSERT_TRUE(far.validate([](std::string_view) { return Result<void>{}; })) << "the project keeps it";
        EXPECT_EQ(manager.start(far, {{"path", dir + "/a.mp4"}}).error(),
                  "Audio clip far ends past 100,000,000 seconds, the latest time the export and the preview can "
                  "play.");
        EXPECT_FALSE(fs::exists(folder.path() / "data"));
        EXPECT_FALSE(fs::exists(dir + "/a.mp4"));
    }

    model::Project huge = project_in(folder.path());
    huge.style.aspect_ratio = "source";
    huge.sources[0].width = 100;
    huge.sources[0].height = 1000;
    EXPECT_EQ(manager.start(huge, {{"path", dir + "/a.mp4"}, {"preset", "4k"}}).error(),
              "Export canvas exceeds the 8192-pixel limit; choose another aspect ratio or lower resolution");

    ::setenv("QUORVELLE_FFMPEG", (folder.path() / "no-ffmpeg").c_str(), 1);
    EXPECT_EQ(manager.start(project_in(folder.path()), {{"path", dir + "/a.mp4"}}).error(),
              "Install FFmpeg to export recordings");
    ::unsetenv("QUORVELLE_FFMPEG");
}

TEST(ExportStart, OptionsOfferFivePresetsInOrder) {
    TestFolder folder;
    auto answer = options(project_in(folder.path()));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->dump(),
              R"([{"height":1080,"preset":"fit","width":1920},{"height":480,"preset":"480p","width":852},)"
              R"({"height":720,"preset":"720p","width":1280},{"height":1080,"preset":"1080p","width":1920},)"
              R"({"height":2160,"preset":"4k","width":3840}])");
}

TEST(ExportJobs, OneRunsAtATimeAndCancelStopsItsChildAndFiles) {
    TestFolder folder;
    const fs::path pid_file = folder.path() / "child.pid";
    // It reports one second of a two-second clip written, and a value that is no number.
    FakeFfmpeg fake(folder.path(), "echo out_time_us=1000000\necho out_time_us=soon\necho $$ > '" +
                                       pid_file.string() + "'\nexec sleep 600");
    ExportManager manager(folder.path() / "data");

    auto started = manager.start(project_in(folder.path()),
                                 {{"path", (folder.path() / "a.gif").string()}, {"format", "gif"}, {"quality", "standard"}});
    ASSERT_TRUE(started) << started.error();
    const std::string id = (*started)["id"];
    EXPECT_EQ((*started)["status"], "running");
    EXPECT_EQ((*started)["stage"], "rendering");
    EXPECT_EQ((*started)["progress"], 0.0);
    EXPECT_TRUE((*started)["remainingSeconds"].is_null());
    EXPECT_FALSE(started->contains("error"));
    EXPECT_TRUE(manager.is_active());

    auto second = manager.start(project_in(folder.path()), {{"path", (folder.path() / "b.mp4").string()}});
    EXPECT_EQ(second.error(), "An export is already running");

    // The file may be there before its number is written: the number is waited for.
    pid_t child = 0;
    for (int i = 0; i < 6000 && child <= 0; ++i) {
        std::this_thread::sleep_for(10ms);
        std::ifstream(pid_file) >> child;
    }
    ASSERT_GT(child, 0);

    // Half the clip is 0.45 of the GIF's rendering stage, which is 0.2 of the job.
    for (int i = 0; i < 6000 && (*manager.status(id))["progress"].get<double>() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_NEAR((*manager.status(id))["progress"].get<double>(), 0.09, 1e-9);

    // Progress of the stage only moves forward and never reaches 1 before the end.
    manager.progress(id, 0.5);
    manager.progress(id, 0.4);
    EXPECT_DOUBLE_EQ((*manager.status(id))["progress"].get<double>(), 0.1);  // GIF rendering spans 0.2
    manager.stage(id, "palette", 0.05, 0.05, false);
    EXPECT_DOUBLE_EQ((*manager.status(id))["progress"].get<double>(), 0.1);
    manager.stage(id, "encodingGif", 0.25, 0.74, true);
    manager.progress(id, 5.0);
    EXPECT_DOUBLE_EQ((*manager.status(id))["progress"].get<double>(), 0.99);

    auto cancelled = manager.cancel(id);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ((*cancelled)["status"], "cancelled");
    auto finished = wait_until_finished(manager, id);
    EXPECT_EQ(finished["status"], "cancelled");
    EXPECT_FALSE(finished.contains("error"));
    // The child was killed and reaped: its pid no longer exists, not even as a zombie.
    for (int i = 0; i < 6000 && ::kill(child, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_NE(::kill(child, 0), 0);
    EXPECT_FALSE(fs::exists(folder.path() / "data" / "exports" / id));
    for (const auto& entry : fs::directory_iterator(folder.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".quorvelle-export-"), std::string::npos);
    }
    EXPECT_EQ(manager.cancel("nope").error(), "Export job not found");
    EXPECT_EQ(manager.status("nope").error(), "Export job not found");

    // Once it has ended, the next start is accepted.
    auto again = manager.start(project_in(folder.path()), {{"path", (folder.path() / "b.mp4").string()}});
    ASSERT_TRUE(again) << again.error();
    manager.cancel((*again)["id"]);
    wait_until_finished(manager, (*again)["id"]);
}

// A client that saw "cancelled" (from export.cancel, or from export.status while the
// cancel is still on its way) may start the next export at once: the cancelled job's
// task takes a while to stop its child and remove its files, and the start is not told
// meanwhile that an export is running.
TEST(ExportJobs, AStartRightAfterACancelIsAccepted) {
    TestFolder folder;
    // The child outlives its cancel by a moment: it is stopped only at the runner's next check.
    FakeFfmpeg fake(folder.path(), "echo out_time_us=1000\nexec sleep 600");
    enum class Before { cancel_answered, status_cancelled, nothing };
    const struct {
        Before before;
        bool accepted;
    } cases[] = {{Before::cancel_answered, true}, {Before::status_cancelled, true}, {Before::nothing, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.before));
        for (int round = 0; round < 5; ++round) {
            ExportManager manager(folder.path() / "data");
            auto first = manager.start(project_in(folder.path()), {{"path", (folder.path() / "a.mp4").string()}});
            ASSERT_TRUE(first) << first.error();
            const std::string id = (*first)["id"];
            std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
            std::thread canceller;
            if (c.before == Before::cancel_answered) {
                EXPECT_EQ((*manager.cancel(id))["status"], "cancelled");
            } else if (c.before == Before::status_cancelled) {
                canceller = std::thread([&] { (void)manager.cancel(id); });
                while ((*manager.status(id))["status"] != "cancelled") std::this_thread::yield();
            }
            auto next = manager.start(project_in(folder.path()), {{"path", (folder.path() / "b.mp4").string()}});
            if (canceller.joinable()) canceller.join();
            if (c.accepted) {
                ASSERT_TRUE(next) << next.error();
                EXPECT_EQ((*manager.status(id))["status"], "cancelled");
                manager.cancel((*next)["id"]);
                wait_until_finished(manager, (*next)["id"]);
            } else {
                EXPECT_EQ(next.error(), "An export is already running");
                manager.cancel(id);
                wait_until_finished(manager, id);
            }
        }
    }
}

namespace {

// A project whose timeline also plays a sound file (its own source, which no picture
// shows): only the making of the sound looks at it while the export renders.
model::Project project_with_sound(const fs::path& folder) {
    model::Project project = project_in(folder);
    std::ofstream(folder / "voice.m4a", std::ios::app).close();
    model::Source voice;
    voice.id = "voice";
    voice.name = "voice.m4a";
    voice.path = (folder / "voice.m4a").string();
    voice.kind = model::MediaKind::audio;
    voice.has_audio = true;
    voice.duration = 2;
    // The project's checks ask every source for a size and a rate.
    voice.width = 1;
    voice.height = 1;
    voice.fps = 30;
    project.sources.push_back(voice);
    model::AudioClip sound;
    sound.id = "sound";
    sound.source_id = "voice";
    sound.name = "voice";
    sound.out = 2;
    project.audio_clips.push_back(sound);
    return project;
}

// Sets an environment variable for the life of the object.
class Environment {
public:
    Environment(const char* name, std::optional<std::string> value) : name_(name) {
        if (value) ::setenv(name, value->c_str(), 1);
    }
    ~Environment() { ::unsetenv(name_); }

private:
    const char* name_;
};

}  // namespace

// A cancel stops the job in every step, where no progress stream is read: the probe of
// a shown recording, the read of where its data ends, the copy that takes a stream's
// orientation messages out, and on the ffmpeg-only path the sound's look at where a
// sound file's seconds start, made on a thread of its own while the pictures render.
// Each stand-in says that it has been entered (its pid in a file) and then holds for ten
// minutes; the cancel answers with the job ended, a start right after it is accepted, and
// the held child is gone.
TEST(ExportJobs, ACancelStopsTheStepsBeforeRenderingAndFreesTheSlot) {
    const std::string turned_probe =
        "echo '{\"streams\":[{\"width\":1920,\"height\":1080}],"
        "\"frames\":[{\"width\":1920,\"height\":1080,\"side_data_list\":[{\"rotation\":-90}]}]}'";
    const std::string hold = "echo $$ > \"$(dirname \"$0\")/held.pid\"; exec sleep 600";
    const struct {
        const char* step;
        std::string probe;
        std::string ffmpeg;
        bool sound = false;
    } cases[] = {
        {"the recording's probe", hold, "exit 1"},
        {"the read of where its data ends", "case \"$*\" in *packet=*) " + hold + ";; esac\n" + upright_probe, "exit 1"},
        {"the copy without orientation messages", turned_probe,
         "case \"$*\" in *display_orientation=remove*) " + hold + ";; esac\nexit 1"},
        // The pictures' runs hold too, so that the job is rendering when the probe is held.
        {"the sound's probe while the pictures render",
         "case \"$*\" in *format_name*voice.m4a*) " + hold + ";; esac\n" + upright_probe, "exec sleep 600", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        TestFolder folder;
        FakeFfmpeg fake(folder.path(), c.ffmpeg, c.probe);
        const Environment renderer("QUORVELLE_RENDERER", c.sound ? std::optional<std::string>("cpu") : std::nullopt);
        ExportManager manager(folder.path() / "data");
        const model::Project project = c.sound ? project_with_sound(folder.path()) : project_in(folder.path());
        auto first = manager.start(project, {{"path", (folder.path() / "a.mp4").string()}});
        ASSERT_TRUE(first) << first.error();
        const std::string id = (*first)["id"];

        pid_t held = 0;
        const auto until = std::chrono::steady_clock::now() + quorvelle::test_support::hang_bound(30s);
        while (held <= 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(5ms);
            std::ifstream(folder.path() / "held.pid") >> held;
        }
        ASSERT_GT(held, 0) << "the step was never entered";
        ASSERT_TRUE(manager.is_active());

        const auto cancelled_at = std::chrono::steady_clock::now();
        auto cancelled = manager.cancel(id);
        std::cout << c.step << ": cancel answered after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                           cancelled_at).count()
                  << " ms\n";
        ASSERT_TRUE(cancelled);
        EXPECT_EQ((*cancelled)["status"], "cancelled");
        EXPECT_FALSE(cancelled->contains("error"));
        EXPECT_FALSE(manager.is_active());
        auto next = manager.start(project, {{"path", (folder.path() / "b.mp4").string()}});
        ASSERT_TRUE(next) << next.error();

        while (::kill(held, 0) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        EXPECT_NE(::kill(held, 0), 0) << "the held child still runs";
        EXPECT_FALSE(fs::exists(folder.path() / "data" / "exports" / id));
        manager.cancel((*next)["id"]);
        EXPECT_EQ(wait_until_finished(manager, (*next)["id"])["status"], "cancelled");
    }
}

// A step that blocks where no child can be killed (a file-system call on a drive that is
// spinning up, a GPU device being made) is left behind on a cancel: the answer comes
// without it, and the step, once free, finds its flag raised and ends by itself, its
// result handed to the undoing of what it made. A step that ends first gives its own
// result, a failure included, and nothing is undone.
TEST(ExportSteps, ACancelLeavesBehindAStepThatCannotBeStopped) {
    enum class Step { answers, fails, blocks };
    for (const Step step : {Step::answers, Step::fails, Step::blocks}) {
        SCOPED_TRACE(static_cast<int>(step));
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        auto entered = std::make_shared<std::promise<void>>();
        auto ended = std::make_shared<std::promise<bool>>();  // whether the step saw itself left behind
        auto dropped = std::make_shared<std::promise<int>>();
        std::promise<void> release, answered;
        auto entered_now = entered->get_future();
        auto ended_now = ended->get_future();
        auto dropped_now = dropped->get_future();
        auto answered_now = answered.get_future();
        std::once_flag released;
        auto let_go = [&] { std::call_once(released, [&] { release.set_value(); }); };
        std::shared_future<void> held = release.get_future().share();
        std::thread canceller;
        if (step == Step::blocks) {
            canceller = std::thread([&] {
                entered_now.wait();
                cancel->store(true);
                // A cancel that is not answered lets the step go, so that the test fails
                // rather than hangs.
                if (answered_now.wait_for(quorvelle::test_support::hang_bound(10s)) != std::future_status::ready) let_go();
            });
        }
        auto result = unless_cancelled<int>(
            *cancel,
            [step, entered, held, ended](const std::atomic<bool>& left_behind) -> Result<int> {
                entered->set_value();
                if (step == Step::blocks) held.wait();
                ended->set_value(left_behind.load());
                if (step == Step::fails) return fail("The target folder cannot be written");
                return 7;
            },
            [dropped](Result<int>& made) { dropped->set_value(made.value_or(0)); });
        const bool still_held = ended_now.wait_for(0s) == std::future_status::timeout;
        answered.set_value();
        if (canceller.joinable()) canceller.join();
        switch (step) {
            case Step::answers: EXPECT_EQ(result.value_or(0), 7); break;
            case Step::fails: EXPECT_EQ(result.error(), "The target folder cannot be written"); break;
            case Step::blocks:
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error(), export_cancelled_sentence);
                EXPECT_TRUE(still_held);
                break;
        }
        let_go();
        EXPECT_EQ(ended_now.get(), step == Step::blocks) << "the step's flag says whether it was left behind";
        if (step == Step::blocks) {
            EXPECT_EQ(dropped_now.get(), 7) << "a step left behind hands its result to be undone";
        } else {
            EXPECT_EQ(dropped_now.wait_for(0s), std::future_status::timeout) << "a result taken is undone";
        }
    }
}

TEST(ExportJobs, FailuresCarryFfmpegsMessage) {
    TestFolder folder;
    FakeFfmpeg fake(folder.path(), "echo 'Invalid data found when processing input' >&2\nexit 1");
    ExportManager manager(folder.path() / "data");
    auto started = manager.start(project_in(folder.path()), {{"path", (folder.path() / "a.mp4").string()}});
    ASSERT_TRUE(started) << started.error();
    auto finished = wait_until_finished(manager, (*started)["id"]);
    EXPECT_EQ(finished["status"], "failed");
    EXPECT_EQ(finished["error"], "FFmpeg export failed: Invalid data found when processing input\n");
    EXPECT_FALSE(fs::exists(folder.path() / "data" / "exports" / (*started)["id"].get<std::string>()));
    EXPECT_FALSE(fs::exists(folder.path() / "a.mp4"));
}

TEST(ExportJobs, TheTableIsPrunedOfFinishedJobsPastAHundred) {
    TestFolder folder;
    // A data folder under a regular file: every job fails at once making its work folder.
    std::ofstream(folder.path() / "file") << "x";
    ExportManager manager(folder.path() / "file" / "data");
    std::string first;
    for (int i = 0; i < 101; ++i) {
        auto started = manager.start(project_in(folder.path()), {{"path", (folder.path() / "a.mp4").string()}});
        ASSERT_TRUE(started) << started.error();
        if (i == 0) first = (*started)["id"];
        auto finished = wait_until_finished(manager, (*started)["id"]);
        ASSERT_EQ(finished["status"], "failed");
        ASSERT_EQ(finished["error"], "Not a directory");
    }
    EXPECT_TRUE(manager.status(first));
    auto last = manager.start(project_in(folder.path()), {{"path", (folder.path() / "a.mp4").string()}});
    ASSERT_TRUE(last);
    EXPECT_EQ(manager.status(first).error(), "Export job not found");
    wait_until_finished(manager, (*last)["id"]);
}

TEST(ExportProgress, RemainingTimeNeedsAnEstimatingStageThreeSecondsAndFreshProgress) {
    using progress::Progress;
    const auto t0 = progress::Clock::now();
    auto at = [&](double seconds) {
        return t0 + std::chrono::duration_cast<progress::Clock::duration>(std::chrono::duration<double>(seconds));
    };
    struct Case {
        bool estimate;
        double fraction;
        double updated_at;
        double asked_at;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {true, 0.25, 3.5, 4.0, 12.0},           // 4 s × 0.75 / 0.25
        {true, 0.5, 1.0, 2.9, std::nullopt},    // younger than 3 s
        {true, 0.01, 3.0, 4.0, std::nullopt},   // below 0.02
        {true, 0.5, 1.0, 4.5, std::nullopt},    // stalled for 3.5 s
        {false, 0.5, 3.5, 4.0, std::nullopt},   // the stage gives no estimates
    };
    for (const auto& c : cases) {
        Progress tracker(c.estimate, 0.0, 1.0, t0);
        tracker.update(c.fraction, at(c.updated_at));
        auto remaining = tracker.remaining(at(c.asked_at));
        ASSERT_EQ(remaining.has_value(), c.expected.has_value()) << c.fraction << " " << c.asked_at;
        if (remaining) { EXPECT_NEAR(*remaining, *c.expected, 1e-6); }
    }
    Progress tracker(true, 0.25, 0.5, t0);
    EXPECT_DOUBLE_EQ(tracker.update(0.5, at(1)), 0.5);
    EXPECT_DOUBLE_EQ(tracker.update(0.4, at(2)), 0.5);
    EXPECT_DOUBLE_EQ(tracker.update(NAN, at(2)), 0.5);
    EXPECT_DOUBLE_EQ(tracker.update(7, at(2)), 0.75);
}

TEST(ExportRunner, FailsWithTheTailOfFfmpegsErrorsOrWhenCancelledBeforeStarting) {
    TestFolder folder;
    ExportManager manager(folder.path() / "data");
    std::atomic<bool> cancel{false};
    {
        // 5000 × "é" (two bytes each) then "END": the last 4000 characters are kept whole.
        FakeFfmpeg fake(folder.path(), "i=0; while [ $i -lt 5000 ]; do printf '\\303\\251' >&2; i=$((i+1)); done; printf END >&2; exit 3");
        auto ran = manager.run("job", cancel, {"-i", "x"}, 0, 1, 1, {});
        ASSERT_FALSE(ran);
        std::string expected = "FFmpeg export failed: ";
        for (int i = 0; i < 3997; ++i) expected += "\u00e9";
        expected += "END";
        EXPECT_EQ(ran.error(), expected);
    }
    {
        const fs::path marker = folder.path() / "started";
        FakeFfmpeg fake(folder.path(), "touch '" + marker.string() + "'");
        cancel = true;
        EXPECT_EQ(manager.run("job", cancel, {}, 0, 1, 1, {}).error(), export_cancelled_sentence);
        EXPECT_FALSE(fs::exists(marker));
    }
}

// ffmpeg reports its progress twice a second even while it gets nowhere: a step is
// judged by its frames moving on (or by its own reading and writing), not by its lines
// coming.
TEST(ExportRunner, StopsAStepWhoseFramesStopMovingAndKeepsOneThatAdvancesSlowly) {
    TestFolder folder;
    ExportManager manager(folder.path() / "data");
    std::atomic<bool> cancel{false};
    // A bound a loaded machine's scheduling keeps between the slow step's frames, half a
    // second apart.
    const render::video::Watch watch{std::chrono::seconds(3), [] { return std::string("the test step gave nothing"); }};
    {
        // One process that writes its progress lines and nothing else: a shell loop would
        // start a sleep each round, whose start reads its libraries.
        FakeFfmpeg fake(folder.path(), "exec perl -e '$| = 1; print \"frame=3\\n\"; while (1) { "
                                       "print \"frame=3\\nout_time_us=100000\\n\"; select(undef, undef, undef, 0.1) }'");
        const auto started = std::chrono::steady_clock::now();
        auto ran = manager.run("job", cancel, {}, 0, 1, 1, watch);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error(), "The export stopped because the test step gave nothing for 3 s");
        // The stand-in never ends on its own.
        EXPECT_LT(took, std::chrono::seconds(120));
    }
    {
        // Each frame takes longer than half the bound, and the whole step far longer than it.
        FakeFfmpeg fake(folder.path(), "i=1; while [ $i -le 12 ]; do echo frame=$i; sleep 0.5; i=$((i+1)); done");
        EXPECT_TRUE(manager.run("job", cancel, {}, 0, 1, 1, watch));
    }
}

TEST(ExportPublish, LinksOrReplacesAndNeverLeavesTheTemporaryFile) {
    TestFolder folder;
    ExportManager manager(folder.path() / "data");
    const fs::path result = folder.path() / "result.mp4";
    std::ofstream(result) << "new";
    const fs::path out = folder.path() / "out";
    fs::create_directories(out);
    const fs::path target = out / "movie.mp4";
    auto read = [](const fs::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto only_target_left = [&] {
        for (const auto& entry : fs::directory_iterator(out)) EXPECT_EQ(entry.path(), target);
    };
    std::atomic<bool> cancel{false};

    ASSERT_TRUE(manager.publish(result, target, "job", ExportFormat::mp4, cancel, false));
    EXPECT_EQ(read(target), "new");
    EXPECT_FALSE(fs::exists(result)) << "the result is moved to the target's folder, not copied";
    only_target_left();

    std::ofstream(result) << "newer";
    EXPECT_EQ(manager.publish(result, target, "job", ExportFormat::mp4, cancel, false).error(),
              "Could not publish export: File exists");
    EXPECT_EQ(read(target), "new");
    only_target_left();

    std::ofstream(result) << "newer";
    ASSERT_TRUE(manager.publish(result, target, "job", ExportFormat::mp4, cancel, true));
    EXPECT_EQ(read(target), "newer");
    only_target_left();

    EXPECT_FALSE(manager.publish(folder.path() / "missing.mp4", out / "other.mp4", "job", ExportFormat::mp4, cancel, false));
    only_target_left();

    cancel = true;
    std::ofstream(result) << "cancelled";
    EXPECT_EQ(manager.publish(result, out / "other.mp4", "job", ExportFormat::mp4, cancel, true).error(),
              export_cancelled_sentence);
    only_target_left();
}

TEST(ExportPublish, TheMovieGetsTheUsersModeNotTheCoresPrivateOne) {
    // The core narrows its own mask so that the data folder stays private; what the
    // user exports must still come out as the user's other programs make files.
    const mode_t user_mask = ::umask(077);
    TestFolder folder;
    ExportManager manager(folder.path() / "data");
    const fs::path result = folder.path() / "result.mp4";
    std::ofstream(result) << "movie";
    const fs::path target = folder.path() / "movie.mp4";
    std::atomic<bool> cancel{false};
    auto published = manager.publish(result, target, "job", ExportFormat::mp4, cancel, false);
    ::umask(user_mask);
    ASSERT_TRUE(published) << published.error();
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~user_mask);
}

// The target's folder is judged when the finished file is put in place, not only when the
// export started: a folder relinked into the data folder while the export rendered is
// refused, with or without overwrite, and nothing there is replaced or left behind.
TEST(ExportPublish, RefusesAFolderRelinkedIntoTheDataFolderWhileRendering) {
    TestFolder folder;
    const fs::path data = folder.path() / "data";
    fs::create_directories(data / "recordings");
    std::ofstream(data / "recordings" / "take.mp4") << "the only take";
    std::ofstream(data / "agent-api.json") << "connection";
    ExportManager manager(data);
    const fs::path out = folder.path() / "out";
    const fs::path result = folder.path() / "result.mp4";
    struct Case {
        fs::path link_to;  // what the export's folder has become
        const char* name;
        bool overwrite;
    };
    const Case cases[] = {
        {data / "recordings", "take.mp4", true},
        {data / "recordings", "new.mp4", false},
        {data, "agent-api.json", true},
        {data, "movie.mp4", false},
    };
    std::atomic<bool> cancel{false};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link_to / c.name);
        std::ofstream(result) << "export";
        fs::create_symlink(c.link_to, out);
        const fs::path target = out / c.name;
        EXPECT_EQ(manager.publish(result, target, "job", ExportFormat::mp4, cancel, c.overwrite),
                  Result<void>(fail(own_file_sentence(target, OwnFiles{data, {}}))));
        fs::remove(out);
        EXPECT_TRUE(fs::exists(result)) << "the result stays in the work folder";
    }
    auto read = [](const fs::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(read(data / "recordings" / "take.mp4"), "the only take");
    EXPECT_EQ(read(data / "agent-api.json"), "connection");
    std::set<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(data)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"recordings", "take.mp4", "agent-api.json"}));
}

// Where the project is saved is asked again when the file is put in place: a project
// saved onto the export's target (or onto what a link there names) while the export
// rendered keeps its file, with or without overwrite, and nothing is left beside it.
TEST(ExportPublish, RefusesTheOpenProjectsFileSavedThereWhileRendering) {
    TestFolder folder;
    ExportManager manager(folder.path() / "data");
    const fs::path out = folder.path() / "out";
    fs::create_directories(out);
    const fs::path result = folder.path() / "result.mp4";
    const fs::path project_file = out / "project";
    fs::create_symlink(project_file, out / "link.mp4");
    auto read = [](const fs::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    struct Case {
        fs::path target;
        bool overwrite;
        bool saved_before;  // the project file is on disk when the export is put in place
    };
    const Case cases[] = {
        {project_file, true, true},
        {project_file, false, true},
        {project_file, true, false},  // saved there, then removed: the next edit writes it again
        {out / "link.mp4", true, true},
    };
    std::atomic<bool> cancel{false};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target.string() + (c.overwrite ? " overwrite" : "") + (c.saved_before ? "" : " removed"));
        fs::remove(project_file);
        if (c.saved_before) std::ofstream(project_file) << "the project";
        std::ofstream(result) << "export";
        int asked = 0;
        const SavedProjectPath saved_path = [&]() -> std::optional<fs::path> {
            ++asked;
            return project_file;
        };
        EXPECT_EQ(manager.publish(result, c.target, "job", ExportFormat::mp4, cancel, c.overwrite, {}, saved_path),
                  Result<void>(fail(open_project_sentence(c.target))));
        EXPECT_GE(asked, 1);
        EXPECT_EQ(fs::exists(project_file), c.saved_before);
        if (c.saved_before) {
            EXPECT_EQ(read(project_file), "the project");
        }
        EXPECT_TRUE(fs::exists(result)) << "the result stays in the work folder";
        std::set<std::string> left;
        for (const auto& entry : fs::directory_iterator(out)) left.insert(entry.path().filename().string());
        const std::set<std::string> expected =
            c.saved_before ? std::set<std::string>{"project", "link.mp4"} : std::set<std::string>{"link.mp4"};
        EXPECT_EQ(left, expected);
    }
    // Saved elsewhere by now: the export is put in place.
    const SavedProjectPath elsewhere = [&]() -> std::optional<fs::path> { return folder.path() / "other.quorvelle"; };
    ASSERT_TRUE(manager.publish(result, project_file, "job", ExportFormat::mp4, cancel, true, {}, elsewhere));
    EXPECT_EQ(read(project_file), "export");
}

TEST(ExportStart, ReadsTheOptionsIntoATypedRequestWithEachFormatsDefaults) {
    TestFolder folder;
    const model::Project project = project_in(folder.path());
    using Quality = frame::ExportQuality;
    struct Case {
        nlohmann::json params;
        ExportFormat format;
        Quality quality;
        frame::Size size;
        std::uint32_t fps;
        bool overwrite;
    };
    const Case cases[] = {
        {{{"path", "a.mp4"}}, ExportFormat::mp4, Quality::high, {1920, 1080}, 30, false},
        {{{"path", "a.mp4"}, {"format", 5}}, ExportFormat::mp4, Quality::high, {1920, 1080}, 30, false},
        {{{"path", "a.gif"}, {"format", "gif"}}, ExportFormat::gif, Quality::high, {852, 480}, 15, false},
        {{{"path", "a.gif"}, {"format", "gif"}, {"quality", "maximum"}, {"preset", "fit"}, {"fps", 10}},
         ExportFormat::gif, Quality::high, {1920, 1080}, 10, false},
        {{{"path", "a.mov"}, {"format", "mov"}, {"quality", {{"standard", nullptr}}}, {"preset", "720p"}, {"fps", 60},
          {"overwrite", true}},
         ExportFormat::mov, Quality::standard, {1280, 720}, 60, true},
        {{{"path", "a.mp4"}, {"preset", "4k"}, {"quality", "maximum"}}, ExportFormat::mp4, Quality::maximum,
         {3840, 2160}, 30, false},
    };
    for (const auto& c : cases) {
        auto read = read_start_options(project, c.params);
        ASSERT_TRUE(read) << c.params.dump() << ": " << read.error();
        EXPECT_EQ(read->path, c.params["path"].get<std::string>());
        EXPECT_EQ(read->format, c.format) << c.params.dump();
        EXPECT_EQ(read->quality, c.quality) << c.params.dump();
        EXPECT_EQ(read->size, c.size) << c.params.dump();
        EXPECT_EQ(read->fps, c.fps) << c.params.dump();
        EXPECT_EQ(read->overwrite, c.overwrite) << c.params.dump();
    }
}
