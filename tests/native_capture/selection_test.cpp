// The chooser's logic without a display: hit-testing, the drag rectangle and its clamp,
// the smallest area, the label texts, the panel's layout and picture, the picker's
// time-out rule and the outline's geometry.

#include <gtest/gtest.h>

#include "chooser.h"
#include "content_picker.h"
#include "outline.h"
#include "selection.h"
#include "text.h"

using namespace quorvelle::capture;

namespace {

const SelectionSurface left_display{7, {0, 0, 1920, 1080}, "Display 1"};
const SelectionSurface right_display{9, {1920, 0, 1280, 1024}, "Display 2"};

std::string label(const std::string& first, const std::string& second) {
    return first + "   \u00b7   " + second + "   \u00b7   Esc to cancel";
}

}  // namespace

TEST(Selection, HitTestingCountsLeftAndTopEdgesInsideAndRightAndBottomOutside) {
    const Rect r{100, 50, 200, 100};
    struct Case {
        Point p;
        bool inside;
    };
    const Case cases[] = {
        {{100, 50}, true},   {{100, 149.9}, true}, {{299.9, 50}, true}, {{300, 60}, false},
        {{120, 150}, false}, {{99.9, 60}, false},  {{120, 49.9}, false}, {{300, 150}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(contains(r, c.p), c.inside) << c.p.x << "," << c.p.y;
    // Rectangles that only touch do not meet.
    EXPECT_FALSE(intersection(left_display.bounds, right_display.bounds));
    EXPECT_EQ(intersection({1900, 10, 100, 20}, right_display.bounds), (Rect{1920, 10, 80, 20}));
}

TEST(Selection, WindowModeHighlightsTheFrontMostWindowAndIgnoresClicksOnNothing) {
    // Front to back: the small window lies over the big one.
    SelectionState state("window", {{0, {100, 100, 300, 200}, "Notes \u2014 Plan"}, {1, {50, 50, 800, 600}, "Big"}});
    EXPECT_EQ(state.label(), label("Click a window", "Click to select"));
    state.update({150, 150});
    ASSERT_TRUE(state.candidate());
    EXPECT_EQ(state.candidate()->id, 0u);
    EXPECT_EQ(state.rectangle(), (Rect{100, 100, 300, 200}));
    EXPECT_EQ(state.label(), label("Notes \u2014 Plan", "Click to select"));
    state.update({600, 500});
    EXPECT_EQ(state.candidate()->id, 1u);

    // Nothing under the pointer: no hole, and a click does nothing.
    EXPECT_FALSE(state.release({900, 900}));
    EXPECT_FALSE(state.rectangle());
    EXPECT_EQ(state.label(), label("Click a window", "Click to select"));

    auto chosen = state.release({120, 110});
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->surface.id, 0u);
    EXPECT_EQ(chosen->bounds, (Rect{100, 100, 300, 200}));
    EXPECT_FALSE(chosen->crop);

    SelectionState displays("display", {left_display});
    EXPECT_EQ(displays.label(), label("Click a display", "Click to select"));
}

TEST(Selection, AreaDragsAreClampedToTheirStartDisplay) {
    struct Case {
        Point from, to;
        Rect rectangle, crop;
        std::uint32_t display;
    };
    const Case cases[] = {
        {{100, 100}, {50, 400}, {50, 100, 50, 300}, {50, 100, 50, 300}, 7},
        // Leaving the start display to the right and below stops at its edges.
        {{1800, 1000}, {2500, 1500}, {1800, 1000, 120, 80}, {1800, 1000, 120, 80}, 7},
        {{1800, 1000}, {-40, -40}, {0, 0, 1800, 1000}, {0, 0, 1800, 1000}, 7},
        // Across the whole display: exactly its bounds, cropped from its corner.
        {{0, 0}, {5000, 5000}, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 7},
        // On the second display the crop is relative to it.
        {{2000, 100}, {2100, 300}, {2000, 100, 100, 200}, {80, 100, 100, 200}, 9},
        {{2000, 100}, {100, 300}, {1920, 100, 80, 200}, {0, 100, 80, 200}, 9},
    };
    for (const auto& c : cases) {
        SelectionState state("area", {left_display, right_display});
        state.press(c.from);
        state.update({(c.from.x + c.to.x) / 2, (c.from.y + c.to.y) / 2});
        auto chosen = state.release(c.to);
        ASSERT_TRUE(chosen) << c.to.x << "," << c.to.y;
        EXPECT_EQ(chosen->bounds, c.rectangle) << c.to.x << "," << c.to.y;
        ASSERT_TRUE(chosen->crop);
        EXPECT_EQ(*chosen->crop, c.crop) << c.to.x << "," << c.to.y;
        EXPECT_EQ(chosen->surface.id, c.display);
    }
}

TEST(Selection, AnAreaMustBeAtLeast32PointsEachWay) {
    struct Case {
        Point to;
        bool confirms;
    };
    // From (200, 200).
    const Case cases[] = {
        {{232, 232}, true},  {{231.9, 300}, false}, {{300, 231.9}, false}, {{231, 300}, false},
        {{168, 168}, true},  {{200, 200}, false},   {{168.1, 100}, false},
    };
    for (const auto& c : cases) {
        SelectionState state("area", {left_display});
        state.press({200, 200});
        EXPECT_EQ(state.release(c.to).has_value(), c.confirms) << c.to.x << "," << c.to.y;
    }

    // Too small a release keeps the drag's start: the rectangle follows on from there.
    SelectionState state("area", {left_display});
    state.press({200, 200});
    EXPECT_FALSE(state.release({220, 220}));
    state.update({300, 260});
    EXPECT_EQ(state.rectangle(), (Rect{200, 200, 100, 60}));
    // A new press starts a new drag.
    state.press({500, 500});
    EXPECT_FALSE(state.rectangle());
    auto chosen = state.release({540, 540});
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->bounds, (Rect{500, 500, 40, 40}));
}

TEST(Selection, AreaLabelsShowTheDraggedSizeInWholePoints) {
    SelectionState state("area", {left_display});
    EXPECT_EQ(state.label(), label("Drag to select an area", "Release to select"));
    // Moving before any press draws nothing.
    state.update({300, 300});
    EXPECT_FALSE(state.rectangle());
    state.press({10.5, 20.25});
    state.update({651.4, 380.9});
    EXPECT_EQ(state.label(), label("640 \u00d7 360", "Release to select"));
}

TEST(Selection, PanelLayoutCentresThePillAndKeepsItOnScreen) {
    auto wide = panel_layout(1920, 1080, 300);
    EXPECT_EQ(wide.pill, (Rect{794, 974, 332, 42}));
    EXPECT_EQ(wide.text, (Rect{810, 986, 300, 18}));
    EXPECT_EQ(wide.cancel_button, (Rect{1796, 1020, 100, 36}));
    auto narrow = panel_layout(800, 600, 2000);
    EXPECT_EQ(narrow.pill, (Rect{16, 494, 768, 42}));
}

TEST(Selection, PanelsDarkenAllButTheHoleAndBorderIt) {
    BgraImage snapshot;
    snapshot.width = 400;
    snapshot.height = 300;
    snapshot.stride = 1600;
    snapshot.pixels.assign(std::size_t(1600) * 300, 200);
    // The panel of a display at (1000, 0): the hole is where the target meets it.
    auto backdrop = make_backdrop(snapshot, {1000, 0, 400, 300});
    SelectionState state("window", {{0, {900, 50, 200, 100}, "W"}});
    state.update({1050, 60});
    BgraImage out;
    ChooserFaces no_text;
    paint_panel(out, backdrop, state, no_text);
    auto at = [&](int x, int y) { return int(out.pixels[std::size_t(y) * out.stride + std::size_t(x) * 4]); };
    EXPECT_EQ(at(50, 100), 200);   // inside the hole: as it was
    EXPECT_EQ(at(150, 100), 124);  // outside: darkened by 0.38
    EXPECT_EQ(at(50, 20), 124);
    // The border: white at 0.9 on the inner 2 points of the part of the hole on this
    // display (its left edge is this display's edge).
    for (auto [x, y] : {std::pair{99, 100}, {98, 100}, {0, 100}, {1, 100}, {50, 50}, {50, 149}})
        EXPECT_NEAR(at(x, y), 250, 1) << x << "," << y;
    EXPECT_EQ(at(97, 100), 200);
    EXPECT_EQ(at(2, 100), 200);
    EXPECT_EQ(at(50, 150), 124);
    // The pill's middle is near-black.
    auto layout = panel_layout(400, 300, 0);
    EXPECT_LT(at(int(layout.pill.x + 2), int(layout.pill.y + 21)), 40);
}

TEST(ContentPicker, TimeOutIsParsedWholeAndKeptWithinOneAndThreeMinutes) {
    struct Case {
        const char* value;
        double seconds;
    };
    const Case cases[] = {
        {nullptr, 180}, {"30", 30}, {"0.5", 1}, {"600", 180}, {"inf", 180}, {"nan", 1},   {" 30", 180},
        {"30s", 180},   {"30 ", 180}, {"", 180}, {"-5", 1},   {"1e500", 180}, {"2.5", 2.5}, {"-inf", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(picker_timeout_seconds(c.value), c.seconds) << (c.value ? c.value : "(unset)");
}

TEST(TargetOutline, BorderAndCountdownGeometry) {
    EXPECT_EQ(outline_frame({100, 50, 800, 600}), (Rect{97, 47, 806, 606}));
    EXPECT_EQ(countdown_frame({100, 50, 800, 600}), (Rect{452, 302, 96, 96}));

    // The ring is 2 pixels wide with rounded outer corners: it covers the band from 1 to 3
    // points outside the target and nothing inside it.
    auto ring = outline_ring(806, 606);
    auto covered = [&](int x, int y) {
        for (const auto& r : ring)
            if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return true;
        return false;
    };
    EXPECT_TRUE(covered(0, 300));
    EXPECT_TRUE(covered(1, 300));
    EXPECT_FALSE(covered(2, 300));
    EXPECT_FALSE(covered(400, 300));
    EXPECT_TRUE(covered(805, 300));
    EXPECT_FALSE(covered(803, 300));
    EXPECT_TRUE(covered(400, 0));
    EXPECT_TRUE(covered(400, 605));
    EXPECT_FALSE(covered(400, 2));
    EXPECT_FALSE(covered(0, 0));  // the rounded corner
    EXPECT_TRUE(covered(5, 0));
    // Straight runs are banded into few rectangles.
    EXPECT_LT(ring.size(), 40u);
}

TEST(TextFace, DrawsTheLabelInsideItsClipWithTheSystemsSansSerif) {
    auto face = TextFace::open("sans-serif:weight=medium", 14);
    ASSERT_TRUE(face) << face.error();
    const double width = (*face)->measure("Esc to cancel");
    EXPECT_GT(width, 60);
    EXPECT_LT(width, 140);
    EXPECT_GT((*face)->measure("Esc to cancel   \u00b7   Drag"), width);

    BgraImage image;
    image.width = 200;
    image.height = 40;
    image.stride = 800;
    image.pixels.assign(800 * 40, 0);
    // Clipped 50 points in: the text's right part is drawn, nothing left of the clip.
    (*face)->draw(image, 10, 25, "Esc to cancel", 0xffffff, {50, 0, 150, 40});
    int lit_inside = 0, lit_outside = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 200; ++x)
            if (image.pixels[std::size_t(y) * 800 + std::size_t(x) * 4] > 128) (x >= 50 ? lit_inside : lit_outside)++;
    EXPECT_GT(lit_inside, 40);
    EXPECT_EQ(lit_outside, 0);
}
