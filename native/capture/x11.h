#pragma once
// The X11 side of the recorder, over XCB (a dying server must end a recording with an
// error line, never the process as Xlib's default handler would): displays are RandR
// monitors, windows come from the window manager's stacking list, frames are MIT-SHM grabs
// (GetImage when SHM is missing), window targets are read through XComposite so covered
// parts still record, and the pointer is drawn from XFixes.

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "content.h"
#include "image.h"

namespace quorvelle::capture {

inline constexpr const char* display_lost_sentence = "The connection to the X display was lost.";

// The top-level windows of the screen, bottom to top, and which of them belong to the
// desktop application or to the recorder: what a display's picture is composed from when
// those must be left out.
struct Stacking {
    struct Entry {
        xcb_window_t id = 0;
        Rect frame;  // root coordinates, border included
        bool own = false;
    };
    std::vector<Entry> windows;
    bool has_own() const {
        for (const auto& w : windows)
            if (w.own) return true;
        return false;
    }
};

// True for the windows a display take leaves out: the desktop application's (and its
// test builds') and the recorder's own.
bool excluded_from_displays(const std::string& window_class, const std::string& instance);

class X11Screen {
public:
    // None when the display cannot be opened (the recorder is then not authorized).
    static std::unique_ptr<X11Screen> open();
    ~X11Screen();
    X11Screen(const X11Screen&) = delete;
    X11Screen& operator=(const X11Screen&) = delete;

    // Displays primary first, on-screen ordinary and special windows front to back.
    Result<ShareableContent> content();

    // "data:image/png;base64,…" of the window's _NET_WM_ICON at 32 x 32, or empty text
    // when it has none or its PNG exceeds 12000 bytes.
    std::string icon_data_url(std::uint32_t window);

    // A still of the area (root coordinates) or of the window, without the pointer.
    Result<BgraImage> still_of_area(const Rect& area);
    Result<BgraImage> still_of_window(std::uint32_t window);

    struct Pointer {
        double x = 0, y = 0;
        bool left = false, right = false;
        // Once watch_buttons() holds: the left and right button presses (true) and
        // releases (false) that happened after the previous answer and before this one,
        // oldest first, so that a press released again between two answers is not lost.
        std::vector<bool> button_changes;
    };
    Result<Pointer> pointer();

    // Asks the server to report every left and right button press and release to this
    // connection as it happens (XInput 2 raw events on the root window, which come
    // whichever window is under the pointer or holds it grabbed). False when the server
    // cannot: pointer() then tells only the buttons' state at the moment it asks.
    bool watch_buttons();

    // The window's rectangle in root coordinates; none when it is gone.
    std::optional<Rect> window_bounds(std::uint32_t window);

    // The viewable top-level windows, bottom to top; empty when the display cannot say.
    Stacking stacking();

    // Paints over every excluded window inside `area` (the root rectangle that `data`
    // shows) what lies under it: the other windows in stacking order over a black
    // background. Windows are read from their own pixmaps, so from the first call on the
    // top-level windows are redirected (automatically: the screen looks the same) until
    // this connection ends or unredirect_top_levels() is called.
    void exclude_windows(std::uint8_t* data, int stride, int x, int y, int width, int height, const Stacking& stacking);
    void unredirect_top_levels();

    bool connection_lost();

    xcb_connection_t* connection() { return connection_; }
    xcb_window_t root() const { return root_; }
    bool has_shm() const { return has_shm_; }
    bool has_xfixes() const { return has_xfixes_; }

private:
    X11Screen() = default;
    xcb_atom_t atom(const char* name);
    std::optional<std::vector<std::uint32_t>> cardinals(xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                                                        std::uint32_t max_longs = 1 << 20);
    std::optional<std::string> text_property(xcb_window_t window, xcb_atom_t property, xcb_atom_t type);
    Result<BgraImage> get_image(xcb_drawable_t drawable, int x, int y, int width, int height);

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    int root_width_ = 0, root_height_ = 0;
    bool has_shm_ = false, has_randr_ = false, has_xfixes_ = false, has_composite_ = false;
    bool top_levels_redirected_ = false;
    // watch_buttons(): the extension's major opcode, and the button changes read from the
    // connection but not yet told, with the request sequence the server had reached.
    std::uint8_t xinput_opcode_ = 0;
    std::vector<std::pair<std::uint32_t, bool>> button_events_;
    std::mutex atoms_mutex_;
    std::vector<std::pair<std::string, xcb_atom_t>> atoms_;
    friend class FrameGrabber;
};

// One captured picture of a stream, owned until the last holder lets go.
struct Frame {
    const std::uint8_t* data = nullptr;
    int width = 0, height = 0, stride = 0;
    double pts = 0;       // host seconds: when the picture came back from the server
    double duration = 0;  // one frame at the stream's rate
    std::shared_ptr<void> keep;
};

// Grabs frames of one target at one size, pointer drawn in. Not thread-safe: one thread
// grabs.
class FrameGrabber {
public:
    // Makes `buffers` grab buffers at once and touches each with one grab, so the first
    // frames of a take never wait for a buffer to be made or first mapped by the server.
    FrameGrabber(X11Screen& screen, const CaptureTarget& target, int width, int height, int buffers = 0);
    ~FrameGrabber();
    // A frame, or none when the window is not viewable just now (a blank frame) or when
    // every buffer is still held downstream (`starved` is then set); a failure when the
    // connection is gone. The frame's pts is the host time its picture arrived: the
    // screen as it was no later than then.
    Result<std::optional<Frame>> grab(bool* starved = nullptr);

    // The latest top-level windows, for display and area targets: while an excluded one is
    // on the captured area, frames are composed without it. Any thread may call this.
    void set_stacking(std::shared_ptr<const Stacking> stacking);

private:
    struct Segment;
    std::shared_ptr<Segment> free_segment();
    std::shared_ptr<Segment> make_segment();
    void draw_pointer(const xcb_xfixes_get_cursor_image_reply_t* cursor, std::uint8_t* data, int width, int height,
                      int stride, double origin_x, double origin_y);

    X11Screen& screen_;
    CaptureTarget target_;
    int width_, height_;
    bool use_shm_;
    bool redirected_ = false;
    std::mutex pool_mutex_;
    std::vector<std::shared_ptr<Segment>> pool_;
    std::mutex stacking_mutex_;
    std::shared_ptr<const Stacking> stacking_;
};

}  // namespace quorvelle::capture
