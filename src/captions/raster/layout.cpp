#include "captions/raster/layout.h"

#include <cmath>
#include <memory>
#include <optional>

#include FT_OUTLINE_H
#include FT_BITMAP_H

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace quorvelle::captions::raster {

namespace {

enum class Break : std::uint8_t { none, soft, hard };

// The line-break opportunity before each character (index i: between characters i - 1 and
// i), by ICU's UAX #14 line break iterator.
std::vector<Break> break_opportunities(std::u32string_view characters) {
    std::vector<Break> breaks(characters.size() + 1, Break::none);
    if (characters.empty()) return breaks;
    icu::UnicodeString units;
    std::vector<std::size_t> character_at(1, 0);  // UTF-16 offset -> character index
    character_at.reserve(characters.size() * 2 + 1);
    for (std::size_t i = 0; i < characters.size(); ++i) {
        units.append(static_cast<UChar32>(characters[i]));
        character_at.resize(static_cast<std::size_t>(units.length()) + 1, i + 1);
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createLineInstance(icu::Locale::getRoot(), status));
    // Without break data every line simply breaks between letters where it must.
    if (U_FAILURE(status) || !iterator) return breaks;
    iterator->setText(units);
    for (std::int32_t boundary = iterator->next(); boundary != icu::BreakIterator::DONE;
         boundary = iterator->next()) {
        const std::size_t index = character_at[static_cast<std::size_t>(boundary)];
        breaks[index] = iterator->getRuleStatus() >= UBRK_LINE_HARD ? Break::hard : Break::soft;
    }
    return breaks;
}

// A glyph's unhinted metrics at px, in pixels; the bitmap edges are whole pixels around the
// outline's control box.
struct GlyphMetrics {
    float advance = 0;
    int left = 0;    // floor of the outline's left bound
    int top = 0;     // ceil of the outline's top bound above the baseline
    int bottom = 0;  // floor of the outline's lower bound
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

float scaled(long units, float px, int units_per_em) {
    return static_cast<float>(units) * px / static_cast<float>(units_per_em);
}

// Loads a glyph in font units (no scaling, no hinting), leaving it in the face's slot.
bool load_unscaled(FT_Face face, std::uint32_t glyph) {
    return FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0;
}

GlyphMetrics measure(FT_Face face, std::uint32_t glyph, float px) {
    GlyphMetrics metrics;
    if (!load_unscaled(face, glyph)) return metrics;
    const int em = face->units_per_EM;
    metrics.advance = scaled(face->glyph->metrics.horiAdvance, px, em);
    const FT_Outline& outline = face->glyph->outline;
    if (face->glyph->format != FT_GLYPH_FORMAT_OUTLINE || outline.n_points == 0) return metrics;
    FT_BBox box;
    FT_Outline_Get_CBox(&outline, &box);
    metrics.left = static_cast<int>(std::floor(scaled(box.xMin, px, em)));
    const int right = static_cast<int>(std::ceil(scaled(box.xMax, px, em)));
    metrics.top = static_cast<int>(std::ceil(scaled(box.yMax, px, em)));
    metrics.bottom = static_cast<int>(std::floor(scaled(box.yMin, px, em)));
    if (right > metrics.left && metrics.top > metrics.bottom) {
        metrics.width = static_cast<std::uint32_t>(right - metrics.left);
        metrics.height = static_cast<std::uint32_t>(metrics.top - metrics.bottom);
    }
    return metrics;
}

bool is_control(char32_t c) { return c < 0x20 || c == 0x7F; }

}  // namespace

std::vector<PlacedGlyph> layout_text(const Face& face, std::u32string_view characters,
                                     const LayoutOptions& options) {
    FT_Face ft = face.get();
    const float px = options.px;
    const int em = ft->units_per_EM;
    const FontMetrics& font_metrics = font().metrics();
    const float ascent = std::ceil(scaled(font_metrics.ascender, px, em));
    const float new_line = std::ceil(scaled(
        font_metrics.ascender - font_metrics.descender + font_metrics.line_gap, px, em));
    const float line_pitch = new_line * options.line_height;
    const std::vector<Break> breaks = break_opportunities(characters);

    // First pass: pen positions (whole pixels, since advances are rounded up) and the
    // lines as glyph ranges, each with its start pen and width.
    struct Pending {
        GlyphMetrics metrics;
        std::int64_t pen = 0;
    };
    struct Line {
        std::size_t first = 0;  // first glyph of the line
        std::int64_t start = 0;  // pen at which the line starts
        std::int64_t width = 0;
    };
    std::vector<Pending> pending;
    pending.reserve(characters.size());
    std::vector<PlacedGlyph> placed(characters.size());
    std::vector<Line> lines{Line{}};
    std::int64_t pen = 0;
    // The latest break opportunity of the current line: its glyph index and pen.
    std::optional<std::pair<std::size_t, std::int64_t>> opportunity;

    const auto end_line = [&](std::size_t next_first, std::int64_t break_pen) {
        lines.back().width = break_pen - lines.back().start;
        lines.push_back(Line{next_first, break_pen, 0});
        opportunity.reset();
    };

    for (std::size_t i = 0; i < characters.size(); ++i) {
        const char32_t c = characters[i];
        PlacedGlyph& glyph = placed[i];
        glyph.glyph = font().glyph_index(c);
        glyph.drawn = !is_control(c);
        const GlyphMetrics metrics = glyph.drawn ? measure(ft, glyph.glyph, px) : GlyphMetrics{};
        const auto advance = static_cast<std::int64_t>(std::ceil(metrics.advance));

        if (i > 0 && breaks[i] == Break::hard) {
            end_line(i, pen);
        } else {
            if (i > lines.back().first && breaks[i] == Break::soft) opportunity.emplace(i, pen);
            const bool overflows =
                static_cast<float>(pen - lines.back().start + advance) > options.wrap_width;
            if (overflows && i > lines.back().first) {
                if (opportunity) {
                    const auto [first, break_pen] = *opportunity;
                    end_line(first, break_pen);
                } else {
                    end_line(i, pen);
                }
            }
        }
        pending.push_back(Pending{metrics, pen});
        pen += advance;
    }
    lines.back().width = pen - lines.back().start;

    // Second pass: baselines and centring.
    float baseline = ascent;
    for (std::size_t l = 0; l < lines.size(); ++l) {
        if (l > 0) baseline += line_pitch;
        const std::size_t end = l + 1 < lines.size() ? lines[l + 1].first : characters.size();
        const float shift = std::floor((options.wrap_width - static_cast<float>(lines[l].width)) * 0.5f);
        for (std::size_t i = lines[l].first; i < end; ++i) {
            const GlyphMetrics& m = pending[i].metrics;
            PlacedGlyph& glyph = placed[i];
            const float pen_x = static_cast<float>(pending[i].pen - lines[l].start) + shift;
            glyph.width = m.width;
            glyph.height = m.height;
            if (m.width != 0 && m.height != 0) {
                glyph.x = pen_x + static_cast<float>(m.left);
                glyph.y = baseline - static_cast<float>(m.top);
            } else {
                glyph.x = pen_x;
                glyph.y = baseline;
            }
        }
    }
    return placed;
}

Coverage rasterise_glyph(const Face& face, std::uint32_t glyph, float px) {
    Coverage coverage;
    FT_Face ft = face.get();
    const GlyphMetrics metrics = measure(ft, glyph, px);
    if (metrics.width == 0 || metrics.height == 0) return coverage;
    // measure() left the unscaled glyph in the slot.
    const FT_Outline& source = ft->glyph->outline;
    FT_Library library = ft->glyph->library;
    FT_Outline outline;
    if (FT_Outline_New(library, static_cast<FT_UInt>(source.n_points), source.n_contours, &outline) != 0)
        return coverage;
    FT_Outline_Copy(&source, &outline);
    // Scale from font units to 26.6 pixels and move the bitmap's lower-left corner to the
    // origin, so the outline fills exactly the bitmap that the layout placed.
    const int em = ft->units_per_EM;
    for (int p = 0; p < outline.n_points; ++p) {
        FT_Vector& point = outline.points[p];
        point.x = std::lround((scaled(point.x, px, em) - static_cast<float>(metrics.left)) * 64.0f);
        point.y = std::lround((scaled(point.y, px, em) - static_cast<float>(metrics.bottom)) * 64.0f);
    }
    coverage.width = metrics.width;
    coverage.height = metrics.height;
    coverage.values.assign(static_cast<std::size_t>(metrics.width) * metrics.height, 0);
    FT_Bitmap bitmap;
    FT_Bitmap_Init(&bitmap);
    bitmap.rows = metrics.height;
    bitmap.width = metrics.width;
    bitmap.pitch = static_cast<int>(metrics.width);  // positive pitch: top row first
    bitmap.buffer = coverage.values.data();
    bitmap.num_grays = 256;
    bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
    const FT_Error error = FT_Outline_Get_Bitmap(library, &outline, &bitmap);
    FT_Outline_Done(library, &outline);
    if (error != 0) return Coverage{};
    return coverage;
}

}  // namespace quorvelle::captions::raster
