#pragma once
// Turning a take recorded on its side upright in an ffmpeg filter graph. ffmpeg's own
// automatic rotation is no help for a turn carried by the stream's orientation message:
// the message comes with a key frame only, and ffmpeg rebuilds its filters without the
// turn at the next picture, stretching it over the turned size. Whoever decodes such a
// take switches that rotation off (-noautorotate) and turns the pictures with this.

#include <string>

namespace quorvelle::media {

// The filter that turns a picture by clockwise quarter turns: "transpose=clock",
// "hflip,vflip", "transpose=cclock", or "null" for none; any whole number is taken
// modulo 4.
std::string turn_filter(int clockwise_turns);

}  // namespace quorvelle::media
