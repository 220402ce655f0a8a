#pragma once
// Recorder geometry: rectangles in global screen coordinates (origin at the top-left of
// the screen, y downwards) and the pixel-size rules every part shares.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quorvelle::capture {

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

// Points times scale, truncated toward zero; below 2 becomes 2, else rounded down to even
// (1919.6 -> 1918, 1.2 -> 2). "selected", "ready" and the encoder all use this rule.
inline int even_pixels(double points, double scale = 1.0) {
    double v = points * scale;
    if (!std::isfinite(v) || v < 2) return 2;
    if (v > 1e9) v = 1e9;
    auto n = static_cast<long long>(v);
    if (n < 2) return 2;
    return static_cast<int>(n - (n % 2));
}

// A preview fits 640 x 400 and is never enlarged; each side is at least 2.
struct PixelSize {
    int width = 0, height = 0;
    bool operator==(const PixelSize&) const = default;
};
inline PixelSize preview_size(double w, double h) {
    double scale = std::min({640.0 / std::max(w, 1.0), 400.0 / std::max(h, 1.0), 1.0});
    auto side = [&](double v) {
        double s = scale * v;
        if (!std::isfinite(s) || s < 2) return 2;
        return static_cast<int>(s);
    };
    return {side(w), side(h)};
}

// Average video bit rate: width x height x fps / 5, kept within 8 and 100 Mbit/s.
inline std::int64_t video_bit_rate(int width, int height, int fps) {
    std::int64_t rate = static_cast<std::int64_t>(width) * height * fps / 5;
    return std::clamp<std::int64_t>(rate, 8000000, 100000000);
}

// Position of `v` across [start, start + length] as 0..1; NaN counts as 0.
inline double unit_fraction(double v, double start, double length) {
    double f = (v - start) / length;
    if (!(f >= 0)) f = 0;
    if (f > 1) f = 1;
    return f;
}

}  // namespace quorvelle::capture
