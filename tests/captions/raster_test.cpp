/*
 * Tests the caption rasteriser from text layout to PNG. render checks its input, lays the text out
 * and returns a Bitmap with the RGBA box and its place on the canvas; png and base64 then encode
 * it, and preview wraps it up as a data URL with its position. Most expected numbers follow from
 * the canvas height and the caption size, so they can be worked out by hand. The last test
 * compares whole boxes with stored pictures and can rewrite them on request.
 */
#include "captions/raster/render.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "captions/raster/font.h"
#include "captions/raster/layout.h"
#include "common/utf8.h"
#include "captions/png_reader.h"

namespace raster = quorvelle::captions::raster;
using quorvelle::model::CaptionStyle;

namespace {

// Covers both ends of the amount check: text that is empty or only white space gets this message,
// and so does text of more than 2000 characters.
const std::string too_many = "Too many overlapping captions to display; shorten or separate the cues";
const std::string too_long = "Caption is too long at this size; shorten it or reduce the caption size";
const std::string unsupported =
    "This caption contains characters or shaping unsupported by the bundled font; edit the text "
    "before saving.";
const std::string bad_style =
    "Invalid caption style: size 20\u201364, opacity 0\u20131, hex colors and top/center/bottom "
    "position required";

CaptionStyle style_at(std::string position) {
    CaptionStyle style;
    style.position = std::move(position);
    return style;
}

// Rows are stored top to bottom without gaps, four bytes to a pixel. x and y must lie inside the
// bitmap, and the pointer is good only as long as b is. The cast widens y before the
// multiplication, so the offset isn't computed in 32 bits.
const std::uint8_t* pixel(const raster::Bitmap& b, std::uint32_t x, std::uint32_t y) {
    return b.rgba.data() + (static_cast<std::size_t>(y) * b.width + x) * 4;
}

}  // namespace

struct FailureCase {
    const char* name;
    std::string text;
    CaptionStyle style;
    std::uint32_t width, height;
    std::string message;
};

// The checks run in a fixed order: canvas size, amount of text, font coverage, style, and last
// whether the box fits. Cases with two faults pin this down. Empty text on a 0x0 canvas reports
// the canvas, and a Hebrew letter at size 70 reports the letter and not the size.
TEST(CaptionRender, RefusesWithTheFirstFailedCheck) {
    CaptionStyle big;
    big.size = 70;
    CaptionStyle size64;
    size64.size = 64;
    const std::string sentence = "The quick brown fox jumps over the lazy dog again and again. ";
    std::string long_text;
    // Six sentences of 61 characters make 366, far below the 2000 limit, so this text passes the
    // amount check and is refused only for the room it needs.
    for (int i = 0; i < 6; ++i) long_text += sentence;
    // 63 and 7681 lie one pixel outside the accepted range of 64 to 7680. U+3000 is the
    // ideographic space, so white space isn't limited to ASCII.
    const FailureCase cases[] = {
        {"narrow canvas", "Hi", CaptionStyle{}, 63, 1080, "Invalid caption canvas size"},
        {"tall canvas", "Hi", CaptionStyle{}, 1920, 7681, "Invalid caption canvas size"},
        {"canvas before text", "", CaptionStyle{}, 0, 0, "Invalid caption canvas size"},
        {"empty", "", CaptionStyle{}, 1920, 1080, too_many},
        {"white space only", " \n\t\u3000", CaptionStyle{}, 1920, 1080, too_many},
        {"2001 characters", std::string(2001, 'a'), CaptionStyle{}, 1920, 1080, too_many},
        {"hebrew", "shalom \u05e9", CaptionStyle{}, 1920, 1080, unsupported},
        {"soft hyphen", "co\u00adop", CaptionStyle{}, 1920, 1080, unsupported},
        {"coverage before style", "\u05e9", big, 1920, 1080, unsupported},
        {"too tall at size 64 on 720p", long_text, size64, 1280, 720, too_long},
        {"one word wider than the canvas", std::string(200, 'W'), CaptionStyle{}, 64, 64, too_long},
    };
    for (const auto& c : cases) {
        const auto result = raster::render(c.text, c.style, c.width, c.height);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.message) << c.name;
    }
}

TEST(CaptionRender, RefusesAStyleOutOfItsLimits) {
    CaptionStyle big;
    big.size = 70;
    CaptionStyle short_colour;
    // The three-digit short form of a hex colour is refused; the accepted colours in these tests
    // have six digits.
    short_colour.color = "#fff";
    for (const CaptionStyle& style : {big, short_colour}) {
        const auto result = raster::render("Hi", style, 1920, 1080);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), bad_style);
    }
}

TEST(CaptionRender, AcceptsTheCanvasLimitsAndTwoThousandCharacters) {
    // Both limits are tried together and mixed, as width and height are checked separately.
    for (const auto& [w, h] : {std::pair{64u, 64u}, {7680u, 7680u}, {7680u, 64u}}) {
        const auto result = raster::render("Hi", CaptionStyle{}, w, h);
        ASSERT_TRUE(result.has_value()) << w << "x" << h << ": " << result.error();
        // x and y are the box's place on the canvas, so these two lines require the whole box to
        // lie inside it.
        EXPECT_LE(result->x + result->width, w);
        EXPECT_LE(result->y + result->height, h);
    }
    // 2000 characters pass the amount check; whatever fails after it is not that check.
    const auto many = raster::render(std::string(2000, 'a'), CaptionStyle{}, 1920, 1080);
    // One character more gives the other message, as the 2001-character case above shows, so the
    // limit lies exactly between the two.
    ASSERT_FALSE(many.has_value());
    EXPECT_EQ(many.error(), too_long);
}

TEST(CaptionRender, PlacesTheBoxByPosition) {
    struct Case {
        std::uint32_t width, height;
    };
    for (const Case canvas : {Case{1920, 1080}, Case{1280, 720}, Case{1080, 1920}, Case{3840, 2160}}) {
        // The gap between box and canvas edge is 7.5% of the canvas height, rounded: 81 pixels at
        // 1080, 54 at 720, 144 at 1920 and 162 at 2160.
        const float m = std::round(static_cast<float>(canvas.height) * 0.075f);
        const auto bottom = raster::render("Hello world", style_at("bottom"), canvas.width, canvas.height);
        const auto top = raster::render("Hello world", style_at("top"), canvas.width, canvas.height);
        const auto center = raster::render("Hello world", style_at("center"), canvas.width, canvas.height);
        ASSERT_TRUE(bottom && top && center);
        // The same box wherever it goes.
        EXPECT_EQ(bottom->width, top->width);
        EXPECT_EQ(bottom->height, center->height);
        // Position may change only where the box goes. Equal pixels show that it has no influence
        // on the drawing itself.
        EXPECT_EQ(bottom->rgba, top->rgba);
        for (const auto* b : {&*bottom, &*top, &*center})
            EXPECT_EQ(b->x, (canvas.width - b->width) / 2) << canvas.width;
        // On a 1080-pixel canvas the box ends at 1080 - 81 = 999.
        EXPECT_EQ(bottom->y + bottom->height, canvas.height - static_cast<std::uint32_t>(m));
        EXPECT_EQ(top->y, static_cast<std::uint32_t>(m));
        // Integer division drops half a pixel when the difference is odd, so the test has to round
        // the same way as the renderer.
        EXPECT_EQ(center->y, (canvas.height - center->height) / 2);
    }
}

TEST(CaptionRender, SizesTheBoxFromTheCanvasAndTheStyle) {
    // 1920x1080 at size 36: px 54, margin 18, so a bottom box ends 81 pixels above the edge.
    const auto one = raster::render("Hello", CaptionStyle{}, 1920, 1080);
    const auto two = raster::render("Hello\nHello", CaptionStyle{}, 1920, 1080);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->y + one->height, 1080u - 81u);
    // The line feed's empty glyph sits at the pen after "Hello" and counts for the right edge.
    EXPECT_NEAR(one->width, two->width, 3.0);
    // The second line sits one line pitch (71 * 1.18 = 83.78 pixels) lower.
    EXPECT_NEAR(static_cast<double>(two->height) - one->height, 83.78, 1.0);
    // Twice the canvas, twice the box (within rounding of the glyph edges).
    const auto doubled = raster::render("Hello", CaptionStyle{}, 3840, 2160);
    // The pixel size follows the canvas height: 36 * 1080 / 720 = 54, and at 2160 it is 108.
    ASSERT_TRUE(doubled);
    // Advances are rounded up to whole pixels per glyph, so allow a pixel or two a letter.
    EXPECT_NEAR(doubled->width, 2.0 * one->width, 12.0);
    EXPECT_NEAR(doubled->height, 2.0 * one->height, 4.0);
    // A larger caption size gives a larger box on the same canvas.
    CaptionStyle larger;
    // On this canvas size 64 becomes 96 pixels, against 54 for the default.
    larger.size = 64;
    const auto big = raster::render("Hello", larger, 1920, 1080);
    ASSERT_TRUE(big);
    EXPECT_GT(big->width, one->width);
    EXPECT_GT(big->height, one->height);
}

TEST(CaptionRender, WrapsLongTextWithinTheWrapWidth) {
    const std::string text =
        "Captions wrap at word boundaries when the next glyph would carry the line past the wrap "
        "width, and every line is centred.";
    const auto result = raster::render(text, CaptionStyle{}, 1280, 720);
    ASSERT_TRUE(result);
    // Wrap width at 1280x720: floor(1280 * 0.84) - 2 * 12 = 1051; the box adds the margins.
    EXPECT_LE(result->width, 1051u + 24u);
    // A single short line gives the height to compare with, margins included.
    const auto single = raster::render("Captions", CaptionStyle{}, 1280, 720);
    ASSERT_TRUE(single);
    EXPECT_GT(result->height, 2 * single->height);  // three lines
}

TEST(CaptionLayout, BreaksLinesAtWordsAndMandatoryBreaks) {
    const auto face = raster::font().open_face();
    const float px = 54;
    // Line feed: two lines, both centred, the second baseline 71 * 1.18 pixels lower.
    {
        const auto chars = quorvelle::utf8::characters("A\nA");
        // 1576 is the wrap width of a 1920-pixel canvas at this size: floor(1920 * 0.84) = 1612,
        // less two margins of 18. It is far too wide for "A" to wrap, so the break can come only
        // from the line feed.
        const auto glyphs = raster::layout_text(face, chars, {.px = px, .wrap_width = 1576});
        // There is one glyph per character, the line feed included, so the indexes below are
        // character positions in the text.
        ASSERT_EQ(glyphs.size(), 3u);
        EXPECT_FLOAT_EQ(glyphs[2].y - glyphs[0].y, 71.0f * 1.18f);
        EXPECT_FLOAT_EQ(glyphs[2].x, glyphs[0].x);
        // The line feed stays on the line it ends, as a 0 x 0 glyph on that baseline.
        EXPECT_EQ(glyphs[1].width, 0u);
        EXPECT_FALSE(glyphs[1].drawn);
        EXPECT_FLOAT_EQ(glyphs[1].y, 55.0f);
    }
    // Soft wrap: "aaa aaa" in a width that holds one word; the second word starts a line.
    {
        const auto chars = quorvelle::utf8::characters("aaa aaa");
        // At a wrap width of 10000 nothing wraps. Index 3 is the space, so the distance from the
        // first glyph to it measures the word, and centring shifts both ends alike and cancels
        // out.
        const auto probe = raster::layout_text(face, quorvelle::utf8::characters("aaa "), {.px = px, .wrap_width = 10000});
        const float word = probe[3].x - probe[0].x + 1;  // about the width of "aaa"
        // The extra 20 pixels leave room for one word but not for two, which forces the break at
        // the space.
        const auto glyphs = raster::layout_text(face, chars, {.px = px, .wrap_width = word + 20});
        ASSERT_EQ(glyphs.size(), 7u);
        EXPECT_FLOAT_EQ(glyphs[3].y, 55.0f);  // the space stays on the first line
        EXPECT_FLOAT_EQ(glyphs[4].y - glyphs[0].y, 71.0f * 1.18f);
        // The first line's width runs to its break, after the space, so it is centred a few
        // pixels further left than the same word alone on the second line.
        EXPECT_GT(glyphs[4].x, glyphs[0].x);
        // The shift comes from centring a line that is wider by its trailing space, so it has to
        // stay small.
        EXPECT_LT(glyphs[4].x, glyphs[0].x + 20);
    }
    // A word wider than the wrap width is broken between letters, every line kept in width.
    {
        // Forty letters without a space offer no word boundary, so the layout has to break inside
        // the word.
        const auto chars = quorvelle::utf8::characters(std::string(40, 'm'));
        const float wrap = 300;
        const auto glyphs = raster::layout_text(face, chars, {.px = px, .wrap_width = wrap});
        std::set<float> baselines;
        for (const auto& g : glyphs) {
            // Glyphs on one line share a baseline, so the size of the set counts the lines.
            baselines.insert(g.y);
            // Glyph edges may pass either side of the wrap width by up to 2 pixels.
            EXPECT_LE(g.x + g.width, wrap + 2);
            EXPECT_GE(g.x, -2);
        }
        EXPECT_GT(baselines.size(), 4u);
    }
}

TEST(CaptionRender, PaintsTheRoundedBackgroundWithTheStyleOpacity) {
    // Alpha is opacity * 255 with the fraction dropped: 0.78 gives 198.9 and is stored as 198, and
    // 0.5 gives 127.5 and is stored as 127. Rounding to nearest would fail both.
    for (const auto& [opacity, alpha] : {std::pair{0.78, 198}, {0.0, 0}, {1.0, 255}, {0.5, 127}}) {
        CaptionStyle style;
        style.background = "#102030";
        style.background_opacity = opacity;
        const auto b = raster::render("Hi", style, 1920, 1080);
        ASSERT_TRUE(b);
        // Corners are cut (radius 11.7 at this size); the margin band is plain background.
        EXPECT_EQ(pixel(*b, 0, 0)[3], 0);
        EXPECT_EQ(pixel(*b, b->width - 1, b->height - 1)[3], 0);
        // Column 4 lies in the 18-pixel margin, left of the text, and half the height is well away
        // from the rounded corners. The pixel is therefore pure background.
        const auto* inside = pixel(*b, 4, b->height / 2);
        // At alpha 0 the colour can't be seen, so the colour bytes are left open.
        if (alpha != 0) {
            EXPECT_EQ(inside[0], 0x10);
            EXPECT_EQ(inside[1], 0x20);
            EXPECT_EQ(inside[2], 0x30);
        }
        EXPECT_EQ(inside[3], alpha) << opacity;
    }
}

TEST(CaptionRender, DrawsTextOverADarkOutline) {
    CaptionStyle style;
    style.color = "#ff8000";
    // Without a background, only the letters and their outline can leave visible pixels.
    style.background_opacity = 0;
    const auto b = raster::render("Hello", style, 1920, 1080);
    ASSERT_TRUE(b);
    std::size_t text_pixels = 0, outline_pixels = 0;
    for (std::size_t i = 0; i < b->rgba.size(); i += 4) {
        const std::uint8_t* p = b->rgba.data() + i;
        // Text pixels must be opaque and match the style colour exactly, which leaves out blended
        // edges. Outline pixels need a red value below 40 while the text colour has 255, so no
        // pixel is counted twice.
        if (p[3] == 255 && p[0] == 255 && p[1] == 0x80 && p[2] == 0) ++text_pixels;
        if (p[3] > 0 && p[0] < 40 && p[1] < 40 && p[2] < 40) ++outline_pixels;
    }
    EXPECT_GT(text_pixels, 500u);
    EXPECT_GT(outline_pixels, 300u);
    // Nothing is drawn in the margin band of an invisible background, away from the text.
    EXPECT_EQ(pixel(*b, 1, 1)[3], 0);
}

TEST(CaptionPng, EncodesRgbaThatDecodesBackUnchanged) {
    const auto b = raster::render("Round trip", CaptionStyle{}, 1280, 720);
    ASSERT_TRUE(b);
    const auto bytes = raster::png(b->width, b->height, b->rgba);
    ASSERT_TRUE(bytes);
    const auto decoded = quorvelle::test::decode_png(*bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, b->width);
    EXPECT_EQ(decoded->height, b->height);
    // Colour type 6 is PNG's truecolour with alpha. The reader would turn other types into RGBA
    // too, so equal pixels alone wouldn't show which one was written.
    EXPECT_EQ(decoded->color_type, 6);
    EXPECT_EQ(decoded->bit_depth, 8);
    EXPECT_EQ(decoded->interlace, 0);
    // PNG is lossless, so the bytes must match exactly, transparent pixels included.
    EXPECT_EQ(decoded->rgba, b->rgba);

    // A 2x2 picture needs 2 * 2 * 4 = 16 bytes. With 15 the encoder has to refuse and not read
    // past the end.
    EXPECT_FALSE(raster::png(2, 2, std::vector<std::uint8_t>(15)).has_value());
}

TEST(CaptionPreview, AnswersAPngDataUrlOfTheBox) {
    const auto b = raster::render("Preview me", style_at("top"), 1280, 720);
    ASSERT_TRUE(b);
    // The bitmap covers only the box, so the canvas size has to be passed in for the answer to
    // report it.
    const auto preview = b->preview(1280, 720);
    ASSERT_TRUE(preview);
    const nlohmann::json json = raster::to_json(*preview);
    EXPECT_EQ(json.dump().substr(0, 2), "{\"");
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    // nlohmann::json sorts object keys by name, so the order here is alphabetical and says nothing
    // about the order in which they were set.
    EXPECT_EQ(keys, (std::vector<std::string>{"canvasHeight", "canvasWidth", "dataUrl", "height",
                                              "width", "x", "y"}));
    EXPECT_EQ(json["canvasWidth"], 1280);
    EXPECT_EQ(json["canvasHeight"], 720);
    EXPECT_EQ(json["x"], b->x);
    // A top box starts 7.5% down the canvas, and 720 * 0.075 is 54.
    EXPECT_EQ(json["y"], 54);
    const std::string url = json["dataUrl"];
    const std::string prefix = "data:image/png;base64,";
    // This must hold before the prefix is cut off below, or the decoder would be given something
    // other than the payload.
    ASSERT_EQ(url.substr(0, prefix.size()), prefix);
    const auto bytes = quorvelle::test::decode_base64(url.substr(prefix.size()));
    ASSERT_TRUE(bytes);
    const auto decoded = quorvelle::test::decode_png(*bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, json["width"]);
    EXPECT_EQ(decoded->height, json["height"]);
    std::size_t inked = 0;
    // Starting at 3 in steps of 4 visits just the alpha bytes. There is one to every four bytes,
    // so an eighth of the buffer size means that more than half of the pixels must be visible.
    for (std::size_t i = 3; i < decoded->rgba.size(); i += 4) inked += decoded->rgba[i] != 0;
    EXPECT_GT(inked, decoded->rgba.size() / 8);
}

TEST(CaptionBase64, EncodesWithPadding) {
    // One byte left over gives two letters and "==", two bytes give three letters and "=", and a
    // full group of three needs no padding. Empty input gives empty text.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
    for (const auto& [in, out] : cases) {
        const std::vector<std::uint8_t> bytes(in.begin(), in.end());
        EXPECT_EQ(raster::base64(bytes), out) << in;
    }
}

TEST(CaptionRender, GivesTheSameBoxOnManyThreadsAtOnce) {
    const auto expected = raster::render("Same on every thread", CaptionStyle{}, 1920, 1080);
    ASSERT_TRUE(expected);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches = 0;
    for (int t = 0; t < 6; ++t) {
        // The threads share expected and mismatches by reference. The first is only read and the
        // second is atomic, and both outlive the threads because of the join below.
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                const auto b = raster::render("Same on every thread", CaptionStyle{}, 1920, 1080);
                if (!b || b->rgba != expected->rgba) ++mismatches;
                const auto bytes = raster::png(b->width, b->height, b->rgba);
                if (!bytes) ++mismatches;
            }
        });
    }
    // The counter is final only after every thread has been joined.
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// A few rendered boxes kept as PNG files (tests/captions/golden/) to catch unintended
// changes of the look; a small tolerance absorbs antialiasing differences between FreeType
// builds. QUORVELLE_UPDATE_GOLDEN=1 rewrites them.
TEST(CaptionRender, MatchesTheGoldenPictures) {
    struct Golden {
        const char* file;
        const char* text;
        CaptionStyle style;
        std::uint32_t width, height;
    };
    CaptionStyle warm;
    warm.color = "#ffd27f";
    warm.background = "#202a44";
    warm.background_opacity = 0.5;
    warm.position = "top";
    warm.size = 48;
    const Golden goldens[] = {
        {"default_1280x720.png", "The quick brown fox jumps over the lazy dog.\nSecond line, centred.",
         CaptionStyle{}, 1280, 720},
        {"warm_top_854x480.png", "Caf\u00e9 cr\u00e8me \u2014 \u20ac4,50 \u00e0 emporter!", warm, 854, 480},
        {"wrapped_640x360.png",
         "A longer caption that has to wrap onto several lines at this small canvas size.",
         style_at("center"), 640, 360},
    };
    const std::filesystem::path folder = QUORVELLE_CAPTION_GOLDEN_DIR;
    // Only the presence of the variable counts, so setting it to 0 also rewrites the pictures.
    const bool update = std::getenv("QUORVELLE_UPDATE_GOLDEN") != nullptr;
    for (const auto& g : goldens) {
        const auto b = raster::render(g.text, g.style, g.width, g.height);
        ASSERT_TRUE(b) << g.file << ": " << b.error();
        const auto path = folder / g.file;
        // In this mode the boxes are written and not compared, so a passing run says nothing about
        // the look. The new files have to be looked at by eye.
        if (update) {
            const auto bytes = raster::png(b->width, b->height, b->rgba);
            std::filesystem::create_directories(folder);
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
            continue;
        }
        // Binary mode keeps the bytes as they are on platforms that translate line ends, which
        // would break the PNG.
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in) << path;
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        const auto golden = quorvelle::test::decode_png(bytes);
        ASSERT_TRUE(golden) << path;
        // The loop below uses one index for both buffers, so equal dimensions are needed to stay
        // inside the stored picture. They also mean that a change of box size fails outright, with
        // no tolerance.
        ASSERT_EQ(golden->width, b->width) << g.file;
        ASSERT_EQ(golden->height, b->height) << g.file;
        std::size_t off = 0;
        for (std::size_t i = 0; i < b->rgba.size(); ++i)
            off += std::abs(int(golden->rgba[i]) - int(b->rgba[i])) > 8;
        // Fewer than one channel value in 200 may differ by more than 8. A box of 300x60 has 72000
        // values, so up to 359 may be off.
        EXPECT_LT(off, b->rgba.size() / 200) << g.file;
    }
}
