#include "engine/placement.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "audio/ripple_cut.h"
#include "common/seconds_text.h"
#include "engine/params.h"

namespace quorvelle::engine {
namespace {

constexpr double timeline_end_tolerance = 0.001;
constexpr double smallest_piece = 0.01;
constexpr double shortest_zoom = 0.05;

// The IEEE total order of doubles; for finite values numeric order with -0 before +0.
std::int64_t total_order_key(double value) {
    auto bits = std::bit_cast<std::int64_t>(value);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

double warp_time(double t, double start, double old_length, double new_length) {
    if (t <= start) return t;
    if (t >= start + old_length) return t + (new_length - old_length);
    return start + new_length * (t - start) / old_length;
}

// Gives the right piece of a split clip its own copies of the clip's linked audio,
// appended in the order of the audio clips they copy.
void copy_linked_audio(model::Project& project, const std::string& from_id,
                       const std::string& to_id) {
    std::vector<model::AudioClip> copies;
    for (const auto& audio : project.audio_clips) {
        if (audio.linked_clip_id && *audio.linked_clip_id == from_id) {
            model::AudioClip copy = audio;
            copy.id = model::id();
            copy.linked_clip_id = to_id;
            copies.push_back(std::move(copy));
        }
    }
    for (auto& copy : copies) project.audio_clips.push_back(std::move(copy));
}

// A time of a refused range as the sentence shows it: as a user would type it (three
// decimals at most), or with as many more as it takes to read on the same side of the
// bound it was held against (an end of 2.0011 past a limit of 2.001 reads "2.0011", a
// start of -0.0004 reads "-0.0004"), so the printed range never contradicts the check.
std::string time_against(double value, double bound) {
    std::string text = seconds_text(value);
    if (!std::isfinite(value) || !std::isfinite(bound) || value == bound) return text;
    const bool above = value > bound;
    char buffer[400];
    for (int decimals = 4; decimals <= 40; ++decimals) {
        double read = 0;
        std::from_chars(text.data(), text.data() + text.size(), read);
        if (above ? read > bound : read < bound) return text;
        auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
        if (error != std::errc()) return text;
        while (end[-1] == '0') --end;
        if (end[-1] == '.') --end;
        text.assign(buffer, end);
    }
    return text;
}

// The checks every cut range passes, against the limit the caller chose. The times read
// as a user would type them: a length worked out from a speed is no 17-digit number; the
// time that failed has the digits that show why.
Result<void> check_range(double start, double end, double limit) {
    if (!std::isfinite(start) || !std::isfinite(end) || end <= start) {
        // Printed alike, an end at or before the start never reads after it.
        return fail("Cut range " + seconds_text(start) + ".." + seconds_text(end) +
                    " must have start < end in OUTPUT seconds. No edit applied.");
    }
    const double end_bound = limit + timeline_end_tolerance;
    if (start < 0 || end > end_bound) {
        const std::string a = start < 0 ? time_against(start, 0) : seconds_text(start);
        const std::string b = end > end_bound ? time_against(end, end_bound) : seconds_text(end);
        return fail("Cut range " + a + ".." + b + " is outside the current OUTPUT timeline 0.." + seconds_text(limit) +
                    ". No edit applied.");
    }
    return {};
}

}  // namespace

double clip_length(const model::Clip& clip) { return (clip.out - clip.in) / clip.speed; }

double clip_position(const model::Project& project, std::size_t index) {
    return end_before(project, index) + project.clips[index].gap_before;
}

double end_before(const model::Project& project, std::size_t index) {
    double t = 0;
    for (std::size_t i = 0; i < index && i < project.clips.size(); ++i) {
        t += project.clips[i].gap_before + clip_length(project.clips[i]);
    }
    return t;
}

Placement positioned_clips(const model::Project& project) {
    Placement placement;
    placement.reserve(project.clips.size());
    double t = 0;
    for (const auto& clip : project.clips) {
        double position = t + clip.gap_before;
        t = position + clip_length(clip);
        placement.emplace_back(position, clip);
    }
    return placement;
}

Result<void> set_positions(model::Project& project, Placement placement) {
    for (const auto& [position, clip] : placement) {
        if (!std::isfinite(position) || position < -placement_tolerance) {
            return fail("Clip start must be finite and nonnegative");
        }
    }
    std::stable_sort(placement.begin(), placement.end(),
                     [](const auto& left, const auto& right) {
                         return total_less(left.first, right.first);
                     });
    double previous_end = 0;
    for (auto& [position, clip] : placement) {
        if (position < previous_end - placement_tolerance) {
            return fail("Video clips cannot overlap");
        }
        // A remainder of the arithmetic that placed the clip (5e-324 after a move to that
        // time, 1e-14 after cutting pauses) is no gap: a gap is drawn as one, framed.
        const double gap = position - previous_end;
        clip.gap_before = gap < timeline_resolution ? 0.0 : gap;
        previous_end = position + clip_length(clip);
    }
    std::vector<model::Clip> clips;
    clips.reserve(placement.size());
    for (auto& [position, clip] : placement) clips.push_back(std::move(clip));
    project.clips = std::move(clips);
    return {};
}

void warp_zooms(model::Project& project, double start, double old_length, double new_length) {
    if (new_length != old_length) {
        for (auto& zoom : project.zooms) {
            zoom.start = warp_time(zoom.start, start, old_length, new_length);
            zoom.end = warp_time(zoom.end, start, old_length, new_length);
        }
    }
    clamp_zooms(project);
}

void clamp_zooms(model::Project& project) {
    double length = project.duration();
    std::erase_if(project.zooms, [length](model::Zoom& zoom) {
        zoom.start = std::min(zoom.start, length);
        zoom.end = std::min(zoom.end, length);
        return !(zoom.end - zoom.start >= shortest_zoom);
    });
}

Result<void> cut(model::Project& project, double a, double b) {
    TRY(check_range(a, b, project.video_duration()));

    Placement placement;
    placement.reserve(project.clips.size() + 1);
    for (auto& [s, clip] : positioned_clips(project)) {
        double e = s + clip_length(clip);
        if (e <= a) {
            placement.emplace_back(s, std::move(clip));
        } else if (s >= b) {
            placement.emplace_back(s - (b - a), std::move(clip));
        } else {
            bool left_made = a > s + smallest_piece;
            bool right_made = b < e - smallest_piece;
            if (left_made) {
                model::Clip left = clip;
                left.out = clip.in + (a - s) * clip.speed;
                placement.emplace_back(s, std::move(left));
            }
            if (right_made) {
                model::Clip right = clip;
                right.in = clip.in + (b - s) * clip.speed;
                if (left_made) {
                    right.id = model::id();
                    copy_linked_audio(project, clip.id, right.id);
                }
                placement.emplace_back(a, std::move(right));
            }
        }
    }
    TRY(set_positions(project, std::move(placement)));
    warp_zooms(project, a, b - a, 0);
    return {};
}

Result<void> timeline_cut(model::Project& project, const nlohmann::json& params) {
    double start = TRY(number(params, "start"));
    double end = TRY(number(params, "end"));
    return cut(project, start, end);
}

Result<void> timeline_cut_ranges(model::Project& project, const nlohmann::json& params) {
    const nlohmann::json* list = json_member(params, "ranges");
    if (list == nullptr || !list->is_array()) return fail("ranges must be an array");
    if (list->size() < timeline_cut_range_count.min || list->size() > timeline_cut_range_count.max) {
        return fail("Supply " + std::to_string(timeline_cut_range_count.min) + "–" +
                    std::to_string(timeline_cut_range_count.max) + " cut ranges");
    }

    std::vector<std::pair<double, double>> ranges;
    ranges.reserve(list->size());
    for (const auto& element : *list) {
        double start = TRY(number(element, "start"));
        double end = TRY(number(element, "end"));
        ranges.emplace_back(start, end);
    }
    std::stable_sort(ranges.begin(), ranges.end(), [](const auto& left, const auto& right) {
        return total_less(left.first, right.first);
    });

    bool ripple_audio = TRY(boolean(params, "rippleAudio", false));
    double limit = ripple_audio ? project.duration() : project.video_duration();
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        TRY(check_range(ranges[i].first, ranges[i].second, limit));
        if (i > 0 && ranges[i].first < ranges[i - 1].second) {
            return fail("Cut ranges must not overlap");
        }
    }

    // From the last range to the first, so every range still names the timeline as it
    // was before the edit.
    for (auto range = ranges.rbegin(); range != ranges.rend(); ++range) {
        auto [start, end] = *range;
        if (!ripple_audio) {
            TRY(cut(project, start, end));
            continue;
        }
        audio::ripple_cut(project, start, end);
        double visual_end = project.video_duration();
        if (start >= visual_end) {
            warp_zooms(project, start, end - start, 0);
        } else {
            TRY(cut(project, start, std::min(end, visual_end)));
        }
    }
    return {};
}

}  // namespace quorvelle::engine
