#pragma once
// `open-settings`: starts the desktop's settings program on the privacy page for the
// microphone, the camera or the screen.

#include <string>

#include "common/result.h"

namespace quorvelle::capture {

// Starts the first settings program found on PATH, detached, its standard streams on
// /dev/null so it can never write into the protocol. Fails with "Could not open System
// Settings." when none starts. `kind` is "microphone", "camera" or "screen".
Result<void> open_settings(const std::string& kind);

}  // namespace quorvelle::capture
