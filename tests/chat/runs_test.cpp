// Whole chat runs through the command dispatcher against the fake hosted services on
// loopback: the account signed in through the stand-in session helper, scripted model
// replies, the model catalog and the run records in a temporary data folder.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "account/fake_services.h"
#include "chat/agent/runs.h"
#include "chat/commands.h"
#include "chat/provider.h"
#include "engine/app_state.h"
#include "engine/dispatch.h"
#include "engine/fixture.h"
#include "media/fixtures.h"

using namespace quorvelle;
using namespace quorvelle::test_support;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string user_a = "6f1c2a9e-3b4d-4e5f-8a7b-1c2d3e4f5a6b";
// The fake service scripts replies and logs requests per path, so a reply scripted for inference
// leaves the catalog's traffic alone, and each path's requests can be counted apart.
const std::string inference_path = "/functions/v1/cloud/inference";
const std::string catalog_path = "/api/v1/models";

// The envelope is dumped to text because a scripted `body` is the raw HTTP body. `{{requestId}}`
// goes out as a literal for the fake service to replace; a reply with a fixed id and an empty
// response ends the run as invalid in ServiceFailuresEndTheRunWithTheirSentence.
json reply_with(const json& response) {
    return {{"body", json{{"schemaVersion", 1}, {"requestId", "{{requestId}}"}, {"response", response}}.dump()}};
}

// The reply holds no function call, so the run that receives it ends. Its reasoning summary and
// its message become two traces, of kinds `summary` and `commentary`, and `text` becomes the run's
// message.
json done_reply(const std::string& text = "Done.") {
    return reply_with({{"error", nullptr},
                       {"output", {{{"type", "reasoning"}, {"id", "rs_1"}, {"summary", {{{"type", "summary_text"},
                                                                                         {"text", "Nothing to do."}}}},
                                    {"encrypted_content", "opaque"}},
                                   {{"type", "message"}, {"role", "assistant"},
                                    {"content", {{{"type", "output_text"}, {"text", text}}}}}}},
                       {"usage", {{"input_tokens", 10}, {"output_tokens", 2}}}});
}

// A core whose account talks to the fake services, signed in as user A.
struct Core {
    // Members are built in the order declared: `state` takes `folder.path()` in its initializer,
    // so the folder has to come before it. They are destroyed in reverse, so this Core lets go of
    // the state before the folder and the service go.
    TestFolder folder;
    FakeServices service;
    StandInHelper helper;
    std::shared_ptr<engine::AppState> state;

    explicit Core(model::Project project = model::Project::make_default())
        : state(std::make_shared<engine::AppState>(folder.path(), std::move(project), std::string(64, 'a'))) {
        engine::add_routes(*state, chat::routes());
        // The catalog cache belongs to the process, not to the AppState, so without this a test
        // would reuse the listing an earlier Core had read and its own scripted catalog would not
        // be asked for.
        chat::provider::forget_catalog();
        ::unsetenv("QUORVELLE_REASONING_EFFORT");
        // The refresh token registered here has to equal the one the helper stores on the next
        // line; the account signs in by presenting the stored token to the fake service.
        service.user("seed", user_a, "a@b.example");
        helper.store(R"({"user_id":")" + user_a + R"(","email":"a@b.example","refresh_token":"seed"})");
        state->account = std::make_shared<account::Account>(service.config(), service.client());
    }

    // `state` is passed as the shared pointer rather than a reference, since a started run goes on
    // working after the dispatch has returned.
    Result<json> call(const std::string& method, json params = json::object()) {
        return engine::dispatch(state, method, std::move(params));
    }
    // A refused start is recorded as a test failure and gives an empty id; the test carries on,
    // and `wait("")` then returns the poll's error text.
    std::string start(const std::string& message) {
        auto started = call("chat.start", {{"message", message}});
        EXPECT_TRUE(started) << started.error();
        return started ? (*started)["id"].get<std::string>() : std::string();
    }
    // Polls about every 50 ms, 300 times, so it gives up after some 15 seconds. A poll error and a
    // timeout both come back as a JSON string instead of a record; indexing that string with
    // "status" throws, which fails the calling test.
    json wait(const std::string& id) {
        for (int i = 0; i < 300; ++i) {
            auto record = call("chat.poll", {{"id", id}});
            if (!record) return record.error();
            if ((*record)["status"] != "running") return *record;
            std::this_thread::sleep_for(50ms);
        }
        return "still running";
    }
    // Two layers are unwrapped: the HTTP body is text holding the envelope, and the envelope's own
    // `body` is the request meant for the model. Tests index the result by request, so `[0]` is
    // the first one sent by this Core.
    json inference_bodies() {
        json bodies = json::array();
        for (const auto& request : service.requests_to(inference_path))
            bodies.push_back(json::parse(request["body"].get<std::string>())["body"]);
        return bodies;
    }
    std::size_t catalog_requests() { return service.requests_to(catalog_path).size(); }
};

}  // namespace

TEST(ChatRuns, AccountsOffAnswerWithoutARun) {
    // Core is not used here because its constructor signs an account in; this state gets an
    // account with no service configuration at all.
    TestFolder folder;
    auto state = std::make_shared<engine::AppState>(folder.path(), model::Project::make_default(), std::string(64, 'a'));
    engine::add_routes(*state, chat::routes());
    state->account = std::make_shared<account::Account>(std::nullopt, *https_client::Client::create());
    EXPECT_EQ(*engine::dispatch(state, "chat.status", json::object()),
              json::parse(R"({"available":false,"mediaPolicy":"boundedFramesAndTranscript"})"));
    for (const char* method : {"chat.start", "chat.send"})
        EXPECT_EQ(engine::dispatch(state, method, {{"message", "cut"}}).error(),
                  std::string("AI is not configured in this build. ") + account::configure_advice);
    // The shape of the parameters is judged even with accounts off: an array gets its own
    // sentence, not the one about configuration.
    EXPECT_EQ(engine::dispatch(state, "chat.start", json::array()).error(), "Chat request parameters must be an object.");
    EXPECT_EQ(*engine::dispatch(state, "chat.history", json::object()), json::array());
    // Neither the refused starts nor the empty history may create the chat folder.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "chat"));
}

TEST(ChatRuns, RequestLimitsCountBytesAfterTrimming) {
    Core core;
    // Stands in for the agent: it returns a finished result at once, so the accepted cases need no
    // model reply and only the checks made when starting are exercised.
    auto quick = [](const json&, const std::shared_ptr<engine::AppState>&, const std::shared_ptr<chat::agent::runs::Run>&)
        -> Result<json> { return json{{"message", "ok"}, {"operations", json::array()}, {"appliedRevision", 0}}; };
    struct Case {
        std::string message;
        bool accepted;
    };
    // The euro sign takes three bytes in UTF-8, so 1334 of them are 4002 bytes: well under 4,000
    // characters but over 4,000 bytes. This case fails if the limit ever counts characters.
    std::string euros;
    for (int i = 0; i < 1334; ++i) euros += "€";
    // The first message sits exactly on the limit. The second is 4003 bytes as typed and 4000 once
    // its two spaces and newline are trimmed, so it passes only if trimming comes before counting.
    // The last two are empty after trimming.
    const Case cases[] = {{std::string(4000, 'a'), true}, {"  " + std::string(4000, 'b') + "\n", true},
                          {euros, false}, {" \n\t ", false}, {"", false}};
    for (const auto& c : cases) {
        // Routing succeeds for the refused messages too, since its result is dereferenced
        // unchecked; the length is judged in `start_routed`.
        auto routed = chat::route(true, json{{"message", c.message}});
        auto started = chat::agent::runs::start_routed(core.state, *routed, quick);
        if (!c.accepted) {
            EXPECT_EQ(started.error(), "Write a request of 1–4,000 characters.") << c.message.size();
            continue;
        }
        ASSERT_TRUE(started) << started.error();
        // A run started directly through `start_routed` is found by chat.poll like one started by
        // chat.start, so the usual wait works on it.
        json record = core.wait((*started)["id"]);
        EXPECT_EQ(record["status"], "completed");
        EXPECT_EQ(record["request"].get<std::string>().size(), 4000u);
    }
    // An id of the wrong type and an id that names no run are told apart by their sentences.
    EXPECT_EQ(core.call("chat.poll", {{"id", 5}}).error(), "id is required");
    EXPECT_EQ(core.call("chat.poll", {{"id", "nope"}}).error(), "Unknown chat run");
}

// Output items of a type the agent does not use are passed over (an item that names no
// type at all is a broken reply, among the service failures below).
TEST(ChatRuns, OutputItemsOfOtherTypesArePassedOver) {
    Core core;
    const json message = {{"type", "message"}, {"role", "assistant"},
                          {"content", {{{"type", "output_text"}, {"text", "Passed over."}}}}};
    // The unused item comes first, so the agent has to step over it to reach the message. The
    // reply also leaves out `usage`, and the run still completes.
    core.service.script(inference_path,
                        reply_with({{"error", nullptr},
                                    {"output", {{{"type", "web_search_call"}, {"id", "ws_1"}}, message}}}));
    // chat.send answers only once the run has ended, so its result is the final record and needs
    // no `wait`, unlike chat.start.
    auto answer = core.call("chat.send", {{"message", "Tidy up"}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["status"], "completed");
    EXPECT_EQ((*answer)["message"], "Passed over.");
}

TEST(ChatRuns, CompletedRunRecordsAndTheRequestItSent) {
    Core core;
    core.service.script(inference_path, done_reply());
    // The spaces around the message matter: the record keeps the trimmed text, while the prompt
    // checked at the end still carries them.
    auto answer = core.call("chat.send", {{"message", "  Tidy up  "}, {"selection", {"c1"}}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["status"], "completed");
    EXPECT_EQ((*answer)["message"], "Done.");
    EXPECT_EQ((*answer)["operations"], json::array());
    // No tool ran, so the applied revision is simply the project's current one.
    EXPECT_EQ((*answer)["appliedRevision"], core.state->snapshot().project.revision);
    EXPECT_EQ((*answer)["request"], "Tidy up");
    // `state` belongs to the answer of chat.send alone; the polled and stored records do not have
    // it.
    EXPECT_TRUE((*answer)["state"].contains("project"));
    // `beforeTool` is 0 in both traces because no tool call came before them; ids follow the order
    // of the output items.
    EXPECT_EQ((*answer)["traces"], json::parse(R"([{"beforeTool":0,"id":0,"kind":"summary","text":"Nothing to do."},
                                                   {"beforeTool":0,"id":1,"kind":"commentary","text":"Done."}])"));

    json bodies = core.inference_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    const json& body = bodies[0];
    EXPECT_EQ(body["model"], "openai/gpt-6-luna");
    EXPECT_EQ(body["max_output_tokens"], 4096);
    EXPECT_EQ(body["store"], false);
    // With `store` false the service keeps no reasoning between requests, so the encrypted
    // reasoning has to be asked for if a later request is to hand it back.
    EXPECT_EQ(body["include"], json::array({"reasoning.encrypted_content"}));
    // Core's constructor removes QUORVELLE_REASONING_EFFORT from the environment, so the value
    // expected here does not depend on the machine running the test.
    EXPECT_EQ(body["reasoning"], json::parse(R"({"effort":"medium","summary":"auto"})"));
    // The prompt and completion caps come from the fake service's default catalog;
    // CatalogIsReadOnceAndFailuresAreNotKept shows the sum with listed prices. The image and
    // request caps are the same in both tests.
    EXPECT_EQ(body["provider"], json::parse(R"({"max_price":{"completion":12.0,"image":0.02,"prompt":2.5,
                                                "request":0.01},"require_parameters":true,"sort":"price"})"));
    EXPECT_FALSE(body.contains("temperature"));  // the catalog lists it, the route never sends it
    EXPECT_EQ(body["tools"].size(), 37u);
    // Pins the instructions by their length in bytes, so an edit to that text that changes its
    // length has to update this number too.
    EXPECT_EQ(body["instructions"].get<std::string>().size(), 3652u);
    std::string prompt = body["input"].back()["content"][0]["text"];
    EXPECT_EQ(prompt.rfind("Current editor context (data): {", 0), 0u);
    EXPECT_NE(prompt.find(R"("selection":["c1"])"), std::string::npos);
    // The tail is 26 bytes: the newline, the 13 of "User request:", one separating space and the
    // 11 of the untrimmed message. The model therefore reads what the user typed, not the trimmed
    // `request`.
    EXPECT_EQ(prompt.substr(prompt.size() - 26), "\nUser request:   Tidy up  ");

    // The file holds the final record, compact.
    std::ifstream file(core.folder.path() / "chat" / ((*answer)["id"].get<std::string>() + ".json"));
    std::string bytes((std::istreambuf_iterator<char>(file)), {});
    json stored = json::parse(bytes);
    // The record is written on one line, without indentation.
    EXPECT_EQ(bytes.find('\n'), std::string::npos);
    EXPECT_EQ(stored["status"], "completed");
    // "seed" is the refresh token Core stored at sign-in; credentials must not end up in a run's
    // file.
    EXPECT_EQ(bytes.find("seed"), std::string::npos);
    EXPECT_EQ(bytes.find("access-"), std::string::npos);
}

TEST(ChatRuns, ServiceFailuresEndTheRunWithTheirSentence) {
    struct Case {
        json reply;
        std::string message;
    };
    // The three replies fail at different depths: the HTTP status, then an envelope with a foreign
    // request id and an empty response, then a valid envelope whose output item names no type.
    const Case cases[] = {
        {{{"status", 429}}, "Agent stopped: AI allowance or rate limit reached. Check your account."},
        {{{"body", R"({"schemaVersion":1,"requestId":"00000000-0000-4000-8000-000000000000","response":{}})"}},
         "Agent stopped: Invalid inference response; no retry was sent"},
        {reply_with({{"error", nullptr}, {"output", {{{"id", "x_1"}}}}}), "Agent stopped: missing field `type`"},
    };
    for (const auto& c : cases) {
        // A new Core for each case starts the request log at zero, which the count of exactly one
        // request below relies on.
        Core core;
        core.service.script(inference_path, c.reply);
        json record = core.wait(core.start("cut the pauses"));
        EXPECT_EQ(record["status"], "error");
        EXPECT_EQ(record["message"], c.message);
        EXPECT_EQ(core.service.requests_to(inference_path).size(), 1u);  // never retried
        // chat.send hands a failed run back as an error, where chat.start followed by polling
        // gives a record with status "error". Only the 15 bytes of "Agent stopped: " are compared,
        // as the rest depends on how this second request fails.
        EXPECT_EQ(core.call("chat.send", {{"message", "again"}}).error().substr(0, 15), "Agent stopped: ");
    }
}

TEST(ChatRuns, CancelStopsARequestInFlightAndFreesTheNextStart) {
    Core core;
    json slow = done_reply();
    // A minute is far longer than the test allows, so the run can only end in time if the cancel
    // breaks off the waiting request.
    slow["delay_ms"] = 60000;
    core.service.script(inference_path, slow);
    std::string id = core.start("slow one");
    // The cancel has to land while the request is in flight, so this waits until the service has
    // logged it, for up to a minute. Cancelling sooner would test a run that had not yet asked the
    // model.
    for (int i = 0; i < 1200 && core.service.requests_to(inference_path).empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(*core.call("chat.cancel", {{"id", id}}), (json{{"id", id}}));
    // The clock starts once the cancel has answered, so only the time the run needs to stop is
    // measured.
    auto began = std::chrono::steady_clock::now();
    json record = core.wait(id);
    // Well short of the service's minute, on a loaded machine too.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    EXPECT_EQ(record["status"], "cancelled");
    EXPECT_EQ(record["message"], "Agent stopped: Stopped. Submitted AI requests may still use allowance.");
    // The reply was cut off before it arrived, so its reasoning and text left no traces.
    EXPECT_EQ(record["traces"], json::array());

    // A start is refused while another run is working, so completing this one shows that the
    // cancelled run has released its place.
    core.service.script(inference_path, done_reply());
    std::string next = core.start("next one");
    EXPECT_EQ(core.wait(next)["status"], "completed");
    // Cancelling an ended run answers its id and changes nothing.
    EXPECT_EQ(*core.call("chat.cancel", {{"id", next}}), (json{{"id", next}}));
    EXPECT_EQ((*core.call("chat.poll", {{"id", next}}))["status"], "completed");
    // The API's text of a poll is the record, written without a copy of it.
    EXPECT_EQ(json::parse(*engine::dispatch_text(core.state, "chat.poll", {{"id", next}})),
              *core.call("chat.poll", {{"id", next}}));
    // `dispatch_text` reports errors as an object with a `sentence`, unlike `dispatch`, whose
    // error is compared as plain text.
    EXPECT_EQ(engine::dispatch_text(core.state, "chat.poll", {{"id", "nope"}}).error().sentence, "Unknown chat run");
}

TEST(ChatRuns, OneRunningRunBlocksStartsForAnyProject) {
    Core core;
    // Shared with the run through the lambda's reference captures, so the test must wait for the
    // run to end before this goes out of scope.
    std::atomic<bool> release{false};
    auto held = [&](const json&, const std::shared_ptr<engine::AppState>&, const std::shared_ptr<chat::agent::runs::Run>&)
        -> Result<json> {
        while (!release) std::this_thread::sleep_for(10ms);
        // The result leaves out `operations` and `appliedRevision`; the run still counts as
        // completed.
        return json{{"message", "ok"}};
    };
    auto started = chat::agent::runs::start_routed(core.state, *chat::route(true, json{{"message", "a"}}), held);
    ASSERT_TRUE(started);
    // Switching projects while the run is held shows that the limit of one working run belongs to
    // the whole core: the start below is for the new project and is refused all the same.
    ASSERT_TRUE(core.call("project.new", json::object()));
    EXPECT_EQ(core.call("chat.start", {{"message", "b"}}).error(),
              "An agent is already working. Stop it or wait for it to finish.");
    release = true;
    EXPECT_EQ(core.wait((*started)["id"])["status"], "completed");
}

TEST(ChatRuns, FailedFirstWriteLeavesNoRunBehind) {
    Core core;
    // A plain file takes the name the chat folder needs, so the run's first record cannot be
    // written.
    std::ofstream(core.folder.path() / "chat") << "not a folder";
    auto refused = core.call("chat.start", {{"message", "edit"}});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error(), "");
    std::filesystem::remove(core.folder.path() / "chat");
    core.service.script(inference_path, done_reply());
    // If the refused start had left a run behind, this one would be answered with "An agent is
    // already working".
    EXPECT_EQ(core.wait(core.start("edit"))["status"], "completed");
}

TEST(ChatRuns, HistoryReplaysEarlierRunsAndMarksInterruptedOnes) {
    Core core;
    std::string project = core.state->snapshot().project.id;
    std::filesystem::create_directories(core.folder.path() / "chat");
    // A record as a core leaves it when it stops in mid-run: still "running", with an empty
    // message. `createdAt` is 5, so it sorts before a run made now.
    json left = {{"id", "11111111-1111-4111-8111-111111111111"}, {"projectId", project}, {"createdAt", 5},
                 {"request", "Remove the silences"}, {"provider", "hosted"}, {"status", "running"},
                 {"tools", json::array()}, {"traces", json::array()}, {"message", ""}, {"operations", json::array()}};
    std::ofstream(core.folder.path() / "chat" / "11111111-1111-4111-8111-111111111111.json") << left.dump();
    // The same record under another project's id; it has to stay out of both the history and the
    // model's input.
    json other = left;
    other["id"] = "22222222-2222-4222-8222-222222222222";
    other["projectId"] = "another";
    std::ofstream(core.folder.path() / "chat" / "22222222-2222-4222-8222-222222222222.json") << other.dump();
    // A file that is not a record and a record that does not parse are both passed over, without
    // failing the whole history.
    std::ofstream(core.folder.path() / "chat" / "stray.tmp") << "{";
    std::ofstream(core.folder.path() / "chat" / "broken.json") << "{";

    auto history = core.call("chat.history", json::object());
    ASSERT_TRUE(history) << history.error();
    ASSERT_EQ(history->size(), 1u);
    // The file says "running", but no run of this core stands behind it, so the history reports it
    // as interrupted and supplies the message.
    EXPECT_EQ((*history)[0]["status"], "interrupted");
    EXPECT_EQ((*history)[0]["message"], "Interrupted when Quorvelle closed. Completed tool edits are preserved.");
    // Being listed does not make a run pollable: chat.poll knows the runs this core started, not
    // those an earlier core left on disk.
    EXPECT_EQ(core.call("chat.poll", {{"id", left["id"]}}).error(), "Unknown chat run");

    core.service.script(inference_path, done_reply());
    ASSERT_TRUE(core.call("chat.send", {{"message", "Now add zooms"}}));
    json input = core.inference_bodies()[0]["input"];
    // The three items are the earlier request, an assistant message summing up how that run ended,
    // and the new prompt with its editor context.
    ASSERT_EQ(input.size(), 3u);
    EXPECT_EQ(input[0], json::parse(R"({"type":"message","role":"user",
                                        "content":[{"type":"input_text","text":"Remove the silences"}]})"));
    EXPECT_EQ(input[1]["role"], "assistant");
    // The text stops right after the receipts heading because the earlier run has no tools to
    // list.
    EXPECT_EQ(input[1]["content"][0]["text"],
              "Previous run status: interrupted\nInterrupted when Quorvelle closed. Completed tool edits are "
              "preserved.\nHistorical tool receipts (not current project state):\n");
    history = core.call("chat.history", json::object());
    ASSERT_EQ(history->size(), 2u);
    EXPECT_EQ((*history)[1]["request"], "Now add zooms");
}

namespace {

// A finished record as a core stores it, written straight into the chat folder.
void store_record(const std::filesystem::path& data, const std::string& id, const std::string& project,
                  std::int64_t created, const std::string& status = "completed") {
    // Writes the record file only and no index line. That suits a folder not indexed yet; a test
    // that adds a record later has to append the line itself.
    json record = {{"id", id}, {"projectId", project}, {"createdAt", created}, {"request", "edit " + id},
                   {"provider", "hosted"}, {"status", status}, {"tools", json::array()}, {"traces", json::array()},
                   {"message", "Done."}, {"operations", json::array()}};
    std::filesystem::create_directories(data / "chat");
    std::ofstream(data / "chat" / (id + ".json")) << record.dump();
}

// The index's list of runs that names the run `id`.
std::filesystem::path list_naming(const std::filesystem::path& data, const std::string& id) {
    // The list is found by its content, so the tests do not depend on how index files are named.
    // The index folder must already exist, as iterating over a missing one throws.
    for (const auto& entry : std::filesystem::directory_iterator(data / "chat" / "index")) {
        if (read_text(entry.path()).find(id) != std::string::npos) return entry.path();
    }
    // An empty path means no list names the run; the callers check for that before appending, or
    // they would write nowhere.
    return {};
}

}  // namespace

// chat.history answers the project's newest 100 runs, oldest first, from records that
// earlier cores left in the folder (indexed once) and from runs made since (indexed as
// they start); other projects' records, strays and a run whose record never reached the
// disk are left out.
TEST(ChatRuns, HistoryAnswersTheNewestHundredRunsOfTheProject) {
    // One size below the limit of 100 and one well above it, so both the short answer and the cut
    // are tried.
    for (int stored : {10, 500}) {
        SCOPED_TRACE(stored);
        Core core;
        const std::string project = core.state->snapshot().project.id;
        std::string some_id;
        // 7919 shares no factor with 10 or 500, so `n` takes each value from 0 to `stored` - 1
        // once, in a scattered order: for 10 it runs 0, 9, 8 and so on. Halving `n` gives pairs
        // with equal times.
        for (int i = 0; i < stored; ++i) {
            // Out of order on disk, two runs per millisecond.
            const int n = (i * 7919) % stored;
            some_id = model::id();
            store_record(core.folder.path(), some_id, project, 1000 + n / 2);
        }
        // These are newer than all of the project's own runs, whose times end at 1249. If the
        // limit were applied before the project filter, they would push own runs out of the
        // answer.
        for (int i = 0; i < 30; ++i) store_record(core.folder.path(), model::id(), "another", 5000 + i);
        std::ofstream(core.folder.path() / "chat" / "stray.tmp") << "{";
        std::ofstream(core.folder.path() / "chat" / "broken.json") << "{";

        auto history = core.call("chat.history");
        ASSERT_TRUE(history) << history.error();
        const std::size_t kept = std::min(stored, 100);
        ASSERT_EQ(history->size(), kept);
        // With 500 runs, `n` from 400 to 499 is kept, so the oldest time is 1000 + 400 / 2 = 1200
        // and the newest 1249. With 10 they are 1000 and 1004. The cut falls between two pairs, so
        // equal times cannot make the result vary.
        const std::int64_t oldest = 1000 + (stored - static_cast<int>(kept)) / 2;
        EXPECT_EQ((*history)[0]["createdAt"], oldest);
        EXPECT_EQ(history->back()["createdAt"], 1000 + (stored - 1) / 2);
        for (std::size_t i = 1; i < history->size(); ++i) {
            // Not strictly less, because two runs share each millisecond.
            EXPECT_LE((*history)[i - 1]["createdAt"], (*history)[i]["createdAt"]);
            EXPECT_EQ((*history)[i]["projectId"], project);
        }

        // A run whose index line was written but whose record never was is left out; a
        // run started now is the newest.
        const auto list = list_naming(core.folder.path(), some_id);
        // The list exists because the history call above indexed the folder, so this lookup cannot
        // move ahead of it.
        ASSERT_FALSE(list.empty());
        // A line is the creation time, a space and the id. This time lies beyond any run made now,
        // so the missing run would come last if it were listed.
        std::ofstream(list, std::ios::app) << "9999999999999 " << model::id() << "\n";
        core.service.script(inference_path, done_reply());
        std::string id = core.start("one more");
        EXPECT_EQ(core.wait(id)["status"], "completed");
        history = core.call("chat.history");
        ASSERT_TRUE(history) << history.error();
        // 11 runs for the small case and still 100 for the large one: the line without a record
        // must not use up one of the hundred places.
        ASSERT_EQ(history->size(), std::min<std::size_t>(stored + 1, 100));
        EXPECT_EQ(history->back()["id"], id);
        EXPECT_EQ(history->back()["request"], "one more");
        if (stored >= 100) {
            // The new run pushes out one of the two runs made at 1200; the other may stay first,
            // so equality is allowed.
            EXPECT_GE((*history)[0]["createdAt"], oldest);
        }
    }
}

// A run that was working when its core stopped: its record file, the changes its journal
// holds (the last one cut off by the crash) and the index line written before its file.
TEST(ChatRuns, AnInterruptedRunIsListedWithTheChangesItsJournalHolds) {
    Core core;
    const std::string project = core.state->snapshot().project.id;
    core.service.script(inference_path, done_reply());
    EXPECT_EQ(core.wait(core.start("first"))["status"], "completed");  // the folder is indexed

    const std::string id = "33333333-3333-4333-8333-333333333333";
    // The time is far in the future, so this run sorts after the one just made and is the last in
    // the history.
    store_record(core.folder.path(), id, project, 4102444800000, "running");
    // The index line a start writes before the record.
    const auto list = list_naming(core.folder.path(), (*core.call("chat.history"))[0]["id"]);
    ASSERT_FALSE(list.empty());
    // The folder is already indexed and is not scanned again, so without this line the record
    // would not be found. The time repeats the record's `createdAt`.
    std::ofstream(list, std::ios::app) << "4102444800000 " << id << "\n";
    json receipt = {{"id", 0}, {"name", "timeline.split"}, {"params", {{"at", 1}}}, {"status", "completed"},
                    {"result", {{"edit", {{"changed", true}}}}}};
    json running = {{"id", 1}, {"name", "zoom.add"}, {"params", json::object()}, {"status", "running"}};
    // The journal holds one JSON object per line. The last has neither its end nor a newline, as
    // when writing stops halfway.
    std::ofstream(core.folder.path() / "chat" / (id + ".journal"))
        << json{{"receipt", receipt}}.dump() << "\n" << json{{"receipt", running}}.dump() << "\n"
        << R"({"trace":{"id":0,"kind":"commentary","te)";

    auto history = core.call("chat.history");
    ASSERT_TRUE(history) << history.error();
    ASSERT_EQ(history->size(), 2u);
    const json& left = history->back();
    EXPECT_EQ(left["id"], id);
    EXPECT_EQ(left["status"], "interrupted");
    EXPECT_EQ(left["message"], "Interrupted when Quorvelle closed. Completed tool edits are preserved.");
    // The record's own `tools` is empty, so both receipts come from the journal. The second keeps
    // its status "running", as no result for it was written.
    EXPECT_EQ(left["tools"], json::array({receipt, running}));
    // The half-written trace is dropped, and the complete lines before it still count.
    EXPECT_EQ(left["traces"], json::array());
}

// A run that has ended leaves memory once its file holds its final record; chat.poll then
// reads it back from the file.
TEST(ChatRuns, EndedRunsLeaveMemoryAndArePolledFromTheirFile) {
    Core core;
    core.service.script(inference_path, done_reply("All done."));
    auto answer = core.call("chat.send", {{"message", "Tidy up"}});
    ASSERT_TRUE(answer) << answer.error();
    const std::string id = (*answer)["id"];
    // The run is out of the table by the time chat.send answers, so the polls below have to read
    // the file.
    EXPECT_EQ(chat::agent::runs::table(*core.state).find(id), nullptr);

    json record = *answer;
    // chat.send adds the editor state to its answer only; without it, the answer has to equal the
    // stored record in full.
    record.erase("state");
    EXPECT_EQ(*core.call("chat.poll", {{"id", id}}), record);
    EXPECT_EQ(json::parse(*engine::dispatch_text(core.state, "chat.poll", {{"id", id}})), record);
    EXPECT_EQ(*core.call("chat.cancel", {{"id", id}}), (json{{"id", id}}));
    EXPECT_EQ((*core.call("chat.poll", {{"id", id}}))["status"], "completed");
    EXPECT_EQ((*core.call("chat.history"))[0], record);

    // With the file gone, the core still knows that the id was one of its runs, so it reports an
    // unreadable record instead of an unknown run.
    std::filesystem::remove(core.folder.path() / "chat" / (id + ".json"));
    // Only the start of the sentence is compared, since what follows the colon is the reason for
    // the failed read.
    const std::string unreadable = "The record of chat run " + id + " could not be read: ";
    EXPECT_EQ(core.call("chat.poll", {{"id", id}}).error().rfind(unreadable, 0), 0u);
    EXPECT_EQ(engine::dispatch_text(core.state, "chat.poll", {{"id", id}}).error().sentence.rfind(unreadable, 0), 0u);
    EXPECT_EQ(core.call("chat.poll", {{"id", "nope"}}).error(), "Unknown chat run");
}

TEST(ChatRuns, CatalogIsReadOnceAndFailuresAreNotKept) {
    Core core;
    // The catalog is read before the model is asked, so this failure ends the run without an
    // inference request.
    core.service.script(catalog_path, {{"status", 503}});
    json failed = core.wait(core.start("one"));
    EXPECT_EQ(failed["status"], "error");
    EXPECT_EQ(failed["message"], "OpenRouter model discovery is unavailable. No paid request was made.");
    EXPECT_TRUE(core.service.requests_to(inference_path).empty());

    // Listed prices are per token. The cap sent to the provider is per million tokens and twice
    // the listing: 0.000001 becomes 1, then 2.0, and 0.000004 becomes 4, then 8.0.
    json catalog = {{"data", {{{"id", "openai/gpt-6-luna"}, {"context_length", 1000},
                               {"architecture", {{"input_modalities", {"image", "text"}}}},
                               {"pricing", {{"prompt", "0.000001"}, {"completion", "0.000004"}}},
                               {"reasoning", {{"supported_efforts", {"medium"}}}}}}}};
    core.service.script(catalog_path, {{"body", catalog.dump()}});
    for (const char* message : {"two", "three"}) {
        core.service.script(inference_path, done_reply());
        EXPECT_EQ(core.wait(core.start(message))["status"], "completed");
    }
    // Two reads for three runs: the failed one, and the good one of "two", which "three" then
    // reuses. A failure that was kept would have ended "two" as well.
    EXPECT_EQ(core.catalog_requests(), 2u);
    json bodies = core.inference_bodies();
    ASSERT_EQ(bodies.size(), 2u);
    for (const auto& body : bodies)
        EXPECT_EQ(body["provider"]["max_price"], json::parse(R"({"completion":8.0,"image":0.02,"prompt":2.0,
                                                                 "request":0.01})"));

    // An oversized listing counts as invalid data.
    chat::provider::forget_catalog();
    // One byte over the limit is enough to refuse the listing. This failure is not kept either, so
    // "five" reads the catalog again without a call to `forget_catalog`.
    core.service.script(catalog_path, {{"size", chat::provider::catalog_body_limit + 1}});
    EXPECT_EQ(core.wait(core.start("four"))["message"], "OpenRouter model discovery returned invalid data.");
    // A model without image input ends the run before the account is asked.
    json text_only = catalog;
    text_only["data"][0]["architecture"]["input_modalities"] = {"text"};
    core.service.script(catalog_path, {{"body", text_only.dump()}});
    EXPECT_EQ(core.wait(core.start("five"))["message"], "AI image inspection is unavailable; try again later.");
    // Still the two requests of "two" and "three": neither "four" nor "five" reached the model.
    EXPECT_EQ(core.inference_bodies().size(), 2u);
}

namespace {

// A model reply that calls tools, each {name, arguments}; call ids run from `first`.
json calls_reply(const std::vector<std::pair<std::string, json>>& calls, int first = 1) {
    json output = json::array();
    // A run that scripts several of these replies passes a new `first` each time, so its call ids
    // do not repeat. The arguments are dumped because a function call carries them as JSON text,
    // not as an object.
    for (const auto& [name, arguments] : calls)
        output.push_back({{"type", "function_call"}, {"call_id", "call_" + std::to_string(first++)}, {"name", name},
                          {"arguments", arguments.dump()}});
    return reply_with({{"error", nullptr}, {"output", output}});
}

// The function call outputs of one request body, in order, as the texts the model reads.
std::vector<std::string> outputs_of(const json& body) {
    std::vector<std::string> texts;
    for (const auto& item : body["input"]) {
        if (item["type"] != "function_call_output") continue;
        // An output is either one string or a list of parts. The parts are joined, and one without
        // text, such as an image, shows up as "<image>", which a test can search for.
        if (item["output"].is_string()) {
            texts.push_back(item["output"]);
        } else {
            std::string joined;
            for (const auto& part : item["output"]) joined += part.value("text", std::string("<image>"));
            texts.push_back(joined);
        }
    }
    return texts;
}

}  // namespace

TEST(ChatToolRuns, TheModelEditsThroughStrictToolsAndTheUserCanUndoIt) {
    Core core(engine::testing::project_with({{}, {}}));
    const model::Project before = core.state->snapshot().project;
    // The model calls tools by names with underscores, while the receipts below use the command's
    // dotted name, "timeline.split".
    core.service.script(inference_path, calls_reply({{"timeline_split", {{"clipId", "c0"}, {"at", 4}}}}));
    core.service.script(inference_path, done_reply("Split it."));
    auto answer = core.call("chat.send", {{"message", "Split the first clip at 4 s"}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["status"], "completed");
    EXPECT_EQ((*answer)["message"], "Split it.");
    // One applied edit raises the revision by one; the user's undo at the end then takes back
    // exactly that edit.
    EXPECT_EQ((*answer)["appliedRevision"], before.revision + 1);
    const json& receipt = (*answer)["tools"][0];
    EXPECT_EQ(receipt["name"], "timeline.split");
    EXPECT_EQ(receipt["status"], "completed");
    EXPECT_EQ(receipt["result"]["edit"]["changed"], true);
    EXPECT_EQ(receipt["result"]["edit"]["addedClipIds"].size(), 1u);

    json bodies = core.inference_bodies();
    ASSERT_EQ(bodies.size(), 2u);
    const json& tools = bodies[0]["tools"];
    ASSERT_EQ(tools.size(), 37u);
    EXPECT_EQ(tools[0]["name"], "agent_report_issue");
    EXPECT_EQ(tools[1]["name"], "timeline_tighten_pauses");
    EXPECT_EQ(tools[36]["name"], "history_redo");
    // The model is not offered this parameter, so it cannot choose the revision that its edits are
    // checked against.
    EXPECT_EQ(tools.dump().find("expectedRevision"), std::string::npos);
    for (const auto& tool : tools) EXPECT_EQ(tool["strict"], true) << tool["name"];
    auto outputs = outputs_of(bodies[1]);
    ASSERT_EQ(outputs.size(), 1u);
    // What the model reads back and what the user's receipt shows describe the same edit.
    EXPECT_EQ(json::parse(outputs[0])["edit"], receipt["result"]["edit"]);

    ASSERT_TRUE(core.call("history.undo"));
    model::Project undone = core.state->snapshot().project;
    // The revision is set equal first, so the comparison covers everything in the project except
    // that counter.
    undone.revision = before.revision;
    EXPECT_EQ(undone, before);
}

TEST(ChatToolRuns, ThreeIdenticalFailuresStopTheRunBeforeAFourthRequest) {
    Core core(engine::testing::project_with({{}}));
    // The calls differ only in their call ids; name and arguments are the same, and that is what
    // makes the failures identical.
    for (int i = 0; i < 3; ++i)
        core.service.script(inference_path, calls_reply({{"timeline_split", {{"clipId", "gone"}, {"at", 1}}}}, i + 1));
    json record = core.wait(core.start("split the missing clip"));
    EXPECT_EQ(record["status"], "error");
    ASSERT_EQ(record["tools"].size(), 3u) << record;
    std::string error = record["tools"][2]["result"]["error"];
    EXPECT_FALSE(error.empty());
    // The stop message ends with the text of the last failure, so the user sees why the calls
    // failed.
    EXPECT_EQ(record["message"], "Agent stopped: Stopped after three identical failed timeline.split calls. Completed "
                                 "edits are preserved. " + error);
    EXPECT_EQ(core.service.requests_to(inference_path).size(), 3u);
}

TEST(ChatToolRuns, AUserEditAndThenAnotherProjectStopTheAgentsEdits) {
    Core core(engine::testing::project_with({{}, {}}));
    // Another project on disk for project.open.
    auto other_file = core.folder.path() / "other.quorvelle";
    std::ofstream(other_file) << model::encode_file(model::Project::make_default());

    // The replies are timed around the user's actions. The split is applied at once; the second
    // and third replies each take 1.5 seconds, which leaves a gap to edit, and then to switch
    // projects, while the agent waits.
    core.service.script(inference_path, calls_reply({{"timeline_split", {{"clipId", "c0"}, {"at", 4}}}}, 1));
    json slow = calls_reply({{"timeline_speed", {{"clipId", "c1"}, {"speed", 2}}}}, 2);
    slow["delay_ms"] = 1500;
    core.service.script(inference_path, slow);
    slow = calls_reply({{"zoom_add", {{"start", 0}, {"end", 1}}}}, 3);
    slow["delay_ms"] = 1500;
    core.service.script(inference_path, slow);
    core.service.script(inference_path, done_reply("Stopped editing."));
    std::string id = core.start("tidy up");
    // Waits up to a minute for the service to have logged `count` requests. The ASSERT leaves only
    // the lambda, not the test, when the count is wrong.
    auto wait_for_requests = [&](std::size_t count) {
        for (int i = 0; i < 3000 && core.service.requests_to(inference_path).size() < count; ++i)
            std::this_thread::sleep_for(20ms);
        ASSERT_EQ(core.service.requests_to(inference_path).size(), count);
    };
    // The second request carries the result of the split, so once it arrives the split is in the
    // project and the user's zoom is certain to come after it.
    wait_for_requests(2);
    ASSERT_TRUE(core.call("zoom.add", {{"start", 2}, {"end", 3}}));
    const auto user_revision = core.state->snapshot().project.revision;
    wait_for_requests(3);
    ASSERT_TRUE(core.call("project.open", {{"path", other_file.string()}}));
    json record = core.wait(id);

    EXPECT_EQ(record["status"], "completed");
    // If the project starts at revision r, the split makes it r + 1 and the user's zoom r + 2, so
    // the agent's last change is one below `user_revision`.
    EXPECT_EQ(record["appliedRevision"], user_revision - 1);  // the agent's split, its last change
    ASSERT_EQ(record["tools"].size(), 3u);
    EXPECT_EQ(record["tools"][1]["result"]["error"], "Stale revision: current revision is " + std::to_string(user_revision));
    EXPECT_EQ(record["tools"][2]["result"]["error"], "The user switched projects; stop this task.");
    json bodies = core.inference_bodies();
    ASSERT_EQ(bodies.size(), 4u);
    // This is the third request's newest output, the refusal of the speed change. It carries the
    // current project, so the model can go on with fresh ids.
    json stale = json::parse(outputs_of(bodies[2]).back());
    EXPECT_EQ(stale["applied"], false);
    EXPECT_EQ(stale["current"]["project"]["revision"], user_revision);
    EXPECT_EQ(stale["recovery"].get<std::string>().substr(0, 29), "Use current IDs and output ti");
    // After a switch, the model is told only that the project changed and is given nothing of the
    // new one.
    EXPECT_EQ(json::parse(outputs_of(bodies[3]).back())["current"], (json{{"projectChanged", true}}));
    // The open project is now the one from disk; the user's zoom stayed in the first project and
    // the agent's was refused.
    EXPECT_TRUE(core.state->snapshot().project.zooms.empty());
}

TEST(ChatToolRuns, FramesTravelAsImagesWithinTheBudgetAndAreNotStored) {
    Core core;
    TestFolder media;
    auto clip = make_clip(media.path() / "screen.mp4", 2.0);
    ASSERT_TRUE(core.call("media.import", {{"path", clip.string()}}));
    std::string source = core.state->snapshot().project.sources.at(0).id;
    // Four frames come out of a budget of six for the run, which leaves two. The next call asks
    // for three and is refused whole, so no part of it is sent.
    core.service.script(inference_path, calls_reply({{"media_frames", {{"sourceId", source}, {"times", {0.1, 0.6, 1.1, 1.6}}}}}, 1));
    core.service.script(inference_path, calls_reply({{"media_frames", {{"sourceId", source}, {"times", {0.2, 0.3, 0.4}}}}}, 2));
    core.service.script(inference_path, done_reply("Looked."));
    auto answer = core.call("chat.send", {{"message", "Look at the screen"}});
    ASSERT_TRUE(answer) << answer.error();

    json bodies = core.inference_bodies();
    ASSERT_EQ(bodies.size(), 3u);
    for (int request : {1, 2}) {
        // Every request after the frames carries their four images in its last message.
        const json& last = bodies[request]["input"].back();
        EXPECT_EQ(last["role"], "user");
        int images = 0;
        for (const auto& part : last["content"]) images += part["type"] == "input_image";
        // The count is still four in the last request, as the refused call added no images.
        EXPECT_EQ(images, 4);
        // The tool's output carries no image part; it points to the user message that does.
        EXPECT_EQ(outputs_of(bodies[request])[0].find("<image>"), std::string::npos);
        EXPECT_NE(outputs_of(bodies[request])[0].find("Requested images are attached in the accompanying media message."),
                  std::string::npos);
    }
    EXPECT_EQ(json::parse(outputs_of(bodies[2])[1])["error"],
              "Requested 3 frames, but 2 of 6 remain. Request at most that many, or finish using the evidence already "
              "inspected.");
    std::string stored = read_text(core.folder.path() / "chat" / ((*answer)["id"].get<std::string>() + ".json"));
    // The stored receipt keeps a short note in place of each image, so the record does not grow
    // with the frames.
    EXPECT_NE(stored.find("\"image\":\"JPEG supplied to model\""), std::string::npos);
    EXPECT_EQ(stored.find("base64"), std::string::npos);
}

namespace {

// JSON nested `depth` levels: arrays inside arrays around a number.
std::string nested(std::size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

}  // namespace

// Tool arguments and catalogs of any depth up to the transport's caps are answered: within
// the limit of outside JSON they are read, beyond it refused with one sentence, and the
// core keeps serving. Values deeper than the limit would otherwise be copied into the
// receipt and written and destroyed recursively.
TEST(ChatToolRuns, ArgumentsNestedToAnyDepthAnswerAndLeaveAReceipt) {
    Core core(engine::testing::project_with({{}}));
    int call = 1;
    // 128 is the last depth accepted and 129 the first refused; the larger depths would exhaust
    // the stack if anything walked the value recursively.
    for (std::size_t depth : {10u, 128u, 129u, 10'000u, 1'000'000u}) {
        SCOPED_TRACE(depth);
        // The arguments object is the outermost level.
        const std::string arguments = R"({"clipId":)" + nested(depth - 1) + R"(,"at":1})";
        // Built by hand, not with `calls_reply`: that helper dumps a parsed value, which is itself
        // recursive. Here the nesting stays inside one flat string. The object is one level and
        // the arrays are the other `depth` - 1.
        json output = json::array({{{"type", "function_call"}, {"call_id", "call_" + std::to_string(call++)},
                                    {"name", "timeline_split"}, {"arguments", arguments}}});
        // The call fails at every depth, yet the run goes on: the model gets the error as the
        // call's output and answers with the second reply.
        core.service.script(inference_path, reply_with({{"error", nullptr}, {"output", output}}));
        core.service.script(inference_path, done_reply("Could not split."));
        json record = core.wait(core.start("split"));
        EXPECT_EQ(record["status"], "completed") << record.dump().substr(0, 400);
        ASSERT_EQ(record["tools"].size(), 1u);
        const json& receipt = record["tools"][0];
        EXPECT_EQ(receipt["name"], "timeline.split");
        EXPECT_EQ(receipt["status"], "error");
        std::string error = receipt["result"]["error"];
        // Within the limit the arguments are read and the command itself refuses them, because
        // `clipId` is an array. Beyond it nothing is parsed into the receipt, so its `params` is
        // null.
        if (depth <= 128) {
            EXPECT_TRUE(receipt["params"]["clipId"].is_array());
            EXPECT_NE(error.find("clipId"), std::string::npos) << error;
        } else {
            EXPECT_TRUE(receipt["params"].is_null());
            EXPECT_EQ(error, "Arguments of timeline_split nest deeper than 128 levels");  // the name the model used
        }
        auto outputs = outputs_of(core.inference_bodies().back());
        // Later runs see earlier ones only as text in messages, so the last request holds the
        // output of its own call alone.
        ASSERT_EQ(outputs.size(), 1u);
        EXPECT_NE(outputs[0].find(error), std::string::npos) << outputs[0];
    }
    // Still serving, and the stored records read back.
    auto history = core.call("chat.history");
    ASSERT_TRUE(history) << history.error();
    EXPECT_EQ(history->size(), 5u);
    EXPECT_TRUE(core.call("project.get"));
}

TEST(ChatRuns, CatalogsNestedToAnyDepthAreReadOrRefusedAsInvalidData) {
    Core core;
    for (std::size_t depth : {10u, 128u, 129u, 10'000u, 1'000'000u}) {
        SCOPED_TRACE(depth);
        chat::provider::forget_catalog();
        // {"data":[{..., "extra": nested}]}: the model's entry and three levels around it.
        const std::string catalog =
            R"({"data":[{"id":"openai/gpt-6-luna","context_length":1000,)"
            R"("architecture":{"input_modalities":["image","text"]},)"
            R"("pricing":{"prompt":"0.000001","completion":"0.000004"},)"
            R"("reasoning":{"supported_efforts":["medium"]},"extra":)" + nested(depth - 3) + "}]}";
        core.service.script(catalog_path, {{"body", catalog}});
        // A refused catalog ends the run before the model is asked, so a reply scripted then would
        // stay behind for a later run.
        if (depth <= 128) core.service.script(inference_path, done_reply());
        json record = core.wait(core.start("hello"));
        if (depth <= 128) {
            EXPECT_EQ(record["status"], "completed") << record["message"];
        } else {
            EXPECT_EQ(record["status"], "error");
            EXPECT_EQ(record["message"], "OpenRouter model discovery returned invalid data.");
        }
    }
    // Only the depths 10 and 128 got as far as the model.
    EXPECT_EQ(core.inference_bodies().size(), 2u);
    EXPECT_TRUE(core.call("project.get"));
}
