#pragma once
// Removing stretches of output time from audio clips and closing the gaps they leave.

#include <string>
#include <vector>

#include "common/result.h"
#include "model/limits.h"
#include "model/project.h"

namespace quorvelle::audio {

// An output-time range, start before end.
struct Range {
    double start = 0;
    double end = 0;
};

// Removes the output range [start, end) from the project's unlinked audio clips, keeping
// the list order; linked audio clips are left alone (they follow their video clips). A clip
// that ends at or before `start` stays; one that begins at or after `end` moves earlier by
// the range's length; one that overlaps is replaced by the part before the range (same id)
// and the part after it (placed at `start`; a new id when the part before was kept), each
// kept only when it spans more than 0.01 source seconds. Both pieces keep every caption
// cue. The caller guarantees start < end. Never fails.
void ripple_cut(model::Project& project, double start, double end);

// ripple_cut, then a stop as soon as the project holds more caption cues than validation
// allows (every split piece copies its clip's cues): fails with "Too many captions" instead
// of letting repeated cuts build up copies that validation would refuse anyway.
Result<void> ripple_cut_within_caption_limit(model::Project& project, double start, double end);

// How many audio clips and how many ranges one audio.cut_ranges edit takes.
inline constexpr model::Count cut_audio_ids{1, 1000};
inline constexpr model::Count cut_range_count{1, 10000};

// Applies output-time ranges to the chosen audio clips only (the "audio.cut_ranges" edit).
// Checks, in order and before anything changes: cut_audio_ids ids, each naming an audio
// clip ("Select existing audioIds from audioTimeline"); cut_range_count ranges ("Supply
// 1–10000 audio cut ranges" with that count's bounds); sorted by start, each finite with
// 0 <= start < end <= duration + 0.001 and not overlapping the one before ("Audio cut ranges must be nonoverlapping start < end
// intervals within the output timeline"). Then unlinks the chosen clips, ripple-cuts copies
// of them from the last range to the first, and puts the surviving pieces at the end of the
// audio list in place of the chosen clips. Fails with "Too many captions" as soon as the
// copied cues pass the project limit. On failure the project is unchanged.
Result<void> cut_ranges(model::Project& project, const std::vector<std::string>& audio_ids,
                        const std::vector<Range>& ranges);

}  // namespace quorvelle::audio
