/*
 * Turns pointer positions into a choice of surface or dragged rectangle, and measures the panel
 * that shows it. Moves and releases both go through update(), which rewrites the candidate and
 * rectangle that release() and label() then read. In area mode a press must come first, since the
 * drag is measured from its point. The layout function keeps no state and depends only on the
 * sizes passed in.
 */
#include "selection.h"

#include <algorithm>
#include <cmath>

namespace quorvelle::capture {

// Half-open edges give a shared border to one side: with displays at x 0 to 1920 and 1920 to 3840,
// x = 1920 is in the second only.
bool contains(const Rect& r, Point p) {
    return p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height;
}

std::optional<Rect> intersection(const Rect& a, const Rect& b) {
    double left = std::max(a.x, b.x), top = std::max(a.y, b.y);
    double right = std::min(a.x + a.width, b.x + b.width), bottom = std::min(a.y + a.height, b.y + b.height);
    // Written as negated comparisons so that a NaN edge also counts as no overlap.
    if (!(right > left) || !(bottom > top)) return std::nullopt;
    return Rect{left, top, right - left, bottom - top};
}

SelectionState::SelectionState(std::string mode, std::vector<SelectionSurface> targets)
    : mode_(std::move(mode)), targets_(std::move(targets)) {}

const SelectionSurface* SelectionState::first_containing(Point p) const {
    for (const auto& t : targets_)
        if (contains(t.bounds, p)) return &t;
    return nullptr;
}

void SelectionState::update(Point p) {
    if (mode_ == "area") {
        if (!drag_start_) return;
        const SelectionSurface* start = first_containing(*drag_start_);
        if (!start) return;
        // The rectangle never leaves the display on which the drag started.
        const Rect& b = start->bounds;
        // The far edge itself is allowed here, unlike in contains(), so a drag can cover the
        // display's full width.
        double x = std::min(std::max(p.x, b.x), b.x + b.width);
        double y = std::min(std::max(p.y, b.y), b.y + b.height);
        const Point s = *drag_start_;
        // Works for a drag in any direction: from (500, 400) to (300, 450) gives x 300, y 400, 200
        // wide, 50 high.
        rectangle_ = Rect{std::min(x, s.x), std::min(y, s.y), std::fabs(x - s.x), std::fabs(y - s.y)};
        candidate_ = *start;
        return;
    }
    const SelectionSurface* under = first_containing(p);
    if (under) {
        candidate_ = *under;
        rectangle_ = under->bounds;
    } else {
        candidate_.reset();
        rectangle_.reset();
    }
}

void SelectionState::press(Point p) {
    if (mode_ == "area") {
        drag_start_ = p;
        // A press outside every surface leaves this empty through update(), so release() refuses
        // it even if an earlier drag left a candidate.
        rectangle_.reset();
        return;
    }
    update(p);
}

std::optional<DesktopSelection> SelectionState::release(Point p) {
    update(p);
    if (!candidate_) return std::nullopt;
    if (mode_ == "area") {
        if (!rectangle_ || rectangle_->width < minimum_area_side || rectangle_->height < minimum_area_side)
            return std::nullopt;
        Rect crop = *rectangle_;
        // On a display starting at x = 1920, a rectangle at 2000 gets crop x 80.
        crop.x -= candidate_->bounds.x;
        crop.y -= candidate_->bounds.y;
        return DesktopSelection{*candidate_, *rectangle_, crop};
    }
    return DesktopSelection{*candidate_, candidate_->bounds, std::nullopt};
}

std::string SelectionState::label() const {
    std::string first, second;
    if (mode_ == "area") {
        if (rectangle_) {
            first = std::to_string(static_cast<long long>(rectangle_->width)) + " \u00d7 " +
                    std::to_string(static_cast<long long>(rectangle_->height));
        } else {
            first = "Drag to select an area";
        }
        second = "Release to select";
    } else {
        if (candidate_) first = candidate_->name;
        else first = mode_ == "window" ? "Click a window" : "Click a display";
        second = "Click to select";
    }
    return first + "   \u00b7   " + second + "   \u00b7   Esc to cancel";
}

PanelLayout panel_layout(double width, double height, double text_width) {
    PanelLayout layout;
    // The pill sits 64 points above the bottom edge, centred, at least 16 points in.
    double pill_width = std::min(text_width + 32, width - 32);
    // Text 300 wide in a 1000 panel gives a 332 pill at x = 334; text 400 in a 300 panel gives 268
    // at 16.
    double pill_x = std::max((width - text_width - 32) * 0.5, 16.0);
    layout.pill = {pill_x, height - 64 - 42, pill_width, 42};
    layout.text = {pill_x + 16, layout.pill.y + 12, std::max(pill_width - 32, 0.0), 18};
    layout.cancel_button = {width - 124, height - 24 - 36, 100, 36};
    return layout;
}

}  // namespace quorvelle::capture
