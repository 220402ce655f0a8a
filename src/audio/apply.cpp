/*
 * Applies audio edits to a project in place, each from a JSON object of parameters. text and num
 * read the parameters, audio_index finds the audio clip, and a failure comes back as a sentence.
 * An audio clip can be tied to a video clip through linked_clip_id; edits that retime, split,
 * remove or detach it go through unlink, which frees it and switches the video clip's audio flag
 * off. cut only reads its lists and leaves the work to cut_ranges.
 */
#include "audio/apply.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "audio/ripple_cut.h"
#include "common/json_member.h"

namespace quorvelle::audio {

namespace {

// A text parameter; absent and non-text values give the same sentence.
Result<std::string> text(const nlohmann::json& params, std::string_view key) {
    const nlohmann::json* value = json_member(params, key);
    if (!value || !value->is_string()) return fail(std::string(key) + " required");
    return value->get<std::string>();
}

// Gives a position, not a pointer, because unlink and erase both need one. It holds only until
// audio_clips gains or loses an element.
Result<std::size_t> audio_index(const model::Project& project, const std::string& id) {
    for (std::size_t i = 0; i < project.audio_clips.size(); ++i) {
        if (project.audio_clips[i].id == id) return i;
    }
    return fail("Audio clip does not exist");
}

}  // namespace

Result<void> add(model::Project& project, const nlohmann::json& params) {
    const std::string source_id = TRY(text(params, "sourceId"));
    const auto found = std::find_if(project.sources.begin(), project.sources.end(),
                                    [&](const model::Source& s) { return s.id == source_id; });
    if (found == project.sources.end()) return fail("Source " + source_id + " does not exist");
    if (!found->has_audio) return fail("Source has no audio");
    // Filled as a local value and added last, so a missing or wrong number returns early with the
    // project unchanged.
    model::AudioClip clip;
    clip.start = TRY(num(params, "start"));
    clip.in = TRY(num(params, "in"));
    clip.out = TRY(num(params, "out"));
    clip.speed = TRY(num(params, "speed", 1.0));
    clip.volume = TRY(num(params, "volume", 1.0));
    clip.id = model::id();
    clip.source_id = found->id;
    clip.name = found->name;
    project.audio_clips.push_back(std::move(clip));
    return {};
}

Result<void> update(model::Project& project, const nlohmann::json& params) {
    const std::string id = TRY(text(params, "id"));
    const std::size_t index = TRY(audio_index(project, id));
    // Every value is read before anything changes, so the sentence never depends on a
    // half-applied update.
    const model::AudioClip& current = project.audio_clips[index];
    // The clip's present value is the fallback: a key left out keeps it, while a key given with a
    // wrong type still fails.
    const double start = TRY(num(params, "start", current.start));
    const double in = TRY(num(params, "in", current.in));
    const double out = TRY(num(params, "out", current.out));
    const double speed = TRY(num(params, "speed", current.speed));
    const double volume = TRY(num(params, "volume", current.volume));
    // A change of timing takes the clip out of its video clip's control; volume alone does not.
    const bool retimed = json_member(params, "start") || json_member(params, "in") || json_member(params, "out") ||
                         json_member(params, "speed");
    // The key's presence decides, not its value: sending "start" with the time the clip already
    // has unlinks it too.
    if (retimed) unlink(project, index);
    model::AudioClip& clip = project.audio_clips[index];
    clip.start = start;
    clip.in = in;
    clip.out = out;
    clip.speed = speed;
    clip.volume = volume;
    return {};
}

Result<void> remove(model::Project& project, const nlohmann::json& params) {
    const std::string id = TRY(text(params, "id"));
    const std::size_t index = TRY(audio_index(project, id));
    // Has to come before the erase, after which index would mean the next clip or lie past the
    // end. The video clip's audio flag stays off once its audio clip is gone.
    unlink(project, index);
    project.audio_clips.erase(project.audio_clips.begin() + static_cast<std::ptrdiff_t>(index));
    return {};
}

Result<void> split(model::Project& project, const nlohmann::json& params) {
    const std::string id = TRY(text(params, "id"));
    const std::size_t index = TRY(audio_index(project, id));
    const double at = TRY(num(params, "at"));
    // Comes before the copy below, or both halves would carry the same linked_clip_id.
    unlink(project, index);
    model::AudioClip& clip = project.audio_clips[index];
    // Turns output time into source time: a clip with start 10, in 2 and speed 2, split at 13,
    // gives 2 + 3 * 2 = 8.
    const double source_at = clip.in + (at - clip.start) * clip.speed;
    // Each half must keep more than 0.01 source seconds; at speed 2 that is 0.005 seconds of
    // output. Written with negations so that a NaN is refused as well.
    if (!(source_at > clip.in + 0.01) || !(source_at < clip.out - 0.01)) {
        return fail("Split must be inside the audio clip in OUTPUT seconds");
    }
    // Copied while clip.out still holds the old end. With out 12 in the example above, the first
    // half keeps 2 to 8 and the second plays 8 to 12 from output second 13.
    model::AudioClip second = clip;
    second.id = model::id();
    second.start = at;
    second.in = source_at;
    clip.out = source_at;
    // Must stay the last step: growing the vector can move its elements and leave the reference
    // clip dangling.
    project.audio_clips.push_back(std::move(second));
    return {};
}

Result<void> detach(model::Project& project, const nlohmann::json& params) {
    const std::string clip_id = TRY(text(params, "clipId"));
    for (std::size_t i = 0; i < project.audio_clips.size(); ++i) {
        // An audio clip without a link never equals an id. The first match is enough, as unlink
        // frees the others tied to the same video clip.
        if (project.audio_clips[i].linked_clip_id == clip_id) {
            unlink(project, i);
            return {};
        }
    }
    return fail("This video clip has no linked audio");
}

Result<void> switch_clip_audio(model::Project& project, const nlohmann::json& params) {
    const std::string clip_id = TRY(text(params, "clipId"));
    const nlohmann::json* enabled = json_member(params, "enabled");
    if (!enabled || !enabled->is_boolean()) return fail("enabled must be boolean");
    for (model::Clip& clip : project.clips) {
        if (clip.id == clip_id) {
            // Sets the flag alone; audio clips linked to this video clip keep their link.
            clip.audio = enabled->get<bool>();
            return {};
        }
    }
    return fail("Clip does not exist");
}

// Both lists are read in full before cut_ranges runs, so a malformed entry fails with nothing
// changed. Ids are not looked up here, and ranges are passed on in the order given, without a
// check that start lies before end.
Result<void> cut(model::Project& project, const nlohmann::json& params) {
    const nlohmann::json* ids = json_member(params, "audioIds");
    if (!ids || !ids->is_array()) return fail("audioIds must be an array");
    std::vector<std::string> audio_ids;
    audio_ids.reserve(ids->size());
    for (const nlohmann::json& id : *ids) {
        if (!id.is_string()) return fail("audioIds must contain strings");
        audio_ids.push_back(id.get<std::string>());
    }
    const nlohmann::json* list = json_member(params, "ranges");
    if (!list || !list->is_array()) return fail("ranges must be an array");
    std::vector<Range> ranges;
    ranges.reserve(list->size());
    for (const nlohmann::json& item : *list) {
        const double start = TRY(num(item, "start"));
        const double end = TRY(num(item, "end"));
        ranges.push_back({start, end});
    }
    return cut_ranges(project, audio_ids, ranges);
}

Result<double> num(const nlohmann::json& params, std::string_view key, std::optional<double> fallback) {
    const nlohmann::json* value = json_member(params, key);
    if (!value) {
        // The fallback stands in only for an absent key: "speed": "2" fails even where 1.0 is the
        // fallback.
        if (fallback) return *fallback;
        return fail(std::string(key) + " required");
    }
    if (value->is_number()) {
        const double number = value->get<double>();
        if (std::isfinite(number)) return number;
    }
    return fail(std::string(key) + " must be a finite number");
}

void unlink(model::Project& project, std::size_t index) {
    auto& linked = project.audio_clips[index].linked_clip_id;
    // Makes the call harmless for a clip that has no link, so callers need not test first.
    if (!linked) return;
    // Takes the id out before the reset destroys it; the search and the loop below still compare
    // against it.
    const std::string clip_id = std::move(*linked);
    linked.reset();
    const auto clip = std::find_if(project.clips.begin(), project.clips.end(),
                                   [&](const model::Clip& c) { return c.id == clip_id; });
    if (clip == project.clips.end()) return;
    clip->audio = false;
    for (model::AudioClip& audio : project.audio_clips) {
        // More than one audio clip can name the same video clip, and all of them are freed
        // together now that its flag is off.
        if (audio.linked_clip_id == clip_id) audio.linked_clip_id.reset();
    }
}

}  // namespace quorvelle::audio
