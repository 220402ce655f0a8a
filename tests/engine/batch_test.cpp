#include "engine/app_state.h"

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "captions/raster/font.h"
#include "common/utf8.h"
#include "engine/dispatch.h"
#include "engine/error.h"
#include "engine/fixture.h"
#include "engine/saved_file/persist.h"
#include "json/write.h"
#include "model/linked_audio.h"
#include "model/valid_project.h"
#include "support/test_folder.h"

namespace quorvelle::engine {
namespace {

using nlohmann::json;
using test_support::TestFolder;
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Every file of the folder whose name marks it as a temporary write.
std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with(".quorvelle-")) names.push_back(name);
    }
    return names;
}

json op(const char* method, json params) { return {{"method", method}, {"params", params}}; }

json batch(std::initializer_list<json> operations) {
    json list = json::array();
    for (const auto& operation : operations) list.push_back(operation);
    return {{"operations", list}};
}

json rename(const std::string& name) { return op("project.rename", {{"name", name}}); }

class Batch : public ::testing::Test {
protected:
    TestFolder dir;  // the data folder
    TestFolder users;  // a folder of the user's, where projects are saved
    std::unique_ptr<AppState> state = make_state(testing::project_with({{0, 0, 10}, {0, 0, 10}}));

    std::unique_ptr<AppState> make_state(model::Project project) {
        return std::make_unique<AppState>(dir.path(), std::move(project), "token");
    }
    model::Project current() { return state->history.lock()->project; }
};

TEST_F(Batch, RefusesMalformedBatchesBeforeTouchingTheProject) {
    json hundred_and_one = json::array();
    for (int i = 0; i < 101; ++i) hundred_and_one.push_back(rename("x"));
    struct Case {
        json params;
        const char* message;
    };
    const Case cases[] = {
        {json::array(), "operations must be an array"},
        {json::object(), "operations must be an array"},
        {{{"operations", nullptr}}, "operations must be an array"},
        {{{"operations", json::object()}}, "operations must be an array"},
        {{{"operations", 3}}, "operations must be an array"},
        {{{"operations", json::array()}}, "Batch must contain 1–100 operations"},
        {{{"operations", hundred_and_one}}, "Batch must contain 1–100 operations"},
        {{{"operations", {rename("x")}}, {"expectedProjectId", nullptr}},
         "Project changed while preparing the edit"},
        {{{"operations", {rename("x")}}, {"expectedProjectId", "other"}},
         "Project changed while preparing the edit"},
        {{{"operations", {rename("x")}}, {"expectedRevision", 6}}, "Stale revision: current revision is 7"},
        {{{"operations", {rename("x")}}, {"expectedRevision", 7.0}}, "Stale revision: current revision is 7"},
        {{{"operations", {rename("x")}}, {"expectedRevision", nullptr}}, "Stale revision: current revision is 7"},
        {{{"operations", {rename("x")}}, {"expectedRevision", -7}}, "Stale revision: current revision is 7"},
        {{{"operations", {json::object()}}}, "method must be text"},
        {{{"operations", {3}}}, "method must be text"},
        {{{"operations", {op("timeline.copy", json::object())}}}, "timeline.copy is not an editable operation"},
        {{{"operations", {{{"method", "timeline.split"}}}}}, "clipId must be text"},
    };
    auto project = testing::project_with({{0, 0, 10}});
    project.revision = 7;
    state = make_state(project);
    for (const auto& c : cases) {
        EXPECT_EQ(state->apply_batch(c.params), Result<json>(fail(c.message))) << c.params;
    }
    EXPECT_EQ(current(), project);
    EXPECT_FALSE(fs::exists(state->autosave_path()));
}

TEST_F(Batch, MalformedBatchesFailWithoutWaitingForTheHistoryLock) {
    auto held = state->history.lock();
    auto answer = std::async(std::launch::async, [&] {
        return state->apply_batch({{"operations", nullptr}});
    });
    // Held forever were it waiting for the lock; the bound allows a machine many times slower.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(answer.get(), Result<json>(fail("operations must be an array")));
}

TEST_F(Batch, RoutesCaptionAndAudioOperations) {
    auto answer = state->apply_batch(batch({op("captions.style", {{"size", 40}})}));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["project"]["captionStyle"]["size"], 40.0);
    EXPECT_EQ(state->apply_batch(batch({op("audio.delete", {{"id", "none"}})})),
              Result<json>(fail("Audio clip does not exist")));
}

TEST_F(Batch, AcceptsMatchingExpectationsAndAHundredOperations) {
    json hundred = json::array();
    for (int i = 0; i < 100; ++i) hundred.push_back(rename("Take " + std::to_string(i)));
    model::Project before = current();
    auto answer = state->apply_batch({{"operations", hundred},
                                      {"expectedProjectId", before.id},
                                      {"expectedRevision", 0}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["project"]["name"], "Take 99");
    EXPECT_EQ((*answer)["project"]["revision"], 1);
    EXPECT_EQ(current().revision, 1u) << "one batch is one revision";
}

TEST_F(Batch, FailureAtTheSecondOperationChangesNothing) {
    ASSERT_TRUE(state->apply_batch(batch({rename("Saved")})));
    const std::string autosave = read_file(state->autosave_path());
    const model::Project before = current();

    auto answer = state->apply_batch(batch({
        op("timeline.split", {{"clipId", "c0"}, {"at", 4}}),
        op("timeline.split", {{"clipId", "c1"}, {"at", 10.001}}),
    }));
    EXPECT_EQ(answer, Result<json>(fail("Split must be inside the selected clip")));
    {
        auto history = state->history.lock();
        EXPECT_EQ(history->project, before);
        EXPECT_EQ(history->project.revision, 1u);
        EXPECT_EQ(history->undo.size(), 1u);
        EXPECT_TRUE(history->redo.empty());
    }
    EXPECT_EQ(read_file(state->autosave_path()), autosave);
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST_F(Batch, ValidationRunsAfterEveryOperation) {
    // A zoom past the end of the timeline is invalid even though the next operation
    // would remove it again.
    auto answer = state->apply_batch(batch({
        op("zoom.add", {{"start", 1}, {"end", 2}, {"scale", 5}}),
        op("zoom.auto", {{"scale", 2}}),
    }));
    EXPECT_EQ(answer, Result<json>(fail("Zoom bounds or scale are invalid")));
    EXPECT_EQ(state->apply_batch(batch({op("style.update", {{"padding", 30}})})),
              Result<json>(fail("padding must be between 0 and 25")));
    EXPECT_EQ(current().revision, 0u);
}

// A timeline at the latest time the preview and the export play to: clip c0 ends at
// 99,992,000 s (exactly, at speed 1/8), c1 10 s later, and the sound a0 at 100,000,000 s.
model::Project at_the_limit() {
    model::Project project = testing::project_with({{0, 0, 12'499'000, 0.125}, {0, 0, 10}});
    project.sources[0].duration = 12'500'000;
    testing::add_narration(project, "a0", 99'999'990, 0, 10);
    return project;
}

const std::string past_the_limit = " ends past 100,000,000 seconds, the latest time the export and the preview can play.";

TEST_F(Batch, EditsKeepEveryTimeWithinTheLatestTimeThePreviewAndTheExportPlay) {
    const auto add_sound = [](double start) {
        return op("audio.add", {{"sourceId", "voice"}, {"start", start}, {"in", 0}, {"out", 2}});
    };
    struct Case {
        const char* what;
        json operation;
        std::string refusal;  // empty: accepted; a leading space: any id of that kind before it
    };
    const Case cases[] = {
        {"a sound ending at the limit", add_sound(99'999'998), ""},
        {"a sound just past it", add_sound(100'000'000.0000001), " " + past_the_limit},
        {"a sound at 1e9 s", add_sound(1e9), " " + past_the_limit},
        {"a sound at 1e15 s", add_sound(1e15), " " + past_the_limit},
        {"a sound at 1e300 s", add_sound(1e300), " " + past_the_limit},
        {"a sound moved just past it", op("audio.update", {{"id", "a0"}, {"start", 99'999'990.000001}}),
         "Audio clip a0" + past_the_limit},
        {"a sound slowed past it", op("audio.update", {{"id", "a0"}, {"speed", 0.5}}), "Audio clip a0" + past_the_limit},
        {"a clip placed to end at the limit", op("timeline.move", {{"clipId", "c1"}, {"start", 99'999'990}}), ""},
        {"a clip placed just past it", op("timeline.move", {{"clipId", "c1"}, {"start", 99'999'990.000001}}),
         "Clip c1" + past_the_limit},
        {"a clip slowed past it", op("timeline.speed", {{"clipId", "c0"}, {"speed", 0.1}}), "Clip c0" + past_the_limit},
        {"a zoom ending at the limit", op("zoom.add", {{"start", 99'999'999}, {"end", 100'000'000}}), ""},
        // Inside the timeline's 0.1 s of slack, but past what plays.
        {"a zoom just past it", op("zoom.add", {{"start", 99'999'999}, {"end", 100'000'000.05}}),
         " " + past_the_limit},
        {"a caption ending at the limit",
         op("captions.add", {{"audioId", "a0"}, {"start", 99'999'995}, {"end", 100'000'000}, {"text", "Hello"}}), ""},
        {"a caption past it",
         op("captions.add", {{"audioId", "a0"}, {"start", 99'999'995}, {"end", 100'000'000.5}, {"text", "Hello"}}),
         "Caption timing must stay inside its audio clip in OUTPUT seconds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        state = make_state(at_the_limit());
        auto answer = state->apply_batch(batch({c.operation}));
        if (c.refusal.empty()) {
            EXPECT_TRUE(answer) << answer.error();
            EXPECT_EQ(current().revision, 1u);
            continue;
        }
        ASSERT_FALSE(answer);
        if (c.refusal.front() == ' ') {
            EXPECT_TRUE(answer.error().ends_with(c.refusal.substr(1))) << answer.error();
            EXPECT_TRUE(answer.error().starts_with(c.operation["method"] == "zoom.add" ? "Zoom " : "Audio clip "))
                << answer.error();
        } else {
            EXPECT_EQ(answer.error(), c.refusal);
        }
        EXPECT_EQ(current().revision, 0u) << "nothing was stored";
    }
}

TEST_F(Batch, TimesAFileAlreadyHeldPastTheLimitStayButNothingMoreGoesThere) {
    // A project written elsewhere may place a sound at any finite time; it still opens and
    // can be edited, and the export refuses it by name.
    model::Project held = at_the_limit();
    testing::add_narration(held, "far", 2e8, 0, 2);
    ASSERT_TRUE(held.validate(captions::raster::validate_text));
    state = make_state(held);
    EXPECT_TRUE(state->apply_batch(batch({rename("Kept")})));
    EXPECT_TRUE(state->apply_batch(batch({op("audio.update", {{"id", "far"}, {"volume", 0.5}})})));
    EXPECT_EQ(state->apply_batch(batch({op("audio.update", {{"id", "a0"}, {"start", 1e9}})})),
              Result<json>(fail("Audio clip a0" + past_the_limit)));
    EXPECT_EQ(current().audio_clips.back().start, 2e8);
    EXPECT_EQ(current().revision, 2u);

    // The road of imports, takes and pastes keeps the same rule.
    auto locked = state->history.lock();
    model::Project pasted = locked->project;
    pasted.clips.push_back(pasted.clips.back());
    pasted.clips.back().id = "pasted";
    pasted.clips.back().gap_before = 8000;  // from 99,992,010 s to 100,000,020 s
    EXPECT_EQ(state->commit(locked, pasted).error(), "Clip pasted" + past_the_limit);
    model::Project renamed = locked->project;
    renamed.name = "Renamed";
    EXPECT_TRUE(state->commit(locked, renamed));
}

TEST_F(Batch, UnchangedBatchStoresNothing) {
    auto answer = state->apply_batch(batch({
        op("timeline.move", {{"clipId", "c0"}, {"index", 1}}),
        op("timeline.move", {{"clipId", "c0"}, {"index", 0}}),
    }));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["project"]["revision"], 0);
    EXPECT_EQ((*answer)["canUndo"], false);
    EXPECT_FALSE(fs::exists(state->autosave_path()));
    EXPECT_TRUE(state->history.lock()->undo.empty());
}

// An edit whose result is the project as it stands answers it unchanged: no revision, no
// undo step, no write. After a clip at 0.1 s lasting 0.2 s, (0.1 + 0.2) - 0.1 is not 0.2
// in binary floating point, so a zoom after it must not be moved by a difference of
// positions, nor the next clip's gap of 0.3 s be worked out again from positions.
TEST_F(Batch, EditsThatChangeNothingStoreNothing) {
    auto project = testing::project_with({{0.1, 0, 0.2}, {0.3, 0, 10}});
    project.zooms = {testing::zoom(1.0, 2.0, "z")};
    state = make_state(project);
    ASSERT_TRUE(state->apply_batch(batch({rename("Stored")})));
    const model::Project stored = current();
    struct stat written {};
    ASSERT_EQ(::stat(state->autosave_path().c_str(), &written), 0);
    const std::string bytes = read_file(state->autosave_path());

    const json edits[] = {
        op("timeline.trim", {{"clipId", "c0"}}),
        op("timeline.trim", {{"clipId", "c0"}, {"ripple", false}}),
        op("timeline.trim", {{"clipId", "c0"}, {"in", 0}, {"out", 0.2}}),
        op("timeline.speed", {{"clipId", "c0"}, {"speed", 1}}),
    };
    for (const json& edit : edits) {
        SCOPED_TRACE(edit.dump());
        auto answer = state->apply_batch(batch({edit}));
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ((*answer)["project"]["revision"], stored.revision);
        EXPECT_EQ(current(), stored);
        EXPECT_EQ(current().zooms.at(0).start, 1.0);
        EXPECT_EQ(state->history.lock()->undo.size(), 1u);
        struct stat now {};
        ASSERT_EQ(::stat(state->autosave_path().c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, written.st_ino) << "the autosave was not replaced";
        EXPECT_EQ(read_file(state->autosave_path()), bytes);
    }
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

// A zoom may end up to 0.1 s past the timeline (a project file may hold it so). Every trim
// and speed change brings zooms inside the timeline, one that changes no clip included,
// and a clamp that moves a zoom is a stored change like any other.
TEST_F(Batch, EditsThatChangeNoClipStillClampZoomsPastTheEnd) {
    const json edits[] = {
        op("timeline.trim", {{"clipId", "c0"}}),
        op("timeline.trim", {{"clipId", "c1"}, {"ripple", false}}),
        op("timeline.trim", {{"clipId", "c0"}, {"in", 0}, {"out", 10}}),
        op("timeline.speed", {{"clipId", "c1"}, {"speed", 1}}),
    };
    for (const json& edit : edits) {
        SCOPED_TRACE(edit.dump());
        auto project = testing::project_with({{0, 0, 10}, {0, 0, 10}});
        project.zooms = {testing::zoom(18, 20.08, "z")};
        state = make_state(project);
        auto answer = state->apply_batch(batch({edit}));
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ((*answer)["project"]["revision"], 1);
        EXPECT_EQ(current().zooms.at(0).end, 20.0);
        EXPECT_EQ(current().clips, project.clips);
        EXPECT_TRUE(fs::exists(state->autosave_path()));
    }
}

TEST_F(Batch, CommitWritesTheAutosaveAndAnswersTheClientView) {
    model::Project taken_back = current();
    state->history.lock()->redo.push_back(taken_back);
    auto answer = state->apply_batch(batch({rename("Demo")}));
    ASSERT_TRUE(answer) << answer.error();

    std::vector<std::string> keys;
    for (const auto& [key, value] : answer->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"canRedo", "canUndo", "captionCues", "project",
                                              "projectPath"}));
    EXPECT_EQ((*answer)["canUndo"], true);
    EXPECT_EQ((*answer)["canRedo"], false) << "a commit empties redo";
    EXPECT_TRUE((*answer)["projectPath"].is_null());
    EXPECT_EQ(read_file(state->autosave_path()), model::encode_file(current()));
    EXPECT_EQ(model::Project::decode(read_file(state->autosave_path()), captions::raster::validate_text), current());
}

TEST_F(Batch, UndoKeepsTheLastHundredProjects) {
    for (int i = 1; i <= 101; ++i) {
        ASSERT_TRUE(state->apply_batch(batch({rename("Take " + std::to_string(i))})));
    }
    auto history = state->history.lock();
    EXPECT_EQ(history->project.revision, 101u);
    ASSERT_EQ(history->undo.size(), undo_limit);
    EXPECT_EQ(history->undo.front().revision, 1u) << "the first commit's predecessor is gone";
    EXPECT_EQ(history->undo.back().revision, 100u);
    EXPECT_TRUE(history->state().can_undo);
}

TEST_F(Batch, SavedFileIsWrittenWithEveryCommit) {
    fs::path saved = users.path() / "projects" / "demo.quorvelle";
    fs::create_directory(saved.parent_path());
    state->history.lock()->path = saved.string();
    auto answer = state->apply_batch(batch({rename("Saved")}));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["projectPath"], saved.string());
    EXPECT_EQ(read_file(saved), read_file(state->autosave_path()));

    // With the saved file's folder gone the edit is kept, in memory and in the autosave,
    // and the answer names the file, says why it was not written and what to do.
    fs::remove_all(saved.parent_path());
    auto kept = state->apply_batch(batch({rename("Lost folder")}));
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ((*kept)["savedFileNotice"],
              utf8::quoted(saved.string()) + " cannot be reached now (" + utf8::quoted(saved.parent_path().string()) +
                  " is not there), so edits are kept in the autosave; they are written to it once it is back as "
                  "Quorvelle left it, or save the project to a path to keep them.");
    EXPECT_EQ(current().name, "Lost folder");
    EXPECT_EQ(state->history.lock()->undo.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(read_file(state->autosave_path()))["name"], "Lost folder");
    EXPECT_FALSE(fs::exists(saved.parent_path()));
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

// When the autosave cannot be replaced after the saved file was, the saved file goes back
// to what it held, or away when it is new, so that both files agree with memory.
TEST_F(Batch, AnAutosaveThatCannotBeReplacedPutsTheSavedFileBack) {
    fs::path folder = users.path() / "projects";
    fs::create_directory(folder);
    fs::path saved = folder / "demo.quorvelle";
    state->history.lock()->path = saved.string();
    ASSERT_TRUE(state->apply_batch(batch({rename("Accepted")})));
    const std::string accepted = read_file(saved);

    // A folder in the autosave's place: its temporary file is written, its rename fails.
    fs::remove(state->autosave_path());
    fs::create_directories(state->autosave_path() / "inner");
    const model::Project before = current();
    const std::string refused = autosave_failure_sentence(dir.path(), os_error(EISDIR));
    EXPECT_EQ(state->apply_batch(batch({rename("Refused")})), Result<json>(fail(refused)));
    EXPECT_EQ(current(), before);
    EXPECT_EQ(read_file(saved), accepted);
    EXPECT_TRUE(leftovers(folder).empty());
    EXPECT_TRUE(leftovers(dir.path()).empty());

    // Saving to a new file that the autosave then refuses leaves no file behind.
    fs::path fresh = folder / "copy.quorvelle";
    EXPECT_EQ(state->persist(current(), fresh.string()), Result<void>(fail(refused)));
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_TRUE(leftovers(folder).empty());
}

// A large project builds its answer beside the file writes; a failed write still changes
// nothing in memory and answers the write's failure.
TEST_F(Batch, AFailedWriteLeavesALargeProjectAsItWas) {
    model::Project large = testing::project_with({});
    for (int i = 0; i < 1500; ++i) large.clips.push_back(testing::project_with({{0, 0, 10}}).clips[0]);
    for (int i = 0; i < 1500; ++i) large.clips[i].id = "c" + std::to_string(i);
    state = make_state(large);
    // A folder in the autosave's place: its rename fails.
    fs::remove(state->autosave_path());
    fs::create_directories(state->autosave_path() / "inner");
    const model::Project before = current();
    const std::string refused = autosave_failure_sentence(dir.path(), os_error(EISDIR));
    EXPECT_EQ(state->apply_batch(batch({rename("Lost folder")})), Result<json>(fail(refused)));
    EXPECT_EQ(state->apply_batch_text(batch({rename("Lost folder")})), Result<std::string>(fail(refused)));
    EXPECT_EQ(current(), before);
    EXPECT_TRUE(state->history.lock()->undo.empty());
    EXPECT_EQ(state->snapshot().project, before);
}

TEST_F(Batch, RefusesADataFolderThatIsNotUtf8) {
    fs::path folder = dir.path() / std::string("bad\xff");
    fs::create_directory(folder);
    AppState odd(folder, testing::project_with({}), "token");
    EXPECT_EQ(odd.apply_batch(batch({rename("x")})),
              Result<json>(fail("File paths must be valid UTF-8")));
    EXPECT_EQ(odd.history.lock()->project.revision, 0u);
    EXPECT_TRUE(fs::is_empty(folder));
}

// Both roads of an edit, the JSON value (agent tools, edit.batch inside the core) and the
// text the API sends, must give exactly the bytes of the stored history's client view, and
// the autosave exactly the bytes of the stored project, for every kind of edit. The
// stored project must also be settled: linking it again changes nothing and it is valid,
// since a commit stores it without a second pass.
TEST(CommitAnswers, EveryRoadGivesTheStoredStateByteForByte) {
    struct Case {
        const char* name;
        json operations;
    };
    const Case cases[] = {
        {"split", {op("timeline.split", {{"clipId", "clip-1"}, {"at", 4.25}})}},
        {"trim without ripple", {op("timeline.trim", {{"clipId", "clip-1"}, {"in", 0.5}, {"out", 9.75}, {"ripple", false}})}},
        {"insert and move", {op("timeline.insert", {{"sourceId", "screen"}, {"in", 1}, {"out", 3.3}}),
                             op("timeline.move", {{"clipId", "clip-1"}, {"index", 1}})}},
        {"speed", {op("timeline.speed", {{"clipId", "clip-1"}, {"speed", 1.7}})}},
        {"duplicate", {op("timeline.duplicate", {{"clipIds", {"clip-1"}}})}},
        {"cut", {op("timeline.cut", {{"start", 1.1}, {"end", 2.2}})}},
        {"cut ranges with audio", {op("timeline.cut_ranges", {{"ranges", {{{"start", 0.5}, {"end", 1}}, {{"start", 6}, {"end", 7.5}}}}, {"rippleAudio", true}})}},
        {"sound off", {op("timeline.audio", {{"clipId", "clip-1"}, {"enabled", false}})}},
        {"zooms", {op("zoom.add", {{"start", 4}, {"end", 5.5}, {"scale", 2.5}, {"x", 0.25}}),
                   op("zoom.update", {{"id", "zoom-1"}, {"follow", true}}),
                   op("zoom.delete", {{"id", "zoom-1"}})}},
        {"style and webcam", {op("style.update", {{"background", "ocean"}, {"aspectRatio", "1:1"}, {"padding", 0}, {"radius", 80}, {"shadow", 12.5}, {"cursorScale", 0.5}}),
                              op("webcam.update", {{"clipId", "clip-1"}, {"visible", false}, {"mirror", false}, {"size", 0.3}, {"x", 0}, {"y", 0.1}, {"roundness", 0.5}})}},
        {"rename with quotes and accents", {rename("Démo \"final\" \\ ✓")}},
        {"audio", {op("audio.add", {{"sourceId", "voice"}, {"start", 12}, {"in", 0}, {"out", 2.5}, {"volume", 0.4}}),
                   op("audio.update", {{"id", "narration"}, {"volume", 0.5}})}},
        {"captions", {op("captions.add", {{"audioId", "narration"}, {"start", 6}, {"end", 7}, {"text", "Line\nbreak"}}),
                      op("captions.update", {{"audioId", "narration"}, {"id", "cue-1"}, {"text", "Hi"}})}},
        {"unchanged", {rename("Demo")}},
    };
    // A recording with both companions, a narration with a caption, a zoom; large
    // projects also have a thousand more clips, enough for the commit to write the file
    // and build its answer side by side.
    auto project = [](bool large) {
        model::Project project = quorvelle::testing::valid_project();
        for (int i = 0; large && i < 1000; ++i) {
            project.clips.push_back(quorvelle::testing::make_clip("more-" + std::to_string(i), "screen", 0, 10));
        }
        project.sources.push_back(quorvelle::testing::make_source("cam", model::MediaKind::video, 20, false));
        project.sources[0].recording->webcam = "cam";
        project.sources[0].thumbnail = "/thumbs/screen.jpg";
        model::sync_linked(project);  // the microphone's linked clip, as after an import
        return project;
    };
    for (const bool large : {false, true}) {
    for (const bool text_road : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (text_road ? ", text" : ", value") + (large ? ", large" : ""));
            TestFolder dir;
            auto shared = std::make_shared<AppState>(dir.path(), project(large), "token");
            json params = {{"operations", c.operations}, {"expectedRevision", 0}};
            std::string answer;
            if (text_road) {
                auto written = dispatch_text(shared, "edit.batch", params);
                ASSERT_TRUE(written) << written.error().sentence;
                answer = *written;
            } else {
                auto value = dispatch(shared, "edit.batch", params);
                ASSERT_TRUE(value) << value.error();
                answer = quorvelle::json::write(*value);
            }
            // Readers are handed the same view once the batch is done.
            EXPECT_EQ(answer, quorvelle::json::write(*to_value(shared->snapshot())));
            auto history = shared->history.lock();
            EXPECT_EQ(answer, quorvelle::json::write(*to_value(history->state())));
            const bool changed = history->project.revision == 1;
            EXPECT_EQ(changed, std::string(c.name) != "unchanged");
            if (changed) {
                EXPECT_EQ(read_file(shared->autosave_path()), model::encode_file(history->project));
            }
            model::Project relinked = history->project;
            model::sync_linked(relinked);
            EXPECT_EQ(relinked, history->project);
            EXPECT_TRUE(history->project.validate(captions::raster::validate_text));
        }
    }
    }
}

// The same, edit after edit on one history: the autosave and the answers reuse the texts
// of the records an edit did not touch, and must still be the bytes of a fresh write.
// project.get and project.poll, written straight from the published view, too.
TEST(CommitAnswers, SuccessiveEditsKeepGivingTheStoredStateByteForByte) {
    const json steps[] = {
        json::array({op("timeline.speed", {{"clipId", "more-500"}, {"speed", 1.7}})}),
        json::array({op("timeline.split", {{"clipId", "more-3"}, {"at", 9}})}),
        json::array({op("timeline.speed", {{"clipId", "more-500"}, {"speed", 1}})}),
        json::array({op("timeline.delete", {{"clipIds", {"more-7"}}})}),
        json::array({op("timeline.move", {{"clipId", "clip-1"}, {"index", 900}})}),
        json::array({op("timeline.audio", {{"clipId", "more-10"}, {"enabled", false}})}),
        json::array({op("captions.update", {{"audioId", "narration"}, {"id", "cue-1"}, {"text", "Hi"}})}),
        json::array({op("zoom.add", {{"start", 4}, {"end", 5.5}, {"scale", 2.5}, {"x", 0.25}})}),
        json::array({rename("Démo \"final\"")}),
        json::array({op("webcam.update", {{"clipId", "more-20"}, {"size", 0.3}})}),
    };
    model::Project project = quorvelle::testing::valid_project();
    for (int i = 0; i < 1000; ++i) {
        project.clips.push_back(quorvelle::testing::make_clip("more-" + std::to_string(i), "screen", 0, 10));
    }
    model::sync_linked(project);
    TestFolder dir;
    auto shared = std::make_shared<AppState>(dir.path(), project, "token");
    int applied = 0;
    for (const json& operations : steps) {
        SCOPED_TRACE(operations.dump());
        for (const bool text_road : {true, false}) {
            json params = {{"operations", operations}};
            std::string answer;
            if (text_road) {
                auto written = dispatch_text(shared, "edit.batch", params);
                if (!written) continue;  // an edit this project does not allow; the next ones still run
                answer = *written;
            } else {
                auto value = dispatch(shared, "edit.batch", params);
                if (!value) continue;
                answer = quorvelle::json::write(*value);
            }
            ++applied;
            std::string expected;
            {
                auto history = shared->history.lock();
                expected = quorvelle::json::write(*to_value(history->state()));
                EXPECT_EQ(read_file(shared->autosave_path()), model::encode_file(history->project));
            }
            EXPECT_EQ(answer, expected);
            EXPECT_EQ(*dispatch_text(shared, "project.get", json::object()), expected);
            EXPECT_EQ(*dispatch_text(shared, "project.poll", {{"revision", -1}}), expected);
            EXPECT_EQ(quorvelle::json::write(*dispatch(shared, "project.get", json::object())), expected);
        }
    }
    EXPECT_GE(applied, 12);
    const auto revision = shared->snapshot().project.revision;
    EXPECT_EQ(*dispatch_text(shared, "project.poll", {{"revision", revision}}), R"({"unchanged":true})");
    EXPECT_EQ(quorvelle::json::write(*dispatch(shared, "project.poll", {{"revision", revision}})),
              R"({"unchanged":true})");
}

TEST(SaveFile, ReplacesTheFileAndLeavesNoTemporaryFile) {
    TestFolder dir;
    fs::path target = dir.path() / "file.json";
    ASSERT_TRUE(save_file(target, "old"));
    ASSERT_TRUE(save_file(target, "new bytes"));
    EXPECT_EQ(read_file(target), "new bytes");
    EXPECT_TRUE(leftovers(dir.path()).empty());

    EXPECT_EQ(save_file(dir.path() / "missing" / "file.json", "x"),
              Result<void>(fail("The save folder does not exist")));

    // A rename onto a folder fails; its temporary file is removed.
    fs::create_directory(dir.path() / "taken");
    fs::create_directory(dir.path() / "taken" / "inner");
    auto onto_folder = save_file(dir.path() / "taken", "x");
    EXPECT_EQ(onto_folder, Result<void>(fail(os_error(EISDIR))));
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(SaveFile, BareFileNameWritesIntoTheWorkingDirectory) {
    TestFolder dir;
    fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    auto written = save_file("bare.quorvelle", "bytes");
    fs::current_path(previous);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(read_file(dir.path() / "bare.quorvelle"), "bytes");
}

TEST(EngineErrors, OsErrorsCarryTheirNumber) {
    EXPECT_EQ(os_error(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(err(std::make_error_code(std::errc::permission_denied)),
              "Permission denied (os error 13)");
    EXPECT_EQ(err(std::string("Already a sentence")), "Already a sentence");
    EXPECT_FALSE(utf8::is_valid("\xc0\xaf"));
    EXPECT_FALSE(utf8::is_valid("\xed\xa0\x80"));
    EXPECT_TRUE(utf8::is_valid("Größe ✓"));
}

}  // namespace
}  // namespace quorvelle::engine
