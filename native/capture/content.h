#pragma once
// What can be captured (displays, windows, their applications) and the portable rules
// over it: the `sources` listing, window admission, names and target look-up. The X11
// backend fills ShareableContent; everything here is plain logic.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "geometry.h"

namespace quorvelle::capture {

struct Application {
    std::string identifier;  // WM_CLASS class: the application's identity
    std::string instance;    // WM_CLASS instance, also tested for the own applications
    std::string name;        // shown to the user
    std::int32_t pid = 0;    // _NET_WM_PID, 0 when unknown
};

struct DisplayInfo {
    std::uint32_t id = 0;
    Rect frame;
};

struct WindowInfo {
    std::uint32_t id = 0;
    Rect frame;
    bool ordinary = true;  // an ordinary top-level window (the stand-in for layer 0)
    std::optional<std::string> title;
    std::optional<Application> owner;
};

// Displays primary first; windows front to back.
struct ShareableContent {
    std::vector<DisplayInfo> displays;
    std::vector<WindowInfo> windows;
};

bool is_own_application(const Application& app);

// Title with white space and line ends removed at both ends; empty when there is none.
std::string trimmed_title(const std::optional<std::string>& title);

// Application name, then " — " and the title when the title is not empty.
std::string window_name(const WindowInfo& window);

// Builds the `sources` answer. `icon_for` gives the data URL (or empty text) for a
// window; it is called at most once per application process.
nlohmann::json sources_answer(const ShareableContent& content,
                              const std::function<std::string(const WindowInfo&)>& icon_for);

// The window admitted by the listing rule (ordinary, at least 120 x 80, owned, not own).
bool listed_window(const WindowInfo& window);

// What target preparation chose.
struct CaptureTarget {
    enum class Kind { display, window, area };
    Kind kind = Kind::display;
    std::uint32_t source_id = 0;  // display id or window id
    Rect bounds;                  // global coordinates
    std::optional<Rect> crop;     // area targets: relative to the display
    std::optional<std::uint32_t> window_id;
    std::string name;
};
const char* kind_name(CaptureTarget::Kind kind);

// Window targets front to back: ordinary, at least 80 x 60, owned, and not of a process
// that owns an own application's window.
std::vector<CaptureTarget> window_targets(const ShareableContent& content);
std::vector<CaptureTarget> display_targets(const ShareableContent& content);

// The non-interactive choice by id (none = "default"), with the fixed sentences.
Result<CaptureTarget> choose_target(const ShareableContent& content, const std::string& source_type,
                                    std::optional<std::uint32_t> source_id);

// The pixel size a target records at (scale 1 on X11).
PixelSize target_pixel_size(const CaptureTarget& target);

}  // namespace quorvelle::capture
