/*
 * Builds one JSON description of the editor's state from the client view and the request
 * parameters. Sources and audio clips are trimmed as they are copied, and output times are
 * computed for both tracks: video clips follow one another, while audio clips have their own
 * start. The video loop has to finish first, because its end time decides which audio clips count
 * as tails. Nothing here fails: a value that cannot be used becomes a default or null.
 */
#include "chat/context.h"
#include "common/json_member.h"

#include <algorithm>
#include <cmath>

namespace quorvelle::chat {
namespace {

using nlohmann::json;

// Sent unchanged with every context. The text names the keys audioTimeline and audioTailIds built
// below, so renaming either means changing it here too.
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

// Applies to each source separately. The first 64 clicks in array order are kept and later ones
// dropped.
constexpr std::size_t click_limit = 64;

// Only a JSON number is taken: the text "2" gives the fallback, just as null does.
double number(const json& object, const char* key, double fallback) {
    json value = json_member_or_null(object, key);
    return value.is_number() ? value.get<double>() : fallback;
}

// JSON has no infinity or NaN. A clip from 0 to 4 at speed 0 has an infinite duration, which is
// written as null.
json written(double value) { return std::isfinite(value) ? json(value) : json(); }

// Copies only the members listed here, so one newly added to a source stays out of the context
// until it is named below.
json source_summary(const json& source) {
    json clicks = json::array();
    json cursor = json_member_or_null(source, "cursor");
    if (cursor.is_array()) {
        for (const auto& point : cursor) {
            if (clicks.size() >= click_limit) break;
            // Only the boolean true matches; a click of 1 or "true" does not. The whole point is
            // copied, with whatever else it holds.
            if (json_member_or_null(point, "click") == true) clicks.push_back(point);
        }
    }
    return {{"id", json_member_or_null(source, "id")},         {"name", json_member_or_null(source, "name")},
            {"duration", json_member_or_null(source, "duration")}, {"width", json_member_or_null(source, "width")},
            {"height", json_member_or_null(source, "height")}, {"hasAudio", json_member_or_null(source, "hasAudio")},
            {"kind", json_member_or_null(source, "kind")},     {"recording", json_member_or_null(source, "recording")},
            {"clicks", clicks}};
}

}  // namespace

// Both inputs are only read, and the lists are copied out of the view before they are walked. A
// list that is not an array is treated as empty for the timelines.
json context(const json& view, const json& params) {
    json project = json_member_or_null(view, "project");

    json sources = json::array();
    if (json list = json_member_or_null(project, "sources"); list.is_array()) {
        for (const auto& source : list) sources.push_back(source_summary(source));
    }

    json timeline = json::array();
    double end_of_video = 0;
    if (json clips = json_member_or_null(project, "clips"); clips.is_array()) {
        std::size_t index = 0;
        for (const auto& clip : clips) {
            // The defaults serve the arithmetic only. A missing speed counts as 1, which avoids
            // dividing by zero.
            double in = number(clip, "in", 0), out = number(clip, "out", 0), speed = number(clip, "speed", 1);
            double duration = (out - in) / speed;
            // A gap moves this clip and all after it. A first clip from 2 to 10 at speed 2 lasts 4
            // seconds and fills 0 to 4; a 3-second clip with gapBefore 1 then fills 5 to 8, and
            // the video ends at 8.
            double start = end_of_video + number(clip, "gapBefore", 0);
            double end = start + duration;
            end_of_video = end;
            // The source range and speed are the project's own values, not the defaults used
            // above: a clip without a speed shows null here although its duration was computed
            // with 1.
            timeline.push_back({{"index", index++},
                                {"clipId", json_member_or_null(clip, "id")},
                                {"sourceId", json_member_or_null(clip, "sourceId")},
                                {"name", json_member_or_null(clip, "name")},
                                {"start", written(start)},
                                {"end", written(end)},
                                {"duration", written(duration)},
                                {"sourceIn", json_member_or_null(clip, "in")},
                                {"sourceOut", json_member_or_null(clip, "out")},
                                {"speed", json_member_or_null(clip, "speed")}});
        }
    }

    json audio_timeline = json::array();
    json audio_clips = json::array();
    double end_of_audio = 0;
    std::vector<double> audio_ends;
    if (json list = json_member_or_null(project, "audioClips"); list.is_array()) {
        for (const auto& audio : list) {
            // An audio clip's start is already in output time, so clips may overlap or leave gaps
            // and are not chained as the video clips are.
            double start = number(audio, "start", 0), in = number(audio, "in", 0), out = number(audio, "out", 0),
                   speed = number(audio, "speed", 1);
            double duration = (out - in) / speed;
            double end = start + duration;
            // An end that is not finite counts as 0, so one such clip can neither stretch the
            // audio duration nor become a tail.
            double counted = std::isfinite(end) ? end : 0;
            end_of_audio = std::max(end_of_audio, counted);
            // Must stay in step with audio_timeline, one entry per clip in the same order, since
            // the tail loop uses one index for both.
            audio_ends.push_back(counted);
            audio_timeline.push_back({{"audioId", json_member_or_null(audio, "id")},
                                      {"sourceId", json_member_or_null(audio, "sourceId")},
                                      {"name", json_member_or_null(audio, "name")},
                                      {"start", written(start)},
                                      {"end", written(end)},
                                      {"duration", written(duration)},
                                      {"sourceIn", json_member_or_null(audio, "in")},
                                      {"sourceOut", json_member_or_null(audio, "out")},
                                      {"speed", json_member_or_null(audio, "speed")},
                                      {"volume", json_member_or_null(audio, "volume")},
                                      {"linkedClipId", json_member_or_null(audio, "linkedClipId")}});
            // Unlike a source, an audio clip is copied whole and then loses its captions, so new
            // members of it show up by themselves. An entry that is not an object passes through
            // unchanged.
            json summary = audio;
            json captions = json_member_or_null(audio, "captions");
            if (summary.is_object()) {
                summary.erase("captions");
                summary["captionCount"] = captions.is_array() ? captions.size() : 0;
            }
            audio_clips.push_back(std::move(summary));
        }
    }

    json tails = json::array();
    for (std::size_t i = 0; i < audio_ends.size(); ++i) {
        // The comparison is strict: with video ending at 8, audio ending at 8 is no tail, while
        // audio ending at 9.5 is.
        if (audio_ends[i] > end_of_video) tails.push_back(audio_timeline[i]["audioId"]);
    }

    // Clips, zooms and both styles are passed on as the project has them; only sources and
    // audioClips are the trimmed lists from above.
    json summary = {{"id", json_member_or_null(project, "id")},
                    {"name", json_member_or_null(project, "name")},
                    {"revision", json_member_or_null(project, "revision")},
                    {"sources", sources},
                    {"clips", json_member_or_null(project, "clips")},
                    {"audioClips", audio_clips},
                    {"captionStyle", json_member_or_null(project, "captionStyle")},
                    {"zooms", json_member_or_null(project, "zooms")},
                    {"style", json_member_or_null(project, "style")}};

    // Subscripting a const object needs the key to exist, hence the contains checks. A missing
    // selection becomes an empty array and a missing playhead 0, but a null sent explicitly stays
    // null.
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
            {"canUndo", json_member_or_null(view, "canUndo")},
            {"canRedo", json_member_or_null(view, "canRedo")}};
}

}  // namespace quorvelle::chat
