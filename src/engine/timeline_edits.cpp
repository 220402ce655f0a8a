/*
 * Applies the timeline edits split, trim, move, speed, insert, delete and duplicate to a project
 * in memory, each from its JSON parameters. Clips store no output position: it follows from the
 * gaps and lengths before them, so changing one clip shifts the later ones by itself. Zooms do
 * carry output times, and edits that change timing therefore adjust them separately. Positions and
 * lengths must be measured before the clips change. Some edits write before their last check, so a
 * project is only usable after success.
 */
#include "engine/timeline_edits.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "engine/params.h"
#include "engine/placement.h"
#include "model/limits.h"
#include "model/linked_audio.h"

namespace quorvelle::engine {
namespace {

// Source seconds that each half of a split must exceed; at speed 2 this is 0.005 s of output.
constexpr double split_margin = 0.01;

// Makes room for `length` output seconds inserted at output time `at`: zooms from `at`
// on move later, a zoom running across `at` grows at its end.
void open_zooms(model::Project& project, double at, double length) {
    for (auto& zoom : project.zooms) {
        // Inserting 2 s at 5 turns a zoom of 5 to 6 into 7 to 8, and one of 4 to 6 into 4 to 8. A
        // zoom that ends exactly at 5 is left as it is.
        if (zoom.start >= at) {
            zoom.start += length;
            zoom.end += length;
        } else if (zoom.end > at) {
            zoom.end += length;
        }
    }
}

Result<void> check_all_exist(const model::Project& project,
                             const std::vector<std::string>& ids) {
    // The set holds views into the clips' own ids, so the clips must not change while it is in
    // use.
    std::unordered_set<std::string_view> present;
    for (const auto& clip : project.clips) present.insert(clip.id);
    for (const auto& id : ids) {
        if (!present.contains(id)) return fail("A selected clip no longer exists");
    }
    return {};
}

}  // namespace

Result<void> timeline_split(model::Project& project, const nlohmann::json& params) {
    std::size_t index = TRY(clip_index(project.clips, params));
    double at = TRY(number(params, "at"));
    double position = clip_position(project, index);
    model::Clip& clip = project.clips[index];
    // Converts output time to source time. For a clip at 4 s with in 10 and speed 2, a split at 6
    // s falls on 10 + (6 - 4) * 2 = 14.
    double split = clip.in + (at - position) * clip.speed;
    if (!(split > clip.in + split_margin && split < clip.out - split_margin)) {
        return fail("Split must be inside the selected clip");
    }

    model::Clip right = clip;
    right.id = model::id();
    // The right half starts where the left one ends. Keeping the copied gap would push it and
    // every later clip back; the left half keeps the original gap.
    right.gap_before = 0;
    right.in = split;
    clip.out = split;
    // Copied before the insert, which can move the clips in memory and leave the reference `clip`
    // dangling.
    std::string left_id = clip.id;
    project.clips.insert(project.clips.begin() + static_cast<std::ptrdiff_t>(index) + 1,
                         right);
    model::inherit_linked(project, left_id, right.id);
    return {};
}

Result<void> timeline_trim(model::Project& project, const nlohmann::json& params) {
    std::size_t index = TRY(clip_index(project.clips, params));
    double position = clip_position(project, index);
    const double old_in = project.clips[index].in;
    const double old_out = project.clips[index].out;
    const double speed = project.clips[index].speed;
    // The old length has to be taken here, before in and out are overwritten; both the zoom warp
    // and the fixed placement need it.
    const double old_length = (old_out - old_in) / speed;

    project.clips[index].in = TRY(optional_number(params, "in", old_in));
    project.clips[index].out = TRY(optional_number(params, "out", old_out));
    const double new_in = project.clips[index].in;
    const double new_length = clip_length(project.clips[index]);
    if (!(new_length > 0)) return fail("Trim must keep a positive duration");
    // The recording has nothing before its own start, with ripple or without.
    if (new_in < 0) return fail(trim_before_recording_sentence);

    bool ripple = TRY(boolean(params, "ripple", true));
    // The same in and out move nothing: working the positions out again could shift a
    // gap or a zoom by a rounding and turn a no-change edit into a revision. Zooms past
    // the timeline's end are still brought inside it, as every trim does.
    if (new_in == old_in && project.clips[index].out == old_out) {
        clamp_zooms(project);
        return {};
    }
    // With ripple the later clips follow the new length on their own, so only the zooms need work.
    if (ripple) {
        warp_zooms(project, position, old_length, new_length);
        return {};
    }

    // Without ripple every other clip, and the picture the trimmed clip keeps, stays
    // where it was on the output timeline.
    Placement placement = positioned_clips(project);
    // The placement was computed after the trim, so later clips have already shifted. If 10 s
    // became 8 s, a clip that stood at 10 now reads 8, and adding 10 - 8 puts it back.
    for (std::size_t i = index + 1; i < placement.size(); ++i) {
        placement[i].first += old_length - new_length;
    }
    // Moving in from 0 to 2 at speed 1 starts a clip at 4 s on 6 s instead, so the remaining
    // frames play when they did before. At speed 2 the same change moves the start by only 1 s.
    placement[index].first = position + (new_in - old_in) / speed;
    // The kept picture stays where it was, so an earlier in point reaches back before
    // the clip's start; past the timeline's beginning there is nowhere for it to go.
    if (placement[index].first < -placement_tolerance) {
        return fail("Without ripple this trim would start the clip before 0 s; choose a later in point or trim with "
                    "ripple");
    }
    TRY(set_positions(project, std::move(placement)));
    clamp_zooms(project);
    return {};
}

// Works in two ways: `index` changes the order of the clips, while `start` gives one clip a new
// output time.
Result<void> timeline_move(model::Project& project, const nlohmann::json& params) {
    std::size_t index = TRY(clip_index(project.clips, params));
    bool has_start = has(params, "start");
    if (has_start && has(params, "index")) {
        return fail("Supply either start or index, not both");
    }

    if (!has_start) {
        const nlohmann::json* value = json_member(params, "index");
        std::optional<std::uint64_t> target =
            value == nullptr ? std::nullopt : whole_number(*value);
        if (!target) return fail("index must be an integer");
        // The index counts positions after the clip has been taken out, so the last valid one is
        // size - 1. With A, B, C, moving A to 2 gives B, C, A. The clip takes its gap along, and
        // the zooms keep their times.
        if (*target >= project.clips.size()) return fail("Move index is outside the timeline");
        model::Clip moved = std::move(project.clips[index]);
        project.clips.erase(project.clips.begin() + static_cast<std::ptrdiff_t>(index));
        project.clips.insert(project.clips.begin() + static_cast<std::ptrdiff_t>(*target),
                             std::move(moved));
        return {};
    }

    double start = TRY(number(params, "start"));
    if (start < 0) return fail("Clip start must be nonnegative");
    Placement placement = positioned_clips(project);
    // Only this clip gets a new time; the others are handed to set_positions at the times they
    // have now.
    placement[index].first = start;
    TRY(set_positions(project, std::move(placement)));
    clamp_zooms(project);
    return {};
}

Result<void> timeline_speed(model::Project& project, const nlohmann::json& params) {
    std::size_t index = TRY(clip_index(project.clips, params));
    // Position and length are read at the old speed, since the zoom warp needs both lengths. Ten
    // source seconds last 10 s at speed 1 and 5 s at speed 2.
    double position = clip_position(project, index);
    double old_length = clip_length(project.clips[index]);
    double speed = TRY(number(params, "speed"));
    if (!model::clip_speed.contains(speed)) {
        return fail("Speed must be between " + decimal(model::clip_speed.min) + " and " +
                    decimal(model::clip_speed.max));
    }
    project.clips[index].speed = speed;
    warp_zooms(project, position, old_length, clip_length(project.clips[index]));
    return {};
}

Result<void> timeline_insert(model::Project& project, const nlohmann::json& params) {
    std::string source_id = TRY(string(params, "sourceId"));
    auto found = project.source(source_id);
    if (!found) return fail("Source does not exist in this project");
    const model::Source* source = *found;
    bool audio = TRY(boolean(params, "audio", true));

    model::Clip clip;
    clip.id = model::id();
    clip.source_id = source->id;
    clip.name = source->name;
    clip.in = TRY(number(params, "in"));
    clip.out = TRY(number(params, "out"));
    clip.speed = TRY(optional_number(params, "speed", 1));
    clip.gap_before = 0;
    clip.webcam = model::WebcamStyle{};
    clip.audio = audio;
    // Out may pass the source's duration by up to a millisecond, so a rounded duration sent back
    // as the out point is still accepted.
    if (clip.in < 0 || clip.out <= clip.in || clip.out > source->duration + 0.001 ||
        !model::clip_speed.contains(clip.speed)) {
        return fail("Insert requires 0 <= in < out <= source duration and speed " + decimal(model::clip_speed.min) +
                    ".." + decimal(model::clip_speed.max));
    }

    // Without an index the clip goes to the end, and an index equal to the clip count means the
    // same.
    std::size_t index = project.clips.size();
    if (const nlohmann::json* value = json_member(params, "index")) {
        std::optional<std::uint64_t> given = whole_number(*value);
        if (!given || *given > project.clips.size()) {
            return fail("Insert index must be between 0 and the clip count");
        }
        index = static_cast<std::size_t>(*given);
    }
    // The zooms move before the insert, while `index` still marks the boundary between the old
    // clips. The new clip has no gap, so its length is all the room it needs.
    open_zooms(project, end_before(project, index), clip_length(clip));
    project.clips.insert(project.clips.begin() + static_cast<std::ptrdiff_t>(index),
                         std::move(clip));
    return {};
}

Result<void> timeline_delete(model::Project& project, const nlohmann::json& params) {
    std::vector<std::string> ids = TRY(clip_ids(params));
    TRY(check_all_exist(project, ids));
    std::unordered_set<std::string_view> listed(ids.begin(), ids.end());

    // Each span starts after the clip's gap, so the gap itself is not part of what is cut.
    std::vector<std::pair<double, double>> spans;
    double t = 0;
    for (const auto& clip : project.clips) {
        double position = t + clip.gap_before;
        t = position + clip_length(clip);
        if (listed.contains(clip.id)) spans.emplace_back(position, t);
    }
    // Cutting from the last span to the first keeps the earlier spans valid. With spans 2 to 4 and
    // 6 to 9, cutting the first one first would shift the second away from its measured times.
    for (auto span = spans.rbegin(); span != spans.rend(); ++span) {
        TRY(cut(project, span->first, span->second));
    }
    return {};
}

Result<void> timeline_duplicate(model::Project& project, const nlohmann::json& params) {
    std::vector<std::string> ids = TRY(clip_ids(params));
    TRY(check_all_exist(project, ids));
    std::unordered_set<std::string_view> listed(ids.begin(), ids.end());

    // Copies are gathered in timeline order, whatever the order of the ids, and an id given twice
    // yields one copy.
    std::vector<model::Clip> copies;
    std::size_t last_listed = 0;
    for (std::size_t i = 0; i < project.clips.size(); ++i) {
        if (!listed.contains(project.clips[i].id)) continue;
        last_listed = i;
        model::Clip copy = project.clips[i];
        copy.id = model::id();
        copies.push_back(std::move(copy));
    }
    // Copies of linked audio are appended in the order of the copied clips.
    {
        // The counter pairs each listed clip with its copy because this loop walks the clips in
        // the same order as the one above. It must therefore run before the copies are inserted.
        std::size_t c = 0;
        for (const auto& clip : project.clips) {
            if (listed.contains(clip.id)) model::inherit_linked(project, clip.id, copies[c++].id);
        }
    }

    // The copies go after the last listed clip unless `afterClipId` names another, which need not
    // be one of the listed clips.
    std::size_t anchor = last_listed;
    if (const nlohmann::json* after = json_member(params, "afterClipId")) {
        if (!after->is_string()) return fail("afterClipId must be text");
        const auto& after_id = after->get_ref<const std::string&>();
        auto found = std::find_if(project.clips.begin(), project.clips.end(),
                                  [&](const model::Clip& clip) { return clip.id == after_id; });
        if (found == project.clips.end()) return fail("afterClipId not found");
        anchor = static_cast<std::size_t>(found - project.clips.begin());
    }
    std::size_t insert_at = anchor + 1;

    // Copies keep their gaps, so these count as well: a 3 s clip with a 1 s gap needs 4 s of room.
    double copied_length = 0;
    for (const auto& copy : copies) copied_length += copy.gap_before + clip_length(copy);
    open_zooms(project, end_before(project, insert_at), copied_length);
    project.clips.insert(project.clips.begin() + static_cast<std::ptrdiff_t>(insert_at),
                         std::make_move_iterator(copies.begin()),
                         std::make_move_iterator(copies.end()));
    return {};
}

}  // namespace quorvelle::engine
