/*
 * Builds the JSON view of a project's captions, with one pass over the audio clips for the tracks
 * and the resolved captions for the cues. Plan::apply also uses it to describe the project after a
 * batch.
 */
#include "captions/inspect.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "captions/resolve.h"

namespace quorvelle::captions {

namespace {

// A number that is not finite has no JSON form; validation keeps them out of projects.
nlohmann::json number(double value) {
    if (!std::isfinite(value)) return nullptr;
    return value;
}

}  // namespace

nlohmann::json inspect(const model::Project& project) {
    nlohmann::json tracks = nlohmann::json::array();
    for (const model::AudioClip& clip : project.audio_clips) {
        nlohmann::json track = nlohmann::json::object();
        track["audioId"] = clip.id;
        track["count"] = clip.captions.size();
        // Speed shortens or stretches the clip on the output timeline: start 10, in 2, out 8 and
        // speed 2 give an end of 13.
        track["end"] = number(clip.start + (clip.out - clip.in) / clip.speed);
        track["muted"] = clip.volume <= 0;
        track["name"] = clip.name;
        track["sourceId"] = clip.source_id;
        track["start"] = number(clip.start);
        tracks.push_back(std::move(track));
    }
    nlohmann::json view = nlohmann::json::object();
    view["cues"] = to_json(resolve(project));
    view["projectId"] = project.id;
    view["revision"] = project.revision;
    view["style"] = to_json(project.caption_style);
    view["tracks"] = std::move(tracks);
    return view;
}

}  // namespace quorvelle::captions
