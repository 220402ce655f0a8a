#pragma once
// The one rule by which a picture meets an instant, on the export's render paths (in the
// timing filter, frame/timing.h) and in the preview (QuorvellePlayback): times in whole
// microseconds. Header-only, so that the preview library, which links no part of the core,
// compiles the very same rule.

#include <cmath>
#include <cstdint>

namespace quorvelle::frame {

// The latest stamp a picture may carry, in whole microseconds from the source's origin, to
// be on screen when the source time `due` (an instant plus its timestamp_tolerance, in
// seconds) has come: `due` to the nearest microsecond, halves away from zero. A picture's
// stamp in its own time base (1/12288 for a 24 fps MP4) is rounded to the nearest
// microsecond too, so a picture stamped exactly at `due` (67/24 s, an instant plus a
// millisecond) is shown, however the two roundings fall.
inline std::int64_t latest_shown_stamp(double due) { return std::llround(due * 1e6); }

// The same rule as a filter that compares a whole-microsecond stamp with `due` in
// microseconds unrounded writes it: a stamp is shown when stamp − stamp_rounding ≤ due.
inline constexpr double stamp_rounding = 0.5;

}  // namespace quorvelle::frame
