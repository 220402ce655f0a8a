#pragma once
// The camera of the zoom regions: how far the picture is magnified at a timeline time and
// which point of the screen picture stays in place, following the cursor when asked.

#include <span>
#include <vector>

#include "document.h"

namespace quorvelle::playback {

struct Camera {
    double factor = 1;
    double x = 0.5;  // anchor, fractions of the screen picture from its top-left corner
    double y = 0.5;
};

class CameraPath {
public:
    CameraPath() = default;
    // Keeps the samples as recorded and a copy whose positions are smoothed exponentially
    // (time constant 0.16 s), at the same times.
    explicit CameraPath(std::vector<PreviewPoint> samples);

    const std::vector<PreviewPoint>& raw() const { return raw_; }
    const std::vector<PreviewPoint>& smooth() const { return smooth_; }

    // The position at source time `t`, interpolated between the samples around it;
    // (0.5, 0.5) without samples.
    static PreviewPoint point(double t, std::span<const PreviewPoint> samples);

    // The camera at timeline time `t` (matching source time `source_time`): the first zoom
    // region holding `t` eases in and out with smoothstep over min(length / 2, 0.45) s; a
    // following region tracks the smoothed cursor while the recorded cursor stays within
    // the middle three quarters of the zoomed view.
    Camera camera(double t, std::span<const PreviewZoom> zooms, double source_time) const;

private:
    std::vector<PreviewPoint> raw_;
    std::vector<PreviewPoint> smooth_;
};

}  // namespace quorvelle::playback
