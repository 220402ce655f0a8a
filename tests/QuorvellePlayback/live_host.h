#pragma once
// A small desktop-shell stand-in for the live preview's tests: a top-level window of its
// own on the test display, the preview library loaded with dlopen, and pixels read back
// from the X server.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorvelle_playback.h"

namespace qvtest {

using Json = nlohmann::json;
using Colour = std::array<int, 3>;

// The host window's own colour, which shows wherever the preview paints nothing.
inline constexpr Colour host_colour = {255, 0, 255};

// An Xvfb display of its own (no window manager: the host window is override-redirect),
// started and stopped by its pid; $DISPLAY names it while it runs.
class TestDisplay {
public:
    TestDisplay();
    ~TestDisplay();
    const std::string& name() const { return name_; }

private:
    int pid_ = -1;
    std::string name_;
};

class PreviewHost {
public:
    // A 640 × 400 window at (0, 0) on $DISPLAY, and the library.
    PreviewHost();
    ~PreviewHost();

    std::uint32_t window() const { return window_; }
    void* view() const { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(window_)); }

    // The library's reply to a raw request for a view.
    std::string raw(void* view, const char* request);
    // A request for this host's view, and its reply parsed.
    Json call(const std::string& action, const Json& params = Json::object());
    std::uint8_t round(void* view);

    // The colour on screen at (x, y) of the host window.
    Colour pixel(int x, int y);
    // Names (_NET_WM_NAME) of the host window's children, bottom to top.
    std::vector<std::string> child_names();
    void destroy_window();

private:
    void* library_ = nullptr;
    quorvelle_preview_fn preview_ = nullptr;
    quorvelle_preview_free_fn free_ = nullptr;
    quorvelle_round_recording_window_fn round_ = nullptr;
    struct Connection;
    Connection* x_ = nullptr;
    std::uint32_t window_ = 0;
};

// Polls `done` every 20 ms until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout);

bool near(const Colour& a, const Colour& b, int tolerance);
std::string show(const Colour& c);

}  // namespace qvtest
