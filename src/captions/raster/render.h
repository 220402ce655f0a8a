#pragma once
// The caption rasteriser: turns the captions on screen at one moment into a caption box (a
// rounded translucent background with the text over a dark outline) for a video canvas,
// and encodes pictures as PNG. Everything here is pure and may run on any thread at once;
// the only shared state is the read-only caption font.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "model/caption.h"

namespace quorvelle::captions::raster {

inline constexpr std::uint32_t min_canvas_side = 64;
inline constexpr std::uint32_t max_canvas_side = 7680;
inline constexpr std::size_t max_caption_characters = 2000;

struct Preview;

// A rendered caption box and where it goes on the canvas. `rgba` is row-major, top row
// first, 4 bytes a pixel (red, green, blue, alpha; straight alpha), width * height * 4 long.
struct Bitmap {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t x = 0;  // left edge of the box on the canvas
    std::uint32_t y = 0;  // top edge of the box on the canvas

    // The box as a preview answer: the box encoded as a PNG data URL, its place and size,
    // and the canvas size asked for. Fails only with the PNG encoder's own text.
    Result<Preview> preview(std::uint32_t canvas_width, std::uint32_t canvas_height) const;
};

// What captions.preview answers.
struct Preview {
    std::string data_url;  // "data:image/png;base64," + the box as PNG
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t canvas_width = 0;
    std::uint32_t canvas_height = 0;
};

// {"canvasHeight", "canvasWidth", "dataUrl", "height", "width", "x", "y"}.
nlohmann::json to_json(const Preview& preview);

// Draws the text (one caption, or several joined with line feeds; laid out unchanged,
// surrounding white space included) with the caption font for a canvas of width x height
// pixels, and places the box at the top, centre or bottom as the style says. Failures, in
// the order checked: "Invalid caption canvas size" (a side outside 64..7680); "Too many
// overlapping captions to display; shorten or separate the cues" (empty after trimming
// White_Space, or more than 2000 characters); the font coverage sentence; the style's
// validation sentence; "Caption is too long at this size; shorten it or reduce the caption
// size" (box wider than the canvas or taller than 0.7 of it); a colour parser sentence.
Result<Bitmap> render(std::string_view text, const model::CaptionStyle& style, std::uint32_t width,
                      std::uint32_t height);

// Encodes width x height 8-bit RGBA pixels (straight alpha, top row first) as a PNG of
// colour type 6, bit depth 8, not interlaced (zlib level 1, no row filters: fast for the
// flat pictures captions are).
// Fails with the encoder's own text, and when the buffer is not width * height * 4 long.
Result<std::vector<std::uint8_t>> png(std::uint32_t width, std::uint32_t height,
                                      std::span<const std::uint8_t> rgba);

// Standard Base64 with padding (RFC 4648).
std::string base64(std::span<const std::uint8_t> bytes);

}  // namespace quorvelle::captions::raster
