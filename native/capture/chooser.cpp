/*
 * Lets the user pick a target on top of still pictures of the monitors. run_chooser photographs
 * each display that shows a target, make_backdrop keeps that picture both clear and darkened, and
 * paint_panel composes the two with the label and button for the current SelectionState. The event
 * loop feeds pointer events into that one shared state, and repaint then sends each panel the area
 * that changed. The snapshots must come before any panel maps, and a panel is painted before it
 * maps. DesktopSelector::select runs this on its own X connection and turns every outcome but a
 * selection into a failure.
 */
#include "chooser.h"

#include <poll.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "command_line.h"
#include "overlay.h"

namespace quorvelle::capture {
namespace {

// Panel furniture colours: a near-black pill, white text and border, a light button.
constexpr std::uint32_t pill_rgb = 0x1a1a1a;  // calibrated white 0.1
constexpr double pill_alpha = 0.96;
constexpr double dim_keep = 1.0 - 0.38;  // black at alpha 0.38 over the screen
constexpr double border_alpha = 0.9;
constexpr std::uint32_t button_rgb = 0xf2f2f2;
constexpr std::uint32_t button_edge_rgb = 0xb4b4b4;
constexpr std::uint32_t button_text_rgb = 0x1a1a1a;

// Mixes `rgb` over one pixel stored as blue, green, red; the fourth byte is left alone. `alpha`
// must lie in 0..1 so that the sums fit a byte: white at 0.9 over a channel of 104 gives 229.5 +
// 10.4, stored as 240.
inline void blend(std::uint8_t* p, std::uint32_t rgb, double alpha) {
    const double keep = 1.0 - alpha;
    p[0] = static_cast<std::uint8_t>(std::lround((rgb & 0xFF) * alpha + p[0] * keep));
    p[1] = static_cast<std::uint8_t>(std::lround(((rgb >> 8) & 0xFF) * alpha + p[1] * keep));
    p[2] = static_cast<std::uint8_t>(std::lround(((rgb >> 16) & 0xFF) * alpha + p[2] * keep));
}

// Integer pixel bounds of `r` inside an image `width` x `height`.
struct Span {
    // x1 and y1 are exclusive, so an empty span has x0 == x1 or y0 == y1.
    int x0, y0, x1, y1;
};
Span pixels_of(const Rect& r, int width, int height) {
    return {std::clamp(static_cast<int>(std::lround(r.x)), 0, width),
            std::clamp(static_cast<int>(std::lround(r.y)), 0, height),
            std::clamp(static_cast<int>(std::lround(r.x + r.width)), 0, width),
            std::clamp(static_cast<int>(std::lround(r.y + r.height)), 0, height)};
}

void fill_rounded(BgraImage& out, const Rect& r, double radius, std::uint32_t rgb, double alpha) {
    Span s = pixels_of(r, out.width, out.height);
    for (int y = s.y0; y < s.y1; ++y) {
        std::uint8_t* line = out.pixels.data() + std::size_t(y) * out.stride;
        for (int x = s.x0; x < s.x1; ++x) {
            // Measured from the unrounded rectangle; partial coverage lowers the alpha, which
            // smooths the rounded corners.
            double coverage = rounded_coverage(x - r.x, y - r.y, r.width, r.height, radius);
            if (coverage > 0) blend(line + std::size_t(x) * 4, rgb, alpha * coverage);
        }
    }
}

// Draws `text` centred vertically in `box` (left-aligned, or centred horizontally when
// `centre` is set), clipped to the box.
void draw_text(BgraImage& out, const TextFace* face, const Rect& box, const std::string& text, std::uint32_t rgb,
               bool centre) {
    if (!face) return;
    double line = face->ascent() + face->descent();
    // Centres the ascent-plus-descent line, then steps down to the baseline: ascent 13 and descent
    // 3 in a box 30 high leave 7 above, so the baseline lies 20 below the box's top.
    double baseline = box.y + (box.height - line) / 2 + face->ascent();
    double x = box.x;
    if (centre) x += (box.width - face->measure(text)) / 2;
    face->draw(out, x, baseline, text, rgb, box);
}

// Smallest rectangle round all of `rects`: {0, 0, 10, 10} and {20, 5, 10, 10} give {0, 0, 30, 15}.
// The extreme start values lose to the first rectangle; with none they would yield a negative
// size, hence the separate empty result.
Rect bounding(const std::vector<Rect>& rects) {
    double x0 = 1e18, y0 = 1e18, x1 = -1e18, y1 = -1e18;
    for (const auto& r : rects) {
        x0 = std::min(x0, r.x);
        y0 = std::min(y0, r.y);
        x1 = std::max(x1, r.x + r.width);
        y1 = std::max(y1, r.y + r.height);
    }
    if (rects.empty()) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

// One monitor's window with the pictures it is painted from; `picture` and `drawn` stay empty
// until the first repaint.
struct Panel {
    OverlayWindow window;
    PanelBackdrop backdrop;
    BgraImage picture;
    std::vector<Rect> drawn;  // what the last paint put over the backdrop
};

// Recomposes the whole picture but sends only the box round what this paint and the previous one
// drew. The previous places must be included, or a highlight that moved would leave its old hole
// on the screen. `everything` is for the first showing, when the window has received no picture
// yet.
void repaint(Panel& panel, const SelectionState& state, const ChooserFaces& faces, bool everything) {
    auto drawn = paint_panel(panel.picture, panel.backdrop, state, faces);
    std::vector<Rect> changed = drawn;
    changed.insert(changed.end(), panel.drawn.begin(), panel.drawn.end());
    panel.drawn = std::move(drawn);
    Rect region = everything ? Rect{0, 0, double(panel.picture.width), double(panel.picture.height)} : bounding(changed);
    Span s = pixels_of(region, panel.picture.width, panel.picture.height);
    // Antialiased edges reach half a pixel past a rectangle; take one more on every side.
    ShapeRect area{std::max(0, s.x0 - 1), std::max(0, s.y0 - 1), s.x1 - s.x0 + 2, s.y1 - s.y0 + 2};
    panel.window.show_picture(panel.picture, area);
}

}  // namespace

ChooserFaces ChooserFaces::load() {
    ChooserFaces faces;
    // A font that does not open leaves its pointer null; paint_panel then takes the label width as
    // 0 and draw_text draws nothing.
    if (auto face = TextFace::open("sans-serif:weight=medium", 14)) faces.label = std::move(*face);
    if (auto face = TextFace::open("sans-serif", 13)) faces.button = std::move(*face);
    return faces;
}

PanelBackdrop make_backdrop(BgraImage snapshot, const Rect& screen_bounds) {
    PanelBackdrop backdrop;
    backdrop.screen_bounds = screen_bounds;
    // Copied before the snapshot is moved into `clear` below; the reverse order would darken a
    // moved-from image.
    backdrop.dimmed = snapshot;
    // Scales the three colour bytes by 0.62, so 200 becomes 124, and keeps the fourth byte of each
    // pixel.
    for (std::size_t i = 0; i + 3 < backdrop.dimmed.pixels.size(); i += 4)
        for (int k = 0; k < 3; ++k)
            backdrop.dimmed.pixels[i + k] =
                static_cast<std::uint8_t>(std::lround(backdrop.dimmed.pixels[i + k] * dim_keep));
    backdrop.clear = std::move(snapshot);
    return backdrop;
}

std::vector<Rect> paint_panel(BgraImage& out, const PanelBackdrop& backdrop, const SelectionState& state,
                              const ChooserFaces& faces) {
    const BgraImage& dimmed = backdrop.dimmed;
    out.width = dimmed.width;
    out.height = dimmed.height;
    out.stride = dimmed.stride;
    // Starting from the full dimmed picture wipes whatever the last paint drew. The hole, pill and
    // button follow in that order, so the controls stay on top of a highlight that reaches under
    // them.
    out.pixels = dimmed.pixels;
    std::vector<Rect> drawn;
    const double W = out.width, H = out.height;

    // The hole: the part of the highlighted rectangle on this screen, as it was.
    if (state.rectangle())
        if (auto on_screen = intersection(*state.rectangle(), backdrop.screen_bounds)) {
            // From global to panel coordinates: on a monitor that starts at x 1920, a highlight at
            // x 2000 has its hole at x 80.
            Rect hole{on_screen->x - backdrop.screen_bounds.x, on_screen->y - backdrop.screen_bounds.y,
                      on_screen->width, on_screen->height};
            Span s = pixels_of(hole, out.width, out.height);
            // `dimmed` and `clear` come from the same snapshot, so the output's stride and offsets
            // hold for both.
            for (int y = s.y0; y < s.y1; ++y)
                std::memcpy(out.pixels.data() + std::size_t(y) * out.stride + std::size_t(s.x0) * 4,
                            backdrop.clear.pixels.data() + std::size_t(y) * out.stride + std::size_t(s.x0) * 4,
                            std::size_t(s.x1 - s.x0) * 4);
            // A 2-point white border on the inside of the hole's edge.
            for (int y = s.y0; y < s.y1; ++y) {
                std::uint8_t* line = out.pixels.data() + std::size_t(y) * out.stride;
                bool edge_row = y < s.y0 + 2 || y >= s.y1 - 2;
                for (int x = s.x0; x < s.x1; ++x) {
                    // Skips the interior of the row, which keeps the clear picture. With x0 10 and
                    // x1 50, x jumps from 12 to 47 and the loop's increment makes it 48, the first
                    // of the two right border columns. A hole at most 4 pixels wide never gets
                    // here and is all border.
                    if (!edge_row && x >= s.x0 + 2 && x < s.x1 - 2) {
                        x = s.x1 - 3;
                        continue;
                    }
                    blend(line + std::size_t(x) * 4, 0xffffff, border_alpha);
                }
            }
            drawn.push_back(hole);
        }

    // The label pill.
    const std::string label = state.label();
    const double text_width = faces.label ? faces.label->measure(label) : 0;
    const PanelLayout layout = panel_layout(W, H, text_width);
    fill_rounded(out, layout.pill, 12, pill_rgb, pill_alpha);
    draw_text(out, faces.label.get(), layout.text, label, 0xffffff, false);
    drawn.push_back(layout.pill);

    // The Cancel button: a light rounded bezel with a thin edge.
    const Rect& b = layout.cancel_button;
    // The edge is what the second fill leaves uncovered: the same shape inset by 1 on every side,
    // with the radius reduced by 1 to match.
    fill_rounded(out, b, 7, button_edge_rgb, 1.0);
    fill_rounded(out, {b.x + 1, b.y + 1, b.width - 2, b.height - 2}, 6, button_rgb, 1.0);
    draw_text(out, faces.button.get(), b, std::string(cancel_title), button_text_rgb, true);
    drawn.push_back(b);
    return drawn;
}

Result<ChooserOutcome> run_chooser(X11Screen& screen, const std::vector<DisplayInfo>& displays, SelectionState& state,
                                   double limit_seconds) {
    // Set before the snapshots, so the time they and the setup take counts towards the limit.
    const double deadline = host_seconds() + limit_seconds;
    ChooserFaces faces = ChooserFaces::load();
    xcb_connection_t* c = screen.connection();

    std::vector<Panel> panels;
    for (const auto& display : displays) {
        bool shows_target = false;
        for (const auto& t : state.targets())
            if (intersection(t.bounds, display.frame)) shows_target = true;
        if (!shows_target) continue;
        // The snapshot is taken before any panel of this chooser maps, so none shows another.
        auto snapshot = TRY(screen.still_of_area(display.frame));
        if (snapshot.width != static_cast<int>(std::lround(display.frame.width)) ||
            snapshot.height != static_cast<int>(std::lround(display.frame.height))) {
            // A monitor reaching past the root window: the part outside stays black.
            BgraImage full;
            full.width = static_cast<int>(std::lround(display.frame.width));
            full.height = static_cast<int>(std::lround(display.frame.height));
            full.stride = full.width * 4;
            full.pixels.assign(std::size_t(full.stride) * full.height, 0);
            // Copies row by row because the strides differ; the snapshot lands at the top left, so
            // a 1800-wide one on a 1920-wide monitor leaves 120 black columns at the right.
            for (int y = 0; y < snapshot.height && y < full.height; ++y)
                std::memcpy(full.pixels.data() + std::size_t(y) * full.stride,
                            snapshot.pixels.data() + std::size_t(y) * snapshot.stride,
                            std::size_t(std::min(snapshot.width, full.width)) * 4);
            snapshot = std::move(full);
        }
        auto window = TRY(OverlayWindow::create(screen, display.frame,
                                                {.pointer_events = true, .key_events = true, .crosshair = true}));
        panels.push_back(Panel{std::move(window), make_backdrop(std::move(snapshot), display.frame), {}, {}});
    }
    // The code below uses panels.front(), so at least one panel must exist from here on.
    if (panels.empty()) return ChooserOutcome{ChooserOutcome::End::cancelled, std::nullopt};

    for (auto& panel : panels) {
        repaint(panel, state, faces, true);
        panel.window.map();
    }
    // Escape must reach the chooser whichever window has the focus.
    grab_keyboard(screen, panels.front().window.id(), 2.0);
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, panels.front().window.id(), XCB_CURRENT_TIME);
    const auto escape = escape_keycode(screen);
    // Seeds the state with the current pointer position, so a candidate can show before the first
    // motion event.
    if (auto pointer = screen.pointer()) state.update({pointer->x, pointer->y});
    for (auto& panel : panels) {
        repaint(panel, state, faces, false);
        // Named once they take input.
        panel.window.set_name("Quorvelle chooser");
    }

    ChooserOutcome outcome;
    bool done = false;
    // The Cancel button acts on a press and release both inside it, as buttons do.
    const Panel* armed_button = nullptr;
    auto finish = [&](ChooserOutcome::End end, std::optional<DesktopSelection> selection = std::nullopt) {
        if (done) return;  // only the first outcome counts
        done = true;
        outcome = {end, std::move(selection)};
    };
    // Gives null for an event on a window that is not a panel. The pointers stay valid through the
    // loop because `panels` does not change until the loop has ended; armed_button relies on this.
    auto panel_of = [&](xcb_window_t w) -> Panel* {
        for (auto& p : panels)
            if (p.window.id() == w) return &p;
        return nullptr;
    };
    auto on_button = [&](const Panel* panel, double x, double y) {
        if (!panel) return false;
        // Laid out with a label width of 0, so the hit test relies on panel_layout placing the
        // button independently of the label. It takes panel coordinates (event_x, event_y), while
        // the selection state takes root coordinates.
        Rect b = panel_layout(panel->picture.width, panel->picture.height, 0).cancel_button;
        return contains(b, {x, y});
    };

    while (!done) {
        bool redraw = false;
        // Drains the queue before painting, so a burst of motion events costs one repaint, not one
        // for each event.
        while (!done) {
            xcb_generic_event_t* event = xcb_poll_for_event(c);
            if (!event) break;
            // The top bit marks events made by another client's SendEvent; masking it leaves the
            // plain event type.
            const auto type = event->response_type & 0x7F;
            if (type == XCB_MOTION_NOTIFY) {
                auto* e = reinterpret_cast<xcb_motion_notify_event_t*>(event);
                state.update({double(e->root_x), double(e->root_y)});
                redraw = true;
            } else if (type == XCB_BUTTON_PRESS) {
                auto* e = reinterpret_cast<xcb_button_press_event_t*>(event);
                if (e->detail == 1) {
                    const Panel* panel = panel_of(e->event);
                    if (on_button(panel, e->event_x, e->event_y)) {
                        // The press is kept from the selection state, so clicking Cancel does not
                        // also start a choice underneath.
                        armed_button = panel;
                    } else {
                        state.press({double(e->root_x), double(e->root_y)});
                        redraw = true;
                    }
                }
            } else if (type == XCB_BUTTON_RELEASE) {
                auto* e = reinterpret_cast<xcb_button_release_event_t*>(event);
                if (e->detail == 1) {
                    // A press that began on the button owns this release wherever it lands: inside
                    // the same button it cancels, elsewhere it only disarms. The selection state
                    // sees neither.
                    if (armed_button) {
                        if (panel_of(e->event) == armed_button && on_button(armed_button, e->event_x, e->event_y))
                            finish(ChooserOutcome::End::cancelled);
                        armed_button = nullptr;
                    } else if (auto chosen = state.release({double(e->root_x), double(e->root_y)})) {
                        finish(ChooserOutcome::End::selected, std::move(chosen));
                    } else {
                        // The release confirmed nothing, but it may have changed what the state
                        // highlights.
                        redraw = true;
                    }
                }
            } else if (type == XCB_KEY_PRESS) {
                auto* e = reinterpret_cast<xcb_key_press_event_t*>(event);
                if (escape && e->detail == *escape) finish(ChooserOutcome::End::cancelled);
            }
            // xcb hands over each event as malloc'ed memory, and `e` points into it, so it is
            // freed only after the handlers.
            std::free(event);
        }
        // xcb_poll_for_event also returns null when the connection has broken, so the drained
        // queue alone proves nothing. This check precedes `done`: a choice made just before the
        // loss is still reported as a failure.
        if (screen.connection_lost()) return fail(display_lost_sentence);
        if (done) break;
        if (redraw)
            for (auto& panel : panels) repaint(panel, state, faces, false);
        double left = deadline - host_seconds();
        if (left <= 0) {
            finish(ChooserOutcome::End::timed_out);
            break;
        }
        // Requests sit in xcb's buffer until flushed; without this the new picture could wait
        // there while the loop sleeps.
        xcb_flush(c);
        // Sleeps until the server sends something, for at most one second at a time. Rounding up
        // keeps a tiny remainder from becoming a zero timeout that spins: 0.0004 seconds left
        // waits 1 ms.
        pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::ceil(std::min(left, 1.0) * 1000)));
    }
    // The ungrab is only queued here; the flush after the windows are gone sends it, so the
    // keyboard is not held until some later request.
    xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
    panels.clear();  // destroys the windows
    xcb_flush(c);
    return outcome;
}

Result<DesktopSelection> DesktopSelector::select(const std::string& mode, std::vector<SelectionSurface> targets,
                                                 double limit_seconds) {
    auto screen = X11Screen::open();
    if (!screen) return fail(std::string(permission_sentence));
    auto content = TRY(screen->content());
    SelectionState state(mode, std::move(targets));
    auto outcome = TRY(run_chooser(*screen, content.displays, state, limit_seconds));
    // A timeout and a cancel end in the same sentence, so the caller cannot tell them apart.
    if (outcome.end != ChooserOutcome::End::selected || !outcome.selection)
        return fail(std::string(selection_cancelled_sentence));
    return std::move(*outcome.selection);
}

}  // namespace quorvelle::capture
