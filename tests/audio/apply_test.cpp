/*
 * Tests the audio edit operations by method name and JSON parameters, as a batch would send them.
 * The helper run passes each edit through its handler, the linking step and validation, so a test
 * sees the project after linked audio has been brought in line with the video clips. Much of what
 * is checked hangs on that step: while a video clip's audio flag is on, linking supplies its
 * linked audio, so an edit that frees or deletes such audio must also turn the flag off. The last
 * test covers audio::num, the reader of numeric parameters.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "audio/apply.h"
#include "engine/edit.h"
#include "captions/raster/font.h"
#include "model/linked_audio.h"
#include "model/valid_project.h"

using namespace quorvelle;
using nlohmann::json;
using quorvelle::testing::make_audio;
using quorvelle::testing::valid_project;

namespace {

// valid_project() with its microphone track linked too: clip-1 has "own" (its sound) and
// "mic-audio", narration is unlinked.
model::Project linked_project() {
    model::Project project = valid_project();
    model::sync_linked(project);
    // The microphone clip is found by its source and given a fixed id, so that later tests can
    // look it up by name.
    for (auto& clip : project.audio_clips) {
        if (clip.source_id == "mic") clip.id = "mic-audio";
    }
    return project;
}

// Applies one operation the way a batch does: the handler of its row in the edit table,
// the linking step, validation.
Result<void> run(model::Project& project, std::string_view method, const json& params) {
    // A handler's error ends the run before linking and validation. Validation comes last because
    // it has to judge the project as linking leaves it; its error reaches the caller in the same
    // way as a handler's.
    if (auto r = engine::apply_edit(project, method, params); !r) return r;
    model::sync_linked(project);
    return project.validate(captions::raster::validate_text);
}

// The pointer leads into project.audio_clips, so it must not be used after an edit that adds or
// removes clips, or after the project is assigned anew. The tests look the clip up again after
// each run. An unknown id gives nullptr.
const model::AudioClip* find(const model::Project& project, const std::string& id) {
    for (const auto& clip : project.audio_clips) {
        if (clip.id == id) return &clip;
    }
    return nullptr;
}

}  // namespace

TEST(AudioApply, FailureSentences) {
    struct Case {
        const char* method;
        json params;
        std::string expected;
    };
    // Several rows break more than one rule and so fix the order of the checks. An unknown clipId
    // with a bad enabled value reports enabled first, and a missing key reads "required" where a
    // null one reads "must be a finite number". A range given as the array [1, 2] counts as having
    // no start, since it is not an object.
    const Case cases[] = {
        {"audio.mix", json::object(), "audio.mix is not an editable operation"},
        {"audio.add", json::object(), "sourceId required"},
        {"audio.add", {{"sourceId", 7}}, "sourceId required"},
        {"audio.add", {{"sourceId", "gone"}}, "Source gone does not exist"},
        {"audio.add", {{"sourceId", "voice"}}, "start required"},
        {"audio.add", {{"sourceId", "voice"}, {"start", nullptr}}, "start must be a finite number"},
        {"audio.add", {{"sourceId", "voice"}, {"start", "1"}}, "start must be a finite number"},
        {"audio.add", {{"sourceId", "voice"}, {"start", 0}, {"in", 0}}, "out required"},
        {"audio.add", {{"sourceId", "voice"}, {"start", 0}, {"in", 0}, {"out", 1}, {"speed", true}},
         "speed must be a finite number"},
        {"audio.add", {{"sourceId", "voice"}, {"start", 0}, {"in", 0}, {"out", 1}, {"speed", 20}},
         "Audio bounds, start, speed or volume are invalid"},
        {"audio.update", json::object(), "id required"},
        {"audio.update", {{"id", "nope"}}, "Audio clip does not exist"},
        {"audio.update", {{"id", "narration"}, {"volume", "loud"}}, "volume must be a finite number"},
        {"audio.delete", {{"id", 3}}, "id required"},
        {"audio.delete", {{"id", "nope"}}, "Audio clip does not exist"},
        {"audio.split", {{"id", "narration"}}, "at required"},
        {"audio.split", {{"id", "narration"}, {"at", nullptr}}, "at must be a finite number"},
        // narration: output 2..10 from source 0..8; the source point must be more than
        // 0.01 inside either end.
        {"audio.split", {{"id", "narration"}, {"at", 2.01}}, "Split must be inside the audio clip in OUTPUT seconds"},
        {"audio.split", {{"id", "narration"}, {"at", 9.995}}, "Split must be inside the audio clip in OUTPUT seconds"},
        {"audio.split", {{"id", "narration"}, {"at", 20}}, "Split must be inside the audio clip in OUTPUT seconds"},
        {"audio.detach", json::object(), "clipId required"},
        {"audio.detach", {{"clipId", "nope"}}, "This video clip has no linked audio"},
        {"timeline.audio", {{"enabled", true}}, "clipId required"},
        {"timeline.audio", {{"clipId", "nope"}, {"enabled", "true"}}, "enabled must be boolean"},
        {"timeline.audio", {{"clipId", "nope"}}, "enabled must be boolean"},
        {"timeline.audio", {{"clipId", "nope"}, {"enabled", false}}, "Clip does not exist"},
        {"audio.cut_ranges", json::object(), "audioIds must be an array"},
        {"audio.cut_ranges", {{"audioIds", {"narration", 1}}}, "audioIds must contain strings"},
        {"audio.cut_ranges", {{"audioIds", {"narration"}}, {"ranges", "all"}}, "ranges must be an array"},
        {"audio.cut_ranges", {{"audioIds", {"narration"}}, {"ranges", json::array({json::array({1, 2})})}},
         "start required"},
        {"audio.cut_ranges", {{"audioIds", {"narration"}}, {"ranges", {{{"start", 1}}}}}, "end required"},
        {"audio.cut_ranges", {{"audioIds", {"narration"}}, {"ranges", {{{"start", 1}, {"end", nullptr}}}}},
         "end must be a finite number"},
        {"audio.cut_ranges", {{"audioIds", {"narration"}}, {"ranges", json::array()}}, "Supply 1–10000 audio cut ranges"},
        {"audio.cut_ranges", {{"audioIds", {"nope"}}, {"ranges", {{{"start", 1}, {"end", 2}}}}},
         "Select existing audioIds from audioTimeline"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh project, so nothing an earlier operation did can change the error
        // of a later one.
        model::Project project = linked_project();
        const auto result = run(project, c.method, c.params);
        ASSERT_FALSE(result.has_value()) << c.method << " " << c.params.dump();
        EXPECT_EQ(result.error(), c.expected) << c.method << " " << c.params.dump();
    }
}

TEST(AudioApply, AddTakesDefaultsAndTheSourceName) {
    model::Project project = linked_project();
    // Name, speed and volume are left out on purpose: the name must come from the source, and the
    // other two must become 1.
    ASSERT_TRUE(run(project, "audio.add", {{"sourceId", "voice"}, {"start", 12}, {"in", 1}, {"out", 4}}).has_value());
    const auto& added = project.audio_clips.back();
    EXPECT_EQ(added.name, "voice name");
    EXPECT_EQ(added.speed, 1);
    EXPECT_EQ(added.volume, 1);
    EXPECT_EQ(added.start, 12);
    EXPECT_FALSE(added.linked_clip_id.has_value());
    // The id is generated, so only its length is checked; 36 characters is the length of a UUID
    // written with hyphens.
    EXPECT_EQ(added.id.size(), 36u);

    model::Project silent = linked_project();
    silent.sources[2].has_audio = false;
    // The start, in and out are missing too, yet the error is about the sound: the source is
    // checked before the numbers are read.
    EXPECT_EQ(run(silent, "audio.add", {{"sourceId", "voice"}}).error(), "Source has no audio");
}

TEST(AudioApply, UpdateUnlinksOnlyForTimingKeys) {
    model::Project project = linked_project();
    // Volume is not a timing key, so the clip stays linked to clip-1.
    ASSERT_TRUE(run(project, "audio.update", {{"id", "own"}, {"volume", 0.3}}).has_value());
    EXPECT_EQ(find(project, "own")->linked_clip_id, "clip-1");
    EXPECT_EQ(find(project, "own")->volume, 0.3);

    // The same start as before still takes the clip out of its video clip's control.
    ASSERT_TRUE(run(project, "audio.update", {{"id", "own"}, {"start", 0}}).has_value());
    EXPECT_FALSE(find(project, "own")->linked_clip_id.has_value());
    EXPECT_FALSE(find(project, "mic-audio")->linked_clip_id.has_value());
    // Freeing "own" also frees "mic-audio" and turns the video clip's sound off. If the flag
    // stayed on, the linking step in run would make new linked clips and the count would pass 3.
    EXPECT_FALSE(project.clips[0].audio);
    EXPECT_EQ(project.audio_clips.size(), 3u);  // nothing recreated
}

TEST(AudioApply, DeleteLeavesTheOtherLinkedAudioIndependent) {
    model::Project project = linked_project();
    ASSERT_TRUE(run(project, "audio.delete", {{"id", "own"}}).has_value());
    EXPECT_EQ(find(project, "own"), nullptr);
    ASSERT_NE(find(project, "mic-audio"), nullptr);
    EXPECT_FALSE(find(project, "mic-audio")->linked_clip_id.has_value());
    // With the flag still on, linking would bring back the audio just deleted. Off, it leaves two
    // of the three clips: narration and the freed microphone.
    EXPECT_FALSE(project.clips[0].audio);
    EXPECT_EQ(project.audio_clips.size(), 2u);
}

TEST(AudioApply, SplitGivesTwoUnlinkedPieces) {
    model::Project project = linked_project();
    // own: output 0..10, source 0..10. A source point of exactly in + 0.01 is refused,
    // a little more is accepted.
    EXPECT_FALSE(run(project, "audio.split", {{"id", "own"}, {"at", 0.01}}).has_value());
    ASSERT_TRUE(run(project, "audio.split", {{"id", "own"}, {"at", 0.0101}}).has_value());
    // The accepted split has changed the project, so the next one starts from a new copy.
    project = linked_project();
    ASSERT_TRUE(run(project, "audio.split", {{"id", "own"}, {"at", 4}}).has_value());
    // The first piece keeps the id, so it can be found by it; the second gets a new id and goes to
    // the end of the list, where back() finds it.
    const auto* first = find(project, "own");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->out, 4);
    EXPECT_FALSE(first->linked_clip_id.has_value());
    const auto& second = project.audio_clips.back();
    EXPECT_NE(second.id, "own");
    EXPECT_EQ(second.start, 4);
    EXPECT_EQ(second.in, 4);
    EXPECT_EQ(second.out, 10);
    EXPECT_FALSE(second.linked_clip_id.has_value());
    EXPECT_FALSE(project.clips[0].audio);

    // At speed 2 the split point maps to source in + (at - start) x speed.
    model::Project fast = linked_project();
    // Narration starts at output 2 with source 0..8, so at speed 2 it plays over output 2..6. A
    // split at 3 falls on source 0 + (3 - 2) x 2 = 2: the first piece ends there, and the second
    // begins there at output 3.
    ASSERT_TRUE(run(fast, "audio.update", {{"id", "narration"}, {"speed", 2}}).has_value());
    ASSERT_TRUE(run(fast, "audio.split", {{"id", "narration"}, {"at", 3}}).has_value());
    EXPECT_EQ(find(fast, "narration")->out, 2);
    EXPECT_EQ(fast.audio_clips.back().in, 2);
    EXPECT_EQ(fast.audio_clips.back().start, 3);
}

TEST(AudioApply, DetachAndSwitchingAClipsSound) {
    model::Project project = linked_project();
    ASSERT_TRUE(run(project, "audio.detach", {{"clipId", "clip-1"}}).has_value());
    EXPECT_FALSE(project.clips[0].audio);
    // Detaching keeps the clips and clears their links, for the microphone as well as the clip's
    // own sound.
    for (const auto& clip : project.audio_clips) EXPECT_FALSE(clip.linked_clip_id.has_value());

    // Switching the sound back on creates fresh linked audio beside the detached clips.
    ASSERT_TRUE(run(project, "timeline.audio", {{"clipId", "clip-1"}, {"enabled", true}}).has_value());
    // The three detached clips stay and two linked ones join them, one for the clip's own sound
    // and one for the microphone. The new ones come last, so the first of them has index 3.
    EXPECT_EQ(project.audio_clips.size(), 5u);
    EXPECT_EQ(project.audio_clips[3].linked_clip_id, "clip-1");
    EXPECT_EQ(project.audio_clips[3].volume, 1);

    // Switching it off removes the linked audio and nothing else.
    ASSERT_TRUE(run(project, "timeline.audio", {{"clipId", "clip-1"}, {"enabled", false}}).has_value());
    // The two linked clips go and the three detached ones stay, as they no longer carry the id of
    // clip-1.
    EXPECT_EQ(project.audio_clips.size(), 3u);
}

TEST(AudioApply, CutRangesThroughParameters) {
    model::Project project = linked_project();
    // Ranges are in output seconds. Narration begins at output 2, so 4..6 is source 2..4: the left
    // piece ends at source 2, and the right one starts from source 4, moved back from output 6 to
    // 4 to close the gap.
    const json params = {{"audioIds", {"narration"}}, {"ranges", {{{"start", 4}, {"end", 6}}}}};
    ASSERT_TRUE(run(project, "audio.cut_ranges", params).has_value());
    ASSERT_EQ(project.audio_clips.size(), 4u);
    // The clip that was cut now stands behind the two untouched ones, so its pieces have indices 2
    // and 3.
    EXPECT_EQ(project.audio_clips[2].id, "narration");
    EXPECT_EQ(project.audio_clips[2].out, 2);
    EXPECT_EQ(project.audio_clips[3].start, 4);
    EXPECT_EQ(project.audio_clips[3].in, 4);
}

TEST(AudioApply, NumberReader) {
    // Whole numbers are accepted as well as fractions.
    EXPECT_EQ(*audio::num(json{{"x", 3}}, "x"), 3);
    EXPECT_EQ(*audio::num(json{{"x", 2.5}}, "x"), 2.5);
    EXPECT_EQ(*audio::num(json::object(), "x", 7.0), 7);
    // A value that is not an object is treated like an object without the key, so the fallback
    // applies.
    EXPECT_EQ(*audio::num(json::array(), "x", 7.0), 7);
    EXPECT_EQ(audio::num(json::object(), "x").error(), "x required");
    // The fallback stands in for a missing key only. A key that is present but null is an error
    // even when a fallback is given.
    EXPECT_EQ(audio::num(json{{"x", nullptr}}, "x", 1.0).error(), "x must be a finite number");
}
