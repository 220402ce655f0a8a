#pragma once
// The on-screen chooser's logic, apart from any window: what lies under the pointer, the
// dragged rectangle, the smallest area a release accepts, the label and where the panel
// puts its label pill and Cancel button. The X11 chooser (chooser.h) feeds it pointer
// events and draws what it says.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "geometry.h"

namespace quorvelle::capture {

struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

// A point on the left or top edge is inside, one on the right or bottom edge outside.
bool contains(const Rect& r, Point p);

// The common part of two rectangles; none when they do not meet (touching edges do not).
std::optional<Rect> intersection(const Rect& a, const Rect& b);

// One thing the chooser can pick. For the display and window choosers `id` is the
// target's position in the caller's list; for the area chooser it is the display id.
struct SelectionSurface {
    std::uint32_t id = 0;
    Rect bounds;  // global coordinates
    std::string name;
    bool operator==(const SelectionSurface&) const = default;
};

// The chooser's answer: the surface, the chosen bounds (the surface's, or the dragged
// area) and, for areas, the dragged area relative to the surface's top-left corner.
struct DesktopSelection {
    SelectionSurface surface;
    Rect bounds;
    std::optional<Rect> crop;
};

inline constexpr std::string_view selection_cancelled_sentence = "Selection cancelled.";

// A drag release must be at least this many points wide and high.
inline constexpr double minimum_area_side = 32;

// The chooser's state between pointer events. `mode` "area" drags a rectangle on one
// display; every other mode highlights the first target under the pointer (windows come
// front to back, so the front-most wins).
class SelectionState {
public:
    SelectionState(std::string mode, std::vector<SelectionSurface> targets);

    // The pointer moved to `p` (global coordinates).
    void update(Point p);
    // A button went down at `p`: area mode starts a new drag there.
    void press(Point p);
    // A button came up at `p`: the selection when it confirms one, else none (a click on
    // nothing, or a dragged area smaller than 32 x 32 points, which keeps the chooser open).
    std::optional<DesktopSelection> release(Point p);

    // "first part   ·   second part   ·   Esc to cancel".
    std::string label() const;

    const std::string& mode() const { return mode_; }
    const std::vector<SelectionSurface>& targets() const { return targets_; }
    const std::optional<SelectionSurface>& candidate() const { return candidate_; }
    const std::optional<Rect>& rectangle() const { return rectangle_; }
    const std::optional<Point>& drag_start() const { return drag_start_; }

private:
    const SelectionSurface* first_containing(Point p) const;

    std::string mode_;
    std::vector<SelectionSurface> targets_;
    std::optional<SelectionSurface> candidate_;
    std::optional<Point> drag_start_;
    std::optional<Rect> rectangle_;
};

// Where one screen's panel draws its furniture, in panel pixels from the top-left corner,
// for a panel `width` x `height` and a label `text_width` wide.
struct PanelLayout {
    Rect pill;           // the rounded label background (corner radius 12)
    Rect text;           // the label's box inside the pill
    Rect cancel_button;  // the Cancel button
};
PanelLayout panel_layout(double width, double height, double text_width);

// The label's and the Cancel button's texts.
inline constexpr std::string_view cancel_title = "Cancel";

}  // namespace quorvelle::capture
