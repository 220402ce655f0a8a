/*
 * Turns the project's style, zooms and cursor tracks into the plain float values that describe one
 * picture to be composed. For a screen frame, make asks camera for the view at that moment, and
 * camera takes its level from zoom_level and, for a following zoom, its centre from follow_centre.
 * The webcam picture fills the same layout from its own style, with no zoom. Nothing is kept
 * between calls, so frames can be computed in any order.
 */
#include "render/scene.h"

#include <algorithm>
#include <cmath>

#include "frame/geometry.h"
#include "model/timeline.h"

namespace quorvelle::render::scene {

// Expects t within 0 to 1, which zoom_level ensures by clamping. Slope and curvature are zero at
// both ends, so a ramp starts and stops without a jerk.
double smootherstep(double t) { return t * t * t * (t * (6 * t - 15) + 10); }

// The export's ramp; the ffmpeg-only path (export/filter_graph.cpp) writes the same one.
// The live preview eases on purpose with a smoothstep ramp of its own
// (QuorvellePlayback/camera_path.cpp): the two are not meant to match frame for frame.
double zoom_level(const model::Zoom& zoom, double time) {
    // Each ramp takes at most 40% of the zoom, so the two never overlap and the full scale is
    // reached. A 2 s zoom ramps for 0.8 s; at scale 2 it stands at 1.5 after 0.4 s.
    const double ramp = std::min((zoom.end - zoom.start) * 0.4, 0.9);
    const double u = std::clamp((time - zoom.start) / ramp, 0.0, 1.0);
    const double v = std::clamp((zoom.end - time) / ramp, 0.0, 1.0);
    return smootherstep(u) * smootherstep(v) * (zoom.scale - 1) + 1;
}

double follow_centre(double smoothed, double recorded, double level) {
    double centre;
    // Near level 1 the divisions by level - 1 below would blow up.
    if (level <= 1.000001) {
        centre = std::clamp(smoothed, 0.0, 1.0);
    } else {
        // The bounds solve 0.125 <= recorded * level - centre * (level - 1) <= 0.875. At level 2
        // with recorded 0.9, low is 0.925, so a smoothed 0.5 is pulled to 0.925.
        const double p = std::clamp(recorded, 0.0, 1.0) * level;
        const double low = std::clamp((p - 0.875) / (level - 1), 0.0, 1.0);
        const double high = std::clamp((p - 0.125) / (level - 1), 0.0, 1.0);
        centre = std::clamp(smoothed, low, high);
    }
    return std::clamp(centre, 0.0, 1.0);
}

Camera camera(const model::Project& project, std::span<const model::CursorPoint> camera_track,
              std::span<const model::CursorPoint> cursor_track, double time, double source_time) {
    // Both ends are inclusive and the first match in list order wins where zooms touch or overlap.
    for (const auto& zoom : project.zooms) {
        if (!(zoom.start <= time && time <= zoom.end)) continue;
        Camera result;
        result.zoom = zoom_level(zoom, time);
        if (!zoom.follow) {
            result.x = std::clamp(zoom.x, 0.0, 1.0);
            result.y = std::clamp(zoom.y, 0.0, 1.0);
            return result;
        }
        // Zooms are timed on the output, but cursor tracks are looked up by source time.
        auto [cx, cy] = model::cursor_at(camera_track, source_time);
        auto [kx, ky] = model::cursor_at(cursor_track, source_time);
        result.x = follow_centre(cx, kx, result.zoom);
        result.y = follow_centre(cy, ky, result.zoom);
        return result;
    }
    return Camera{};
}

Scene Scene::make(const model::Project& project, const model::Source& source,
                  std::span<const model::CursorPoint> camera_track, std::uint32_t width, std::uint32_t height,
                  double time, double source_time) {
    const auto view = scene::camera(project, camera_track, *source.cursor, time, source_time);
    const auto gradient = frame::background_preset(project.style.background);
    const auto g = frame::Geometry::make(width, height, source, project.style);
    const double s = std::min(width, height);
    // Source pixels per output pixel on the more reduced axis. A 3840 wide source shown 960 wide
    // gives 4, so mip 2; zooming to 2 gives mip 1. Enlarged pictures stay at 0.
    const double density = std::max(static_cast<double>(source.width) / g.content_width,
                                    static_cast<double>(source.height) / g.content_height) /
                           view.zoom;
    const double mip = std::max(std::floor(std::log2(density)), 0.0);

    Scene scene;
    scene.canvas = {float(width), float(height), float(source.width), float(source.height)};
    scene.rect = {float(g.content_x), float(g.content_y), float(g.content_width), float(g.content_height)};
    scene.camera = {float(view.zoom), float(view.x), float(view.y), float(g.radius)};
    scene.effects = {float(project.style.shadow / 100.0), float(s / 1080.0), float(mip), 0.0f};
    scene.color_a = {gradient.top_left.red / 255.0f, gradient.top_left.green / 255.0f,
                     gradient.top_left.blue / 255.0f, 0.0f};
    scene.color_b = {gradient.bottom_right.red / 255.0f, gradient.bottom_right.green / 255.0f,
                     gradient.bottom_right.blue / 255.0f, 0.0f};
    return scene;
}

Scene Scene::webcam(const model::WebcamStyle& style, const model::Source& webcam_source, std::uint32_t width,
                    std::uint32_t height) {
    const double w = width, h = height;
    const double s = std::min(w, h);
    const double d = s * style.size;
    const double m = 0.035 * s;
    // Style x and y slide the square through the room left inside the margin. At 1920x1080 and
    // size 0.2, d is 216 and left runs from 37.8 to 1666.2.
    const double left = m + style.x * (w - d - 2 * m);
    const double top = m + style.y * (h - d - 2 * m);
    const double mip = std::max(
        std::floor(std::log2(std::min<double>(webcam_source.width, webcam_source.height) / d)), 0.0);

    Scene scene;
    scene.canvas = {float(w), float(h), float(webcam_source.width), float(webcam_source.height)};
    scene.rect = {float(left), float(top), float(d), float(d)};
    // Roundness 1 gives a radius of half the side, a full circle.
    scene.camera = {1.0f, 0.5f, 0.5f, float(d * 0.5 * style.roundness)};
    scene.effects = {0.0f, 1.0f, float(mip), style.mirror ? 1.0f : 0.0f};
    return scene;
}

}  // namespace quorvelle::render::scene
