/*
 * Runs timeline commands through apply_edit on small in-memory projects and checks either the
 * exact sentence of a refusal or the clips, linked audio and zooms left behind. A project_with row
 * reads gap before, source in, source out and an optional speed; the rows become c0, c1 and so on.
 * Clips hold a gap rather than a start, so start times follow from adding up gaps and lengths from
 * the front. Edits change the project in place, so where a test makes several, the later ones
 * build on the earlier.
 */
#include "engine/timeline_edits.h"

#include <gtest/gtest.h>

#include "engine/edit.h"
#include "engine/placement.h"
#include "engine/fixture.h"

namespace quorvelle::engine {
namespace {

using nlohmann::json;
using testing::project_with;
using testing::zoom;

// Reads the ids in stored order, so comparing them shows whether an edit sorted the clips again
// and did not merely change their gaps.
std::vector<std::string> ids(const model::Project& project) {
    std::vector<std::string> out;
    for (const auto& clip : project.clips) out.push_back(clip.id);
    return out;
}

// Start times come from positioned_clips, since a clip holds just its gap: rows {2, 0, 4} and {0,
// 0, 4} give 2 and 6, the second starting where the first ends.
std::vector<double> positions(const model::Project& project) {
    std::vector<double> out;
    for (const auto& [position, clip] : positioned_clips(project)) out.push_back(position);
    return out;
}

// One failing call per row: the method, its params and the exact sentence.
struct FailureCase {
    const char* method;
    json params;
    const char* message;
};

TEST(TimelineEdits, FailWithTheirSentences) {
    // Several rows sit just past a limit. c1 begins at 4, yet a split at 4.004 is refused, so a
    // split needs some distance from the edge. A JSON 1.0 is a floating point value and is refused
    // as an index although it is whole. With three clips, a move to 3 is already outside, while an
    // insert fails at 4. The source ends at 100, and an out of 100.002 exceeds the slack of 0.001.
    const FailureCase cases[] = {
        {"timeline.split", {{"at", 1}}, "clipId must be text"},
        {"timeline.split", {{"clipId", "zz"}, {"at", 1}}, "Clip zz does not exist"},
        {"timeline.split", {{"clipId", "c1"}}, "at must be a finite number"},
        {"timeline.split", {{"clipId", "c1"}, {"at", 4.004}}, "Split must be inside the selected clip"},
        {"timeline.split", {{"clipId", "c1"}, {"at", 9}}, "Split must be inside the selected clip"},
        {"timeline.trim", {{"clipId", "c1"}, {"in", "1"}}, "in must be a finite number"},
        {"timeline.trim", {{"clipId", "c1"}, {"out", nullptr}}, "out must be a finite number"},
        {"timeline.trim", {{"clipId", "c1"}, {"in", 15}, {"out", 15}}, "Trim must keep a positive duration"},
        {"timeline.trim", {{"clipId", "c1"}, {"ripple", "no"}}, "ripple must be boolean"},
        // Before the recording's start, with ripple or without: no later check catches it in words.
        {"timeline.trim", {{"clipId", "c1"}, {"in", -1}}, trim_before_recording_sentence},
        {"timeline.trim", {{"clipId", "c2"}, {"in", -0.5}, {"ripple", false}}, trim_before_recording_sentence},
        {"timeline.move", {{"clipId", "c0"}, {"start", 1}, {"index", 1}}, "Supply either start or index, not both"},
        {"timeline.move", {{"clipId", "c0"}}, "index must be an integer"},
        {"timeline.move", {{"clipId", "c0"}, {"index", 1.0}}, "index must be an integer"},
        {"timeline.move", {{"clipId", "c0"}, {"index", -1}}, "index must be an integer"},
        {"timeline.move", {{"clipId", "c0"}, {"index", 3}}, "Move index is outside the timeline"},
        {"timeline.move", {{"clipId", "c0"}, {"start", nullptr}}, "start must be a finite number"},
        {"timeline.move", {{"clipId", "c0"}, {"start", -0.5}}, "Clip start must be nonnegative"},
        {"timeline.move", {{"clipId", "c2"}, {"start", 5}}, "Video clips cannot overlap"},
        {"timeline.speed", {{"clipId", "c0"}}, "speed must be a finite number"},
        {"timeline.speed", {{"clipId", "c0"}, {"speed", 0.09}}, "Speed must be between 0.1 and 16"},
        {"timeline.speed", {{"clipId", "c0"}, {"speed", 16.5}}, "Speed must be between 0.1 and 16"},
        {"timeline.insert", {{"in", 0}, {"out", 1}}, "sourceId must be text"},
        {"timeline.insert", {{"sourceId", "nope"}}, "Source does not exist in this project"},
        {"timeline.insert", {{"sourceId", "screen"}, {"audio", 1}}, "audio must be boolean"},
        {"timeline.insert", {{"sourceId", "screen"}, {"out", 1}}, "in must be a finite number"},
        {"timeline.insert", {{"sourceId", "screen"}, {"in", 0}}, "out must be a finite number"},
        {"timeline.insert", {{"sourceId", "screen"}, {"in", 0}, {"out", 1}, {"speed", "2"}}, "speed must be a finite number"},
        {"timeline.insert", {{"sourceId", "screen"}, {"in", 0}, {"out", 100.002}}, "Insert requires 0 <= in < out <= source duration and speed 0.1..16"},
        {"timeline.insert", {{"sourceId", "screen"}, {"in", 2}, {"out", 2}}, "Insert requires 0 <= in < out <= source duration and speed 0.1..16"},
        {"timeline.insert", {{"sourceId", "screen"}, {"in", 0}, {"out", 1}, {"speed", 17}}, "Insert requires 0 <= in < out <= source duration and speed 0.1..16"},
        {"timeline.insert", {{"sourceId", "screen"}, {"in", 0}, {"out", 1}, {"index", 4}}, "Insert index must be between 0 and the clip count"},
        {"timeline.insert", {{"sourceId", "screen"}, {"in", 0}, {"out", 1}, {"index", 1.0}}, "Insert index must be between 0 and the clip count"},
        {"timeline.delete", {{"clipIds", json::array()}}, "Select at least one clip"},
        {"timeline.delete", {{"clipIds", {"c0", "gone"}}}, "A selected clip no longer exists"},
        {"timeline.duplicate", {{"clipIds", {"gone"}}}, "A selected clip no longer exists"},
        {"timeline.duplicate", {{"clipIds", {"c0"}}, {"afterClipId", nullptr}}, "afterClipId must be text"},
        {"timeline.duplicate", {{"clipIds", {"c0"}}, {"afterClipId", "gone"}}, "afterClipId not found"},
    };
    for (const auto& c : cases) {
        // c0 at 0..4, c1 at 4..9 (source 10..20 at speed 2), c2 at 9..14.
        auto project = project_with({{0, 0, 4}, {0, 10, 20, 2}, {0, 0, 5}});
        EXPECT_EQ(apply_edit(project, c.method, c.params), Result<void>(fail(c.message)))
            << c.method << " " << c.params;
    }
}

TEST(TimelineSplit, SplitsAtTheOutputTimeMappedIntoTheSource) {
    auto project = project_with({{0, 0, 4}, {0, 10, 20, 2}});
    project.zooms = {zoom(3, 8)};
    // c1 covers 4..9, so 6 lies 2 s into it; at speed 2 that is 4 s of source, and the cut falls
    // at 10 + 4 = 14.
    ASSERT_TRUE(apply_edit(project, "timeline.split", {{"clipId", "c1"}, {"at", 6}}));
    ASSERT_EQ(project.clips.size(), 3u);
    EXPECT_EQ(project.clips[1].id, "c1");
    EXPECT_DOUBLE_EQ(project.clips[1].out, 14);
    EXPECT_DOUBLE_EQ(project.clips[2].in, 14);
    EXPECT_DOUBLE_EQ(project.clips[2].out, 20);
    EXPECT_DOUBLE_EQ(project.clips[2].gap_before, 0);
    EXPECT_NE(project.clips[2].id, "c1");
    EXPECT_DOUBLE_EQ(project.video_duration(), 9);
    EXPECT_DOUBLE_EQ(project.zooms[0].end, 8) << "splitting changes no zoom";
}

TEST(TimelineSplit, RightPieceGetsItsOwnLinkedAudio) {
    auto project = project_with({{0, 0, 10}});
    auto& linked = testing::add_narration(project, "a0", 0, 0, 10);
    // With the link in place, splitting c0 also adds a second audio clip, which must point at the
    // new right clip and take over the volume.
    linked.linked_clip_id = "c0";
    linked.volume = 0.4;
    ASSERT_TRUE(apply_edit(project, "timeline.split", {{"clipId", "c0"}, {"at", 4}}));
    ASSERT_EQ(project.audio_clips.size(), 2u);
    EXPECT_EQ(project.audio_clips[1].linked_clip_id, project.clips[1].id);
    EXPECT_EQ(project.audio_clips[1].volume, 0.4);
}

TEST(TimelineTrim, RippleMovesLaterClipsAndWarpsZooms) {
    auto project = project_with({{2, 0, 4}, {0, 0, 4}});
    project.zooms = {zoom(3, 8), zoom(6, 9)};
    // c0 shrinks from 2..6 to 2..4 and c1 follows it from 6 to 4. Zoom edges inside the trimmed
    // clip are scaled, not cut: 3 is 1 s into 4 s, so it lands 0.5 s into 2 s.
    ASSERT_TRUE(apply_edit(project, "timeline.trim", {{"clipId", "c0"}, {"out", 2}}));
    EXPECT_DOUBLE_EQ(project.clips[0].in, 0) << "only out was given";
    EXPECT_EQ(positions(project), (std::vector<double>{2, 4}));
    // 2..6 became 2..4: 3 maps to 2.5, 8 shifts to 6.
    EXPECT_DOUBLE_EQ(project.zooms[0].start, 2.5);
    EXPECT_DOUBLE_EQ(project.zooms[0].end, 6);
}

TEST(TimelineTrim, WithoutRippleKeepsEveryPictureInPlace) {
    auto project = project_with({{2, 0, 4}, {0, 0, 4}});
    // Cutting 1 s off the front moves the start from 2 to 3 while the end stays at 6, so the
    // remaining frames show at the times they did before. c0's gap takes up the second, and c1
    // needs no change.
    ASSERT_TRUE(apply_edit(project, "timeline.trim",
                           {{"clipId", "c0"}, {"in", 1}, {"ripple", false}}));
    EXPECT_EQ(positions(project), (std::vector<double>{3, 6}));
    EXPECT_DOUBLE_EQ(project.clips[1].gap_before, 0);

    // Back to in 0 while the clip before follows without a gap: it would overlap.
    auto tight = project_with({{0, 0, 4}, {0, 1, 4}});
    // At in 0 the clip needs 1 s more before its start at 4, which would put it at 3, inside the
    // first clip's 0..4.
    EXPECT_EQ(apply_edit(tight, "timeline.trim", {{"clipId", "c1"}, {"in", 0}, {"ripple", false}}),
              Result<void>(fail("Video clips cannot overlap")));
    // With no clip before it, the same trim would put the start at -1, which has its own sentence.
    auto front = project_with({{0, 1, 4}});
    EXPECT_EQ(apply_edit(front, "timeline.trim", {{"clipId", "c0"}, {"in", 0}, {"ripple", false}}),
              Result<void>(fail("Without ripple this trim would start the clip before 0 s; choose a later in point "
                                "or trim with ripple")));
}

TEST(TimelineMove, ByIndexAndByStart) {
    auto project = project_with({{0, 0, 2}, {0, 0, 2}, {0, 0, 2}});
    ASSERT_TRUE(apply_edit(project, "timeline.move", {{"clipId", "c0"}, {"index", 2}}));
    EXPECT_EQ(ids(project), (std::vector<std::string>{"c1", "c2", "c0"}));

    project.zooms = {zoom(1, 5.5)};
    // The clips before it end at 4, so a start of 10 is stored as a gap of 6.
    ASSERT_TRUE(apply_edit(project, "timeline.move", {{"clipId", "c0"}, {"start", 10}}));
    EXPECT_EQ(positions(project), (std::vector<double>{0, 2, 10}));
    EXPECT_DOUBLE_EQ(project.clips[2].gap_before, 6);

    // Moving the last clip back to the front re-sorts; the others keep their places.
    ASSERT_TRUE(apply_edit(project, "timeline.move", {{"clipId", "c1"}, {"start", 5}}));
    EXPECT_EQ(ids(project), (std::vector<std::string>{"c2", "c1", "c0"}));
    EXPECT_EQ(positions(project), (std::vector<double>{2, 5, 10}));
}

TEST(TimelineSpeed, BoundsAreInclusiveAndZoomsFollow) {
    for (double speed : {0.1, 16.0}) {
        auto project = project_with({{0, 0, 1}});
        EXPECT_TRUE(apply_edit(project, "timeline.speed", {{"clipId", "c0"}, {"speed", speed}}));
    }
    auto project = project_with({{0, 0, 10}, {0, 0, 10}});
    project.zooms = {zoom(5, 15), zoom(12, 14)};
    // c0 shrinks from 10 s to 5 s. A zoom edge inside it is halved, 5 to 2.5, and edges after its
    // old end move 5 s earlier, so 15 becomes 10 and 12..14 becomes 7..9.
    ASSERT_TRUE(apply_edit(project, "timeline.speed", {{"clipId", "c0"}, {"speed", 2}}));
    EXPECT_DOUBLE_EQ(project.video_duration(), 15);
    EXPECT_DOUBLE_EQ(project.zooms[0].start, 2.5) << "squeezed in proportion";
    EXPECT_DOUBLE_EQ(project.zooms[0].end, 10);
    EXPECT_DOUBLE_EQ(project.zooms[1].start, 7) << "later zooms move earlier";
    EXPECT_DOUBLE_EQ(project.zooms[1].end, 9);
}

TEST(TimelineInsert, PlacesTheClipAndOpensTheZooms) {
    auto project = project_with({{0, 0, 2}, {0, 0, 2}});
    project.zooms = {zoom(0, 2, "z0"), zoom(1, 3, "z1"), zoom(0, 1, "z2")};
    // The insertion point is the end of the first clip, 2 s, and the new clip is 100.0005 s long
    // at normal speed. Out is kept as given, not pulled back to the source's 100.
    ASSERT_TRUE(apply_edit(project, "timeline.insert",
                           {{"sourceId", "screen"}, {"in", 0}, {"out", 100.0005}, {"index", 1}}));
    ASSERT_EQ(project.clips.size(), 3u);
    const auto& clip = project.clips[1];
    EXPECT_DOUBLE_EQ(clip.out, 100.0005) << "within 0.001 s of the source end";
    EXPECT_EQ(clip.name, "Screen");
    EXPECT_EQ(clip.webcam, model::WebcamStyle{});
    EXPECT_TRUE(clip.audio);
    EXPECT_DOUBLE_EQ(project.zooms[0].start, 0) << "ends at the insertion point: unchanged";
    EXPECT_DOUBLE_EQ(project.zooms[0].end, 2);
    EXPECT_DOUBLE_EQ(project.zooms[1].end, 3 + 100.0005) << "across it: grows";
    EXPECT_DOUBLE_EQ(project.zooms[2].end, 1);

    auto front = project_with({{0, 0, 2}});
    front.zooms = {zoom(0, 2)};
    // 4 s at speed 2 take 2 s. A zoom that starts exactly at the insertion point moves whole from
    // 0 to 2, where one that ends at the point stays put.
    ASSERT_TRUE(apply_edit(front, "timeline.insert",
                           {{"sourceId", "screen"}, {"in", 0}, {"out", 4}, {"speed", 2},
                            {"audio", false}, {"index", 0}}));
    EXPECT_DOUBLE_EQ(front.zooms[0].start, 2) << "at or after the point: moves";
    EXPECT_FALSE(front.clips[0].audio);

    auto append = project_with({{0, 0, 2}});
    ASSERT_TRUE(apply_edit(append, "timeline.insert",
                           {{"sourceId", "screen"}, {"in", 0}, {"out", 1}, {"index", 1}}));
    EXPECT_EQ(append.clips[0].id, "c0");
}

TEST(TimelineDelete, RemovesSpansAndKeepsTheGapBefore) {
    auto project = project_with({{0, 0, 2}, {3, 0, 2}, {0, 0, 2}, {1, 0, 2}});
    project.zooms = {zoom(6, 7), zoom(9, 10)};
    // The spans are c0 0..2, c1 5..7, c2 7..9 and c3 10..12. Removing c1 and c2 takes out 4 s but
    // leaves their gaps, so c3 starts at 2 + 3 + 1 = 6. c1 is listed twice and still counts once.
    ASSERT_TRUE(apply_edit(project, "timeline.delete", {{"clipIds", {"c2", "c1", "c1"}}}));
    EXPECT_EQ(ids(project), (std::vector<std::string>{"c0", "c3"}));
    EXPECT_EQ(positions(project), (std::vector<double>{0, 6}));
    ASSERT_EQ(project.zooms.size(), 1u) << "a zoom inside a deleted span collapses";
    EXPECT_DOUBLE_EQ(project.zooms[0].start, 5);
}

TEST(TimelineDuplicate, InsertsCopiesAfterTheAnchor) {
    auto project = project_with({{0, 0, 2}, {1, 0, 2}, {2, 0, 2}});
    // The ids come in the order c2, c0, but the copies follow timeline order, as their gaps of 0
    // and 2 show. With no anchor given, they go after c2.
    ASSERT_TRUE(apply_edit(project, "timeline.duplicate", {{"clipIds", {"c2", "c0"}}}));
    auto after = ids(project);
    ASSERT_EQ(after.size(), 5u);
    EXPECT_EQ((std::vector<std::string>(after.begin(), after.begin() + 3)),
              (std::vector<std::string>{"c0", "c1", "c2"}));
    EXPECT_DOUBLE_EQ(project.clips[3].gap_before, 0) << "copy of c0 keeps its gap";
    EXPECT_DOUBLE_EQ(project.clips[4].gap_before, 2) << "copy of c2 keeps its gap";

    auto anchored = project_with({{0, 0, 2}, {1, 0, 2}, {2, 0, 2}});
    // One zoom starts at the insertion point 2 and moves by the full 6 s; the other spans it, so
    // its start holds and its end grows from 2.5 to 8.5.
    anchored.zooms = {zoom(2, 3), zoom(1, 2.5)};
    ASSERT_TRUE(apply_edit(anchored, "timeline.duplicate",
                           {{"clipIds", {"c0", "c2"}}, {"afterClipId", "c0"}}));
    auto order = ids(anchored);
    EXPECT_EQ(order[0], "c0");
    EXPECT_EQ(order[3], "c1");
    EXPECT_EQ(order[4], "c2");
    // The copies take 0+2 + 2+2 = 6 s at the end of c0 (2 s).
    EXPECT_DOUBLE_EQ(anchored.zooms[0].start, 8);
    EXPECT_DOUBLE_EQ(anchored.zooms[1].start, 1);
    EXPECT_DOUBLE_EQ(anchored.zooms[1].end, 8.5);
}

}  // namespace
}  // namespace quorvelle::engine
