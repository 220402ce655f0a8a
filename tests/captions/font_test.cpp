/*
 * Checks the font built into the program and the text check that rests on it. raster::font() hands
 * out one shared object with the font's bytes, metrics and character map, open_face() gives a
 * separate FreeType face on the same data, and validate_text() decides whether a caption can be
 * drawn.
 */
#include "captions/raster/font.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace raster = quorvelle::captions::raster;

TEST(CaptionFont, EmbedsThePinnedGeistSemiBold) {
    const auto& font = raster::font();
    EXPECT_EQ(font.bytes().size(), 127872u);
    // The descender is negative because it lies below the baseline, so a line takes 1005 + 295 + 0
    // = 1300 units, or 1.3 times the font size.
    const auto& m = font.metrics();
    EXPECT_EQ(m.units_per_em, 1000);
    EXPECT_EQ(m.ascender, 1005);
    EXPECT_EQ(m.descender, -295);
    EXPECT_EQ(m.line_gap, 0);
    EXPECT_EQ(m.glyph_count, 975);
    EXPECT_EQ(font.mapped_count(), 728u);
    EXPECT_NE(font.glyph_index(U'A'), 0u);
    // Index 0 is the answer for a character without a glyph.
    EXPECT_EQ(font.glyph_index(U'\u3000'), 0u);
}

TEST(CaptionFont, PrivateFacesSeeTheSameGlyphs) {
    const auto face = raster::font().open_face();
    ASSERT_NE(face.get(), nullptr);
    EXPECT_EQ(FT_Get_Char_Index(face.get(), 'Q'), raster::font().glyph_index(U'Q'));
    // Glyph 0, what an unmapped character draws with, has an outline.
    ASSERT_EQ(FT_Set_Pixel_Sizes(face.get(), 0, 54), 0);
    // FreeType functions return 0 on success. The face has to be given a size before a glyph is
    // loaded.
    ASSERT_EQ(FT_Load_Glyph(face.get(), 0, FT_LOAD_NO_HINTING), 0);
    EXPECT_GT(face.get()->glyph->outline.n_points, 0);
}

TEST(CaptionFont, ShipsItsLicenceBesideTheServer) {
    const char* build = std::getenv("QUORVELLE_BUILD_DIR");
    // The variable must be set by whoever runs the tests; a null pointer must not reach the path
    // constructor below.
    ASSERT_NE(build, nullptr);
    EXPECT_GT(std::filesystem::file_size(std::filesystem::path(build) / "bin" / "Geist-OFL.txt"), 0u);
}

struct CoverageCase {
    const char* label;
    std::string text;
    bool passes;
};

TEST(CaptionFont, CoverageCheck) {
    // White space passes even when the font has no glyph for it, but the soft hyphen is not white
    // space and fails. The last three are byte sequences that are not valid UTF-8: a cut-off pair,
    // a slash written in two bytes and a lone surrogate.
    const CoverageCase cases[] = {
        {"empty", "", true},
        {"French with accents and the euro sign", "Déjà vu à l'hôtel, ça coûte 5 € !", true},
        {"Cyrillic", "Привет", true},
        {"Greek letters the font has", "λ μ π ω Ω", true},
        {"line feed and tab are white space", "one\ntwo\tthree", true},
        {"ideographic space, unmapped but white space", "a\u3000b", true},
        {"no-break and narrow spaces", "a\u00a0b\u202fc", true},
        {"soft hyphen, unmapped", "co\u00adoperate", false},
        {"Hebrew letter", "shalom \u05e9", false},
        {"Arabic letter", "\u0645", false},
        {"CJK ideograph", "\u4e2d", false},
        {"emoji", "ok \U0001F600", false},
        {"C1 control, not white space", "a\u0080b", false},
        {"next line is white space", "a\u0085b", true},
        {"malformed UTF-8", std::string("a\xC3"), false},
        {"overlong UTF-8", std::string("\xC0\xAF"), false},
        {"encoded surrogate", std::string("\xED\xA0\x80"), false},
    };
    for (const auto& c : cases) {
        const auto result = raster::validate_text(c.text);
        EXPECT_EQ(result.has_value(), c.passes) << c.label;
        if (!result) {
            EXPECT_EQ(result.error(), raster::unsupported_text_message) << c.label;
        }
    }
}

TEST(CaptionFont, FirstUseFromManyThreadsSharesOneFont) {
    // Sized beforehand so that each thread writes its own slot and no lock is needed.
    std::vector<const raster::Font*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] {
            seen[i] = &raster::font();
            EXPECT_TRUE(raster::validate_text("Hello, world").has_value());
        });
    }
    for (auto& t : threads) t.join();
    for (const auto* f : seen) EXPECT_EQ(f, seen[0]);
}
