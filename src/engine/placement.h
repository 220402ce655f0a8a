#pragma once
// Where clips sit on the output timeline, cutting stretches out of it, and keeping the
// zoom regions in step when the timeline changes. Everything here works on an edit
// batch's working copy; a failure may leave that copy half changed, and the batch
// throws it away.

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "common/timeline_limit.h"
#include "model/limits.h"
#include "model/project.h"

namespace quorvelle::engine {

// The output length of a clip: (out - in) / speed.
double clip_length(const model::Clip& clip);

// The output position of the clip at `index`: the gaps and lengths of every clip before
// it plus its own gap.
double clip_position(const model::Project& project, std::size_t index);

// The end of the clips ahead of `index` (0 at the front), where a clip inserted at
// `index` would start without a gap.
double end_before(const model::Project& project, std::size_t index);

// A clip paired with its output position.
using Placement = std::vector<std::pair<double, model::Clip>>;

// How far a position may fall short of 0, or of the previous clip's end, and still be
// taken as touching it: the rounding of the arithmetic that moved it.
inline constexpr double placement_tolerance = timeline_resolution;

// Every clip (copied) with its position, in list order.
Placement positioned_clips(const model::Project& project);

// Rebuilds the clip list from positions: sorts the pairs by position (stable, equal
// positions keep their order) and derives each clip's gapBefore. A clip may start up to
// 0.000001 s before the previous one ends (it then starts right at that end); a gap
// shorter than that is no gap either (0), whatever remainder the arithmetic left.
// Fails, leaving the clips untouched, with "Clip start must be finite and nonnegative"
// or "Video clips cannot overlap".
Result<void> set_positions(model::Project& project, Placement placement);

// The stretch of output time that starts at `start` and lasted `old_length` seconds now
// lasts `new_length`: zoom times inside it are scaled, times after it move by the change
// of length (added as new_length - old_length, so an unchanged length moves nothing, not
// even by a rounding); then clamp_zooms.
void warp_zooms(model::Project& project, double start, double old_length, double new_length);

// Keeps every zoom inside the project's whole length and drops the ones that end up
// shorter than 0.05 s.
void clamp_zooms(model::Project& project);

// Removes the output range [start, end) from the visual timeline: clips across it are
// split or shortened (pieces of 0.01 s or less are dropped), later clips move earlier,
// zooms follow. A clip split in two gives its right piece a new id and copies of its
// linked audio. Fails with "Cut range a..b must have start < end in OUTPUT seconds. No
// edit applied." or "Cut range a..b is outside the current OUTPUT timeline 0..L. No
// edit applied.", the times written by seconds_text (at most three decimals).
Result<void> cut(model::Project& project, double start, double end);

// How many ranges one timeline.cut_ranges edit takes.
inline constexpr model::Count timeline_cut_range_count{1, 100};

// The edit methods timeline.cut {start, end} and timeline.cut_ranges
// {ranges, rippleAudio}.
Result<void> timeline_cut(model::Project& project, const nlohmann::json& params);
Result<void> timeline_cut_ranges(model::Project& project, const nlohmann::json& params);

}  // namespace quorvelle::engine
