/*
 * Checks how an export is laid out, against numbers worked out by hand. The canvas size comes from
 * the aspect ratio and the short side, and the content box is then fitted inside it with padding.
 * Both must have even sides, so the rounding rule is pinned on its own and shows up again in the
 * layouts.
 */
#include "frame/geometry.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace quorvelle;
using namespace quorvelle::frame;

namespace {

// Only the size is set, since the shape of the canvas and of the content is worked out from it.
model::Source source_of(std::uint32_t width, std::uint32_t height) {
    model::Source source;
    source.width = width;
    source.height = height;
    return source;
}

// Padding and radius keep their defaults, so the cases vary the aspect ratio alone.
model::Style style_of(std::string aspect) {
    model::Style style;
    style.aspect_ratio = std::move(aspect);
    return style;
}

}  // namespace

// The long side is derived from the short one: 16:10 at 720 gives 720 × 16 / 10 = 1152. A 1:1
// canvas stays square for a 1920 × 1080 source, whose shape counts only under "source".
// Sizing::fit also caps the long side: 1000 × 4000 at 1080 would need 4320, so it shrinks to 480 ×
// 1920.
TEST(ExportGeometry, CanvasAndOutputSizesFollowTheAspectRatio) {
    struct Case {
        const char* aspect;
        std::uint32_t short_side;
        std::uint32_t source_width, source_height;
        Sizing sizing;
        Size expected;
    };
    const Case cases[] = {
        {"16:9", 1080, 1920, 1080, Sizing::exact, {1920, 1080}},
        {"9:16", 1080, 1920, 1080, Sizing::exact, {1080, 1920}},
        {"1:1", 1080, 1920, 1080, Sizing::exact, {1080, 1080}},
        {"16:10", 720, 1920, 1080, Sizing::exact, {1152, 720}},
        {"16:9", 480, 1920, 1080, Sizing::exact, {852, 480}},   // 853.33 rounds to 853, made even
        {"4:3", 720, 1920, 1080, Sizing::exact, {1280, 720}},   // unknown ratios are 16:9
        {"", 2160, 1920, 1080, Sizing::exact, {3840, 2160}},
        {"source", 720, 1000, 2000, Sizing::exact, {720, 1440}},
        {"source", 720, 2000, 1000, Sizing::exact, {1440, 720}},
        {"source", 1080, 1001, 1000, Sizing::exact, {1080, 1080}},  // 1081.08 → 1081 → 1080
        {"16:9", 1080, 1920, 1080, Sizing::fit, {1920, 1080}},
        {"9:16", 1080, 1920, 1080, Sizing::fit, {1080, 1920}},
        {"1:1", 1080, 1920, 1080, Sizing::fit, {1080, 1080}},
        {"source", 1080, 1000, 4000, Sizing::fit, {480, 1920}},
        {"source", 1080, 4000, 1000, Sizing::fit, {1920, 480}},
    };
    for (const auto& c : cases) {
        auto size = output_size(style_of(c.aspect), c.short_side, source_of(c.source_width, c.source_height), c.sizing);
        EXPECT_EQ(size, c.expected) << c.aspect << " " << c.short_side << " " << c.source_width << "x"
                                    << c.source_height;
    }
}

// Rounding comes first, then an odd result drops by one, so 853.5 gives 854 but 853.33 gives 852.
// NaN, negative and tiny values end at 2, and 1e20 stops at the largest even 32-bit number.
TEST(ExportGeometry, EvenSideRoundsHalfAwayAndStaysAtLeastTwo) {
    struct Case { double value; std::uint32_t expected; };
    const Case cases[] = {{853.33, 852}, {853.5, 854}, {2.4, 2}, {1.0, 2}, {0.0, 2}, {-5, 2}, {NAN, 2}, {1e20, 4294967294u}};
    for (const auto& c : cases) EXPECT_EQ(even_side(c.value), c.expected) << c.value;
}

TEST(ExportGeometry, ContentIsCentredEvenAndPadded) {
    model::Style style;  // padding 7, radius 16
    // 1920×1080 canvas, s = 1080, p = 2 × round(75.6) = 152: box 1768 × 928; 16:9 source
    // gives 1649.7 × 928 → 1650 × 928.
    auto g = Geometry::make(1920, 1080, source_of(1920, 1080), style);
    EXPECT_EQ(g.content_width, 1650u);
    EXPECT_EQ(g.content_height, 928u);
    EXPECT_EQ(g.content_x, 135u);
    EXPECT_EQ(g.content_y, 76u);
    EXPECT_DOUBLE_EQ(g.radius, 16.0);

    // A portrait source on a landscape canvas is limited by the height.
    auto portrait = Geometry::make(1280, 720, source_of(1080, 1920), style);
    EXPECT_EQ(portrait.content_height % 2, 0u);
    EXPECT_EQ(portrait.content_width % 2, 0u);
    // 7 % of 720 is 50.4, rounded to 50 for each side, which leaves at most 620.
    EXPECT_LE(portrait.content_height, 720u - 2 * 50u);
    EXPECT_EQ(portrait.content_x, (1280 - portrait.content_width) / 2);
}

// A padding of 400 % asks for more than the whole canvas, yet the content must keep a drawable
// even size. The radius stops at half the shorter side, where the corner arcs meet.
TEST(ExportGeometry, HugePaddingAndRadiusStayInBounds) {
    model::Style style;
    style.padding = 400;
    style.radius = 100000;
    for (auto [w, h] : {std::pair{1920u, 1080u}, {480u, 854u}, {2u, 2u}}) {
        auto g = Geometry::make(w, h, source_of(1920, 1080), style);
        EXPECT_GE(g.content_width, 2u);
        EXPECT_GE(g.content_height, 2u);
        EXPECT_EQ(g.content_width % 2, 0u);
        EXPECT_EQ(g.content_height % 2, 0u);
        EXPECT_DOUBLE_EQ(g.radius, std::min(g.content_width, g.content_height) / 2.0);
    }
}

// Points count from the rectangle's top-left corner and distances are negative inside. At a corner
// the distance runs to the centre of its circle, less the radius: (0, 0) lies 14.14 from (10, 10),
// so it is 4.14 outside.
TEST(ExportGeometry, RoundedDistanceIsSignedFromTheEdge) {
    struct Case { double x, y, expected; };
    // A 100 × 50 rectangle with radius 10.
    const Case cases[] = {
        {50, 25, -25},          // centre: nearest edge 25 px away
        {0, 25, 0},             // on the left edge
        {-5, 25, 5},            // outside the left edge
        {0, 0, std::sqrt(200.0) - 10},  // the corner is cut by the rounding
        {10, 10, -10},          // centre of the corner circle
        {110, 60, std::hypot(20.0, 20.0) - 10},
    };
    for (const auto& c : cases) EXPECT_NEAR(rounded_distance(c.x, c.y, 100, 50, 10), c.expected, 1e-9) << c.x << "," << c.y;
}

TEST(ExportGeometry, GapBackgroundIsOpaqueBlack) {
    auto pixels = gap_background(3, 2);
    ASSERT_EQ(pixels.size(), 24u);
    // Four bytes a pixel, alpha last.
    for (std::size_t i = 0; i < pixels.size(); ++i) EXPECT_EQ(pixels[i], i % 4 == 3 ? 255 : 0) << i;
}

