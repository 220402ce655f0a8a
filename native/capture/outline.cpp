#include "outline.h"

#include "common/result.h"
#include "clock.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

namespace quorvelle::capture {
namespace {

constexpr int countdown_side = 96;
constexpr std::uint32_t countdown_rgb = 0x1a1a1a;  // calibrated white 0.1

// The square's picture with `digit` in white, 48-point digits centred in the label's box
// (0, 15, 96, 64 from the top).
BgraImage countdown_picture(const TextFace* face, const std::string& digit) {
    BgraImage image;
    image.width = image.height = countdown_side;
    image.stride = countdown_side * 4;
    image.pixels.resize(std::size_t(image.stride) * image.height);
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        image.pixels[i] = countdown_rgb & 0xFF;
        image.pixels[i + 1] = (countdown_rgb >> 8) & 0xFF;
        image.pixels[i + 2] = (countdown_rgb >> 16) & 0xFF;
        image.pixels[i + 3] = 255;
    }
    if (face) {
        const Rect box{0, 15, 96, 64};
        double baseline = box.y + (box.height - face->ascent() - face->descent()) / 2 + face->ascent();
        face->draw(image, (box.width - face->measure(digit)) / 2, baseline, digit, 0xffffff, box);
    }
    return image;
}

void sleep_seconds(double seconds) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(static_cast<long long>(seconds * 1e9)));
}

}  // namespace

Rect outline_frame(const Rect& b) { return {b.x - 3, b.y - 3, b.width + 6, b.height + 6}; }

Rect countdown_frame(const Rect& b) {
    double cx = b.x + b.width / 2, cy = b.y + b.height / 2;
    return {cx - 48, cy - 48, 96, 96};
}

std::vector<ShapeRect> outline_ring(int width, int height) { return rounded_shape(width, height, 5, 2); }

TargetOutline::TargetOutline() : screen_(X11Screen::open()) {}

TargetOutline::~TargetOutline() { close(); }

std::optional<std::uint32_t> TargetOutline::window() const {
    if (!panel_) return std::nullopt;
    return panel_->id();
}

void TargetOutline::show(const Rect& bounds) {
    close();
    if (!screen_) return;
    const Rect frame = outline_frame(bounds);
    // The ring is white where the platform would draw white at 0.85 alpha: nothing can be
    // blended without a compositor.
    auto window = OverlayWindow::create(*screen_, frame, {.background = 0xffffff});
    if (!window) return;
    window->set_shape(outline_ring(window->width(), window->height()));
    window->ignore_input();
    window->map();
    panel_ = std::move(*window);
}

void TargetOutline::close() {
    if (!panel_) return;
    panel_->unmap();
    panel_.reset();
    // A round trip: the server has taken the window off the screen when this returns.
    xcb_connection_t* c = screen_->connection();
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

Result<void> TargetOutline::countdown(const Rect& bounds, const std::function<bool()>& cancelled) {
    close();
    std::unique_ptr<TextFace> face;
    if (auto opened = TextFace::open("sans-serif:weight=medium", 48)) face = std::move(*opened);
    if (screen_) {
        auto window = OverlayWindow::create(*screen_, countdown_frame(bounds), {.background = countdown_rgb});
        if (window) {
            window->set_shape(rounded_shape(countdown_side, countdown_side, 24));
            window->show_picture(countdown_picture(face.get(), "3"), {0, 0, countdown_side, countdown_side});
            window->map();
            panel_ = std::move(*window);
        }
    }
    // The waits are cut into short steps, so a stop request or the loss of the display
    // ends the countdown at once rather than after it.
    auto wait = [&](double seconds) -> Result<void> {
        const double until = host_seconds() + seconds;
        for (;;) {
            // A round trip: a server that went away shows only on a request that fails.
            if (screen_) {
                xcb_connection_t* c = screen_->connection();
                std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            }
            if (screen_ && screen_->connection_lost()) {
                panel_.reset();
                return fail(display_lost_sentence);
            }
            if (cancelled && cancelled()) {
                close();
                return fail(std::string(countdown_cancelled));
            }
            double left = until - host_seconds();
            if (left <= 0) return {};
            sleep_seconds(std::min(left, 0.02));
        }
    };
    for (const char* digit : {"3", "2", "1"}) {
        if (panel_) panel_->show_picture(countdown_picture(face.get(), digit), {0, 0, countdown_side, countdown_side});
        TRY(wait(1.0));
    }
    close();
    // The screen shows nothing of the countdown for a moment before recording begins.
    TRY(wait(0.15));
    close();
    return {};
}

}  // namespace quorvelle::capture
