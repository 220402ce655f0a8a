/*
 * Finds the audio clip an edit names, then the cue where one is needed, and changes it in the
 * batch's working copy. Adding and updating share one routine, which converts output times to
 * source times and writes the given fields. A cue may carry words as well as text; changing its
 * text or timing clears the words. Restyling works on the project's caption style instead and
 * needs no clip.
 */
#include "captions/edit.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "captions/resolve.h"
#include "common/json_member.h"
#include "common/utf8.h"

namespace quorvelle::captions {

namespace {

// A given time, in output seconds, as the clip's source seconds.
Result<std::optional<double>> source_time(const nlohmann::json& params, const char* key,
                                          const model::AudioClip& clip) {
    const nlohmann::json* value = json_member(params, key);
    if (!value) return std::nullopt;
    if (!value->is_number() || !std::isfinite(value->get<double>()))
        return fail(std::string(key) + " must be finite");
    // For a clip at output 10 with in 5 and speed 2, time 12 becomes 5 + 2 * 2 = 9.
    return clip.in + (value->get<double>() - clip.start) * clip.speed;
}

// Writes only the fields that were given. Each check that can fail comes before the first write on
// its path, so a failure leaves the cue as it was passed in.
Result<void> change(model::Cue& cue, const model::AudioClip& clip, const nlohmann::json& params) {
    const std::optional<double> start = TRY(source_time(params, "start", clip));
    const std::optional<double> end = TRY(source_time(params, "end", clip));
    // The margin of 0.001 source seconds allows for rounding in the conversion. Only the outer
    // edges are tested here, not whether start comes before end.
    if ((start && *start < clip.in - 0.001) || (end && *end > clip.out + 0.001))
        return fail("Caption timing must stay inside its audio clip in OUTPUT seconds");
    const nlohmann::json* text = json_member(params, "text");
    // A re-timed generated cue keeps the words it showed, as text, before its words go.
    if ((start || end) && !text && !cue.words.empty())
        cue.text = resolved_text(cue, std::fmax(cue.start, clip.in), std::fmin(cue.end, clip.out));
    if (text) {
        if (!text->is_string()) return fail("Caption text must be text");
        // Text that is empty after trimming is stored as it is.
        cue.text = std::string(utf8::trim(text->get_ref<const std::string&>()));
        cue.words.clear();
    }
    if (start) {
        cue.start = *start;
        cue.words.clear();
    }
    if (end) {
        cue.end = *end;
        cue.words.clear();
    }
    return {};
}

// The audio clip named by `audioId`, whose captions every edit but the style's changes.
Result<model::AudioClip*> target_clip(model::Project& project, const nlohmann::json& params) {
    const nlohmann::json* audio_id = json_member(params, "audioId");
    if (!audio_id || !audio_id->is_string()) return fail("audioId required");
    const auto clip = std::find_if(project.audio_clips.begin(), project.audio_clips.end(),
                                   [&](const model::AudioClip& c) { return c.id == audio_id->get_ref<const std::string&>(); });
    if (clip == project.audio_clips.end()) return fail("Audio clip no longer exists");
    // Points into the project's audio list, so it is valid only until that list grows or shrinks.
    return &*clip;
}

// The cue named by `id` in `clip`.
Result<std::vector<model::Cue>::iterator> target_cue(model::AudioClip& clip, const nlohmann::json& params) {
    const nlohmann::json* id = json_member(params, "id");
    // A missing or non-string id takes the same path as an unknown one and gives the same message.
    const auto found = !id || !id->is_string()
                           ? clip.captions.end()
                           : std::find_if(clip.captions.begin(), clip.captions.end(),
                                          [&](const model::Cue& c) { return c.id == id->get_ref<const std::string&>(); });
    if (found == clip.captions.end()) return fail("Caption no longer exists");
    return found;
}

}  // namespace

Result<void> restyle(model::Project& project, const nlohmann::json& params) {
    // Starts from the current style so that keys left out keep their values. Keys outside this
    // list are ignored.
    nlohmann::json merged = to_json(project.caption_style);
    for (const char* key : {"visible", "size", "color", "background", "backgroundOpacity", "position"}) {
        if (const nlohmann::json* value = json_member(params, key)) merged[key] = *value;
    }
    project.caption_style = TRY(model::read_caption_style(std::move(merged)));
    // Runs after the assignment, so a style that reads well but fails validation is already in the
    // project when the error returns.
    return project.caption_style.validate();
}

Result<void> add(model::Project& project, const nlohmann::json& params) {
    model::AudioClip* clip = TRY(target_clip(project, params));
    model::Cue cue;
    cue.id = model::id();
    // Appended before it is filled in, so a failed change leaves the new cue in the list. A time
    // that was not given keeps the cue's default.
    clip->captions.push_back(std::move(cue));
    return change(clip->captions.back(), *clip, params);
}

Result<void> update(model::Project& project, const nlohmann::json& params) {
    model::AudioClip* clip = TRY(target_clip(project, params));
    const auto cue = TRY(target_cue(*clip, params));
    return change(*cue, *clip, params);
}

Result<void> remove(model::Project& project, const nlohmann::json& params) {
    model::AudioClip* clip = TRY(target_clip(project, params));
    const auto cue = TRY(target_cue(*clip, params));
    // Invalidates the iterator, which is not used again.
    clip->captions.erase(cue);
    return {};
}

Result<void> clear(model::Project& project, const nlohmann::json& params) {
    model::AudioClip* clip = TRY(target_clip(project, params));
    clip->captions.clear();
    return {};
}

Result<void> replace(model::Project& project, const nlohmann::json& params) {
    model::AudioClip* clip = TRY(target_clip(project, params));
    const nlohmann::json* cues = json_member(params, "cues");
    if (!cues) return fail("Invalid generated captions");
    // Read in full before the assignment, so a bad list leaves the old captions in place. The
    // reader's own error is replaced by the general sentence.
    auto read = model::read_cues(*cues);
    if (!read) return fail("Invalid generated captions");
    clip->captions = std::move(*read);
    return {};
}

}  // namespace quorvelle::captions
