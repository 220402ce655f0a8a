#pragma once
// Caption generation from local speech transcripts: the cues of one audio clip built from
// the words (or, failing those, the segments) of its source's transcript.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "model/caption.h"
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
Result<std::vector<model::Cue>> from_transcript(const nlohmann::json& audio, const model::AudioClip& clip,
                                         double source_duration);

// What caption generation needs of the running core. The dispatcher fills it from the
// shared state; tests fill it with fakes.
struct GenerationServices {
    // The client view of the current project, taken under the history lock.
    std::function<model::State()> snapshot;
    // The analysis record of a source, waiting while its analysis runs, or the analysis's
    // failure sentence.
    std::function<Result<nlohmann::json>(const model::Source&)> analysis;
    // Runs an edit batch through the batch routine; answers the new client view as JSON.
    std::function<Result<nlohmann::json>(const nlohmann::json& batch)> apply_batch;
};

// A prepared generation: one captions.replace operation per selected clip, in the order
// asked, to be applied against the project and revision it was prepared from.
struct Plan {
    std::string project_id;
    std::uint64_t revision = 0;
    std::vector<nlohmann::json> operations;
    std::uint64_t generated_count = 0;

    // {"expectedProjectId", "expectedRevision", "operations"}.
    nlohmann::json batch() const;

    // Applies batch() as one edit (one revision, one undo step) and answers the client
    // view with "captions" added: the captions.get view of the new project with
    // "generatedCount" in it. The batch routine's failures come back unchanged (an edit
    // made since preparation fails it); a client view whose project does not read back
    // fails with the reader's sentence, the batch staying applied.
    Result<nlohmann::json> apply(const GenerationServices& services) const;
};

// Checks a captions.generate request against a snapshot and builds the plan, waiting for
// each clip's analysis without holding any lock. Failures, in the order checked: "Stale
// revision: inspect the project before generating captions"; "Select 1–100 narration
// audioIds; overlapping/system audio is not selected automatically"; then per id "audioIds
// must contain text", "Duplicate audioId", "Audio clip no longer exists", "Selected
// narration is muted", "Captions already exist. Regenerate with replace:true only after
// confirming that corrections may be replaced", "Source <id> does not exist", the
// analysis's failure, "Transcript unavailable: " + the reason (or "No local speech
// transcript. Configure local Whisper and analyze the narration first."), and the
// failures of from_transcript.
Result<Plan> prepare(const GenerationServices& services, const nlohmann::json& params);

}  // namespace quorvelle::captions
