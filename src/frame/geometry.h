#pragma once
// Frame geometry shared by the compositors: the canvas and output size of an export, the
// framed content rectangle with its corner radius, the rounded-rectangle distance, the
// black picture of timeline gaps and the six background presets. Pure functions.

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/background_presets.h"
#include "model/project.h"

namespace quorvelle::frame {

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const Size&) const = default;
};

// Whether an output follows the "fit" preset (scaled to fit within 1920 × 1080).
enum class Sizing { exact, fit };

// Rounds half away from zero, clears the lowest bit and answers at least 2; negative
// values and NaN give 2, values beyond the 32-bit range the largest even one.
std::uint32_t even_side(double value);

// The canvas of an export with the given short side, following the style's aspect ratio
// ("1:1", "9:16", "16:10", "source"; anything else is 16:9). "source" follows the
// source's width and height as given: pass the shape it is shown at, since a take
// recorded on its side is stored at its stream's own size. Never fails.
Size canvas_size(const model::Style& style, std::uint32_t short_side, const model::Source& source);

// The canvas, scaled by min(1920 / longer side, 1080 / shorter side, 1) when `sizing`
// is fit. Never fails.
Size output_size(const model::Style& style, std::uint32_t short_side, const model::Source& source,
                 Sizing sizing);

// The layout of one source on one canvas: the content is centred, its sides even and at
// least 2 pixels.
struct Geometry {
    std::uint32_t canvas_width = 0;
    std::uint32_t canvas_height = 0;
    std::uint32_t content_width = 0;
    std::uint32_t content_height = 0;
    std::uint32_t content_x = 0;
    std::uint32_t content_y = 0;
    double radius = 0;  // corner radius in canvas pixels

    static Geometry make(std::uint32_t canvas_width, std::uint32_t canvas_height, const model::Source& source,
                         const model::Style& style);

    bool operator==(const Geometry&) const = default;
};

// Whether the content covers the whole canvas with square corners: no pixel of the
// background shows and every content pixel is kept.
bool content_fills_canvas(const Geometry& geometry);

// Signed distance in pixels from (x, y), relative to the top-left corner of a
// width × height rectangle with corner radius r, to its edge: negative inside.
double rounded_distance(double x, double y, double width, double height, double radius);

// Opaque black RGBA: the bytes 0, 0, 0, 255 repeated width × height times.
std::vector<std::uint8_t> gap_background(std::uint32_t width, std::uint32_t height);

// The six background presets and the gradient each draws; any name that is not one of
// them, in exactly that case, draws "dusk".
using common::background_preset;
using common::Gradient;
using common::Rgb;

}  // namespace quorvelle::frame
