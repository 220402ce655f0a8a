#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "model/timeline.h"
#include "model/valid_project.h"

using namespace quorvelle;
using quorvelle::testing::make_audio;
using quorvelle::testing::make_clip;
using quorvelle::testing::valid_project;

TEST(Timeline, VisualAndWholeLengths) {
    model::Project project = model::Project::make_default();
    EXPECT_EQ(project.video_duration(), 0);
    EXPECT_EQ(project.duration(), 0);

    auto clip = make_clip("c", "s", 2, 6, 2);
    clip.gap_before = 1;
    project.clips.push_back(clip);
    EXPECT_EQ(project.video_duration(), 3);
    project.audio_clips.push_back(make_audio("a", "v", 1.5, 0, 1));
    EXPECT_EQ(project.duration(), 3);
    project.audio_clips[0].start = 4;
    EXPECT_EQ(project.duration(), 5);
    // An audio end that is not a number is passed over.
    project.audio_clips.push_back(make_audio("nan", "v", NAN, 0, 1));
    EXPECT_EQ(project.duration(), 5);

    project.clips.clear();
    project.audio_clips = {make_audio("a", "v", 2, 0, 4, 2), make_audio("b", "v", 0, 0, 1)};
    EXPECT_EQ(project.video_duration(), 0);
    EXPECT_EQ(project.duration(), 4);
}

TEST(Timeline, SourceLookUp) {
    model::Project project = valid_project();
    const auto voice = project.source("voice");
    ASSERT_TRUE(voice.has_value());
    EXPECT_EQ(*voice, &project.sources[2]);
    EXPECT_EQ(project.source("missing").error(), "Source missing does not exist");
    project.sources.push_back(project.sources[2]);
    EXPECT_EQ(*project.source("voice"), &project.sources[2]);
}

TEST(Timeline, SmoothCursor) {
    EXPECT_TRUE(model::smooth_cursor({}, 1).empty());
    const std::vector<model::CursorPoint> one = {{0.5, 0.2, 0.3, true}};
    EXPECT_EQ(model::smooth_cursor(one, 1), one);

    // At speed 2 the constant is 0.64 source seconds: a step of 0.64 goes 1 - e^-1 of the way.
    const std::vector<model::CursorPoint> step = {{0, 0, 0, false}, {0.64, 1, 1, true}};
    const auto smoothed = model::smooth_cursor(step, 2);
    ASSERT_EQ(smoothed.size(), 2u);
    EXPECT_NEAR(smoothed[1].x, 1 - std::exp(-1.0), 1e-12);
    EXPECT_NEAR(smoothed[1].y, 0.632, 1e-3);
    EXPECT_TRUE(smoothed[1].click);

    // A sample earlier than the one before keeps the position but takes its own time and click.
    const std::vector<model::CursorPoint> back = {{1, 0.5, 0.5, false}, {0.5, 0.9, 0.9, true}};
    const auto kept = model::smooth_cursor(back, 1);
    EXPECT_EQ(kept[1].t, 0.5);
    EXPECT_EQ(kept[1].x, 0.5);
    EXPECT_TRUE(kept[1].click);
}

TEST(Timeline, CursorAt) {
    EXPECT_EQ(model::cursor_at({}, 3), std::make_pair(0.5, 0.5));
    const std::vector<model::CursorPoint> track = {
        {1, 0.2, 0.4, false}, {2, 0.6, 0.8, false}, {2, 0.9, 0.9, false}, {4, 0.1, 0.1, false}};
    struct Case {
        double t, x, y;
    };
    const Case cases[] = {
        {0, 0.2, 0.4},   // before the first sample
        {1, 0.2, 0.4},   // exactly the first sample
        {1.5, 0.4, 0.6}, // half-way in time
        {2, 0.6, 0.8},   // the first of two samples sharing a time
        {3, 0.5, 0.5},   // between the second sample at 2 and the one at 4
        {9, 0.1, 0.1},   // after the last sample
    };
    for (const auto& c : cases) {
        const auto [x, y] = model::cursor_at(track, c.t);
        EXPECT_NEAR(x, c.x, 1e-12) << c.t;
        EXPECT_NEAR(y, c.y, 1e-12) << c.t;
    }
}
