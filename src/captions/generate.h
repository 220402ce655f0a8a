#pragma once
// Caption generation from local speech transcripts: the cues of one audio clip built from
// the words (or, failing those, the segments) of its source's transcript.

#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "captions/cue.h"
#include "common/result.h"
#include "model/project.h"

namespace quorvelle::captions {

// Builds the cues of `clip` from the analysis `audio` object of its source (`words` and
// `segments`, each element read as a Word; elements that do not read are skipped).
// Words that touch the clip's in..out and have text are grouped into cues of at most 42
// characters and 3.5 seconds, split at pauses over 0.6 seconds and after a word ending in
// ".", "?" or "!"; a cue lasts at least 0.08 seconds unless the clip's out comes first.
// Only when no word is kept, each segment touching the clip becomes one cue without words.
// Times are the transcript's own source seconds, except that the recogniser's times past
// `source_duration` are clamped to it and anything starting at or after it is dropped, so
// that the cues pass validation.
//
// Failures: "Transcript segment is too long; use token-aligned transcription or add
// shorter captions manually" (a used segment over 240 characters); "No transcribed speech
// overlaps the selected narration"; the caption font's coverage sentence.
Result<std::vector<Cue>> from_transcript(const nlohmann::json& audio, const model::AudioClip& clip,
                                         double source_duration);

}  // namespace quorvelle::captions
