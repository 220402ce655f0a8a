#pragma once
// TargetOutline: the screen furniture round a chosen target. show() rings the target with
// a thin white border while the core decides to start; countdown() replaces it with a
// small dark square in the middle of the target counting 3, 2, 1. Both are
// override-redirect windows that never take the focus; the border lets clicks through to
// the windows below. Neither is ever recorded: the countdown is gone 0.15 s before it
// returns, and the recording starts after that.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "geometry.h"
#include "overlay.h"
#include "text.h"
#include "x11.h"

namespace quorvelle::capture {

// What a countdown ended by a stop request reports: nothing was recorded.
inline constexpr std::string_view countdown_cancelled = "Screen recording contains no video frames.";

// The border's window: the target grown by 3 points on every side.
Rect outline_frame(const Rect& bounds);
// The countdown's window: a 96-point square centred on the target.
Rect countdown_frame(const Rect& bounds);
// The border's shape in its window: a 2-point ring with corners of radius 5, so it covers
// the band from 1 to 3 points outside the target.
std::vector<ShapeRect> outline_ring(int width, int height);

class TargetOutline {
public:
    // Works on a connection of its own; without a display it shows nothing.
    TargetOutline();
    ~TargetOutline();

    // Shows the border round `bounds`, replacing whatever was shown.
    void show(const Rect& bounds);
    // Shows the countdown centred on `bounds` for about 3.15 seconds; nothing is shown
    // when it returns. Ends early, within 20 ms, with countdown_cancelled once
    // `cancelled` answers true, and with the display-lost sentence when the display goes.
    Result<void> countdown(const Rect& bounds, const std::function<bool()>& cancelled = {});
    // Removes what is shown, if anything.
    void close();

    // The window on screen, if any.
    std::optional<std::uint32_t> window() const;

private:
    std::unique_ptr<X11Screen> screen_;
    std::optional<OverlayWindow> panel_;
};

}  // namespace quorvelle::capture
