#pragma once
// The caption font: Geist SemiBold 1.800, built into the core as a byte array, parsed once
// per process, and the check of whether it can show a caption text at all.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "common/result.h"

namespace quorvelle::captions::raster {

// The sentence every caption check gives for text the caption font cannot draw.
inline constexpr std::string_view unsupported_text_message =
    "This caption contains characters or shaping unsupported by the bundled font; edit the text "
    "before saving.";

// The font's global metrics in font units (1000 units per em, ascender 1005, descender
// -295, line gap 0 for the embedded file).
struct FontMetrics {
    int units_per_em = 0;
    int ascender = 0;
    int descender = 0;
    int line_gap = 0;
    int glyph_count = 0;
};

// A FreeType face over the embedded bytes owned by one caller. FreeType faces are not safe
// to load glyphs from on two threads at once, so every rendering call opens its own (cheap:
// the bytes are shared, not copied).
class Face {
public:
    Face(const Face&) = delete;
    Face& operator=(const Face&) = delete;
    Face(Face&&) noexcept;
    Face& operator=(Face&&) noexcept;
    ~Face();

    FT_Face get() const { return face_; }

private:
    friend class Font;
    Face(FT_Library library, FT_Face face) : library_(library), face_(face) {}
    FT_Library library_ = nullptr;
    FT_Face face_ = nullptr;
};

// The parsed caption font, shared and read-only. Everything here may be called from any
// thread at once.
class Font {
public:
    // The embedded font file.
    std::span<const unsigned char> bytes() const;
    const FontMetrics& metrics() const { return metrics_; }
    // The glyph id of a character through the font's character map; 0 (the
    // missing-character glyph) when the map lacks it.
    std::uint32_t glyph_index(char32_t character) const;
    bool has_glyph(char32_t character) const { return glyph_index(character) != 0; }
    // The number of characters the character map covers.
    std::size_t mapped_count() const { return characters_.size(); }
    // Opens a private FreeType face (collection index 0, default settings) for glyph
    // loading and rasterising on the calling thread.
    Face open_face() const;

    // Parses the embedded bytes; use font() instead.
    Font();

private:
    FontMetrics metrics_;
    // (character, glyph id) pairs of the character map, sorted by character.
    std::vector<std::pair<char32_t, std::uint32_t>> characters_;
};

// The caption font, parsed on the first call. Concurrent first callers wait for one parse
// and then share it. The bytes are fixed, so the parse cannot fail.
const Font& font();

// Whether a character has the Unicode White_Space property.
bool is_white_space(char32_t character);

// Succeeds when the caption font can show every character of the UTF-8 text: White_Space
// characters always pass; any other character needs a glyph in the character map and must
// lie outside U+0590..U+08FF (scripts that need shaping the captions do not do). Otherwise,
// and for text that is not valid UTF-8, fails with unsupported_text_message. The empty text
// passes.
Result<void> validate_text(std::string_view text);

}  // namespace quorvelle::captions::raster
