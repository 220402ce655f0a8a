/*
 * Tests cutting stretches of output time out of audio clips and closing the gaps. ripple_cut takes
 * one range out of the unlinked audio, while cut_ranges first checks a list of ids and ranges,
 * then cuts the chosen clips and leaves the others in place. Each piece of a split clip carries a
 * copy of the captions, so repeated cuts multiply them; the last test checks the limit that stops
 * this. A refused cut_ranges call must leave the project as it was.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio/ripple_cut.h"
#include "model/valid_project.h"

using namespace quorvelle;
using quorvelle::testing::make_audio;
using quorvelle::testing::make_clip;
using quorvelle::testing::make_cue;

namespace {

// One sentence answers for empty, reversed, negative, overlapping, non-finite and too late ranges,
// so the labels in the table tell the cases apart.
const std::string bad_ranges =
    "Audio cut ranges must be nonoverlapping start < end intervals within the output timeline";

// A project whose only audio clip is unlinked narration at output 0..10 (source 0..10).
model::Project narration_project(double speed = 1) {
    // The source length grows with the speed, so the clip fills output 0..10 at any speed: at
    // speed 2 it uses source 0..20.
    model::Project project = model::Project::make_default();
    project.audio_clips.push_back(make_audio("n", "voice", 0, 0, 10 * speed, speed));
    return project;
}

// What one clip should be after a cut: start is in output seconds, in and out are in source
// seconds. Ids of new pieces are generated, so new_id says only whether the id differs from the
// original.
struct Piece {
    bool new_id;
    double start, in, out;
};

void expect_pieces(const model::Project& project, const std::string& original_id,
                   const std::vector<Piece>& pieces, const char* label) {
    // The loop below indexes both lists, so their sizes must agree first. A failed ASSERT here
    // leaves this helper only; the calling test goes on with its next case.
    ASSERT_EQ(project.audio_clips.size(), pieces.size()) << label;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const auto& clip = project.audio_clips[i];
        EXPECT_EQ(clip.id != original_id, pieces[i].new_id) << label << " piece " << i;
        EXPECT_NEAR(clip.start, pieces[i].start, 1e-9) << label << " piece " << i;
        EXPECT_NEAR(clip.in, pieces[i].in, 1e-9) << label << " piece " << i;
        EXPECT_NEAR(clip.out, pieces[i].out, 1e-9) << label << " piece " << i;
    }
}

}  // namespace

TEST(RippleCut, PiecesOfOneClip) {
    struct Case {
        const char* label;
        double speed, a, b;
        std::vector<Piece> pieces;
    };
    // A remaining piece must be longer than 0.01 s, so 0.005 and exactly 0.01 are both dropped.
    // The left piece keeps the id; if it is gone, the right one does. At speed 2, cutting output
    // 1..2 ends the left piece at source 1 x 2 = 2 and starts the right one at 2 x 2 = 4, placed
    // at output 1.
    const Case cases[] = {
        {"middle", 1, 4, 6, {{false, 0, 0, 4}, {true, 4, 6, 10}}},
        {"from the start", 1, 0, 4, {{false, 0, 4, 10}}},
        {"right piece of 0.005 s dropped", 1, 4, 9.995, {{false, 0, 0, 4}}},
        {"left piece of 0.01 s dropped", 1, 0.01, 5, {{false, 0.01, 5, 10}}},
        {"whole clip inside", 1, 0, 10, {}},
        {"range past the end", 1, 8, 12, {{false, 0, 0, 8}}},
        {"ends at the range start", 1, 10, 12, {{false, 0, 0, 10}}},
        {"speed 2", 2, 1, 2, {{false, 0, 0, 2}, {true, 1, 4, 20}}},
    };
    for (const auto& c : cases) {
        model::Project project = narration_project(c.speed);
        project.audio_clips[0].captions = {make_cue("cue", 1, 2, "kept")};
        audio::ripple_cut(project, c.a, c.b);
        expect_pieces(project, "n", c.pieces, c.label);
        // Both pieces of a split hold the cue, even the one whose time does not cover it.
        for (const auto& piece : project.audio_clips) EXPECT_EQ(piece.captions.size(), 1u) << c.label;
    }
}

TEST(RippleCut, MovesLaterClipsAndLeavesLinkedAudio) {
    model::Project project = model::Project::make_default();
    auto linked = make_audio("linked", "screen", 8, 0, 4);
    linked.linked_clip_id = "clip";
    project.audio_clips = {make_audio("before", "voice", 0, 0, 2), linked, make_audio("at-end", "voice", 6, 0, 1),
                           make_audio("later", "voice", 7.5, 0, 1)};
    // The cut is 3 s long, so unlinked clips from output 6 on move back by 3: 6 becomes 3 and 7.5
    // becomes 4.5. The linked clip at 8 stays.
    audio::ripple_cut(project, 3, 6);
    EXPECT_EQ(project.audio_clips[0].start, 0);
    EXPECT_EQ(project.audio_clips[1].start, 8);
    EXPECT_EQ(project.audio_clips[2].start, 3);  // started exactly at the range end
    EXPECT_EQ(project.audio_clips[3].start, 4.5);
}

TEST(CutRanges, Refusals) {
    struct Case {
        const char* label;
        std::vector<std::string> ids;
        std::vector<audio::Range> ranges;
        std::string expected;
    };
    // The order of the checks shows in the rows that break two rules: ids come before ranges, and
    // the 10001 equal ranges are refused for their number, not for overlapping. The 1001 ids are
    // all the valid "n", so repeats count towards that limit.
    const std::vector<Case> cases = {
        {"no ids", {}, {{1, 2}}, "Select existing audioIds from audioTimeline"},
        {"unknown id", {"n", "x"}, {{1, 2}}, "Select existing audioIds from audioTimeline"},
        {"1001 ids", std::vector<std::string>(1001, "n"), {{1, 2}}, "Select existing audioIds from audioTimeline"},
        {"ids before ranges", {"x"}, {}, "Select existing audioIds from audioTimeline"},
        {"no ranges", {"n"}, {}, "Supply 1–10000 audio cut ranges"},
        {"10001 ranges", {"n"}, std::vector<audio::Range>(10001, {1, 2}), "Supply 1–10000 audio cut ranges"},
        {"empty range", {"n"}, {{2, 2}}, bad_ranges},
        {"reversed range", {"n"}, {{3, 2}}, bad_ranges},
        {"negative start", {"n"}, {{-0.5, 2}}, bad_ranges},
        {"overlapping", {"n"}, {{1, 2.5}, {2, 3}}, bad_ranges},
        {"end 0.002 past the timeline", {"n"}, {{9, 10.002}}, bad_ranges},
        {"not finite", {"n"}, {{1, INFINITY}}, bad_ranges},
    };
    for (const auto& c : cases) {
        model::Project project = narration_project();
        // The copy is compared after the refusal, to show that no part of the edit was applied.
        const model::Project before = project;
        const auto result = audio::cut_ranges(project, c.ids, c.ranges);
        ASSERT_FALSE(result.has_value()) << c.label;
        EXPECT_EQ(result.error(), c.expected) << c.label;
        EXPECT_EQ(project, before) << c.label;
    }
    model::Project empty = model::Project::make_default();
    EXPECT_EQ(audio::cut_ranges(empty, {"n"}, {{1, 2}}).error(), "Select existing audioIds from audioTimeline");
}

TEST(CutRanges, AppliesSortedRangesToTheChosenClipsOnly) {
    model::Project project = narration_project();
    project.audio_clips.push_back(make_audio("other", "voice", 3, 0, 5));
    // Given out of order, touching each other, the last one ending 0.0005 past the timeline.
    ASSERT_TRUE(audio::cut_ranges(project, {"n", "n"}, {{4, 5}, {1, 2}, {2, 3}, {9.5, 10.0005}}).has_value());
    ASSERT_EQ(project.audio_clips.size(), 4u);
    EXPECT_EQ(project.audio_clips[0].id, "other");
    EXPECT_EQ(project.audio_clips[0].start, 3);  // not chosen: stays where it was
    // The narration keeps 0..1, 3..4 and 5..9.5 of its source, back to back.
    const std::vector<Piece> pieces = {{false, 0, 0, 1}, {true, 1, 3, 4}, {true, 2, 5, 9.5}};
    ASSERT_EQ(project.audio_clips.size() - 1, pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // Index 0 is the clip that was not chosen, so the pieces start at 1.
        const auto& clip = project.audio_clips[i + 1];
        EXPECT_EQ(clip.id != "n", pieces[i].new_id) << i;
        EXPECT_NEAR(clip.start, pieces[i].start, 1e-9) << i;
        EXPECT_NEAR(clip.in, pieces[i].in, 1e-9) << i;
        EXPECT_NEAR(clip.out, pieces[i].out, 1e-9) << i;
    }
}

TEST(CutRanges, TheClipIdDoesNotSurviveWhenItsFirstPartGoes) {
    model::Project project = narration_project();
    // The result is that of cutting the later range first: 5..6 leaves "n" with source 0..5 and a
    // new piece with 6..10, then 0..5 removes "n" whole and moves the new piece to output 0.
    ASSERT_TRUE(audio::cut_ranges(project, {"n"}, {{0, 5}, {5, 6}}).has_value());
    ASSERT_EQ(project.audio_clips.size(), 1u);
    EXPECT_NE(project.audio_clips[0].id, "n");
    EXPECT_EQ(project.audio_clips[0].in, 6);
    EXPECT_EQ(project.audio_clips[0].start, 0);
}

TEST(CutRanges, CuttingLinkedAudioDetachesTheClipsSoundButCutsOnlyTheChosen) {
    model::Project project = quorvelle::testing::valid_project();
    auto mic = make_audio("mic-audio", "mic", 0, 0, 10);
    mic.linked_clip_id = "clip-1";
    project.audio_clips.push_back(mic);
    ASSERT_TRUE(audio::cut_ranges(project, {"own"}, {{2, 3}}).has_value());
    // Cutting one linked clip frees all audio of that video clip, the microphone included, and
    // turns its sound flag off.
    EXPECT_FALSE(project.clips[0].audio);
    for (const auto& clip : project.audio_clips) EXPECT_FALSE(clip.linked_clip_id.has_value()) << clip.id;
    // narration and the microphone stay in front, uncut; the two pieces of "own" follow.
    ASSERT_EQ(project.audio_clips.size(), 4u);
    EXPECT_EQ(project.audio_clips[0].id, "narration");
    EXPECT_EQ(project.audio_clips[1].id, "mic-audio");
    EXPECT_EQ(project.audio_clips[1].out, 10);
    EXPECT_EQ(project.audio_clips[2].id, "own");
    EXPECT_EQ(project.audio_clips[2].out, 2);
    EXPECT_EQ(project.audio_clips[3].in, 3);
}

TEST(CutRanges, StopsOnceCopiedCaptionsPassTheProjectLimit) {
    model::Project project = narration_project();
    // A 100-second clip has room for the ten ranges 1..2, 11..12 up to 91..92. Each lies inside
    // the clip and would add a piece, so the full cut would end with 11 x 4000 = 44000 cues.
    project.audio_clips[0].out = 100;
    project.audio_clips[0].captions.assign(4000, make_cue("c", 0, 1, "x"));
    std::vector<audio::Range> ranges;
    for (int i = 0; i < 10; ++i) ranges.push_back({i * 10.0 + 1, i * 10.0 + 2});
    const model::Project before = project;
    const auto result = audio::cut_ranges(project, {"n"}, ranges);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Too many captions");
    // The caption limit, like the refusals above, must not leave a half-cut project behind.
    EXPECT_EQ(project, before);

    model::Project small = narration_project();
    small.audio_clips[0].captions.assign(4000, make_cue("c", 0, 1, "x"));
    // The first cut gives two pieces and 8000 cues, which is still allowed.
    EXPECT_TRUE(audio::ripple_cut_within_caption_limit(small, 4, 5).has_value());
    for (int i = 0; i < 4; ++i) {
        // Each of these 0.05 s cuts falls inside a piece and adds one more, so the cues would go
        // from 8000 to 12000, 16000, 20000 and 24000. The test passes at the first refusal, so it
        // does not fix the exact limit, only that it lies below 24000.
        auto r = audio::ripple_cut_within_caption_limit(small, 0.5 + i * 0.1, 0.55 + i * 0.1);
        if (!r) {
            EXPECT_EQ(r.error(), "Too many captions");
            return;
        }
    }
    // Reached only when all four cuts in the loop were accepted.
    ADD_FAILURE() << "six pieces of 4000 cues passed the limit";
}
