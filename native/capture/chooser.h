#pragma once
// The on-screen chooser on X11: one override-redirect panel over every monitor that shows
// part of a target. Without a compositing manager nothing can be blended over the live
// screen, so each panel shows a snapshot of its monitor taken just before it maps,
// darkened, with the candidate (or the dragged area) left as it was, a white border round
// it, the label pill and a Cancel button. The keyboard is grabbed so Escape reaches the
// chooser whichever window had the focus.
//
// DesktopSelector is the recorder's display, window and area chooser; the picker stand-in
// (content_picker.h) runs the same panels with its own targets and sentences.

#include <memory>
#include <optional>
#include <vector>

#include "common/result.h"
#include "content.h"
#include "image.h"
#include "selection.h"
#include "text.h"
#include "x11.h"

namespace quorvelle::capture {

// The fonts of the chooser's label (14 points, medium) and of its button; either may be
// missing on a system without fonts, and the chooser then works without text.
struct ChooserFaces {
    std::unique_ptr<TextFace> label;
    std::unique_ptr<TextFace> button;
    static ChooserFaces load();
};

// What one panel shows of its monitor: the snapshot as it was and darkened.
struct PanelBackdrop {
    BgraImage clear;
    BgraImage dimmed;
    Rect screen_bounds;  // the monitor in global coordinates
};
PanelBackdrop make_backdrop(BgraImage snapshot, const Rect& screen_bounds);

// Paints one panel's picture for the chooser's state into `out` (the monitor's size).
// Returns the rectangles (panel pixels) of what it drew over the backdrop, so the caller
// can send only what changed.
std::vector<Rect> paint_panel(BgraImage& out, const PanelBackdrop& backdrop, const SelectionState& state,
                              const ChooserFaces& faces);

struct ChooserOutcome {
    enum class End { selected, cancelled, timed_out } end = End::cancelled;
    std::optional<DesktopSelection> selection;
};

// Shows the panels on `screen`'s monitors and runs until a confirmed choice, a cancel
// (Escape, the Cancel button) or `limit_seconds`. No monitor showing a target is a cancel
// at once. Fails only when the display goes away.
Result<ChooserOutcome> run_chooser(X11Screen& screen, const std::vector<DisplayInfo>& displays, SelectionState& state,
                                   double limit_seconds);

// The recorder's own display, window and area chooser.
class DesktopSelector {
public:
    // The chooser gives up after this long without a choice.
    static constexpr double deadline_seconds = 180;

    // Runs the chooser in `mode` over `targets` (for windows: front to back). Every way out
    // but a confirmed choice fails with "Selection cancelled."; a display that cannot be
    // opened fails with the permission sentence.
    static Result<DesktopSelection> select(const std::string& mode, std::vector<SelectionSurface> targets,
                                           double limit_seconds = deadline_seconds);
};

}  // namespace quorvelle::capture
