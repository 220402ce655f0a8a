/*
 * Supplies the wording of the edit tools and a report of what an edit changed. edit_description
 * puts the advice for one method behind a fixed opening. edit_context starts from the general
 * context of the project after the edit and adds an "edit" member that compares it with the
 * project before: ids gained and lost, lengths, and whether the revision moved. The earlier state
 * arrives as a typed model and the later one as JSON, which is why added and removed are mirrored
 * helpers rather than one function.
 */
#include "chat/agent/edits.h"

#include <algorithm>
#include <set>
#include <utility>

#include "chat/context.h"
#include "common/json_member.h"
#include "json/number.h"

namespace quorvelle::chat::agent {
namespace {

using nlohmann::json;

// Fallback for a method that has no row in the advice table.
const char* const default_advice = "Use current IDs. Split and camera times are OUTPUT seconds; clip in/out are SOURCE seconds.";

// Shared by captions.add and captions.update, so any change has to read correctly for both.
const char* const caption_cue_advice =
    "Edit a cue belonging to one audioId; update requires its caption id from captions.get. start/end are OUTPUT "
    "seconds inside that audio clip. Text or timing corrections clear approximate token alignment and stay exact "
    "through later edits. Does not regenerate or alter other occurrences. Read captions.get to verify.";

// Rows are found by exact method name. A renamed method whose row is not renamed with it falls
// back to default_advice without any error.
const std::pair<std::string_view, const char*> advice[] = {
    {"timeline.split",
     "Split an existing clip at an absolute OUTPUT timestamp inside that clip. Read the returned IDs before further "
     "edits."},
    {"timeline.delete",
     "Remove the listed current clip IDs from the timeline. Linked audio is removed; independent audio remains at its "
     "own output time and may keep the project long. Original sources remain available. Deleted IDs cannot be moved "
     "or duplicated; use timeline.insert with a sourceId to restore source footage."},
    {"timeline.duplicate",
     "Copy existing clip IDs with their trims/speed. New IDs are in edit.addedClipIds. afterClipId must exist; "
     "omitted places copies after the last selected clip. Cannot copy a deleted clip ID."},
    {"timeline.trim",
     "Keep in..out SOURCE seconds in an existing clip. Omitted bounds stay unchanged. Does not create a new clip."},
    {"timeline.move",
     "Move an existing clip to zero-based final index, or supply start (OUTPUT seconds) instead to preserve other clip "
     "positions and leave a gap. Overlaps are rejected. Does not duplicate, restore a deleted clip, or change its "
     "source range."},
    {"timeline.cut", "REMOVE start..end in OUTPUT time and ripple the remaining clips. This is not a keep-range operation."},
    {"timeline.cut_ranges",
     "REMOVE all specified ranges from the same current pre-edit OUTPUT timeline. The ranges are not selections to "
     "keep. Require start < end, within duration. Whole-clip ranges delete those clips. Remaining visuals and linked "
     "audio ripple together; detached audio stays unchanged unless rippleAudio:true, which removes and shifts the same "
     "intervals on ALL tracks. Use timeline.tighten_pauses with audioIds for narration cleanup. Source files remain "
     "available. Prefer timeline.delete when removing whole clips."},
    {"timeline.insert",
     "Insert a NEW sequential clip from an existing sourceId with source in/out and optional speed. index is a "
     "zero-based insertion position (omit to append). Returns its new clip ID in edit.addedClipIds. This adds visual "
     "timeline duration. audio defaults true; set audio:false for B-roll over independent narration."},
    {"timeline.audio", "Enable/disable linked source audio for one video clip. Independent audio is unaffected."},
    {"audio.add",
     "Add an independent audio clip from an imported source. start is OUTPUT time, in/out SOURCE time, speed 0.1..16, "
     "volume 0..1. This does not change visual clips. Avoid duplicate sound by disabling unwanted linked audio with "
     "timeline.audio."},
    {"audio.update",
     "Move, trim, retime or set gain on an audio clip by its AUDIO id. start is OUTPUT seconds; in/out are SOURCE "
     "seconds. Bounds/timing edits make linked audio independent."},
    {"audio.delete", "Remove an audio clip by its AUDIO id; its video remains silent and unchanged."},
    {"audio.split", "Split an audio clip at OUTPUT time; returned audio IDs replace the prior selection. Visuals stay unchanged."},
    {"audio.detach",
     "Unlink the selected video clip's audio without changing its sound or timing. Later visual cuts, deletion and "
     "replacement leave that audio intact. Returns the independent audio clip in project.audioClips."},
    {"audio.cut_ranges",
     "Remove the specified pre-edit OUTPUT time ranges from selected audioIds and ripple that sound earlier. Video, "
     "camera effects and unselected audio are unchanged. Linked sound is detached. May leave trailing video without "
     "narration. One undoable edit. Prefer timeline.tighten_pauses for silence cleanup."},
    {"webcam.update",
     "Change the recorded webcam overlay for a visual clip. visible toggles it, mirror flips horizontally, size is a "
     "fraction of the canvas short edge (0.12..0.5), x/y position it from 0 (left/top) to 1 (right/bottom), roundness "
     "is 0 square to 1 circle. Webcam follows source cuts/trims/speed independently of screen zoom. Requires a "
     "recording.webcam companion; arbitrary imported overlays are not supported."},
    {"captions.style",
     "Style all captions: visible, font size 20\u201364 relative to a 720px short edge, six-digit hex color/background, "
     "backgroundOpacity 0\u20131, and position top/center/bottom. Hiding preserves cues."},
    {"captions.add", caption_cue_advice},
    {"captions.update", caption_cue_advice},
    {"captions.delete", "Remove one caption id on the specified audioId. Does not remove narration or other occurrences."},
    {"captions.clear", "Remove all captions on one audioId, leaving narration and other occurrences unchanged."},
};

// The ids of `now` that match none of `was`, in the order of `now`, as JSON values.
template <class Clips>
json added(const json& now, const Clips& was) {
    // Works for both the video and the audio list, as the element type only needs a string id.
    // With ids a, b before and b, c after, added gives c and removed gives a; a clip that merely
    // moved appears in neither.
    std::set<std::string> before;
    for (const auto& clip : was) before.insert(clip.id);
    json ids = json::array();
    // If the later list is not an array, nothing is reported as added, whereas removed then
    // reports every earlier id.
    if (!now.is_array()) return ids;
    for (const auto& clip : now) {
        json id = json_member_or_null(clip, "id");
        // An id that is not a string cannot match an earlier one, so it is reported as added, with
        // whatever value it has.
        if (!(id.is_string() && before.contains(id.get<std::string>()))) ids.push_back(id);
    }
    return ids;
}

// The ids of `was` that match the id text of none of `now`, in the order of `was`.
template <class Clips>
json removed(const Clips& was, const json& now) {
    // Stays empty when the later list is not an array. Ids that are not strings are left out, so
    // they cannot hide a removal.
    std::set<std::string> after;
    if (now.is_array()) {
        for (const auto& clip : now) {
            json id = json_member_or_null(clip, "id");
            if (id.is_string()) after.insert(id.get<std::string>());
        }
    }
    json ids = json::array();
    for (const auto& clip : was) {
        if (!after.contains(clip.id)) ids.push_back(clip.id);
    }
    return ids;
}

}  // namespace

std::string edit_description(std::string_view method) {
    const char* text = default_advice;
    // The loop does not stop at a match, so if two rows had the same name the later one would win.
    for (const auto& [name, words] : advice) {
        if (name == method) text = words;
    }
    // This opening is the same for every method and already promises the returned project and
    // summary, so a row of advice only needs to hold what is particular to its method.
    return "Execute " + std::string(method) +
           " immediately, atomically and undoably. Returns current project, output timeline and edit summary. " + text;
}

json edit_context(const model::Project& before, const json& after, const json& params) {
    // Built before the comparison because the "After" lengths below are read from it instead of
    // being computed a second time here.
    json context = chat::context(after, params);
    json project = json_member_or_null(after, "project");
    json clips = json_member_or_null(project, "clips");
    json audio_clips = json_member_or_null(project, "audioClips");

    double video_before = 0;
    // Video clips play one after another, so their length is a sum: the gap before each clip plus
    // its source range divided by its speed. A gap of 1, in 2, out 8 and speed 2 add 1 + 6 / 2 = 4
    // s. Speed must not be zero.
    for (const auto& clip : before.clips) video_before += clip.gap_before + (clip.out - clip.in) / clip.speed;
    double audio_before = 0;
    double duration_before = video_before;
    // Audio clips have their own start and may overlap, so the audio length is the latest end, not
    // a sum: start 3, in 0, out 4 and speed 2 end at 3 + 4 / 2 = 5 s. The whole project lasts
    // until the later of the video's end and that one, so 4 s of video with this clip gives 5 s.
    // Without audio clips the audio length is 0 and the project length is that of the video.
    for (const auto& audio : before.audio_clips) {
        double end = audio.start + (audio.out - audio.in) / audio.speed;
        audio_before = std::max(audio_before, end);
        duration_before = std::max(duration_before, end);
    }
    auto revision = quorvelle::json::whole_number(json_member_or_null(project, "revision"));
    // Any difference counts, including a lower revision. A revision that cannot be read as a whole
    // number also counts as changed, so the model is not told that nothing happened when that is
    // unknown.
    bool changed = !revision || *revision != before.revision;

    // The "changed" flag rests on the revision, not on the lists: an edit that keeps all ids
    // leaves the four id lists empty, and a moved revision is then what shows that it took effect.
    // The "Before" lengths come from the sums above, the "After" lengths from the context as they
    // stand there.
    context["edit"] = {{"changed", changed},
                       {"addedClipIds", added(clips, before.clips)},
                       {"removedClipIds", removed(before.clips, clips)},
                       {"addedAudioIds", added(audio_clips, before.audio_clips)},
                       {"removedAudioIds", removed(before.audio_clips, audio_clips)},
                       {"videoDurationBefore", video_before},
                       {"videoDurationAfter", json_member_or_null(context, "videoDuration")},
                       {"audioDurationBefore", audio_before},
                       {"audioDurationAfter", json_member_or_null(context, "audioDuration")},
                       {"durationBefore", duration_before},
                       {"durationAfter", json_member_or_null(context, "duration")}};
    return context;
}

}  // namespace quorvelle::chat::agent
