/*
 * Works out how long a project's timeline is, which items end too late to be played, and where the
 * cursor is at a given time. Clips follow one another, so a clip's end is a running sum over those
 * before it, while audio clips and zooms carry their own times. Both forms of check_reach build on
 * past_limit, whose results point into the project passed in.
 */
#include "model/timeline.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/timeline_limit.h"

namespace quorvelle::model {

double Project::video_duration() const {
    double length = 0;
    // Source time shrinks by the speed, the gap does not: a gap of 1 with in 2, out 8 and speed 2
    // adds 1 + 6 / 2 = 4 seconds.
    for (const Clip& clip : clips) length += clip.gap_before + (clip.out - clip.in) / clip.speed;
    return length;
}

// Audio can outlast the pictures and lengthen the result; zooms never do.
double Project::duration() const {
    double length = video_duration();
    for (const AudioClip& audio : audio_clips) {
        const double end = audio.start + (audio.out - audio.in) / audio.speed;
        // An end that is not a number is passed over.
        if (end > length) length = end;
    }
    return length;
}

namespace {

// The values index names in refuse and the sets in check_reach, so their order and number must
// match both.
enum class ItemKind { clip, audio_clip, zoom };

struct PastLimit {
    ItemKind kind;
    // Points into the project that was examined, which must outlive this and stay unchanged.
    const std::string* id;
};

// The items ending past the latest time, in the order the sentence names them. Ends are
// summed as video_duration and duration sum them, so the last clip ends where the
// timeline's pictures end; an end that is not a number counts as past.
std::vector<PastLimit> past_limit(const Project& project) {
    std::vector<PastLimit> past;
    double end = 0;
    for (const Clip& clip : project.clips) {
        // The sum carries on, so one overlong clip puts the clips after it past the limit too,
        // unless a negative length brings the sum back.
        end += clip.gap_before + (clip.out - clip.in) / clip.speed;
        // Written as a negated <= because every comparison with NaN is false; end >
        // latest_timeline_time would let it through.
        if (!(end <= latest_timeline_time)) past.push_back({ItemKind::clip, &clip.id});
    }
    for (const AudioClip& audio : project.audio_clips) {
        if (!(audio.start + (audio.out - audio.in) / audio.speed <= latest_timeline_time)) {
            past.push_back({ItemKind::audio_clip, &audio.id});
        }
    }
    for (const Zoom& zoom : project.zooms) {
        // The start is tested as well, since a zoom's end may lie before it.
        if (!(zoom.start <= latest_timeline_time && zoom.end <= latest_timeline_time)) {
            past.push_back({ItemKind::zoom, &zoom.id});
        }
    }
    return past;
}

Result<void> refuse(const PastLimit& item) {
    const char* names[] = {"Clip ", "Audio clip ", "Zoom "};
    return fail(names[static_cast<int>(item.kind)] + *item.id + " ends past " + latest_timeline_time_text +
                ", the latest time the export and the preview can play.");
}

}  // namespace

Result<void> check_reach(const Project& project) {
    const std::vector<PastLimit> past = past_limit(project);
    if (!past.empty()) return refuse(past.front());
    return {};
}

Result<void> check_reach(const Project& edited, const Project& before) {
    const std::vector<PastLimit> past = past_limit(edited);
    // The usual case ends here, without walking the project as it was before.
    if (past.empty()) return {};
    // By kind and id, hashed: a file may hold thousands of clips past the limit, and this
    // runs after every operation of a batch.
    std::unordered_set<std::string_view> already[3];
    // One set for each kind keeps a clip and a zoom with equal ids apart. The views stay valid
    // because the ids belong to before.
    for (const PastLimit& item : past_limit(before)) already[static_cast<int>(item.kind)].insert(*item.id);
    for (const PastLimit& item : past) {
        // If clips A and B were already past and the edit pushes C past, A and B are skipped and C
        // is named. An item already past may move further without being refused.
        if (!already[static_cast<int>(item.kind)].contains(*item.id)) return refuse(item);
    }
    return {};
}

Result<const Source*> Project::source(std::string_view source_id) const {
    for (const Source& candidate : sources) {
        // The pointer leads into sources, so it is lost when that vector reallocates. With
        // duplicate ids the first one wins.
        if (candidate.id == source_id) return &candidate;
    }
    return fail("Source " + std::string(source_id) + " does not exist");
}

std::vector<CursorPoint> smooth_cursor(std::span<const CursorPoint> track, double speed) {
    std::vector<CursorPoint> smoothed;
    smoothed.reserve(track.size());
    if (track.empty()) return smoothed;
    smoothed.push_back(track.front());
    const double time_constant = speed * 0.32;
    for (std::size_t i = 1; i < track.size(); ++i) {
        const CursorPoint& p = track[i];
        // The previous smoothed point, not the previous sample, so the lag carries over from point
        // to point.
        const CursorPoint q = smoothed.back();
        const double dt = std::max(p.t - q.t, 0.0);
        // At speed 1 and dt 0.32 this is 1 - 1/e, about 0.63, so a jump of x from 0 to 1 reaches
        // 0.63. At speed 2 the same dt gives about 0.39.
        const double a = 1 - std::exp(-dt / time_constant);
        smoothed.push_back({p.t, q.x + (p.x - q.x) * a, q.y + (p.y - q.y) * a, p.click});
    }
    return smoothed;
}

std::pair<double, double> cursor_at(std::span<const CursorPoint> track, double t) {
    if (track.empty()) return {0.5, 0.5};
    const auto after = std::lower_bound(track.begin(), track.end(), t,
                                        [](const CursorPoint& p, double time) { return p.t < time; });
    const auto k = static_cast<std::size_t>(after - track.begin());
    // Must come before track[k - 1] is read. A NaN time also ends here, as no sample compares less
    // than it.
    if (k == 0) return {track.front().x, track.front().y};
    if (k == track.size()) return {track.back().x, track.back().y};
    const CursorPoint& a = track[k - 1];
    const CursorPoint& b = track[k];
    // The floor keeps the divisor from getting close to zero when samples nearly coincide. With
    // samples at 1 and 3, t = 1.5 gives f = 0.25, so x going from 0.2 to 0.6 yields 0.3.
    const double f = std::clamp((t - a.t) / std::max(b.t - a.t, 0.000001), 0.0, 1.0);
    return {a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f};
}

}  // namespace quorvelle::model
