#pragma once
// Linked audio: the audio clips that play a video clip's own sound and its recording's
// microphone track follow the video clip they are linked to.

#include <string>

#include "model/project.h"

namespace quorvelle::audio {

// Brings the project's linked audio in step with the visual timeline, in place: drops
// audio clips linked to a missing or muted clip, re-times the rest to their clip and
// appends the linked clips an audio-enabled clip lacks. Never fails.
void sync_linked(model::Project& project);

// Appends a copy (new id, every field and cue kept) of every audio clip linked to
// from_clip_id, linked to to_clip_id instead. Never fails.
void inherit_linked(model::Project& project, const std::string& from_clip_id,
                    const std::string& to_clip_id);

}  // namespace quorvelle::audio
