/*
 * Exercises model::sync_linked and model::inherit_linked, which keep audio clips in step with the
 * timeline clips named by their linked_clip_id. Each test starts from the valid project, edits
 * clips or sources directly, and then looks at project.audio_clips. Direct edits leave the linked
 * audio as it was, so a sync has to run before the new timing can be expected. Order in the list
 * matters too: a source's own sound is created before its microphone.
 */
#include <gtest/gtest.h>

#include <vector>

#include "model/linked_audio.h"
#include "model/valid_project.h"

using namespace quorvelle;
using quorvelle::testing::caption_font;
using quorvelle::testing::make_audio;
using quorvelle::testing::make_clip;
using quorvelle::testing::make_cue;
using quorvelle::testing::make_source;
using quorvelle::testing::valid_project;

namespace {

// The screen recording (sound + microphone) with clips and no audio clips yet.
model::Project recording_with_clips(std::vector<model::Clip> clips) {
    model::Project project = valid_project();
    // Clearing the valid project's audio means that whatever a test later finds was added by the
    // test or by the calls it makes.
    project.audio_clips.clear();
    project.clips = std::move(clips);
    return project;
}

// The pointers lead into project.audio_clips, so they dangle once that list grows or shrinks;
// collect them again after a sync. List order is kept, which lets callers tell own sound from
// microphone by index.
std::vector<const model::AudioClip*> linked_to(const model::Project& project, const std::string& clip_id) {
    std::vector<const model::AudioClip*> found;
    for (const auto& audio : project.audio_clips) {
        // An audio clip without a link holds an empty optional, which equals no string, so loose
        // audio is passed over.
        if (audio.linked_clip_id == clip_id) found.push_back(&audio);
    }
    return found;
}

}  // namespace

TEST(LinkedAudio, CreatesOwnSoundThenMicrophoneTimedLikeTheClip) {
    // In 1, out 4, speed 2: the clip lasts 1.5 s on the timeline, and its audio must carry the
    // same three values.
    auto second = make_clip("second", "screen", 1, 4, 2);
    second.gap_before = 2;
    model::Project project = recording_with_clips({make_clip("first", "screen", 0, 3), second});
    model::sync_linked(project);
    ASSERT_EQ(project.audio_clips.size(), 4u);
    const auto first_audio = linked_to(project, "first");
    ASSERT_EQ(first_audio.size(), 2u);
    EXPECT_EQ(first_audio[0]->source_id, "screen");
    EXPECT_EQ(first_audio[0]->name, "screen name");
    EXPECT_EQ(first_audio[1]->source_id, "mic");
    EXPECT_EQ(first_audio[1]->volume, 1);
    EXPECT_TRUE(first_audio[1]->captions.empty());
    EXPECT_EQ(first_audio[1]->id.size(), 36u);
    const auto second_audio = linked_to(project, "second");
    ASSERT_EQ(second_audio.size(), 2u);
    for (const auto* audio : second_audio) {
        EXPECT_EQ(audio->start, 5);  // 3 of the first clip + a gap of 2
        EXPECT_EQ(audio->in, 1);
        EXPECT_EQ(audio->out, 4);
        EXPECT_EQ(audio->speed, 2);
    }
    // The streamed error() is evaluated only when the expectation fails, which is also the only
    // time the result holds an error.
    EXPECT_TRUE(project.validate(caption_font).has_value()) << project.validate(caption_font).error();

    // A second sync changes nothing.
    const model::Project synced = project;
    model::sync_linked(project);
    EXPECT_EQ(project, synced);
}

TEST(LinkedAudio, NoSoundNoMicrophoneNoLinkedAudio) {
    model::Project project = recording_with_clips({make_clip("c", "screen", 0, 3)});
    // Own sound depends on has_audio and the microphone on the recording, so both go to leave
    // nothing to link.
    project.sources[0].has_audio = false;
    project.sources[0].recording.reset();
    model::sync_linked(project);
    EXPECT_TRUE(project.audio_clips.empty());
    // A clip whose source id matches no source yields no audio, and the sync still returns
    // normally.
    project.clips[0].source_id = "missing";
    model::sync_linked(project);
    EXPECT_TRUE(project.audio_clips.empty());
}

TEST(LinkedAudio, FollowsSpeedMovesAndKeepsItsOwnFields) {
    model::Project project = recording_with_clips({make_clip("a", "screen", 0, 4), make_clip("b", "screen", 4, 8)});
    model::sync_linked(project);
    for (auto& audio : project.audio_clips) {
        audio.volume = 0.4;
        // Putting the id in the name makes each name unique, so fields swapped between two audio
        // clips would be noticed.
        audio.name = "renamed " + audio.id;
        audio.captions = {make_cue("cue", 5, 6, "kept")};
    }
    const auto before = project.audio_clips;

    project.clips[0].speed = 2;  // the first clip now lasts 2 s, so the second starts at 2
    model::sync_linked(project);
    ASSERT_EQ(project.audio_clips.size(), before.size());
    // Comparing by index relies on the sync updating linked audio in place, with ids and positions
    // unchanged.
    for (std::size_t i = 0; i < before.size(); ++i) {
        const auto& audio = project.audio_clips[i];
        EXPECT_EQ(audio.id, before[i].id);
        EXPECT_EQ(audio.name, before[i].name);
        EXPECT_EQ(audio.volume, 0.4);
        EXPECT_EQ(audio.captions, before[i].captions);
        if (audio.linked_clip_id == "a") {
            EXPECT_EQ(audio.speed, 2);
        }
        if (audio.linked_clip_id == "b") {
            EXPECT_EQ(audio.start, 2);
        }
    }
}

TEST(LinkedAudio, RemovedWithTheClipOrItsSoundAndRecreatedFresh) {
    model::Project project = recording_with_clips({make_clip("a", "screen", 0, 4), make_clip("b", "screen", 4, 8)});
    // Added before the first sync and without a link, the narration sits at index 0 and must
    // outlast its linked neighbours.
    project.audio_clips.push_back(make_audio("narration", "voice", 0, 0, 5));
    model::sync_linked(project);
    for (auto& audio : project.audio_clips) audio.volume = 0.5;

    project.clips.erase(project.clips.begin());
    // After the erase, index 0 is clip b. One sync thus meets both reasons for removal: a's clip
    // is gone and b's sound is off, taking five audio clips down to one.
    project.clips[0].audio = false;
    model::sync_linked(project);
    ASSERT_EQ(project.audio_clips.size(), 1u);
    EXPECT_EQ(project.audio_clips[0].id, "narration");

    project.clips[0].audio = true;
    model::sync_linked(project);
    ASSERT_EQ(project.audio_clips.size(), 3u);
    // Volume 1 instead of 0.5 shows that the removed audio was not remembered. Start is 0 because
    // b is now the first clip.
    EXPECT_EQ(project.audio_clips[1].volume, 1);
    EXPECT_EQ(project.audio_clips[1].start, 0);
}

TEST(LinkedAudio, OnlyTheFirstOfTwoLinkedClipsOfOneSourceIsRetimed) {
    model::Project project = recording_with_clips({make_clip("a", "screen", 0, 4)});
    // With no microphone, the screen's own sound is the one link that clip a calls for.
    project.sources[0].recording.reset();
    auto first = make_audio("first", "screen", 9, 9, 10);
    first.linked_clip_id = "a";
    auto second = make_audio("second", "screen", 9, 9, 10);
    second.linked_clip_id = "a";
    project.audio_clips = {first, second};
    model::sync_linked(project);
    ASSERT_EQ(project.audio_clips.size(), 2u);
    EXPECT_EQ(project.audio_clips[0].start, 0);
    EXPECT_EQ(project.audio_clips[0].out, 4);
    // The surplus clip is neither removed nor retimed: it keeps start 9 while the first takes the
    // clip's 0 to 4.
    EXPECT_EQ(project.audio_clips[1].start, 9);
}

TEST(LinkedAudio, SplitHalvesInheritVolumeAndCaptions) {
    model::Project project = recording_with_clips({make_clip("a", "screen", 0, 8)});
    model::sync_linked(project);
    for (auto& audio : project.audio_clips) {
        audio.volume = 0.4;
        audio.captions = {make_cue("c", 1, 7, "words")};
    }
    // What timeline.split does to the clips, then hands to inherit_linked.
    auto right = make_clip("a2", "screen", 5, 8);
    project.clips[0].out = 5;
    project.clips.push_back(right);
    // Must run before the sync, which would otherwise create audio for a2 afresh, at volume 1 and
    // without captions.
    model::inherit_linked(project, "a", "a2");
    ASSERT_EQ(project.audio_clips.size(), 4u);
    model::sync_linked(project);
    // Still four: the sync finds the inherited pair already linked to a2 and only retimes it, to
    // start and in 5.
    ASSERT_EQ(project.audio_clips.size(), 4u);
    for (const auto* audio : linked_to(project, "a2")) {
        EXPECT_EQ(audio->volume, 0.4);
        EXPECT_EQ(audio->captions.size(), 1u);
        EXPECT_EQ(audio->start, 5);
        EXPECT_EQ(audio->in, 5);
        EXPECT_NE(audio->id, project.audio_clips[0].id);
    }
    for (const auto* audio : linked_to(project, "a")) EXPECT_EQ(audio->out, 5);
    EXPECT_TRUE(project.validate(caption_font).has_value()) << project.validate(caption_font).error();
}
