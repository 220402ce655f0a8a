#pragma once
// Captions placed on the output timeline: each cue cut to the part its audio clip plays,
// with the text of that part.

#include <string>
#include <vector>

#include "model/caption.h"
#include "model/project.h"

namespace quorvelle::captions {

// The text of a cue between the source times `from` and `to`: the cue's own text when it
// has no words; otherwise the texts of the words that overlap the part, joined without a
// separator and trimmed of White_Space (may be empty). A zero-length word counts when it
// lies at or after `from` and before `to`, or exactly at the cue's end when `to` reaches it.
std::string resolved_text(const model::Cue& cue, double from, double to);

// Every cue of every audible audio clip (volume above 0) placed on the output timeline:
// the part of the cue inside the clip's in..out (parts under 0.005 source seconds and parts
// whose text comes out empty are left out), mapped as clip start + (source time - in) /
// speed. Sorted stably by start (IEEE total order), then audioId, then id. Never fails.
std::vector<model::ResolvedCue> resolve(const model::Project& project);

}  // namespace quorvelle::captions
