// Whether a project may exist: every invariant of the records, checked in one fixed order so
// that a project with several faults always reports the same first one.

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/background_presets.h"
#include "common/utf8.h"
#include "model/caption.h"
#include "model/limits.h"
#include "model/project.h"

namespace quorvelle::model {

namespace {

// NaN makes an ordered comparison false, so a lone test such as `value < 0` would let it through;
// the checks below therefore ask for a finite value first or negate the comparison that must hold.
bool finite(double value) { return std::isfinite(value); }

// Inclusive range check that also requires a finite value; -0 counts as 0.
bool within(double value, Range range) { return range.contains(value); }

// Accepts whatever color() can parse. Inside CaptionStyle::validate the member `color` hides that
// function's name, so the call is made out here.
bool is_hex_colour(const std::string& text) {
    return color(text).has_value();
}

// Text a caption may hold: not blank, at most caption_text_length.max characters, and no control character but
// the line feed (C0 and C1, tab and carriage return included).
bool text_allowed(std::string_view text) {
    // Trimming serves the blank test only; the count below runs over the untrimmed text, so
    // leading and trailing spaces use up the limit too.
    if (utf8::trim(text).empty()) return false;
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto c = utf8::next(text, pos);
        if (!c) {
            // Malformed bytes are left to the font's coverage check, which refuses them.
            ++pos;
        } else if ((*c < 0x20 && *c != '\n') || (*c >= 0x7F && *c <= 0x9F)) {
            return false;
        }
        // Stops at the first character past the limit instead of measuring the rest of an overlong
        // text. A malformed step counts as one character as well.
        if (++count > caption_text_length.max) return false;
    }
    return true;
}

Result<void> validate_name(const std::string& name) {
    // Blankness is judged on the trimmed name but length on the whole one: 199 letters with a
    // space at either end make 201 and are refused.
    if (utf8::trim(name).empty() || utf8::length(name) > 200) {
        return fail("Project name must be 1–200 characters");
    }
    return {};
}

// A companion is a different source of the wanted kind that is not itself a recording, so
// companions never chain.
Result<void> validate_companion(const Project& project, const Source& parent,
                                const std::string& companion_id, MediaKind kind) {
    const Source& companion = *TRY(project.source(companion_id));
    // Sources are checked in list order, so a companion further down has not been validated yet
    // and its duration may still be NaN. The negated comparison refuses that case too. With a
    // parent of 10 s, a companion of 10.1 s passes and one of 10.2 s fails.
    if (&companion == &parent || companion.kind != kind || companion.recording.has_value() ||
        !(std::fabs(companion.duration - parent.duration) <= 0.15)) {
        return fail("Recording companion is invalid or not synchronized");
    }
    return {};
}

Result<void> validate_source(const Project& project, const Source& source) {
    if (!(finite(source.duration) && source.duration > 0) || source.width == 0 ||
        source.height == 0 || !(finite(source.fps) && source.fps > 0)) {
        return fail("Invalid media metadata");
    }
    // Only a recording has companions, and both are optional: the microphone must be an audio
    // source, the webcam a video source.
    if (source.recording) {
        if (source.kind != MediaKind::video) return fail("Recording parent must be video");
        if (source.recording->microphone) {
            auto r = validate_companion(project, source, *source.recording->microphone, MediaKind::audio);
            if (!r) return r;
        }
        if (source.recording->webcam) {
            auto r = validate_companion(project, source, *source.recording->webcam, MediaKind::video);
            if (!r) return r;
        }
    }
    // Times may repeat but not go back: 0, 0.5, 0.5 passes, while 0, 0.5, 0.4 fails at the third
    // point. An empty track passes.
    double previous = 0;
    for (const CursorPoint& point : *source.cursor) {
        if (!finite(point.t) || point.t < 0 || point.t < previous || !within(point.x, fraction) ||
            !within(point.y, fraction)) {
            return fail("Invalid cursor track");
        }
        previous = point.t;
    }
    return {};
}

Result<void> validate_clip(const Project& project, const Clip& clip) {
    // Checked ahead of the source lookup, so a clip with a bad webcam style and an unknown source
    // reports the style.
    auto webcam = clip.webcam.validate();
    if (!webcam) return webcam;
    const Source& source = *TRY(project.source(clip.source_id));
    if (source.kind != MediaKind::video) return fail("Visual clips require video");
    // `in` and `out` are measured in the source's own time, before speed is applied. At least 0.01
    // s must remain, and `out` may pass the source's end by 0.1 s: for a 10 s source 10.05 is
    // accepted and 10.2 is not.
    if (!finite(clip.in) || !finite(clip.out) || !finite(clip.speed) || clip.in < 0 ||
        !(clip.out - clip.in >= 0.01) || !(clip.out <= source.duration + 0.1) ||
        !within(clip.speed, clip_speed)) {
        return fail("Clip bounds or speed are invalid");
    }
    return {};
}

// The link rule: the named clip exists, plays its sound, and shows either this audio's
// source or a recording whose microphone companion is this audio's source. `clips` maps
// the (by now unique) clip ids to their clips.
bool link_holds(const Project& project, const std::unordered_map<std::string_view, const Clip*>& clips,
                const AudioClip& audio) {
    // The link is dereferenced unchecked, so the caller must first make sure that linked_clip_id
    // is set.
    const auto it = clips.find(*audio.linked_clip_id);
    if (it == clips.end()) return false;
    const Clip& clip = *it->second;
    if (!clip.audio) return false;
    if (clip.source_id == audio.source_id) return true;
    // The clip shows another source, so the link holds only if that source is a recording with
    // this audio as its microphone. An absent microphone equals no id and gives no match.
    for (const Source& source : project.sources) {
        if (source.id == clip.source_id && source.recording &&
            source.recording->microphone == audio.source_id) {
            return true;
        }
    }
    return false;
}

Result<void> validate_audio_bounds(const Source& source, const AudioClip& audio) {
    // The same trim tolerances as for visual clips. `start` is a place on the timeline, whereas
    // `in` and `out` lie within the source.
    if (!source.has_audio || !(finite(audio.start) && audio.start >= 0) || !finite(audio.in) ||
        !finite(audio.out) || audio.in < 0 || !(audio.out - audio.in >= 0.01) ||
        !(audio.out <= source.duration + 0.1) || !within(audio.speed, clip_speed) ||
        !within(audio.volume, fraction)) {
        return fail("Audio bounds, start, speed or volume are invalid");
    }
    return {};
}

// One edge of an audio clip on the timeline: +1 where it starts, -1 where it ends. Summed in time
// order, the deltas give the number of clips sounding.
struct OverlapEvent {
    double time;
    int delta;
};

Result<void> validate_zoom(const Zoom& zoom, double timeline_length) {
    // A zoom lasts at least 0.05 s and may end up to 0.1 s after the timeline: on one of 20 s, an
    // end at 20.05 passes and one at 20.2 fails.
    if (!finite(zoom.start) || !finite(zoom.end) || zoom.start < 0 ||
        !(zoom.end - zoom.start >= 0.05) || !(zoom.end <= timeline_length + 0.1) ||
        !within(zoom.scale, zoom_scale) || !within(zoom.x, fraction) || !within(zoom.y, fraction)) {
        return fail("Zoom bounds or scale are invalid");
    }
    return {};
}

Result<void> validate_frame_style(const Style& style) {
    if (!common::find_background(style.background)) return fail("Unknown background");
    if (std::ranges::find(aspect_ratios, style.aspect_ratio) == std::end(aspect_ratios)) {
        return fail("Unsupported aspect ratio");
    }
    // The key is the name shown in the message. Rows are tested from top to bottom, so their order
    // decides which of several bad numbers is reported.
    struct Number {
        const char* key;
        double value;
        Range range;
    };
    const Number numbers[] = {
        {"padding", style.padding, style_padding},
        {"radius", style.radius, style_radius},
        {"shadow", style.shadow, style_shadow},
        {"cursorScale", style.cursor_scale, style_cursor_scale},
    };
    // The bounds in shortest decimal form: "cursorScale must be between 0.5 and 4".
    for (const Number& number : numbers) {
        if (!within(number.value, number.range))
            return fail(fmt::format("{} must be between {} and {}", number.key, number.range.min, number.range.max));
    }
    return {};
}

}  // namespace

Result<void> CaptionStyle::validate() const {
    // One message answers for all five fields; its limits and position names come from the same
    // constants as the test, so the two cannot drift apart.
    if (!within(size, caption_size) || !within(background_opacity, fraction) ||
        std::ranges::find(caption_positions, position) == std::end(caption_positions) ||
        !is_hex_colour(color) || !is_hex_colour(background)) {
        return fail(fmt::format("Invalid caption style: size {}–{}, opacity {}–{}, hex colors and {} position required",
                                caption_size.min, caption_size.max, fraction.min, fraction.max,
                                fmt::join(caption_positions, "/")));
    }
    return {};
}

Result<void> validate_cues(const std::vector<Cue>& cues, double source_duration, CaptionTextCheck caption_text) {
    if (cues.size() > 5000) return fail("At most 5000 captions per audio clip");
    // Cue ids need to be unique within this one list only. The views point into the cues, which
    // must stay unchanged while the set is in use.
    std::unordered_set<std::string_view> ids;
    ids.reserve(cues.size());
    for (const Cue& cue : cues) {
        // The chain stops at the first false term, so an empty id is never inserted, and a
        // repeated one fails because insert reports that nothing was added.
        const bool valid = !cue.id.empty() && ids.insert(cue.id).second && finite(cue.start) &&
                           finite(cue.end) && cue.start >= 0 && cue.end > cue.start &&
                           cue.end <= source_duration + 0.001 && text_allowed(cue.text) &&
                           cue.words.size() <= 1000;
        if (!valid) {
            return fail(fmt::format("Invalid caption: unique ID, text ({}–{} characters) and source bounds required",
                                    caption_text_length.min, caption_text_length.max));
        }
        // The caller's own check sees only text that has passed text_allowed, and its error is
        // returned unchanged.
        if (auto r = caption_text(cue.text); !r) return r;
        for (const Word& word : cue.words) {
            // Words must lie within their cue, give or take 0.001 s: in a cue starting at 1.0, a
            // word may start at 0.9995 but not at 0.998. Unlike a cue, a word may have zero
            // length.
            if (!finite(word.start) || !finite(word.end) || word.start < cue.start - 0.001 ||
                word.start > word.end || word.end > cue.end + 0.001 || word.text.size() > 1000) {
                return fail("Invalid caption token timing");
            }
        }
    }
    return {};
}

Result<void> WebcamStyle::validate() const {
    if (!within(size, webcam_size) || !within(x, fraction) || !within(y, fraction) || !within(roundness, fraction)) {
        return fail(fmt::format("Webcam size must be {}..{}; position and roundness must be {}..{}", webcam_size.min,
                                webcam_size.max, fraction.min, fraction.max));
    }
    return {};
}

// The order carries meaning beyond the choice of message: later steps use what earlier ones
// established, such as unique clip ids for the link map and checked clip bounds before the
// timeline is measured.
Result<void> Project::validate(CaptionTextCheck caption_text) const {
    if (schema_version != 5) {
        return fail("Unsupported project schema version: " + std::to_string(schema_version));
    }
    if (auto r = validate_name(name); !r) return r;
    // Comes before the reserves and loops below, so an oversized project is refused before work is
    // spent on its records.
    if (sources.size() > 1000 || clips.size() > 10000 || audio_clips.size() > 10000 ||
        zooms.size() > 1000) {
        return fail("Project is too large");
    }

    // One set of ids, emptied between the lists: each list is its own namespace. Sized
    // once for the longest list, so that no list makes it grow.
    std::unordered_set<std::string_view> ids;
    ids.reserve(std::max({sources.size(), clips.size(), audio_clips.size(), zooms.size()}));
    for (const Source& source : sources) {
        if (!ids.insert(source.id).second) return fail("Duplicate source ID");
        if (auto r = validate_source(*this, source); !r) return r;
    }

    ids.clear();
    for (const Clip& clip : clips) {
        if (!within(clip.gap_before, {0, 86400})) return fail("Clip gap must be between 0 and 86400 seconds");
        if (!ids.insert(clip.id).second) return fail("Duplicate clip ID");
        if (auto r = validate_clip(*this, clip); !r) return r;
    }

    if (auto r = caption_style.validate(); !r) return r;
    std::size_t cue_count = 0;
    // The total is capped apart from the limit per clip in validate_cues: four clips with 5000
    // captions each reach 20000 and still pass.
    for (const AudioClip& audio : audio_clips) cue_count += audio.captions.size();
    if (cue_count > 20000) return fail("Too many captions");

    std::unordered_map<std::string_view, const Clip*> clips_by_id;
    clips_by_id.reserve(clips.size());
    for (const Clip& clip : clips) clips_by_id.emplace(clip.id, &clip);

    ids.clear();
    std::vector<OverlapEvent> events;
    events.reserve(audio_clips.size() * 2);
    for (const AudioClip& audio : audio_clips) {
        const Source& played = *TRY(this->source(audio.source_id));
        // Cue times are held against the whole source, not the trimmed part that the clip plays,
        // so a caption outside `in`..`out` is still valid.
        if (auto r = validate_cues(audio.captions, played.duration, caption_text); !r) return r;
        if (!ids.insert(audio.id).second) return fail("Duplicate audio clip ID");
        // Must precede the events below, which divide by the speed and need finite times.
        if (auto r = validate_audio_bounds(played, audio); !r) return r;
        if (audio.linked_clip_id && !link_holds(*this, clips_by_id, audio)) return fail("Audio link is invalid");
        events.push_back({audio.start, +1});
        // The length on the timeline is the trimmed length divided by speed: start 5, in 2, out 8
        // and speed 2 end at 5 + 6 / 2 = 8.
        events.push_back({audio.start + (audio.out - audio.in) / audio.speed, -1});
    }
    // At equal times an ending clip leaves before a starting one arrives, so clips that
    // follow each other end to start never count as overlapping.
    std::stable_sort(events.begin(), events.end(), [](const OverlapEvent& a, const OverlapEvent& b) {
        if (a.time != b.time) return a.time < b.time;
        return a.delta < b.delta;
    });
    int sounding = 0;
    for (const OverlapEvent& event : events) {
        sounding += event.delta;
        // The sum rises only at a start, so the seventeenth clip to sound at once trips this;
        // sixteen pass.
        if (sounding > 16) return fail("At most 16 audio clips may overlap");
    }

    ids.clear();
    // Taken only now that the clips and audio clips have passed their checks, and once for all
    // zooms.
    const double timeline_length = duration();
    for (const Zoom& zoom : zooms) {
        if (!ids.insert(zoom.id).second) return fail("Duplicate zoom ID");
        if (auto r = validate_zoom(zoom, timeline_length); !r) return r;
    }

    return validate_frame_style(style);
}

}  // namespace quorvelle::model
