#pragma once
// The frame compositor: the project's frame style (gradient background, soft shadow,
// rounded screen picture), the zoom camera and the round webcam bubble, drawn on the CPU
// over 8-bit RGBA values without converting colour spaces.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/background_presets.h"
#include "common/result.h"
#include "composition.h"

namespace quorvelle::playback {

// An 8-bit RGBA picture, rows from the top, no padding between rows.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;

    Image() = default;
    Image(int w, int h) : width(w), height(h), rgba(static_cast<std::size_t>(w) * h * 4, 0) {}
    std::uint8_t* row(int y) { return rgba.data() + static_cast<std::size_t>(y) * width * 4; }
    const std::uint8_t* row(int y) const { return rgba.data() + static_cast<std::size_t>(y) * width * 4; }
};

// The byte order of an 8-bit picture's four channels: RGBA for files and tests, BGRA for
// an X server's 24-bit visual, which the live preview draws in directly.
enum class PixelOrder { rgba, bgra };

// The screen picture as the compositor samples it: `image` shows the part of a source
// frame of source_width × source_height pixels whose top-left corner is at (left, top),
// each image pixel covering step_x × step_y source pixels. A whole frame at its own size
// has its corner at 0 and steps of 1.
struct ScreenPicture {
    const Image* image = nullptr;
    int source_width = 0;
    int source_height = 0;
    double left = 0;
    double top = 0;
    double step_x = 1;
    double step_y = 1;
    // The picture was converted straight to the frame box: image pixel (i, j) is canvas
    // pixel (box left + i, box top + j), and drawing it is a copy through the rounded
    // corners.
    bool fills_box = false;
};

// The part of the screen source, in its pixels, that a frame shows, and how many canvas
// pixels one source pixel spans there: the size worth converting the source to.
struct ScreenView {
    double left = 0, top = 0, width = 0, height = 0;
    double scale_x = 1, scale_y = 1;
    int box_width = 0, box_height = 0;  // the frame box on the canvas
    bool covers_box = false;             // the picture fills the whole box (no zoom out)
};

// The background presets are the export's: the two colours of a preset, top-left and
// bottom-right; any name other than the six presets (exact case) gives "dusk".
using common::background_preset;
using common::Gradient;
using common::Rgb;

// Where the screen picture sits on a canvas: even sides, centred, in pixels from the
// canvas's top-left corner.
struct FrameBox {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    double radius = 0;
    bool operator==(const FrameBox&) const = default;
};
FrameBox frame_box(int canvas_width, int canvas_height, int screen_width, int screen_height, const PreviewStyle& style);

// The webcam bubble's square, from the canvas's top-left corner.
struct Bubble {
    double left = 0;
    double top = 0;
    double side = 0;
    double radius = 0;
};
Bubble bubble_geometry(int canvas_width, int canvas_height, const WebcamStyle& style);

// Draws compositor and standard instructions. Keeps the background with its shadow of
// the last frame geometry, since it changes only with the canvas, the screen size and
// the style. Not for use from two threads at once; `threads` workers share each frame.
class Compositor {
public:
    explicit Compositor(int threads = 1);
    ~Compositor();

    // One frame of a compositor instruction at timeline time `t` into `out` (already
    // sized as the canvas). A gap draws black. Fails with "A video frame could not be
    // decoded." when a clip has no screen picture; without a webcam picture the bubble is
    // left out.
    Result<void> render(const Instruction& instruction, double t, const Image* screen, const Image* webcam, Image& out);
    // The same with a screen picture that may be a scaled part of its source, drawn in
    // `order` (the pictures given are in that order too).
    Result<void> render(const Instruction& instruction, double t, const ScreenPicture& screen, const Image* webcam,
                        Image& out, PixelOrder order);

    // What of a screen source of sw × sh pixels the frame at `t` shows on a w × h canvas;
    // empty (no width) when nothing of it shows.
    static ScreenView screen_view(const Instruction& instruction, double t, int w, int h, int sw, int sh);

    // One frame of a standard instruction: the picture through `transform`, black where
    // it does not reach.
    void render_standard(const Transform& transform, const Image& frame, Image& out);

private:
    struct Cache;
    int threads_;
    std::unique_ptr<Cache> cache_;
};

}  // namespace quorvelle::playback
