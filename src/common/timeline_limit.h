#pragma once
// How far a timeline may reach, for the preview and the export alike: times become 64-bit
// counts of small fractions of a second, and sums of them must stay far inside that
// range; a hundred million seconds (over three years) is beyond any real recording, and
// a timeline reaching past it could never be played or written to its end.

namespace quorvelle {

// The latest time, in seconds, that a clip, sound or the whole timeline may reach.
inline constexpr double latest_timeline_time = 1e8;

// `latest_timeline_time` as the sentences that refuse a timeline write it.
inline constexpr const char* latest_timeline_time_text = "100,000,000 seconds";

}  // namespace quorvelle
