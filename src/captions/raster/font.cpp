#include "captions/raster/font.h"

#include "common/log.h"
#include "common/utf8.h"

#include <algorithm>
#include <cstdlib>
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
    log_line(std::string("Quorvelle: the embedded caption font cannot be read (") + what + ")");
    std::abort();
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

bool is_white_space(char32_t character) { return utf8::is_white_space(character); }

Result<void> validate_text(std::string_view text) {
    const Font& caption_font = font();
    std::size_t i = 0;
    while (i < text.size()) {
        const auto next = utf8::next(text, i);
        if (!next) return fail(std::string(unsupported_text_message));
        const char32_t c = *next;
        if (utf8::is_white_space(c)) continue;
        // Hebrew, Arabic, Syriac, Thaana, NKo, Samaritan and Mandaic need right-to-left
        // shaping that the caption layout does not do, even where a glyph exists.
        if (c >= 0x0590 && c <= 0x08FF) return fail(std::string(unsupported_text_message));
        if (!caption_font.has_glyph(c)) return fail(std::string(unsupported_text_message));
    }
    return {};
}

}  // namespace quorvelle::captions::raster
