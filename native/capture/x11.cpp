/*
 * Reads pictures of an X11 desktop over one XCB connection: X11Screen lists displays and windows,
 * takes stills and follows the pointer, and FrameGrabber turns one target into frames held in
 * reusable buffers. X11Screen::open() notes which extensions the server offers, and later calls
 * pick their path from those flags. FrameGrabber::grab() reads the target into a pooled segment,
 * paints excluded windows over with what lies behind them, draws the pointer and stamps the time;
 * the window order it needs arrives through set_stacking(). The screen must outlive its grabbers
 * and the frames they hand out, because letting go of a shared segment still uses the connection.
 */
#include "x11.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "clock.h"
#include "command_line.h"
#include "common/utf8.h"

namespace quorvelle::capture {
namespace {

// XCB hands out replies as malloc'ed memory the caller owns, so the deleter has to be free() and
// not delete.
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// A null reply (the request failed or the connection broke) gives an empty Reply, so callers test
// it like a pointer before reading a field.
template <class T>
Reply<T> reply(T* raw) {
    return Reply<T>(raw, &std::free);
}

// The loop variable is unsigned so that byte 0xE9 reaches append as 233, not as a negative number
// where char is signed.
std::string latin1_to_utf8(const std::string& s) {
    std::string out;
    for (unsigned char c : s) utf8::append(out, c);  // Latin-1 bytes are U+0000..U+00FF
    return out;
}

// Alpha-blends premultiplied ARGB `src` pixels onto BGRA `dst`.
inline void blend(std::uint8_t* dst, std::uint32_t src) {
    unsigned a = src >> 24;
    // A fully transparent pixel leaves dst as it was, its alpha byte included.
    if (a == 0) return;
    unsigned inv = 255 - a;
    unsigned r = (src >> 16) & 0xFF, g = (src >> 8) & 0xFF, b = src & 0xFF;
    // The source is already multiplied by its alpha, so only dst is weighted; adding 127 rounds to
    // nearest. With a = 128, b = 64 and dst = 200: inv = 127, (200 * 127 + 127) / 255 = 100,
    // result 164. The min keeps a colour larger than its alpha from wrapping past 255.
    dst[0] = static_cast<std::uint8_t>(std::min(255u, b + (dst[0] * inv + 127) / 255));
    dst[1] = static_cast<std::uint8_t>(std::min(255u, g + (dst[1] * inv + 127) / 255));
    dst[2] = static_cast<std::uint8_t>(std::min(255u, r + (dst[2] * inv + 127) / 255));
    dst[3] = 255;
}

// What one frame grab holds on the X server: the pointer image asked for ahead (its reply
// is discarded unless the grab collects it) and a named window pixmap. Whichever way the
// grab leaves, both are given back.
class GrabHolds {
public:
    explicit GrabHolds(xcb_connection_t* connection) : connection_(connection) {}
    GrabHolds(const GrabHolds&) = delete;
    GrabHolds& operator=(const GrabHolds&) = delete;
    ~GrabHolds() {
        free_pixmap();
        // A reply that is neither read nor discarded would stay in XCB's memory until the
        // connection closes.
        if (cursor) xcb_discard_reply(connection_, cursor->sequence);
    }

    void free_pixmap() {
        // Zeroing the id as it is freed lets grab() give the pixmap back early and the destructor
        // call this again without a second free.
        if (pixmap) xcb_free_pixmap(connection_, std::exchange(pixmap, 0));
    }
    // The pointer image's request, now the caller's to collect.
    std::optional<xcb_xfixes_get_cursor_image_cookie_t> take_cursor() { return std::exchange(cursor, std::nullopt); }

    // Set while the request is unanswered; take_cursor() empties it, so the destructor no longer
    // discards a reply that the caller collects.
    std::optional<xcb_xfixes_get_cursor_image_cookie_t> cursor;
    xcb_pixmap_t pixmap = 0;

private:
    // Borrowed from the screen, not closed here.
    xcb_connection_t* connection_;
};

}  // namespace

// Connects to the display named by the environment and probes each extension once. Returns null
// when there is no usable connection or the default screen does not exist; a missing extension
// just leaves its flag off.
std::unique_ptr<X11Screen> X11Screen::open() {
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    // XCB reports a failed connection through an error state on a non-null object, and that object
    // still has to be disconnected.
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return nullptr;
    }
    // Once connection_ is set, the destructor closes the connection on every later return.
    std::unique_ptr<X11Screen> screen(new X11Screen());
    screen->connection_ = c;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Screens can only be reached by walking the list. If it ends before screen_number, rem is 0
    // and the check below gives up.
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return nullptr;
    screen->root_ = it.data->root;
    screen->root_width_ = it.data->width_in_pixels;
    screen->root_height_ = it.data->height_in_pixels;

    auto shm = xcb_get_extension_data(c, &xcb_shm_id);
    // The variable's presence is what counts: any value, even an empty one, turns shared memory
    // off and sends grabs through GetImage.
    screen->has_shm_ = shm && shm->present && !std::getenv("QUORVELLE_CAPTURE_NO_SHM");
    auto randr = xcb_get_extension_data(c, &xcb_randr_id);
    if (randr && randr->present) {
        auto v = reply(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
        // The monitor requests used by content() came with RandR 1.5; an older server falls back
        // to one display the size of the root.
        screen->has_randr_ = v && (v->major_version > 1 || v->minor_version >= 5);
    }
    auto xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (xfixes && xfixes->present) {
        // XFixes expects a client to announce its version before it sends other requests, so this
        // query is needed even though version 1 is enough here.
        auto v = reply(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
        screen->has_xfixes_ = v && v->major_version >= 1;
    }
    auto composite = xcb_get_extension_data(c, &xcb_composite_id);
    if (composite && composite->present) {
        auto v = reply(xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
        // Naming a window's pixmap, on which still_of_window(), grab() and exclude_windows() rely,
        // came with Composite 0.2.
        screen->has_composite_ = v && (v->major_version > 0 || v->minor_version >= 2);
    }
    return screen;
}

X11Screen::~X11Screen() {
    if (connection_) xcb_disconnect(connection_);
}

// XCB's error state is permanent: once this returns true, it stays true and further requests on
// the connection yield no replies.
bool X11Screen::connection_lost() { return xcb_connection_has_error(connection_) != 0; }

// Looks the name up in a cache first, so only its first use costs a round trip. The lock is held
// across that round trip, which keeps two threads from adding the same name twice. XCB_ATOM_NONE
// stands for a request that got no reply.
xcb_atom_t X11Screen::atom(const char* name) {
    std::lock_guard lock(atoms_mutex_);
    for (auto& [n, a] : atoms_)
        if (n == name) return a;
    auto r = reply(xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr));
    xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    atoms_.emplace_back(name, a);
    return a;
}

// Reads a property made of 32-bit items, at most max_longs of them; a longer property is cut
// there. Returns nullopt when the window is gone or the property is absent or has another type or
// format, and an empty vector when it exists without items.
std::optional<std::vector<std::uint32_t>> X11Screen::cardinals(xcb_window_t window, xcb_atom_t property,
                                                               xcb_atom_t type, std::uint32_t max_longs) {
    auto r = reply(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, property, type, 0, max_longs), nullptr));
    if (!r || r->format != 32 || r->type != type) return std::nullopt;
    // The length comes in bytes: 12 bytes are 3 items.
    auto n = xcb_get_property_value_length(r.get()) / 4;
    auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
    return std::vector<std::uint32_t>(v, v + n);
}

// Reads at most 16384 four-byte units, which is 64 KiB. The bytes are returned undecoded and may
// contain NULs, so the caller has to know the encoding and split lists itself.
std::optional<std::string> X11Screen::text_property(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    auto r = reply(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, property, type, 0, 16384), nullptr));
    if (!r || r->type == XCB_ATOM_NONE || r->format != 8) return std::nullopt;
    return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
}

// Lists displays with primary monitors first and windows from the topmost down. Windows that
// vanish while the list is built are skipped; only a lost connection makes the whole call fail.
Result<ShareableContent> X11Screen::content() {
    ShareableContent content;
    auto* c = connection_;

    if (has_randr_) {
        auto r = reply(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root_, 1), nullptr));
        if (r) {
            std::vector<DisplayInfo> primary, others;
            for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem;
                 xcb_randr_monitor_info_next(&it)) {
                DisplayInfo d;
                // The id is the atom of the monitor's name, whereas the fallback display below
                // uses the root window's id.
                d.id = it.data->name;
                d.frame = {double(it.data->x), double(it.data->y), double(it.data->width), double(it.data->height)};
                (it.data->primary ? primary : others).push_back(d);
            }
            content.displays = primary;
            content.displays.insert(content.displays.end(), others.begin(), others.end());
        }
    }
    if (content.displays.empty()) content.displays.push_back({root_, {0, 0, double(root_width_), double(root_height_)}});

    std::vector<xcb_window_t> stacking;  // bottom to top
    if (auto list = cardinals(root_, atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW)) {
        stacking.assign(list->begin(), list->end());
    } else {
        // No window manager: the root's mapped children stand in, in stacking order.
        auto tree = reply(xcb_query_tree_reply(c, xcb_query_tree(c, root_), nullptr));
        if (tree) {
            auto* kids = xcb_query_tree_children(tree.get());
            stacking.assign(kids, kids + xcb_query_tree_children_length(tree.get()));
        }
    }
    // On a dead connection each reply is null, which looks just like a desktop without monitors or
    // windows; the check keeps that from being reported as an empty list.
    if (connection_lost()) return fail(display_lost_sentence);

    const xcb_atom_t net_wm_name = atom("_NET_WM_NAME"), utf8 = atom("UTF8_STRING"), pid_atom = atom("_NET_WM_PID"),
                     type_atom = atom("_NET_WM_WINDOW_TYPE"), normal = atom("_NET_WM_WINDOW_TYPE_NORMAL"),
                     dialog = atom("_NET_WM_WINDOW_TYPE_DIALOG"), state_atom = atom("_NET_WM_STATE"),
                     hidden = atom("_NET_WM_STATE_HIDDEN");

    // The list runs bottom to top, so walking it backwards puts the topmost window first.
    for (auto w = stacking.rbegin(); w != stacking.rend(); ++w) {
        xcb_window_t window = *w;
        auto attributes = reply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
        auto geometry = reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
        // A window's own x and y are relative to its parent, often a window manager's frame, so
        // its corner is translated to root coordinates instead.
        auto place = reply(xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root_, 0, 0), nullptr));
        if (!geometry || !place) continue;
        auto states = cardinals(window, state_atom, XCB_ATOM_ATOM, 64);
        // A window manager may keep a minimised window mapped and mark it hidden, so the map state
        // alone is not enough.
        if (states && std::find(states->begin(), states->end(), hidden) != states->end()) continue;

        WindowInfo info;
        info.id = window;
        info.frame = {double(place->dst_x), double(place->dst_y), double(geometry->width), double(geometry->height)};
        auto types = cardinals(window, type_atom, XCB_ATOM_ATOM, 64);
        // Types are listed in order of preference and the first one decides. A window that states
        // no type keeps the default of WindowInfo.
        if (types && !types->empty()) {
            info.ordinary = (*types)[0] == normal || (*types)[0] == dialog;
        }
        // Menus, tooltips and similar popups bypass the window manager with override_redirect, and
        // they do not count as ordinary whatever type they claim.
        info.ordinary = info.ordinary && !attributes->override_redirect;
        if (auto title = text_property(window, net_wm_name, utf8)) {
            info.title = *title;
        } else if (auto legacy = text_property(window, XCB_ATOM_WM_NAME, XCB_ATOM_ANY)) {
            info.title = latin1_to_utf8(*legacy);
        }
        if (auto cls = text_property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)) {
            // "instance\0class\0"
            auto nul = cls->find('\0');
            // For "xterm\0XTerm\0" nul is 5: instance becomes "xterm" and the rest from position 6
            // is "XTerm\0", whose final NUL is cut below. Without any NUL the whole text is the
            // instance and the class stays empty.
            std::string instance = cls->substr(0, nul);
            std::string klass = nul == std::string::npos ? std::string() : cls->substr(nul + 1);
            if (!klass.empty() && klass.back() == '\0') klass.pop_back();
            klass = latin1_to_utf8(klass.substr(0, klass.find('\0')));
            // Without a class there is nothing to identify the application by, so the window is
            // listed without an owner.
            if (!klass.empty()) {
                Application app;
                app.identifier = klass;
                app.instance = latin1_to_utf8(instance);
                app.name = klass;
                if (auto pid = cardinals(window, pid_atom, XCB_ATOM_CARDINAL, 1); pid && !pid->empty())
                    app.pid = static_cast<std::int32_t>((*pid)[0]);
                info.owner = app;
            }
        }
        content.windows.push_back(std::move(info));
    }
    // Checked again, because losing the connection inside the loop would only have made windows
    // drop out of the list.
    if (connection_lost()) return fail(display_lost_sentence);
    return content;
}

// Picks one size from the window's icon property, scales it to 32 by 32 and returns it as a PNG
// data URL. An empty string means no usable icon, whichever step failed.
std::string X11Screen::icon_data_url(std::uint32_t window) {
    auto data = cardinals(window, atom("_NET_WM_ICON"), XCB_ATOM_CARDINAL, 4 << 20);
    if (!data) return {};
    // Several sizes follow each other as width, height, pixels; take the smallest at least
    // 32 pixels wide, else the largest.
    std::size_t best = SIZE_MAX;
    std::uint32_t best_w = 0, best_h = 0;
    // With widths 16, 48 and 32 in that order, 16 is taken first, 48 replaces it because 16 is
    // below 32, and 32 replaces 48 as the smaller one that is still wide enough.
    for (std::size_t i = 0; i + 2 <= data->size();) {
        std::uint32_t w = (*data)[i], h = (*data)[i + 1];
        // The sizes come from another program. The loop condition guarantees i + 2 <= size, so the
        // subtraction cannot wrap, and the 4096 limit keeps the later int arithmetic in range. A
        // bad or cut-off entry ends the scan, since the start of the next one is unknown; the best
        // so far is kept.
        if (w == 0 || h == 0 || w > 4096 || h > 4096 || data->size() - i - 2 < std::size_t(w) * h) break;
        bool better = best == SIZE_MAX || (best_w < 32 ? w > best_w : (w >= 32 && w < best_w));
        if (better) best = i, best_w = w, best_h = h;
        i += 2 + std::size_t(w) * h;
    }
    if (best == SIZE_MAX) return {};
    BgraImage icon;
    icon.width = int(best_w);
    icon.height = int(best_h);
    icon.stride = icon.width * 4;
    icon.pixels.resize(std::size_t(icon.stride) * icon.height);
    for (std::size_t p = 0; p < std::size_t(best_w) * best_h; ++p) {
        // Each item is one pixel as a number, 0xAARRGGBB; taking it apart with shifts gives B, G,
        // R, A bytes whatever the machine's byte order.
        std::uint32_t argb = (*data)[best + 2 + p];
        icon.pixels[p * 4 + 0] = argb & 0xFF;
        icon.pixels[p * 4 + 1] = (argb >> 8) & 0xFF;
        icon.pixels[p * 4 + 2] = (argb >> 16) & 0xFF;
        icon.pixels[p * 4 + 3] = (argb >> 24) & 0xFF;
    }
    auto scaled = scale_image(icon, 32, 32);
    if (!scaled) return {};
    auto png = encode_png(*scaled);
    // Limits the URL's size: 12000 bytes of PNG become 16000 characters of base64.
    if (!png || png->size() > 12000) return {};
    return "data:image/png;base64," + base64(*png);
}

// Copies a rectangle through the connection itself, which works without shared memory. The
// rectangle must lie inside the drawable, otherwise the server answers with an error and this
// fails. The result has tight rows of width * 4 bytes.
Result<BgraImage> X11Screen::get_image(xcb_drawable_t drawable, int x, int y, int width, int height) {
    auto* c = connection_;
    xcb_generic_error_t* error = nullptr;
    auto r = reply(xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, width, height, ~0u), &error));
    std::free(error);
    if (!r) {
        if (connection_lost()) return fail(display_lost_sentence);
        return fail("Could not read the screen.");
    }
    int length = xcb_get_image_data_length(r.get());
    // Four bytes per pixel are assumed from here on. A 100 by 10 image needs 4000 bytes; a 16-bit
    // screen delivers 2000 and is refused.
    if (length < width * height * 4) return fail("The screen's pixel format is not supported.");
    BgraImage image;
    image.width = width;
    image.height = height;
    image.stride = width * 4;
    auto* bytes = xcb_get_image_data(r.get());
    image.pixels.assign(bytes, bytes + std::size_t(image.stride) * height);
    // On a 24-bit screen the fourth byte carries no meaning, so it is set to opaque.
    for (std::size_t p = 3; p < image.pixels.size(); p += 4) image.pixels[p] = 255;
    return image;
}

// Trims the area at the root's right and bottom edges, as the server rejects a read that reaches
// outside. On a root 1920 wide, an area at x = 1900 with width 100 yields 20 columns.
Result<BgraImage> X11Screen::still_of_area(const Rect& area) {
    int x = std::max(0, int(area.x)), y = std::max(0, int(area.y));
    int w = std::min(int(area.width), root_width_ - x), h = std::min(int(area.height), root_height_ - y);
    if (w < 1 || h < 1) return fail("Could not read the screen.");
    return get_image(root_, x, y, w, h);
}

// Prefers the window's off-screen pixmap, which also holds what other windows cover. Without
// Composite, or when that read fails, it reads the window directly, and covered parts are then not
// dependable.
Result<BgraImage> X11Screen::still_of_window(std::uint32_t window) {
    auto* c = connection_;
    auto geometry = reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
    if (!geometry) return fail(connection_lost() ? display_lost_sentence : "The window is no longer available.");
    if (has_composite_) {
        // The redirection has to come before the naming: a window that is not redirected has no
        // pixmap of its own to name.
        xcb_composite_redirect_window(c, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        xcb_pixmap_t pixmap = xcb_generate_id(c);
        xcb_composite_name_window_pixmap(c, window, pixmap);
        auto image = get_image(pixmap, 0, 0, geometry->width, geometry->height);
        xcb_free_pixmap(c, pixmap);
        xcb_composite_unredirect_window(c, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        // Nothing after this point is sure to wait for a reply, so the flush is what makes the
        // server undo the redirection now.
        xcb_flush(c);
        if (image) return image;
    }
    return get_image(window, 0, 0, geometry->width, geometry->height);
}

// Returns the pointer's position and button state, plus the button changes since the previous
// answer when watch_buttons() has succeeded. That way a click that starts and ends between two
// calls is still seen.
Result<X11Screen::Pointer> X11Screen::pointer() {
    // The cookie is kept because its sequence number separates events before this query from those
    // after it.
    auto cookie = xcb_query_pointer(connection_, root_);
    auto r = reply(xcb_query_pointer_reply(connection_, cookie, nullptr));
    if (!r) return fail(display_lost_sentence);
    Pointer p;
    p.x = r->root_x;
    p.y = r->root_y;
    p.left = r->mask & XCB_KEY_BUT_MASK_BUTTON_1;
    p.right = r->mask & XCB_KEY_BUT_MASK_BUTTON_3;
    // Zero until watch_buttons() succeeds; the caller then gets the state without changes.
    if (!xinput_opcode_) return p;
    // The server sends its events in order with the answer, so every change it made before
    // answering has been read by now. An event carries the sequence of the last request the
    // server had handled when it happened: below the query's, the answer's state already
    // holds it; from the query's on, it belongs to the next answer.
    while (xcb_generic_event_t* e = xcb_poll_for_queued_event(connection_)) {
        // The top bit only marks events sent by another client, so it is masked off. The loop
        // empties the queue, and events other than raw button changes are dropped.
        if ((e->response_type & 0x7F) == XCB_GE_GENERIC) {
            auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(e);
            if (ge->extension == xinput_opcode_ &&
                (ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS || ge->event_type == XCB_INPUT_RAW_BUTTON_RELEASE)) {
                // Press and release events share one layout, so this type serves for both.
                auto* raw = reinterpret_cast<xcb_input_raw_button_press_event_t*>(e);
                // Left and right only: the middle button, the wheel and further buttons are
                // not clicks. Raw events carry the device's own numbers, which a left-handed
                // mapping swaps: either way they are 1 and 3.
                if (raw->detail == 1 || raw->detail == 3)
                    button_events_.emplace_back(raw->full_sequence, ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS);
            }
        }
        std::free(e);
    }
    std::size_t told = 0;
    // The signed difference keeps the order right when the 32-bit sequence wraps: an event at
    // 0xFFFFFFFE against a query at 1 gives -3 and counts as earlier. The events are in order, so
    // the first later one ends the loop.
    while (told < button_events_.size() &&
           static_cast<std::int32_t>(button_events_[told].first - cookie.sequence) < 0)
        p.button_changes.push_back(button_events_[told++].second);
    // What remains happened from the query on and is told by the next call.
    button_events_.erase(button_events_.begin(), button_events_.begin() + static_cast<std::ptrdiff_t>(told));
    return p;
}

// Subscribes to raw button events on the root window. On false nothing has changed, and pointer()
// goes on reporting plain state.
bool X11Screen::watch_buttons() {
    auto* c = connection_;
    auto xinput = xcb_get_extension_data(c, &xcb_input_id);
    if (!xinput || !xinput->present) return false;
    // 2.2 and later deliver raw events even while another client holds a grab.
    auto v = reply(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
    if (!v || v->major_version < 2 || (v->major_version == 2 && v->minor_version < 2)) return false;
    // The request expects the mask words directly behind the header, so both sit in one struct,
    // and the 1 in the header says that one word follows.
    struct {
        xcb_input_event_mask_t head;
        std::uint32_t mask;
    } select{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
             XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE};
    auto error = reply(xcb_request_check(c, xcb_input_xi_select_events_checked(c, root_, 1, &select.head)));
    if (error) return false;
    // Set last, because pointer() takes a non-zero opcode as the sign that events are arriving.
    xinput_opcode_ = xinput->major_opcode;
    return true;
}

// Both requests are sent before either reply is read, so they share one round trip. Returns
// nullopt when the window or the connection is gone.
std::optional<Rect> X11Screen::window_bounds(std::uint32_t window) {
    auto* c = connection_;
    auto geometry_cookie = xcb_get_geometry(c, window);
    auto place_cookie = xcb_translate_coordinates(c, window, root_, 0, 0);
    auto geometry = reply(xcb_get_geometry_reply(c, geometry_cookie, nullptr));
    auto place = reply(xcb_translate_coordinates_reply(c, place_cookie, nullptr));
    if (!geometry || !place) return std::nullopt;
    return Rect{double(place->dst_x), double(place->dst_y), double(geometry->width), double(geometry->height)};
}

// A match on either the class or the instance is enough.
bool excluded_from_displays(const std::string& window_class, const std::string& instance) {
    for (const auto& name : {window_class, instance})
        if (is_quorvelle_application(name) || name == "app.quorvelle.capture") return true;
    return false;
}

// Takes a snapshot of the visible top-level windows, bottom to top, and marks those to leave out
// of display pictures. exclude_windows() relies on that order. The result is empty when the server
// does not answer.
Stacking X11Screen::stacking() {
    auto* c = connection_;
    Stacking result;
    auto tree = reply(xcb_query_tree_reply(c, xcb_query_tree(c, root_), nullptr));
    if (!tree) return result;
    auto* kids = xcb_query_tree_children(tree.get());
    std::vector<xcb_window_t> top(kids, kids + xcb_query_tree_children_length(tree.get()));
    // Every request of a round goes out before the first answer is read.
    struct Pending {
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
        xcb_get_property_cookie_t klass;
        xcb_query_tree_cookie_t children;
    };
    std::vector<Pending> pending;
    pending.reserve(top.size());
    for (auto w : top)
        pending.push_back({xcb_get_window_attributes(c, w), xcb_get_geometry(c, w),
                           xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), xcb_query_tree(c, w)});
    // A window that is gone or has no class counts as not excluded.
    auto is_excluded = [](xcb_get_property_reply_t* r) {
        if (!r || r->format != 8) return false;
        std::string cls(static_cast<const char*>(xcb_get_property_value(r)),
                        static_cast<std::size_t>(xcb_get_property_value_length(r)));
        auto nul = cls.find('\0');
        std::string instance = cls.substr(0, nul);
        std::string klass = nul == std::string::npos ? std::string() : cls.substr(nul + 1);
        klass = klass.substr(0, klass.find('\0'));
        return excluded_from_displays(klass, instance);
    };
    // A window manager frames each client: the class sits on a child of the top-level
    // window (openbox puts the client directly inside its frame).
    struct Inner {
        // An index into result.windows, not into the list of top-level ids: skipped windows make
        // the two differ.
        std::size_t top;
        xcb_get_property_cookie_t klass;
    };
    std::vector<Inner> inner;
    for (std::size_t i = 0; i < top.size(); ++i) {
        // All four replies are collected before the window may be skipped, so none is left behind
        // in XCB's memory.
        auto attributes = reply(xcb_get_window_attributes_reply(c, pending[i].attributes, nullptr));
        auto geometry = reply(xcb_get_geometry_reply(c, pending[i].geometry, nullptr));
        auto klass = reply(xcb_get_property_reply(c, pending[i].klass, nullptr));
        auto children = reply(xcb_query_tree_reply(c, pending[i].children, nullptr));
        if (!attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE ||
            attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY)
            continue;
        Stacking::Entry entry;
        entry.id = top[i];
        // X gives the position of the border's outer corner but the size without the border: a
        // window 100 wide with a border of 2 covers 104 pixels. The named pixmap includes the
        // border too, so frame and pixmap line up.
        const double border = geometry->border_width;
        entry.frame = {double(geometry->x), double(geometry->y), geometry->width + 2 * border,
                       geometry->height + 2 * border};
        entry.own = is_excluded(klass.get());
        result.windows.push_back(entry);
        // Children are only asked about when the top-level window did not already match.
        if (!entry.own && children) {
            auto* grand = xcb_query_tree_children(children.get());
            for (int k = 0; k < xcb_query_tree_children_length(children.get()); ++k)
                inner.push_back({result.windows.size() - 1,
                                 xcb_get_property(c, 0, grand[k], XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256)});
        }
    }
    for (auto& in : inner) {
        auto klass = reply(xcb_get_property_reply(c, in.klass, nullptr));
        // One matching child marks the whole top-level window, so its frame and title bar are left
        // out with it.
        if (is_excluded(klass.get())) result.windows[in.top].own = true;
    }
    return result;
}

// Does nothing unless exclude_windows() has redirected. Clearing the flag lets a later call
// redirect again.
void X11Screen::unredirect_top_levels() {
    if (!top_levels_redirected_ || connection_lost()) return;
    xcb_composite_unredirect_subwindows(connection_, root_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    xcb_flush(connection_);
    top_levels_redirected_ = false;
}

// Edits a picture whose first pixel is root position (x, y). Each excluded window's area is filled
// with the desktop background, then the other windows are painted over it from bottom to top, so
// that the upper ones end up on top.
void X11Screen::exclude_windows(std::uint8_t* data, int stride, int x, int y, int width, int height,
                                const Stacking& stacking) {
    auto* c = connection_;
    // Cuts a frame to the picture, staying in root coordinates and rounding outwards to whole
    // pixels; false means nothing of it is visible there.
    auto clip = [&](const Rect& r, int& cx, int& cy, int& cw, int& ch) {
        int left = std::max(x, int(std::floor(r.x))), top = std::max(y, int(std::floor(r.y)));
        int right = std::min(x + width, int(std::ceil(r.x + r.width)));
        int bottom = std::min(y + height, int(std::ceil(r.y + r.height)));
        cx = left, cy = top, cw = right - left, ch = bottom - top;
        return cw > 0 && ch > 0;
    };
    // Behind every window lies the desktop's background picture, which wallpaper setters
    // publish on the root window; without one, black.
    std::optional<xcb_pixmap_t> background;
    for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"}) {
        auto ids = cardinals(root_, atom(name), XCB_ATOM_PIXMAP, 1);
        if (ids && !ids->empty() && (*ids)[0] != 0) {
            background = (*ids)[0];
            break;
        }
    }
    for (const auto& own : stacking.windows) {
        int ox, oy, ow, oh;
        if (!own.own || !clip(own.frame, ox, oy, ow, oh)) continue;
        // Done only once an excluded window is really in the picture, and kept for the following
        // frames instead of being repeated for each.
        if (!top_levels_redirected_ && has_composite_) {
            // Automatic redirection keeps the screen as it is and gives every top-level
            // window a pixmap that holds it whole, also where others cover it.
            xcb_composite_redirect_subwindows(c, root_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
            top_levels_redirected_ = true;
        }
        std::optional<BgraImage> behind;
        if (background) {
            auto part = get_image(*background, ox, oy, ow, oh);
            // If the background cannot be read at this place, for example because its pixmap is
            // smaller than the area, behind stays empty and the area turns black.
            if (part && part->width == ow && part->height == oh) behind = std::move(*part);
        }
        for (int row = 0; row < oh; ++row) {
            // Root coordinates become picture offsets by subtracting the picture's origin: with x
            // = 100 and ox = 130 the row starts 30 pixels, or 120 bytes, in.
            std::uint8_t* line = data + std::size_t(oy - y + row) * stride + std::size_t(ox - x) * 4;
            if (behind) {
                std::memcpy(line, behind->pixels.data() + std::size_t(row) * behind->stride, std::size_t(ow) * 4);
                for (int col = 0; col < ow; ++col) line[col * 4 + 3] = 255;
                continue;
            }
            for (int col = 0; col < ow; ++col) {
                std::uint8_t* p = line + std::size_t(col) * 4;
                p[0] = p[1] = p[2] = 0;
                p[3] = 255;
            }
        }
        // Without Composite the covered windows cannot be read, so only the background fills the
        // gap.
        if (!has_composite_) continue;
        for (const auto& w : stacking.windows) {
            int wx, wy, ww, wh;
            if (w.own || !clip(w.frame, wx, wy, ww, wh)) continue;
            // The part of this window inside the excluded one.
            int left = std::max(wx, ox), top = std::max(wy, oy);
            int right = std::min(wx + ww, ox + ow), bottom = std::min(wy + wh, oy + oh);
            if (right <= left || bottom <= top) continue;
            xcb_pixmap_t pixmap = xcb_generate_id(c);
            xcb_composite_name_window_pixmap(c, w.id, pixmap);
            // The pixmap starts at the window's outer corner, so the offset is counted from there:
            // frame.x = 240 and left = 250 read from column 10.
            int sx = left - int(w.frame.x), sy = top - int(w.frame.y);
            auto part = get_image(pixmap, sx, sy, right - left, bottom - top);
            // Freed before the result is looked at, so a failed read does not leave the pixmap on
            // the server.
            xcb_free_pixmap(c, pixmap);
            if (!part) continue;
            for (int row = 0; row < part->height; ++row)
                std::memcpy(data + std::size_t(top - y + row) * stride + std::size_t(left - x) * 4,
                            part->pixels.data() + std::size_t(row) * part->stride, std::size_t(part->width) * 4);
        }
    }
}

// --- frame grabbing --------------------------------------------------------------------

struct FrameGrabber::Segment {
    xcb_connection_t* connection = nullptr;
    xcb_shm_seg_t id = 0;
    // The mapped shared memory, or null when the picture lives in heap instead.
    std::uint8_t* memory = nullptr;
    std::vector<std::uint8_t> heap;  // GetImage fallback
    // Claimed under the pool's lock but released without it, from wherever a frame's last holder
    // lets go; hence atomic.
    std::atomic<bool> in_use{false};
    ~Segment() {
        if (memory) {
            // The detach is flushed because a request left in XCB's buffer would keep the server
            // attached, and the memory is only released once both sides have let go.
            xcb_shm_detach(connection, id);
            xcb_flush(connection);
            shmdt(memory);
        }
    }
};

// Width and height fix the size of every frame and buffer for the grabber's life. A window target
// stays redirected until the destructor, so each grab only has to name its current pixmap.
FrameGrabber::FrameGrabber(X11Screen& screen, const CaptureTarget& target, int width, int height, int buffers)
    : screen_(screen), target_(target), width_(width), height_(height), use_shm_(screen.has_shm()) {
    if (target_.kind == CaptureTarget::Kind::window && screen_.has_composite_) {
        xcb_composite_redirect_window(screen_.connection_, target_.source_id, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        xcb_flush(screen_.connection_);
        redirected_ = true;
    }
    // A fresh segment costs the server tens of milliseconds on its first use (attaching and
    // faulting in megabytes): pay that here, before the take's first frame is due.
    std::vector<std::shared_ptr<Segment>> made;
    for (int i = 0; i < buffers; ++i) {
        auto s = make_segment();
        if (!s) break;
        made.push_back(s);
    }
    for (auto& s : made) {
        // make_segment() returns segments already claimed, so they are released here for grab() to
        // find.
        s->in_use = false;
        if (!s->memory) continue;
        // The warm-up read must fit both the buffer and the root window, and X refuses a size of
        // zero.
        int w = std::max(1, std::min(width_, screen_.root_width_)), h = std::max(1, std::min(height_, screen_.root_height_));
        auto* c = screen_.connection_;
        std::free(xcb_shm_get_image_reply(
            c, xcb_shm_get_image(c, screen_.root_, 0, 0, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, s->id, 0), nullptr));
    }
}

// Swaps the snapshot under the lock. A grab in progress holds its own reference, so the old one
// stays valid until that frame is done.
void FrameGrabber::set_stacking(std::shared_ptr<const Stacking> stacking) {
    std::lock_guard lock(stacking_mutex_);
    stacking_ = std::move(stacking);
}

// Undoes both kinds of redirection: the one exclude_windows() may have set up on all top-level
// windows and the constructor's on the target.
FrameGrabber::~FrameGrabber() {
    screen_.unredirect_top_levels();
    if (redirected_ && !screen_.connection_lost()) {
        xcb_composite_unredirect_window(screen_.connection_, target_.source_id, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        xcb_flush(screen_.connection_);
    }
}

// Claims an idle segment, or makes one when all are busy. The inner scope gives the lock back
// first, because make_segment() takes the same mutex. Null means the pool is full.
std::shared_ptr<FrameGrabber::Segment> FrameGrabber::free_segment() {
    {
        std::lock_guard lock(pool_mutex_);
        for (auto& s : pool_) {
            bool expected = false;
            if (s->in_use.compare_exchange_strong(expected, true)) return s;
        }
    }
    return make_segment();
}

// Adds one segment, already claimed, to the pool. If shared memory cannot be set up, the segment
// gets a heap buffer of the same size, so callers only see null at the limit.
std::shared_ptr<FrameGrabber::Segment> FrameGrabber::make_segment() {
    // Five frames on the sample queue, six at the encoder, one being grabbed, spares.
    std::lock_guard lock(pool_mutex_);
    if (pool_.size() >= 14) return nullptr;
    auto s = std::make_shared<Segment>();
    s->connection = screen_.connection_;
    // Sized for the full frame even when a grab is smaller: 1920 by 1080 takes 8,294,400 bytes.
    std::size_t size = std::size_t(width_) * height_ * 4;
    if (use_shm_) {
        int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id >= 0) {
            void* memory = shmat(id, nullptr, 0);
            if (memory != reinterpret_cast<void*>(-1)) {
                s->id = xcb_generate_id(screen_.connection_);
                // A checked request, since creating the memory here does not mean the server can
                // attach it; one on another machine cannot.
                auto cookie = xcb_shm_attach_checked(screen_.connection_, s->id, id, 0);
                xcb_generic_error_t* error = xcb_request_check(screen_.connection_, cookie);
                if (!error) {
                    s->memory = static_cast<std::uint8_t*>(memory);
                    // Touched here, so reading a frame never faults its pages in.
                    std::memset(s->memory, 0, size);
                } else {
                    std::free(error);
                    shmdt(memory);
                }
            }
            // Marked for removal at once: the segment lives until both sides detach.
            shmctl(id, IPC_RMID, nullptr);
        }
        // One failure turns shared memory off for later segments; those already attached keep
        // working.
        if (!s->memory) use_shm_ = false;
    }
    if (!s->memory) s->heap.resize(size);
    s->in_use = true;
    pool_.push_back(s);
    return s;
}

void FrameGrabber::draw_pointer(const xcb_xfixes_get_cursor_image_reply_t* r, std::uint8_t* data, int width,
                                int height, int stride, double origin_x, double origin_y) {
    const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(r);
    // The cursor's position is that of its hot spot, so the image starts to its upper left. With
    // the pointer at x = 500, a hot spot of 4 and an origin of 300, the image begins at column
    // 196.
    int left = int(r->x) - int(r->xhot) - int(origin_x), top = int(r->y) - int(r->yhot) - int(origin_y);
    for (int cy = 0; cy < r->height; ++cy) {
        int y = top + cy;
        // Clipped row by row and pixel by pixel, since the pointer may hang over an edge or lie
        // outside the picture.
        if (y < 0 || y >= height) continue;
        for (int cx = 0; cx < r->width; ++cx) {
            int x = left + cx;
            if (x < 0 || x >= width) continue;
            blend(data + std::size_t(y) * stride + std::size_t(x) * 4, pixels[cy * r->width + cx]);
        }
    }
}

// An error means that the display is lost. An empty result means no picture this time: the window
// is gone or unmapped, the area is empty, the read failed, or no buffer was free. Only the last of
// these sets *starved, so the caller can tell a slow consumer from a missing source.
Result<std::optional<Frame>> FrameGrabber::grab(bool* starved) {
    auto* c = screen_.connection_;
    if (starved) *starved = false;
    if (screen_.connection_lost()) return fail(display_lost_sentence);

    xcb_drawable_t drawable = screen_.root_;
    int x = 0, y = 0, w = width_, h = height_;
    double origin_x = 0, origin_y = 0;
    // Declared before the first early return, so each way out gives back the cursor request and
    // the pixmap.
    GrabHolds held(c);
    // The pointer image is asked for first and collected after the grab, so the requests
    // of one frame share their round trips.
    if (screen_.has_xfixes()) held.cursor = xcb_xfixes_get_cursor_image(c);
    if (target_.kind == CaptureTarget::Kind::window) {
        auto attributes_cookie = xcb_get_window_attributes(c, target_.source_id);
        auto geometry_cookie = xcb_get_geometry(c, target_.source_id);
        auto place_cookie = xcb_translate_coordinates(c, target_.source_id, screen_.root_, 0, 0);
        auto attributes = reply(xcb_get_window_attributes_reply(c, attributes_cookie, nullptr));
        auto geometry = reply(xcb_get_geometry_reply(c, geometry_cookie, nullptr));
        auto place = reply(xcb_translate_coordinates_reply(c, place_cookie, nullptr));
        if (!attributes || !geometry || !place) {
            if (screen_.connection_lost()) return fail(display_lost_sentence);
            return std::optional<Frame>();  // the window is gone: blank frames from here on
        }
        if (attributes->map_state != XCB_MAP_STATE_VIEWABLE) return std::optional<Frame>();
        origin_x = place->dst_x;
        origin_y = place->dst_y;
        // A window that has grown beyond the stream is cropped to its upper left part; a smaller
        // one is padded with black further down.
        w = std::min(w, int(geometry->width));
        h = std::min(h, int(geometry->height));
        if (redirected_) {
            // The named pixmap holds the whole window even where others cover it; a new one
            // is named each time because a resize replaces it.
            held.pixmap = xcb_generate_id(c);
            xcb_composite_name_window_pixmap(c, target_.source_id, held.pixmap);
            drawable = held.pixmap;
        } else {
            drawable = target_.source_id;
        }
    } else {
        // A display's frame, or for an area the dragged rectangle itself.
        const Rect& area = target_.bounds;
        x = int(area.x);
        y = int(area.y);
        origin_x = x;
        origin_y = y;
        w = std::min(w, screen_.root_width_ - x);
        h = std::min(h, screen_.root_height_ - y);
    }
    if (w < 1 || h < 1) return std::optional<Frame>();

    // Claimed after the checks above, so those returns have no segment to give back.
    auto segment = free_segment();
    if (!segment) {
        if (starved) *starved = true;
        return std::optional<Frame>();
    }
    Frame frame;
    frame.width = width_;
    frame.height = height_;
    frame.stride = width_ * 4;
    std::uint8_t* target_data = segment->memory ? segment->memory : segment->heap.data();
    bool grabbed = false;
    if (segment->memory) {
        xcb_generic_error_t* error = nullptr;
        auto r = reply(xcb_shm_get_image_reply(
            c, xcb_shm_get_image(c, drawable, x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment->id, 0), &error));
        std::free(error);
        grabbed = r != nullptr;
    }
    // Reached for heap segments and also when the shared read failed. get_image() delivers the
    // same tight rows of w pixels, so the steps below treat both alike.
    if (!grabbed) {
        auto image = screen_.get_image(drawable, x, y, w, h);
        if (image) {
            std::memcpy(target_data, image->pixels.data(), image->pixels.size());
            grabbed = true;
        }
    }
    held.free_pixmap();  // the image is taken; the pixmap is needed no longer
    if (!grabbed) {
        // No frame will carry this segment, so it goes back to the pool here.
        segment->in_use = false;
        if (screen_.connection_lost()) return fail(display_lost_sentence);
        return std::optional<Frame>();  // e.g. the window vanished between the calls
    }
    // The grab came in rows of w pixels; spread them over the full-size frame (a window
    // smaller than the stream) and paint the rest black.
    if (w != width_ || h != height_) {
        // Runs from the last row up because rows move towards higher addresses. With w = 2 and
        // width_ = 4, row 1 moves from byte 8 to byte 16, where row 2 is still waiting if it has
        // not moved yet. A row can also overlap its own new place, hence memmove.
        for (int row = h - 1; row >= 0; --row) {
            std::memmove(target_data + std::size_t(row) * frame.stride, target_data + std::size_t(row) * w * 4,
                         std::size_t(w) * 4);
            std::memset(target_data + std::size_t(row) * frame.stride + std::size_t(w) * 4, 0,
                        std::size_t(width_ - w) * 4);
        }
        std::memset(target_data + std::size_t(h) * frame.stride, 0, std::size_t(height_ - h) * frame.stride);
    }
    // Done after the rows are spread, since exclude_windows() steps by the full frame's stride. A
    // window target is left alone: it shows just the window that was chosen.
    if (target_.kind != CaptureTarget::Kind::window) {
        std::shared_ptr<const Stacking> stacking;
        {
            std::lock_guard lock(stacking_mutex_);
            stacking = stacking_;
        }
        if (stacking && stacking->has_own())
            screen_.exclude_windows(target_data, frame.stride, x, y, w, h, *stacking);
    }
    // Drawn last, so the pointer lies on top of the repainted areas as well.
    if (auto cursor_cookie = held.take_cursor()) {
        auto cursor = reply(xcb_xfixes_get_cursor_image_reply(c, *cursor_cookie, nullptr));
        if (cursor) draw_pointer(cursor.get(), target_data, width_, height_, frame.stride, origin_x, origin_y);
    }
    // Every part of the picture (the screen, what lies below a left-out window, the
    // pointer) came from the server before this: the frame shows nothing newer.
    frame.pts = host_seconds();
    frame.data = target_data;
    // The deleter frees nothing; it marks the segment idle when the last copy of the frame goes.
    // The captured shared_ptr keeps the memory alive even if the grabber is destroyed first.
    frame.keep = std::shared_ptr<void>(segment.get(), [segment](void*) { segment->in_use = false; });
    return std::optional<Frame>(std::move(frame));
}

}  // namespace quorvelle::capture
