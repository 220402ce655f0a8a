#pragma once
// How far, how finely and how fast a timeline may run, for the edits, the preview and the
// export alike. Times become 64-bit counts of small fractions of a second, and sums of them
// must stay far inside that range; a hundred million seconds (over three years) is beyond
// any real recording, and a timeline reaching past it could never be played or written to
// its end.

namespace quorvelle {

// The latest time, in seconds, that a clip, sound or the whole timeline may reach.
inline constexpr double latest_timeline_time = 1e8;

// `latest_timeline_time` as the sentences that refuse a timeline write it.
inline constexpr const char* latest_timeline_time_text = "100,000,000 seconds";

// The shortest stretch of the timeline that counts, in seconds: a clip placed this close
// to another touches it, and a gap shorter than this is no gap. Arithmetic that moves
// clips (cuts, pause tightening) leaves remainders far below it.
inline constexpr double timeline_resolution = 0.000001;

// The slowest and the fastest a clip or a sound may play.
inline constexpr double slowest_speed = 0.1;
inline constexpr double fastest_speed = 16;

}  // namespace quorvelle
