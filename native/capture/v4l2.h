#pragma once
// V4L2 cameras: /dev/video* nodes that can capture video. A camera's id is its bus
// information (or node name when the driver gives none); a requested id is only ever
// compared with this list, never opened as a path.

#include <vector>

#include "camera.h"

namespace quorvelle::capture {

// Capture-capable /dev/video* nodes in node-number order; the first is the default.
std::vector<AudioDevice> list_cameras();

}  // namespace quorvelle::capture
