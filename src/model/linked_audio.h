#pragma once
// Linked audio: the audio clips that play a video clip's own sound and its recording's
// microphone track, kept in step with the video timeline. It lives with the records
// because reading a project file of the first version rebuilds the audio timeline with it.

#include <string>

#include "model/project.h"

namespace quorvelle::model {

// Brings the project's linked audio in step, in place; never fails.
// 1. Removes every audio clip linked to a clip that is missing or has its audio off
//    (unlinked audio clips always stay; the rest keep their order).
// 2. Walks the clips in order on the output timeline; for a clip whose audio is on, each of
//    its linkable sources (its source when it has audio, then that source's microphone
//    companion) gets the first audio clip linked to the clip with that source re-timed to
//    the clip (start, in, out, speed; id, name, volume and captions stay), or a new linked
//    audio clip appended with volume 1 and no captions.
void sync_linked(Project& project);

// Appends, in list order, a copy of every audio clip linked to `from_clip_id` (all fields,
// captions included), each with a new id and linked to `to_clip_id`. Never fails.
void inherit_linked(Project& project, const std::string& from_clip_id,
                    const std::string& to_clip_id);

}  // namespace quorvelle::model
