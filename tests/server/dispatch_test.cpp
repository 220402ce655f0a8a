// The dispatcher's frame: exact method names, the activity gate and single edits as
// batches of one, on a state with a temporary data directory.
#include "engine/dispatch.h"

#include <gtest/gtest.h>

#include "engine/app_state.h"
#include "engine/edit.h"
#include "server/core_process.h"

namespace quorvelle::engine {
namespace {

using nlohmann::json;

// GoogleTest builds a new fixture object for each test, so each one starts with its own folder and
// a default project at revision 0. Several tests compare against that 0 without first setting it.
class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        state_ = std::make_shared<AppState>(temp_.path(), model::Project::make_default(), std::string(64, 'f'));
    }
    // Members are destroyed in reverse order, so the folder outlives the fixture's reference to
    // the state, whose files lie in it. Keep it declared before state_.
    test::TestFolder temp_;
    std::shared_ptr<AppState> state_;
};

// wrap_edit turns one edit into the shape edit.batch takes: an operations array holding one object
// with the method and its untouched params. Only expectedRevision is copied to the top level as
// well; expectedProjectId stays inside the operation.
TEST(WrapEdit, CarriesTheWholeParamsAndOnlyTheExpectedRevision) {
    struct Case {
        json params;
        json expected;
    };
    // The four cases are a full set of keys, no expectedRevision, a null one, and params that are
    // an array. The null case shows that the key's presence decides the copy, not its value: null
    // is carried up as null. An array has no keys, so [1,2] passes through with nothing beside
    // operations.
    const Case cases[] = {
        {{{"clipId", "c1"}, {"at", 2.5}, {"expectedRevision", 7}, {"expectedProjectId", "p"}},
         {{"operations",
           {{{"method", "timeline.split"},
             {"params", {{"clipId", "c1"}, {"at", 2.5}, {"expectedRevision", 7}, {"expectedProjectId", "p"}}}}}},
          {"expectedRevision", 7}}},
        {{{"at", 1}}, {{"operations", {{{"method", "timeline.split"}, {"params", {{"at", 1}}}}}}}},
        {{{"expectedRevision", nullptr}},
         {{"operations", {{{"method", "timeline.split"}, {"params", {{"expectedRevision", nullptr}}}}}},
          {"expectedRevision", nullptr}}},
        {json::array({1, 2}), {{"operations", {{{"method", "timeline.split"}, {"params", {1, 2}}}}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(wrap_edit("timeline.split", c.params), c.expected) << c.params;
}

// Which commands are gated is the routes' gating column: every edit is, a route exactly
// when its row says so, and names are compared byte for byte.
TEST(GatedByDispatcher, FollowsTheGatingColumnAndCoversEveryEdit) {
    for (const auto& edit : edit_table()) EXPECT_TRUE(gated_by_dispatcher(edit.method)) << edit.method;
    for (const auto& route : routes()) {
        // Comparing for equality checks both directions: a gated row that is let through fails,
        // and so does a free row that is held back.
        EXPECT_EQ(gated_by_dispatcher(route.method), route.gating == Gating::gated) << route.method;
    }
    // Near misses of real names: a capital letter, a leading or trailing space, and the empty
    // string. None may be trimmed or case-folded into a gated name.
    for (auto method : {"chat.start", "Project.new", " project.new", "edit.batch ", ""}) {
        EXPECT_FALSE(gated_by_dispatcher(method)) << method;
    }
}

// Every gated route is refused while an update holds the gate, before its handler runs,
// and through dispatch_text too.
TEST_F(Dispatch, RefusedGateStopsEveryGatedRouteBeforeItsHandler) {
    // The permit lasts as long as this object, so it must stay in scope to the end of the test.
    // The assertion makes sure it was granted, as the refusals below would otherwise have no
    // cause.
    auto update = state_->activity.update();
    ASSERT_TRUE(update);
    for (const auto& route : routes()) {
        if (route.gating != Gating::gated) continue;
        // An empty object passes the check on the shape of params, so the refusal can only come
        // from the gate. A handler that ran would answer with a sentence about its own missing
        // parameters or its own result.
        auto answer = dispatch(state_, route.method, json::object());
        ASSERT_FALSE(answer) << route.method;
        EXPECT_EQ(answer.error(), "An update or media operation is in progress") << route.method;
        auto text = dispatch_text(state_, route.method, json::object());
        ASSERT_FALSE(text) << route.method;
        EXPECT_EQ(text.error().sentence, "An update or media operation is in progress") << route.method;
    }
    // project.get is not gated and must still answer while the update holds the gate.
    EXPECT_TRUE(dispatch_text(state_, "project.get", json::object()));
    EXPECT_EQ(state_->snapshot().project.revision, 0u);
}

// The refusal repeats the name exactly as it was sent, so "project.get " keeps its trailing space
// in the sentence. A bare prefix such as "project" matches nothing.
TEST_F(Dispatch, MatchesMethodNamesExactly) {
    for (auto method : {"Project.get", "project.get ", " project.get", "project", ""}) {
        auto answer = dispatch(state_, method, json::object());
        ASSERT_FALSE(answer) << method;
        EXPECT_EQ(answer.error(), std::string("Unknown API method: ") + method);
    }
    EXPECT_TRUE(dispatch(state_, "project.get", json::object()));
}

TEST_F(Dispatch, RefusedGateStopsGatedCommandsOnly) {
    auto update = state_->activity.update();
    ASSERT_TRUE(update);
    // A mix of plain commands, a single edit and the batch itself. timeline.split lacks its
    // parameters here, yet the gate's sentence comes back, so the gate is asked before the
    // parameters are read.
    for (auto method : {"project.new", "history.undo", "timeline.split", "edit.batch", "media.import"}) {
        auto answer = dispatch(state_, method, json::object());
        ASSERT_FALSE(answer) << method;
        EXPECT_EQ(answer.error(), "An update or media operation is in progress") << method;
    }
    EXPECT_TRUE(dispatch(state_, "project.get", json::object()));
    // timeline.paste gets past the dispatcher's gate even during the update and fails on its own
    // check, which is why its sentence differs from the ones above.
    auto paste = dispatch(state_, "timeline.paste", json::object());
    ASSERT_FALSE(paste);
    EXPECT_EQ(paste.error(), "Copy a clip first");
    EXPECT_EQ(state_->snapshot().project.revision, 0u);
}

TEST_F(Dispatch, ExportRequestsReachTheJobTableBehindTheirOwnPermit) {
    // Asked before the update begins, so the answer depends on the empty project alone and shows
    // that the request reached the export code.
    auto options = dispatch(state_, "export.options", json::object());
    ASSERT_FALSE(options);
    EXPECT_EQ(options.error(), "Add a recording before exporting");

    auto update = state_->activity.update();
    ASSERT_TRUE(update);
    auto refused = dispatch(state_, "export.start", json::object());
    ASSERT_FALSE(refused);
    // The wording differs from the dispatcher's "An update or media operation is in progress",
    // which shows that export.start is refused by its own permit and not by the common gate.
    EXPECT_EQ(refused.error(), "An update is installing");
}

TEST_F(Dispatch, CaptionCommandsAnswerFromTheCurrentProject) {
    auto view = dispatch(state_, "captions.get", json::object());
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ((*view)["projectId"], state_->snapshot().project.id);
    EXPECT_EQ((*view)["tracks"], json::array());

    // Revision 0 is the current one, so the request is not stale and the failure must come from
    // the audio id that does not exist.
    auto generated = dispatch(state_, "captions.generate", json{{"audioIds", json::array({"gone"})}, {"expectedRevision", 0}});
    ASSERT_FALSE(generated);
    EXPECT_EQ(generated.error(), "Audio clip no longer exists");
    EXPECT_EQ(state_->snapshot().project.revision, 0u);
}

TEST_F(Dispatch, AnalysisAndPacingCommandsCheckTheirParameters) {
    for (auto method : {"media.analysis", "media.transcript"}) {
        auto missing = dispatch(state_, method, json::object());
        ASSERT_FALSE(missing) << method;
        // rfind with position 0 can only match at the start, so this asks that the message begins
        // with sourceId, the missing parameter.
        EXPECT_EQ(missing.error().rfind("sourceId", 0), 0u) << method << ": " << missing.error();
        auto unknown = dispatch(state_, method, json{{"sourceId", "gone"}, {"start", 0}, {"end", 1}});
        ASSERT_FALSE(unknown) << method;
        // Only the unknown-method answer is ruled out here. The method must be routed to a
        // handler, while the wording for an unknown source is left open.
        EXPECT_EQ(unknown.error().find("Unknown API method"), std::string::npos) << unknown.error();
    }
    auto pacing = dispatch(state_, "timeline.tighten_pauses", json::object());
    ASSERT_FALSE(pacing);
    EXPECT_EQ(pacing.error().find("Unknown API method"), std::string::npos) << pacing.error();
    EXPECT_EQ(state_->snapshot().project.revision, 0u);
}

// Three ways out of a command: success, a redo with nothing undone before it, and a batch whose
// operations are null. A path that kept its permit would leave the count above 0 and could block a
// later update.
TEST_F(Dispatch, GivesThePermitBackOnSuccessAndFailure) {
    EXPECT_TRUE(dispatch(state_, "project.new", json::object()));
    EXPECT_FALSE(dispatch(state_, "history.redo", json::object()));
    EXPECT_FALSE(dispatch(state_, "edit.batch", json{{"operations", nullptr}}));
    EXPECT_EQ(state_->activity.state().operations, 0u);
}

TEST_F(Dispatch, SendsSingleEditsThroughTheBatchRoutine) {
    // The project is at revision 0, so expecting 3 must fail. This works for a single edit because
    // wrap_edit copies expectedRevision to the batch level, where it is compared.
    auto stale = dispatch(state_, "project.rename", json{{"name", "x"}, {"expectedRevision", 3}});
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "Stale revision: current revision is 0");
    // A wrong project id is not checked for single edits.
    auto renamed = dispatch(state_, "project.rename", json{{"name", "x"}, {"expectedProjectId", "another"}});
    ASSERT_TRUE(renamed) << renamed.error();
    // The revision goes from 0 to 1, so the stale rename before it was not counted.
    EXPECT_EQ((*renamed)["project"]["revision"], 1);
    // An empty list falls below the lower bound of one operation and is an error, not a batch that
    // does nothing.
    auto batch = dispatch(state_, "edit.batch", json{{"operations", json::array()}});
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error(), "Batch must contain 1–100 operations");
}

// Parameters that are not an object are refused before any handler runs: read as an
// object without keys they would let project.new replace the open project with defaults.
TEST_F(Dispatch, RefusesParamsThatAreNotAnObjectAndChangesNothing) {
    // The rename makes the project differ from a default one. Without it, a project.new that
    // slipped through would be harder to tell from an untouched project.
    ASSERT_TRUE(dispatch(state_, "project.rename", json{{"name", "Kept"}}));
    // Both the state in memory and the autosave text are taken after the rename, so the
    // comparisons at the end cover only what the refused calls did.
    const model::State before = state_->snapshot();
    const std::string autosave = test::read_file(state_->autosave_path());
    // Null and the empty array are the cases most easily taken for "no parameters", and the array
    // holding "path" looks like a key name. All must be refused like the number, the string and
    // the boolean.
    const json not_objects[] = {"s", 3, nullptr, json::array(), json::array({"path"}), true};
    for (const json& params : not_objects) {
        // Gated and ungated methods are mixed. project.rename matters because wrap_edit accepts an
        // array without complaint, so the refusal has to come before the edit is wrapped.
        for (auto method : {"project.new", "project.save", "project.get", "project.rename", "media.import",
                            "export.start", "history.undo"}) {
            SCOPED_TRACE(std::string(method) + " " + params.dump());
            EXPECT_EQ(dispatch(state_, method, params), Result<json>(fail("params must be an object")));
            // dispatch_text's error also carries a kind; sentence_only drops it so that the answer
            // can be compared with a plain Result.
            EXPECT_EQ(sentence_only(dispatch_text(state_, method, params)), Result<std::string>(fail("params must be an object")));
        }
        // An unknown method is still named as such, whatever its params.
        EXPECT_EQ(dispatch(state_, "project.nothing", params).error(), "Unknown API method: project.nothing");
    }
    EXPECT_EQ(state_->snapshot().project, before.project);
    EXPECT_EQ(test::read_file(state_->autosave_path()), autosave);
    EXPECT_EQ(state_->activity.state().operations, 0u);
}

// Returning the params under "echo" shows both that this handler ran and what it was given.
Result<json> echo(const std::shared_ptr<AppState>&, json& params) { return json{{"echo", params}}; }
// The text differs from anything echo would serialise to, so a test can tell which of a row's two
// handlers answered.
Result<std::string> kept_text(const std::shared_ptr<AppState>&, json&) { return std::string("\"kept\""); }

// A layer above the engine hands its methods to one state; they never shadow the engine's
// own methods, and dispatch_text prefers their text handler.
TEST_F(Dispatch, ServesTheRoutesHandedToTheState) {
    // Each row gives the name, the JSON handler, an optional text handler and who checks the
    // params. The last two rows reuse engine names on purpose. Static storage keeps the rows valid
    // for as long as a state may refer to them.
    static constexpr AddedRoute added[] = {{"layer.echo", echo, nullptr, ParamsCheck::dispatcher},
                                           {"layer.text", echo, kept_text, ParamsCheck::dispatcher},
                                           {"layer.own", echo, kept_text, ParamsCheck::handler},
                                           {"project.get", echo, kept_text, ParamsCheck::dispatcher},
                                           {"system.info", echo, kept_text, ParamsCheck::dispatcher}};
    EXPECT_EQ(dispatch(state_, "layer.echo", json::object()).error(), "Unknown API method: layer.echo");
    add_routes(*state_, added);

    // The extra parentheses are needed: the macro splits its arguments at commas, and braces do
    // not shield them.
    EXPECT_EQ(*dispatch(state_, "layer.echo", json{{"a", 1}}), (json{{"echo", {{"a", 1}}}}));
    // With no text handler in the row, dispatch_text serialises the JSON handler's result, so
    // {"a":1} comes back as {"echo":{"a":1}}.
    EXPECT_EQ(*dispatch_text(state_, "layer.echo", json{{"a", 1}}), R"({"echo":{"a":1}})");
    EXPECT_EQ(*dispatch(state_, "layer.text", json{{"a", 1}}), (json{{"echo", {{"a", 1}}}}));
    EXPECT_EQ(*dispatch_text(state_, "layer.text", json{{"a", 1}}), "\"kept\"");
    // The engine's answer has a project key, which echo's would lack here, so the added row of the
    // same name was passed over. The text road is held to the same rule.
    EXPECT_EQ((*dispatch(state_, "project.get", json::object()))["project"]["revision"], 0);
    EXPECT_EQ(json::parse(*dispatch_text(state_, "project.get", json::object()))["project"]["revision"], 0);
    EXPECT_TRUE(dispatch(state_, "system.info", json::object())->contains("version"));
    EXPECT_TRUE(json::parse(*dispatch_text(state_, "system.info", json::object())).contains("version"));
    // Parameters that are not an object: refused as for the engine's own commands, unless
    // the row leaves them to its handler.
    for (const json& params : {json::array(), json("x"), json(1), json(nullptr)}) {
        SCOPED_TRACE(params.dump());
        EXPECT_EQ(dispatch(state_, "layer.echo", params).error(), "params must be an object");
        EXPECT_EQ(dispatch_text(state_, "layer.text", params).error().sentence, "params must be an object");
        // The handler gets the raw value: an empty array comes back as {"echo":[]}, neither
        // refused nor turned into an object.
        EXPECT_EQ(*dispatch(state_, "layer.own", params), (json{{"echo", params}}));
        EXPECT_EQ(*dispatch_text(state_, "layer.own", params), "\"kept\"");
    }

    // A second state in the same folder does not know the added methods, so routes belong to the
    // state they were given to and not to the whole process.
    auto other = std::make_shared<AppState>(temp_.path(), model::Project::make_default(), std::string(64, 'f'));
    EXPECT_EQ(dispatch(other, "layer.echo", json::object()).error(), "Unknown API method: layer.echo");
}

// All three handlers below fail with this one sentence, so a kind derived from the words could not
// tell them apart.
const char* const timed_out = "Ran out of time; try again shortly.";
Fallible<json> busy(const std::shared_ptr<AppState>&, json&) { return fail(FailureKind::busy, timed_out); }
Fallible<json> stalled(const std::shared_ptr<AppState>&, json&) { return fail(FailureKind::stalled, timed_out); }
// A plain Result carries only a sentence, and such a failure must come out as FailureKind::failed.
Result<json> plain(const std::shared_ptr<AppState>&, json&) { return fail(timed_out); }

// The API's road keeps the kind the handler gave its failure, whatever its words; the
// dispatcher's own refusals are plain. The sentence road gives the same sentence.
TEST_F(Dispatch, AFailureLeavesTheApiRoadWithItsHandlersKind) {
    static constexpr AddedRoute added[] = {{"layer.busy", busy, nullptr, ParamsCheck::dispatcher},
                                           {"layer.stalled", stalled, nullptr, ParamsCheck::dispatcher},
                                           {"layer.plain", plain, nullptr, ParamsCheck::dispatcher}};
    add_routes(*state_, added);
    struct Case {
        const char* method;
        json params;
        FailureKind kind;
        std::string sentence;
    };
    // layer.busy appears twice: with an object its handler runs and gives busy, with an array the
    // dispatcher refuses first and the kind is failed. The last row checks a failure from one of
    // the engine's own handlers.
    const Case cases[] = {
        {"layer.busy", json::object(), FailureKind::busy, timed_out},
        {"layer.stalled", json::object(), FailureKind::stalled, timed_out},
        {"layer.plain", json::object(), FailureKind::failed, timed_out},
        {"layer.busy", json::array(), FailureKind::failed, "params must be an object"},
        {"layer.none", json::object(), FailureKind::failed, "Unknown API method: layer.none"},
        {"media.frames", json{{"sourceId", "gone"}, {"times", {1}}}, FailureKind::failed, "Source gone does not exist"},
    };
    // Asked twice in turn, so that a kind kept from the call before shows.
    for (int round = 0; round < 2; ++round) {
        // The order matters: layer.plain follows layer.stalled, so a leftover stalled would show
        // there, and the second round asks layer.busy again after several plain failures.
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
            auto text = dispatch_text(state_, c.method, c.params);
            ASSERT_FALSE(text);
            EXPECT_EQ(text.error().kind, c.kind);
            EXPECT_EQ(text.error().sentence, c.sentence);
            // dispatch reports the sentence without the kind, so the three timed-out cases look
            // the same on this road.
            EXPECT_EQ(dispatch(state_, c.method, c.params), Result<json>(fail(c.sentence)));
        }
    }
}

}  // namespace
}  // namespace quorvelle::engine
