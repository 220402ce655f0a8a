#pragma once
// The player's two surfaces on X11: child windows of the host window, "Video preview"
// with the picture and "Captions" above it, on the library's own XCB connection (Xlib's
// default error handler would end the host process when the host window goes away; over
// XCB a vanished window or server is only an error event). Both let every click through
// (an empty input shape); the video window's bounding shape is the rounded surface ∩ the
// picture's rectangle ∩ the surface less the occlusions. X11 windows have no alpha of
// their own, so the caption window shows the caption composited over the video pixels
// beneath it and is shaped to the caption's visible pixels.
//
// The geometry and caption calls come from the serial thread, pictures from the player's
// video thread and redraws after exposure from the X event thread; one lock orders them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "cpu_compositor.h"
#include "media.h"
#include "surface_geometry.h"

struct SwsContext;

namespace quorvelle::playback {

class Surfaces : public std::enable_shared_from_this<Surfaces> {
public:
    // Child windows of the X11 window `host`; without an X server the surfaces exist but
    // show nothing.
    static std::shared_ptr<Surfaces> create(std::uint32_t host);
    ~Surfaces();
    Surfaces(const Surfaces&) = delete;
    Surfaces& operator=(const Surfaces&) = delete;

    // Places the surfaces and sets the caption picture (none removes it).
    void apply(const GeometryRequest& geometry, std::shared_ptr<const Image> caption);
    void set_caption_visible(bool visible);
    // Shows a picture stretched over the picture's rectangle; one already of that size in
    // BGRA goes to the server as it is. The picture is kept (to draw again after an
    // exposure) and must not change afterwards. The video window is mapped with its first
    // picture, never before.
    void present(std::shared_ptr<const Image> picture, PixelOrder order);
    // The size in pixels of the picture's rectangle, where pictures are shown without
    // scaling; none before a geometry or when it is too large to draw.
    std::optional<std::pair<int, int>> shown_size();
    // Draws again what the windows showed (after an exposure).
    void redraw();
    // Removes both windows from the host.
    void remove();

    bool caption_visible();
    std::uint32_t video_window() const { return video_; }
    std::uint32_t caption_window() const { return caption_; }

private:
    Surfaces() = default;
    void draw_video_locked();
    void draw_caption_locked();
    void update_mapping_locked();
    void scale_caption_locked();

    std::mutex mutex_;
    std::uint32_t host_ = 0, video_ = 0, caption_ = 0;
    std::uint32_t video_gc_ = 0, caption_gc_ = 0;
    bool removed_ = false;
    GeometryRequest geometry_;
    bool have_geometry_ = false;
    std::shared_ptr<const Image> picture_;  // the last picture, kept to draw again at a new size
    PixelOrder picture_order_ = PixelOrder::rgba;
    std::shared_ptr<const Image> scaled_;  // that picture at the size of the picture's rectangle (BGRX)
    bool scaled_ok_ = false;
    std::shared_ptr<const Image> caption_picture_;
    Image caption_scaled_;  // RGBA at the caption window's size
    PixelRect caption_rect_;
    bool caption_visible_ = false;
    bool video_mapped_ = false, caption_mapped_ = false;
    SwsContext* video_scaler_ = nullptr;
    SwsContext* caption_scaler_ = nullptr;
    ScaleTarget video_target_, caption_target_;
};

// Gives the top-level window that holds `view` a rounded bounding shape (radius 22);
// false for a null or vanished window, a window of no size, or no X server.
bool round_top_level(std::uint32_t view);

}  // namespace quorvelle::playback
