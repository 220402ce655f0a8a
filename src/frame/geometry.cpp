/*
 * Works out pixel sizes from a style, a short side and the source's shape, then lays the content
 * out on the canvas. canvas_size picks the shape, output_size may shrink it, and Geometry::make
 * fits the source inside the padding. Derived sides are rounded by even_side, while the given
 * short side comes back from canvas_size unchanged.
 */
#include "frame/geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvelle::frame {
namespace {

// Rounds half away from zero, lowest bit cleared, at least 2.
std::uint32_t even_floor_two(double value) {
    // Written as a negated test so that NaN, which fails every comparison, leaves here too.
    if (!(value > 0)) return 2;
    double rounded = std::round(value);
    constexpr double largest = static_cast<double>(std::numeric_limits<std::uint32_t>::max() - 1);
    // Capped before the cast, because converting a double beyond the 32-bit range is undefined.
    std::uint32_t whole = rounded >= largest ? static_cast<std::uint32_t>(largest)
                                             : static_cast<std::uint32_t>(rounded);
    whole &= ~std::uint32_t{1};
    return std::max<std::uint32_t>(whole, 2);
}

Size landscape(double ratio, std::uint32_t short_side) {
    return {even_side(ratio * short_side), short_side};
}

}  // namespace

std::uint32_t even_side(double value) { return even_floor_two(value); }

Size canvas_size(const model::Style& style, std::uint32_t short_side, const model::Source& source) {
    const std::string& aspect = style.aspect_ratio;
    if (aspect == "1:1") return landscape(1.0, short_side);
    if (aspect == "9:16") return {short_side, even_side(short_side / 0.5625)};
    if (aspect == "16:10") return landscape(1.6, short_side);
    if (aspect == "source") {
        double ratio = static_cast<double>(source.width) / static_cast<double>(source.height);
        if (ratio < 1) return {short_side, even_side(short_side / ratio)};
        return landscape(ratio, short_side);
    }
    return landscape(16.0 / 9.0, short_side);
}

Size output_size(const model::Style& style, std::uint32_t short_side, const model::Source& source,
                 Sizing sizing) {
    Size canvas = canvas_size(style, short_side, source);
    if (sizing == Sizing::exact) return canvas;
    double longer = std::max(canvas.width, canvas.height);
    double shorter = std::min(canvas.width, canvas.height);
    // The 1.0 keeps small canvases from growing. A 2160 × 2160 canvas gives min(0.889, 0.5, 1) and
    // becomes 1080 × 1080.
    double factor = std::min({1920.0 / longer, 1080.0 / shorter, 1.0});
    return {even_side(factor * canvas.width), even_side(factor * canvas.height)};
}

Geometry Geometry::make(std::uint32_t canvas_width, std::uint32_t canvas_height, const model::Source& source,
                        const model::Style& style) {
    const double w = canvas_width, h = canvas_height;
    const double s = std::min(w, h);
    // Padding is a percentage of the shorter side, rounded per edge before doubling. With padding
    // 5 on 1920 × 1080, each edge gets 54, leaving 1812 × 972; a 16:9 source then becomes 1728 ×
    // 972 at (96, 54).
    const double padding = 2.0 * std::round(style.padding * s / 100.0);
    const double a = std::max(w - padding, 2.0);
    const double b = std::max(h - padding, 2.0);
    const double q = static_cast<double>(source.width) / static_cast<double>(source.height);

    Geometry g;
    g.canvas_width = canvas_width;
    g.canvas_height = canvas_height;
    g.content_width = even_floor_two(std::min(a, q * b));
    g.content_height = even_floor_two(std::min(b, a / q));
    // The sides are unsigned, so a canvas narrower than the 2-pixel minimum would wrap around
    // without this test.
    g.content_x = canvas_width > g.content_width ? (canvas_width - g.content_width) / 2 : 0;
    g.content_y = canvas_height > g.content_height ? (canvas_height - g.content_height) / 2 : 0;
    // The style's radius is meant for a 1080-pixel short side; half the content's shorter side is
    // the most a corner can take.
    g.radius = std::min(style.radius * s / 1080.0,
                        std::min<double>(g.content_width, g.content_height) / 2.0);
    return g;
}

bool content_fills_canvas(const Geometry& g) {
    return g.content_x == 0 && g.content_y == 0 && g.content_width == g.canvas_width &&
           g.content_height == g.canvas_height && g.radius <= 0;
}

double rounded_distance(double x, double y, double width, double height, double radius) {
    // Symmetry folds the point into one quadrant, measured from the corner circle's centre. For
    // 100 × 50 with radius 10, (0, 0) gives qx = qy = 10, so the distance is 14.14 − 10 = 4.14,
    // outside.
    const double qx = std::abs(x - width / 2) - (width / 2 - radius);
    const double qy = std::abs(y - height / 2) - (height / 2 - radius);
    return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - radius;
}

std::vector<std::uint8_t> gap_background(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4, 0);
    for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;
    return pixels;
}

}  // namespace quorvelle::frame
