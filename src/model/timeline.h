#pragma once
// Cursor arithmetic for cursor-following zooms and the export's cursor drawing. The
// timeline lengths and the source look-up are members of model::Project (project.h) and
// are defined beside these, in timeline.cpp.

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

}  // namespace quorvelle::model
