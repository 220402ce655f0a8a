/*
 * Applies edits to a project held in memory: each function reads its JSON parameters with the
 * typed readers, changes zooms, style, a clip's webcam or the name in place, and passes the first
 * failure up through TRY. Single zooms are found by id, and a clip through clip_index. zoom_auto
 * differs in that it walks the clips in timeline order, turns recorded cursor clicks into zooms
 * and replaces the whole zoom list. No state is kept between calls; what one edit leaves for the
 * next is in the project.
 */
#include "engine/look_edits.h"

#include <algorithm>
#include <array>

#include "common/utf8.h"
#include "engine/params.h"
#include "engine/placement.h"
#include "model/limits.h"

namespace quorvelle::engine {
namespace {

// Shared by two cases of zoom_auto: a project without clips, and clips whose used ranges hold no
// cursor sample.
constexpr const char* no_cursor_data =
    "No cursor data in the timeline. Auto-follow requires a recording with cursor data.";
// These four are spans of timeline time, so they are compared after a clip's speed has been
// applied, not with raw sample times.
constexpr double auto_lead_in = 1.1;
constexpr double auto_hold = 3.0;
constexpr double auto_merge_distance = 0.8;
constexpr double auto_shortest = 1.5;

// The pointer goes into project.zooms and is valid only until a zoom is added or erased, so use it
// before changing the list.
model::Zoom* find_zoom(model::Project& project, const std::string& id) {
    for (auto& zoom : project.zooms) {
        if (zoom.id == id) return &zoom;
    }
    return nullptr;
}

}  // namespace

// The zoom is built apart and appended only once every parameter has been read, so a failed read
// adds nothing. Start and end have no default; their order is not checked here.
Result<void> zoom_add(model::Project& project, const nlohmann::json& params) {
    model::Zoom zoom;
    zoom.id = model::id();
    zoom.start = TRY(number(params, "start"));
    zoom.end = TRY(number(params, "end"));
    zoom.scale = TRY(optional_number(params, "scale", 1.5));
    zoom.x = TRY(optional_number(params, "x", 0.5));
    zoom.y = TRY(optional_number(params, "y", 0.5));
    zoom.follow = TRY(boolean(params, "follow", true));
    project.zooms.push_back(std::move(zoom));
    return {};
}

Result<void> zoom_update(model::Project& project, const nlohmann::json& params) {
    std::string id = TRY(string(params, "id"));
    model::Zoom* zoom = find_zoom(project, id);
    if (zoom == nullptr) return fail("Zoom does not exist");
    // Each absent key falls back to the value the zoom already has, which makes this a partial
    // update.
    zoom->start = TRY(optional_number(params, "start", zoom->start));
    zoom->end = TRY(optional_number(params, "end", zoom->end));
    zoom->scale = TRY(optional_number(params, "scale", zoom->scale));
    zoom->x = TRY(optional_number(params, "x", zoom->x));
    zoom->y = TRY(optional_number(params, "y", zoom->y));
    std::optional<bool> follow = TRY(optional_boolean(params, "follow"));
    // Tests whether the key was given, not its value, so an explicit false is stored and an absent
    // key changes nothing.
    if (follow) zoom->follow = *follow;
    return {};
}

Result<void> zoom_delete(model::Project& project, const nlohmann::json& params) {
    std::string id = TRY(string(params, "id"));
    auto found = std::find_if(project.zooms.begin(), project.zooms.end(),
                              [&](const model::Zoom& zoom) { return zoom.id == id; });
    if (found == project.zooms.end()) return fail("Zoom does not exist");
    project.zooms.erase(found);
    return {};
}

// Collects the zooms in a local list and moves it into the project as the last step, so every
// failure leaves the existing zooms alone, while success discards them all, hand-made ones
// included.
Result<void> zoom_auto(model::Project& project, const nlohmann::json& params) {
    double scale = 1.5;
    if (has(params, "scale")) {
        scale = TRY(number(params, "scale"));
        // Checked before the clips are looked at, so a scale out of range is reported even for an
        // empty project.
        if (!model::zoom_scale.contains(scale)) {
            return fail("Zoom scale must be between " + decimal(model::zoom_scale.min) + " and " +
                        decimal(model::zoom_scale.max));
        }
    }
    if (project.clips.empty()) return fail(no_cursor_data);

    std::vector<model::Zoom> zooms;
    bool any_sample = false;
    double running = 0;
    for (const auto& clip : project.clips) {
        const double position = running + clip.gap_before;
        const double length = clip_length(clip);
        // Advanced before any clip can be skipped, because the position of each later clip builds
        // on it.
        running = position + length;
        const model::Source* source = TRY(project.source(clip.source_id));
        const std::vector<model::CursorPoint>& track = *source->cursor;

        std::vector<const model::CursorPoint*> in_range;
        for (const auto& sample : track) {
            // The range is half-open: with in 2 and out 5, a sample at 5 is left out, so a clip
            // that continues from 5 does not share it.
            if (sample.t >= clip.in && sample.t < clip.out) in_range.push_back(&sample);
        }
        // Noted before the length test, so a project whose sampled clips are all too short
        // succeeds with an empty zoom list rather than reporting missing cursor data.
        if (!in_range.empty()) any_sample = true;
        if (length < auto_shortest || track.empty()) continue;

        bool any_click = false;
        // Marks where this clip's zooms begin, so a click never extends a zoom that belongs to the
        // clip before.
        std::size_t first_of_clip = zooms.size();
        for (const model::CursorPoint* sample : in_range) {
            if (!sample->click) continue;
            any_click = true;
            // Maps recording time to timeline time. With position 20, in 4 and speed 2, a click at
            // 10 lands at 20 + 6 / 2 = 23, giving a zoom from 21.9 to 26 if the clip lasts that
            // long.
            double at = position + (sample->t - clip.in) / clip.speed;
            double start = std::max(at - auto_lead_in, position);
            double end = std::min(at + auto_hold, position + length);
            if (zooms.size() > first_of_clip &&
                start <= zooms.back().end + auto_merge_distance) {
                // A close click lengthens the previous zoom instead of starting another: after a
                // zoom ending at 26, a click at 27 starts at 25.9, within 26.8, and moves the end
                // to 30. The scale and centre stay those of the first click.
                zooms.back().end = std::max(zooms.back().end, end);
            } else if (end - start >= auto_shortest) {
                zooms.push_back(model::Zoom{.id = model::id(), .start = start, .end = end,
                                            .scale = scale, .x = sample->x, .y = sample->y,
                                            .follow = true});
            }
        }
        // A clip with samples but no click gets one zoom over its full length. A click whose own
        // zoom was dropped as too short still counts, so such a clip gets none.
        if (!any_click && !in_range.empty()) {
            zooms.push_back(model::Zoom{.id = model::id(), .start = position,
                                        .end = position + length, .scale = scale,
                                        .x = in_range.front()->x, .y = in_range.front()->y,
                                        .follow = true});
        }
    }
    if (!any_sample) return fail(no_cursor_data);
    project.zooms = std::move(zooms);
    return {};
}

Result<void> style_update(model::Project& project, const nlohmann::json& params) {
    if (!params.is_object()) return fail("Style must be an object");
    static constexpr std::array<std::string_view, 6> known = {
        "background", "aspectRatio", "padding", "radius", "shadow", "cursorScale"};
    // Members are visited in byte order of their keys, so the first unknown key named
    // is the first in that order.
    for (const auto& [key, value] : params.items()) {
        // All keys are checked before the first assignment, so an unknown one leaves the style
        // untouched.
        if (std::find(known.begin(), known.end(), key) == known.end()) {
            return fail("Unknown style property: " + key);
        }
    }
    model::Style& style = project.style;
    if (has(params, "background")) style.background = TRY(string(params, "background"));
    if (has(params, "aspectRatio")) style.aspect_ratio = TRY(string(params, "aspectRatio"));
    style.padding = TRY(optional_number(params, "padding", style.padding));
    style.radius = TRY(optional_number(params, "radius", style.radius));
    style.shadow = TRY(optional_number(params, "shadow", style.shadow));
    style.cursor_scale = TRY(optional_number(params, "cursorScale", style.cursor_scale));
    return {};
}

Result<void> webcam_update(model::Project& project, const nlohmann::json& params) {
    std::size_t index = TRY(clip_index(project.clips, params));
    model::Clip& clip = project.clips[index];
    const model::Source* source = TRY(project.source(clip.source_id));
    if (!source->recording || !source->recording->webcam) {
        return fail("This clip has no recorded webcam");
    }
    // The current style is written out as JSON, the given keys are laid over it and the result is
    // read back, so absent keys keep their values. Unlike in style_update, keys outside the list
    // are ignored.
    nlohmann::json bubble = model::to_json(clip.webcam);
    for (const char* key : {"visible", "mirror", "size", "x", "y", "roundness"}) {
        if (const nlohmann::json* value = json_member(params, key)) bubble[key] = *value;
    }
    clip.webcam = TRY(model::read_webcam_style(bubble));
    return clip.webcam.validate();
}

Result<void> project_rename(model::Project& project, const nlohmann::json& params) {
    std::string name = TRY(string(params, "name"));
    project.name = std::string(utf8::trim(name));
    return {};
}

}  // namespace quorvelle::engine
