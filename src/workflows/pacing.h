#pragma once
// Pause tightening (timeline.tighten_pauses): find the stretches where the selected audio
// is silent for longer than a threshold and cut each down to a fixed length, on the
// selected audio clips or on the whole timeline, as one undoable edit batch, or only
// report what would be cut.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/ripple_cut.h"
#include "common/result.h"
#include "model/project.h"
#include "workflows/pause_ranges.h"

namespace quorvelle::workflows {

// The parameters of timeline.tighten_pauses.
struct PacingParams {
    std::uint64_t expected_revision = 0;
    double threshold = 1.0;
    double keep = 0.25;
    std::optional<std::vector<std::string>> clip_ids;
    std::optional<std::vector<std::string>> audio_ids;
    bool dry_run = false;
    bool cut_video = true;
};

// Reads the parameters from an object (members visited in key order; any other key is
// refused with "unknown field `k`, expected one of ...") or from an array of the values in
// the order expectedRevision, threshold, keep, clipIds, audioIds, dryRun, cutVideo (a short
// array gives the defaults of threshold, keep, dryRun and cutVideo; the others fail with
// "invalid length P, expected struct PacingParams with 7 elements"; more than seven values
// fail with "invalid length N, expected fewer elements in array"). A missing
// expectedRevision fails with "missing field `expectedRevision`", a wrong value with
// "invalid type: <value>, expected <type>". Null clipIds or audioIds count as absent.
Result<PacingParams> read_pacing_params(const nlohmann::json& params);

struct PacingServices;

// What the preparation found and what the application does.
struct PacingPlan {
    std::vector<audio::Range> cuts;               // output seconds, sorted, not overlapping
    std::vector<std::string> analysis_audio_ids;  // the selected audio clips, project order
    std::uint64_t revision = 0;                   // the revision the plan was computed on
    double threshold = 1.0;
    double keep = 0.25;
    double duration_before = 0;
    double duration_after = 0;
    bool dry_run = false;
    bool cut_video = true;

    // The edit batch that carries the cuts out: with cut_video, "timeline.cut_ranges"
    // operations of at most 100 cuts with rippleAudio, taken from the end of the timeline
    // backwards (each chunk's cuts in ascending order); otherwise one "audio.cut_ranges"
    // over the selected clips. Always carries expectedRevision, never expectedProjectId.
    nlohmann::json batch() const;

    // The `pacing` object of the answer.
    nlohmann::json report(bool applied) const;

    // Carries the plan out: a dry run or a plan without cuts only re-checks the revision
    // on a new snapshot ("Stale revision; inspect the project again."); otherwise batch()
    // goes to the batch routine, whose failures come back unchanged. Answers the client
    // view with the `pacing` object added.
    Result<nlohmann::json> apply(const PacingServices& services) const;
};

// What pause tightening needs of the running core. The dispatcher fills it from the
// shared state; tests fill it with fakes.
struct PacingServices {
    // The client view of the current project, taken under the history lock.
    std::function<model::State()> snapshot;
    // The analysis record of a source (waiting until its analysis is complete) or the
    // analysis's failure sentence.
    std::function<Result<nlohmann::json>(const model::Source&)> analysis;
    // Runs an edit batch through the batch routine; answers the new client view as JSON.
    std::function<Result<nlohmann::json>(const nlohmann::json& batch)> apply_batch;
};

// The audio clips pause tightening looks at, in project order: audible clips (volume above
// 0), narrowed to `audio_ids` or to the audio linked to `clip_ids` when given. Fails with
// the selection sentences (both given, ids that name nothing, nothing audible selected).
Result<std::vector<model::AudioClip>> select_audio(const model::Project& project,
                                                   const PacingParams& params);

// Loads the silence lists of the selected clips' sources, one analysis per source, from
// each source's analysis record (its `audio` object must be "ready" and hold `silences`
// with numeric `start` and `end`). Sources without sound are passed over; when no list
// could be loaded at all the result is "No selected clip has usable audio analysis. No
// edits were made.".
Result<SilenceTable> load_silences(
    const model::Project& project, const std::vector<model::AudioClip>& selected,
    const std::function<Result<nlohmann::json>(const model::Source&)>& analysis);

// The plan from a project, its checked parameters, the selected clips and their silences:
// the cuts (at most 10000, "Too many pauses; select a smaller section."), the duration
// before and the estimated duration after (for audio-only cuts, measured on a cut copy).
Result<PacingPlan> plan_pacing(const model::Project& project, const PacingParams& params,
                               const std::vector<model::AudioClip>& selected,
                               const SilenceTable& silences);

// Reads and checks the parameters, takes a snapshot, checks its revision, selects the audio,
// waits for its analysis and computes the plan. Holds no lock across the waits.
Result<PacingPlan> prepare_pacing(const PacingServices& services, const nlohmann::json& params);

}  // namespace quorvelle::workflows
