/*
 * Gives tests a real X display and a host window, loads the preview library at run time, and lets
 * them send it requests and look at what appears on the screen. TestDisplay has to be created
 * before PreviewHost, because it sets DISPLAY, which the host's connection reads. Requests go out
 * as JSON text and come back as text that the library owns until it is freed. X requests take
 * effect later than the call that sends them, so the code waits for a reply or polls before it
 * relies on a result.
 */
#include "live_host.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "harness.h"

// POSIX leaves this declaration to the program; it hands the test's own environment on to Xvfb.
extern char** environ;

namespace qvtest {

TestDisplay::TestDisplay() {
    // Xvfb picks a free display itself and writes its number once it accepts clients.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe's ends close by themselves when Xvfb starts, but the copy made here does not, so
    // Xvfb gets the write end as descriptor 3, the number passed after -displayfd.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end. Otherwise the read below would not see the end of the
    // pipe if Xvfb exits early, and would sit out the whole timeout.
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        throw std::runtime_error("Xvfb could not be started");
    }
    pid_ = pid;
    std::string number;
    // The number is read a byte at a time until a newline, the end of the pipe or a timeout. The
    // text "99" and a newline gives the display name ":99".
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 60000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not report its display within a minute");
    name_ = ":" + number;
    // Replaces any display already set, so the tests do not open windows on the user's own screen.
    setenv("DISPLAY", name_.c_str(), 1);
}

TestDisplay::~TestDisplay() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Waiting collects the ended process, and Xvfb is gone by the time the destructor returns.
        waitpid(pid_, nullptr, 0);
    }
}

struct PreviewHost::Connection {
    xcb_connection_t* c = nullptr;
    // Points into data owned by the connection, so it is valid only until the disconnect.
    xcb_screen_t* screen = nullptr;
};

PreviewHost::PreviewHost() {
    const std::string path = (build_dir() / "lib" / "libQuorvellePlayback.so").string();
    library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library_) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    preview_ = reinterpret_cast<quorvelle_preview_fn>(dlsym(library_, "quorvelle_preview"));
    free_ = reinterpret_cast<quorvelle_preview_free_fn>(dlsym(library_, "quorvelle_preview_free"));
    round_ = reinterpret_cast<quorvelle_round_recording_window_fn>(
        dlsym(library_, "quorvelle_round_recording_window"));
    if (!preview_ || !free_ || !round_) throw std::runtime_error("the library lacks its functions");

    x_ = new Connection;
    x_->c = xcb_connect(nullptr, nullptr);
    // xcb_connect returns an object even when it fails, so the error has to be asked for.
    if (xcb_connection_has_error(x_->c)) throw std::runtime_error("no X display");
    x_->screen = xcb_setup_roots_iterator(xcb_get_setup(x_->c)).data;
    window_ = xcb_generate_id(x_->c);
    // XCB reads these values in the order of the mask bits: the background colour first, then
    // override-redirect, which keeps a window manager from moving or framing the window.
    const std::uint32_t values[] = {0xFF00FF, 1};
    xcb_create_window(x_->c, XCB_COPY_FROM_PARENT, window_, x_->screen->root, 0, 0, 640, 400, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, x_->screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(x_->c, window_);
    xcb_flush(x_->c);
    // Mapping is only a request. Pixels read before the window is viewable would show whatever
    // lies behind it.
    const bool mapped = eventually(
        [&] {
            auto* a = xcb_get_window_attributes_reply(x_->c, xcb_get_window_attributes(x_->c, window_), nullptr);
            const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(a);
            return viewable;
        },
        std::chrono::seconds(10));
    if (!mapped) throw std::runtime_error("the host window did not appear");
}

PreviewHost::~PreviewHost() {
    // The library stays loaded (it cannot be unloaded); the connection closes.
    if (x_) {
        xcb_disconnect(x_->c);
        delete x_;
    }
}

// A null reply becomes "<null>", which is not JSON, so call() throws on it while a test that uses
// raw() can compare it.
std::string PreviewHost::raw(void* view, const char* request) {
    char* reply = preview_(view, request);
    if (!reply) return "<null>";
    std::string text = reply;
    free_(reply);
    return text;
}

Json PreviewHost::call(const std::string& action, const Json& params) {
    const std::string text = raw(view(), Json{{"action", action}, {"params", params}}.dump().c_str());
    return Json::parse(text);
}

std::uint8_t PreviewHost::round(void* view) { return round_(view); }

// Reads from the root window, not the host window, so the result is what the screen shows at that
// point, including windows on top. A failed request gives -1 in each channel, a value no real
// pixel has.
Colour PreviewHost::pixel(int x, int y) {
    auto* t = xcb_translate_coordinates_reply(
        x_->c, xcb_translate_coordinates(x_->c, window_, x_->screen->root, static_cast<std::int16_t>(x),
                                         static_cast<std::int16_t>(y)),
        nullptr);
    if (!t) return {-1, -1, -1};
    const int rx = t->dst_x, ry = t->dst_y;
    std::free(t);
    auto* image = xcb_get_image_reply(
        x_->c,
        xcb_get_image(x_->c, XCB_IMAGE_FORMAT_Z_PIXMAP, x_->screen->root, static_cast<std::int16_t>(rx),
                      static_cast<std::int16_t>(ry), 1, 1, ~0u),
        nullptr);
    if (!image) return {-1, -1, -1};
    const std::uint8_t* d = xcb_get_image_data(image);
    // The pixel's bytes arrive as blue, green, red, so they are taken in reverse: 0, 128, 255
    // becomes (255, 128, 0).
    Colour c = {d[2], d[1], d[0]};
    std::free(image);
    return c;
}

// Returns one entry per direct child, with an empty string for a child without a name, so the size
// is also the number of children. The 64 counts units of four bytes, which limits a name to 256
// bytes.
std::vector<std::string> PreviewHost::child_names() {
    std::vector<std::string> names;
    auto* tree = xcb_query_tree_reply(x_->c, xcb_query_tree(x_->c, window_), nullptr);
    if (!tree) return names;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    const char* atom_name = "_NET_WM_NAME";
    auto* atom = xcb_intern_atom_reply(x_->c, xcb_intern_atom(x_->c, 0, std::strlen(atom_name), atom_name), nullptr);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        auto* p = xcb_get_property_reply(
            x_->c, xcb_get_property(x_->c, 0, children[i], atom->atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 64), nullptr);
        names.emplace_back(p ? std::string(static_cast<const char*>(xcb_get_property_value(p)),
                                           xcb_get_property_value_length(p))
                             : std::string());
        std::free(p);
    }
    std::free(atom);
    std::free(tree);
    return names;
}

void PreviewHost::destroy_window() {
    xcb_destroy_window(x_->c, window_);
    xcb_flush(x_->c);
    // The server handles a connection's requests in order, so once this reply arrives the window
    // is already destroyed.
    std::free(xcb_get_input_focus_reply(x_->c, xcb_get_input_focus(x_->c), nullptr));  // a round trip
}

// The condition is tested before the clock, so it runs at least once even with a timeout of zero,
// and once more after the last sleep.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The tolerance applies to each channel and includes its end: with 10, a red of 200 matches 210
// but not 211.
bool near(const Colour& a, const Colour& b, int tolerance) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(a[i] - b[i]) > tolerance) return false;
    return true;
}

std::string show(const Colour& c) {
    return "(" + std::to_string(c[0]) + ", " + std::to_string(c[1]) + ", " + std::to_string(c[2]) + ")";
}

}  // namespace qvtest
