// Caption edits and generation through the real edit engine: batches, revisions and undo.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "captions/generate.h"
#include "engine/app_state.h"
#include "support/test_folder.h"

namespace captions = quorvelle::captions;
namespace engine = quorvelle::engine;
namespace model = quorvelle::model;
using nlohmann::json;
using quorvelle::Result;

namespace {

// Two 8-second narration clips, a1 and a2, playing one after the other from sources s1 and s2.
model::Project narrated_project() {
    model::Project project = model::Project::make_default();
    for (const char* id : {"s1", "s2"}) {
        model::Source source;
        source.kind = model::MediaKind::audio;
        source.id = id;
        source.name = std::string(id) + ".wav";
        source.path = "/tmp/" + source.name;
        source.duration = 8;
        source.width = source.height = 1;
        source.fps = 30;
        source.has_audio = true;
        project.sources.push_back(source);
        model::AudioClip clip;
        // id + 1 skips the first letter of the source id, so "s1" gives "a1".
        clip.id = std::string("a") + (id + 1);
        clip.source_id = id;
        clip.name = source.name;
        // Tested before the clip is added, so the first clip starts at 0 and the second at 8,
        // where the first ends.
        clip.start = project.audio_clips.empty() ? 0 : 8;
        clip.out = 8;
        project.audio_clips.push_back(clip);
    }
    return project;
}

json word(double start, double end, std::string text) {
    return {{"start", start}, {"end", end}, {"text", std::move(text)}};
}

}  // namespace

TEST(CaptionEngine, GeneratesForSeveralClipsAsOneUndoStep) {
    quorvelle::test_support::TestFolder data;
    auto state = std::make_shared<engine::AppState>(data.path(), narrated_project(), "token");
    // The functions refer to the local state variable, so the services must not be used after this
    // test returns.
    const captions::GenerationServices services{
        .snapshot = [&] { return state->snapshot(); },
        .analysis = [](const model::Source& source) -> Result<json> {
            // Both words fall into one cue: the pause is 0.1 s and the period comes last. The
            // source id in the text shows which clip a cue came from.
            return json{{"audio",
                         {{"status", "ready"},
                          {"words", {word(1, 1.5, " Hello from"), word(1.6, 2, " " + source.id + ".")}}}}};
        },
        .apply_batch = [&](const json& batch) { return state->apply_batch(batch); },
    };
    // Preparing reads a snapshot and writes nothing; the project changes only in apply.
    const auto plan = captions::prepare(services, {{"expectedRevision", 0}, {"audioIds", {"a1", "a2"}}});
    ASSERT_TRUE(plan) << plan.error();
    const auto answer = plan->apply(services);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["captions"]["generatedCount"], 2);
    EXPECT_EQ((*answer)["captionCues"].size(), 2u);
    EXPECT_EQ((*answer)["captionCues"][1]["text"], "Hello from s2.");
    // The answer gives output seconds: the first word is at source second 1 and clip a2 starts at
    // 8.
    EXPECT_EQ((*answer)["captionCues"][1]["start"], 9.0);
    {
        // The block releases the history before the calls into the state that follow.
        auto history = state->history.lock();
        EXPECT_EQ(history->project.revision, 1u);
        // Two clips were captioned but there is a single undo entry, because both go into one
        // batch.
        ASSERT_EQ(history->undo.size(), 1u);
        // One undo brings back the project without any of the generated captions.
        for (const auto& clip : history->undo.back().audio_clips) EXPECT_TRUE(clip.captions.empty());
    }

    // The same generation again needs replace, and a stale plan loses to the edit between.
    const auto again = captions::prepare(services, {{"expectedRevision", 1}, {"audioIds", {"a1"}}});
    ASSERT_FALSE(again);
    // Made at revision 1 and valid at this point; replace is required as a1 already has captions.
    const auto stale = captions::prepare(services, {{"expectedRevision", 1}, {"audioIds", {"a1"}}, {"replace", true}});
    ASSERT_TRUE(stale);
    // Touches a2 only, yet it raises the revision to 2, and that alone makes the plan for a1
    // stale.
    ASSERT_TRUE(state->apply_batch({{"operations", {{{"method", "captions.clear"}, {"params", {{"audioId", "a2"}}}}}}}));
    const auto lost = stale->apply(services);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error(), "Stale revision: current revision is 2");
}

TEST(CaptionEngine, RoutesCaptionEditsThroughBatches) {
    quorvelle::test_support::TestFolder data;
    auto state = std::make_shared<engine::AppState>(data.path(), narrated_project(), "token");
    const auto add = [&](json params) {
        return state->apply_batch({{"operations", {{{"method", "captions.add"}, {"params", std::move(params)}}}}});
    };
    const auto added = add({{"audioId", "a1"}, {"start", 1}, {"end", 2}, {"text", "Typed"}});
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ((*added)["captionCues"][0]["text"], "Typed");
    // Validation after the operation refuses a cue without text, and nothing is stored.
    const auto empty = add({{"audioId", "a1"}, {"start", 1}, {"end", 2}});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "Invalid caption: unique ID, text (1\u2013240 characters) and source bounds required");
    // The first cue is still the only one, so the refused operation left no trace in the stored
    // project.
    EXPECT_EQ(state->history.lock()->project.audio_clips[0].captions.size(), 1u);
    // Clearing a clip without cues changes nothing and makes no revision.
    const auto cleared = state->apply_batch(
        {{"operations", {{{"method", "captions.clear"}, {"params", {{"audioId", "a2"}}}}}}});
    ASSERT_TRUE(cleared);
    // Still the revision of the first add; neither the refused add nor the empty clear raised it.
    EXPECT_EQ(state->history.lock()->project.revision, 1u);
}
