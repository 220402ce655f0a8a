/*
 * Checks how clips, zooms and linked audio move when the OUTPUT timeline is rearranged or cut. A
 * clip carries the gap before it, so the placement tests read absolute positions with
 * positioned_clips, change a number and hand the list to set_positions, which sorts it and derives
 * the gaps again. Cuts are tested both by calling cut directly and through apply_edit with JSON
 * parameters, where a whole list of ranges is checked before the first is cut. These calls edit
 * the project in place, so the table tests build a new one for each case. Clip shapes read as gap,
 * source in, source out and, where given, speed.
 */
#include "engine/placement.h"

#include <gtest/gtest.h>

#include "engine/edit.h"
#include "engine/fixture.h"

namespace quorvelle::engine {
namespace {

using nlohmann::json;
using testing::project_with;
using testing::zoom;

// Equality is exact, with no tolerance, so it suits only results that come out unrounded, like the
// whole seconds expected below.
struct Span {
    double start, end;
    bool operator==(const Span&) const = default;
};
// gtest finds this by argument-dependent lookup, so it must stay in Span's namespace; without it a
// failed comparison would print raw bytes instead of times.
std::ostream& operator<<(std::ostream& out, const Span& s) {
    return out << s.start << ".." << s.end;
}

// Keeps the order of project.zooms, so comparing the result also checks that an edit did not
// reorder the zooms.
std::vector<Span> zoom_spans(const model::Project& project) {
    std::vector<Span> spans;
    for (const auto& z : project.zooms) spans.push_back({z.start, z.end});
    return spans;
}

TEST(SetPositions, DerivesGapsAndRefusesOverlapBeyondTheTolerance) {
    struct Case {
        double second_position;
        Result<void> expected;
        double gap;
    };
    // The first clip ends at 5. A start of 4.9999995 overlaps it by half a microsecond and is
    // taken as touching, gap 0; 4.99 overlaps by 10 ms and is refused; 7 leaves a gap of 2. An
    // empty Result<void> means success.
    const Case cases[] = {
        {4.9999995, {}, 0},
        {7, {}, 2},
        {4.99, fail("Video clips cannot overlap"), 0},
        {-0.5, fail("Clip start must be finite and nonnegative"), 0},
        {std::nan(""), fail("Clip start must be finite and nonnegative"), 0},
    };
    for (const auto& c : cases) {
        auto project = project_with({{0, 0, 5}, {0, 0, 5}});
        Placement placement = positioned_clips(project);
        placement[1].first = c.second_position;
        auto result = set_positions(project, placement);
        EXPECT_EQ(result, c.expected) << c.second_position;
        if (result) { EXPECT_DOUBLE_EQ(project.clips[1].gap_before, c.gap); }
        // The gap was 0 before the call, so a refused position must not have been written, even in
        // part.
        if (!result) { EXPECT_EQ(project.clips[1].gap_before, 0) << "clips untouched on failure"; }
    }
}

TEST(SetPositions, AGapBelowTheTimelinesResolutionIsNoGap) {
    struct Case {
        double position;
        double gap;
    };
    // The threshold is one microsecond and is itself kept: 0.00000099 becomes 0, while 0.000001
    // stays. The smallest positive double, 5e-324, must vanish as well.
    const Case cases[] = {
        {5e-324, 0}, {1e-7, 0}, {2.8e-14, 0}, {0.00000099, 0}, {0.000001, 0.000001}, {0.5, 0.5},
    };
    for (const auto& c : cases) {
        auto project = project_with({{0, 0, 5}, {0, 0, 5}});
        Placement placement = positioned_clips(project);
        placement[0].first = c.position;
        // The second clip moves along with the first, so they still touch and only the first may
        // gain a gap, even where adding 5 rounds the sum.
        placement[1].first = c.position + 5;
        ASSERT_TRUE(set_positions(project, placement)) << c.position;
        EXPECT_EQ(project.clips[0].gap_before, c.gap) << c.position;
        EXPECT_EQ(project.clips[1].gap_before, 0) << c.position;
    }
}

TEST(Cut, LeavesNoRemainderOfAGapBetweenClipsThatTouched) {
    // At speed 3 the pieces' lengths and the later clip's shifted position are rounded
    // apart by a few 1e-16 s: the clips touched before the cut and still do.
    int cuts = 0;
    // A clip of 10 source seconds at speed 3 lasts about 3.333 s. With b below 3.3 the cuts stay
    // inside the first clip and leave a tail of more than 0.03 s, so the second clip always has a
    // piece to touch.
    for (double a = 0.05; a < 3.2; a += 0.137) {
        for (double b = a + 0.02; b < 3.3; b += 0.291) {
            auto project = project_with({{0, 0, 10, 3}, {0, 0, 10, 3}});
            ASSERT_TRUE(cut(project, a, b)) << a << ".." << b;
            for (const auto& clip : project.clips) EXPECT_EQ(clip.gap_before, 0) << a << ".." << b << " " << clip.id;
            ++cuts;
        }
    }
    // Guards the loops themselves: with bounds or steps that gave no iterations, the checks inside
    // would pass without running.
    EXPECT_GT(cuts, 100);
}

TEST(SetPositions, SortsStablyByPosition) {
    auto project = project_with({{0, 0, 2}, {0, 0, 2}, {0, 0, 2}});
    Placement placement = positioned_clips(project);
    placement[0].first = 10;  // c0 moves behind the others
    ASSERT_TRUE(set_positions(project, placement));
    ASSERT_EQ(project.clips.size(), 3u);
    EXPECT_EQ(project.clips[0].id, "c1");
    EXPECT_EQ(project.clips[1].id, "c2");
    EXPECT_EQ(project.clips[2].id, "c0");
    // The clips started at 0, 2 and 4. With c0 gone from the front, c1 still starts at 2 and so
    // gains a gap of 2; c2 ends at 6, so c0 at 10 gets a gap of 4.
    EXPECT_DOUBLE_EQ(project.clips[0].gap_before, 2);
    EXPECT_DOUBLE_EQ(project.clips[2].gap_before, 4);
}

TEST(WarpZooms, ScalesInsideShiftsAfterAndClamps) {
    auto project = project_with({{0, 0, 30}});
    project.zooms = {zoom(12, 16), zoom(4, 9), zoom(15, 20), zoom(27, 30)};
    // The stretch 10..14 shrinks to 10..12. Times inside it are halved from 10, so 12 becomes 11;
    // times after it move back by 2, so 16 becomes 14. The zoom 4..9 lies before it and stays.
    warp_zooms(project, 10, 4, 2);
    // The timeline is still 30 s long, so the last zoom only shifts.
    EXPECT_EQ(zoom_spans(project),
              (std::vector<Span>{{11, 14}, {4, 9}, {13, 18}, {25, 28}}));

    // Clamped to the 30 s timeline, this zoom would keep only 29.97..30, which is 0.03 s.
    project.zooms = {zoom(29.97, 31)};
    clamp_zooms(project);
    EXPECT_TRUE(project.zooms.empty()) << "a zoom clamped under 0.05 s is dropped";
}

struct CutCase {
    const char* name;
    // An initializer_list does not own its elements. They live as long as the braced array `cases`
    // that creates them, so a CutCase copied out to outlive that array would dangle.
    std::initializer_list<testing::ClipShape> clips;
    double a, b;
    std::vector<std::array<double, 3>> expected;  // gapBefore, in, out of each clip
    std::vector<bool> keeps_id;                   // whether each piece has its clip's id
};

TEST(Cut, SplitsShortensAndDropsClips) {
    // The range is in output time and the expected in and out are in source time: at speed 2,
    // cutting 1..2 removes source 2..4. A remainder of 0.005 s is dropped, not kept as a clip.
    // Gaps are cut like clips: with clips at 0..10 and 12..17, cutting 9..11 takes one second of
    // the first clip and one of the gap, leaving a gap of 1.
    const CutCase cases[] = {
        {"middle", {{0, 0, 10}}, 2, 5, {{0, 0, 2}, {0, 5, 10}}, {true, false}},
        {"speed 2", {{0, 0, 10, 2}}, 1, 2, {{0, 0, 2}, {0, 4, 10}}, {true, false}},
        {"head", {{0, 0, 10}}, 0, 3, {{0, 3, 10}}, {true}},
        {"tail too short to keep", {{0, 0, 10}}, 2, 9.995, {{0, 0, 2}}, {true}},
        {"whole clip", {{0, 0, 10}}, 0.005, 9.995, {}, {}},
        {"across a gap", {{0, 0, 10}, {2, 0, 5}}, 9, 11, {{0, 0, 9}, {1, 0, 5}},
         {true, true}},
        {"several clips and gaps", {{1, 0, 4}, {2, 0, 4}, {0, 0, 4}}, 2, 8,
         {{1, 0, 1}, {0, 1, 4}, {0, 0, 4}}, {true, true, true}},
    };
    for (const auto& c : cases) {
        auto project = project_with(c.clips);
        // Copied before the cut, since the ids are compared with those from before the edit.
        auto original = project.clips;
        ASSERT_TRUE(cut(project, c.a, c.b)) << c.name;
        ASSERT_EQ(project.clips.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            const auto& clip = project.clips[i];
            EXPECT_NEAR(clip.gap_before, c.expected[i][0], 1e-9) << c.name << " #" << i;
            EXPECT_NEAR(clip.in, c.expected[i][1], 1e-9) << c.name << " #" << i;
            EXPECT_NEAR(clip.out, c.expected[i][2], 1e-9) << c.name << " #" << i;
            bool has_old_id = false;
            // Looks through all the old ids, not just the one at the same index, because a cut can
            // drop or add clips and shift the indexes.
            for (const auto& o : original) has_old_id |= o.id == clip.id;
            EXPECT_EQ(has_old_id, c.keeps_id[i]) << c.name << " #" << i;
        }
    }
}

TEST(Cut, MovesZoomsWithTheTimeline) {
    auto project = project_with({{0, 0, 10}});
    // Cutting 2..5 removes 3 s. The first zoom spans the cut and shrinks to 1..3, the second lies
    // wholly inside and disappears, and the third moves from 6..8 to 3..5.
    project.zooms = {zoom(1, 6), zoom(3, 4), zoom(6, 8)};
    ASSERT_TRUE(cut(project, 2, 5));
    EXPECT_EQ(zoom_spans(project), (std::vector<Span>{{1, 3}, {3, 5}}));
}

TEST(Cut, SplitClipGivesTheRightPieceItsOwnLinkedAudio) {
    auto project = project_with({{0, 0, 10}});
    // The returned reference changes the clip held by the project. It is used only before the cut,
    // which adds another audio clip.
    auto& linked = testing::add_narration(project, "a0", 0, 0, 10);
    linked.linked_clip_id = "c0";
    linked.volume = 0.4;
    ASSERT_TRUE(cut(project, 2, 5));
    ASSERT_EQ(project.audio_clips.size(), 2u);
    // The right piece has a new id, so its audio must link to that id and not to c0, while
    // settings such as the volume carry over.
    EXPECT_EQ(project.audio_clips[1].linked_clip_id, project.clips[1].id);
    EXPECT_NE(project.audio_clips[1].id, "a0");
    EXPECT_EQ(project.audio_clips[1].volume, 0.4);
}

TEST(Cut, RefusesRangesWithTheirNumbers) {
    struct Case {
        double a, b;
        Result<void> expected;
    };
    // The order of start and end is checked before the bounds, so 1e300..5 is reported as
    // reversed. The end may pass the timeline by up to 0.001 s, so 10.001 is accepted and 10.0011
    // is not; the start has no such allowance, and -0.0004 is refused.
    const Case cases[] = {
        {5, 3, fail("Cut range 5..3 must have start < end in OUTPUT seconds. No edit applied.")},
        {2, 2, fail("Cut range 2..2 must have start < end in OUTPUT seconds. No edit applied.")},
        {-1, 2, fail("Cut range -1..2 is outside the current OUTPUT timeline 0..10. No edit applied.")},
        {9, 10.002,
         fail("Cut range 9..10.002 is outside the current OUTPUT timeline 0..10. No edit applied.")},
        {9, 10.0005, {}},
        {9, 10.001, {}},
        // The time that failed shows the digits that put it past its bound.
        {-0.0004, 1, fail("Cut range -0.0004..1 is outside the current OUTPUT timeline 0..10. No edit applied.")},
        {1, 10.0011, fail("Cut range 1..10.0011 is outside the current OUTPUT timeline 0..10. No edit applied.")},
        {-1e-9, 10.00100001,
         fail("Cut range -0.000000001..10.00100001 is outside the current OUTPUT timeline 0..10. No edit applied.")},
        {1.0004, 1.0002, fail("Cut range 1..1 must have start < end in OUTPUT seconds. No edit applied.")},
        // Times past any timeline are written short, not in 301 digits.
        {0, 1e300, fail("Cut range 0..1e+300 is outside the current OUTPUT timeline 0..10. No edit applied.")},
        {-1e300, 1, fail("Cut range -1e+300..1 is outside the current OUTPUT timeline 0..10. No edit applied.")},
        {1e300, 5, fail("Cut range 1e+300..5 must have start < end in OUTPUT seconds. No edit applied.")},
    };
    for (const auto& c : cases) {
        auto project = project_with({{0, 0, 10}});
        EXPECT_EQ(cut(project, c.a, c.b), c.expected) << c.a << ".." << c.b;
    }
}

// Keeps the ranges in the order given, unsorted and unchecked, so that tests can pass lists that
// are out of order or overlap. Starting from json::array() makes an empty list an empty array, not
// null.
json ranges(std::initializer_list<std::pair<double, double>> list) {
    json out = json::array();
    for (auto [s, e] : list) out.push_back({{"start", s}, {"end", e}});
    return out;
}

TEST(CutRanges, ChecksTheWholeListBeforeCutting) {
    json too_many = json::array();
    // One range more than the limit of 100. The last, 10..10.05, also runs past the 10 s timeline,
    // so the expected message shows that the count is checked first.
    for (int i = 0; i < 101; ++i) too_many.push_back({{"start", i * 0.1}, {"end", i * 0.1 + 0.05}});
    struct Case {
        json params;
        Result<void> expected;
    };
    // Ranges may come in any order and may touch, as 1..2 and 2..3 do, but not overlap. In the
    // last case the first range is valid, and still must not be cut when the second fails.
    const Case cases[] = {
        {{{"ranges", ranges({{5, 6}, {1, 2}})}}, {}},
        {{{"ranges", ranges({{1, 2}, {2, 3}})}}, {}},
        {{{"ranges", ranges({{1, 3}, {2, 4}})}}, fail("Cut ranges must not overlap")},
        {{{"ranges", too_many}}, fail("Supply 1–100 cut ranges")},
        {{{"ranges", json::array()}}, fail("Supply 1–100 cut ranges")},
        {json::object(), fail("ranges must be an array")},
        {{{"ranges", json::object()}}, fail("ranges must be an array")},
        {{{"ranges", json::array({1})}}, fail("start must be a finite number")},
        {{{"ranges", json::array({{{"start", 1}}})}}, fail("end must be a finite number")},
        {{{"ranges", ranges({{1, 2}})}, {"rippleAudio", "yes"}},
         fail("rippleAudio must be boolean")},
        {{{"ranges", ranges({{1, 2}, {9, 12}})}},
         fail("Cut range 9..12 is outside the current OUTPUT timeline 0..10. No edit applied.")},
    };
    for (const auto& c : cases) {
        auto project = project_with({{0, 0, 10}});
        auto before = project;
        auto result = apply_edit(project, "timeline.cut_ranges", c.params);
        EXPECT_EQ(result, c.expected) << c.params;
        if (!result) { EXPECT_EQ(project, before) << "nothing changes before the checks pass"; }
    }
}

TEST(CutRanges, EveryRangeNamesTheTimelineBeforeTheEdit) {
    auto project = project_with({{0, 0, 10}});
    ASSERT_TRUE(apply_edit(project, "timeline.cut_ranges", {{"ranges", ranges({{5, 6}, {1, 2}})}}));
    ASSERT_EQ(project.clips.size(), 3u);
    EXPECT_DOUBLE_EQ(project.clips[0].out, 1);
    EXPECT_DOUBLE_EQ(project.clips[1].in, 2);
    EXPECT_DOUBLE_EQ(project.clips[1].out, 5);
    // Shows that positions are not read from a half-edited timeline: had 1..2 been cut first and
    // 5..6 then been read from the shortened result, source 6..7 would have gone and this piece
    // would start at 7.
    EXPECT_DOUBLE_EQ(project.clips[2].in, 6);
    EXPECT_DOUBLE_EQ(project.video_duration(), 8);
}

TEST(CutRanges, RippleAudioBeyondThePicturesMovesOnlyAudioAndZooms) {
    auto project = project_with({{0, 0, 10}});
    testing::add_narration(project, "n0", 0, 0, 20);
    project.zooms = {zoom(14, 18)};
    ASSERT_TRUE(apply_edit(project, "timeline.cut_ranges",
                           {{"ranges", ranges({{12, 13}})}, {"rippleAudio", true}}));
    // video_duration covers only the clips, while duration also counts the narration, which drops
    // from 20 to 19 s. The zoom lies after the cut and moves back by the same second.
    EXPECT_DOUBLE_EQ(project.video_duration(), 10);
    EXPECT_NEAR(project.duration(), 19, 1e-9);
    EXPECT_EQ(zoom_spans(project), (std::vector<Span>{{13, 17}}));

    // A range across the end of the pictures cuts them up to their end.
    ASSERT_TRUE(apply_edit(project, "timeline.cut_ranges",
                           {{"ranges", ranges({{8, 12}})}, {"rippleAudio", true}}));
    // Continues from the edited project: the clips lose only 8..10, but the narration loses the
    // full 4 s, from 19 to 15.
    EXPECT_DOUBLE_EQ(project.video_duration(), 8);
    EXPECT_NEAR(project.duration(), 15, 1e-9);

    // Without rippleAudio the limit is the end of the pictures.
    EXPECT_EQ(apply_edit(project, "timeline.cut_ranges", {{"ranges", ranges({{9, 10}})}}),
              Result<void>(fail("Cut range 9..10 is outside the current OUTPUT timeline 0..8. "
                                "No edit applied.")));
}

}  // namespace
}  // namespace quorvelle::engine
