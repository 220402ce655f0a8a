#pragma once
// What the shell's "geometry" request says about the surfaces, read leniently (a missing
// or mistyped number is 0, a boolean false), and the pieces of the video surface that may
// be painted: its rounded corners, the picture's rectangle and the holes the shell's
// occluding panels leave.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvelle::playback {

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

// True when the two rectangles share an area; meeting only along an edge is not enough.
bool overlaps(const Rect& a, const Rect& b);

struct CaptionRequest {
    std::string data_url;
    Rect frame;  // in the host's coordinates
    double start = 0, end = 0;
};

struct GeometryRequest {
    Rect frame;  // the video surface in the host's coordinates, origin at the top left
    double radius = 0;
    Rect media;  // the picture inside the video surface
    std::vector<Rect> occlusions;  // in the video surface's coordinates
    bool hidden = false;
    std::optional<CaptionRequest> caption;  // none when absent, not an object, or its URL unusable
};

// Data URLs of this many characters or more count as no caption.
inline constexpr std::size_t caption_url_limit = 2'000'000;

GeometryRequest read_geometry(const nlohmann::json& params);

// The surface (0, 0, width, height) less every occlusion, each subtracted in turn from
// every remaining piece: the rectangles that stay paintable.
std::vector<Rect> occlusion_mask(double width, double height, const std::vector<Rect>& occlusions);

// Whether the caption must stay hidden whatever the time: the video surface is hidden or
// the caption meets an occlusion (occlusions are moved by the surface's origin).
bool caption_blocked(const GeometryRequest& geometry);

struct PixelRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PixelRect&) const = default;
};

// Whole pixels of a rectangle given in points: edges rounded to the nearest pixel and
// kept within what a window can be (X11 positions and sizes are 16-bit).
PixelRect to_pixels(const Rect& rect);

// The painted part of the video surface, in its own pixels: the rounded rectangle of the
// surface ∩ the picture's rectangle ∩ the occlusion mask, as rectangles in bands.
std::vector<PixelRect> video_shape(const GeometryRequest& geometry);

// The rounded rectangle (0, 0, width, height) with circular corners of `radius`.
std::vector<PixelRect> rounded_shape(int width, int height, double radius);

}  // namespace quorvelle::playback
