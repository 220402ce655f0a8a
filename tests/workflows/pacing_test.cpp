/*
 * Exercises the pacing workflow in its three steps: reading parameters from JSON, preparing a plan
 * from the project and its silence records, and applying that plan as one batch. FakeCore stands
 * behind the services the workflow calls and keeps what reached them, so a test can check what was
 * sent as well as what was answered. The services are passed again to apply, which lets a test
 * raise the project's revision between preparing and applying and see the plan go stale.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "model/linked_audio.h"
#include "model/valid_project.h"
#include "workflows/pacing.h"

using namespace quorvelle;
using nlohmann::json;
using quorvelle::testing::make_audio;
using quorvelle::testing::valid_project;

namespace {

// Also expected for an empty id list: giving a list with nothing in it is refused, while leaving
// the field out selects every audible clip.
const std::string unknown_ids =
    "Use existing audioIds from audioTimeline for narration, or clipIds from timeline for linked video "
    "audio. No edits were made.";
// Expected when the ids do exist but the audio behind them has volume 0.
const std::string nothing_audible =
    "No audible audio selected. Use audioIds from audioTimeline for detached narration; muted B-roll is "
    "not analyzed. No edits were made.";
// One message covers a threshold out of range, a keep out of range and a keep that is not below
// the threshold, so the case label is what tells them apart on failure.
const std::string bad_numbers =
    "Use a threshold of 0.4–30 seconds and keep 0.05–5 seconds, less than the threshold.";

// A stand-in for the running core: a current project, analysis records by source id and
// a batch routine that records what it was given.
struct FakeCore {
    // Revision 7 is the number the cases below pass as expectedRevision, which makes 6 a stale
    // one.
    model::Project project = [] {
        model::Project p = valid_project();
        p.revision = 7;
        model::sync_linked(p);
        return p;
    }();
    // Tests edit these before preparing: erasing an entry makes the analysis call itself fail,
    // while changing its status gives a call that succeeds with an unusable record.
    std::map<std::string, json> records;
    // In call order and with repeats kept, so a source analysed twice would show.
    std::vector<std::string> analysed;
    std::vector<json> batches;
    int revision_bump_before_batch = 0;

    FakeCore() {
        // narration (voice, output 2..10 from source 0..8) pauses from 3 to 6 in source time;
        // the screen recording pauses from 1 to 4.
        records["voice"] = {{"audio", {{"status", "ready"}, {"silences", {{{"start", 3}, {"end", 6}}}}}}};
        records["screen"] = {{"audio", {{"status", "ready"}, {"silences", {{{"start", 1}, {"end", 4}}}}}}};
        // Ready with an empty list means sound throughout. That differs from a record without
        // "silences", which is refused.
        records["mic"] = {{"audio", {{"status", "ready"}, {"silences", json::array()}}}};
    }

    // The lambdas capture this, so the services must not outlive the core they came from. Each
    // snapshot reads the project as it is at that moment, so a later change to it is seen by the
    // next call.
    workflows::PacingServices services() {
        return {
            .snapshot = [this] { return model::State{.caption_cues = {}, .project = project, .can_undo = false,
                                                     .can_redo = false, .project_path = std::nullopt, .saved_file_notice = std::nullopt}; },
            .analysis = [this](const model::Source& source) -> Result<json> {
                analysed.push_back(source.id);
                const auto it = records.find(source.id);
                if (it == records.end()) return fail("Source analysis timed out");
                return it->second;
            },
            .apply_batch = [this](const json& batch) -> Result<json> {
                // Kept before the revision check, so a refused batch is recorded too; an empty
                // list therefore means that nothing was even sent.
                batches.push_back(batch);
                if (batch["expectedRevision"] != project.revision) {
                    return fail("Stale revision: current revision is " + std::to_string(project.revision));
                }
                // Only the revision moves. The operations are not carried out, so the returned
                // project has a new revision but an uncut timeline, and tests judge the cuts by
                // the recorded batch.
                ++project.revision;
                return model::to_json(model::State{.caption_cues = {}, .project = project, .can_undo = true,
                                                   .can_redo = false, .project_path = std::nullopt, .saved_file_notice = std::nullopt});
            },
        };
    }
};

}  // namespace

TEST(PacingParams, ReaderMessages) {
    struct Case {
        json params;
        std::string expected;
    };
    // This is also the order in which a plain array is read, position by position.
    const std::string fields =
        "`expectedRevision`, `threshold`, `keep`, `clipIds`, `audioIds`, `dryRun`, `cutVideo`";
    // An array may leave out only its last two values, dryRun and cutVideo. Lengths 3 and 4 fail
    // because clipIds and audioIds need a place even when null, 5 is accepted further down, and 8
    // is one too many.
    const Case cases[] = {
        {json::object(), "missing field `expectedRevision`"},
        {{{"expectedRevision", 1}, {"speed", 2}}, "unknown field `speed`, expected one of " + fields},
        {{{"expectedRevision", -1}}, "invalid value: integer `-1`, expected u64"},
        {{{"expectedRevision", 1.0}}, "invalid type: floating point `1.0`, expected u64"},
        {{{"expectedRevision", 1}, {"threshold", "1"}}, "invalid type: string \"1\", expected f64"},
        {{{"expectedRevision", 1}, {"dryRun", 1}}, "invalid type: integer `1`, expected a boolean"},
        {{{"expectedRevision", 1}, {"audioIds", "a"}}, "invalid type: string \"a\", expected a sequence"},
        {{{"expectedRevision", 1}, {"clipIds", {1}}}, "invalid type: integer `1`, expected a string"},
        // Members are read in key order: "audioIds" comes before the unknown "zzz".
        {{{"zzz", 1}, {"audioIds", 3}}, "invalid type: integer `3`, expected a sequence"},
        {json::array(), "invalid length 0, expected struct PacingParams with 7 elements"},
        {json::array({1, 2, 0.5}), "invalid length 3, expected struct PacingParams with 7 elements"},
        {json::array({1, 2, 0.5, nullptr}), "invalid length 4, expected struct PacingParams with 7 elements"},
        {json::array({1, 2, 0.5, nullptr, nullptr, true, true, 8}), "invalid length 8, expected fewer elements in array"},
        {"text", "invalid type: string \"text\", expected struct PacingParams"},
    };
    for (const auto& c : cases) {
        const auto result = workflows::read_pacing_params(c.params);
        ASSERT_FALSE(result.has_value()) << c.params.dump();
        EXPECT_EQ(result.error(), c.expected) << c.params.dump();
    }

    // An explicit null reads like a missing field, so audioIds stays unset instead of being a type
    // error.
    const auto defaults = workflows::read_pacing_params({{"expectedRevision", 3}, {"audioIds", nullptr}});
    ASSERT_TRUE(defaults.has_value());
    EXPECT_EQ(defaults->expected_revision, 3u);
    EXPECT_EQ(defaults->threshold, 1.0);
    EXPECT_EQ(defaults->keep, 0.25);
    EXPECT_FALSE(defaults->audio_ids.has_value());
    EXPECT_FALSE(defaults->dry_run);
    EXPECT_TRUE(defaults->cut_video);

    // Five positions: revision 4, threshold 2, keep 0.5, no clipIds, and audioIds holding "a". The
    // omitted cutVideo takes its default.
    const auto short_array = workflows::read_pacing_params(json::array({4, 2, 0.5, nullptr, {"a"}}));
    ASSERT_TRUE(short_array.has_value());
    EXPECT_EQ(short_array->threshold, 2);
    EXPECT_EQ(*short_array->audio_ids, std::vector<std::string>{"a"});
    EXPECT_TRUE(short_array->cut_video);
}

TEST(PacingPrepare, Refusals) {
    struct Case {
        const char* label;
        json params;
        std::function<void(FakeCore&)> change;
        std::string expected;
    };
    const auto none = [](FakeCore&) {};
    // Each case starts from a valid project and request and spoils what its label names. With both
    // selections given, each list is empty, yet the answer is about choosing one: that check comes
    // before the one for empty lists.
    const Case cases[] = {
        {"threshold 0.3", {{"expectedRevision", 7}, {"threshold", 0.3}}, none, bad_numbers},
        {"keep equal to threshold", {{"expectedRevision", 7}, {"threshold", 1}, {"keep", 1}}, none, bad_numbers},
        {"keep 0.04", {{"expectedRevision", 7}, {"keep", 0.04}}, none, bad_numbers},
        {"stale revision", {{"expectedRevision", 6}}, none, "Stale revision; inspect the project again."},
        {"both selections", {{"expectedRevision", 7}, {"clipIds", json::array()}, {"audioIds", json::array()}}, none,
         "Select audioIds or clipIds, not both. audioIds identify narration; clipIds identify videos with linked audio."},
        {"empty clipIds", {{"expectedRevision", 7}, {"clipIds", json::array()}}, none, unknown_ids},
        {"unknown audio id", {{"expectedRevision", 7}, {"audioIds", {"narration", "x"}}}, none, unknown_ids},
        {"clip whose linked audio is muted", {{"expectedRevision", 7}, {"clipIds", {"clip-1"}}},
         [](FakeCore& core) {
             // Mutes every linked clip, so the case need not know which one belongs to clip-1.
             for (auto& clip : core.project.audio_clips) {
                 if (clip.linked_clip_id) clip.volume = 0;
             }
         },
         nothing_audible},
        {"analysis not ready", {{"expectedRevision", 7}, {"audioIds", {"narration"}}},
         [](FakeCore& core) { core.records["voice"]["audio"] = {{"status", "unavailable"}, {"reason", "no model"}}; },
         "Audio analysis is unavailable for voice name. No edits were made."},
        {"analysis failed", {{"expectedRevision", 7}, {"audioIds", {"narration"}}},
         [](FakeCore& core) { core.records.erase("voice"); }, "Source analysis timed out"},
        {"no silences", {{"expectedRevision", 7}, {"audioIds", {"narration"}}},
         [](FakeCore& core) { core.records["voice"]["audio"].erase("silences"); }, "Silence analysis unavailable"},
        {"silence start null", {{"expectedRevision", 7}, {"audioIds", {"narration"}}},
         [](FakeCore& core) { core.records["voice"]["audio"]["silences"] = {{{"start", nullptr}, {"end", 1}}}; },
         "Invalid silence start"},
        {"silence end missing", {{"expectedRevision", 7}, {"audioIds", {"narration"}}},
         [](FakeCore& core) { core.records["voice"]["audio"]["silences"] = {{{"start", 1}}}; }, "Invalid silence end"},
        {"overlapping silences", {{"expectedRevision", 7}, {"audioIds", {"narration"}}},
         [](FakeCore& core) {
             // Each interval is valid alone, but the second starts at 2, before the first ends at
             // 3.
             core.records["voice"]["audio"]["silences"] = {{{"start", 1}, {"end", 3}}, {{"start", 2}, {"end", 4}}};
         },
         "Invalid or overlapping cached silence intervals; no edits were made."},
        {"no selected source has sound", {{"expectedRevision", 7}, {"audioIds", {"narration"}}},
         [](FakeCore& core) { core.project.sources[2].has_audio = false; },
         "No selected clip has usable audio analysis. No edits were made."},
        {"missing source", {{"expectedRevision", 7}, {"audioIds", {"narration"}}},
         [](FakeCore& core) { core.project.audio_clips[0].source_id = "gone"; }, "Source gone does not exist"},
    };
    for (const auto& c : cases) {
        // A fresh core per case keeps one case's change out of the next; the change must run
        // before preparing, which reads the project and the records.
        FakeCore core;
        c.change(core);
        const auto result = workflows::prepare_pacing(core.services(), c.params);
        ASSERT_FALSE(result.has_value()) << c.label;
        EXPECT_EQ(result.error(), c.expected) << c.label;
    }
}

TEST(PacingPrepare, OnlyExpectedRevisionSelectsEveryAudibleClipAndCutsTheWholeTimeline) {
    FakeCore core;
    const auto plan = workflows::prepare_pacing(core.services(), {{"expectedRevision", 7}});
    ASSERT_TRUE(plan.has_value()) << plan.error();
    // narration, own and the microphone track; every source analysed once.
    EXPECT_EQ(plan->analysis_audio_ids.size(), 3u);
    EXPECT_EQ(core.analysed, (std::vector<std::string>{"voice", "screen", "mic"}));
    EXPECT_TRUE(plan->cut_video);
    EXPECT_EQ(plan->threshold, 1);
    EXPECT_EQ(plan->keep, 0.25);
    // Narration is silent over output 5..8, but the screen's own sound is silent only over
    // 1..4 and the microphone never is: no stretch where every selected clip is quiet.
    EXPECT_TRUE(plan->cuts.empty());
    EXPECT_EQ(plan->duration_after, plan->duration_before);
}

TEST(PacingApply, DryRunReportsAndChangesNothing) {
    FakeCore core;
    const auto plan =
        workflows::prepare_pacing(core.services(), {{"expectedRevision", 7}, {"audioIds", {"narration"}}, {"dryRun", true}});
    ASSERT_TRUE(plan.has_value()) << plan.error();
    ASSERT_EQ(plan->cuts.size(), 1u);
    // The kept 0.25 seconds are split evenly between both ends of the pause: 5 + 0.125 and 8 -
    // 0.125. That removes 2.75 of the 10 seconds and leaves 7.25. These are exact binary
    // fractions, so comparing for equality works.
    EXPECT_EQ(plan->cuts[0].start, 5.125);
    EXPECT_EQ(plan->cuts[0].end, 7.875);
    const auto answer = plan->apply(core.services());
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE(core.batches.empty());
    EXPECT_EQ(core.project.revision, 7u);
    const json& pacing = (*answer)["pacing"];
    EXPECT_EQ(pacing["applied"], false);
    EXPECT_EQ(pacing["dryRun"], true);
    EXPECT_EQ(pacing["scope"], "allTracks");
    EXPECT_EQ(pacing["undoable"], true);
    EXPECT_EQ(pacing["cuts"], json::array({{{"start", 5.125}, {"end", 7.875}}}));
    EXPECT_EQ(pacing["removedSeconds"], 2.75);
    EXPECT_EQ(pacing["durationBefore"], 10.0);
    EXPECT_EQ(pacing["durationAfter"], 7.25);
    EXPECT_EQ(pacing["analysisAudioIds"], json::array({"narration"}));
    EXPECT_EQ((*answer)["project"]["revision"], 7);

    // An edit made after the preparation makes the report fail.
    ++core.project.revision;
    // A dry run sends no batch that the core could refuse, so this wording comes from the
    // workflow's own comparison of revisions.
    EXPECT_EQ(plan->apply(core.services()).error(), "Stale revision; inspect the project again.");
}

TEST(PacingApply, NarrationOnlyCutsTheSelectedClips) {
    FakeCore core;
    const auto plan = workflows::prepare_pacing(
        core.services(), {{"expectedRevision", 7}, {"audioIds", {"narration"}}, {"cutVideo", false}, {"keep", 0.5}});
    ASSERT_TRUE(plan.has_value()) << plan.error();
    // The narration pause 5..8 becomes the cut 5.25..7.75; the narration then ends at 7.5,
    // but the video still runs to 10.
    EXPECT_EQ(plan->duration_after, 10);
    const auto answer = plan->apply(core.services());
    ASSERT_TRUE(answer.has_value()) << answer.error();
    ASSERT_EQ(core.batches.size(), 1u);
    // Compared as a whole, so an extra key or a second operation would fail. The ranges are in
    // output time, not in the source time of the silence records.
    const json expected = {
        {"expectedRevision", 7},
        {"operations",
         {{{"method", "audio.cut_ranges"},
           {"params", {{"audioIds", {"narration"}}, {"ranges", {{{"start", 5.25}, {"end", 7.75}}}}}}}}}};
    EXPECT_EQ(core.batches[0], expected);
    EXPECT_EQ((*answer)["pacing"]["applied"], true);
    EXPECT_EQ((*answer)["pacing"]["scope"], "selectedAudio");
    EXPECT_EQ((*answer)["project"]["revision"], 8);
}

// Builds the plan by hand, which gives exact control over the number of cuts without a project
// that long.
TEST(PacingApply, ManyCutsGoInChunksOfAHundredFromTheEnd) {
    workflows::PacingPlan plan;
    plan.revision = 3;
    // Cut i covers 2i to 2i + 1, so a range's start tells which cut it is.
    for (int i = 0; i < 250; ++i) plan.cuts.push_back({i * 2.0, i * 2.0 + 1});
    const json batch = plan.batch();
    EXPECT_EQ(batch["expectedRevision"], 3);
    EXPECT_FALSE(batch.contains("expectedProjectId"));
    const json& operations = batch["operations"];
    ASSERT_EQ(operations.size(), 3u);
    // Index ranges, end excluded, in the order of the operations. Cutting the latest part first
    // leaves the earlier positions unshifted for the operations that follow; the short remainder
    // of 50 is therefore the start of the timeline and goes last.
    const std::pair<int, int> chunks[] = {{150, 250}, {50, 150}, {0, 50}};
    for (std::size_t i = 0; i < 3; ++i) {
        const json& op = operations[i];
        EXPECT_EQ(op["method"], "timeline.cut_ranges");
        EXPECT_EQ(op["params"]["rippleAudio"], true);
        const json& ranges = op["params"]["ranges"];
        ASSERT_EQ(ranges.size(), static_cast<std::size_t>(chunks[i].second - chunks[i].first));
        // Within a chunk the ranges still ascend: the first operation runs from start 300 to start
        // 498.
        EXPECT_EQ(ranges.front()["start"], chunks[i].first * 2.0);
        EXPECT_EQ(ranges.back()["start"], (chunks[i].second - 1) * 2.0);
    }
}

TEST(PacingApply, AStaleBatchFailsAndChangesNothing) {
    FakeCore core;
    const auto plan = workflows::prepare_pacing(core.services(), {{"expectedRevision", 7}, {"audioIds", {"narration"}}});
    ASSERT_TRUE(plan.has_value()) << plan.error();
    ++core.project.revision;
    const auto answer = plan->apply(core.services());
    ASSERT_FALSE(answer.has_value());
    // This is the core's wording, not the workflow's: the batch was sent and refused there.
    // Revision 8 comes from the test's own increment, as a refused batch adds none.
    EXPECT_EQ(answer.error(), "Stale revision: current revision is 8");
}
