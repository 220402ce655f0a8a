/*
 * Draws borderless overlay windows straight on the X11 root and works out the rounded shapes they
 * are cut to. A window's pixels live in a pixmap on the server that doubles as its background, so
 * the server repaints it without redraw code here. The usual order is create, then set_shape and
 * show_picture while still hidden, then map. Windows borrow the X11Screen they were created on, so
 * that screen must outlive them. Requests are sent unchecked and flushed at the end of each step;
 * replies are awaited only for the keyboard functions.
 */
#include "overlay.h"

#include <xcb/shape.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

namespace quorvelle::capture {
namespace {

// xcb hands replies over as malloc memory, hence free as the deleter. A failed request gives null,
// which the pointer holds without ever calling free, so callers test it before use.
template <class T>
std::unique_ptr<T, decltype(&std::free)> reply(T* raw) {
    return {raw, &std::free};
}

const xcb_screen_t* screen_of(xcb_connection_t* c, xcb_window_t root) {
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem; xcb_screen_next(&it))
        if (it.data->root == root) return it.data;
    return nullptr;
}

// Left and right ends [left, right) of row `y` of the rounded rectangle: pixel centres
// inside it.
std::pair<int, int> row_span(int y, int width, int height, double radius) {
    // Worked example for a 96-pixel square with radius 24, row 0: the centre is at 0.5, so dy is
    // 23.5 and inset is 24 - sqrt(576 - 552.25), about 19.13. Pixel 19, centred at 19.5, is the
    // first inside, giving [19, 77).
    double cy = y + 0.5;
    // A radius beyond half of either side would make opposite corners overlap, so it is capped
    // there.
    double r = std::min({radius, width / 2.0, height / 2.0});
    double inset = 0;
    double dy = 0;
    if (cy < r) dy = r - cy;
    else if (cy > height - r) dy = cy - (height - r);
    if (dy > 0) inset = r - std::sqrt(std::max(0.0, r * r - dy * dy));
    // A pixel belongs to the row when its centre, left + 0.5, is at or past the inset; the right
    // end mirrors the left.
    int left = static_cast<int>(std::ceil(inset - 0.5));
    int right = width - left;
    return {std::max(left, 0), std::max(right, left)};
}

}  // namespace

// Builds the shape one row at a time, then merges equal neighbouring rows. With a positive ring
// only the band of that thickness inside the edge is kept; otherwise the whole area is filled.
std::vector<ShapeRect> rounded_shape(int width, int height, double radius, int ring) {
    std::vector<ShapeRect> rows;
    auto add = [&](int x, int y, int w) {
        if (w <= 0) return;
        rows.push_back({x, y, w, 1});
    };
    for (int y = 0; y < height; ++y) {
        auto [left, right] = row_span(y, width, height, radius);
        int inner_y = y - ring;
        // The top and bottom ring rows lie outside the hole, so they stay one solid span.
        if (ring <= 0 || inner_y < 0 || inner_y >= height - 2 * ring) {
            add(left, y, right - left);
            continue;
        }
        // The hole is a smaller rounded rectangle inset by ring, with its radius reduced to match,
        // in its own coordinates; adding ring brings it back. For 106 by 56, radius 5 and ring 2,
        // row 2 spans [1, 105) outside and [1, 101) inside, leaving pieces of width 2 at x 1 and
        // 103.
        auto [inner_left, inner_right] =
            row_span(inner_y, width - 2 * ring, height - 2 * ring, std::max(radius - ring, 0.0));
        add(left, y, inner_left + ring - left);
        add(inner_right + ring, y, right - inner_right - ring);
    }
    // Rows whose spans repeat the row above grow that band instead of adding rectangles.
    std::vector<ShapeRect> merged;
    // Everything in merged from band_start on is the band still open for growth: one rectangle for
    // a solid row, two for a row with a hole.
    std::size_t band_start = 0;
    for (std::size_t i = 0; i < rows.size();) {
        std::size_t j = i;
        while (j < rows.size() && rows[j].y == rows[i].y) ++j;
        // A row joins only if it has as many pieces as the band and starts exactly where the band
        // ends; a skipped empty row therefore breaks the band.
        bool same = band_start < merged.size() && merged.size() - band_start == j - i &&
                    merged[band_start].y + merged[band_start].height == rows[i].y;
        for (std::size_t k = 0; same && k < j - i; ++k)
            same = merged[band_start + k].x == rows[i + k].x && merged[band_start + k].width == rows[i + k].width;
        if (same) {
            for (std::size_t k = 0; k < j - i; ++k) merged[band_start + k].height++;
        } else {
            band_start = merged.size();
            merged.insert(merged.end(), rows.begin() + i, rows.begin() + j);
        }
        i = j;
    }
    return merged;
}

// Gives the share of a pixel, from 0 to 1, that a smooth-edged rounded rectangle covers, estimated
// from the distance between pixel centre and edge. In a 10 by 10 shape of radius 4, pixel (1, 0)
// is 4.30 from the corner's centre, so it gets 4 - 4.30 + 0.5, about 0.2.
double rounded_coverage(double x, double y, double width, double height, double radius) {
    double r = std::min({radius, width / 2.0, height / 2.0});
    double cx = x + 0.5, cy = y + 0.5;
    if (cx < 0 || cy < 0 || cx > width || cy > height) return 0;
    // nx and ny measure how far the centre reaches into a corner's square on each axis. Only when
    // both are positive does the arc decide.
    double nx = cx < r ? r - cx : cx > width - r ? cx - (width - r) : 0;
    double ny = cy < r ? r - cy : cy > height - r ? cy - (height - r) : 0;
    if (nx <= 0 || ny <= 0) {
        // Along a straight edge: the part of the pixel inside.
        double edge = std::min({cx, cy, width - cx, height - cy}) + 0.5;
        return std::clamp(edge, 0.0, 1.0);
    }
    double distance = std::sqrt(nx * nx + ny * ny);
    return std::clamp(r - distance + 0.5, 0.0, 1.0);
}

// Returns a hidden window with its pixmap and graphics context. The early failure leaves nothing
// to undo; the late one lets w's destructor queue the releases.
Result<OverlayWindow> OverlayWindow::create(X11Screen& screen, const Rect& frame, Options options) {
    xcb_connection_t* c = screen.connection();
    const xcb_screen_t* s = screen_of(c, screen.root());
    if (!s) return fail(display_lost_sentence);
    OverlayWindow w;
    w.screen_ = &screen;
    // X refuses windows and pixmaps with a zero side, so each side is at least 1 after rounding.
    w.width_ = std::max(1, static_cast<int>(std::lround(frame.width)));
    w.height_ = std::max(1, static_cast<int>(std::lround(frame.height)));
    // The pixmap must have the window's depth to serve as its background, and the window takes its
    // depth from the root.
    w.depth_ = s->root_depth;
    w.window_ = xcb_generate_id(c);
    std::uint32_t events = 0;
    if (options.pointer_events)
        events |= XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION;
    if (options.key_events) events |= XCB_EVENT_MASK_KEY_PRESS;
    xcb_cursor_t cursor = XCB_NONE;
    if (options.crosshair) {
        xcb_font_t font = xcb_generate_id(c);
        xcb_open_font(c, font, 6, "cursor");
        cursor = xcb_generate_id(c);
        // Glyph 34 of the cursor font is the crosshair; 35 its mask.
        xcb_create_glyph_cursor(c, cursor, font, font, 34, 35, 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF);
        // The server keeps the glyphs for the cursor after the font is closed, and likewise keeps
        // the cursor for the window after it is freed below.
        xcb_close_font(c, font);
    }
    // Value order follows the mask bits: back pixel, border pixel, override-redirect,
    // event mask, cursor.
    const std::uint32_t values[] = {options.background, 0, 1, events, cursor};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w.window_, screen.root(), static_cast<std::int16_t>(std::lround(frame.x)),
                      static_cast<std::int16_t>(std::lround(frame.y)), static_cast<std::uint16_t>(w.width_),
                      static_cast<std::uint16_t>(w.height_), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK |
                          (cursor ? XCB_CW_CURSOR : 0),
                      values);
    if (cursor) xcb_free_cursor(c, cursor);
    // WM_CLASS holds two strings, instance and class, each ended by a NUL; sizeof counts the
    // literal's own final NUL as the second one.
    static const char klass[] = "app.quorvelle.capture\0app.quorvelle.capture";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w.window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof klass,
                        klass);
    w.pixmap_ = xcb_generate_id(c);
    xcb_create_pixmap(c, w.depth_, w.pixmap_, w.window_, static_cast<std::uint16_t>(w.width_),
                      static_cast<std::uint16_t>(w.height_));
    w.gc_ = xcb_generate_id(c);
    xcb_create_gc(c, w.gc_, w.pixmap_, 0, nullptr);
    xcb_flush(c);
    if (screen.connection_lost()) return fail(display_lost_sentence);
    return w;
}

// Assignment releases the target first, so the new object's fields must already be in their empty
// state.
OverlayWindow::OverlayWindow(OverlayWindow&& other) noexcept { *this = std::move(other); }

OverlayWindow& OverlayWindow::operator=(OverlayWindow&& other) noexcept {
    if (this != &other) {
        release();
        // Clearing the source's handles leaves a single owner, so its destructor frees nothing. A
        // moved-from window has no screen, and drawing or mapping calls on it would dereference
        // null.
        screen_ = std::exchange(other.screen_, nullptr);
        window_ = std::exchange(other.window_, 0);
        pixmap_ = std::exchange(other.pixmap_, 0);
        gc_ = std::exchange(other.gc_, 0);
        width_ = other.width_;
        height_ = other.height_;
        depth_ = other.depth_;
    }
    return *this;
}

OverlayWindow::~OverlayWindow() { release(); }

void OverlayWindow::release() {
    // An empty, moved-from or already released window stops here, which makes repeated calls
    // harmless.
    if (!screen_ || !window_) return;
    xcb_connection_t* c = screen_->connection();
    xcb_destroy_window(c, window_);
    if (gc_) xcb_free_gc(c, gc_);
    if (pixmap_) xcb_free_pixmap(c, pixmap_);
    xcb_flush(c);
    window_ = 0;
    screen_ = nullptr;
}

// Updates one region from a picture of the whole window. The region is clipped to the window, and
// a picture of any other size is silently ignored.
void OverlayWindow::show_picture(const BgraImage& picture, const ShapeRect& region) {
    xcb_connection_t* c = screen_->connection();
    const int x0 = std::clamp(region.x, 0, width_), y0 = std::clamp(region.y, 0, height_);
    const int x1 = std::clamp(region.x + region.width, 0, width_), y1 = std::clamp(region.y + region.height, 0, height_);
    if (x1 <= x0 || y1 <= y0 || picture.width != width_ || picture.height != height_) return;
    const int row_bytes = (x1 - x0) * 4;
    // One PutImage request may carry at most the server's request length; send bands.
    const std::size_t max_bytes = std::size_t(xcb_get_maximum_request_length(c)) * 4 - 64;
    // The length limit counts 4-byte units, and 64 bytes are kept back for the request header.
    // With a limit of 65535 units, 262076 bytes remain, so rows 3840 pixels wide go out 17 at a
    // time.
    const int band_rows = std::max<int>(1, static_cast<int>(max_bytes / std::size_t(row_bytes)));
    std::vector<std::uint8_t> band;
    for (int y = y0; y < y1; y += band_rows) {
        int rows = std::min(band_rows, y1 - y);
        band.resize(std::size_t(rows) * row_bytes);
        // Rows are packed tightly because the region may be narrower than the picture's stride.
        for (int r = 0; r < rows; ++r)
            std::memcpy(band.data() + std::size_t(r) * row_bytes,
                        picture.pixels.data() + std::size_t(y + r) * picture.stride + std::size_t(x0) * 4, row_bytes);
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap_, gc_, static_cast<std::uint16_t>(x1 - x0),
                      static_cast<std::uint16_t>(rows), static_cast<std::int16_t>(x0), static_cast<std::int16_t>(y),
                      0, depth_, static_cast<std::uint32_t>(band.size()), band.data());
    }
    // Setting the background again makes the server take the pixmap's new content.
    xcb_change_window_attributes(c, window_, XCB_CW_BACK_PIXMAP, &pixmap_);
    // Clearing paints the region from the background pixmap, which is what brings the new pixels
    // on screen.
    xcb_clear_area(c, 0, window_, static_cast<std::int16_t>(x0), static_cast<std::int16_t>(y0),
                   static_cast<std::uint16_t>(x1 - x0), static_cast<std::uint16_t>(y1 - y0));
    xcb_flush(c);
}

// Cuts the window to these rectangles; an empty list leaves nothing visible. Without the SHAPE
// extension it stays a full rectangle.
void OverlayWindow::set_shape(const std::vector<ShapeRect>& rects) {
    xcb_connection_t* c = screen_->connection();
    auto shape = xcb_get_extension_data(c, &xcb_shape_id);
    if (!shape || !shape->present) return;
    std::vector<xcb_rectangle_t> list;
    list.reserve(rects.size());
    for (const auto& r : rects)
        list.push_back({static_cast<std::int16_t>(r.x), static_cast<std::int16_t>(r.y),
                        static_cast<std::uint16_t>(r.width), static_cast<std::uint16_t>(r.height)});
    xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED, window_, 0, 0,
                         static_cast<std::uint32_t>(list.size()), list.data());
    xcb_flush(c);
}

void OverlayWindow::ignore_input() {
    xcb_connection_t* c = screen_->connection();
    auto shape = xcb_get_extension_data(c, &xcb_shape_id);
    if (!shape || !shape->present) return;
    // An empty input region makes pointer events fall through to the window below, while the
    // visible shape is untouched.
    xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, window_, 0, 0, 0,
                         nullptr);
    xcb_flush(c);
}

void OverlayWindow::set_name(const std::string& name) {
    xcb_connection_t* c = screen_->connection();
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(name.size()), name.data());
    xcb_flush(c);
}

void OverlayWindow::map() {
    xcb_map_window(screen_->connection(), window_);
    xcb_flush(screen_->connection());
}

// The window keeps its pixmap and shape while hidden, so map can show it again as it was.
void OverlayWindow::unmap() {
    xcb_unmap_window(screen_->connection(), window_);
    xcb_flush(screen_->connection());
}

// Finds the lowest keycode with Escape (keysym 0xff1b) in any of its columns, or none if the
// layout lacks it or the request fails.
std::optional<xcb_keycode_t> escape_keycode(X11Screen& screen) {
    xcb_connection_t* c = screen.connection();
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int first = setup->min_keycode, count = setup->max_keycode - setup->min_keycode + 1;
    auto map = reply(xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr));
    if (!map) return std::nullopt;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    const int per = map->keysyms_per_keycode;
    // The table holds per symbols for each keycode in turn, beginning at first. With first 8 and
    // per 7, entries 7 to 13 belong to keycode 9.
    for (int k = 0; k < count; ++k)
        for (int i = 0; i < per; ++i)
            if (syms[k * per + i] == 0xff1b) return static_cast<xcb_keycode_t>(first + k);
    return std::nullopt;
}

// Blocks while retrying, since another client may hold the keyboard or the window may not be
// viewable yet. It tries at least once, even with zero seconds.
bool grab_keyboard(X11Screen& screen, xcb_window_t window, double seconds) {
    xcb_connection_t* c = screen.connection();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        auto grabbed = reply(xcb_grab_keyboard_reply(
            c, xcb_grab_keyboard(c, 0, window, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr));
        if (grabbed && grabbed->status == XCB_GRAB_STATUS_SUCCESS) return true;
        // A missing reply means the request itself failed, so waiting longer is pointless.
        if (!grabbed || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace quorvelle::capture
