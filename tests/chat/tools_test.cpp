// The agent's tools on their own, called the way the loop calls them (by their model
// names, through the run's tool session) against a real core state in a temporary data
// folder: the catalogue, edits with their receipts and revisions, the failure answers,
// issue reports, the pacing tool and the frame budget.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <stdexcept>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>

#include "analysis/fingerprint.h"
#include "chat/agent/catalogue.h"
#include "chat/agent/edits.h"
#include "chat/agent/handlers.h"
#include "chat/agent/issues.h"
#include "chat/agent/pacing.h"
#include "chat/agent/tools.h"
#include "engine/app_state.h"
#include "engine/dispatch.h"
#include "engine/fixture.h"
#include "engine/history.h"
#include "json/write.h"
#include "common/base64.h"
#include "media/fixtures.h"
#include "media/test_folder.h"
#include "model/linked_audio.h"
#include "model/valid_project.h"

namespace analysis = quorvelle::analysis;
namespace engine = quorvelle::engine;
namespace model = quorvelle::model;
using quorvelle::Result;
using namespace quorvelle::chat::agent;
using namespace quorvelle::test_support;
using nlohmann::json;

namespace {

// Compared as a whole with the "recovery" field of failed edits, both for a stale revision and for
// a switched project, so rewording the tool's advice means changing it here too.
const char* const recovery_text =
    "Use current IDs and output times. On a stale revision call project.get before reconsidering the edit; do not "
    "repeat the same failed call.";

// A core holding two 10-second clips c0 and c1 of the source "screen", a run record and
// its tool session with the catalogue built over it, as one agent run has them.
struct Bench {
    // Declared first so that it is destroyed last: members go in reverse order, and the state, run
    // and session below all work with files in this folder.
    TestFolder folder;
    std::shared_ptr<engine::AppState> state;
    // The record starts with an empty "tools" array, which is where the receipts are read from.
    // The id is fixed because the issue report test expects it as the report's runId.
    std::shared_ptr<runs::Run> run =
        std::make_shared<runs::Run>(json{{"id", "7d9c1a52-0000-4000-8000-000000000001"}, {"status", "running"},
                                         {"tools", json::array()}, {"traces", json::array()}});
    std::shared_ptr<tools::Session> session;
    std::vector<responses::Tool> tools;

    // The params decide which tools the session offers; the default switches the inspections on. A
    // test that needs other content passes its own project, and the clips c0 and c1 are then not
    // there.
    explicit Bench(json params = {{"visualContext", true}}, model::Project project = engine::testing::project_with({{}, {}})) {
        state = std::make_shared<engine::AppState>(folder.path(), std::move(project), std::string(64, 'a'));
        // The project id and the revision for the session come from this one snapshot, so the
        // session starts bound to the current project at its current revision and a first edit is
        // not stale.
        auto now = state->snapshot().project;
        session = std::make_shared<tools::Session>(now.id, std::move(params), state, run, now.revision);
        // The list is built once for these params, so checking other params takes a new Bench.
        tools = editor_tools(session);
    }

    // Keeps the order of the catalogue, since the catalogue test compares the order as well as the
    // names.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& tool : tools) out.push_back(tool.definition.name);
        return out;
    }
    // The loop's call: by model name, the output's parts as they reach the model.
    std::vector<responses::Part> parts(const std::string& model_name, const json& args) {
        // A handler that returns an error gives one plain text part with the prefix "tool error:
        // ". That differs from a tool that ran and answered with a JSON object holding "error";
        // the receipt limit test relies on the difference.
        for (const auto& tool : tools) {
            if (tool.definition.name != model_name) continue;
            auto output = tool.handler(args);
            if (!output) return {responses::Part::of_text("tool error: " + output.error())};
            return output->parts;
        }
        // A fatal assertion can only be used in a function returning void, so this records the
        // failure and returns no parts, which call() then turns into the text "parts: 0".
        ADD_FAILURE() << model_name << " is not offered";
        return {};
    }
    // Expects a single part holding JSON and returns it parsed. Any other count comes back as a
    // string such as "parts: 9", and text that is not JSON comes back as a JSON string. Reading a
    // key from such a string throws and fails the test, while a key missing from an object reads
    // as null.
    json call(const std::string& model_name, const json& args = json::object()) {
        auto out = parts(model_name, args);
        if (out.size() != 1) return "parts: " + std::to_string(out.size());
        // Parsing without exceptions yields a discarded value for text that is not JSON, so the
        // plain sentence can be returned for the test's message.
        auto value = json::parse(out[0].text, nullptr, false);
        return value.is_discarded() ? json(out[0].text) : value;
    }
    // A copy taken at the time of the call: ask again after each tool call to see the new
    // receipts.
    json receipts() { return run->copy()["tools"]; }
    model::Project project() { return state->snapshot().project; }
    // Goes straight to the engine, past the session. The project's revision moves but the
    // session's does not, and no receipt is added, which is how the tests make the agent's view
    // stale.
    Result<json> user(const std::string& method, json params) { return engine::dispatch(state, method, std::move(params)); }
};

}  // namespace

TEST(AgentCatalogue, OffersEveryToolInOrderAndInspectionsOnlyWithVisualContext) {
    // The edit tools are the operations of the edit-operation document (pinned on its own
    // by the catalogue test), in its order, between the fixed tools before and after.
    std::vector<std::string> all = {"agent_report_issue", "timeline_tighten_pauses"};
    // Kept in a named value because the loop below holds references into it.
    const json operations = edit_operation_schema();
    for (const auto& operation : operations["oneOf"]) {
        // The engine's dotted method name becomes the model's name, so "timeline.split" is
        // expected as "timeline_split".
        std::string name = operation["properties"]["method"]["const"].get<std::string>();
        std::replace(name.begin(), name.end(), '.', '_');
        all.push_back(name);
    }
    for (const char* name : {"captions_generate", "captions_get", "project_get", "media_analysis", "media_frames",
                             "media_transcript", "history_undo", "history_redo"}) {
        all.push_back(name);
    }
    Bench bench;
    EXPECT_EQ(bench.names(), all);
    for (const auto& tool : bench.tools) {
        // The session itself keeps track of the revision, so the model must not be asked for one.
        // Searching the dumped schema also finds the name at any depth.
        EXPECT_EQ(tool.definition.parameters.dump().find("expectedRevision"), std::string::npos) << tool.definition.name;
        EXPECT_EQ(tool.definition.parameters["type"], "object") << tool.definition.name;
    }
    // Returns a reference into the bench's tools, so there is nothing to return for an unknown
    // name; the exception ends the test as a failure that gives the name.
    auto definition = [&](const std::string& name) -> const auto& {
        auto found = std::find_if(bench.tools.begin(), bench.tools.end(),
                                  [&](const auto& tool) { return tool.definition.name == name; });
        if (found == bench.tools.end()) throw std::runtime_error(name + " is not offered");
        return found->definition;
    };
    const json& move = definition("timeline_move").parameters;
    // Exactly one of the two must be present: a move with both index and start, or with neither,
    // does not match the schema.
    EXPECT_EQ(move["oneOf"], json::parse(R"([{"required":["index"]},{"required":["start"]}])"));
    // The clip id alone is no trim; at least one further property has to come with it.
    EXPECT_EQ(definition("timeline_trim").parameters["minProperties"], 2);
    EXPECT_EQ(definition("timeline_speed").description,
              "Execute timeline.speed immediately, atomically and undoably. Returns current project, output timeline "
              "and edit summary. Use current IDs. Split and camera times are OUTPUT seconds; clip in/out are SOURCE "
              "seconds.");
    // Cuts off the front of the description, which contains the method's own name, so that two
    // tools can be compared by their guidance alone. If the phrase is missing, substr throws and
    // the test fails.
    auto advice = [&](const std::string& name) {  // the description after "... edit summary. "
        const std::string& text = definition(name).description;
        return text.substr(text.find("summary. "));
    };
    EXPECT_EQ(advice("captions_add"), advice("captions_update"));
    EXPECT_NE(advice("captions_add"), advice("captions_delete"));
    EXPECT_EQ(definition("captions_generate").parameters["required"], json::array({"audioIds"}));

    std::vector<std::string> without;
    for (const auto& name : all) {
        // Without visual context the caption tools go, except captions_style, and so do the frames
        // and the transcript. media_analysis and all the edit tools outside captions stay.
        if ((name.starts_with("captions_") && name != "captions_style") || name == "media_frames" ||
            name == "media_transcript")
            continue;
        without.push_back(name);
    }
    // Only the boolean true switches the inspections on: a missing value, the text "true" and
    // false all give the shorter list.
    for (const json& params : {json::object(), json{{"visualContext", "true"}}, json{{"visualContext", false}}}) {
        Bench off(params);
        EXPECT_EQ(off.names(), without) << params;
        // Called on the session directly, by the engine's name, because the tool is no longer in
        // the list. The session refuses by itself and does not depend on the catalogue leaving the
        // tool out.
        EXPECT_EQ(off.session->call("media.frames", {{"sourceId", "screen"}, {"times", {1}}}).error(),
                  "This inspection is unavailable in the current session.");
    }
}

// Follows a single split through the answer, the session's revision, the receipt, the stored
// record, the user's undo and the agent's redo. The later steps build on the revisions left by the
// earlier ones, so their order matters.
TEST(AgentTools, AnEditIsOneUndoStepWithItsReceiptAndSummary) {
    Bench bench;
    const model::Project before = bench.project();
    // c0 covers output seconds 0 to 10, so the cut leaves pieces of 4 s and 6 s and the total
    // stays at 20 s.
    json result = bench.call("timeline_split", {{"clipId", "c0"}, {"at", 4}});
    ASSERT_TRUE(result.contains("edit")) << result;
    const json& edit = result["edit"];
    EXPECT_EQ(edit["changed"], true);
    // The first half keeps the clip's id; the second half is new.
    EXPECT_EQ(edit["removedClipIds"], json::array());
    ASSERT_EQ(edit["addedClipIds"].size(), 1u);
    EXPECT_EQ(edit["addedAudioIds"], json::array());
    EXPECT_EQ(edit["videoDurationBefore"], 20.0);
    EXPECT_EQ(edit["videoDurationAfter"], 20.0);
    EXPECT_EQ(edit["durationBefore"], 20.0);
    EXPECT_EQ(result["project"]["revision"], before.revision + 1);
    // The session takes over the revision its own edit produced; otherwise the agent's next edit
    // would be refused as stale.
    EXPECT_EQ(bench.session->revision(), before.revision + 1);

    json receipts = bench.receipts();
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0]["id"], 0);
    // The receipt holds the engine's dotted name, although the call came in as "timeline_split".
    EXPECT_EQ(receipts[0]["name"], "timeline.split");
    EXPECT_EQ(receipts[0]["params"], json::parse(R"({"at":4,"clipId":"c0"})"));
    EXPECT_EQ(receipts[0]["status"], "completed");
    EXPECT_EQ(receipts[0]["result"]["edit"], edit);
    // The record was written with the receipt in it (writes run beside the calls).
    ASSERT_TRUE(runs::flush(*bench.run));
    const std::string run_id = bench.run->copy()["id"];
    json stored = *runs::read_stored(bench.folder.path() / "chat", run_id);
    EXPECT_EQ(stored["tools"][0]["status"], "completed");

    // The user's undo takes back exactly the agent's edit.
    ASSERT_TRUE(bench.user("history.undo", json::object()));
    model::Project undone = bench.project();
    // An undo is a new revision and not a step back: the split made before + 1 and the undo before
    // + 2. The number is evened out so that the comparison covers everything else in the project.
    undone.revision = before.revision;
    EXPECT_EQ(undone, before);

    // An edit that changes nothing reports it; the agent's own undo and redo move its
    // revision along (the user's undo above made it stale first).
    EXPECT_EQ(bench.call("history_undo")["error"], "Stale revision; inspect the project before undoing.");
    EXPECT_EQ(bench.call("project_get")["project"]["revision"], before.revision + 2);
    // The clip already runs at speed 1, so no new revision is made. The redo that follows also
    // shows that an edit without effect leaves the redo step in place.
    EXPECT_EQ(bench.call("timeline_speed", {{"clipId", "c1"}, {"speed", 1}})["edit"]["changed"], false);
    json redone = bench.call("history_redo", {{"ignored", true}});
    // The redo brings back the second half under the id it had before and does not make a new one.
    EXPECT_EQ(redone["edit"]["addedClipIds"], edit["addedClipIds"]);
    // The project_get took the session to before + 2, the speed call added nothing and the redo
    // added one.
    EXPECT_EQ(bench.session->revision(), before.revision + 3);
    // After the redo the clips last 4, 6 and 10 s; without c1 there are 10 s left.
    json deleted = bench.call("timeline_delete", {{"clipIds", {"c1"}}})["edit"];
    EXPECT_EQ(deleted["removedClipIds"], json::array({"c1"}));
    EXPECT_EQ(deleted["addedClipIds"], json::array());
    EXPECT_EQ(deleted["videoDurationBefore"], 20.0);
    EXPECT_EQ(deleted["videoDurationAfter"], 10.0);

    // The stored record and the text readers are given are assembled from the texts each
    // receipt was given when it completed: they must be the bytes of the record itself,
    // also with a receipt still running among completed ones.
    auto stored_text = [&] { return quorvelle::json::write(*runs::read_stored(bench.folder.path() / "chat", run_id)); };
    // Waits for the pending writes, as the stored file may otherwise be behind the record in
    // memory.
    ASSERT_TRUE(runs::flush(*bench.run));
    EXPECT_EQ(stored_text(), quorvelle::json::write(bench.run->copy()));
    EXPECT_EQ(bench.run->text(), quorvelle::json::write(bench.run->copy()));
    // Opens a receipt without completing it, which gives the mix of completed and running receipts
    // that the comparisons below need.
    ASSERT_TRUE(tools::tool_start(*bench.run, "timeline.split", {{"clipId", "c0"}}));
    EXPECT_EQ(bench.run->text(), quorvelle::json::write(bench.run->copy()));
    ASSERT_TRUE(runs::persist_to(bench.folder.path(), *bench.run));
    ASSERT_TRUE(runs::flush(*bench.run));
    EXPECT_EQ(stored_text(), quorvelle::json::write(bench.run->copy()));
}

// Every edit tool reaches its engine operation with the arguments its schema offers the
// model: one run of calls over a project with a recording, narration, captions and a
// zoom, each an applied change of its own.
TEST(AgentTools, EveryEditToolChangesTheProjectThroughItsOperation) {
    model::Project project = quorvelle::testing::valid_project();
    quorvelle::model::sync_linked(project);
    Bench bench({{"visualContext", true}}, project);
    // One call, by the model's tool name, with the arguments the model would send.
    struct Step {
        const char* tool;
        json args;
    };
    // The order matters, as each step works on what the earlier ones left and has to change
    // something. zoom-1 and cue-1 are updated before they are deleted, captions_clear still finds
    // the cue that captions_add made, and clip-1 is deleted last because the timeline steps before
    // it use it.
    const Step steps[] = {
        {"zoom_update", {{"id", "zoom-1"}, {"scale", 2.5}}},
        {"zoom_add", {{"start", 5}, {"end", 6}, {"follow", false}}},
        {"zoom_delete", {{"id", "zoom-1"}}},
        {"zoom_auto", {{"scale", nullptr}}},
        {"style_update", {{"padding", 10}, {"background", "ocean"}}},
        {"captions_style", {{"size", 30}, {"position", "top"}}},
        {"captions_add", {{"audioId", "narration"}, {"start", 4.5}, {"end", 5.5}, {"text", "Again"}}},
        {"captions_update", {{"audioId", "narration"}, {"id", "cue-1"}, {"text", "Hello"}}},
        {"captions_delete", {{"audioId", "narration"}, {"id", "cue-1"}}},
        {"captions_clear", {{"audioId", "narration"}}},
        {"audio_update", {{"id", "narration"}, {"volume", 0.5}}},
        {"audio_split", {{"id", "narration"}, {"at", 5}}},
        {"audio_add", {{"sourceId", "voice"}, {"start", 12}, {"in", 10}, {"out", 12}}},
        {"audio_cut_ranges", {{"audioIds", {"narration"}}, {"ranges", {{{"start", 3}, {"end", 4}}}}}},
        {"audio_detach", {{"clipId", "clip-1"}}},
        {"timeline_audio", {{"clipId", "clip-1"}, {"enabled", true}}},
        {"audio_delete", {{"id", "own"}}},
        {"timeline_trim", {{"clipId", "clip-1"}, {"in", 1}}},
        {"timeline_speed", {{"clipId", "clip-1"}, {"speed", 2}}},
        {"timeline_split", {{"clipId", "clip-1"}, {"at", 2}}},
        {"timeline_duplicate", {{"clipIds", {"clip-1"}}}},
        {"timeline_move", {{"clipId", "clip-1"}, {"index", 1}}},
        {"timeline_insert", {{"sourceId", "screen"}, {"in", 0}, {"out", 2}}},
        {"timeline_cut", {{"start", 0.5}, {"end", 1}}},
        {"timeline_cut_ranges", {{"ranges", {{{"start", 0.2}, {"end", 0.4}}}}, {"rippleAudio", true}}},
        {"timeline_delete", {{"clipIds", {"clip-1"}}}},
    };
    std::uint64_t revision = bench.project().revision;
    for (const auto& step : steps) {
        json result = bench.call(step.tool, step.args);
        EXPECT_EQ(result["edit"]["changed"], true) << step.tool << ": " << result.value("error", json()).dump();
        // The expected number goes up by one at each step even if that step failed, so one failure
        // also shows up in all the steps after it; look at the first one reported.
        EXPECT_EQ(bench.session->revision(), ++revision) << step.tool;
    }
    // The recording has no webcam companion: the engine's sentence comes back.
    EXPECT_EQ(bench.call("webcam_update", {{"clipId", bench.project().clips.at(0).id}, {"visible", false}})["error"],
              "This clip has no recorded webcam");
    // The refused webcam call leaves a receipt as well: 26 steps and one failure make 27.
    EXPECT_EQ(bench.receipts().size(), std::size(steps) + 1);
}

TEST(AgentTools, AUserEditMakesTheNextAgentEditStaleUntilItLooksAgain) {
    Bench bench;
    ASSERT_TRUE(bench.call("timeline_split", {{"clipId", "c0"}, {"at", 4}}).contains("edit"));
    ASSERT_TRUE(bench.user("zoom.add", {{"start", 1}, {"end", 2}}));
    const auto current = bench.project().revision;
    // Tried twice because the failure answer already carries the current project. That alone does
    // not refresh the session's revision, so the same call fails in the same way again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        json failed = bench.call("timeline_speed", {{"clipId", "c1"}, {"speed", 2}});
        EXPECT_EQ(failed["error"], "Stale revision: current revision is " + std::to_string(current));
        EXPECT_EQ(failed["applied"], false);
        EXPECT_EQ(failed["current"]["project"]["revision"], current);
        EXPECT_EQ(failed["current"]["project"]["zooms"].size(), 1u);
        EXPECT_EQ(failed["recovery"], recovery_text);
    }
    // The receipt keeps only the error; the current project and the recovery advice go to the
    // model and are not stored.
    EXPECT_EQ(bench.receipts()[1]["result"], (json{{"error", "Stale revision: current revision is " + std::to_string(current)}}));
    EXPECT_EQ(bench.receipts()[1]["status"], "error");
    // Looking at the project is what takes the session to the current revision, after which the
    // same speed call goes through.
    bench.call("project_get");
    EXPECT_EQ(bench.call("timeline_speed", {{"clipId", "c1"}, {"speed", 2}})["project"]["revision"], current + 1);
    // A method the engine does not know fails with its sentence.
    EXPECT_EQ(bench.session->call("timeline.nonsense", json::object()).error(),
              "timeline.nonsense is not an editable operation");
}

// A run belongs to the project it started with. After a switch its edits and its reading are
// refused, while an issue report, which does not touch the project, is still recorded.
TEST(AgentTools, AnotherProjectStopsTheToolsButNotIssueReports) {
    Bench bench;
    const auto started = bench.project();
    ASSERT_TRUE(bench.user("project.new", json::object()));
    json failed = bench.call("timeline_split", {{"clipId", "c0"}, {"at", 4}});
    // Compared whole, so that nothing of the other project gets into the answer: "current" holds
    // only the flag and no project.
    EXPECT_EQ(failed, (json{{"error", "The user switched projects; stop this task."}, {"applied", false},
                             {"current", {{"projectChanged", true}}}, {"recovery", recovery_text}}));
    EXPECT_EQ(bench.call("project_get")["error"], "The user switched projects; stop this task.");
    EXPECT_EQ(bench.call("agent_report_issue", {{"summary", "s"}, {"thorough_description", "d"}})["recorded"], true);

    // A batch prepared for the run's project never lands in another one, even at the
    // revision that other project has now.
    json batch = {{"expectedRevision", bench.project().revision},
                  {"operations", {{{"method", "zoom.add"}, {"params", {{"start", 0}, {"end", 1}}}}}}};
    // A batch that does not name its project is refused once the project has changed.
    EXPECT_EQ(bench.session->apply_batch(batch).error(), "Project changed while preparing the edit");
    // Naming the new project does not help either, because the session compares with the project
    // it was started for.
    batch["expectedProjectId"] = bench.project().id;
    EXPECT_EQ(bench.session->apply_batch(batch).error(), "The user switched projects; stop this task.");
    EXPECT_TRUE(bench.project().zooms.empty());
    // Makes sure that the switch really gave another id, without which the refusals above would
    // prove little.
    EXPECT_NE(bench.project().id, started.id);
}

// Two checks made before a tool does its work: the stop request, and the limit of 256 receipts per
// run.
TEST(AgentTools, StopGateAndReceiptLimit) {
    Bench bench;
    bench.run->cancel_requested = true;
    json stopped = bench.call("zoom_add", {{"start", 0}, {"end", 1}});
    EXPECT_EQ(stopped["error"], "Stopped");
    EXPECT_EQ(stopped["applied"], false);
    EXPECT_TRUE(bench.project().zooms.empty());
    // Cleared again so that the next call meets the receipt limit and not the stop.
    bench.run->cancel_requested = false;

    {
        // The record is shared with the code that stores it, so it is changed under its mutex. The
        // block ends the lock before the next tool call, which works on the same record.
        std::lock_guard lock(bench.run->record_mutex);
        json& receipts = bench.run->record["tools"];
        receipts = json::array();
        // Fills the record up to the limit directly, which saves making 256 real calls.
        for (int i = 0; i < 256; ++i) receipts.push_back({{"id", i}, {"name", "project.get"}, {"status", "completed"}});
    }
    auto parts = bench.parts("project_get", json::object());
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].text, "tool error: Tool limit reached");
    // The refused call adds no receipt, so the list does not grow past its limit.
    EXPECT_EQ(bench.receipts().size(), 256u);
}

TEST(AgentTools, ARacedStepEndsAtTheStopWithoutWaitingForTheWork) {
    runs::Run run(json::object());
    // The outer value is empty when the run was stopped, and the inner one is the work's own
    // result, hence the two dereferences.
    EXPECT_EQ(**handlers::raced<json>(run, [] { return Result<json>(json(2)); }), 2);
    auto began = std::chrono::steady_clock::now();
    // Raises the stop from another thread, because this one is blocked inside raced() at that
    // moment.
    std::thread stopper([&run] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        run.cancel_requested = true;
    });
    // The work captures nothing on purpose: it may still be sleeping when the run and this test's
    // locals are gone.
    auto outcome = handlers::raced<json>(run, [] {
        std::this_thread::sleep_for(std::chrono::seconds(30));
        return Result<json>(json(1));
    });
    stopper.join();
    EXPECT_FALSE(outcome.has_value());
    // Well short of the work's 30 s, on a loaded machine too.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
}

TEST(AgentTools, OptionalNullsAreDroppedBeforeTheEdit) {
    Bench bench;
    // The move schema allows either index or start. With the null dropped, only start is left and
    // the call is a valid one.
    json moved = bench.call("timeline_move", {{"clipId", "c1"}, {"index", nullptr}, {"start", 25}});
    ASSERT_TRUE(moved.contains("edit")) << moved;
    EXPECT_EQ(bench.receipts()[0]["params"], json::parse(R"({"clipId":"c1","start":25})"));
    // c1 now starts at 25 s and lasts 10 s, so the video ends at 35 s; the gap after c0 counts
    // towards the duration.
    EXPECT_EQ(moved["edit"]["videoDurationAfter"], 35.0);
}

TEST(AgentIssues, AReportIsWrittenExactlyAndRefusedWhenMalformed) {
    Bench bench;
    json answer = bench.call("agent_report_issue", {{"summary", "  Split failed \n"}, {"thorough_description", "I tried.\t"}});
    ASSERT_EQ(answer["recorded"], true) << answer;
    std::string id = answer["id"];
    // The length of a UUID written as text with its four hyphens.
    EXPECT_EQ(id.size(), 36u);
    // Compared byte for byte: the blanks around the texts are kept, the keys stand in this order
    // with two spaces of indent, and no newline follows the last brace.
    EXPECT_EQ(read_text(bench.folder.path() / "agent-issues" / (id + ".json")),
              "{\n  \"id\": \"" + id + "\",\n  \"runId\": \"7d9c1a52-0000-4000-8000-000000000001\",\n"
              "  \"summary\": \"  Split failed \\n\",\n  \"thorough_description\": \"I tried.\\t\"\n}");

    // Each euro sign takes three bytes in UTF-8, so this text has 300 characters in 900 bytes. It
    // is accepted, and one sign more is refused, which shows that the limit counts characters.
    std::string euros;
    for (int i = 0; i < 300; ++i) euros += "€";
    struct Case {
        json args;
        std::string error;  // empty: accepted
    };
    // The arguments may also come as an array, read by position as summary and then description,
    // and it must have exactly two elements. Text made only of blanks counts as empty, even though
    // the blanks of an accepted text are stored.
    const Case cases[] = {
        {{{"summary", "s"}, {"thorough_description", "d"}, {"severity", "high"}},
         "unknown field `severity`, expected `summary` or `thorough_description`"},
        {{{"summary", " \n\t"}, {"thorough_description", "d"}}, "summary must contain 1–300 characters."},
        {{{"summary", "s"}, {"thorough_description", ""}}, "thorough_description must contain 1–16000 characters."},
        {{{"summary", euros + "€"}, {"thorough_description", "d"}}, "summary must contain 1–300 characters."},
        {{{"summary", 5}, {"thorough_description", "d"}}, "invalid type: integer `5`, expected a string"},
        {{{"summary", euros}, {"thorough_description", "d"}}, ""},
        {json::array({"s", "d"}), ""},
        {{{"summary", "s"}}, "missing field `thorough_description`"},
        {json::object(), "missing field `summary`"},
        {json::array({"s"}), "invalid length 1, expected struct IssueParams with 2 elements"},
        {json::array({"s", "d", "e"}), "invalid length 3, expected struct IssueParams with 2 elements"},
        {json::array({" ", "d"}), "summary must contain 1–300 characters."},
        {json::array({"s", 5}), "invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        // Calls the recorder without the tool around it, so that the error sentence is compared on
        // its own.
        auto recorded = issues::record(*bench.session, c.args);
        if (c.error.empty()) {
            EXPECT_TRUE(recorded) << recorded.error();
        } else {
            EXPECT_EQ(recorded.error(), c.error) << c.args;
        }
    }
    // The first refused case once more, now as the model would send it: the same sentence has to
    // appear in the answer, and the receipt has to be marked as an error.
    json receipt = bench.call("agent_report_issue", cases[0].args);
    EXPECT_EQ(receipt["error"], cases[0].error);
    EXPECT_EQ(bench.receipts().back()["status"], "error");
    std::size_t files = 0;  // the first report and the two accepted cases, nothing else
    for (const auto& entry : std::filesystem::directory_iterator(bench.folder.path() / "agent-issues")) {
        // Also fails if writing a report leaves a file of another kind in the folder.
        EXPECT_EQ(entry.path().extension(), ".json");
        ++files;
    }
    EXPECT_EQ(files, 3u);
}

TEST(AgentPacing, ArgumentsBecomeTheCommandsSelection) {
    // Builds the ids a0 to a1000, one more than allowed.
    std::string too_many = "[";
    for (int i = 0; i < 1001; ++i) too_many += std::string(i ? "," : "") + "\"a" + std::to_string(i) + "\"";
    json thousand_one = json::parse(too_many + "]");
    json thousand = thousand_one;
    // Without the last id there are exactly 1,000, so both sides of the limit are tested.
    thousand.erase(thousand.size() - 1);
    struct Case {
        json args;
        // A text can stand for failure here because a successful mapping gives an object.
        json expected;  // a text: the failure sentence
    };
    const std::string bad_ids = "Select 1–1,000 existing IDs.";
    const std::string separate =
        "Use only target: {kind:'audio'|'video', ids:[...]} or {kind:'all'}; do not pass audioIds or clipIds separately.";
    // The kind of target decides the key: audio becomes audioIds, video becomes clipIds, and all
    // gives neither key. The other options pass through unchanged. Passing audioIds or clipIds
    // beside the target is refused even when the value is null.
    const Case cases[] = {
        {{{"target", {{"kind", "all"}}}, {"dryRun", true}}, {{"dryRun", true}}},
        {{{"target", {{"kind", "audio"}, {"ids", {"a1"}}}}, {"threshold", 0.5}}, {{"threshold", 0.5}, {"audioIds", {"a1"}}}},
        {{{"target", {{"kind", "video"}, {"ids", {"c1"}}}}}, {{"clipIds", {"c1"}}}},
        {{{"target", {{"kind", "audio"}, {"ids", thousand}}}}, {{"audioIds", thousand}}},
        {{{"target", {{"kind", "audio"}, {"ids", thousand_one}}}}, bad_ids},
        {{{"target", {{"kind", "audio"}, {"ids", json::array()}}}}, bad_ids},
        {{{"target", {{"kind", "video"}, {"ids", {"c1", ""}}}}}, bad_ids},
        {{{"target", {{"kind", "all"}, {"ids", {"a1"}}}}}, "Invalid pause selection: unknown field `ids`, there are no fields"},
        {{{"target", "all"}}, "Invalid pause selection: invalid type: string \"all\", expected internally tagged enum Target"},
        {{{"target", {{"kind", "some"}}}}, "Invalid pause selection: unknown variant `some`, expected one of `audio`, `video`, `all`"},
        {{{"target", {{"kind", "audio"}}}}, "Invalid pause selection: missing field `ids`"},
        {{{"audioIds", {"a1"}}, {"target", {{"kind", "all"}}}}, separate},
        {{{"clipIds", nullptr}, {"target", {{"kind", "all"}}}}, separate},
        {{{"dryRun", true}}, "target is required"},
        {json::array(), "Tool arguments must be an object"},
    };
    for (const auto& c : cases) {
        auto mapped = pacing::arguments(c.args);
        if (c.expected.is_string()) {
            EXPECT_EQ(mapped.error(), c.expected.get<std::string>()) << c.args;
        } else {
            // Fatal, because the next line reads the value.
            ASSERT_TRUE(mapped) << mapped.error();
            EXPECT_EQ(*mapped, c.expected);
        }
    }
    json schema = pacing::schema();
    std::vector<std::string> properties;
    for (const auto& [name, value] : schema["properties"].items()) properties.push_back(name);
    // The JSON object walks its keys in sorted order, so this list is alphabetical whatever order
    // the schema was written in.
    EXPECT_EQ(properties, (std::vector<std::string>{"cutVideo", "dryRun", "keep", "target", "threshold"}));
    EXPECT_EQ(schema["required"], json::array({"target"}));
    // Counts bytes; a change to the text that alters its length has to change this number too.
    EXPECT_EQ(std::string(pacing::description).size(), 1142u);
}

// Without the speech model the pacing tool answers the analysis's sentence; with an
// analysis that found words and a pause, captions are generated, a dry run reports the
// cut and changes nothing, and the real run is one undo step.
TEST(AgentPacing, TheCaptionAndPauseToolsUseTheCoresAnalysis) {
    TestFolder media;
    // The next line points the speech model at a file this test does not create, which is why the
    // first bench gets no analysis of the audio.
    ProcessStateGuard environment;
    ::setenv("QUORVELLE_WHISPER_MODEL", (media.path() / "absent.bin").c_str(), 1);
    auto clip = make_clip(media.path() / "talk.mp4", 4.0);

    Bench plain({{"visualContext", true}}, model::Project::make_default());
    ASSERT_TRUE(plain.user("media.import", {{"path", clip.string()}}));
    // The import was the user's change, so the agent has to look at the project before its tools
    // work at the current revision.
    plain.call("project_get");
    const auto imported = plain.project().revision;
    json unavailable = plain.call("timeline_tighten_pauses", {{"target", {{"kind", "all"}}}});
    EXPECT_EQ(unavailable["error"], "Audio analysis is unavailable for talk.mp4. No edits were made.");
    // The failure leaves the project as it was after the import, with no part of the work applied.
    EXPECT_EQ(plain.project().revision, imported);

    // The record the core keeps when a speech model found a pause of 1.5 s, in place
    // before the import starts the source's analysis.
    Bench analysed({{"visualContext", true}}, model::Project::make_default());
    // The folder of the kept analysis is named after the media file's fingerprint, so it has to be
    // computed from the same clip that is imported below.
    auto fingerprint = analysis::fingerprint(clip);
    ASSERT_TRUE(fingerprint) << fingerprint.error();
    auto folder = analysed.folder.path() / "analysis" / ("v1-" + *fingerprint);
    std::filesystem::create_directories(folder);
    // The first word ends at 0.6 s and the second starts at 2.6 s, so the silence from 1.0 to 2.5
    // s lies between them and no word overlaps it.
    json words = {{{"start", 0.2}, {"end", 0.6}, {"text", "Hello"}}, {{"start", 2.6}, {"end", 3.0}, {"text", "again."}}};
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the import can read it.
    std::ofstream(folder / "analysis-none.json")
        << json{{"audio", {{"status", "ready"}, {"silences", {{{"start", 1.0}, {"end", 2.5}}}}, {"words", words},
                           {"segments", json::array()}}},
                {"status", "ready"}}
               .dump();
    ASSERT_TRUE(analysed.user("media.import", {{"path", clip.string()}}));
    analysed.call("project_get");

    // Captions from the same analysis: one change at the tracked revision, which moves on.
    json generated = analysed.call("captions_generate", {{"audioIds", {analysed.project().audio_clips.at(0).id}},
                                                         {"replace", nullptr}});
    ASSERT_TRUE(generated.contains("captions")) << generated;
    EXPECT_GE(generated["captions"]["generatedCount"], 1);
    EXPECT_EQ(generated["edit"]["changed"], true);
    // Taken after the captions were added, as the starting point for both the dry run and the real
    // one.
    const auto revision = analysed.project().revision;
    EXPECT_EQ(analysed.session->revision(), revision);

    json dry = analysed.call("timeline_tighten_pauses", {{"target", {{"kind", "all"}}}, {"dryRun", true}, {"keep", nullptr}});
    ASSERT_TRUE(dry.contains("pacing")) << dry;
    EXPECT_EQ(dry["pacing"]["dryRun"], true);
    EXPECT_EQ(dry["pacing"]["applied"], false);
    // keep was passed as null and dropped, so this is the value used when the model gives none.
    EXPECT_EQ(dry["pacing"]["keep"], 0.25);
    EXPECT_EQ(dry["pacing"]["cuts"].size(), 1u);
    EXPECT_EQ(dry["edit"]["changed"], false);
    EXPECT_EQ(analysed.project().revision, revision);
    EXPECT_EQ(analysed.session->revision(), revision);

    json applied = analysed.call("timeline_tighten_pauses", {{"target", {{"kind", "all"}}}});
    ASSERT_TRUE(applied.contains("pacing")) << applied;
    EXPECT_EQ(applied["pacing"]["applied"], true);
    EXPECT_EQ(applied["edit"]["changed"], true);
    // The whole tightening counts as one revision.
    EXPECT_EQ(analysed.session->revision(), revision + 1);
    ASSERT_TRUE(analysed.user("history.undo", json::object()));
    // A single undo is enough to get back to the one imported clip.
    EXPECT_EQ(analysed.project().clips.size(), 1u);
}

// Follows the budget through a run: an unknown source costs nothing, four frames leave two,
// refused requests cost nothing, and a last request for two frames uses up the rest.
TEST(AgentFrames, TheBudgetIsSixFramesPerRun) {
    TestFolder media;
    auto clip = make_clip(media.path() / "screen.mp4", 2.0);
    Bench bench({{"visualContext", true}}, model::Project::make_default());
    ASSERT_TRUE(bench.user("media.import", {{"path", clip.string()}}));
    std::string source = bench.project().sources.at(0).id;
    bench.call("project_get");

    EXPECT_EQ(bench.call("media_frames", {{"sourceId", "nope"}, {"times", {0.1}}})["error"], "Source nope does not exist");
    auto parts = bench.parts("media_frames", {{"sourceId", source}, {"times", {0.1, 0.5, 1.0, 1.5}}});
    // One introduction, then a metadata text and a picture for each of the four frames: 1 + 4 × 2
    // = 9.
    ASSERT_EQ(parts.size(), 9u);
    EXPECT_EQ(parts[0].text,
              "Raw source frames, labeled in SOURCE seconds. They do not show timeline styling or zooms. 2 frames "
              "remain for this request. Stop inspecting once the requested edit is supported by evidence.");
    EXPECT_EQ(parts[1].text.rfind("sourceId=\"" + source + "\" frame metadata: {", 0), 0u);
    // The picture goes to the model as a part of its own, so the metadata must not repeat it as
    // text.
    EXPECT_EQ(parts[1].text.find("dataUrl"), std::string::npos);
    EXPECT_EQ(parts[2].kind, responses::PartKind::image);
    EXPECT_EQ(jpeg_size(*quorvelle::base64_decode(parts[2].data)), std::make_pair(320, 240));
    // The receipt keeps no picture.
    json receipt = bench.receipts().back();
    EXPECT_EQ(receipt["result"]["remainingFrames"], 2);
    EXPECT_EQ(receipt["result"]["frames"][0]["image"], "JPEG supplied to model");
    EXPECT_FALSE(receipt["result"]["frames"][0].contains("dataUrl"));

    // Three frames with two left: the request is refused as a whole and not cut down to two.
    json refused = bench.call("media_frames", {{"sourceId", source}, {"times", {0.1, 0.2, 0.3}}});
    EXPECT_EQ(refused["error"],
              "Requested 3 frames, but 2 of 6 remain. Request at most that many, or finish using the evidence already "
              "inspected.");
    EXPECT_EQ(bench.call("media_frames", {{"sourceId", source}, {"times", "0.1"}})["error"], "times required");
    // The two remaining frames are still available after both refusals, and give 1 + 2 × 2 = 5
    // parts.
    EXPECT_EQ(bench.parts("media_frames", {{"sourceId", source}, {"times", {0.2, 0.3}}}).size(), 5u);

    // The analysis leaves the transcript to media.transcript, which reads a range of it.
    json analysis = bench.call("media_analysis", {{"sourceId", source}});
    EXPECT_EQ(analysis["status"], "ready") << analysis;
    EXPECT_TRUE(analysis["audio"].is_object()) << analysis;
    EXPECT_FALSE(analysis["audio"].contains("segments") || analysis["audio"].contains("words")) << analysis;
    json transcript = bench.call("media_transcript", {{"sourceId", source}, {"start", 0}, {"end", 1}});
    EXPECT_EQ(transcript["sourceId"], source) << transcript;
    EXPECT_EQ(transcript["end"], 1.0);
    // With 7 frames counted as used, the remainder is given as 0 and not as -1.
    EXPECT_EQ(handlers::budget_sentence(1, 7),
              "Requested 1 frames, but 0 of 6 remain. Request at most that many, or finish using the evidence already "
              "inspected.");
}
