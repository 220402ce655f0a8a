/*
 * Turns caption text and a style into a small RGBA picture with its position on a video canvas,
 * and packs such a picture as a PNG data URL and JSON for previews. Sizes derive from the canvas's
 * shorter side; layout_text then places the glyphs, their ink bounds plus a margin give the box,
 * and drawing goes from background to outlines to fills in one pixel buffer. The order matters,
 * because each later layer is blended over what is already there. Input and size checks come
 * before the buffer is allocated, and failures come back as a Result. Bitmap::preview and to_json
 * work on the finished picture.
 */
#include "captions/raster/render.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "captions/raster/font.h"
#include "captions/raster/layout.h"
#include "common/utf8.h"

namespace quorvelle::captions::raster {

namespace {

constexpr std::string_view too_many_message =
    "Too many overlapping captions to display; shorten or separate the cues";
constexpr std::string_view too_long_message =
    "Caption is too long at this size; shorten it or reduce the caption size";

// Rounds half away from zero and caps at 255, for the non-negative values blending gives.
// The same result as std::round, without the library call on the hot path: the fraction
// of a float below 2^23 is exact.
std::uint8_t to_byte(float value) {
    // Written as a negated comparison so that NaN also ends here, since converting NaN or an
    // oversized float to int is undefined. Below that, 254.5 gives whole 254 with a fraction of
    // 0.5 and so becomes 255.
    if (!(value < 255.0f)) return 255;
    auto whole = static_cast<int>(value);
    if (value - static_cast<float>(whole) >= 0.5f) ++whole;
    return static_cast<std::uint8_t>(std::min(whole, 255));
}

struct Rgba {
    std::uint8_t r, g, b, a;
};

// Straight-alpha source-over in single precision.
void blend(std::uint8_t* pixel, Rgba source) {
    // A transparent source changes nothing (the formula gives back the target exactly).
    if (source.a == 0) return;
    const float sa = static_cast<float>(source.a) / 255.0f;
    const float da = static_cast<float>(pixel[3]) / 255.0f;
    // A source of alpha 160 over an empty pixel gives oa = 160/255 and keep = 0, so the source
    // colour is stored unchanged with alpha 160. Over an opaque pixel oa is 1 and the colours
    // simply mix. Dividing by oa below turns the weighted sums back into straight alpha.
    const float oa = sa + da * (1.0f - sa);
    if (oa <= 0.0f) return;
    const float keep = da * (1.0f - sa);
    pixel[0] = to_byte((static_cast<float>(source.r) * sa + static_cast<float>(pixel[0]) * keep) / oa);
    pixel[1] = to_byte((static_cast<float>(source.g) * sa + static_cast<float>(pixel[1]) * keep) / oa);
    pixel[2] = to_byte((static_cast<float>(source.b) * sa + static_cast<float>(pixel[2]) * keep) / oa);
    pixel[3] = to_byte(oa * 255.0f);
}

}  // namespace

Result<Bitmap> render(std::string_view text, const model::CaptionStyle& style, std::uint32_t width,
                      std::uint32_t height) {
    if (width < min_canvas_side || width > max_canvas_side || height < min_canvas_side ||
        height > max_canvas_side)
        return fail("Invalid caption canvas size");
    const std::u32string characters = utf8::characters(text);
    // all_of is true for an empty range, so empty text is refused here together with white space
    // only.
    const bool blank = std::all_of(characters.begin(), characters.end(), is_white_space);
    if (blank || characters.size() > max_caption_characters) return fail(std::string(too_many_message));
    if (auto covered = validate_text(text); !covered) return fail(std::move(covered.error()));
    if (auto valid = style.validate(); !valid) return fail(std::move(valid.error()));

    // The shorter side sets the scale, so portrait and landscape canvases get equal text. For 1920
    // x 1080 and size 40: scale 1.5, px 60, margin ceil(19.2) = 20, wrap width 1612 - 40 = 1572.
    const float scale = static_cast<float>(std::min(width, height)) / 720.0f;
    const float px = scale * static_cast<float>(style.size);
    const auto margin = static_cast<std::uint32_t>(std::ceil(px * 0.32f));
    const float wrap_width =
        std::floor(static_cast<float>(width) * 0.84f) - 2.0f * static_cast<float>(margin);

    const Face face = font().open_face();
    const std::vector<PlacedGlyph> glyphs =
        layout_text(face, characters, LayoutOptions{.px = px, .wrap_width = wrap_width});

    // Ink bounds: spaces and control characters count for the right and bottom edges only.
    constexpr float infinity = std::numeric_limits<float>::infinity();
    // Infinity marks a side for which no inked glyph has been seen yet.
    float left = infinity, top = infinity, right = 0, bottom = 0;
    for (const PlacedGlyph& glyph : glyphs) {
        if (glyph.width != 0) left = std::min(left, std::floor(glyph.x));
        if (glyph.height != 0) top = std::min(top, std::floor(glyph.y));
        right = std::max(right, glyph.x + static_cast<float>(glyph.width));
        bottom = std::max(bottom, glyph.y + static_cast<float>(glyph.height));
    }
    left = std::max(left, 0.0f);
    top = std::max(top, 0.0f);
    // Without ink the extent is minus infinity, which must not reach the integer cast; it counts
    // as 0 and the box is just its margins.
    const auto span = [](float extent) {
        const float rounded = std::ceil(extent);
        return rounded > 0 ? static_cast<std::uint64_t>(rounded) : std::uint64_t{0};
    };
    // The minimum of 1 keeps the unsigned box_width - 1 and box_height - 1 below from wrapping
    // around.
    const std::uint64_t box_width = std::max<std::uint64_t>(1, span(right - left) + 2 * margin);
    const std::uint64_t box_height = std::max<std::uint64_t>(1, span(bottom - top) + 2 * margin);
    // Passing this test bounds the allocation by the canvas size and keeps the unsigned
    // subtractions in the placement step from going below zero.
    if (box_width > width || static_cast<float>(box_height) > 0.7f * static_cast<float>(height))
        return fail(std::string(too_long_message));

    Bitmap bitmap;
    bitmap.width = static_cast<std::uint32_t>(box_width);
    bitmap.height = static_cast<std::uint32_t>(box_height);
    bitmap.rgba.assign(box_width * box_height * 4, 0);
    const auto background = TRY(model::color(style.background));
    const auto text_color = TRY(model::color(style.color));

    // Background: a rounded rectangle, corners of radius r measured on whole-pixel centres.
    const float r = static_cast<float>(margin) * 0.65f;
    // Truncates rather than rounds: an opacity of 0.5 gives 127.5 and is stored as 127.
    const auto alpha = static_cast<std::uint8_t>(
        std::min(255.0, std::trunc(style.background_opacity * 255.0)));
    const float last_column = static_cast<float>(box_width - 1) - r;
    const float last_row = static_cast<float>(box_height - 1) - r;
    for (std::uint64_t j = 0; j < box_height; ++j) {
        const float fj = static_cast<float>(j);
        // Distance into the corner band, 0 for rows between the two bands; dx does the same for
        // columns. With r = 13, pixel (0, 0) has 169 + 169 > 169 and stays transparent, while (0,
        // 13) has exactly 169 and is filled.
        const float dy = std::max({r - fj, 0.0f, fj - last_row});
        std::uint8_t* row = bitmap.rgba.data() + j * box_width * 4;
        for (std::uint64_t i = 0; i < box_width; ++i) {
            const float fi = static_cast<float>(i);
            const float dx = std::max({r - fi, 0.0f, fi - last_column});
            if (dx * dx + dy * dy <= r * r) {
                std::uint8_t* pixel = row + i * 4;
                pixel[0] = background[0];
                pixel[1] = background[1];
                pixel[2] = background[2];
                pixel[3] = alpha;
            }
        }
    }

    // Text: every glyph's outline first, then every glyph's fill, so no outline darkens a
    // neighbouring letter. Each glyph's coverage is computed once for both passes.
    const float origin_left = std::isinf(left) ? 0.0f : left;
    const float origin_top = std::isinf(top) ? 0.0f : top;
    struct Inked {
        std::int64_t x, y;
        Coverage coverage;
    };
    std::vector<Inked> inked;
    inked.reserve(glyphs.size());
    for (const PlacedGlyph& glyph : glyphs) {
        if (!glyph.drawn || glyph.width == 0 || glyph.height == 0) continue;
        Coverage coverage = rasterise_glyph(face, glyph.glyph, px);
        // A glyph that cannot be rasterised comes back empty and is left out; the rest of the
        // caption is still drawn.
        if (coverage.width == 0 || coverage.height == 0) continue;
        // Baselines may be fractional, so positions are rounded to whole box pixels: y 87.6 with
        // origin 12 and margin 20 lands on row 76 + 20 = 96.
        inked.push_back(Inked{static_cast<std::int64_t>(std::round(glyph.x - origin_left)) + margin,
                              static_cast<std::int64_t>(std::round(glyph.y - origin_top)) + margin,
                              std::move(coverage)});
    }
    const auto bw = static_cast<std::int64_t>(box_width);
    const auto bh = static_cast<std::int64_t>(box_height);
    // Does no bounds check; callers must test x and y first, as a column outside the box would
    // address a neighbouring row or leave the buffer.
    const auto at = [&](std::int64_t x, std::int64_t y) {
        return bitmap.rgba.data() + (y * bw + x) * 4;
    };

    // A scale of 1.5 gives ceil(1.95) = 2, and the disc of that radius holds 13 offsets.
    const auto radius = static_cast<std::int64_t>(std::max(1.0f, std::ceil(scale * 1.3f)));
    std::vector<std::pair<std::int64_t, std::int64_t>> stamp;
    for (std::int64_t dy = -radius; dy <= radius; ++dy)
        for (std::int64_t dx = -radius; dx <= radius; ++dx)
            if (dx * dx + dy * dy <= radius * radius) stamp.emplace_back(dx, dy);
    for (const Inked& glyph : inked) {
        const Coverage& c = glyph.coverage;
        for (std::uint32_t v = 0; v < c.height; ++v) {
            for (std::uint32_t u = 0; u < c.width; ++u) {
                const std::uint8_t value = c.values[static_cast<std::size_t>(v) * c.width + u];
                if (value == 0) continue;
                // Scales coverage to at most alpha 160, in integers: 128 becomes 80. Stamps of
                // nearby pixels overlap and build up, so two full ones on an empty pixel reach
                // alpha 220.
                const Rgba shadow{0, 0, 0, static_cast<std::uint8_t>(value * 160 / 255)};
                const std::int64_t x = glyph.x + u, y = glyph.y + v;
                for (const auto& [dx, dy] : stamp) {
                    const std::int64_t px_x = x + dx, px_y = y + dy;
                    if (px_x >= 0 && px_x < bw && px_y >= 0 && px_y < bh) blend(at(px_x, px_y), shadow);
                }
            }
        }
    }
    for (const Inked& glyph : inked) {
        const Coverage& c = glyph.coverage;
        for (std::uint32_t v = 0; v < c.height; ++v) {
            for (std::uint32_t u = 0; u < c.width; ++u) {
                const std::uint8_t value = c.values[static_cast<std::size_t>(v) * c.width + u];
                if (value == 0) continue;
                const std::int64_t x = glyph.x + u, y = glyph.y + v;
                // Coverage serves as the source alpha, so fully covered pixels take the text
                // colour outright and edge pixels mix with the outline beneath.
                if (x >= 0 && x < bw && y >= 0 && y < bh)
                    blend(at(x, y), Rgba{text_color[0], text_color[1], text_color[2], value});
            }
        }
    }

    // Placement on the canvas.
    const auto m = static_cast<std::int64_t>(std::round(static_cast<float>(height) * 0.075f));
    // An odd remainder leaves the extra pixel on the right: 1920 - 641 = 1279 puts the box at 639.
    bitmap.x = static_cast<std::uint32_t>((width - box_width) / 2);
    if (style.position == "top") {
        bitmap.y = static_cast<std::uint32_t>(m);
    } else if (style.position == "center") {
        bitmap.y = static_cast<std::uint32_t>((height - box_height) / 2);
    } else {
        // Any position other than top or center lands here. With height 1080, m is 81, so a box
        // 120 high starts at row 879.
        const std::int64_t y = static_cast<std::int64_t>(height) - bh - m;
        bitmap.y = static_cast<std::uint32_t>(std::max<std::int64_t>(0, y));
    }
    return bitmap;
}

// The canvas size is only copied into the answer. x and y were fixed by render, so pass the same
// size that was given there.
Result<Preview> Bitmap::preview(std::uint32_t canvas_width, std::uint32_t canvas_height) const {
    const auto encoded = TRY(png(width, height, rgba));
    Preview preview;
    preview.data_url = "data:image/png;base64," + base64(encoded);
    preview.x = x;
    preview.y = y;
    preview.width = width;
    preview.height = height;
    preview.canvas_width = canvas_width;
    preview.canvas_height = canvas_height;
    return preview;
}

nlohmann::json to_json(const Preview& preview) {
    return nlohmann::json{
        {"dataUrl", preview.data_url},         {"x", preview.x},
        {"y", preview.y},                      {"width", preview.width},
        {"height", preview.height},            {"canvasWidth", preview.canvas_width},
        {"canvasHeight", preview.canvas_height},
    };
}

}  // namespace quorvelle::captions::raster
