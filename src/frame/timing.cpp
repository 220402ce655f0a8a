#include "frame/timing.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "frame/shown_stamp.h"
#include "process/arguments.h"

namespace quorvelle::frame {

double timestamp_tolerance(double speed, std::uint32_t fps) {
    constexpr double millisecond = 0.001;
    if (!(speed > 0) || fps == 0) return millisecond;
    return std::min(millisecond, speed / fps / 3);
}

bool continues_previous(const model::Project& project, std::size_t index) {
    if (index == 0 || index >= project.clips.size()) return false;
    const model::Clip& clip = project.clips[index];
    const model::Clip& previous = project.clips[index - 1];
    return clip.gap_before == 0 && clip.source_id == previous.source_id && std::abs(clip.in - previous.out) < 1e-9 &&
           std::abs(clip.speed - previous.speed) < 1e-9;
}

FrameSource frame_source(const model::Project& project, std::size_t index, double clip_start, std::uint64_t frame,
                         std::uint32_t fps) {
    const model::Clip& clip = project.clips[index];
    const double tolerance = timestamp_tolerance(clip.speed, fps);
    const double time = clip.in + (static_cast<double>(frame) / fps - clip_start) * clip.speed;
    // Short of the end by more than a timestamp's rounding, so that the next part of the
    // recording never shows as this clip's last frame.
    return {std::min(time, std::max(clip.in, clip.out - 2 * tolerance)),
            continues_previous(project, index) ? -std::numeric_limits<double>::infinity() : clip.in, tolerance};
}

double seek_point(const FrameSource& frames) { return std::max({frames.first, frames.earliest, 0.0}); }

double decoder_seek(double seek_point) { return seek_point > 0 ? std::floor(seek_point) : 0; }

std::string timing_filter(const FrameSource& frames, double origin, double speed, std::uint32_t fps) {
    // In microseconds, a frame's time after `first` becomes output time: the fps filter
    // then gives each output instant the last frame at or before it (rounding up), and its
    // start time drops every frame before the first instant but the one then on screen.
    // Stamps meet instants by the rule the preview keeps too (shown_stamp.h): a frame's
    // stamp, in whole microseconds, against its instant rounded to the microsecond.
    auto after = [&](double seconds) {
        const double micro = (seconds - origin + frames.tolerance) * 1e6 + stamp_rounding;
        return micro < 0 ? "PTS+" + process::fixed(-micro, 3) : "PTS-" + process::fixed(micro, 3);
    };
    std::string time = "(" + after(frames.first) + ")/" + process::fixed(speed, 9);
    // A first frame that stands a little before `earliest` shows the frame on screen
    // there: every frame up to it counts as due at the first instant.
    if (frames.earliest > frames.first) {
        time = "if(lte(" + after(frames.earliest) + ",0),min(" + time + ",0)," + time + ")";
    }
    // The time is set on the output frame it is due at: setpts cuts its result to a whole
    // microsecond, which would otherwise move a frame due a fraction of a microsecond after
    // an instant onto that instant.
    const std::string rate = process::whole(fps);
    return "settb=AVTB,setpts='ceil(" + time + "*" + rate + "/1000000)*1000000/" + rate + "',fps=fps=" + rate +
           ":start_time=0:round=up";
}

std::string clip_name(std::size_t index, const model::Clip& clip) {
    std::string name = "clip " + std::to_string(index + 1);
    if (!clip.name.empty()) name += " (" + clip.name + ")";
    return name;
}

}  // namespace quorvelle::frame
