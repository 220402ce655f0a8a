/*
 * Matches linked audio clips to video clips by the pair of video clip id and source id. One pass
 * drops links that no longer hold, and a second walks the video clips in order, tracking their
 * output position, to re-time or append audio. Copies for a new video clip id must be in place
 * before the next sync, which would otherwise append fresh clips without the old volume and cues.
 */
#include "audio/linked.h"

#include <algorithm>
#include <vector>

namespace quorvelle::audio {

namespace {

const model::Source* first_source(const model::Project& project, const std::string& id) {
    for (const model::Source& source : project.sources) {
        if (source.id == id) return &source;
    }
    return nullptr;
}

}  // namespace

void sync_linked(model::Project& project) {
    std::erase_if(project.audio_clips, [&](const model::AudioClip& audio) {
        if (!audio.linked_clip_id) return false;
        return std::none_of(project.clips.begin(), project.clips.end(), [&](const model::Clip& clip) {
            return clip.audio && clip.id == *audio.linked_clip_id;
        });
    });

    // Output time at which the current video clip begins. With a gap of 1, in 2, out 6 and speed
    // 2, the clip starts at 1 and the next one's gap counts from 3. Muted clips advance it too,
    // since they still take up time.
    double position = 0;
    for (const model::Clip& clip : project.clips) {
        position += clip.gap_before;
        if (clip.audio) {
            std::vector<std::string> linkable;
            if (const model::Source* source = first_source(project, clip.source_id)) {
                if (source->has_audio) linkable.push_back(source->id);
                if (source->recording && source->recording->microphone) {
                    linkable.push_back(*source->recording->microphone);
                }
            }
            for (const std::string& source_id : linkable) {
                // Looked up afresh for each source, because the push_back below can invalidate
                // iterators. A match has its timing overwritten, while its id, volume and cues
                // stay.
                auto linked = std::find_if(project.audio_clips.begin(), project.audio_clips.end(),
                                           [&](const model::AudioClip& audio) {
                                               return audio.linked_clip_id == clip.id &&
                                                      audio.source_id == source_id;
                                           });
                if (linked != project.audio_clips.end()) {
                    linked->start = position;
                    linked->in = clip.in;
                    linked->out = clip.out;
                    linked->speed = clip.speed;
                    continue;
                }
                const model::Source* sound = first_source(project, source_id);
                model::AudioClip added;
                added.id = model::id();
                added.source_id = source_id;
                // A microphone id may name no source in the project; the clip is still added, with
                // an empty name.
                added.name = sound ? sound->name : std::string();
                added.start = position;
                added.in = clip.in;
                added.out = clip.out;
                added.speed = clip.speed;
                added.volume = 1;
                added.linked_clip_id = clip.id;
                project.audio_clips.push_back(std::move(added));
            }
        }
        position += (clip.out - clip.in) / clip.speed;
    }
}

void inherit_linked(model::Project& project, const std::string& from_clip_id,
                    const std::string& to_clip_id) {
    // Gathered apart, since appending to the list while looping over it would invalidate the loop.
    std::vector<model::AudioClip> copies;
    for (const model::AudioClip& audio : project.audio_clips) {
        if (audio.linked_clip_id != from_clip_id) continue;
        model::AudioClip copy = audio;
        copy.id = model::id();
        copy.linked_clip_id = to_clip_id;
        copies.push_back(std::move(copy));
    }
    for (auto& copy : copies) project.audio_clips.push_back(std::move(copy));
}

}  // namespace quorvelle::audio
