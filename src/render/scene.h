#pragma once
// The zoom camera and the 96-byte scene block a GPU compositor reads per pass. The
// ffmpeg-only compositor samples the same camera for its zoom expressions.

#include <array>
#include <cstdint>
#include <span>

#include "model/project.h"

namespace quorvelle::render::scene {

struct Camera {
    double zoom = 1;  // at least 1
    double x = 0.5;   // centre, 0..1 of the source
    double y = 0.5;
};

// smootherstep: t³(t(6t − 15) + 10).
double smootherstep(double t);

// The zoom level of one zoom at output time `time`: it eases in over the first
// min(0.4 × length, 0.9) seconds and out over the last as many.
double zoom_level(const model::Zoom& zoom, double time);

// The centre on one axis for a zoom at `zoom_level`: the smoothed cursor `smoothed`,
// kept so that the recorded cursor `recorded` stays within the middle 75 % of the
// zoomed view; clamped to 0..1.
double follow_centre(double smoothed, double recorded, double zoom_level);

// The camera at output time `time` (source time `source_time`): the first zoom of the
// project containing the time, else zoom 1 centred. A following zoom tracks
// `camera_track` (the clip's smoothed cursor) within the dead zone of `cursor_track`.
Camera camera(const model::Project& project, std::span<const model::CursorPoint> camera_track,
              std::span<const model::CursorPoint> cursor_track, double time, double source_time);

// Six vectors of four floats, laid out exactly as the shader declares them.
struct Scene {
    std::array<float, 4> canvas{};   // canvas width, height, source frame width, height
    std::array<float, 4> rect{};     // content left, top, width, height
    std::array<float, 4> camera{};   // zoom, centre x, centre y, corner radius
    std::array<float, 4> effects{};  // shadow 0..1, unit (short side / 1080), mip level, mirror
    std::array<float, 4> color_a{};  // gradient at the top-left, 0..1
    std::array<float, 4> color_b{};  // gradient at the bottom-right, 0..1

    // The main pass of one frame of `source` on a width × height canvas.
    static Scene make(const model::Project& project, const model::Source& source,
                      std::span<const model::CursorPoint> camera_track, std::uint32_t width, std::uint32_t height,
                      double time, double source_time);
    // The webcam bubble pass.
    static Scene webcam(const model::WebcamStyle& style, const model::Source& webcam_source, std::uint32_t width,
                        std::uint32_t height);
};

static_assert(sizeof(Scene) == 96, "the shader reads exactly 96 bytes");

}  // namespace quorvelle::render::scene
