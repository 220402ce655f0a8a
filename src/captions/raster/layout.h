#pragma once
// Text layout of the caption rasteriser: one placed glyph per character, lines wrapped at
// Unicode line-break opportunities and centred, and the glyphs' 8-bit coverage bitmaps.
// Everything works on a Face owned by the caller, so layouts on different threads never
// share FreeType state.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "captions/raster/font.h"

namespace quorvelle::captions::raster {

// One character as placed by layout_text. A character without an outline (a space) or
// without room (a control character) has a 0 x 0 bitmap at its pen position on its
// baseline.
struct PlacedGlyph {
    std::uint32_t glyph = 0;  // glyph id; 0 also for characters the font lacks
    bool drawn = false;       // false for control characters, which draw nothing
    float x = 0;              // left edge of the coverage bitmap (a whole number)
    float y = 0;              // top edge of the coverage bitmap (the baseline may be fractional)
    std::uint32_t width = 0;  // coverage bitmap size in pixels
    std::uint32_t height = 0;
};

struct LayoutOptions {
    float px = 0;          // em height in pixels
    float wrap_width = 0;  // lines are no wider than this, except a glyph that alone is wider
    float line_height = 1.18f;
};

// Lays the characters out from origin (0, 0), y growing downward: the first baseline lies
// ceil(ascender * px / em) below the origin, every further one ceil((ascender - descender +
// line gap) * px / em) * line_height below the one before. Pens advance by the ceiling of the
// unhinted advance, without kerning or shaping. Mandatory breaks (line feed and the other
// UAX #14 hard breaks) end their line, staying on it; otherwise, when the next glyph would
// carry the line past the wrap width, the line ends at its latest break opportunity (or,
// with none, before that glyph). Each line is then moved right by half of what it leaves
// of the wrap width, rounded down.
std::vector<PlacedGlyph> layout_text(const Face& face, std::u32string_view characters,
                                     const LayoutOptions& options);

// An 8-bit coverage bitmap, row-major, top row first (0 no ink, 255 full ink).
struct Coverage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> values;
};

// Rasterises one glyph at px without hinting, in exactly the bitmap size layout_text gives
// it. An outline-less glyph gives an empty coverage.
Coverage rasterise_glyph(const Face& face, std::uint32_t glyph, float px);

}  // namespace quorvelle::captions::raster
