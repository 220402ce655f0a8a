// The compositor on pictures made in code, so every expected colour is exact; the
// platform blends in linear light, which we do not, so blended pixels get ±3.

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "camera_path.h"
#include "cpu_compositor.h"
#include "pixels.h"

namespace quorvelle::playback {
namespace {


constexpr Colour red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, white{255, 255, 255}, yellow{255, 255, 0};
constexpr Colour magenta{255, 0, 255}, cyan{0, 255, 255};

Colour at(const Image& image, int x, int y) {
    const std::uint8_t* p = image.row(y) + x * 4;
    return {p[0], p[1], p[2]};
}

void fill(Image& image, int x0, int y0, int x1, int y1, Colour c) {
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            std::uint8_t* p = image.row(y) + x * 4;
            p[0] = static_cast<std::uint8_t>(c[0]), p[1] = static_cast<std::uint8_t>(c[1]);
            p[2] = static_cast<std::uint8_t>(c[2]), p[3] = 255;
        }
    }
}

// Four quadrants and a yellow square at the centre, like a screen recording of 2880 × 1800.
Image quadrants(int w = 2880, int h = 1800) {
    Image image(w, h);
    fill(image, 0, 0, w / 2, h / 2, red);
    fill(image, w / 2, 0, w, h / 2, green);
    fill(image, 0, h / 2, w / 2, h, blue);
    fill(image, w / 2, h / 2, w, h, white);
    fill(image, w / 2 - h / 9, h / 2 - h / 9, w / 2 + h / 9, h / 2 + h / 9, yellow);
    return image;
}

// A camera picture whose left half is magenta and right half cyan.
Image camera_picture() {
    Image image(640, 480);
    fill(image, 0, 0, 320, 480, magenta);
    fill(image, 320, 0, 640, 480, cyan);
    return image;
}



Instruction clip_instruction(const std::string& background = "ocean") {
    Instruction step;
    step.kind = Instruction::Kind::compositor;
    step.screen_track = 1;
    step.style = {background, 7, 16, 60, "16:9"};
    step.source_out = 10;
    return step;
}

TEST(FrameGeometry, FitsTheScreenInsideThePadding) {
    const FrameBox box = frame_box(1920, 1080, 2880, 1800, {"dusk", 7, 16, 60, "16:9"});
    EXPECT_EQ(box, (FrameBox{216, 75, 1488, 930, 16.0}));
    // The radius never exceeds half the shorter side; sides stay even.
    const FrameBox small = frame_box(1000, 1000, 333, 111, {"dusk", 0, 5000, 0, "1:1"});
    EXPECT_EQ(small.width % 2, 0);
    EXPECT_EQ(small.height % 2, 0);
    EXPECT_DOUBLE_EQ(small.radius, small.height / 2.0);
}

TEST(FrameGeometry, PlacesTheDefaultBubbleInTheBottomRightCorner) {
    const Bubble b = bubble_geometry(1920, 1080, WebcamStyle{});
    EXPECT_DOUBLE_EQ(b.side, 270);
    EXPECT_NEAR(1920 - (b.left + b.side), 37.8, 1e-9);
    EXPECT_NEAR(1080 - (b.top + b.side), 37.8, 1e-9);
    EXPECT_DOUBLE_EQ(b.radius, 135);
    const Bubble top_left = bubble_geometry(1920, 1080, {true, true, 0.25, 0, 0, 0});
    EXPECT_NEAR(top_left.left, 37.8, 1e-9);
    EXPECT_NEAR(top_left.top, 37.8, 1e-9);
    EXPECT_DOUBLE_EQ(top_left.radius, 0);
}

struct CameraCase {
    double start, end, t;
    double factor;
};

TEST(CameraPath, EasesZoomsInAndOutOverTheirRamps) {
    const CameraCase cases[] = {
        {0, 0.6, 0.3, 2.0},                     // a 0.6 s region reaches its factor only at its middle
        {0, 0.6, 0.15, 1.5},                    // halfway up its 0.3 s ramp
        {0, 2, 0.45, 2.0}, {0, 2, 1.55, 2.0},   // a 2 s region holds from 0.45 s to 1.55 s
        {0, 2, 0.225, 1.5}, {0, 2, 1.775, 1.5},
        {5, 5, 5, 1.0},                         // start equal to end: no zoom
        {1, 2, 0.5, 1.0},                       // outside every region
    };
    const CameraPath path;
    for (const CameraCase& c : cases) {
        const PreviewZoom zoom{c.start, c.end, 2, 0.3, 0.7, false};
        const Camera camera = path.camera(c.t, std::span(&zoom, 1), 0);
        EXPECT_NEAR(camera.factor, c.factor, 1e-9) << c.start << ".." << c.end << " at " << c.t;
    }
    const PreviewZoom zoom{0, 2, 2, 0.3, 0.7, false};
    const Camera fixed = path.camera(1, std::span(&zoom, 1), 0);
    EXPECT_EQ(fixed.x, 0.3);
    EXPECT_EQ(fixed.y, 0.7);
}

TEST(CameraPath, FollowKeepsTheCursorInTheMiddleOfTheView) {
    // The cursor jumps to x 0.9: the smoothed position lags behind it, but the anchor is
    // raised until the real cursor sits at 0.875 of the zoomed view.
    const CameraPath path({{0, 0.1, 0.5}, {0.01, 0.9, 0.5}});
    EXPECT_LT(path.smooth()[1].x, 0.2);
    const PreviewZoom zoom{0, 10, 2, 0.5, 0.5, true};
    const Camera camera = path.camera(5, std::span(&zoom, 1), 0.01);
    EXPECT_NEAR(camera.factor, 2, 1e-12);
    EXPECT_NEAR(camera.x, 0.925, 1e-12);
    EXPECT_NEAR(camera.y, 0.5, 1e-12);
}

TEST(CameraPath, InterpolatesBetweenSamples) {
    const std::vector<PreviewPoint> samples{{1, 0, 0}, {2, 1, 0.5}, {2, 0.2, 0.2}};
    EXPECT_DOUBLE_EQ(CameraPath::point(1.5, samples).x, 0.5);
    EXPECT_DOUBLE_EQ(CameraPath::point(0, samples).x, 0);    // before the first: the first
    EXPECT_DOUBLE_EQ(CameraPath::point(9, samples).x, 1);  // past the last, equal times: the one before
    EXPECT_DOUBLE_EQ(CameraPath::point(3, {}).x, 0.5);
}

TEST(Compositor, DrawsTheFrameStyle) {
    Compositor compositor;
    Image out(1920, 1080);
    const Image screen = quadrants();
    ASSERT_TRUE(compositor.render(clip_instruction(), 1, &screen, nullptr, out));
    const Gradient ocean = background_preset("ocean");
    EXPECT_TRUE(near(at(out, 0, 0), rgb(ocean.top_left), 3));
    EXPECT_TRUE(near(at(out, 1919, 1079), rgb(ocean.bottom_right), 3));
    EXPECT_TRUE(near(at(out, 960, 540), yellow, 0));
    // The box is 1488 × 930 at (216, 75): quadrants just inside its corners.
    EXPECT_TRUE(near(at(out, 216 + 20, 75 + 20), red, 0));
    EXPECT_TRUE(near(at(out, 216 + 1488 - 21, 75 + 20), green, 0));
    EXPECT_TRUE(near(at(out, 216 + 20, 75 + 930 - 21), blue, 0));
    EXPECT_TRUE(near(at(out, 216 + 1488 - 21, 75 + 930 - 21), white, 0));
    // The rounded corner shows the background, darkened by the shadow, not the screen.
    const Colour corner = at(out, 217, 76);
    EXPECT_GT(corner[1], 100) << "the red quadrant leaks into the rounded corner";
    // Beside the box the shadow darkens the background; it falls downwards.
    const Colour below = at(out, 960, 75 + 930 + 15), above = at(out, 960, 75 - 15);
    EXPECT_LT(below[1] + 10, above[1]);
}

TEST(Compositor, ZoomsIntoTheAnchorOverItsRamp) {
    Compositor compositor;
    Image out(1920, 1080);
    const Image screen = quadrants();
    Instruction step = clip_instruction();
    step.zooms = {{2, 4, 2, 0, 0, false}};
    // A point near the box's top-right corner shows the green quadrant unzoomed and the
    // red one once the top-left quadrant fills the box.
    const int x = 216 + 1488 * 98 / 100, y = 75 + 930 / 10;
    struct Moment {
        double t;
        Colour colour;
    };
    for (const Moment& m : {Moment{1.9, green}, Moment{2.225, green}, Moment{2.45, red}, Moment{3.5, red},
                            Moment{3.9, green}}) {
        ASSERT_TRUE(compositor.render(step, m.t, &screen, nullptr, out));
        EXPECT_TRUE(near(at(out, x, y), m.colour, 0)) << "at " << m.t;
    }
    // At its full factor the source centre sits at the box's bottom-right corner.
    ASSERT_TRUE(compositor.render(step, 3, &screen, nullptr, out));
    EXPECT_TRUE(near(at(out, 216 + 1488 - 40, 75 + 930 - 40), yellow, 0));
}

TEST(Compositor, DrawsAGapBlack) {
    Compositor compositor;
    Image out(640, 360);
    Instruction gap = clip_instruction();
    gap.screen_track = 0;
    ASSERT_TRUE(compositor.render(gap, 0.5, nullptr, nullptr, out));
    for (std::size_t i = 0; i < out.rgba.size(); i += 4) {
        ASSERT_EQ(out.rgba[i] + out.rgba[i + 1] + out.rgba[i + 2], 0) << "pixel " << i / 4;
    }
}

TEST(Compositor, RefusesWhatItCannotDraw) {
    Compositor compositor;
    Image out(640, 360);
    Instruction standard;
    auto refused = compositor.render(standard, 0, nullptr, nullptr, out);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "A video frame could not be composited.");
    auto missing = compositor.render(clip_instruction(), 0, nullptr, nullptr, out);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "A video frame could not be decoded.");
}

TEST(Compositor, DrawsTheWebcamBubbleMirroredByDefault) {
    Compositor compositor;
    Image out(1920, 1080);
    const Image screen = quadrants();
    const Image camera = camera_picture();
    Instruction step = clip_instruction();
    step.webcam_track = 3;
    const Bubble b = bubble_geometry(1920, 1080, step.webcam);
    const int cx = static_cast<int>(b.left + b.side / 2), cy = static_cast<int>(b.top + b.side / 2);
    const int corner_x = static_cast<int>(b.left) + 3, corner_y = static_cast<int>(b.top) + 3;

    // What lies beneath the bubble.
    step.webcam.visible = false;
    ASSERT_TRUE(compositor.render(step, 1, &screen, &camera, out));
    const Colour beneath_centre = at(out, cx, cy), beneath_corner = at(out, corner_x, corner_y);
    const Colour beneath_edge = at(out, cx + 2, 1044);
    // Without a webcam picture there is no bubble either, and no failure.
    step.webcam.visible = true;
    ASSERT_TRUE(compositor.render(step, 1, &screen, nullptr, out));
    EXPECT_EQ(at(out, cx, cy), beneath_centre);

    for (bool mirror : {true, false}) {
        step.webcam.mirror = mirror;
        ASSERT_TRUE(compositor.render(step, 1, &screen, &camera, out));
        // The camera's left half shows on the right of a mirrored bubble.
        EXPECT_TRUE(near(at(out, cx - 60, cy), mirror ? cyan : magenta, 0)) << mirror;
        EXPECT_TRUE(near(at(out, cx + 60, cy), mirror ? magenta : cyan, 0)) << mirror;
    }
    // 270 pixels high, its bottom edge 37.8 pixels above the canvas's (at 1042.2): row
    // 1041 is the camera's, row 1044 what lies beneath.
    EXPECT_NEAR(b.top + b.side, 1042.2, 1e-9);
    EXPECT_TRUE(near(at(out, cx + 2, 1041), cyan, 0));
    EXPECT_EQ(at(out, cx + 2, 1044), beneath_edge);
    EXPECT_TRUE(near(at(out, cx + 2, static_cast<int>(b.top) + 1), cyan, 0));
    // Round: the square's corner shows what lies beneath.
    EXPECT_EQ(at(out, corner_x, corner_y), beneath_corner);
}

TEST(Compositor, APictureConvertedToTheBoxDrawsAsTheWholeFrameSampledThere) {
    // The live preview converts the part of the screen that shows straight to the frame
    // box, in the X server's byte order; copying it through the rounded corners must
    // draw what sampling the picture does.
    const Instruction step = clip_instruction();
    const FrameBox box = frame_box(960, 540, 2880, 1800, step.style);
    Image boxed(box.width, box.height);
    for (int y = 0; y < box.height; ++y) {
        for (int x = 0; x < box.width; ++x) {
            std::uint8_t* p = boxed.row(y) + x * 4;
            p[0] = static_cast<std::uint8_t>(x), p[1] = static_cast<std::uint8_t>(y), p[2] = 90, p[3] = 255;
        }
    }
    const ScreenView view = Compositor::screen_view(step, 0, 960, 540, 2880, 1800);
    ASSERT_TRUE(view.covers_box);
    EXPECT_EQ(view.box_width, box.width);
    EXPECT_NEAR(view.width, 2880, 1e-6);

    Compositor compositor;
    const double step_x = 2880.0 / box.width, step_y = 1800.0 / box.height;
    Image sampled(960, 540), copied(960, 540);
    ASSERT_TRUE(compositor.render(step, 0, ScreenPicture{&boxed, 2880, 1800, 0, 0, step_x, step_y, false}, nullptr,
                                  sampled, PixelOrder::bgra));
    ASSERT_TRUE(compositor.render(step, 0, ScreenPicture{&boxed, 2880, 1800, 0, 0, step_x, step_y, true}, nullptr,
                                  copied, PixelOrder::bgra));
    for (int y = 0; y < 540; y += 7) {
        for (int x = 0; x < 960; x += 5) {
            const Colour a = at(sampled, x, y), b = at(copied, x, y);
            ASSERT_TRUE(near(a, b, 1)) << x << ", " << y;
        }
    }
    // The background is laid in the byte order asked for: blue first.
    const Gradient ocean = background_preset("ocean");
    EXPECT_TRUE(near(at(copied, 0, 0), {ocean.top_left.blue, ocean.top_left.green, ocean.top_left.red}, 2));
}

TEST(Compositor, StretchesAStandardInstructionOverTheCanvas) {
    Compositor compositor;
    Image out(320, 180);
    const Image screen = quadrants(288, 180);
    Transform scale{320.0 / 288, 0, 0, 1, 0, 0};
    compositor.render_standard(scale, screen, out);
    EXPECT_TRUE(near(at(out, 5, 5), red, 0));
    EXPECT_TRUE(near(at(out, 314, 5), green, 0));
    EXPECT_TRUE(near(at(out, 314, 174), white, 0));
}

}  // namespace
}  // namespace quorvelle::playback
