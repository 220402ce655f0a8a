// The GPU compositor on whatever Vulkan device the machine has (the software rasteriser
// where there is no GPU), against the shader arithmetic done on the CPU.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "common/background_presets.h"
#include "render/vulkan_compositor.h"
#include "shader_reference.h"

using namespace quorvelle;
using render::Compositor;
using render::Layer;
using render::scene::Scene;
using reference::Image;

namespace {

// The largest frames take seconds on a software device, more on a shared machine: what a
// frame shows is under test here, not how long the device takes over it.
render::CompositorOptions test_options() {
    // Software devices must be allowed, or a machine without a hardware GPU could run none of
    // these comparisons.
    return {render::SoftwareAdapters::allow, render::Validation::on, render::software_frame_limit};
}

// There is no compositor to return after a failure, and gtest's fatal assertions need a void
// function, so the reason is recorded and the whole test program stops.
Compositor make_compositor(std::uint32_t width, std::uint32_t height) {
    auto made = Compositor::make(width, height, test_options());
    if (!made) {
        ADD_FAILURE() << "no compositor: " << made.error();
        std::abort();
    }
    return std::move(*made);
}

// With one colour everywhere, filtering and mip levels change nothing, so a test can name the
// exact colour it expects well inside the picture.
Image solid(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 3> colour) {
    Image image{width, height, {}};
    image.rgba.reserve(std::size_t(width) * height * 4);
    for (std::size_t i = 0; i < std::size_t(width) * height; ++i) {
        image.rgba.insert(image.rgba.end(), {colour[0], colour[1], colour[2], 255});
    }
    return image;
}

// Smooth waves with a few hard edges: detail at every scale, so a wrong mip level, a
// flipped axis or a misplaced sample shows.
Image pattern(std::uint32_t width, std::uint32_t height) {
    Image image{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const double u = double(x) / width, v = double(y) / height;
            std::uint8_t* p = &image.rgba[(std::size_t(y) * width + x) * 4];
            // The waves stay between 0.5 and 254.5, so the cast to a byte cannot overflow. Mixing
            // u and v in both waves makes a swapped or flipped axis change the values.
            p[0] = static_cast<std::uint8_t>(127.5 + 127 * std::sin(u * 9.0 + v * 2.0));
            p[1] = static_cast<std::uint8_t>(127.5 + 127 * std::cos(v * 7.0 - u * 3.0));
            p[2] = (u < 0.25 || v > 0.75) ? 230 : 20;
            p[3] = 255;
        }
    }
    return image;
}

// The identifier is the same for every picture, the webcam's camera included; the tests vary just
// the size.
model::Source source_of(std::uint32_t width, std::uint32_t height) {
    model::Source source;
    source.id = "screen";
    source.width = width;
    source.height = height;
    return source;
}

// The source size must be that of the pixels later handed to the compositor. Each test gives the
// resulting scene to both the compositor and the reference, so comparing them tests the drawing,
// while checks on single pixels and on effects[2] test the scene's own numbers.
Scene main_scene(const model::Project& project, std::uint32_t source_width, std::uint32_t source_height,
                 std::uint32_t width, std::uint32_t height, double time = 0) {
    const model::Source source = source_of(source_width, source_height);
    return Scene::make(project, source, {}, width, height, time, time);
}

// Every pixel within `tolerance` of the reference; reports the worst one.
void expect_close(const std::vector<std::uint8_t>& got, const Image& expected, int tolerance = 2) {
    // Both buffers are read with one index below, so unequal sizes must end the helper here. The
    // return leaves only this helper; the calling test goes on.
    ASSERT_EQ(got.size(), expected.rgba.size());
    int worst = 0;
    std::size_t worst_at = 0, beyond = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const int difference = std::abs(int(got[i]) - int(expected.rgba[i]));
        if (difference > tolerance) ++beyond;
        // Being strict, this keeps the first of several equally bad values, which is the one
        // reported.
        if (difference > worst) {
            worst = difference;
            worst_at = i;
        }
    }
    // Turns a byte index back into a place: in a frame 160 wide, byte 650 is pixel 162, so x 2, y
    // 1, channel 2.
    const std::size_t pixel = worst_at / 4;
    EXPECT_LE(worst, tolerance) << "at x " << pixel % expected.width << " y " << pixel / expected.width
                                << " channel " << worst_at % 4 << ": got " << int(got[worst_at]) << ", expected "
                                << int(expected.rgba[worst_at]) << "; " << beyond << " values beyond";
}

// Returns ints so that gtest prints numbers rather than characters and differences can go below
// zero. The frame must be tightly packed, without row padding.
std::array<int, 4> pixel(const std::vector<std::uint8_t>& frame, std::uint32_t width, std::uint32_t x,
                         std::uint32_t y) {
    const std::uint8_t* p = &frame[(std::size_t(y) * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

// Where the picture comes from built mip levels: a level's texel that falls exactly
// between two 8-bit values may round either way on the device, and the Lanczos filter's
// negative lobes can carry that one step to three or four.
constexpr int mip_tolerance = 4;

// Each test of this fixture calls check after its last frame from a compositor, so that messages
// from all of its drawing are seen.
class GpuCompositor : public ::testing::Test {
protected:
    // Whatever the validation layer (where installed) says of a test's compositors.
    void check(const Compositor& compositor) {
        for (const auto& error : compositor.validation_errors()) ADD_FAILURE() << "validation: " << error;
    }
};

}  // namespace

// Rows take four bytes a pixel, rounded up to a multiple of 256: 1920 pixels make 7680, already 30
// times 256, while 1000 make 4000 and grow to 4096. A chain halves the longer side down to 1, so
// 3840 needs 12 levels and 8192, being 2 to the 13th, needs 14.
TEST(GpuSizes, ReadBackRowsArePaddedTo256BytesAndMipChainsAreWhole) {
    EXPECT_EQ(render::padded_row_bytes(1920), 7680u);
    EXPECT_EQ(render::padded_row_bytes(1000), 4096u);
    EXPECT_EQ(render::padded_row_bytes(1), 256u);
    EXPECT_EQ(render::mip_level_count(3840, 2160), 12u);
    EXPECT_EQ(render::mip_level_count(8192, 4608), 14u);
    EXPECT_EQ(render::mip_level_count(1, 1), 1u);
}

// The default options come first and must refuse quietly; the same request with software devices
// allowed must then succeed and name its adapter on stderr.
TEST(GpuAdapters, ACpuDeviceIsRefusedUnlessAllowed) {
    testing::internal::CaptureStderr();
    auto refused = Compositor::make(64, 36);
    // The captured text is fetched before the skip below, which would otherwise leave the test
    // with stderr still captured.
    const std::string said = testing::internal::GetCapturedStderr();
    // On a machine with a hardware GPU the default call succeeds, so there is no refusal to look
    // at.
    if (refused) GTEST_SKIP() << "this machine has a hardware GPU: " << refused->adapter_name();
    EXPECT_EQ(refused.error(), "Hardware GPU unavailable");
    EXPECT_EQ(said, "") << "nothing is said of an adapter that is not used";

    testing::internal::CaptureStderr();
    auto allowed = Compositor::make(64, 36, {render::SoftwareAdapters::allow});
    const std::string named = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(allowed) << allowed.error();
    EXPECT_EQ(named, "Quorvelle compositor: " + allowed->adapter_name() + " (Vulkan)\n");
}

TEST_F(GpuCompositor, FramedSolidSourceMatchesTheShaderArithmetic) {
    model::Project project = model::Project::make_default();
    project.style.background = "ocean";
    project.style.padding = 10;
    project.style.radius = 120;
    project.style.shadow = 80;
    const Image screen = solid(96, 54, {200, 30, 90});
    Compositor compositor = make_compositor(160, 90);
    const Scene scene = main_scene(project, 96, 54, 160, 90);
    std::vector<std::uint8_t> out;
    auto done = compositor.render_with_overlay(screen.rgba, 96, 54, scene, std::nullopt, out);
    ASSERT_TRUE(done) << done.error();
    expect_close(out, reference::compose(160, 90, scene, screen));
    // The scene samples level 0, which is the uploaded picture itself, so no smaller level had to
    // be drawn.
    EXPECT_EQ(compositor.mip_passes(Layer::screen), 0u);

    // The centre shows the source; the corners the two gradient colours, opaque.
    EXPECT_EQ(pixel(out, 160, 80, 45), (std::array<int, 4>{200, 30, 90, 255}));
    const auto top_left = pixel(out, 160, 0, 0), bottom_right = pixel(out, 160, 159, 89);
    const common::Gradient ocean = common::background_preset("ocean");
    // The corner pixel's centre is not quite the gradient's end: (0.5 + 0.5) / (160 + 90) puts it
    // 0.4% of the way along, and the shadow may darken it slightly, hence the tolerance of 3.
    EXPECT_NEAR(top_left[0], ocean.top_left.red, 3);
    EXPECT_NEAR(top_left[2], ocean.top_left.blue, 3);
    EXPECT_NEAR(bottom_right[0], ocean.bottom_right.red, 3);
    EXPECT_NEAR(bottom_right[2], ocean.bottom_right.blue, 3);
    EXPECT_EQ(top_left[3], 255);
    check(compositor);
}

TEST_F(GpuCompositor, ZoomedDetailedSourceIsSampledFromTheRightMipLevel) {
    // 512 × 288 into a content of about 110 pixels, zoomed towards the upper left: the
    // zoom decides which level is sampled. An odd level shows a level drawn upside down.
    struct Case {
        double scale;
        float level;
    };
    // The two zooms lie on either side of a halving: with content about 110 pixels wide, 512 / 121
    // is about 4.2 source pixels to one output pixel and 512 / 132 about 3.9, just above and just
    // below 4.
    for (const Case c : {Case{1.1, 2.0f}, Case{1.2, 1.0f}}) {
        SCOPED_TRACE(c.scale);
        model::Project project = model::Project::make_default();
        model::Zoom zoom;
        zoom.id = "z";
        zoom.start = 0;
        zoom.end = 10;
        zoom.scale = c.scale;
        zoom.x = 0.2;
        zoom.y = 0.3;
        project.zooms.push_back(zoom);
        const Image screen = pattern(512, 288);
        Compositor compositor = make_compositor(128, 72);
        // Second 5 is the middle of the zoom, which runs from 0 to 10; at a time outside it the
        // scale would not apply.
        const Scene scene = main_scene(project, 512, 288, 128, 72, 5.0);
        // The reference follows whatever level the scene names, so without this check a changed
        // level choice would still compare equal and the case would no longer test its level.
        ASSERT_EQ(scene.effects[2], c.level);
        std::vector<std::uint8_t> out;
        auto done = compositor.render_with_overlay(screen.rgba, 512, 288, scene, std::nullopt, out);
        ASSERT_TRUE(done) << done.error();
        expect_close(out, reference::compose(128, 72, scene, screen), mip_tolerance);
        // Each level is drawn from the one above, so reaching level 2 takes two passes. The
        // texture still has room for the whole chain, 10 levels for a side of 512, though the
        // lower ones are not drawn.
        EXPECT_EQ(compositor.mip_passes(Layer::screen), std::uint32_t(c.level));
        EXPECT_EQ(compositor.mip_levels(Layer::screen), 10u);
        check(compositor);
    }
}

TEST_F(GpuCompositor, FourKSourceGetsItsWholeMipChainAndAReadablePicture) {
    model::Project project = model::Project::make_default();
    // The strongest reduction compared with the reference here, 3840 pixels into at most 160, so
    // rounding adds up over several levels and the wider tolerance is needed.
    const Image screen = pattern(3840, 2160);
    Compositor compositor = make_compositor(160, 90);
    const Scene scene = main_scene(project, 3840, 2160, 160, 90);
    std::vector<std::uint8_t> out;
    auto done = compositor.render_with_overlay(screen.rgba, 3840, 2160, scene, std::nullopt, out);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(compositor.mip_levels(Layer::screen), 12u);
    expect_close(out, reference::compose(160, 90, scene, screen), mip_tolerance);
    check(compositor);
}

TEST_F(GpuCompositor, OddCanvasWidthLosesNothingToRowPadding) {
    // 1000 pixels: read-back rows of 4096 bytes, output rows of exactly 4000.
    model::Project project = model::Project::make_default();
    project.style.aspect_ratio = "source";
    // 250 by 10 has the same 25 to 1 shape as the canvas of 1000 by 40.
    const Image screen = pattern(250, 10);
    Compositor compositor = make_compositor(1000, 40);
    const Scene scene = main_scene(project, 250, 10, 1000, 40);
    std::vector<std::uint8_t> out(7);  // whatever the caller had in it goes
    auto done = compositor.render_with_overlay(screen.rgba, 250, 10, scene, std::nullopt, out);
    ASSERT_TRUE(done) << done.error();
    // Padding left in would add 96 bytes to each of the 40 rows, giving 163840 bytes instead of
    // 160000 and shifting each row against the one before.
    EXPECT_EQ(out.size(), 1000u * 40 * 4);
    expect_close(out, reference::compose(1000, 40, scene, screen));
    check(compositor);
}

namespace {

// Left half red, right half blue.
Image halves(std::uint32_t width, std::uint32_t height) {
    // Green stays 0 on both sides, so swapping red and blue below is all the right half needs.
    Image image = solid(width, height, {255, 0, 0});
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = width / 2; x < width; ++x) {
            std::uint8_t* p = &image.rgba[(std::size_t(y) * width + x) * 4];
            p[0] = 0;
            p[2] = 255;
        }
    }
    return image;
}

}  // namespace

TEST_F(GpuCompositor, WebcamBubbleIsMirroredAndCropsAWideCameraToItsCentre) {
    model::Project project = model::Project::make_default();
    const Image screen = solid(320, 180, {40, 200, 40});
    model::WebcamStyle style;  // bottom right, mirrored, round
    style.size = 0.5;
    struct Case {
        const char* what;
        Image camera;
        bool mirror;
        std::array<int, 3> left;   // just inside the bubble's left edge, middle row
        std::array<int, 3> right;  // just inside its right edge
    };
    // A 1280 × 720 camera: bands of 280 pixels left and right of a 720 × 720 white
    // centre, which is all the bubble shows.
    Image wide = solid(1280, 720, {255, 0, 255});
    // The bands are (1280 - 720) / 2 = 280 pixels wide. Their magenta differs from the white
    // centre in green alone, so a wrong crop shows in that channel.
    for (std::uint32_t y = 0; y < 720; ++y) {
        for (std::uint32_t x = 280; x < 1000; ++x) {
            std::uint8_t* p = &wide.rgba[(std::size_t(y) * 1280 + x) * 4];
            p[0] = p[1] = p[2] = 255;
        }
    }
    const Case cases[] = {
        {"mirrored halves", halves(160, 160), true, {0, 0, 255}, {255, 0, 0}},
        {"unmirrored halves", halves(160, 160), false, {255, 0, 0}, {0, 0, 255}},
        {"wide camera", wide, true, {255, 255, 255}, {255, 255, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The style is shared by the cases, so the flag must be set before the bubble's scene is
        // made from it.
        style.mirror = c.mirror;
        model::Source camera = source_of(c.camera.width, c.camera.height);
        const Scene bubble = Scene::webcam(style, camera, 320, 180);
        const Scene scene = main_scene(project, 320, 180, 320, 180);
        // A new compositor for each case, so that no camera texture from the case before can stand
        // in for this one.
        Compositor compositor = make_compositor(320, 180);
        std::vector<std::uint8_t> out;
        auto done = compositor.render_with_overlay(
            screen.rgba, 320, 180, scene,
            render::WebcamFrame{c.camera.rgba, c.camera.width, c.camera.height, bubble}, out);
        ASSERT_TRUE(done) << done.error();
        expect_close(out, reference::compose(320, 180, scene, screen, std::pair{bubble, c.camera}));

        // A round bubble reaches its full width at its middle row; on a row near the top, a point
        // 6 pixels in from the left would lie outside the circle.
        const auto middle = static_cast<std::uint32_t>(bubble.rect[1] + bubble.rect[3] / 2);
        const auto left = pixel(out, 320, static_cast<std::uint32_t>(bubble.rect[0] + 6), middle);
        const auto right = pixel(out, 320, static_cast<std::uint32_t>(bubble.rect[0] + bubble.rect[2] - 6), middle);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(left[k], c.left[k], 6) << "left, channel " << k;
            EXPECT_NEAR(right[k], c.right[k], 6) << "right, channel " << k;
        }
        // Outside the bubble the main pass stays.
        const auto corner = pixel(out, 320, static_cast<std::uint32_t>(bubble.rect[0] + 2),
                                  static_cast<std::uint32_t>(bubble.rect[1] + 2));
        EXPECT_EQ(corner, pixel(out, 320, 150, 90)) << "the bubble's square corner keeps the screen";
        check(compositor);
    }
}

TEST_F(GpuCompositor, OversizedSourceFailsAndTheSlotKeepsItsTexture) {
    model::Project project = model::Project::make_default();
    Compositor compositor = make_compositor(64, 36);
    const Image small = pattern(64, 36);
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(compositor.render_with_overlay(small.rgba, 64, 36, main_scene(project, 64, 36, 64, 36),
                                               std::nullopt, out));
    // A copy, because the later calls write to the same output buffer.
    const std::vector<std::uint8_t> first = out;

    // One pixel wider than the 8192 accepted at the end of this test, and low in height so that
    // the width alone is too large.
    const std::vector<std::uint8_t> too_wide(8193u * 100 * 4, 128);
    auto refused = compositor.render_with_overlay(too_wide, 8193, 100, main_scene(project, 8193, 100, 64, 36),
                                                  std::nullopt, out);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Source exceeds GPU texture limit");
    // Still the 7 levels of the 64 by 36 picture: the refusal came before the slot's texture was
    // replaced.
    EXPECT_EQ(compositor.mip_levels(Layer::screen), render::mip_level_count(64, 36));

    ASSERT_TRUE(compositor.render_with_overlay(small.rgba, 64, 36, main_scene(project, 64, 36, 64, 36),
                                               std::nullopt, out));
    // Exact equality rather than a tolerance: the same compositor draws the same picture and scene
    // again, so a difference would come from something the refused call left behind.
    EXPECT_EQ(out, first);

    // Both sides are large here, about 151 million bytes of pixels. A single colour survives the
    // reduction to 64 by 36 unchanged, so the centre can be checked without computing a reference.
    const Image largest = solid(8192, 4608, {10, 20, 250});
    auto accepted = compositor.render_with_overlay(largest.rgba, 8192, 4608,
                                                   main_scene(project, 8192, 4608, 64, 36), std::nullopt, out);
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(pixel(out, 64, 32, 18), (std::array<int, 4>{10, 20, 250, 255}));
    check(compositor);
}

TEST_F(GpuCompositor, EachFrameSeesItsOwnScene) {
    // Frames of two sizes alternate through one compositor with different scenes: a
    // scene or texture left over from the previous frame would show.
    model::Project near = model::Project::make_default();
    model::Project far = near;
    far.style.background = "midnight";
    far.style.padding = 20;
    // The sizes and shapes differ, so each frame needs another texture than the one before it.
    const Image a = pattern(96, 54), b = solid(40, 40, {250, 250, 0});
    Compositor compositor = make_compositor(96, 54);
    std::vector<std::uint8_t> out;
    // The second round adds the step from the small picture back to the large one; a single round
    // would only go from large to small.
    for (int round = 0; round < 2; ++round) {
        const Scene first = main_scene(near, 96, 54, 96, 54);
        ASSERT_TRUE(compositor.render_with_overlay(a.rgba, 96, 54, first, std::nullopt, out));
        expect_close(out, reference::compose(96, 54, first, a));
        // Made with the second picture's own size and project; the canvas stays 96 by 54, as the
        // compositor was made for it.
        const Scene second = main_scene(far, 40, 40, 96, 54);
        ASSERT_TRUE(compositor.render_with_overlay(b.rgba, 40, 40, second, std::nullopt, out));
        expect_close(out, reference::compose(96, 54, second, b));
    }
    check(compositor);
}
