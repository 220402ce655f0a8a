// A run's record on the disk while the agent works: what a core killed at any moment
// leaves for the next core to read, and the receipt of every call that changed the
// project, on the disk before the model hears of the call.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "chat/agent/catalogue.h"
#include "chat/agent/run_store.h"
#include "chat/agent/runs.h"
#include "chat/agent/tools.h"
#include "chat/agent/traces.h"
#include "common/os_error.h"
#include "engine/app_state.h"
#include "engine/fixture.h"
#include "media/test_folder.h"

namespace engine = quorvelle::engine;
namespace fs = std::filesystem;
using quorvelle::Result;
using namespace quorvelle::chat::agent;
using namespace quorvelle::test_support;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// What the agent of a test run does, given the run's tool session.
using Script = std::function<Result<json>(const std::shared_ptr<tools::Session>&)>;

// A core over a temporary data folder with two 10-second clips, running one agent run
// whose execution is a script of tool calls made the way the loop makes them.
struct Core {
    TestFolder folder;
    std::shared_ptr<engine::AppState> state = std::make_shared<engine::AppState>(
        folder.path(), engine::testing::project_with({{}, {}}), std::string(64, 'a'));
    std::shared_ptr<runs::Run> run;
    std::string id;

    fs::path chat() const { return folder.path() / "chat"; }
    std::string project_id() { return state->snapshot().project.id; }

    // Starts the run, lets `before` see it before the script runs, and waits until its
    // worker has stored the final record.
    void run_script(Script script, std::function<void(runs::Run&)> before = {}) {
        auto execute = [&](const json& params, const std::shared_ptr<engine::AppState>& shared,
                           const std::shared_ptr<runs::Run>& started) -> Result<json> {
            run = started;
            if (before) before(*started);
            auto now = shared->snapshot().project;
            auto session = std::make_shared<tools::Session>(now.id, params, shared, started, now.revision);
            return script(session);
        };
        json routed = {{"message", "Zoom in on the menu"}, {"provider", "hosted"}, {"visualContext", true}};
        auto started = runs::start_routed(state, routed, execute);
        ASSERT_TRUE(started) << started.error();
        id = (*started)["id"];
        for (int i = 0; i < 2400 && !(run && run->worker_ended.load()); ++i) std::this_thread::sleep_for(25ms);
        ASSERT_TRUE(run && run->worker_ended.load()) << "the run did not end";
    }
};

// The loop's call of a tool by its model name: its output text, or "tool error: " and
// the tool-execution error.
std::string call(const std::shared_ptr<tools::Session>& session, const std::string& model_name, const json& args) {
    for (const auto& tool : editor_tools(session)) {
        if (tool.definition.name != model_name) continue;
        auto output = tool.handler(args);
        if (!output) return "tool error: " + output.error();
        return output->parts.empty() ? std::string() : output->parts[0].text;
    }
    return model_name + " is not offered";
}

json done(const std::shared_ptr<tools::Session>& session) {
    return {{"message", "Zoomed in."}, {"operations", json::array()}, {"appliedRevision", session->revision()}};
}

std::size_t zooms_saved(const fs::path& data) {
    const std::string text = read_text(data / "autosave.quorvelle");
    return text.empty() ? 0 : json::parse(text)["zooms"].size();
}

// The run's record as a core started on `data` lists it.
json listed(const fs::path& data, const std::string& project_id) {
    auto later = std::make_shared<engine::AppState>(data, quorvelle::model::Project::make_default(), std::string(64, 'b'));
    auto history = runs::history_for_project(*later, project_id);
    if (!history) return "history failed: " + history.error();
    return history->size() == 1 ? (*history)[0] : json("records listed: " + std::to_string(history->size()));
}

}  // namespace

// The data folder is copied at the start and after every change of the run's files (the
// test stops the run's writer there), each copy what a core killed at that moment leaves;
// a core started on the copy lists the run as the table says. Between two changes the
// files stay as the earlier copy has them, so the table covers a kill at any moment, the
// edit's commit included: its receipt is on the disk before the edit and its outcome
// right after it.
TEST(RunJournal, AKillAtAnyStepLeavesARecordThatHoldsEveryEdit) {
    Core core;
    TestFolder copies("quorvelle-crash");
    std::vector<fs::path> taken;
    auto take = [&] {
        const fs::path to = copies.path() / std::to_string(taken.size());
        fs::copy(core.folder.path(), to, fs::copy_options::recursive);
        taken.push_back(to);
    };
    core.run_script(
        [&](const std::shared_ptr<tools::Session>& session) -> Result<json> {
            const std::string output = call(session, "zoom_add", {{"start", 1}, {"end", 2}});
            EXPECT_NE(output.find("\"changed\":true"), std::string::npos) << output;
            traces::record(*session->run, {responses::Item::message(
                                              "assistant", {responses::Part::of_text("One zoom on the menu.")})});
            TRY(runs::persist_now(*session->state, *session->run));
            return done(session);
        },
        [&](runs::Run& run) {
            take();
            run.after_file_change = take;
        });

    // The edit committed while the receipt's completed line was not yet written: the
    // files of the appended line with the project as the edit left it.
    ASSERT_EQ(taken.size(), 6u);
    const fs::path between = copies.path() / "between";
    fs::copy(taken[1], between, fs::copy_options::recursive);
    fs::copy_file(taken[2] / "autosave.quorvelle", between / "autosave.quorvelle",
                  fs::copy_options::overwrite_existing);
    taken.insert(taken.begin() + 2, between);

    const json final_record = json::parse(read_text(runs::record_path(core.chat(), core.id)));
    ASSERT_EQ(final_record["tools"].size(), 1u);
    const json completed = final_record["tools"][0];
    const json appended = {{"id", 0}, {"name", "zoom.add"}, {"params", {{"start", 1}, {"end", 2}}},
                           {"status", "running"}};
    struct Step {
        const char* killed_after;
        const char* status;
        json tools;
        std::size_t traces;
        std::size_t zooms;
    };
    const Step steps[] = {
        {"the start", "interrupted", json::array(), 0, 0},
        {"the receipt's appended line", "interrupted", {appended}, 0, 0},
        {"the edit's commit", "interrupted", {appended}, 0, 1},
        {"the receipt's completed line", "interrupted", {completed}, 0, 1},
        {"the trace's line", "interrupted", {completed}, 1, 1},
        {"the final record, before the journal's removal", "completed", {completed}, 1, 1},
        {"the journal's removal", "completed", {completed}, 1, 1},
    };
    ASSERT_EQ(taken.size(), std::size(steps));
    for (std::size_t i = 0; i < taken.size(); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE(step.killed_after);
        const json record = listed(taken[i], core.project_id());
        ASSERT_TRUE(record.is_object()) << record;
        EXPECT_EQ(record["id"], core.id);
        EXPECT_EQ(record["status"], step.status);
        EXPECT_EQ(record["tools"], step.tools);
        EXPECT_EQ(record["traces"].size(), step.traces);
        EXPECT_EQ(zooms_saved(taken[i]), step.zooms);
        if (std::string(step.status) == "completed") {
            EXPECT_EQ(record, final_record);
        } else {
            EXPECT_EQ(record["message"], runs::interrupted_message);
        }
    }
    EXPECT_FALSE(fs::exists(runs::journal_path(core.chat(), core.id)));
}

// Each call's receipt, settled, is in the files the moment the loop has the call's
// output: completed edits and inspections, failed calls and arguments refused before the
// tool ran alike, and as the live record holds it.
TEST(RunJournal, EveryCallsReceiptIsOnTheDiskWhenItsOutputIsHandedOn) {
    Core core;
    struct Call {
        const char* tool;
        json args;
        const char* status;
    };
    const Call calls[] = {
        {"zoom_add", {{"start", 1}, {"end", 2}}, "completed"},
        {"timeline_split", {{"clipId", "c9"}, {"at", 4}}, "error"},
        {"project_get", json::object(), "completed"},
        {"zoom_add", {{"start", 4}, {"end", 5}}, "completed"},
        {"timeline_split", {{"clipId", "c1"}, {"at", 14}}, "completed"},
        {"", json(), "error"},  // arguments the loop refused
    };
    core.run_script([&](const std::shared_ptr<tools::Session>& session) -> Result<json> {
        for (std::size_t i = 0; i < std::size(calls); ++i) {
            SCOPED_TRACE(i);
            if (*calls[i].tool) {
                call(session, calls[i].tool, calls[i].args);
            } else {
                tools::Session::tool(session, "timeline.trim", "", json::object()).refused("in must be a number");
            }
            // Read at once: nothing is left for a later write to bring.
            auto stored = runs::read_stored(core.chat(), core.id);
            EXPECT_TRUE(stored) << stored.error();
            if (!stored) continue;
            const json receipts = (*stored)["tools"];
            EXPECT_EQ(receipts.size(), i + 1);
            if (receipts.size() != i + 1) continue;
            EXPECT_EQ(receipts[i]["status"], calls[i].status);
            EXPECT_EQ(receipts[i], session->run->copy()["tools"][i]);
        }
        return done(session);
    });
    EXPECT_EQ(zooms_saved(core.folder.path()), 2u);
}

// A receipt that cannot be written stops its call before the project changes: the edit
// would otherwise be one that no record shows. The next call, once the disk takes the
// journal again, edits as usual.
TEST(RunJournal, AnEditWhoseReceiptCannotBeWrittenIsNotApplied) {
    Core core;
    const std::uint64_t revision = core.state->snapshot().project.revision;
    std::string refused, applied;
    core.run_script([&](const std::shared_ptr<tools::Session>& session) -> Result<json> {
        const fs::path journal = runs::journal_path(core.chat(), core.id);
        fs::create_directory(journal);
        refused = call(session, "zoom_add", {{"start", 1}, {"end", 2}});
        EXPECT_EQ(core.state->snapshot().project.revision, revision);
        fs::remove(journal);
        applied = call(session, "zoom_add", {{"start", 1}, {"end", 2}});
        return done(session);
    });
    EXPECT_EQ(refused, "tool error: " + quorvelle::os_error(EISDIR));
    EXPECT_NE(applied.find("\"changed\":true"), std::string::npos) << applied;
    EXPECT_EQ(core.state->snapshot().project.zooms.size(), 1u);
    EXPECT_EQ(core.state->snapshot().project.revision, revision + 1);
    const json stored = *runs::read_stored(core.chat(), core.id);
    ASSERT_EQ(stored["tools"].size(), 2u);
    EXPECT_EQ(stored["tools"][0]["status"], "interrupted");
    EXPECT_EQ(stored["tools"][1]["status"], "completed");
}

// A journal read into its record: each line puts its element at its own place, once,
// and never back to an earlier state, so that a journal whose lines the record already
// holds (a kill between the record's rewrite and the journal's removal) changes nothing;
// lines cut off, out of place or of another form are left out; an ended record is read
// as it is.
TEST(RunJournal, ReplayPutsEachLineInItsPlaceOnceAndNeverBack) {
    TestFolder folder;
    const json running0 = {{"id", 0}, {"name", "zoom.add"}, {"params", json::object()}, {"status", "running"}};
    json completed0 = running0;
    completed0["status"] = "completed";
    completed0["result"] = {{"edit", {{"changed", true}}}};
    const json running1 = {{"id", 1}, {"name", "timeline.split"}, {"params", {{"at", 3}}}, {"status", "running"}};
    json error1 = running1;
    error1["status"] = "error";
    error1["result"] = {{"error", "Clip not found"}};
    const json trace0 = {{"id", 0}, {"kind", "commentary"}, {"text", "Looking."}, {"beforeTool", 0}};
    json cut0 = trace0;
    cut0["truncated"] = true;
    auto line = [](const char* key, const json& element) { return json{{key, element}}.dump() + "\n"; };
    const json none = json::array();

    struct Case {
        const char* what;
        const char* status;
        json tools, traces;
        std::string journal;
        json expected_tools, expected_traces;
    };
    const Case cases[] = {
        {"lines in the order a run writes them", "running", none, none,
         line("receipt", running0) + line("trace", trace0) + line("receipt", completed0) + line("receipt", running1) +
             line("receipt", error1),
         {completed0, error1}, {trace0}},
        {"a record that holds every line", "running", {completed0, error1}, {cut0},
         line("receipt", running0) + line("receipt", completed0) + line("receipt", running1) + line("trace", trace0),
         {completed0, error1}, {cut0}},
        {"a record that holds the first lines", "running", {completed0}, none,
         line("receipt", running0) + line("receipt", completed0) + line("receipt", running1), {completed0, running1},
         none},
        {"a running receipt completed by its line", "running", {running0}, none, line("receipt", completed0),
         {completed0}, none},
        {"a trace marked truncated after it was written", "running", none, {trace0}, line("trace", cut0), none,
         {cut0}},
        {"lines out of place, of another form or cut off", "running", none, none,
         line("receipt", running0) + line("receipt", json{{"id", 2}, {"status", "running"}}) + "not json\n" +
             R"({"receipt":{"id":1},"trace":{"id":0}})" + "\n" + line("other", running1) +
             line("receipt", json{{"id", "1"}}) + line("trace", json::array({trace0})) +
             line("receipt", running1).substr(0, 30),
         {running0}, none},
        {"an ended record", "completed", {completed0}, none, line("receipt", running1), {completed0}, none},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "run-" + std::to_string(n++);
        json record = {{"id", name}, {"status", c.status}, {"tools", c.tools}, {"traces", c.traces}};
        std::ofstream(runs::record_path(folder.path(), name)) << record.dump();
        std::ofstream(runs::journal_path(folder.path(), name)) << c.journal;
        auto stored = runs::read_stored(folder.path(), name);
        ASSERT_TRUE(stored) << stored.error();
        EXPECT_EQ((*stored)["tools"], c.expected_tools);
        EXPECT_EQ((*stored)["traces"], c.expected_traces);
        EXPECT_EQ((*stored)["status"], c.status);
    }
}

