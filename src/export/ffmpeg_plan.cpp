#include "export/ffmpeg_plan.h"

#include <cmath>

namespace quorvelle::exports {

std::optional<std::size_t> PlannedRun::feed_for(const model::Source* source, bool webcam_feed, double in) const {
    for (std::size_t i = feeds.size(); i-- > 0;) {
        if (feeds[i].source == source && feeds[i].webcam == webcam_feed && feeds[i].end <= in) return i;
    }
    return std::nullopt;
}

bool PlannedRun::takes(const frame::Geometry& g, const std::optional<model::WebcamStyle>& w,
                       const PlannedClip& clip) const {
    if (clips.size() >= clips_per_run || !(geometry == g) || webcam != w) return false;
    std::size_t more = feed_for(clip.source, false, clip.clip->in) ? 0 : 1;
    if (clip.webcam && !feed_for(clip.webcam, true, clip.clip->in)) ++more;
    return feeds.size() + more <= decoders_per_run;
}

void PlannedRun::add(const PlannedClip& clip) {
    const std::size_t position = clips.size();
    clips.push_back(clip);
    auto feed = [&](const model::Source* source, bool webcam_feed) {
        auto found = feed_for(source, webcam_feed, clip.clip->in);
        if (!found) {
            feeds.push_back({source, webcam_feed, clip.clip->in, clip.clip->out, {}});
            found = feeds.size() - 1;
        }
        feeds[*found].end = clip.clip->out;
        feeds[*found].clips.push_back(position);
    };
    feed(clip.source, false);
    if (clip.webcam) feed(clip.webcam, true);
}

Result<std::vector<PlannedStep>> plan_ffmpeg_runs(const model::Project& project, std::uint32_t width,
                                                  std::uint32_t height, std::uint32_t fps) {
    std::vector<PlannedStep> steps;
    std::optional<PlannedRun> pending;
    auto flush = [&] {
        if (pending) steps.emplace_back(std::move(*pending));
        pending.reset();
    };
    double t = 0;
    for (std::size_t i = 0; i < project.clips.size(); ++i) {
        const model::Clip& clip = project.clips[i];
        const long long gap_frames = std::llround((t + clip.gap_before) * fps) - std::llround(t * fps);
        if (gap_frames > 0) {
            flush();
            steps.emplace_back(PlannedGap{i, t, clip.gap_before, gap_frames});
        }
        t += clip.gap_before;
        const double d = (clip.out - clip.in) / clip.speed;
        const long long frames = std::llround((t + d) * fps) - std::llround(t * fps);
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
        std::optional<model::WebcamStyle> bubble;
        if (webcam) bubble = clip.webcam;
        const PlannedClip planned{i, &clip, source, webcam, t, d, frames};
        if (pending && !pending->takes(geometry, bubble, planned)) flush();
        if (!pending) pending = PlannedRun{geometry, bubble, {}, {}};
        pending->add(planned);
        t += d;
    }
    flush();
    return steps;
}

}  // namespace quorvelle::exports
