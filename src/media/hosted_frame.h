#pragma once
// Frames bound for a hosted model must stay under its byte limit.

#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvelle::media {

// Takes a JPEG data URL ("data:image/jpeg;base64,...") and returns one whose JPEG is at
// most 200,000 bytes: the input unchanged when it already is, otherwise ffmpeg's
// re-encode at the first of (1024 px, q 8), (768 px, q 12), (512 px, q 16) that fits,
// each attempt limited to 15 s. Failures: "Expected a JPEG frame", "Inspection frame is
// too large" (more than 2,800,000 Base64 characters), "Invalid inspection frame",
// "Hosted frame preparation timed out", "Could not prepare hosted frame", "Hosted frame
// could not fit the inspection limit". Writes nothing to disk; keeps no state.
Result<std::string> hosted_frame(std::string_view data_url);

}  // namespace quorvelle::media
