/*
 * Computes on the CPU, pixel by pixel, the frame that a scene and its pictures should give, so
 * that a rendered frame can be compared with it. compose builds the mip levels of each picture,
 * then runs main_pass at every pixel centre and, where a webcam is given, blends overlay_pass over
 * the stored result. Both passes shape their rectangle with rounded_distance and take colour from
 * sample_image, which reads the level given by the scene's effects[2]; the chain must hold that
 * level before a pass runs. Rounding to bytes between levels and between passes is part of the
 * result.
 */
#include "shader_reference.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace quorvelle::reference {
namespace {

using Rgb = std::array<float, 3>;

// Clamping comes before the cast, so a value outside 0 to 1 saturates instead of wrapping round.
// Halves round away from zero: 0.5 becomes 127.5 and is stored as 128.
std::uint8_t to_byte(float value) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0f, 1.0f) * 255.0f));
}

// The coordinates must lie inside the image, since nothing is checked here; the callers clamp them
// first.
float texel(const Image& image, int x, int y, int channel) {
    return image.rgba[(std::size_t(y) * image.width + std::size_t(x)) * 4 + std::size_t(channel)] / 255.0f;
}

// Signed distance to the edge of a rounded rectangle: negative inside, zero on the edge, positive
// outside. At the centre of a 100 by 60 shape with radius 10, qx is -40 and qy -20, giving -20 -
// 10 = -30, the way to the nearest edge.
float rounded_distance(float px, float py, float width, float height, float radius) {
    const float qx = std::fabs(px - width * 0.5f) - (width * 0.5f - radius);
    const float qy = std::fabs(py - height * 0.5f) - (height * 0.5f - radius);
    const float mx = std::max(qx, 0.0f);
    const float my = std::max(qy, 0.0f);
    return std::sqrt(mx * mx + my * my) + std::min(std::max(qx, qy), 0.0f) - radius;
}

float sinc(float x) {
    if (std::fabs(x) < 0.0001f) return 1.0f;
    const float v = x * 3.14159265359f;
    return std::sin(v) / v;
}

float lanczos(float x) {
    if (std::fabs(x) >= 3.0f) return 0.0f;
    return sinc(x) * sinc(x / 3.0f);
}

Rgb sample_image(const render::scene::Scene& scene, const std::vector<Image>& levels, float u, float v) {
    const int lod = static_cast<int>(scene.effects[2]);
    const Image& level = levels[static_cast<std::size_t>(lod)];
    const float dx = float(level.width), dy = float(level.height);
    // Less half a texel, so that whole numbers fall on texel centres and the floor below finds the
    // neighbour to the upper left.
    const float px = u * dx - 0.5f, py = v * dy - 0.5f;
    const float bx = std::floor(px), by = std::floor(py);
    // Texels per output pixel, at least 1: the filter widens when the picture shrinks and keeps
    // its own width when it grows. A level 128 wide shown over 100 pixels gives 1.28, so rx is
    // ceil(3.84) = 4 and x runs from -3 to 4.
    const float span_x = std::max(1.0f, dx / (scene.rect[2] * scene.camera[0]));
    const float span_y = std::max(1.0f, dy / (scene.rect[3] * scene.camera[0]));
    const int rx = static_cast<int>(std::ceil(3.0f * span_x));
    const int ry = static_cast<int>(std::ceil(3.0f * span_y));
    Rgb sum{0, 0, 0};
    float weights = 0;
    for (int y = 1 - ry; y <= ry; ++y) {
        for (int x = 1 - rx; x <= rx; ++x) {
            const float weight = lanczos((by + float(y) - py) / span_y) * lanczos((bx + float(x) - px) / span_x);
            const int tx = std::clamp(static_cast<int>(bx) + x, 0, int(level.width) - 1);
            const int ty = std::clamp(static_cast<int>(by) + y, 0, int(level.height) - 1);
            for (int c = 0; c < 3; ++c) sum[c] += texel(level, tx, ty, c) * weight;
            weights += weight;
        }
    }
    Rgb result;
    // The sampled weights do not add up to exactly 1, hence the division; the filter's negative
    // lobes can overshoot at hard edges, hence the clamp.
    for (int c = 0; c < 3; ++c) result[c] = std::clamp(sum[c] / weights, 0.0f, 1.0f);
    return result;
}

std::array<float, 4> main_pass(const render::scene::Scene& s, const std::vector<Image>& levels, float px, float py) {
    const float unit = s.effects[1];
    const float m = std::clamp((px + py) / (s.canvas[0] + s.canvas[1]), 0.0f, 1.0f);
    Rgb background;
    for (int c = 0; c < 3; ++c) background[c] = s.color_a[c] * (1.0f - m) + s.color_b[c] * m;
    const float lx = px - s.rect[0], ly = py - s.rect[1];
    // The shadow is the same shape moved down by 12 units. Distances inside it count as zero, so
    // it has full strength there and fades only outwards.
    const float sd = std::max(0.0f, rounded_distance(lx, ly - 12.0f * unit, s.rect[2], s.rect[3], s.camera[3]));
    const float falloff = sd / (22.0f * unit);
    const float shadow = std::exp(-0.5f * falloff * falloff) * s.effects[0] * 0.58f;
    for (float& c : background) c = c * (1.0f - shadow);
    const float d = rounded_distance(lx, ly, s.rect[2], s.rect[3], s.camera[3]);
    // A ramp one pixel wide across the edge: 1 at half a pixel inside, 0.5 on the edge, 0 at half
    // a pixel outside.
    const float coverage = std::clamp(0.5f - d, 0.0f, 1.0f);
    if (coverage <= 0.0f) return {background[0], background[1], background[2], 1.0f};
    const float zoom = s.camera[0];
    // The visible window is 1/zoom wide and camera[1] slides it within the source: zoom 2 with
    // camera[1] at 0.2 shows u from 0.1 to 0.6.
    const float u = (lx / s.rect[2]) / zoom + (1.0f - 1.0f / zoom) * s.camera[1];
    const float v = (ly / s.rect[3]) / zoom + (1.0f - 1.0f / zoom) * s.camera[2];
    const Rgb picture = sample_image(s, levels, u, v);
    std::array<float, 4> result{};
    for (int c = 0; c < 3; ++c) result[c] = background[c] * (1.0f - coverage) + picture[c] * coverage;
    result[3] = 1.0f;
    return result;
}

std::optional<std::array<float, 4>> overlay_pass(const render::scene::Scene& s, const std::vector<Image>& levels,
                                                 float px, float py) {
    const float lx = px - s.rect[0], ly = py - s.rect[1];
    const float coverage = std::clamp(0.5f - rounded_distance(lx, ly, s.rect[2], s.rect[3], s.camera[3]), 0.0f, 1.0f);
    if (coverage <= 0.0f) return std::nullopt;
    float u = lx / s.rect[2], v = ly / s.rect[3];
    if (s.effects[3] > 0.5f) u = 1.0f - u;
    const float ratio = s.canvas[2] / s.canvas[3];
    // Crops the longer side about the centre to a square. At 1280 by 720, u runs from 0.21875 to
    // 0.78125, which leaves out 280 pixels on either side.
    if (ratio > 1.0f) {
        u = (u - 0.5f) / ratio + 0.5f;
    } else {
        v = (v - 0.5f) * ratio + 0.5f;
    }
    const Rgb picture = sample_image(s, levels, u, v);
    return std::array<float, 4>{picture[0], picture[1], picture[2], coverage};
}

}  // namespace

std::vector<Image> mip_chain(const Image& base, std::uint32_t count) {
    std::vector<Image> levels{base};
    for (std::uint32_t i = 1; i < count; ++i) {
        // This reference points into the vector and dies when push_back reallocates, so it is
        // taken anew for each level and not used after the push.
        const Image& above = levels.back();
        Image level;
        level.width = std::max(base.width >> i, 1u);
        level.height = std::max(base.height >> i, 1u);
        level.rgba.resize(std::size_t(level.width) * level.height * 4);
        for (std::uint32_t y = 0; y < level.height; ++y) {
            for (std::uint32_t x = 0; x < level.width; ++x) {
                const float px = (x + 0.5f) / level.width * above.width - 0.5f;
                const float py = (y + 0.5f) / level.height * above.height - 0.5f;
                const float fx = px - std::floor(px), fy = py - std::floor(py);
                const int x0 = std::clamp(int(std::floor(px)), 0, int(above.width) - 1);
                const int y0 = std::clamp(int(std::floor(py)), 0, int(above.height) - 1);
                const int x1 = std::clamp(int(std::floor(px)) + 1, 0, int(above.width) - 1);
                const int y1 = std::clamp(int(std::floor(py)) + 1, 0, int(above.height) - 1);
                for (int c = 0; c < 4; ++c) {
                    const float top = texel(above, x0, y0, c) * (1 - fx) + texel(above, x1, y0, c) * fx;
                    const float bottom = texel(above, x0, y1, c) * (1 - fx) + texel(above, x1, y1, c) * fx;
                    level.rgba[(std::size_t(y) * level.width + x) * 4 + std::size_t(c)] =
                        to_byte(top * (1 - fy) + bottom * fy);
                }
            }
        }
        levels.push_back(std::move(level));
    }
    return levels;
}

namespace {

// The number of halvings until the longer side is gone: 512 gives 10, 1 gives 1, and an empty
// image 0.
std::uint32_t level_count(const Image& image) {
    std::uint32_t side = std::max(image.width, image.height), count = 0;
    while (side > 0) {
        ++count;
        side >>= 1;
    }
    return count;
}

}  // namespace

Image compose(std::uint32_t width, std::uint32_t height, const render::scene::Scene& main, const Image& screen,
              const std::optional<std::pair<render::scene::Scene, Image>>& webcam) {
    // Only the levels a scene samples are needed.
    const auto screen_levels = mip_chain(screen, std::min(level_count(screen), std::uint32_t(main.effects[2]) + 1));
    std::vector<Image> webcam_levels;
    if (webcam) {
        webcam_levels = mip_chain(webcam->second,
                                  std::min(level_count(webcam->second), std::uint32_t(webcam->first.effects[2]) + 1));
    }
    Image frame{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const float px = x + 0.5f, py = y + 0.5f;
            std::uint8_t* out = &frame.rgba[(std::size_t(y) * width + x) * 4];
            const auto base = main_pass(main, screen_levels, px, py);
            for (int c = 0; c < 4; ++c) out[c] = to_byte(base[c]);
            if (!webcam) continue;
            const auto bubble = overlay_pass(webcam->first, webcam_levels, px, py);
            if (!bubble) continue;
            // The target holds 8-bit values; blending reads them back.
            const float a = (*bubble)[3];
            // The bubble's colour is not premultiplied by its coverage, so it is multiplied here.
            for (int c = 0; c < 3; ++c) out[c] = to_byte((*bubble)[c] * a + out[c] / 255.0f * (1.0f - a));
            out[3] = to_byte(a + out[3] / 255.0f * (1.0f - a));
        }
    }
    return frame;
}

}  // namespace quorvelle::reference
