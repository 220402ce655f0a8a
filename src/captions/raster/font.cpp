#include "captions/raster/font.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <utility>

#include FT_TRUETYPE_TABLES_H

namespace quorvelle::captions::raster {

namespace detail {
extern const unsigned char caption_font_data[];
extern const std::size_t caption_font_size;
}  // namespace detail

namespace {

// The embedded bytes are fixed at build time; failing to read them is a broken build, not
// something a user can meet, so it ends the process with a clear line rather than
// pretending every caption is unsupported.
[[noreturn]] void broken_font(const char* what) {
    std::fprintf(stderr, "Quorvelle: the embedded caption font cannot be read (%s)\n", what);
    std::abort();
}

// Decodes one UTF-8 scalar value at text[i], advancing i; false on malformed input
// (overlong forms, surrogates and values past U+10FFFF included).
bool next_scalar(std::string_view text, std::size_t& i, char32_t& out) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        out = lead;
        i += 1;
        return true;
    }
    std::size_t length;
    char32_t value;
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char next = byte(i + k);
        if ((next & 0xC0) != 0x80) return false;
        value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    out = value;
    i += length;
    return true;
}

}  // namespace

Face::Face(Face&& other) noexcept
    : library_(std::exchange(other.library_, nullptr)), face_(std::exchange(other.face_, nullptr)) {}

Face& Face::operator=(Face&& other) noexcept {
    if (this != &other) {
        this->~Face();
        library_ = std::exchange(other.library_, nullptr);
        face_ = std::exchange(other.face_, nullptr);
    }
    return *this;
}

Face::~Face() {
    if (face_) FT_Done_Face(face_);
    if (library_) FT_Done_FreeType(library_);
    face_ = nullptr;
    library_ = nullptr;
}

std::span<const unsigned char> Font::bytes() const {
    return {detail::caption_font_data, detail::caption_font_size};
}

Face Font::open_face() const {
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) broken_font("FreeType did not start");
    FT_Face face = nullptr;
    const auto data = bytes();
    if (FT_New_Memory_Face(library, data.data(), static_cast<FT_Long>(data.size()), 0, &face) != 0) {
        FT_Done_FreeType(library);
        broken_font("FreeType refused the font file");
    }
    return Face(library, face);
}

Font::Font() {
    const Face face = open_face();
    FT_Face f = face.get();
    if (FT_Select_Charmap(f, FT_ENCODING_UNICODE) != 0) broken_font("no Unicode character map");
    metrics_.units_per_em = f->units_per_EM;
    metrics_.glyph_count = static_cast<int>(f->num_glyphs);
    // The horizontal header carries the line metrics the caption layout uses.
    const auto* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(f, FT_SFNT_HHEA));
    if (hhea) {
        metrics_.ascender = hhea->Ascender;
        metrics_.descender = hhea->Descender;
        metrics_.line_gap = hhea->Line_Gap;
    } else {
        metrics_.ascender = f->ascender;
        metrics_.descender = f->descender;
        metrics_.line_gap = f->height - f->ascender + f->descender;
    }
    // The whole character map is read once into a sorted table, so look-ups need no face
    // and are safe from any thread.
    FT_UInt glyph = 0;
    FT_ULong character = FT_Get_First_Char(f, &glyph);
    while (glyph != 0) {
        characters_.emplace_back(static_cast<char32_t>(character), glyph);
        character = FT_Get_Next_Char(f, character, &glyph);
    }
    std::sort(characters_.begin(), characters_.end());
}

std::uint32_t Font::glyph_index(char32_t character) const {
    const auto it = std::lower_bound(characters_.begin(), characters_.end(),
                                     std::pair<char32_t, std::uint32_t>{character, 0});
    return it != characters_.end() && it->first == character ? it->second : 0;
}

const Font& font() {
    // A function-local static: C++ guarantees one initialisation, with concurrent first
    // callers waiting for it.
    static const Font parsed;
    return parsed;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

Result<void> validate_text(std::string_view text) {
    const Font& caption_font = font();
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t c = 0;
        if (!next_scalar(text, i, c)) return fail(std::string(unsupported_text_message));
        if (is_white_space(c)) continue;
        // Hebrew, Arabic, Syriac, Thaana, NKo, Samaritan and Mandaic need right-to-left
        // shaping that the caption layout does not do, even where a glyph exists.
        if (c >= 0x0590 && c <= 0x08FF) return fail(std::string(unsupported_text_message));
        if (!caption_font.has_glyph(c)) return fail(std::string(unsupported_text_message));
    }
    return {};
}

}  // namespace quorvelle::captions::raster
