#pragma once
// Cameras: V4L2 nodes that can capture video. A camera's id is its bus information (or
// node name when the driver gives none); ids are only ever compared with this list.

#include <vector>

#include "pulse.h"

namespace quorvelle::capture {

// Capture-capable /dev/video* nodes in node-number order; the first is the default.
std::vector<AudioDevice> list_cameras();

}  // namespace quorvelle::capture
