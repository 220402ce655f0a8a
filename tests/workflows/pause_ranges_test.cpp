/*
 * Checks how workflows::pause_ranges turns per-source silence lists into timeline ranges to cut. A
 * table of small layouts pins the exact cuts, a second test feeds malformed lists and expects one
 * fixed error, and a third runs 10,000 pauses to check count and order. Silences are given in
 * source time, while the expected cuts are in timeline time, so clip placement, trimming and speed
 * all affect the numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "model/valid_project.h"
#include "workflows/pause_ranges.h"

using namespace quorvelle;
using quorvelle::testing::make_audio;
using workflows::Silence;
using workflows::SilenceTable;

namespace {

struct Case {
    const char* label;
    std::vector<model::AudioClip> clips;
    // Keyed by clip source. A source with no entry counts as sounding throughout, so it yields no
    // cuts.
    SilenceTable silences;
    // A pause must be strictly longer than this, measured on the timeline after overlapping clips
    // are combined.
    double threshold;
    // Seconds of each pause left in place, half at either end: silence 2 to 5 with keep 0.5 gives
    // the cut 2.25 to 4.75.
    double keep;
    std::vector<audio::Range> cuts;
};

}  // namespace

TEST(PauseRanges, Cuts) {
    // A source time t lands at start + (t - in) / speed. At speed 2, silence 2 to 5 plays at 1 to
    // 2.5, so the cut is 1.25 to 2.25.
    const auto clip = [](std::string source, double start, double in, double out, double speed = 1) {
        return make_audio("a-" + source, std::move(source), start, in, out, speed);
    };
    const std::vector<Case> cases = {
        {"one pause", {clip("s", 0, 0, 10)}, {{"s", {{2, 5}}}}, 1, 0.5, {{2.25, 4.75}}},
        {"0.9 s is not longer than 1", {clip("s", 0, 0, 10)}, {{"s", {{2, 2.9}}}}, 1, 0.5, {}},
        {"exactly the threshold", {clip("s", 0, 0, 10)}, {{"s", {{2, 3}}}}, 1, 0.5, {}},
        {"speed 2", {clip("s", 0, 0, 10, 2)}, {{"s", {{2, 5}}}}, 1, 0.5, {{1.25, 2.25}}},
        {"silence past the clip's out", {clip("s", 0, 0, 10)}, {{"s", {{8, 12}}}}, 1, 0.5, {{8.25, 9.75}}},
        {"silence before the clip's in", {clip("s", 5, 3, 13)}, {{"s", {{0, 6}}}}, 1, 0.5, {{5.25, 7.75}}},
        {"pauses of touching clips merge", {clip("s", 0, 0, 10), clip("t", 10, 0, 10)},
         {{"s", {{8, 10}}}, {"t", {{0, 2}}}}, 1, 0.5, {{8.25, 11.75}}},
        {"an overlapping clip's speech breaks a pause", {clip("s", 0, 0, 10), clip("t", 0, 0, 10)},
         {{"s", {{3, 8}}}, {"t", {{0, 5}, {6, 10}}}}, 1, 0.5, {{3.25, 4.75}, {6.25, 7.75}}},
        {"the broken pieces are measured alone", {clip("s", 0, 0, 10), clip("t", 0, 0, 10)},
         {{"s", {{3, 8}}}, {"t", {{0, 4}, {6, 10}}}}, 1.5, 0.5, {{6.25, 7.75}}},
        {"no silence list", {clip("s", 0, 0, 10)}, {}, 1, 0.5, {}},
        {"touching silences", {clip("s", 0, 0, 10)}, {{"s", {{1, 2}, {2, 3}}}}, 1, 0.5, {{1.25, 2.75}}},
        {"a silence starting at 0", {clip("s", 0, 0, 10)}, {{"s", {{0, 3}}}}, 1, 0.5, {{0.25, 2.75}}},
        {"time where nothing plays is not a pause", {clip("s", 0, 0, 2), clip("t", 8, 0, 2)}, {}, 1, 0.5, {}},
    };
    for (const auto& c : cases) {
        const auto result = workflows::pause_ranges(c.threshold, c.keep, c.clips, c.silences);
        ASSERT_TRUE(result.has_value()) << c.label << ": " << result.error();
        // Must stop the test on a mismatch, because the loop below indexes result by the size of
        // c.cuts.
        ASSERT_EQ(result->size(), c.cuts.size()) << c.label;
        for (std::size_t i = 0; i < c.cuts.size(); ++i) {
            EXPECT_NEAR((*result)[i].start, c.cuts[i].start, 1e-9) << c.label;
            EXPECT_NEAR((*result)[i].end, c.cuts[i].end, 1e-9) << c.label;
        }
    }
}

TEST(PauseRanges, RefusesBrokenSilenceLists) {
    // NaN needs its own row because every ordered comparison with it is false, so a plain end <=
    // start test would let it through.
    const std::vector<std::vector<Silence>> broken = {
        {{1, 2}, {1.5, 3}},  // overlapping
        {{3, 4}, {1, 2}},    // unsorted
        {{-0.1, 1}},         // before 0
        {{2, 2}},            // empty
        {{2, 1}},            // reversed
        {{1, NAN}},
        {{20, INFINITY}},    // outside the clip still counts
    };
    const std::vector<model::AudioClip> clips = {make_audio("a", "s", 0, 0, 10)};
    for (const auto& list : broken) {
        const auto result = workflows::pause_ranges(1, 0.5, clips, {{"s", list}});
        ASSERT_FALSE(result.has_value()) << list.front().start;
        EXPECT_EQ(result.error(), "Invalid or overlapping cached silence intervals; no edits were made.");
    }
}

TEST(PauseRanges, ManyPausesOverManyClips) {
    // 200 clips side by side, each with 50 pauses of 2 s: every pause is cut, in order.
    std::vector<model::AudioClip> clips;
    SilenceTable silences;
    for (int c = 0; c < 200; ++c) {
        const std::string source = "s" + std::to_string(c);
        clips.push_back(make_audio("a" + std::to_string(c), source, c * 200.0, 0, 200));
        auto& list = silences[source];
        // The last silence is 197 to 199, so a sounding gap separates it from the next clip's
        // first one and no pauses merge across clips.
        for (int p = 0; p < 50; ++p) list.push_back({p * 4.0 + 1, p * 4.0 + 3});
    }
    const auto result = workflows::pause_ranges(1, 0.5, clips, silences);
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->size(), 10000u);
    // Strict less-than rules out touching cuts as well as overlapping or unsorted ones.
    for (std::size_t i = 1; i < result->size(); ++i) EXPECT_LT((*result)[i - 1].end, (*result)[i].start);
}
