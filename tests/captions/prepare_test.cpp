/*
 * Runs caption generation against an in-memory core with canned transcripts. FakeCore hands out
 * three callbacks: a snapshot of its project, an analysis record by source id, and a batch edit
 * that commits whole or not at all. captions::prepare works from the first two and returns a plan,
 * and the plan's apply sends its batch through the third. The revision is checked in prepare and
 * again in the batch, so the tests use the message and the batch counter to tell which stage
 * refused.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

#include "engine/edit.h"
#include "captions/generate.h"
#include "captions/raster/font.h"
#include "captions/resolve.h"

namespace captions = quorvelle::captions;
namespace model = quorvelle::model;
using nlohmann::json;
using quorvelle::Result;

namespace {

// Times are source seconds. The texts used below start with a space that separates them when
// joined, and the finished cue text is expected without the first one: " Welcome", " to" and " the
// demo." become "Welcome to the demo."
json word(double start, double end, std::string text) {
    return {{"start", start}, {"end", end}, {"text", std::move(text)}};
}

// An analysis record as the analysis cache answers it, with a ready transcript.
json ready(std::vector<json> words) {
    return {{"audio", {{"status", "ready"}, {"words", std::move(words)}, {"segments", json::array()}}},
            {"version", 1}};
}

model::Source audio_source(std::string id, double duration) {
    model::Source source;
    source.kind = model::MediaKind::audio;
    source.id = std::move(id);
    // id was moved from on the line before, so the name has to be built from source.id.
    source.name = source.id + ".wav";
    source.path = "/tmp/" + source.name;
    source.duration = duration;
    source.width = source.height = 1;
    source.fps = 30;
    source.has_audio = true;
    return source;
}

// Plays source seconds 0..length from output second start, so a word at source second t is heard
// at start + t.
model::AudioClip narration(std::string id, std::string source_id, double start, double length) {
    model::AudioClip clip;
    clip.id = std::move(id);
    clip.source_id = std::move(source_id);
    clip.name = clip.id;
    clip.start = start;
    clip.in = 0;
    clip.out = length;
    return clip;
}

// A stand-in for the running core: one project with a history of whole projects, an edit
// batch that applies caption operations all or nothing, and canned analysis records.
struct FakeCore {
    model::Project project;
    std::vector<model::Project> undo;
    std::map<std::string, Result<json>> analyses;  // by source id
    // Counts attempts, refused ones included, so a count of 0 shows that generation stopped before
    // it tried to edit.
    int batches = 0;

    FakeCore() {
        project = model::Project::make_default();
        project.revision = 3;
        project.sources = {audio_source("s1", 12), audio_source("s2", 6)};
        // The clips follow each other without overlap: a1 fills output 0..12 and a2 fills 12..18.
        // Both play their source to its end.
        project.audio_clips = {narration("a1", "s1", 0, 12), narration("a2", "s2", 12, 6)};
        analyses["s1"] = ready({word(0.5, 0.9, " Welcome"), word(1.0, 1.4, " to"), word(1.5, 2.0, " the demo."),
                                word(3.0, 3.4, " Click"), word(3.5, 4.0, " record.")});
        analyses["s2"] = ready({word(0.2, 0.6, " Done!")});
    }

    // The callbacks hold this, so the FakeCore must outlive the returned services and must not be
    // moved. They read its fields when called, which lets a test change the project after
    // services() has returned.
    captions::GenerationServices services() {
        return {
            .snapshot = [this] { return model::State{captions::resolve(project), project, !undo.empty(), false, {}, {}}; },
            .analysis = [this](const model::Source& source) -> Result<json> {
                const auto found = analyses.find(source.id);
                // A source without a record is an error here, which is different from a record
                // whose transcript isn't ready.
                if (found == analyses.end()) return quorvelle::fail("no analysis");
                return found->second;
            },
            .apply_batch = [this](const json& batch) -> Result<json> {
                ++batches;
                // Project and revision are compared before anything is copied, so a plan made from
                // an older state can't overwrite a newer one.
                if (batch.at("expectedProjectId") != project.id)
                    return quorvelle::fail("Project changed while preparing the edit");
                if (batch.at("expectedRevision") != project.revision)
                    return quorvelle::fail("Stale revision: current revision is " + std::to_string(project.revision));
                // Operations work on a copy. If the second one fails, the function returns with
                // project, undo and revision as they were, although the first has already changed
                // the copy.
                model::Project copy = project;
                for (const json& operation : batch.at("operations")) {
                    const auto applied = quorvelle::engine::apply_edit(copy, operation.at("method").get<std::string>(),
                                                        operation.at("params"));
                    if (!applied) return quorvelle::fail(applied.error());
                    // Validation follows each operation, so the copy must be valid after every
                    // step and not just at the end of the batch.
                    if (auto valid = copy.validate(captions::raster::validate_text); !valid) return quorvelle::fail(valid.error());
                }
                copy.revision += 1;
                // The old project is saved before it is overwritten, once per batch, so captioning
                // two clips leaves a single undo entry.
                undo.push_back(project);
                project = copy;
                return model::to_json(model::State{captions::resolve(project), project, true, false, {}, {}});
            },
        };
    }
};

// Runs both stages back to back and passes on the error of whichever fails. A test that needs to
// act between the stages has to call them itself.
Result<json> generate(FakeCore& core, const json& params) {
    const auto services = core.services();
    const auto plan = captions::prepare(services, params);
    if (!plan) return quorvelle::fail(plan.error());
    return plan->apply(services);
}

}  // namespace

TEST(CaptionGenerate, CaptionsSeveralClipsInOneUndoStep) {
    FakeCore core;
    // The ids are given in reverse, yet the answer is expected to list the two cues of a1 before
    // the one of a2.
    const auto answer = generate(core, {{"expectedRevision", 3}, {"audioIds", {"a2", "a1"}}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(core.batches, 1);
    EXPECT_EQ(core.undo.size(), 1u);
    EXPECT_EQ(core.project.revision, 4u);
    // Sentences end cues: "Welcome to the demo." and "Click record." on a1, "Done!" on a2.
    const auto& a1 = core.project.audio_clips[0].captions;
    ASSERT_EQ(a1.size(), 2u);
    EXPECT_EQ(a1[0].text, "Welcome to the demo.");
    EXPECT_EQ(a1[0].words.size(), 3u);
    EXPECT_EQ(a1[1].text, "Click record.");
    ASSERT_EQ(core.project.audio_clips[1].captions.size(), 1u);

    const json& view = (*answer)["captions"];
    EXPECT_EQ(view["generatedCount"], 3);
    EXPECT_EQ(view["revision"], 4);
    EXPECT_EQ(view["cues"].size(), 3u);
    EXPECT_EQ(view["cues"][2]["text"], "Done!");
    EXPECT_EQ(view["cues"][2]["start"], 12.2);  // a2 starts at output second 12
    EXPECT_TRUE(answer->contains("project"));
    EXPECT_TRUE(answer->contains("captionCues"));
}

TEST(CaptionGenerate, ReplacesOnlyWhenAskedTo) {
    FakeCore core;
    core.project.audio_clips[0].captions = {model::Cue{"old", 0.5, 1.0, "Typed by hand", {}}};
    // Null stands for leaving the key out. The text "true" and the number 1 are refused just like
    // false, so only the JSON boolean true allows existing captions to be replaced.
    for (const json& replace : {json(), json("true"), json(1), json(false)}) {
        json params = {{"expectedRevision", 3}, {"audioIds", {"a1"}}};
        if (!replace.is_null()) params["replace"] = replace;
        const auto refused = generate(core, params);
        ASSERT_FALSE(refused) << replace.dump();
        EXPECT_EQ(refused.error(),
                  "Captions already exist. Regenerate with replace:true only after confirming that "
                  "corrections may be replaced");
    }
    // Revision 3 still matches because the refused attempts above committed nothing.
    const auto replaced = generate(core, {{"expectedRevision", 3}, {"audioIds", {"a1"}}, {"replace", true}});
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(core.project.audio_clips[0].captions.size(), 2u);
    // The hand-typed cue must be gone, not kept beside the generated ones or reused under its old
    // id.
    EXPECT_NE(core.project.audio_clips[0].captions[0].id, "old");
}

TEST(CaptionGenerate, RefusesBeforeEditingAnything) {
    const std::string stale = "Stale revision: inspect the project before generating captions";
    const std::string selection =
        "Select 1\u2013100 narration audioIds; overlapping/system audio is not selected automatically";
    // One id more than the limit of 100. Most of these name no clip, so expecting the selection
    // message also shows that the amount is checked before the clips are looked up.
    json hundred_and_one = json::array();
    for (int i = 0; i < 101; ++i) hundred_and_one.push_back("a" + std::to_string(i));
    struct Case {
        const char* name;
        json params;
        std::string message;
        std::function<void(FakeCore&)> setup = nullptr;
    };
    // 3.0 equals revision 3 in value but is stored as a floating-point number, so it counts as
    // stale. In the last case a2 plays only source 0..0.1 while its one word starts at 0.2, so no
    // speech overlaps the clip.
    const Case cases[] = {
        {"no revision", {{"audioIds", {"a1"}}}, stale},
        {"older revision", {{"expectedRevision", 2}, {"audioIds", {"a1"}}}, stale},
        {"fractional revision", {{"expectedRevision", 3.0}, {"audioIds", {"a1"}}}, stale},
        {"revision as text", {{"expectedRevision", "3"}, {"audioIds", {"a1"}}}, stale},
        {"negative revision", {{"expectedRevision", -3}, {"audioIds", {"a1"}}}, stale},
        {"no ids", {{"expectedRevision", 3}, {"audioIds", json::array()}}, selection},
        {"ids as text", {{"expectedRevision", 3}, {"audioIds", "a1"}}, selection},
        {"101 ids", {{"expectedRevision", 3}, {"audioIds", hundred_and_one}}, selection},
        {"a number among the ids", {{"expectedRevision", 3}, {"audioIds", {"a1", 2}}}, "audioIds must contain text"},
        {"a repeated id", {{"expectedRevision", 3}, {"audioIds", {"a1", "a1"}}}, "Duplicate audioId"},
        {"an unknown id", {{"expectedRevision", 3}, {"audioIds", {"a1", "gone"}}}, "Audio clip no longer exists"},
        {"muted narration", {{"expectedRevision", 3}, {"audioIds", {"a2"}}}, "Selected narration is muted",
         [](FakeCore& core) { core.project.audio_clips[1].volume = 0; }},
        {"missing source", {{"expectedRevision", 3}, {"audioIds", {"a2"}}}, "Source s2 does not exist",
         [](FakeCore& core) { core.project.sources.pop_back(); }},
        {"failed analysis", {{"expectedRevision", 3}, {"audioIds", {"a1"}}}, "Analysis failed: broken file",
         [](FakeCore& core) { core.analyses["s1"] = quorvelle::fail("Analysis failed: broken file"); }},
        {"no transcript, with a reason", {{"expectedRevision", 3}, {"audioIds", {"a1"}}},
         "Transcript unavailable: Whisper is not configured",
         [](FakeCore& core) {
             core.analyses["s1"] = json{{"audio", {{"status", "unavailable"}, {"reason", "Whisper is not configured"}}}};
         }},
        {"no transcript, no reason", {{"expectedRevision", 3}, {"audioIds", {"a1"}}},
         "Transcript unavailable: No local speech transcript. Configure local Whisper and analyze the "
         "narration first.",
         [](FakeCore& core) { core.analyses["s1"] = json{{"audio", {{"status", "analyzing"}}}}; }},
        {"nothing said inside the clip", {{"expectedRevision", 3}, {"audioIds", {"a2"}}},
         "No transcribed speech overlaps the selected narration",
         [](FakeCore& core) { core.project.audio_clips[1].out = 0.1; }},
    };
    for (const auto& c : cases) {
        FakeCore core;
        if (c.setup) c.setup(core);
        // Taken after the setup, so the comparison below sees only what generate did.
        const model::Project before = core.project;
        const auto result = generate(core, c.params);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.message) << c.name;
        EXPECT_EQ(core.batches, 0) << c.name;
        EXPECT_TRUE(core.project == before) << c.name;
    }
}

TEST(CaptionGenerate, LosesToAnEditMadeWhileItPrepared) {
    FakeCore core;
    // The stages are called one by one to leave room for an edit between them.
    auto services = core.services();
    const auto plan = captions::prepare(services, {{"expectedRevision", 3}, {"audioIds", {"a1"}}});
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->generated_count, 2u);
    // The plan carries the revision it was prepared from, which is what lets the batch notice the
    // later change.
    EXPECT_EQ(plan->batch()["expectedRevision"], 3);
    core.project.revision = 4;  // another client committed meanwhile
    const auto result = plan->apply(services);
    ASSERT_FALSE(result);
    // This wording belongs to the batch callback, not to prepare, so the refusal came when the
    // plan was applied.
    EXPECT_EQ(result.error(), "Stale revision: current revision is 4");
    EXPECT_TRUE(core.project.audio_clips[0].captions.empty());
}

TEST(CaptionGenerate, ClampsTranscriptTimesToTheSource) {
    // The recogniser's last word runs 0.3 s past the end of the 6-second source: without the
    // clamp the cue would fail validation and the whole generation with it.
    FakeCore core;
    // "Bye." runs to 6.3 and must end at 6.0. The second entry is blank and starts right at the
    // end of the source, and it must not add a cue.
    core.analyses["s2"] = ready({word(5.5, 6.3, " Bye."), word(6.0, 6.2, " ")});
    const auto answer = generate(core, {{"expectedRevision", 3}, {"audioIds", {"a2"}}});
    ASSERT_TRUE(answer) << answer.error();
    const auto& cues = core.project.audio_clips[1].captions;
    ASSERT_EQ(cues.size(), 1u);
    EXPECT_EQ(cues[0].end, 6.0);
}
