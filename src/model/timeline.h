#pragma once
// Cursor arithmetic for cursor-following zooms and the export's cursor drawing, and how far
// a timeline reaches. The timeline lengths and the source look-up are members of
// model::Project (project.h) and are defined beside these, in timeline.cpp.

#include <span>
#include <utility>
#include <vector>

#include "model/project.h"

namespace quorvelle::model {

// Exponential smoothing of a cursor track with a time constant of 0.32 output seconds
// (0.32 x speed source seconds). The first sample is kept; each later one moves from the
// previous smoothed point by 1 - e^(-dt / (speed x 0.32)) of the way, dt the time since it
// (0 when time runs backwards), keeping its own t and click. Same length as the input.
std::vector<CursorPoint> smooth_cursor(std::span<const CursorPoint> track, double speed);

// The cursor position (x, y) at source time t on a track sorted by t: (0.5, 0.5) for an
// empty track, the first sample at or before its time, the last after its time, otherwise
// linear interpolation between the samples around t. A time equal to a sample's t gives
// that sample (the first of several that share it). Binary search; allocates nothing.
std::pair<double, double> cursor_at(std::span<const CursorPoint> track, double t);

// Whether every clip, audio clip and zoom ends on the timeline at or before
// `latest_timeline_time`, the latest time the preview and the export play to. Fails with
// one sentence naming the first that does not, clips first, then audio clips, then zooms:
// "Audio clip ID ends past 100,000,000 seconds, the latest time the export and the
// preview can play." A clip's end counts every gap and clip before it.
Result<void> check_reach(const Project& project);

// As check_reach for an edited project, where only what the edit moved past the limit
// fails: an item (the same kind and id) that already ended past it in `before`, as a
// file written elsewhere may hold, does not stop an edit of something else.
Result<void> check_reach(const Project& edited, const Project& before);

}  // namespace quorvelle::model
