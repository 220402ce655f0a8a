/*
 * Shows a video picture and a caption in two X11 child windows of a host window, and can round the
 * host's top-level window. apply stores the geometry and present the picture; both let
 * update_mapping_locked decide which windows are mapped, then the draw functions scale and send
 * pixels. X does not blend the windows here, so the caption is mixed with the scaled video in
 * memory and must be drawn after it. Each Surfaces guards its state with mutex_, which callers of
 * the _locked methods already hold, because the Display's event thread calls redraw too.
 */
#include "surfaces.h"

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

namespace quorvelle::playback {
namespace {

// Pictures larger than this (pixels of the picture's or the caption's rectangle) are not
// drawn: a shell that asks for a 30000 × 30000 surface gets nothing rather than gigabytes.
constexpr std::int64_t drawn_pixel_limit = 36LL * 1000 * 1000;

// The process's connection to the X server, opened at first use and kept. Its event
// thread takes the error events of vanished windows off the queue and redraws windows
// the server exposed.
class Display {
public:
    // The outcome of the first call is kept for the life of the process: after a failed connection
    // each later call returns null without another try. A Display that opened is not deleted,
    // since its detached thread goes on using it.
    static Display* shared() {
        static Display* display = [] {
            auto* d = new Display();
            if (!d->open()) {
                delete d;
                return static_cast<Display*>(nullptr);
            }
            return d;
        }();
        return display;
    }

    // These fields are filled in by open before the event thread starts and only read afterwards,
    // so they need no lock.
    xcb_connection_t* c = nullptr;
    xcb_screen_t* screen = nullptr;
    bool shape = false;
    bool drawable = false;  // the root depth's pixels are 32-bit words we can write
    std::size_t max_request_bytes = 0;
    xcb_atom_t net_wm_name = 0, utf8_string = 0, wm_state = 0;

    // The weak pointer keeps watching from prolonging the life of a Surfaces; the event thread has
    // to lock it before use.
    void watch(std::uint32_t window, std::weak_ptr<Surfaces> surfaces) {
        std::lock_guard lock(mutex_);
        watched_[window] = std::move(surfaces);
    }
    void forget(std::uint32_t window) {
        std::lock_guard lock(mutex_);
        watched_.erase(window);
    }

private:
    bool open() {
        int number = 0;
        c = xcb_connect(nullptr, &number);
        if (!c || xcb_connection_has_error(c)) {
            if (c) xcb_disconnect(c);
            c = nullptr;
            return false;
        }
        auto roots = xcb_setup_roots_iterator(xcb_get_setup(c));
        // xcb_connect stored the preferred screen's index in number; step the iterator on to that
        // screen.
        for (int i = 0; i < number && roots.rem; ++i) xcb_screen_next(&roots);
        screen = roots.data;
        if (!screen) return false;
        const auto* ext = xcb_get_extension_data(c, &xcb_shape_id);
        shape = ext && ext->present;
        auto formats = xcb_setup_pixmap_formats_iterator(xcb_get_setup(c));
        // put sends four bytes for each pixel at the root's depth, so the server must store that
        // depth in 32-bit words; otherwise drawable stays false and nothing is drawn.
        for (; formats.rem; xcb_format_next(&formats)) {
            if (formats.data->depth == screen->root_depth && formats.data->bits_per_pixel == 32 &&
                (screen->root_depth == 24 || screen->root_depth == 32))
                drawable = true;
        }
        // The server states its limit in units of four bytes.
        max_request_bytes = static_cast<std::size_t>(xcb_get_maximum_request_length(c)) * 4;
        net_wm_name = atom("_NET_WM_NAME");
        utf8_string = atom("UTF8_STRING");
        wm_state = atom("WM_STATE");
        // Started last, so the thread finds the fields above already set.
        std::thread([this] { events(); }).detach();
        return true;
    }

    xcb_atom_t atom(const char* name) {
        auto reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                           nullptr);
        const xcb_atom_t a = reply ? reply->atom : 0;
        std::free(reply);
        return a;
    }

    void events() {
        while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
            // The top bit only marks events another client sent with SendEvent, so it is masked
            // off. Errors arrive here with type 0 and are simply freed.
            if ((event->response_type & 0x7f) == XCB_EXPOSE) {
                const auto* expose = reinterpret_cast<xcb_expose_event_t*>(event);
                std::shared_ptr<Surfaces> surfaces;
                // One exposure can come as several events; count is how many still follow. The
                // redraw covers the whole window, so the last one is enough.
                if (expose->count == 0) {
                    std::lock_guard lock(mutex_);
                    if (auto it = watched_.find(expose->window); it != watched_.end()) surfaces = it->second.lock();
                }
                // Called after mutex_ is released: redraw takes the Surfaces' own mutex, while
                // remove holds that one when it calls forget, which takes this one. Nesting them
                // the other way round here could deadlock. If this is the last reference, the
                // Surfaces is destroyed on this thread.
                if (surfaces) surfaces->redraw();
            }
            std::free(event);
        }
        // The connection broke (the server went away): nothing more will arrive.
    }

    std::mutex mutex_;
    std::map<std::uint32_t, std::weak_ptr<Surfaces>> watched_;
};

// Waits until the server has carried out every request sent so far, so that what a call
// did to the windows is in place when it returns to the host.
void sync(Display& d) { std::free(xcb_get_input_focus_reply(d.c, xcb_get_input_focus(d.c), nullptr)); }

xcb_window_t make_window(Display& d, std::uint32_t parent, const std::string& name) {
    const xcb_window_t id = xcb_generate_id(d.c);
    // No background: the server never paints over a picture on its own; the event thread
    // draws exposed windows again.
    const std::uint32_t values[] = {XCB_BACK_PIXMAP_NONE, 0, XCB_EVENT_MASK_EXPOSURE, d.screen->default_colormap};
    // The window starts unmapped and 1 × 1, as X refuses a size of 0; place sizes it later. The
    // values must stand in the order of their mask bits. Border pixel and colormap are given
    // explicitly because the defaults copied from a parent of another depth or visual would make
    // the request fail.
    xcb_create_window(d.c, d.screen->root_depth, id, parent, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      d.screen->root_visual,
                      XCB_CW_BACK_PIXMAP | XCB_CW_BORDER_PIXEL | XCB_CW_EVENT_MASK | XCB_CW_COLORMAP, values);
    xcb_change_property(d.c, XCB_PROP_MODE_REPLACE, id, d.net_wm_name, d.utf8_string, 8,
                        static_cast<std::uint32_t>(name.size()), name.data());
    xcb_change_property(d.c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(name.size()), name.data());
    if (d.shape) {
        // Clicks and scrolls go to the shell's windows beneath.
        xcb_shape_rectangles(d.c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, id, 0, 0, 0,
                             nullptr);
    }
    return id;
}

// Replaces the window's visible region; an empty list leaves nothing of it to see. Rectangles that
// come from to_pixels fit the 16-bit fields, since edges within ±30000 give widths of at most
// 60000. Without the SHAPE extension the window stays a full rectangle.
void set_shape(Display& d, xcb_window_t window, const std::vector<PixelRect>& rects) {
    if (!d.shape) return;
    std::vector<xcb_rectangle_t> list;
    list.reserve(rects.size());
    for (const PixelRect& r : rects) {
        list.push_back({static_cast<std::int16_t>(r.x), static_cast<std::int16_t>(r.y),
                        static_cast<std::uint16_t>(r.width), static_cast<std::uint16_t>(r.height)});
    }
    xcb_shape_rectangles(d.c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED, window, 0, 0,
                         static_cast<std::uint32_t>(list.size()), list.data());
}

void place(Display& d, xcb_window_t window, const PixelRect& r) {
    // X rejects a width or height of 0, so an empty rectangle becomes 1 pixel here and has to be
    // hidden by unmapping or by an empty shape.
    const std::uint32_t values[] = {static_cast<std::uint32_t>(r.x), static_cast<std::uint32_t>(r.y),
                                    static_cast<std::uint32_t>(std::max(r.width, 1)),
                                    static_cast<std::uint32_t>(std::max(r.height, 1))};
    xcb_configure_window(d.c, window,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                         values);
}

// Writes 32-bit pixels in strips small enough for one request each.
void put(Display& d, xcb_window_t window, xcb_gcontext_t gc, const Image& image, int x, int y) {
    if (!d.drawable || image.width <= 0 || image.height <= 0) return;
    const std::size_t row = static_cast<std::size_t>(image.width) * 4;
    // 64 bytes are kept back for the request's header. With a limit of 262140 bytes and a picture
    // 1920 wide, a row is 7680 bytes and 34 rows fit, so 1080 rows go out in 32 requests, the last
    // with 26.
    const int rows = static_cast<int>(std::max<std::size_t>((d.max_request_bytes - 64) / row, 1));
    for (int top = 0; top < image.height; top += rows) {
        const int count = std::min(rows, image.height - top);
        xcb_put_image(d.c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc, static_cast<std::uint16_t>(image.width),
                      static_cast<std::uint16_t>(count), static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y + top), 0, d.screen->root_depth,
                      static_cast<std::uint32_t>(row * count), image.row(top));
    }
}

bool scale_into(SwsContext*& scaler, ScaleTarget& target, const Image& from, Image& to, int width, int height,
                AVPixelFormat format, AVPixelFormat from_format = AV_PIX_FMT_RGBA) {
    // The cached context is reused while sizes and formats stay the same and otherwise freed and
    // replaced, so the result must go back into the caller's pointer.
    scaler = sws_getCachedContext(scaler, from.width, from.height, from_format, width, height, format,
                                  SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!scaler) return false;
    if (to.width != width || to.height != height) to = Image(width, height);
    return target.scale_packed(scaler, from.rgba.data(), from.width, from.height, from_format, format, to);
}

bool drawable_size(const PixelRect& r) {
    // The product is taken in 64 bits because two sides of 60000 would overflow an int. 6000 ×
    // 6000 is exactly the limit and still drawn.
    return r.width > 0 && r.height > 0 && static_cast<std::int64_t>(r.width) * r.height <= drawn_pixel_limit;
}

}  // namespace

std::shared_ptr<Surfaces> Surfaces::create(std::uint32_t host) {
    std::shared_ptr<Surfaces> s(new Surfaces());
    s->host_ = host;
    Display* d = Display::shared();
    // Without a server or a host the object is returned with no windows made; the methods that
    // draw or place check for that and do nothing, so callers need no special case.
    if (!d || host == 0) return s;
    s->video_ = make_window(*d, host, "Video preview");
    s->caption_ = make_window(*d, host, "Captions");  // made later, so it stacks above
    s->video_gc_ = xcb_generate_id(d->c);
    xcb_create_gc(d->c, s->video_gc_, s->video_, 0, nullptr);
    s->caption_gc_ = xcb_generate_id(d->c);
    xcb_create_gc(d->c, s->caption_gc_, s->caption_, 0, nullptr);
    // Nothing may show until the first picture and the first geometry.
    set_shape(*d, s->video_, {});
    set_shape(*d, s->caption_, {});
    // The event thread may call redraw from here on; with no picture and nothing mapped yet, the
    // draw functions return at once.
    d->watch(s->video_, s);
    d->watch(s->caption_, s);
    sync(*d);
    return s;
}

Surfaces::~Surfaces() {
    // Does nothing when the host has already called remove; the scalers are freed only once the
    // windows are gone.
    remove();
    sws_freeContext(video_scaler_);
    sws_freeContext(caption_scaler_);
}

void Surfaces::remove() {
    std::lock_guard lock(mutex_);
    if (removed_) return;
    // Set even when there are no windows, so a second call ends early and a later apply, present
    // or redraw touches nothing.
    removed_ = true;
    Display* d = Display::shared();
    if (!d || !video_) return;
    // Forgotten before they are destroyed, so the event thread finds no entry for them. A redraw
    // already under way waits for mutex_ and then sees removed_.
    d->forget(video_);
    d->forget(caption_);
    xcb_free_gc(d->c, video_gc_);
    xcb_free_gc(d->c, caption_gc_);
    xcb_destroy_window(d->c, caption_);
    xcb_destroy_window(d->c, video_);
    sync(*d);
}

void Surfaces::apply(const GeometryRequest& geometry, std::shared_ptr<const Image> caption) {
    std::lock_guard lock(mutex_);
    Display* d = Display::shared();
    if (removed_ || !d || !video_) return;
    // Both tests compare with the previous geometry, so they must run before geometry_ is
    // replaced. They compare whole pixels: a shift that rounds to the same pixels causes no new
    // scaling. The caption picture is compared by pointer, so a new object with equal content
    // counts as changed.
    const bool resized = !have_geometry_ || to_pixels(geometry.media) != to_pixels(geometry_.media) ||
                         to_pixels(geometry.frame) != to_pixels(geometry_.frame);
    const bool recaption = caption != caption_picture_ || !geometry.caption || !geometry_.caption ||
                           to_pixels(geometry.caption->frame) != to_pixels(geometry_.caption->frame) || resized;
    geometry_ = geometry;
    have_geometry_ = true;
    caption_picture_ = std::move(caption);

    place(*d, video_, to_pixels(geometry_.frame));
    // Done on each call, since occlusions or the radius may change while the sizes do not. Parts
    // of the window this uncovers come back as expose events and are redrawn by the event thread.
    set_shape(*d, video_, video_shape(geometry_));
    // Comes before the mapping step, which reads the width of caption_scaled_ to decide whether
    // there is a caption to show.
    if (recaption) scale_caption_locked();
    update_mapping_locked();
    if (resized) {
        scaled_ok_ = false;
        draw_video_locked();
    }
    if (recaption || resized) draw_caption_locked();
    xcb_flush(d->c);
}

void Surfaces::scale_caption_locked() {
    Display* d = Display::shared();
    caption_rect_ = geometry_.caption ? to_pixels(geometry_.caption->frame) : PixelRect{};
    place(*d, caption_, caption_rect_);
    // Cleared first, so the early return below leaves no earlier caption behind for the mapping
    // step to show.
    caption_scaled_ = Image();
    if (!caption_picture_ || !drawable_size(caption_rect_)) {
        set_shape(*d, caption_, {});
        return;
    }
    if (!scale_into(caption_scaler_, caption_target_, *caption_picture_, caption_scaled_, caption_rect_.width,
                    caption_rect_.height, AV_PIX_FMT_RGBA)) {
        caption_scaled_ = Image();
        set_shape(*d, caption_, {});
        return;
    }
    // Only the caption's own pixels are part of the window.
    std::vector<PixelRect> runs;
    // Each row becomes runs of pixels with alpha above 0: alphas 0, 0, 9, 9, 0, 5 give one run at
    // x 2 of width 2 and one at x 5 of width 1. Half-transparent pixels stay in and are blended
    // when drawn.
    for (int y = 0; y < caption_scaled_.height; ++y) {
        const std::uint8_t* row = caption_scaled_.row(y);
        int x = 0;
        while (x < caption_scaled_.width) {
            while (x < caption_scaled_.width && row[x * 4 + 3] == 0) ++x;
            const int start = x;
            while (x < caption_scaled_.width && row[x * 4 + 3] != 0) ++x;
            if (x > start) runs.push_back({start, y, x - start, 1});
        }
    }
    set_shape(*d, caption_, runs);
}

void Surfaces::set_caption_visible(bool visible) {
    std::lock_guard lock(mutex_);
    if (visible == caption_visible_) return;
    // Remembered before the check for windows, so caption_visible reports the last wish even when
    // nothing can be shown.
    caption_visible_ = visible;
    Display* d = Display::shared();
    if (removed_ || !d || !video_) return;
    update_mapping_locked();
    if (visible) draw_caption_locked();
    xcb_flush(d->c);
}

bool Surfaces::caption_visible() {
    std::lock_guard lock(mutex_);
    return caption_visible_;
}

// Maps or unmaps a window only when its wanted state changes. The flag is set before drawing
// because the draw functions return while it is false, and the window is mapped first because X
// discards what is drawn into an unmapped one.
void Surfaces::update_mapping_locked() {
    Display* d = Display::shared();
    const PixelRect frame = to_pixels(geometry_.frame);
    const bool video = picture_ && have_geometry_ && !geometry_.hidden && frame.width > 0 &&
                       frame.height > 0;
    if (video != video_mapped_) {
        video ? xcb_map_window(d->c, video_) : xcb_unmap_window(d->c, video_);
        video_mapped_ = video;
        if (video) draw_video_locked();
    }
    // The geometry's hidden flag is not looked at here; whoever calls set_caption_visible decides
    // that, and caption_blocked gives the answer.
    const bool caption = caption_visible_ && caption_scaled_.width > 0;
    if (caption != caption_mapped_) {
        caption ? xcb_map_window(d->c, caption_) : xcb_unmap_window(d->c, caption_);
        caption_mapped_ = caption;
        if (caption) draw_caption_locked();
    }
}

std::optional<std::pair<int, int>> Surfaces::shown_size() {
    std::lock_guard lock(mutex_);
    if (!have_geometry_) return std::nullopt;
    // A bgra picture of exactly this size is sent by draw_video_locked without scaling.
    const PixelRect media = to_pixels(geometry_.media);
    if (!drawable_size(media)) return std::nullopt;
    return std::pair{media.width, media.height};
}

void Surfaces::present(std::shared_ptr<const Image> picture, PixelOrder order) {
    std::lock_guard lock(mutex_);
    Display* d = Display::shared();
    // A null picture is ignored and the last one stays on screen.
    if (removed_ || !d || !video_ || !picture) return;
    picture_ = std::move(picture);
    picture_order_ = order;
    scaled_ok_ = false;
    update_mapping_locked();
    draw_video_locked();
    // The caption window holds video pixels mixed into its own, so each new picture makes it
    // stale.
    draw_caption_locked();
    xcb_flush(d->c);
}

void Surfaces::redraw() {
    std::lock_guard lock(mutex_);
    Display* d = Display::shared();
    if (removed_ || !d || !video_) return;
    draw_video_locked();
    draw_caption_locked();
    xcb_flush(d->c);
}

void Surfaces::draw_video_locked() {
    if (!picture_ || !video_mapped_) return;
    const PixelRect media = to_pixels(geometry_.media);
    if (!drawable_size(media) || picture_->width <= 0) return;
    // Scaling waits until the window is mapped and is done once per picture and size; a redraw
    // after an exposure sends the same scaled_ again.
    if (!scaled_ok_) {
        if (picture_order_ == PixelOrder::bgra && picture_->width == media.width && picture_->height == media.height) {
            scaled_ = picture_;  // drawn at the size it is shown at: nothing to do
            scaled_ok_ = true;
        } else {
            // A new image each time, as scaled_ may be the very picture the host handed over,
            // which must not be written to.
            auto scaled = std::make_shared<Image>();
            scaled_ok_ = scale_into(video_scaler_, video_target_, *picture_, *scaled, media.width, media.height,
                                    AV_PIX_FMT_BGR0,
                                    picture_order_ == PixelOrder::bgra ? AV_PIX_FMT_BGRA : AV_PIX_FMT_RGBA);
            scaled_ = std::move(scaled);
        }
        if (!scaled_ok_) return;
    }
    put(*Display::shared(), video_, video_gc_, *scaled_, media.x, media.y);
}

void Surfaces::draw_caption_locked() {
    if (!caption_mapped_ || caption_scaled_.width <= 0) return;
    // The video pixels beneath the caption, in the host's coordinates.
    const PixelRect frame = to_pixels(geometry_.frame), media = to_pixels(geometry_.media);
    const int mx = frame.x + media.x, my = frame.y + media.y;
    // Without a scaled picture that matches the current size, the caption is blended over black.
    const bool video = video_mapped_ && scaled_ok_ && scaled_ && scaled_->width == media.width &&
                       scaled_->height == media.height;
    Image out(caption_scaled_.width, caption_scaled_.height);
    for (int y = 0; y < out.height; ++y) {
        const std::uint8_t* cap = caption_scaled_.row(y);
        std::uint8_t* dst = out.row(y);
        const int hy = caption_rect_.y + y;
        for (int x = 0; x < out.width; ++x) {
            const int hx = caption_rect_.x + x;
            std::uint8_t b = 0, g = 0, r = 0;
            if (video && hx >= mx && hx < mx + media.width && hy >= my && hy < my + media.height) {
                const std::uint8_t* v = scaled_->row(hy - my) + (hx - mx) * 4;
                b = v[0], g = v[1], r = v[2];
            }
            const unsigned a = cap[x * 4 + 3];
            // Mixes by the caption's alpha; adding 127 rounds to the nearest value. Caption 200
            // with alpha 128 over video 100 gives (25600 + 12700 + 127) / 255 = 150. The caption
            // is stored as RGBA and the window takes BGR, hence the swapped indices 2 and 0.
            dst[x * 4 + 0] = static_cast<std::uint8_t>((cap[x * 4 + 2] * a + b * (255 - a) + 127) / 255);
            dst[x * 4 + 1] = static_cast<std::uint8_t>((cap[x * 4 + 1] * a + g * (255 - a) + 127) / 255);
            dst[x * 4 + 2] = static_cast<std::uint8_t>((cap[x * 4 + 0] * a + r * (255 - a) + 127) / 255);
            dst[x * 4 + 3] = 0;
        }
    }
    put(*Display::shared(), caption_, caption_gc_, out, 0, 0);
}

bool round_top_level(std::uint32_t view) {
    Display* d = Display::shared();
    if (!d || view == 0) return false;
    // Walk up to the root. The application's own top-level window is the highest one
    // that carries WM_STATE (a window manager's frame sits above it), else the root's child.
    xcb_window_t window = view, top = 0, managed = 0;
    // The bound ends the walk in a very deep tree; top is then still 0 and the call returns false.
    for (int depth = 0; depth < 64; ++depth) {
        auto* tree = xcb_query_tree_reply(d->c, xcb_query_tree(d->c, window), nullptr);
        if (!tree) return false;
        const xcb_window_t parent = tree->parent, root = tree->root;
        std::free(tree);
        // Asks for zero bytes of the property: only its type matters, which is none when the
        // window lacks it. A later match overwrites an earlier one, so the highest window wins.
        auto* state = xcb_get_property_reply(
            d->c, xcb_get_property(d->c, 0, window, d->wm_state, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr);
        if (state && state->type != XCB_NONE) managed = window;
        std::free(state);
        if (window == root) return false;  // the root itself is no application window
        if (parent == root || parent == XCB_NONE) {
            top = window;
            break;
        }
        window = parent;
    }
    if (!top) return false;
    const xcb_window_t target = managed ? managed : top;
    auto* geometry = xcb_get_geometry_reply(d->c, xcb_get_geometry(d->c, target), nullptr);
    if (!geometry) return false;
    const int width = geometry->width, height = geometry->height;
    std::free(geometry);
    if (width <= 0 || height <= 0 || !d->shape) return false;
    // The shape fits the size just read, so a window resized later needs another call. At 800 ×
    // 600 the top row has an inset of 17 and runs from x 17 to 783. True means the request was
    // sent, not that the server has carried it out.
    set_shape(*d, target, rounded_shape(width, height, 22.0));
    xcb_flush(d->c);
    return true;
}

}  // namespace quorvelle::playback
