/*
 * Smooths a recorded cursor track at construction, then answers camera queries from unchanging
 * state. The zoom region is chosen by timeline time, but the cursor is looked up at source time,
 * in both the smoothed and the raw samples. Those lookups are binary searches, so samples must
 * come in ascending time.
 */
#include "camera_path.h"

#include <algorithm>
#include <cmath>

namespace quorvelle::playback {
namespace {

double unit_clamp(double v) {
    // std::clamp would pass NaN through. A zoom region of zero length gives 0 / 0 in camera(),
    // which becomes 0 here and leaves the factor at 1.
    if (std::isnan(v)) return 0;
    return std::clamp(v, 0.0, 1.0);
}

double smoothstep(double v) { return v * v * (3 - 2 * v); }

}  // namespace

CameraPath::CameraPath(std::vector<PreviewPoint> samples) : raw_(std::move(samples)) {
    smooth_.reserve(raw_.size());
    for (const PreviewPoint& p : raw_) {
        if (smooth_.empty()) {
            smooth_.push_back(p);
            continue;
        }
        const PreviewPoint q = smooth_.back();
        const double dt = p.t - q.t;
        // A step of 0.16 s moves 63% of the way to the new sample; a step back in time moves
        // nothing.
        const double k = dt >= 0 ? 1 - std::exp(-dt / 0.16) : 0;
        smooth_.push_back({p.t, q.x + (p.x - q.x) * k, q.y + (p.y - q.y) * k});
    }
}

PreviewPoint CameraPath::point(double t, std::span<const PreviewPoint> samples) {
    if (samples.empty()) return {t, 0.5, 0.5};
    auto it = std::lower_bound(samples.begin(), samples.end(), t,
                               [](const PreviewPoint& p, double time) { return p.t < time; });
    if (it == samples.end()) --it;
    const PreviewPoint& cur = *it;
    const PreviewPoint& prev = it == samples.begin() ? cur : *(it - 1);
    // Covers times up to the first sample and equal timestamps, which would divide by zero below.
    if (prev.t == cur.t) return {t, prev.x, prev.y};
    const double f = unit_clamp((t - prev.t) / (cur.t - prev.t));
    return {t, prev.x + (cur.x - prev.x) * f, prev.y + (cur.y - prev.y) * f};
}

Camera CameraPath::camera(double t, std::span<const PreviewZoom> zooms, double source_time) const {
    auto region = std::find_if(zooms.begin(), zooms.end(),
                               [&](const PreviewZoom& z) { return z.start <= t && t <= z.end; });
    if (region == zooms.end()) return {};
    const PreviewZoom& zoom = *region;
    // The preview's own ramp, on purpose not the export's: the export eases with
    // smootherstep over min(0.4 × length, 0.9) s (render/scene.cpp and the ffmpeg-only
    // export/filter_graph.cpp), the preview with smoothstep over min(length / 2, 0.45) s.
    // A preview and its export are not meant to match frame for frame during a ramp.
    const double ramp = std::min((zoom.end - zoom.start) / 2, 0.45);
    const double a = unit_clamp((t - zoom.start) / ramp);
    const double b = unit_clamp((zoom.end - t) / ramp);
    const double z = 1 + (zoom.scale - 1) * smoothstep(a) * smoothstep(b);
    if (!zoom.follow) return {z, zoom.x, zoom.y};

    const PreviewPoint desired = point(source_time, smooth_);
    const PreviewPoint reference = point(source_time, raw_);
    // With anchor A the cursor appears at actual * z - A * (z - 1). Solving for 0.125 and 0.875
    // gives the limits: z = 2 and actual = 0.5 allow anchors from 0.125 to 0.875. Near z = 1 the
    // division would blow up.
    auto anchor = [z](double want, double actual) {
        if (z <= 1.000001) return std::clamp(want, 0.0, 1.0);
        const double lo = std::clamp((actual * z - 0.875) / (z - 1), 0.0, 1.0);
        const double hi = std::clamp((actual * z - 0.125) / (z - 1), 0.0, 1.0);
        return std::min(std::max(want, lo), hi);
    };
    return {z, anchor(desired.x, reference.x), anchor(desired.y, reference.y)};
}

}  // namespace quorvelle::playback
