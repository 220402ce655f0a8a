// Records as JSON values (the form of every API answer). Objects are nlohmann's sorted
// maps, so written values list their keys in byte order; only the project file keeps
// declaration order (model/file_format.cpp).
#include <cmath>

#include <nlohmann/json.hpp>

#include "model/project.h"
#include "model/record_writer.h"

namespace quorvelle::model {

namespace schema {

// The two records that only ever travel in answers, described for the answer writer.
template <>
struct Record<ResolvedCue> {
    static constexpr auto fields = std::tuple{
        Field<ResolvedCue, std::string>{"audioId", &ResolvedCue::audio_id, N::required},
        Field<ResolvedCue, std::string>{"id", &ResolvedCue::id, N::required},
        Field<ResolvedCue, double>{"start", &ResolvedCue::start, N::required},
        Field<ResolvedCue, double>{"end", &ResolvedCue::end, N::required},
        Field<ResolvedCue, std::string>{"text", &ResolvedCue::text, N::required},
    };
};

template <>
struct Record<State> {
    static constexpr auto fields = std::tuple{
        Field<State, std::vector<ResolvedCue>>{"captionCues", &State::caption_cues, N::required},
        Field<State, Project>{"project", &State::project, N::required},
        Field<State, bool>{"canUndo", &State::can_undo, N::required},
        Field<State, bool>{"canRedo", &State::can_redo, N::required},
        Field<State, std::optional<std::string>>{"projectPath", &State::project_path, N::required},
    };
};

}  // namespace schema

namespace {

nlohmann::json number(double value) {
    if (!std::isfinite(value)) return nullptr;
    return value;
}

nlohmann::json optional_text(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return *text;
}

template <class T>
nlohmann::json list(const std::vector<T>& items) {
    nlohmann::json value = nlohmann::json::array();
    auto& array = value.get_ref<nlohmann::json::array_t&>();
    array.reserve(items.size());
    for (const auto& item : items) array.push_back(to_json(item));
    return value;
}

}  // namespace

nlohmann::json to_json(MediaKind kind) { return std::string(to_string(kind)); }

nlohmann::json to_json(const RecordingTracks& recording) {
    nlohmann::json value = nlohmann::json::object();
    value["microphone"] = optional_text(recording.microphone);
    value["webcam"] = optional_text(recording.webcam);
    return value;
}

nlohmann::json to_json(const CursorPoint& point) {
    nlohmann::json value = nlohmann::json::object();
    value["t"] = number(point.t);
    value["x"] = number(point.x);
    value["y"] = number(point.y);
    value["click"] = point.click;
    return value;
}

nlohmann::json to_json(const Source& source) {
    nlohmann::json value = nlohmann::json::object();
    value["kind"] = to_json(source.kind);
    if (source.recording) value["recording"] = to_json(*source.recording);
    value["id"] = source.id;
    value["name"] = source.name;
    value["path"] = source.path;
    value["duration"] = number(source.duration);
    value["width"] = source.width;
    value["height"] = source.height;
    value["fps"] = number(source.fps);
    value["hasAudio"] = source.has_audio;
    value["cursor"] = list(source.cursor ? *source.cursor : *empty_cursor());
    if (source.thumbnail) value["thumbnail"] = *source.thumbnail;
    return value;
}

nlohmann::json to_json(const WebcamStyle& webcam) {
    nlohmann::json value = nlohmann::json::object();
    value["visible"] = webcam.visible;
    value["mirror"] = webcam.mirror;
    value["size"] = number(webcam.size);
    value["x"] = number(webcam.x);
    value["y"] = number(webcam.y);
    value["roundness"] = number(webcam.roundness);
    return value;
}

nlohmann::json to_json(const Clip& clip) {
    nlohmann::json value = nlohmann::json::object();
    value["gapBefore"] = number(clip.gap_before);
    value["webcam"] = to_json(clip.webcam);
    value["id"] = clip.id;
    value["sourceId"] = clip.source_id;
    value["name"] = clip.name;
    value["in"] = number(clip.in);
    value["out"] = number(clip.out);
    value["speed"] = number(clip.speed);
    value["audio"] = clip.audio;
    return value;
}

nlohmann::json to_json(const AudioClip& audio_clip) {
    nlohmann::json value = nlohmann::json::object();
    value["captions"] = to_json(audio_clip.captions);
    value["id"] = audio_clip.id;
    value["sourceId"] = audio_clip.source_id;
    value["name"] = audio_clip.name;
    value["start"] = number(audio_clip.start);
    value["in"] = number(audio_clip.in);
    value["out"] = number(audio_clip.out);
    value["speed"] = number(audio_clip.speed);
    value["volume"] = number(audio_clip.volume);
    if (audio_clip.linked_clip_id) value["linkedClipId"] = *audio_clip.linked_clip_id;
    return value;
}

nlohmann::json to_json(const Zoom& zoom) {
    nlohmann::json value = nlohmann::json::object();
    value["id"] = zoom.id;
    value["start"] = number(zoom.start);
    value["end"] = number(zoom.end);
    value["scale"] = number(zoom.scale);
    value["x"] = number(zoom.x);
    value["y"] = number(zoom.y);
    value["follow"] = zoom.follow;
    return value;
}

nlohmann::json to_json(const Style& style) {
    nlohmann::json value = nlohmann::json::object();
    value["background"] = style.background;
    value["padding"] = number(style.padding);
    value["radius"] = number(style.radius);
    value["shadow"] = number(style.shadow);
    value["aspectRatio"] = style.aspect_ratio;
    value["cursorScale"] = number(style.cursor_scale);
    return value;
}

nlohmann::json to_json(const Project& project) {
    nlohmann::json value = nlohmann::json::object();
    value["schemaVersion"] = project.schema_version;
    value["id"] = project.id;
    value["name"] = project.name;
    value["revision"] = project.revision;
    value["sources"] = list(project.sources);
    value["clips"] = list(project.clips);
    value["audioClips"] = list(project.audio_clips);
    value["zooms"] = list(project.zooms);
    value["style"] = to_json(project.style);
    value["captionStyle"] = to_json(project.caption_style);
    return value;
}

nlohmann::json to_json(const State& state) {
    nlohmann::json value = nlohmann::json::object();
    value["captionCues"] = to_json(state.caption_cues);
    value["project"] = to_json(state.project);
    value["canUndo"] = state.can_undo;
    value["canRedo"] = state.can_redo;
    value["projectPath"] = optional_text(state.project_path);
    return value;
}

std::string to_json_text(const State& state) {
    std::string out;
    std::size_t estimate = schema::text_estimate(state.project) + state.caption_cues.size() * 160;
    for (const auto& cue : state.caption_cues) estimate += cue.text.size();
    schema::RecordWriter<schema::Layout::answer>(out, estimate).value(state, 0);
    return out;
}

namespace {

std::size_t answer_estimate(const State& state) {
    std::size_t estimate = schema::text_estimate(state.project) + state.caption_cues.size() * 160;
    for (const auto& cue : state.caption_cues) estimate += cue.text.size();
    return estimate;
}

}  // namespace

std::string to_json_text(const State& state, WrittenRecords& written) {
    std::string out;
    schema::RecordWriter<schema::Layout::answer>(out, answer_estimate(state), &written.texts().answer).value(state, 0);
    return out;
}

}  // namespace quorvelle::model
