// The agent's pieces without a network: routing, editor context, history, strict
// schemas, catalog-derived parameters, request and reply shapes, traces, redaction,
// the metered checks and the tool loop.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "account/config.h"
#include "chat/agent/conversation.h"
#include "chat/agent/loop.h"
#include "chat/agent/metered.h"
#include "chat/agent/responses.h"
#include "chat/agent/runs.h"
#include "chat/agent/schema.h"
#include "chat/agent/tools.h"
#include "chat/agent/traces.h"
#include "chat/commands.h"
#include "chat/context.h"
#include "chat/provider.h"
#include "media/test_folder.h"

using namespace quorvelle;
using namespace quorvelle::chat;
using namespace quorvelle::chat::agent;
using nlohmann::json;
using responses::Item;
using responses::Part;

namespace {

// The count is in pieces, not bytes: "€" takes three bytes in UTF-8, so 4,001 of them make 12,003
// bytes.
std::string repeat(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// A catalogue entry that passes the provider checks, with `changes` laid over it as a JSON merge
// patch: nested objects merge key by key, arrays are replaced whole and a null removes its key.
// Patching `pricing` with a new `prompt` therefore leaves `completion` at its base value.
json entry_with(const json& changes) {
    json entry = {{"id", "openai/gpt-6-luna"},
                  {"context_length", 400000},
                  {"architecture", {{"input_modalities", {"text", "image"}}}},
                  {"pricing", {{"prompt", "0.00000125"}, {"completion", "0.00001"}}},
                  {"reasoning", {{"supported_efforts", {"medium", "high"}}}}};
    // `entry_with({})` passes a null json, not an empty object. Merging a patch that is not an
    // object replaces the whole target, so without this check the entry itself would become null.
    if (changes.is_object()) entry.merge_patch(changes);
    return entry;
}

}  // namespace

// The routed keys win over what the caller sent: provider "commands", model "x" and a false
// `visualContext` are replaced, `visualMode` is added, and `message` passes through.
TEST(ChatRoute, OverwritesTheFourKeysAndRefusesNonObjects) {
    auto routed = route(true, json{{"message", "hi"}, {"provider", "commands"}, {"model", "x"}, {"visualContext", false}});
    ASSERT_TRUE(routed);
    EXPECT_EQ(*routed, json::parse(R"({"message":"hi","model":"openai/gpt-6-luna","provider":"hosted",
                                       "visualContext":true,"visualMode":"frames"})"));
    // Null parameters count as an empty object, so the result holds just the four routed keys.
    // They are the one non-object accepted; the array, number and string below are refused.
    EXPECT_EQ(route(true, nullptr)->size(), 4u);
    EXPECT_EQ(route(false, json::object()).error(),
              std::string("AI is not configured in this build. ") + account::configure_advice);
    for (const json& bad : {json::array({1}), json(3), json("text")})
        EXPECT_EQ(route(true, bad).error(), "Chat request parameters must be an object.") << bad;
    EXPECT_EQ(status(false), json::parse(R"({"available":false,"mediaPolicy":"boundedFramesAndTranscript"})"));
}

// The expected numbers follow from laying the clips end to end with their gaps and speeds, then
// comparing where each audio clip ends with where the video ends.
TEST(ChatContext, LaysOutTimelinesTailsAndSummaries) {
    json cursor = json::array();
    // Even values of `t` are clicks, which makes 65 of them (0, 2, up to 128), one more than the
    // 64 that the context keeps.
    for (int i = 0; i < 130; ++i) cursor.push_back({{"t", i}, {"x", 0.5}, {"y", 0.5}, {"click", i % 2 == 0}});
    json captions = json::array({1, 2, 3, 4, 5, 6, 7});
    // Clip "a" runs from 0 to 4. Clip "b" waits its gap of 1.5 and starts at 5.5; its 6 source
    // seconds at speed 2 last 3, so the video ends at 8.5. Audio "late" ends at 8 + 0.501 = 8.501,
    // just past that end, and so counts as a tail.
    json view = {{"canUndo", true},
                 {"canRedo", false},
                 {"project",
                  {{"id", "p"},
                   {"name", "Demo"},
                   {"revision", 4},
                   {"sources", {{{"id", "s"}, {"path", "/secret/movie.mp4"}, {"thumbnail", "t"}, {"cursor", cursor},
                                 {"duration", 20}}}},
                   {"clips", {{{"id", "a"}, {"in", 0}, {"out", 4}, {"speed", 1}, {"gapBefore", 0}},
                              {{"id", "b"}, {"in", 2}, {"out", 8}, {"speed", 2}, {"gapBefore", 1.5}}}},
                   {"audioClips", {{{"id", "at"}, {"start", 0}, {"in", 0}, {"out", 8.5}, {"captions", captions}},
                                   {{"id", "late"}, {"start", 8}, {"in", 0}, {"out", 0.501}}}}}}};
    json context = chat::context(view, json{{"playhead", 3}});
    EXPECT_EQ(context["timeline"][1]["start"], 5.5);
    EXPECT_EQ(context["timeline"][1]["duration"], 3.0);
    EXPECT_EQ(context["timeline"][1]["sourceIn"], 2);
    EXPECT_EQ(context["videoDuration"], 8.5);
    EXPECT_EQ(context["audioTailIds"], json::array({"late"}));  // "at" ends exactly at the visual end
    // With no `selection` in the parameters the context gets an empty array. The last check of
    // this test sends an explicit null, which stays null, so the two cases must not be merged.
    EXPECT_EQ(context["selection"], json::array());
    EXPECT_EQ(context["playhead"], 3);
    EXPECT_EQ(context["canUndo"], true);
    // Pins the length of the explanatory text in bytes; rewording it to another length means
    // changing this number too.
    EXPECT_EQ(context["trackSemantics"].get<std::string>().size(), 927u);
    const json& source = context["project"]["sources"][0];
    // The file path, the thumbnail and the raw cursor samples are left out of the source; of the
    // cursor data, `clicks` carries what remains.
    EXPECT_FALSE(source.contains("path") || source.contains("thumbnail") || source.contains("cursor"));
    ASSERT_EQ(source["clicks"].size(), 64u);
    // The first 64 clicks are kept: index 63 is `t` = 2 * 63 = 126, and the 65th click, at 128, is
    // dropped.
    EXPECT_EQ(source["clicks"][63]["t"], 126);
    EXPECT_EQ(context["project"]["audioClips"][0]["captionCount"], 7);
    EXPECT_FALSE(context["project"]["audioClips"][0].contains("captions"));
    EXPECT_TRUE(chat::context(view, json{{"selection", nullptr}})["selection"].is_null());
}

// Finished runs become a user message and an assistant message each, and the limits drop the
// oldest receipts first while the rest keep their call order.
TEST(ChatConversation, BoundsByCharactersAndKeepsTheNewestRuns) {
    EXPECT_EQ(conversation::bounded(std::string(4000, 'a'), 4000).size(), 4000u);
    // One character over the limit, counted in characters rather than bytes. The cut keeps 3,960
    // and adds the note, 25 characters with its newline, so the result is 3,985 long and stays
    // within 4,000.
    std::string cut = conversation::bounded(repeat("€", 4001), 4000);
    EXPECT_EQ(cut, repeat("€", 3960) + "\n[Older detail truncated]");

    json receipts = json::array();
    for (int i = 0; i < 40; ++i) {
        // each line written compact is exactly 300 characters
        json receipt = {{"name", "timeline.split"}, {"params", {{"n", i}}}, {"status", "completed"}, {"result", ""}};
        // Measured with an empty result, so that the padding below makes up the difference. A
        // one-digit and a two-digit `n` then give lines of equal length, and the number of
        // receipts that fit can be worked out exactly.
        std::string line = json{{"name", "timeline.split"}, {"params", {{"n", i}}}, {"result", ""},
                                {"status", "completed"}}.dump();
        receipt["result"] = std::string(300 - line.size(), 'r');
        receipts.push_back(receipt);
    }
    // Three runs, one per case: completed with many receipts, failed with a message that is not
    // text, and still running.
    json records = json::array({{{"request", "first"}, {"status", "completed"}, {"message", "ok"}, {"tools", receipts}},
                                {{"request", "look"}, {"status", "error"}, {"message", 5},
                                 {"tools", {{{"name", "media.frames"}, {"params", {{"t", 1}}}, {"status", "completed"},
                                             {"result", {{"frames", {{{"dataUrl", "x"}}}}}}}}}},
                                {{"request", "now"}, {"status", "running"}}});
    auto messages = conversation::messages(records);
    // Two messages for each of the two finished runs; the running one adds none, not even its
    // request.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0].role, "user");
    EXPECT_EQ(messages[0].parts[0].text, "first");
    std::string first = messages[1].parts[0].text;
    EXPECT_EQ(first.find(R"({"n":14})"), std::string::npos);  // the 25 newest receipts (7,500 characters) stay
    EXPECT_NE(first.find(R"({"n":15})"), std::string::npos);
    EXPECT_LT(first.find(R"({"n":15})"), first.find(R"({"n":39})"));  // in call order
    // The message 5 is not a string, so the text opens with the run's status instead. The frames
    // payload is replaced by a note, which keeps image data of an old turn out of the new request,
    // while the call's name and parameters stay.
    EXPECT_EQ(messages[3].parts[0].text,
              "Previous run status: error\n\nHistorical tool receipts (not current project state):\n"
              R"({"name":"media.frames","params":{"t":1},"result":{"note":"Media inspected in an earlier turn; )"
              R"(payload not included. Inspect again if needed and permitted."},"status":"completed"})");

    json only_running = json::array({{{"request", "x"}, {"status", "running"}}});
    EXPECT_TRUE(conversation::messages(only_running).empty());
}

// The two functions work as a pair: the rewrite lets the model send null for an optional property,
// and the removal takes such nulls out again before the arguments are used.
TEST(ChatSchema, StrictFormAndNullRemoval) {
    json move = json::parse(R"({"type":"object","properties":{"clipId":{"type":"string"},"index":{"type":"integer"},
        "start":{"type":"number"}},"required":["clipId"],"oneOf":[{"required":["index"]},{"required":["start"]}]})");
    // The untouched schema is kept because the null removal further down needs to see which
    // properties were optional before the rewrite.
    json original = move;
    json rewritten = move;
    schema::nullable_optionals(rewritten);
    // Both alternatives hold nothing but `required`, so the `oneOf` goes. `index` and `start`
    // become nullable, and `required` still names `clipId` alone.
    EXPECT_FALSE(rewritten.contains("oneOf"));
    EXPECT_EQ(rewritten["properties"]["clipId"], json::parse(R"({"type":"string"})"));
    EXPECT_EQ(rewritten["properties"]["index"], json::parse(R"({"anyOf":[{"type":"integer"},{"type":"null"}]})"));
    EXPECT_EQ(rewritten["required"], json::array({"clipId"}));

    // The optional property sits inside the items of an array here, so the rewrite has to descend
    // through `items` and not stop at the top level.
    json cut = json::parse(R"({"type":"object","minProperties":1,"properties":{"ranges":{"type":"array","items":{
        "type":"object","properties":{"start":{"type":"number"},"end":{"type":"number"},"rippleAudio":{"type":"boolean"}},
        "required":["start","end"]}}},"required":["ranges"]})");
    schema::nullable_optionals(cut);
    EXPECT_FALSE(cut.contains("minProperties"));
    const json& range = cut["properties"]["ranges"]["items"]["properties"];
    EXPECT_EQ(range["start"], json::parse(R"({"type":"number"})"));
    EXPECT_TRUE(range["rippleAudio"].contains("anyOf"));

    // An alternative that carries anything besides `required` is a real constraint, so this
    // `oneOf` has to survive.
    json other = json::parse(R"({"properties":{"a":{}},"oneOf":[{"required":["a"],"x":1}]})");
    schema::nullable_optionals(other);
    EXPECT_TRUE(other.contains("oneOf"));

    // `index` is null and optional, so it is removed. `extra` is null too, but the schema does not
    // know it, so it stays as the model sent it.
    json arguments = json::parse(R"({"clipId":"c1","index":null,"start":2,"extra":null})");
    schema::omit_optional_nulls(original, arguments);
    EXPECT_EQ(arguments, json::parse(R"({"clipId":"c1","start":2,"extra":null})"));
    // A null for a required property is kept, so the wrong value is not turned into a missing one.
    json required_null = json::parse(R"({"clipId":null})");
    schema::omit_optional_nulls(original, required_null);
    EXPECT_EQ(required_null, json::parse(R"({"clipId":null})"));
}

// Ceilings are derived from the catalogue's price strings, and a price, effort or context size
// that cannot be used gives an error instead of a default.
TEST(ChatProvider, PriceCeilingsEffortsAndLimits) {
    struct Case {
        const char* prompt;
        json ceiling;  // null: refused
    };
    // 0.00000125 times a million is 1.25, and its ceiling is twice that, 2.5. 0.000002 would
    // double to 4 but comes out at 3, and a price of zero, written "-0" as well, still gets 0.01.
    // Negative, infinite, empty and non-numeric text is refused.
    const Case cases[] = {{"0.00000125", 2.5}, {"0.000002", 3.0}, {"0", 0.01}, {"-0", 0.01},
                          {"-0.000001", nullptr}, {"abc", nullptr}, {"inf", nullptr}, {"", nullptr}};
    for (const auto& c : cases) {
        auto caps = provider::price_caps(entry_with({{"pricing", {{"prompt", c.prompt}}}}));
        if (c.ceiling.is_null()) {
            EXPECT_EQ(caps.error(), "Model prices unavailable; no request was made.") << c.prompt;
        } else {
            ASSERT_TRUE(caps) << c.prompt;
            EXPECT_DOUBLE_EQ((*caps)["prompt"].get<double>(), c.ceiling.get<double>()) << c.prompt;
            // The patch changes the prompt price alone, so the completion ceiling is the same in
            // each accepted row.
            EXPECT_EQ((*caps)["completion"], 12.0);
        }
    }
    // A price given as a JSON number is refused; the catalogue form is a string.
    EXPECT_FALSE(provider::price_caps(entry_with({{"pricing", {{"prompt", 0.1}}}})));

    ::unsetenv("QUORVELLE_REASONING_EFFORT");
    // The variable is unset just before, since a value from the developer's shell would replace
    // the "medium" expected here.
    auto parameters = provider::agent_parameters(entry_with({}));
    ASSERT_TRUE(parameters) << parameters.error();
    EXPECT_EQ((*parameters)["reasoning"], json::parse(R"({"effort":"medium","summary":"auto"})"));
    EXPECT_EQ((*parameters)["store"], false);
    // `temperature` is sent only if the entry lists it under `supported_parameters`, which the
    // base entry lacks; the next check adds it and gets 0.2.
    EXPECT_FALSE(parameters->contains("temperature"));
    EXPECT_EQ((*provider::agent_parameters(entry_with({{"supported_parameters", {"temperature"}}})))["temperature"], 0.2);

    struct EffortCase {
        const char* effort;
        const char* error;
    };
    // The entry supports "medium" and "high". "low" is missing from it too, yet gets the
    // minimum-reasoning error, so that check comes before the catalogue lookup. "Low" falls
    // through to the catalogue error, which shows that the comparison is case-sensitive.
    const EffortCase efforts[] = {
        {"low", "The internal AI route requires at least medium reasoning."},
        {"Low", "Requested reasoning effort is not supported by this model's catalog entry."},
        {"xhigh", "Requested reasoning effort is not supported by this model's catalog entry."},
        {"high", nullptr},
    };
    // The environment belongs to the whole process. The loop uses EXPECT because an ASSERT would
    // return before the variable is unset below, and later tests would then see it.
    for (const auto& c : efforts) {
        ::setenv("QUORVELLE_REASONING_EFFORT", c.effort, 1);
        auto result = provider::agent_parameters(entry_with({}));
        if (c.error) { EXPECT_EQ(result.error(), c.error) << c.effort; }
        else EXPECT_TRUE(result) << c.effort;
    }
    ::unsetenv("QUORVELLE_REASONING_EFFORT");

    // A context length of 0 counts as unknown, and the refusal comes before any request is paid
    // for.
    EXPECT_EQ(provider::reserve_bound(entry_with({{"context_length", 0}}), 20, 4096).error(),
              "Model context limits are unavailable; no paid request was made.");
    EXPECT_TRUE(provider::reserve_bound(entry_with({}), 20, 4096));
    EXPECT_TRUE(provider::supports(entry_with({}), "image"));
    // The merge patch replaces the modality array whole, so "image" is gone from this entry.
    EXPECT_FALSE(provider::supports(entry_with({{"architecture", {{"input_modalities", {"text"}}}}}), "image"));
}

// The same request is built first without tools and then with one, so the order of the steps
// matters: `plain` must be made before the tool is added.
TEST(ChatResponses, BodyKeysStrictToolsAndReplies) {
    responses::CompletionRequest request;
    request.instructions = "be brief";
    request.max_output_tokens = 4096;
    request.input.push_back(Item::message("user", {Part::of_text("hello")}));
    request.extra = json::parse(R"({"provider":{"sort":"price"},"reasoning":{"effort":"medium"},
        "include":["reasoning.encrypted_content"],"store":false,"temperature":0.2})");
    auto plain = responses::hosted_body("openai/gpt-6-luna", request);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_FALSE(plain->contains("tools"));
    // `temperature` was set in `extra`, yet the hosted body leaves it out while passing the other
    // extra keys on.
    EXPECT_FALSE(plain->contains("temperature"));
    for (const char* key : {"model", "input", "instructions", "max_output_tokens", "provider", "reasoning", "include", "store"})
        EXPECT_TRUE(plain->contains(key)) << key;

    request.tools.push_back({"timeline.trim", "Trim",
                             json::parse(R"({"type":"object","properties":{"clipId":{"type":"string"},
                                 "in":{"type":"number"}},"required":["clipId"],"minProperties":2})")});
    auto body = responses::request_body("openai/gpt-6-luna", request);
    ASSERT_TRUE(body);
    const json& tool = (*body)["tools"][0];
    EXPECT_EQ(tool["strict"], true);
    // The strict form lists every property as required, `in` included, although the tool's own
    // schema requires just `clipId`.
    EXPECT_EQ(tool["parameters"]["required"], json::array({"clipId", "in"}));
    EXPECT_FALSE(tool["parameters"].contains("minProperties"));
    EXPECT_EQ(responses::hosted_body("openai/other", request).error(), "Unsupported internal AI route");

    // A null `error` means success. The three output items keep their order and their kinds.
    auto answered = responses::response_body(json::parse(R"({"error":null,"output":[
        {"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"think"}],"encrypted_content":"E"},
        {"type":"function_call","call_id":"c1","name":"timeline.split","arguments":"{}"},
        {"type":"message","content":[{"type":"output_text","text":"Done."}]}]})"));
    ASSERT_TRUE(answered) << answered.error();
    ASSERT_EQ(answered->output.size(), 3u);
    EXPECT_EQ(answered->output[0].encrypted_content, "E");
    EXPECT_EQ(answered->output[1].name, "timeline.split");
    EXPECT_EQ(answered->output[2].parts[0].text, "Done.");
    EXPECT_EQ(answered->provider, "openrouter-responses");
    // With a non-null `error` the whole reply, written compact, becomes the error text, so the
    // provider's code is not lost.
    EXPECT_EQ(responses::response_body(json::parse(R"({"error":{"code":1},"output":[]})")).error(),
              R"({"error":{"code":1},"output":[]})");
    EXPECT_FALSE(responses::response_body(json::array()));
    // Parts whose type is not text are skipped, not thrown over.
    auto odd = responses::response_body(json::parse(R"({"error":null,"output":[
        {"type":"message","content":[{"type":1,"text":"x"},{"type":"output_text","text":"kept"}]},
        {"type":"reasoning","content":[{"type":["reasoning_text"],"text":"y"}]}]})"));
    ASSERT_TRUE(odd) << odd.error();
    // Skipping an unreadable part does not drop its item: the reasoning item is still there, with
    // no texts.
    ASSERT_EQ(odd->output.size(), 2u);
    ASSERT_EQ(odd->output[0].parts.size(), 1u);
    EXPECT_EQ(odd->output[0].parts[0].text, "kept");
    EXPECT_TRUE(odd->output[1].reasoning_texts.empty());
}

// Two limits apply, one on a single trace's text and one on the run's traces together. Text lost
// to either is shown by a `truncated` mark.
TEST(ChatTraces, BoundsEachTraceAndTheRun) {
    runs::Run run(json{{"tools", json::array({1, 2})}, {"traces", json::array()}});
    // The first part is longer than the 65,536 bytes a trace may hold, and the second is only
    // whitespace and yields no trace. With the reasoning summary that makes two traces, not three.
    Item long_text = Item::message("assistant", {Part::of_text(std::string(70000, 'x')), Part::of_text(" \n ")});
    Item reasoning;
    reasoning.kind = responses::ItemKind::reasoning;
    reasoning.summaries = {"sum"};
    reasoning.encrypted_content = "secret";
    traces::record(run, {long_text, reasoning});
    ASSERT_EQ(run.record["traces"].size(), 2u);
    const json& first = run.record["traces"][0];
    EXPECT_EQ(first["text"].get<std::string>().size(), 65536u);
    EXPECT_EQ(first["truncated"], true);
    EXPECT_EQ(first["beforeTool"], 2);
    // `beforeTool` is the number of receipts at the time of recording, 2 here, which places the
    // trace among the calls. The encrypted reasoning is not copied into the trace.
    EXPECT_EQ(run.record["traces"][1], json::parse(R"({"id":1,"kind":"summary","text":"sum","beforeTool":2})"));

    // Fill the run's budget, then one more candidate only marks the last trace.
    for (int i = 0; i < 16; ++i) traces::record(run, {Item::message("assistant", {Part::of_text(std::string(65536, 'y'))})});
    // By now 16 * 65,536 = 1,048,576 bytes have been offered on top of the first two traces, so
    // the next text, however short, finds no room and must not add an element.
    std::size_t count = run.record["traces"].size();
    traces::record(run, {Item::message("assistant", {Part::of_text("more")})});
    EXPECT_EQ(run.record["traces"].size(), count);
    EXPECT_EQ(run.record["traces"].back()["truncated"], true);
}

// Redaction goes by key name at whatever depth it occurs: `dataUrl` turns into a short note,
// `path`, `thumbnail` and `cursor` disappear, and neighbours such as `keep` stay.
TEST(ChatRuns, RedactionRemovesMediaAtAnyDepth) {
    json result = json::parse(R"({"frames":[{"t":1,"dataUrl":"data:image/jpeg;base64,AAAA","path":"/x"}],
        "source":{"id":"s","thumbnail":"t","cursor":[1],"nested":{"path":"/y","keep":1}}})");
    EXPECT_EQ(runs::redacted(result), json::parse(R"({"frames":[{"t":1,"image":"JPEG supplied to model"}],
        "source":{"id":"s","nested":{"keep":1}}})"));
}

// A record that cannot replace its file says why and leaves no temporary file in the
// folder; the next write, once it can, puts the whole record there.
TEST(ChatRuns, AFailedRecordWriteSaysWhyAndLeavesNothingBehind) {
    quorvelle::test_support::TestFolder folder("quorvelle-chat");
    const std::filesystem::path data = folder.path();
    const std::string id = "7d9c1a52-0000-4000-8000-000000000002";
    const auto file = data / "chat" / (id + ".json");
    // A file cannot be renamed over a directory, so the write fails at its last step, when a
    // temporary file may already exist.
    std::filesystem::create_directories(file);  // a folder where the record goes
    auto run = std::make_shared<runs::Run>(json{{"id", id}, {"status", "running"}, {"tools", json::array()}});

    (void)runs::persist_to(data, *run);
    // The outcome of the write is taken from `flush`; the result of `persist_to` is ignored here
    // on purpose.
    auto failed = runs::flush(*run);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Is a directory (os error 21)");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(data / "chat")) names.push_back(entry.path().filename());
    // The one name left is the blocking directory itself, so a leftover temporary file would show
    // up as a second entry.
    EXPECT_EQ(names, std::vector<std::string>{id + ".json"});

    // The directory is empty, so a plain remove is enough to clear the way for the record.
    std::filesystem::remove(file);
    (void)runs::persist_to(data, *run);
    ASSERT_TRUE(runs::flush(*run));
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(bytes.str(), run->text());
}

// While a run works, each write stores what changed: a tool call costs about its own
// receipt however long the record has grown, and the stored record still reads as the
// whole record, also when a crash cut the last write off. The run's end stores the
// record whole in its file, as readers of earlier cores expect it.
TEST(ChatRuns, ARunningRecordIsStoredByItsChangesAndReadsBackWhole) {
    using test_support::read_text;
    test_support::TestFolder folder;
    const std::filesystem::path data = folder.path();
    const std::filesystem::path chat = data / "chat";
    const std::string id = "7d9c1a52-0000-4000-8000-000000000003";
    auto run = std::make_shared<runs::Run>(json{{"id", id}, {"projectId", "p"}, {"createdAt", 1}, {"request", "r"},
                                                {"status", "running"}, {"tools", json::array()},
                                                {"traces", json::array()}, {"message", ""},
                                                {"operations", json::array()}});
    // Flushes first, so that the pending write is counted, then reads the running total under the
    // writer's mutex. The cost of one step is the difference between two calls.
    auto written = [&] {
        EXPECT_TRUE(runs::flush(*run));
        std::lock_guard lock(run->write_mutex);
        return run->bytes_written;
    };
    auto stored = [&] { return runs::read_stored(chat, id); };
    ASSERT_TRUE(runs::persist_to(data, *run));
    std::uint64_t before = written();

    // Large enough that rewriting the record would stand out: by the twelfth call the whole record
    // is about 1.2 MB, while the limit checked below is 101,000 bytes.
    const std::string result(100'000, 'x');  // an editor context of a large project
    std::string journal_before_last;
    for (int call = 0; call < 12; ++call) {
        SCOPED_TRACE(call);
        traces::record(*run, {Item::message("assistant", {Part::of_text("step " + std::to_string(call))})});
        (void)runs::persist_to(data, *run);
        auto receipt_id = tools::tool_start(*run, "timeline.split", {{"clipId", "c0"}, {"at", call}});
        ASSERT_TRUE(receipt_id);
        (void)runs::persist_to(data, *run);
        // In the last round the running receipt is flushed on its own, and the journal is saved as
        // it stands just before the completed receipt is appended. The torn write below is cut
        // relative to this length.
        if (call == 11) {
            written();
            journal_before_last = read_text(runs::journal_path(chat, id));
        }
        tools::tool_finish(*run, *receipt_id, json{{"edit", {{"summary", result}}}});
        (void)runs::persist_to(data, *run);
        const std::uint64_t now = written();
        EXPECT_LT(now - before, result.size() + 1'000);  // the receipt, its running form, the trace
        before = now;
        ASSERT_TRUE(stored());
        // The record rebuilt from the file and its journal equals the one in memory after each
        // call, not just at the end.
        EXPECT_EQ(*stored(), run->copy());
    }
    // The record file still holds the empty tool list of the first write, so the calls have gone
    // to the journal alone.
    EXPECT_EQ(json::parse(read_text(runs::record_path(chat, id)))["tools"], json::array());  // the first write

    // A crash in the middle of the last write: the call's receipt reads as still running.
    const std::string journal = read_text(runs::journal_path(chat, id));
    // Keeps everything up to the last append plus half of it, which cuts the completed receipt of
    // call 11 in the middle of its line. The temporary stream closes at the end of the statement,
    // before the journal is read back.
    std::ofstream(runs::journal_path(chat, id), std::ios::trunc)
        << journal.substr(0, journal_before_last.size() + (journal.size() - journal_before_last.size()) / 2);
    json torn = *stored();
    // The count is still 12 because the receipt's earlier running line is whole; only its
    // completion is lost.
    EXPECT_EQ(torn["tools"].size(), 12u);
    EXPECT_EQ(torn["tools"][11]["status"], "running");
    EXPECT_EQ(torn["tools"][10], run->copy()["tools"][10]);
    // Puts the full journal back, so that the steps below continue from what the run has really
    // written.
    std::ofstream(runs::journal_path(chat, id), std::ios::trunc) << journal;

    // A trace marked truncated after it was stored is stored again.
    for (int i = 0; i < 16; ++i) traces::record(*run, {Item::message("assistant", {Part::of_text(std::string(65536, 'y'))})});
    (void)runs::persist_to(data, *run);
    // What has been recorded so far is on the disk before one more text is offered, so a later
    // change to a trace needs a write of its own.
    written();
    traces::record(*run, {Item::message("assistant", {Part::of_text("more")})});
    (void)runs::persist_to(data, *run);
    written();
    EXPECT_EQ((*stored())["traces"].back()["truncated"], true);
    EXPECT_EQ(*stored(), run->copy());

    // The end: the file alone holds the whole record, and the journal is gone.
    {
        // The record is shared with the code that stores it, so its status is changed under
        // `record_mutex`.
        std::lock_guard lock(run->record_mutex);
        run->record["status"] = "completed";
    }
    (void)runs::persist_to(data, *run);
    written();
    // A status other than "running" ends journalling: the record file then matches `text()` byte
    // for byte and no journal is left to replay.
    EXPECT_FALSE(std::filesystem::exists(runs::journal_path(chat, id)));
    EXPECT_EQ(read_text(runs::record_path(chat, id)), run->text());
}

// The first half stops a run that keeps making the same failing call; the second rearranges tool
// outputs that contain images.
TEST(ChatMetered, RepeatedFailuresAndImageMoves) {
    json failed = {{"name", "timeline.split"}, {"params", {{"at", 1}}}, {"status", "error"},
                   {"result", {{"error", "Clip does not exist"}}}};
    json record = {{"tools", {failed, failed, failed}}};
    EXPECT_EQ(metered::repeated_tool_failure(record),
              "Stopped after three identical failed timeline.split calls. Completed edits are preserved. Clip does not "
              "exist");
    // Other parameters make it another call, so two identical failures followed by this one do not
    // stop the run.
    json different = failed;
    different["params"]["at"] = 2;
    EXPECT_FALSE(metered::repeated_tool_failure(json{{"tools", {failed, failed, different}}}));
    // Without an error text in the result, the message ends by pointing to the receipts instead.
    json no_text = failed;
    no_text["result"] = json::object();
    EXPECT_EQ(metered::repeated_tool_failure(json{{"tools", {no_text, no_text, no_text}}}),
              "Stopped after three identical failed timeline.split calls. Completed edits are preserved. Inspect the "
              "tool receipts.");

    responses::CompletionRequest request;
    Item output;
    output.kind = responses::ItemKind::function_call_output;
    output.call_id = "c";
    output.parts = {Part::of_text("t=1"), Part::of_image("AAA"), Part::of_text("t=2"), Part::of_image("BBB")};
    request.input = {Item::message("user", {Part::of_text("go")}), output};
    // The images leave the tool output for a new user message right after it, so two input items
    // become three. The output keeps its two texts and gains the note, three parts in all.
    metered::adapt_openrouter_images(request);
    ASSERT_EQ(request.input.size(), 3u);
    const auto& kept = request.input[1].parts;
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[2].text, metered::images_note);
    const auto& moved = request.input[2];
    EXPECT_EQ(moved.role, "user");
    // Texts and images move together in their old order, so "AAA" still comes ahead of "t=2" and
    // an image can be matched to its label.
    ASSERT_EQ(moved.parts.size(), 4u);
    EXPECT_EQ(moved.parts[1].data, "AAA");
    EXPECT_EQ(moved.parts[2].text, "t=2");
}

namespace {

// A model that answers from a script, recording the requests it saw.
struct ScriptedModel : responses::CompletionModel {
    // Must be set before the loop runs, as calling an empty `std::function` throws.
    std::function<responses::CompletionResponse(int turn)> answer;
    std::vector<responses::CompletionRequest> seen;
    Result<responses::CompletionResponse> completion(responses::CompletionRequest request) override {
        seen.push_back(request);
        // The request is stored first, so the turn number is the size less one and starts at 0.
        return answer(static_cast<int>(seen.size()) - 1);
    }
};

// `arguments` is raw text, as a model sends it, so a test can pass something that is not JSON. The
// `id` is what ties an output to its call.
Item call(const std::string& name, const std::string& arguments, const std::string& id) {
    Item item;
    item.kind = responses::ItemKind::function_call;
    item.name = name;
    item.arguments = arguments;
    item.call_id = id;
    return item;
}

}  // namespace

// A bad call does not end the run: its error goes back to the model as that call's output, and the
// next turn goes on from there.
TEST(ChatLoop, RunsOnlyOfferedToolsInOrderAndStopsAtTheTurnLimit) {
    ScriptedModel model;
    model.answer = [](int turn) {
        responses::CompletionResponse response;
        if (turn == 0) {
            // One call of each kind: valid with a null for an optional argument, a tool that is
            // not offered, and arguments that do not parse.
            response.output = {call("echo", R"({"x":1,"opt":null})", "a"), call("missing.tool", "{}", "b"),
                               call("echo", "{not json", "c")};
        } else {
            response.output = {Item::message("assistant", {Part::of_text("Done.")})};
        }
        return response;
    };
    std::vector<json> received;
    loop::Agent agent;
    agent.model = &model;
    agent.instructions = "rules";
    agent.tools.push_back({{"echo", "Echo", json::parse(R"({"type":"object","properties":{"x":{},"opt":{}},
                                                            "required":["x"]})")},
                           [&](const json& arguments) -> Result<responses::ToolOutput> {
                               received.push_back(arguments);
                               return responses::ToolOutput{{Part::of_text("ok")}};
                           }});
    auto text = loop::run(agent, "prompt", {Item::message("user", {Part::of_text("earlier")})});
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "Done.");
    // The handler ran for the valid call alone, and without `opt`, whose null was removed because
    // the schema does not require it.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], json::parse(R"({"x":1})"));
    const auto& second = model.seen[1].input;
    // The second request holds the earlier message and the prompt, then the three calls, then
    // their three outputs in call order, which puts the outputs at indexes 5 to 7.
    ASSERT_EQ(second.size(), 2u + 3u + 3u);
    EXPECT_EQ(second[0].parts[0].text, "earlier");
    EXPECT_EQ(second[1].parts[0].text, "prompt");
    EXPECT_EQ(second[5].parts[0].text, "ok");
    EXPECT_EQ(second[6].parts[0].text, R"({"error":"Tool missing.tool is not available"})");
    EXPECT_EQ(second[7].parts[0].text, R"({"error":"Arguments of echo are not valid JSON"})");
    // The agent set no output limit, so this is its default.
    EXPECT_EQ(model.seen[0].max_output_tokens, 4096u);

    ScriptedModel endless;
    // This model asks for a tool on every turn and never gives a final text, so only the turn
    // limit can end the run.
    endless.answer = [](int turn) {
        responses::CompletionResponse response;
        response.output = {call("echo", "{\"x\":1}", "id" + std::to_string(turn))};
        return response;
    };
    agent.model = &endless;
    EXPECT_EQ(loop::run(agent, "p", {}).error(), "reached the limit of 64 model turns");
    // Exactly 64 requests were made: the limit is reported without asking the model a 65th time.
    EXPECT_EQ(endless.seen.size(), 64u);
}
