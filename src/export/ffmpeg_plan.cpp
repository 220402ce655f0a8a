/*
 * Turns a project's clips into the ordered steps that the ffmpeg path runs: black gaps, and runs
 * that each write one segment. The planner walks the timeline once, keeping one pending run open;
 * a clip joins it while takes() agrees and add() then records the clip and its decoder feeds. A
 * gap, a clip cut into windows or a refusal closes the pending run first, which keeps the steps in
 * timeline order. The steps point into the project, so it must outlive them.
 */
#include "export/ffmpeg_plan.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include <unistd.h>

namespace quorvelle::exports {

// With 8 cores, 16 GiB and 30 fps this gives 2 runs, windows of at least 150 frames and 8 / 2 + 1
// = 5 encoder threads. A single run gets 0 threads, which leaves the encoder's own choice in
// place.
Parallelism Parallelism::for_machine(std::uint32_t fps) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    // A 1080p run with its encoder holds about 1.2 GB for a window of one clip and up to
    // 3.2 GB for ten 2 s clips: a run at once for every 6 GB of memory leaves the rest of
    // the machine room.
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    // Unknown memory counts as 0: that allows one run, and a budget of 0 means no limit to the
    // scheduler.
    const std::uint64_t memory = pages > 0 && page > 0 ? std::uint64_t(pages) * std::uint64_t(page) : 0;
    const std::size_t memory_runs = std::max<std::size_t>(1, memory / (std::uint64_t(6) << 30));
    // The upper bound must not fall below 1, or the clamp is undefined; memory_runs is at least 1
    // for that reason.
    const std::size_t runs = std::clamp<std::size_t>(cores / 2, 1, std::min<std::size_t>(4, memory_runs));
    return {runs, std::int64_t(5) * fps, runs > 1 ? std::max<std::size_t>(2, cores / runs + 1) : 0, memory / 3};
}

// An empty or unlisted name, such as that of an unmeasured source, falls through to bt470bg.
std::string yuv_matrix_of(std::string_view space) {
    if (space == "bt709") return "";
    if (space == "fcc" || space == "smpte240m") return std::string(space);
    if (space == "bt2020nc" || space == "bt2020c") return "bt2020ncl";
    return "bt470bg";
}

// A feed is reused only if it ends at or before the clip's in point, so its decoder reads forward
// only. A clip that repeats or goes back in its source needs a feed of its own.
std::optional<std::size_t> PlannedRun::feed_for(const model::Source* source, bool webcam_feed, double in) const {
    for (std::size_t i = feeds.size(); i-- > 0;) {
        if (feeds[i].source == source && feeds[i].webcam == webcam_feed && feeds[i].end <= in) return i;
    }
    return std::nullopt;
}

bool PlannedRun::takes(const frame::Geometry& g, const std::optional<model::WebcamStyle>& w,
                       const PlannedClip& clip) const {
    if (clips.size() >= clips_per_run || !(geometry == g) || webcam != w) return false;
    double length = clip.length;
    for (const PlannedClip& joined : clips) length += joined.length;
    if (length > joined_seconds_per_run + 1e-9) return false;
    // Counts the feeds add() would open, by the same lookups, so the decoder limit is checked
    // before anything changes.
    std::size_t more = feed_for(clip.source, false, clip.clip->in) ? 0 : 1;
    if (clip.webcam && !feed_for(clip.webcam, true, clip.clip->in)) ++more;
    return feeds.size() + more <= decoders_per_run;
}

void PlannedRun::add(const PlannedClip& clip) {
    // Feeds refer to clips by their position in the run, so the order of clips must not change
    // afterwards.
    const std::size_t position = clips.size();
    clips.push_back(clip);
    auto feed = [&](const model::Source* source, bool webcam_feed) {
        auto found = feed_for(source, webcam_feed, clip.clip->in);
        const double seek = frame::seek_point(clip.from);
        if (!found) {
            feeds.push_back({source, webcam_feed, seek, clip.clip->out, {}, 0});
            found = feeds.size() - 1;
        }
        feeds[*found].start = std::min(feeds[*found].start, seek);
        feeds[*found].end = clip.clip->out;
        feeds[*found].clips.push_back(position);
    };
    feed(clip.source, false);
    if (clip.webcam) feed(clip.webcam, true);
}

Result<std::vector<PlannedStep>> plan_ffmpeg_runs(const model::Project& project, std::uint32_t width,
                                                  std::uint32_t height, std::uint32_t fps,
                                                  const Parallelism& parallelism,
                                                  const MeasuredSources& measured) {
    std::vector<PlannedStep> steps;
    std::optional<PlannedRun> pending;
    auto flush = [&] {
        if (pending) steps.emplace_back(std::move(*pending));
        pending.reset();
    };
    double t = 0;
    for (std::size_t i = 0; i < project.clips.size(); ++i) {
        const model::Clip& clip = project.clips[i];
        // Both ends are rounded from the running time, not the durations, so errors do not add up:
        // two 0.25 s pieces at 30 fps get 8 and 7 frames, 15 together.
        const long long gap_frames = std::llround((t + clip.gap_before) * fps) - std::llround(t * fps);
        if (gap_frames > 0) {
            flush();
            steps.emplace_back(PlannedGap{i, t, clip.gap_before, gap_frames});
        }
        t += clip.gap_before;
        const double d = (clip.out - clip.in) / clip.speed;
        const long long first_frame = std::llround(t * fps);
        long long end_frame = std::llround((t + d) * fps);
        // A timeline that rounds to no frames at all still gets one.
        if (i + 1 == project.clips.size()) end_frame = std::max(end_frame, 1LL);
        const long long frames = end_frame - first_frame;
        // A clip too short for a frame adds no step, but its time still counts, and the pending
        // run stays open.
        if (frames <= 0) {
            t += d;
            continue;
        }

        const model::Source* source = TRY(project.source(clip.source_id));
        const frame::Geometry geometry = frame::Geometry::make(width, height, *source, project.style);
        const model::Source* webcam = nullptr;
        if (source->recording && source->recording->webcam && clip.webcam.visible) {
            webcam = TRY(project.source(*source->recording->webcam));
        }
        // Stays empty when no webcam shows, so the style of a hidden one does not split a run.
        std::optional<model::WebcamStyle> bubble;
        if (webcam) bubble = clip.webcam;
        const auto space = measured.color_spaces.find(source->id);
        const PlannedClip planned{i,      &clip, source, webcam, t, d, frames, 0, frames,
                                  yuv_matrix_of(space != measured.color_spaces.end() ? space->second : ""),
                                  first_frame,
                                  frame::frame_source(project, i, t, static_cast<std::uint64_t>(first_frame), fps)};
        // A clip shorter than two minimum windows stays whole, as does every clip when there is
        // one run.
        const std::int64_t windows =
            parallelism.min_window_frames > 0
                ? std::min<std::int64_t>(std::int64_t(parallelism.runs), frames / parallelism.min_window_frames)
                : 1;
        if (windows >= 2) {
            // Windows split the clip's frames as evenly as whole frames allow.
            flush();
            for (std::int64_t w = 0; w < windows; ++w) {
                PlannedClip window = planned;
                window.skip = frames * w / windows;
                // A window ends where the next begins, so no frame is lost or doubled: 301 frames
                // in two windows give 150 and 151.
                window.frames = frames * (w + 1) / windows - window.skip;
                // The clip's own start is later recovered by subtracting skip / fps, so the two
                // must agree.
                window.start = t + double(window.skip) / fps;
                window.length = double(window.frames) / fps;
                // Each window seeks to its own first frame.
                window.first_frame = first_frame + window.skip;
                window.from =
                    frame::frame_source(project, i, t, static_cast<std::uint64_t>(window.first_frame), fps);
                PlannedRun run{geometry, bubble, {}, {}};
                run.add(window);
                steps.emplace_back(std::move(run));
            }
            t += d;
            continue;
        }
        if (pending && !pending->takes(geometry, bubble, planned)) flush();
        if (!pending) pending = PlannedRun{geometry, bubble, {}, {}};
        pending->add(planned);
        t += d;
    }
    // Without this the last run would be missing from the plan.
    flush();
    // Turns are filled in once all runs exist, windows included; a source without a measured turn
    // keeps 0.
    for (PlannedStep& step : steps) {
        auto* run = std::get_if<PlannedRun>(&step);
        if (!run) continue;
        for (Feed& feed : run->feeds) {
            if (auto turns = measured.turns.find(feed.source->id); turns != measured.turns.end()) feed.turns = turns->second;
        }
    }
    return steps;
}

}  // namespace quorvelle::exports
