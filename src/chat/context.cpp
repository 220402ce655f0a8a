#include "chat/context.h"

#include <algorithm>
#include <cmath>

namespace quorvelle::chat {
namespace {

using nlohmann::json;

const char* const track_semantics =
    "B-roll replaces sequential visuals while independent narration continues. Video clips can be positioned with "
    "gaps using timeline.move start; gaps show solid black. Recorded webcam overlays are supported through "
    "webcam.update; they follow the screen source trims/speed/cuts and remain fixed while the screen zooms. General "
    "arbitrary video overlays remain unsupported. Recording microphone and system sound are separately editable "
    "linked audio; detaching either detaches both without discarding the other. Independent audio survives visual "
    "deletion; timeline.tighten_pauses defaults to cutting ALL tracks together; cutVideo:false tightens selected "
    "audio while keeping B-roll intact. timeline.cut_ranges with rippleAudio:true cuts ALL tracks. Use audioIds from "
    "audioTimeline for detached narration pause detection. All edits are undoable. Independent audio contributes to "
    "total duration; audioTailIds extend beyond the visual end.";

constexpr std::size_t click_limit = 64;

json member(const json& object, const char* key) {
    return object.is_object() && object.contains(key) ? object[key] : json();
}

double number(const json& object, const char* key, double fallback) {
    json value = member(object, key);
    return value.is_number() ? value.get<double>() : fallback;
}

json written(double value) { return std::isfinite(value) ? json(value) : json(); }

json source_summary(const json& source) {
    json clicks = json::array();
    json cursor = member(source, "cursor");
    if (cursor.is_array()) {
        for (const auto& point : cursor) {
            if (clicks.size() >= click_limit) break;
            if (member(point, "click") == true) clicks.push_back(point);
        }
    }
    return {{"id", member(source, "id")},         {"name", member(source, "name")},
            {"duration", member(source, "duration")}, {"width", member(source, "width")},
            {"height", member(source, "height")}, {"hasAudio", member(source, "hasAudio")},
            {"kind", member(source, "kind")},     {"recording", member(source, "recording")},
            {"clicks", clicks}};
}

}  // namespace

json context(const json& view, const json& params) {
    json project = member(view, "project");

    json sources = json::array();
    if (json list = member(project, "sources"); list.is_array()) {
        for (const auto& source : list) sources.push_back(source_summary(source));
    }

    json timeline = json::array();
    double end_of_video = 0;
    if (json clips = member(project, "clips"); clips.is_array()) {
        std::size_t index = 0;
        for (const auto& clip : clips) {
            double in = number(clip, "in", 0), out = number(clip, "out", 0), speed = number(clip, "speed", 1);
            double duration = (out - in) / speed;
            double start = end_of_video + number(clip, "gapBefore", 0);
            double end = start + duration;
            end_of_video = end;
            timeline.push_back({{"index", index++},
                                {"clipId", member(clip, "id")},
                                {"sourceId", member(clip, "sourceId")},
                                {"name", member(clip, "name")},
                                {"start", written(start)},
                                {"end", written(end)},
                                {"duration", written(duration)},
                                {"sourceIn", member(clip, "in")},
                                {"sourceOut", member(clip, "out")},
                                {"speed", member(clip, "speed")}});
        }
    }

    json audio_timeline = json::array();
    json audio_clips = json::array();
    double end_of_audio = 0;
    std::vector<double> audio_ends;
    if (json list = member(project, "audioClips"); list.is_array()) {
        for (const auto& audio : list) {
            double start = number(audio, "start", 0), in = number(audio, "in", 0), out = number(audio, "out", 0),
                   speed = number(audio, "speed", 1);
            double duration = (out - in) / speed;
            double end = start + duration;
            double counted = std::isfinite(end) ? end : 0;
            end_of_audio = std::max(end_of_audio, counted);
            audio_ends.push_back(counted);
            audio_timeline.push_back({{"audioId", member(audio, "id")},
                                      {"sourceId", member(audio, "sourceId")},
                                      {"name", member(audio, "name")},
                                      {"start", written(start)},
                                      {"end", written(end)},
                                      {"duration", written(duration)},
                                      {"sourceIn", member(audio, "in")},
                                      {"sourceOut", member(audio, "out")},
                                      {"speed", member(audio, "speed")},
                                      {"volume", member(audio, "volume")},
                                      {"linkedClipId", member(audio, "linkedClipId")}});
            json summary = audio;
            json captions = member(audio, "captions");
            if (summary.is_object()) {
                summary.erase("captions");
                summary["captionCount"] = captions.is_array() ? captions.size() : 0;
            }
            audio_clips.push_back(std::move(summary));
        }
    }

    json tails = json::array();
    for (std::size_t i = 0; i < audio_ends.size(); ++i) {
        if (audio_ends[i] > end_of_video) tails.push_back(audio_timeline[i]["audioId"]);
    }

    json summary = {{"id", member(project, "id")},
                    {"name", member(project, "name")},
                    {"revision", member(project, "revision")},
                    {"sources", sources},
                    {"clips", member(project, "clips")},
                    {"audioClips", audio_clips},
                    {"captionStyle", member(project, "captionStyle")},
                    {"zooms", member(project, "zooms")},
                    {"style", member(project, "style")}};

    return {{"project", summary},
            {"selection", params.is_object() && params.contains("selection") ? params["selection"] : json::array()},
            {"playhead", params.is_object() && params.contains("playhead") ? params["playhead"] : json(0)},
            {"timeline", timeline},
            {"audioTimeline", audio_timeline},
            {"videoDuration", written(end_of_video)},
            {"audioDuration", written(end_of_audio)},
            {"duration", written(std::max(end_of_video, end_of_audio))},
            {"audioTailIds", tails},
            {"capabilities",
             {{"sequentialClips", true},
              {"insertFromSource", true},
              {"independentAudioTracks", true},
              {"videoOverlays", false},
              {"recordedWebcam", true},
              {"captions", true},
              {"bRollOverNarration", true}}},
            {"trackSemantics", track_semantics},
            {"canUndo", member(view, "canUndo")},
            {"canRedo", member(view, "canRedo")}};
}

}  // namespace quorvelle::chat
