/*
 * Checks how a project's clips become the steps of an export, without decoding a video. Small
 * ClipSpec lists are turned into a project over three fixed sources and planned at 1920x1080 and
 * 30 frames a second. The resulting gaps and runs are then compared as text, or walked clip by
 * clip to add up starts and frames. The later tests cover long clips cut into windows, errors for
 * sources that do not exist, and measured values carried into the plan.
 */
#include "export/ffmpeg_plan.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace quorvelle;
using namespace quorvelle::exports;

namespace {

model::Source source_of(const char* id, std::uint32_t width, std::uint32_t height) {
    model::Source source;
    source.id = id;
    source.path = std::string(id) + ".mp4";
    source.duration = 100;
    source.width = width;
    source.height = height;
    return source;
}

// One clip of a test timeline, in seconds. The defaults mean no gap and a visible webcam, so
// {"wide", 0, 1} already asks for a bubble; a case that wants the plain screen must pass false.
struct ClipSpec {
    const char* source;
    double in;
    double out;
    double gap_before = 0;
    bool webcam = true;
};

// Sources "wide" (16:9, with the webcam "camera"), "tall" (9:16) and "camera".
model::Project project_of(const std::vector<ClipSpec>& clips) {
    model::Project project = model::Project::make_default();
    // The order matters: the recording is attached to sources[0] just below, and the
    // missing-webcam test reaches it through the same index.
    project.sources = {source_of("wide", 1920, 1080), source_of("tall", 1080, 1920), source_of("camera", 640, 480)};
    project.sources[0].recording = model::RecordingTracks{std::nullopt, "camera"};
    for (std::size_t i = 0; i < clips.size(); ++i) {
        model::Clip clip;
        // Ids follow the position in the list, so clip1 is the clip that a plan calls index 1.
        clip.id = "clip" + std::to_string(i);
        clip.source_id = clips[i].source;
        clip.in = clips[i].in;
        clip.out = clips[i].out;
        clip.gap_before = clips[i].gap_before;
        clip.webcam.visible = clips[i].webcam;
        project.clips.push_back(clip);
    }
    return project;
}

std::string number(double value) {
    std::string text = std::to_string(value);
    // std::to_string writes six decimals, so there is always a point to stop the erasing:
    // 10.000000 becomes "10." and then "10", not "1".
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') text.pop_back();
    return text;
}

// One line per step: "gap <index> <frames>" or "run <clip:frames>… | <feed>…" where a feed
// is "<source>[w] <start>-<end> <clip positions>", and "+bubble" when the run shows one.
std::string describe(const std::vector<PlannedStep>& steps) {
    std::string text;
    for (const auto& step : steps) {
        if (const auto* gap = std::get_if<PlannedGap>(&step)) {
            text += "gap " + std::to_string(gap->index) + " " + std::to_string(gap->frames) + "\n";
            continue;
        }
        const auto& run = std::get<PlannedRun>(step);
        text += "run";
        // This index counts clips in the project and goes on counting from run to run, unlike the
        // positions printed for the feeds below.
        for (const auto& clip : run.clips) text += " " + std::to_string(clip.index) + ":" + std::to_string(clip.frames);
        text += " |";
        for (const auto& feed : run.feeds) {
            text += " " + feed.source->id + (feed.webcam ? "w " : " ") + number(feed.start) + "-" + number(feed.end);
            // Positions count within the run. A run holding just project clip 2 prints "run 2:30"
            // but lists position 0 for its feed.
            for (std::size_t position : feed.clips) text += " " + std::to_string(position);
            text += ";";
        }
        if (run.webcam) text += " +bubble";
        text += "\n";
    }
    return text;
}

}  // namespace

// Compares whole plans as text, so one case fixes the order of the steps, the frame counts, the
// ranges read and which clip uses which decoder. A decoder can skip forward in its source but not
// go back: 0-1 after 2-3 opens a second feed, while 3-4 after 2-3 extends the first to 2-4.
TEST(FfmpegPlan, CutsTheTimelineIntoGapsAndRunsThatShareFramingAndDecoders) {
    struct Case {
        const char* what;
        std::vector<ClipSpec> clips;
        const char* plan;
    };
    // The last case works by rounding. The 0.01 s gap moves the timeline from frame 30 to 30.3,
    // which still rounds to 30, and the clip from 1 to 1 has no length. Neither becomes a step, so
    // clips 0 and 2 meet and share one feed reading 0-2.
    const Case cases[] = {
        {"a gap before a clip is a step of its own; a run reads on through a later clip",
         {{"tall", 0, 1}, {"tall", 2, 3, 0.5}, {"tall", 3, 4}},
         "run 0:30 | tall 0-1 0;\ngap 1 15\nrun 1:30 2:30 | tall 2-4 0 1;\n"},
        {"a clip that goes back in its source needs a decoder of its own",
         {{"tall", 2, 3}, {"tall", 0, 1}},
         "run 0:30 1:30 | tall 2-3 0; tall 0-1 1;\n"},
        {"a new framing starts a new run",
         {{"tall", 0, 1}, {"wide", 0, 1, 0, false}, {"tall", 1, 2}},
         "run 0:30 | tall 0-1 0;\nrun 1:30 | wide 0-1 0;\nrun 2:30 | tall 1-2 0;\n"},
        {"the webcam is a feed of the run, and its bubble part of the framing",
         {{"wide", 0, 1}, {"wide", 1, 2}, {"wide", 2, 3, 0, false}},
         "run 0:30 1:30 | wide 0-2 0 1; cameraw 0-2 0 1; +bubble\nrun 2:30 | wide 2-3 0;\n"},
        {"no run reads with more than four decoders",
         {{"tall", 8, 9}, {"tall", 6, 7}, {"tall", 4, 5}, {"tall", 2, 3}, {"tall", 0, 1}},
         "run 0:30 1:30 2:30 3:30 | tall 8-9 0; tall 6-7 1; tall 4-5 2; tall 2-3 3;\nrun 4:30 | tall 0-1 0;\n"},
        {"a run that joins clips ends once they reach 10 s",
         {{"tall", 0, 6}, {"tall", 6, 10}, {"tall", 10, 11}},
         "run 0:180 1:120 | tall 0-10 0 1;\nrun 2:30 | tall 10-11 0;\n"},
        {"a clip or gap that gives no frame is left out",
         {{"tall", 0, 1}, {"tall", 1, 1, 0.01}, {"tall", 1, 2}},
         "run 0:30 2:30 | tall 0-2 0 1;\n"},
    };
    for (const auto& c : cases) {
        const model::Project project = project_of(c.clips);
        auto plan = plan_ffmpeg_runs(project, 1920, 1080, 30);
        // The plan is a value or an error, so it must hold a value before it is dereferenced. A
        // failure here leaves the test, and the cases after it do not run.
        ASSERT_TRUE(plan) << c.what << ": " << plan.error();
        EXPECT_EQ(describe(*plan), c.plan) << c.what;
    }
}

// Covers the limit on clips in a run and the rounding of frames. All twelve clips last 4.2 s
// together, well under the 10 s that would end a run, so the split into ten and two comes from the
// clip count alone.
TEST(FfmpegPlan, KeepsRunsToTenClipsAndFramesToTheTimeline) {
    std::vector<ClipSpec> clips;
    // Each clip begins in the source where the previous one ended, so a single decoder serves them
    // and the decoder limit stays out of the way. 0.35 s is 10.5 frames on purpose: rounding every
    // clip up by itself would give 12 * 11 = 132 frames.
    for (int i = 0; i < 12; ++i) clips.push_back({"tall", 0.35 * i, 0.35 * (i + 1)});
    const model::Project project = project_of(clips);
    auto plan = plan_ffmpeg_runs(project, 1920, 1080, 30);
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->size(), 2u);
    EXPECT_EQ(std::get<PlannedRun>((*plan)[0]).clips.size(), clips_per_run);
    EXPECT_EQ(std::get<PlannedRun>((*plan)[1]).clips.size(), 2u);
    // Each clip's frames are counted from rounded timeline positions (10.5 frames a clip
    // here), so together they are exactly the timeline's 126 frames.
    std::int64_t frames = 0;
    double start = 0;
    for (const auto& step : *plan) {
        for (const auto& clip : std::get<PlannedRun>(step).clips) {
            // The expected start is carried over from the first run to the second, so a clip's
            // start is a time on the whole timeline, not within its run.
            EXPECT_DOUBLE_EQ(clip.start, start) << clip.index;
            start += clip.length;
            frames += clip.frames;
        }
    }
    EXPECT_EQ(frames, 126);
}

// Checks the cutting of clips so that several runs can work at once. A clip gets at most as many
// windows as there are parallel runs, and only as many as leave each window the minimum number of
// frames.
TEST(FfmpegPlan, CutsLongClipsIntoWindowsOfWholeFramesThatRunAlone) {
    struct Case {
        const char* what;
        std::vector<ClipSpec> clips;
        // The first number is how many runs work at once, the second the fewest frames a window
        // may have. A 1 or a 0 respectively turns cutting off.
        Parallelism parallelism;
        std::vector<std::int64_t> windows;  // frames of each clip's window, timeline order
    };
    // With {4, 30}, 1.9 s is 57 frames, short of two windows of 30, so it stays whole; 3.1 s is 93
    // frames, enough for three windows of 31. In the last case the second clip has 31 frames for
    // three windows, and the odd frame goes to the last: 10, 10, 11.
    const std::vector<Case> cases = {
        {"one run at a time never cuts", {{"tall", 0, 10}}, {1, 30}, {300}},
        {"no window length never cuts", {{"tall", 0, 10}}, {4, 0}, {300}},
        {"a clip shorter than two windows stays whole", {{"tall", 0, 1.9}}, {4, 30}, {57}},
        {"as many windows as runs", {{"tall", 0, 10}}, {4, 30}, {75, 75, 75, 75}},
        {"fewer windows than runs when the clip is short", {{"tall", 0, 3.1}}, {4, 30}, {31, 31, 31}},
        {"uneven frames spread over the windows", {{"tall", 0, 1}, {"tall", 2, 3.0333}}, {3, 10}, {10, 10, 10, 10, 10, 11}},
    };
    for (const auto& c : cases) {
        const model::Project project = project_of(c.clips);
        auto plan = plan_ffmpeg_runs(project, 1920, 1080, 30, c.parallelism);
        ASSERT_TRUE(plan) << c.what << ": " << plan.error();
        std::vector<std::int64_t> windows;
        // A clip not seen yet reads as 0 here, so its first window is also required to skip
        // nothing.
        std::map<std::size_t, std::int64_t> next_frame;  // per clip: where its next window starts
        double start = 0;
        for (const auto& step : *plan) {
            const auto& run = std::get<PlannedRun>(step);
            for (const auto& clip : run.clips) {
                windows.push_back(clip.frames);
                // Windows follow each other without a gap or an overlap, in time and in frames.
                EXPECT_EQ(clip.skip, next_frame[clip.index]) << c.what;
                EXPECT_NEAR(clip.start, start, 1e-9) << c.what;
                next_frame[clip.index] = clip.skip + clip.frames;
                start += clip.length;
                // Fewer frames than the whole clip marks a window, and a window may not share its
                // run with other clips.
                if (clip.frames != clip.clip_frames) { EXPECT_EQ(run.clips.size(), 1u) << c.what; }
            }
        }
        EXPECT_EQ(windows, c.windows) << c.what;
        // The walk left each clip's end frame in the map. It must equal the clip_frames carried by
        // every window of that clip, which shows that the windows reach the clip's last frame.
        for (const auto& [index, frames] : next_frame) {
            for (const auto& step : *plan) {
                for (const auto& clip : std::get<PlannedRun>(step).clips) {
                    if (clip.index == index) { EXPECT_EQ(clip.clip_frames, frames) << c.what; }
                }
            }
        }
    }
}

// A source that cannot be found makes the whole plan an error naming it, even when other clips are
// fine. The webcam of a recording is looked up in the same way as the clip's own source.
TEST(FfmpegPlan, FailsForAMissingSourceOrWebcam) {
    model::Project project = project_of({{"tall", 0, 1}, {"wide", 0, 1}});
    project.clips[0].source_id = "gone";
    EXPECT_EQ(plan_ffmpeg_runs(project, 1920, 1080, 30).error(), "Source gone does not exist");
    project = project_of({{"wide", 0, 1}});
    project.sources[0].recording->webcam = "lost";
    EXPECT_EQ(plan_ffmpeg_runs(project, 1920, 1080, 30).error(), "Source lost does not exist");
}

// The runner reads a clip's matrix and a feed's turns from the plan alone: a source the
// measuring did not name is converted as a file that names no matrix, never probed later.
TEST(FfmpegPlan, CarriesEachSourcesMeasuredMatrixAndTurns) {
    struct Case {
        std::optional<std::string> color_space;  // nothing: the source was not measured
        std::string matrix;
    };
    // An empty name and a source without a measurement both give bt470bg, while bt709 gives an
    // empty matrix, meaning nothing to convert. smpte170m shares its coefficients with bt470bg and
    // takes that name, and both bt2020 variants become bt2020ncl.
    const Case cases[] = {
        {"bt709", ""},          {"smpte170m", "bt470bg"}, {"bt470bg", "bt470bg"}, {"", "bt470bg"},
        {std::nullopt, "bt470bg"}, {"bt2020nc", "bt2020ncl"}, {"bt2020c", "bt2020ncl"}, {"fcc", "fcc"},
        {"smpte240m", "smpte240m"},
    };
    for (const auto& c : cases) {
        const model::Project project = project_of({{"tall", 0, 1}, {"wide", 0, 1}});
        MeasuredSources measured;
        // "wide" is left out on purpose, so its feed must fall back to 0 turns while its webcam, a
        // source of its own, keeps 2.
        measured.turns = {{"tall", 1}, {"camera", 2}};
        if (c.color_space) measured.color_spaces["tall"] = *c.color_space;
        measured.color_spaces["wide"] = "bt709";
        auto plan = plan_ffmpeg_runs(project, 1920, 1080, 30, {}, measured);
        ASSERT_TRUE(plan) << plan.error();
        // The tall and wide pictures are framed differently, so each clip has a run to itself and
        // can be looked up by step.
        ASSERT_EQ(plan->size(), 2u);
        const auto& tall = std::get<PlannedRun>((*plan)[0]);
        const auto& wide = std::get<PlannedRun>((*plan)[1]);
        EXPECT_EQ(tall.clips[0].matrix, c.matrix) << c.color_space.value_or("(not measured)");
        EXPECT_EQ(wide.clips[0].matrix, "");
        ASSERT_EQ(tall.feeds.size(), 1u);
        EXPECT_EQ(tall.feeds[0].turns, 1);
        ASSERT_EQ(wide.feeds.size(), 2u);
        EXPECT_EQ(wide.feeds[0].turns, 0);  // screen
        EXPECT_EQ(wide.feeds[1].turns, 2);  // its webcam
    }
}
