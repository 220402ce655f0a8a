#pragma once
// The recorder's own on-screen windows on X11: the chooser's panels, the target outline
// and the countdown. Each is an override-redirect window (the window manager neither
// frames, lists nor focuses it) of class "app.quorvelle.capture", whose picture lives in a
// background pixmap so the server repaints exposed parts by itself, without a client loop.

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "geometry.h"
#include "image.h"
#include "x11.h"

namespace quorvelle::capture {

inline constexpr const char* overlay_class = "app.quorvelle.capture";

// A scanline-banded list of rectangles in window pixels: a window's shape.
struct ShapeRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const ShapeRect&) const = default;
};

// The rounded rectangle `width` x `height` with corner `radius`, less the same shape inset
// by `ring` pixels on every side when `ring` is above 0 (a frame `ring` pixels wide).
std::vector<ShapeRect> rounded_shape(int width, int height, double radius, int ring = 0);

// Coverage 0..1 of pixel (x, y) by the rounded rectangle (0, 0, width, height), for
// drawing its edge smoothly.
double rounded_coverage(double x, double y, double width, double height, double radius);

class OverlayWindow {
public:
    struct Options {
        bool pointer_events = false;  // button presses, releases and motion
        bool key_events = false;
        bool crosshair = false;       // the crosshair pointer over the window
        std::uint32_t background = 0; // 0xRRGGBB shown where nothing was drawn
    };
    // Creates (unmapped) a window at `frame` (root coordinates) on `screen`'s connection.
    static Result<OverlayWindow> create(X11Screen& screen, const Rect& frame, Options options);
    OverlayWindow(OverlayWindow&& other) noexcept;
    OverlayWindow& operator=(OverlayWindow&& other) noexcept;
    ~OverlayWindow();

    xcb_window_t id() const { return window_; }
    int width() const { return width_; }
    int height() const { return height_; }

    // Copies the part `region` (window pixels) of `picture`, which is the window's size,
    // into the window's background and shows it.
    void show_picture(const BgraImage& picture, const ShapeRect& region);
    void set_shape(const std::vector<ShapeRect>& rects);
    // Clicks pass through to the windows below.
    void ignore_input();
    void set_name(const std::string& name);
    void map();
    void unmap();

private:
    OverlayWindow() = default;
    void release();

    X11Screen* screen_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_pixmap_t pixmap_ = 0;
    xcb_gcontext_t gc_ = 0;
    int width_ = 0, height_ = 0;
    std::uint8_t depth_ = 24;
};

// The key code of Escape on this keyboard; none when no key carries it.
std::optional<xcb_keycode_t> escape_keycode(X11Screen& screen);

// Grabs the keyboard for `window`, retrying while another client holds it, for at most
// `seconds`. True when it is grabbed.
bool grab_keyboard(X11Screen& screen, xcb_window_t window, double seconds);

}  // namespace quorvelle::capture
