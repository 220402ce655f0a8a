/*
 * Turns a fontconfig pattern into one sized FreeType face, then measures lines of text and blends
 * them into BGRA pixels with it. Measuring and drawing lay a line out through the same helper, so
 * a measured width matches what is drawn. Loading a glyph overwrites the face's single glyph slot,
 * so both hold the lock for their whole run. FreeType's fixed-point numbers become pixels in
 * doubles where they are read.
 */
#include "text.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "common/utf8.h"

namespace quorvelle::capture {

// Both handles stay null until open has created them, which lets the destructor clean up after an
// open that failed halfway.
struct TextFace::State {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    mutable std::mutex mutex;  // FreeType faces are not safe for concurrent use
};

Result<std::unique_ptr<TextFace>> TextFace::open(const std::string& pattern_text, double pixels) {
    std::string file;
    int index = 0;
    {
        FcConfig* config = FcInitLoadConfigAndFonts();
        if (!config) return fail("No fonts are available to draw text.");
        FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(pattern_text.c_str()));
        if (pattern) {
            // FcFontMatch expects both substitutions to have been made: the configured rules
            // first, then the defaults for what is still unset.
            FcConfigSubstitute(config, pattern, FcMatchPattern);
            FcDefaultSubstitute(pattern);
            FcResult result = FcResultNoMatch;
            FcPattern* match = FcFontMatch(config, pattern, &result);
            if (match) {
                FcChar8* path = nullptr;
                // The path belongs to the match, so it is copied into a string before the match is
                // destroyed.
                if (FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch && path)
                    file = reinterpret_cast<const char*>(path);
                FcPatternGetInteger(match, FC_INDEX, 0, &index);
                FcPatternDestroy(match);
            }
            FcPatternDestroy(pattern);
        }
        FcConfigDestroy(config);
    }
    if (file.empty()) return fail("No fonts are available to draw text.");
    std::unique_ptr<TextFace> text(new TextFace());
    text->state_ = std::make_unique<State>();
    auto& s = *text->state_;
    if (FT_Init_FreeType(&s.library) != 0) return fail("The font engine could not start.");
    if (FT_New_Face(s.library, file.c_str(), index, &s.face) != 0)
        return fail("The font " + file + " could not be loaded.");
    // The size is in 64ths of a point, and at 72 dpi a point is a pixel: 13.5 pixels becomes 864.
    // The 0 makes the width follow the height.
    FT_Set_Char_Size(s.face, 0, static_cast<FT_F26Dot6>(std::lround(pixels * 64)), 72, 72);
    return text;
}

TextFace::~TextFace() {
    if (!state_) return;
    // The face goes first, because closing the library also destroys the faces still open in it.
    if (state_->face) FT_Done_Face(state_->face);
    if (state_->library) FT_Done_FreeType(state_->library);
}

double TextFace::ascent() const { return state_->face->size->metrics.ascender / 64.0; }
// FreeType gives a descender below the baseline as a negative number of 64ths, so -192 becomes 3
// pixels.
double TextFace::descent() const { return -state_->face->size->metrics.descender / 64.0; }

namespace {

struct Placed {
    FT_UInt glyph = 0;
    double x = 0;  // pen position from the start of the line
};

// The glyphs of `text` with their pen positions (advances and kerning, unhinted);
// `width` receives the line's whole advance.
std::vector<Placed> place(FT_Face face, std::string_view text, double& width) {
    std::vector<Placed> placed;
    double pen = 0;
    FT_UInt previous = 0;
    for (char32_t c : utf8::characters(text)) {
        FT_UInt glyph = FT_Get_Char_Index(face, c);
        // Glyph 0 is the font's missing glyph, and here also marks the start of the line; neither
        // takes part in kerning.
        if (previous && glyph && FT_HAS_KERNING(face)) {
            FT_Vector k{};
            FT_Get_Kerning(face, previous, glyph, FT_KERNING_UNFITTED, &k);
            pen += k.x / 64.0;
        }
        // The position is stored after kerning but before the glyph's own advance. A glyph that
        // cannot be loaded adds no advance.
        placed.push_back({glyph, pen});
        if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_HINTING) == 0) pen += face->glyph->linearHoriAdvance / 65536.0;
        previous = glyph;
    }
    width = pen;
    return placed;
}

}  // namespace

double TextFace::measure(std::string_view text) const {
    std::lock_guard lock(state_->mutex);
    double width = 0;
    place(state_->face, text, width);
    return width;
}

void TextFace::draw(BgraImage& image, double x, double baseline, std::string_view text, std::uint32_t rgb,
                    const Rect& clip) const {
    std::lock_guard lock(state_->mutex);
    FT_Face face = state_->face;
    // The clip grows outwards to whole pixels and is then cut to the image: x 10.4 with width 5.2
    // covers columns 10 to 15.
    const int clip_left = std::max(0, static_cast<int>(std::floor(clip.x)));
    const int clip_top = std::max(0, static_cast<int>(std::floor(clip.y)));
    const int clip_right = std::min(image.width, static_cast<int>(std::ceil(clip.x + clip.width)));
    const int clip_bottom = std::min(image.height, static_cast<int>(std::ceil(clip.y + clip.height)));
    const unsigned cr = (rgb >> 16) & 0xFF, cg = (rgb >> 8) & 0xFF, cb = rgb & 0xFF;
    double width = 0;
    for (const Placed& g : place(face, text, width)) {
        // Laying out the line left its last glyph in the slot, so each glyph is loaded again here.
        if (FT_Load_Glyph(face, g.glyph, FT_LOAD_NO_HINTING) != 0) continue;
        const double pen = x + g.x;
        // Place the outline at the pen's fraction of a pixel before rendering it.
        double whole = std::floor(pen);
        // A pen at 12.3 gives a whole of 12 and a shift of 19 64ths. Only outlines can be shifted;
        // a bitmap glyph lands on the whole pixel.
        FT_Vector shift{static_cast<FT_Pos>(std::lround((pen - whole) * 64)), 0};
        if (face->glyph->format == FT_GLYPH_FORMAT_OUTLINE) FT_Outline_Translate(&face->glyph->outline, shift.x, 0);
        if (FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) == 0) {
            const FT_Bitmap& bitmap = face->glyph->bitmap;
            const int left = static_cast<int>(whole) + face->glyph->bitmap_left;
            // bitmap_top counts upwards from the baseline while rows count downwards: baseline 20
            // and bitmap_top 9 start at row 11.
            const int top = static_cast<int>(std::lround(baseline)) - face->glyph->bitmap_top;
            for (unsigned row = 0; row < bitmap.rows; ++row) {
                int y = top + static_cast<int>(row);
                if (y < clip_top || y >= clip_bottom) continue;
                const unsigned char* coverage = bitmap.buffer + static_cast<long>(row) * bitmap.pitch;
                std::uint8_t* line = image.pixels.data() + static_cast<std::size_t>(y) * image.stride;
                for (unsigned col = 0; col < bitmap.width; ++col) {
                    int px = left + static_cast<int>(col);
                    if (px < clip_left || px >= clip_right) continue;
                    unsigned a = coverage[col];
                    if (a == 0) continue;
                    std::uint8_t* p = line + static_cast<std::size_t>(px) * 4;
                    // Adding 127 rounds the division to nearest: 255 over 0 at coverage 128 gives
                    // 128, and full coverage gives the exact colour. The fourth byte is left as it
                    // was.
                    p[0] = static_cast<std::uint8_t>((cb * a + p[0] * (255 - a) + 127) / 255);
                    p[1] = static_cast<std::uint8_t>((cg * a + p[1] * (255 - a) + 127) / 255);
                    p[2] = static_cast<std::uint8_t>((cr * a + p[2] * (255 - a) + 127) / 255);
                }
            }
        }
    }
}

}  // namespace quorvelle::capture
