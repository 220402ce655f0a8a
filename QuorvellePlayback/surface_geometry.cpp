/*
 * Reads a geometry request out of JSON and works out, with plain rectangle arithmetic, what of the
 * video surface stays paintable. read_geometry fills a GeometryRequest; video_shape cuts its
 * surface into pieces with occlusion_mask, rounds each to pixels, clips it to the picture and
 * hands it to add_rounded, which trims the corners. Coordinates stay doubles until to_pixels
 * rounds them, and no state is kept between calls.
 */
#include "surface_geometry.h"

#include <algorithm>
#include <cmath>

namespace quorvelle::playback {
namespace {

// An infinite or NaN value also reads as 0, so the comparisons and roundings further on get finite
// input.
double number(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return 0;
    const double value = it->get<double>();
    return std::isfinite(value) ? value : 0;
}

Rect rect_of(const nlohmann::json& object) {
    return {number(object, "x"), number(object, "y"), number(object, "width"), number(object, "height")};
}

// Every member of every occlusion must be a number, or the whole list counts as empty.
std::vector<Rect> read_occlusions(const nlohmann::json& params) {
    auto it = params.find("occlusions");
    if (it == params.end() || !it->is_array()) return {};
    std::vector<Rect> list;
    for (const auto& item : *it) {
        if (!item.is_object()) return {};
        for (const auto& [key, value] : item.items()) {
            if (!value.is_number()) return {};
        }
        list.push_back(rect_of(item));
    }
    return list;
}

// Edges of a rectangle in points, rounded to pixels and kept within 16-bit window space.
int edge(double value) { return static_cast<int>(std::clamp(std::lround(value), -30000L, 30000L)); }

}  // namespace

bool overlaps(const Rect& a, const Rect& b) {
    // An empty or negative rectangle meets nothing, so such an occlusion cuts no hole and blocks
    // no caption.
    if (a.width <= 0 || a.height <= 0 || b.width <= 0 || b.height <= 0) return false;
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

GeometryRequest read_geometry(const nlohmann::json& params) {
    GeometryRequest g;
    if (!params.is_object()) return g;
    g.frame = rect_of(params);
    g.radius = number(params, "radius");
    g.media = {number(params, "mediaX"), number(params, "mediaY"), number(params, "mediaWidth"),
               number(params, "mediaHeight")};
    g.occlusions = read_occlusions(params);
    auto hidden = params.find("hidden");
    g.hidden = hidden != params.end() && hidden->is_boolean() && hidden->get<bool>();
    auto caption = params.find("caption");
    if (caption != params.end() && caption->is_object()) {
        auto url = caption->find("dataUrl");
        if (url != caption->end() && url->is_string()) {
            const auto& text = url->get_ref<const std::string&>();
            // The limit counts characters, not bytes.
            std::size_t characters = 0;
            // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte é
            // adds one.
            for (unsigned char c : text) characters += (c & 0xC0) != 0x80;
            if (characters < caption_url_limit) {
                g.caption = CaptionRequest{text, rect_of(*caption), number(*caption, "start"), number(*caption, "end")};
            }
        }
    }
    return g;
}

// Each hole splits a piece into at most four that do not overlap. A 100 × 100 surface with an
// occlusion at (20, 30) of 40 × 50 leaves 100 × 30 above, 100 × 20 below, 20 × 50 left and 40 × 50
// right: 8000 of 10000, the hole being 2000.
std::vector<Rect> occlusion_mask(double width, double height, const std::vector<Rect>& occlusions) {
    std::vector<Rect> pieces{{0, 0, width, height}};
    for (const Rect& o : occlusions) {
        std::vector<Rect> next;
        for (const Rect& r : pieces) {
            if (!overlaps(r, o)) {
                next.push_back(r);
                continue;
            }
            const double left = std::max(r.x, o.x), top = std::max(r.y, o.y);
            const double right = std::min(r.x + r.width, o.x + o.width);
            const double bottom = std::min(r.y + r.height, o.y + o.height);
            const Rect candidates[] = {
                {r.x, r.y, r.width, top - r.y},                              // above
                {r.x, bottom, r.width, r.y + r.height - bottom},             // below
                {r.x, top, left - r.x, bottom - top},                        // left
                {right, top, r.x + r.width - right, bottom - top},           // right
            };
            for (const Rect& c : candidates) {
                if (c.width != 0 && c.height != 0) next.push_back(c);
            }
        }
        pieces = std::move(next);
    }
    return pieces;
}

bool caption_blocked(const GeometryRequest& g) {
    if (g.hidden) return true;
    if (!g.caption) return true;
    for (const Rect& o : g.occlusions) {
        // The caption's frame is in the host's coordinates: with the surface at (100, 50), an
        // occlusion at (10, 10) is tested at (110, 60).
        if (overlaps(g.caption->frame, {o.x + g.frame.x, o.y + g.frame.y, o.width, o.height})) return true;
    }
    return false;
}

PixelRect to_pixels(const Rect& r) {
    // Edges are rounded, not sizes, so neighbours stay joined: x 0.4 with width 1.2 ends at 1.6
    // and spans 0 to 2, just where a rectangle starting at 1.6 begins.
    const int left = edge(r.x), top = edge(r.y);
    return {left, top, std::max(edge(r.x + r.width) - left, 0), std::max(edge(r.y + r.height) - top, 0)};
}

namespace {

// How far the rounded outline stands in from the side on row `y`.
int inset(int y, int height, double radius) {
    // dy is the distance of the row's centre from the corner circle's centre. With radius 10, row
    // 0 has dy 9.5, the circle's half-width there is √9.75 ≈ 3.12, and the inset is 6.88, rounded
    // to 7.
    double dy = 0;
    if (y < radius) dy = radius - (y + 0.5);
    else if (y >= height - radius) dy = (y + 0.5) - (height - radius);
    else return 0;
    dy = std::min(dy, radius);
    return static_cast<int>(std::lround(radius - std::sqrt(radius * radius - dy * dy)));
}

// Adds `area` cut to the rounded rectangle, one rectangle per band of equal inset.
void add_rounded(const PixelRect& area, int width, int height, double radius, std::vector<PixelRect>& out) {
    const int top = std::max(area.y, 0), bottom = std::min(area.y + area.height, height);
    int y = top;
    while (y < bottom) {
        const int in = inset(y, height, radius);
        // Rows of equal inset join into one rectangle, so the straight part between the corners
        // costs a single entry.
        int end = y + 1;
        while (end < bottom && inset(end, height, radius) == in) ++end;
        const int left = std::max({area.x, in, 0}), right = std::min({area.x + area.width, width - in, width});
        if (right > left) out.push_back({left, y, right - left, end - y});
        y = end;
    }
}

}  // namespace

std::vector<PixelRect> rounded_shape(int width, int height, double radius) {
    std::vector<PixelRect> out;
    if (width <= 0 || height <= 0) return out;
    // Beyond half the shorter side the corners would run into each other: a 30 × 100 shape asked
    // for 22 gets 15.
    radius = std::clamp(radius, 0.0, std::min(width, height) / 2.0);
    add_rounded({0, 0, width, height}, width, height, radius, out);
    return out;
}

std::vector<PixelRect> video_shape(const GeometryRequest& g) {
    const PixelRect surface = to_pixels(g.frame);
    std::vector<PixelRect> out;
    if (surface.width <= 0 || surface.height <= 0) return out;
    const double radius = std::clamp(g.radius, 0.0, std::min(surface.width, surface.height) / 2.0);
    const PixelRect media = to_pixels(g.media);
    for (const Rect& piece : occlusion_mask(g.frame.width, g.frame.height, g.occlusions)) {
        const PixelRect p = to_pixels(piece);
        const int left = std::max(p.x, media.x), top = std::max(p.y, media.y);
        const int right = std::min(p.x + p.width, media.x + media.width);
        const int bottom = std::min(p.y + p.height, media.y + media.height);
        if (right <= left || bottom <= top) continue;
        // The corners belong to the whole surface, so its size is passed and not the piece's; a
        // piece away from them stays square.
        add_rounded({left, top, right - left, bottom - top}, surface.width, surface.height, radius, out);
    }
    return out;
}

}  // namespace quorvelle::playback
