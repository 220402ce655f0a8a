// A small X client for the recorder's tests: one top-level window with a chosen class,
// title, size, position, process id, icon and window type. It prints its window id once
// the window is mapped and runs until it is terminated. With --animate it repaints a
// moving bar at 60 Hz, so recordings have changing content. With --root-background RRGGBB
// it first sets a wallpaper of that colour, as wallpaper setters do.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    std::string klass = "Fixture", instance = "fixture", title = "Fixture", type = "normal";
    int width = 400, height = 300, x = 100, y = 100, icon = 0;
    long pid = getpid();
    bool animate = false, no_class = false;
    long root_background = -1;
    unsigned long color = 0x3366cc;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--class") klass = next();
        else if (a == "--instance") instance = next();
        else if (a == "--no-class") no_class = true;
        else if (a == "--title") title = next();
        else if (a == "--type") type = next();
        else if (a == "--size") std::sscanf(next().c_str(), "%dx%d", &width, &height);
        else if (a == "--at") std::sscanf(next().c_str(), "%d,%d", &x, &y);
        else if (a == "--pid") pid = std::atol(next().c_str());
        else if (a == "--icon") icon = std::atoi(next().c_str());
        else if (a == "--color") color = std::strtoul(next().c_str(), nullptr, 16);
        else if (a == "--animate") animate = true;
        else if (a == "--root-background") root_background = std::strtol(next().c_str(), nullptr, 16);
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 1;
    if (root_background >= 0) {
        // A wallpaper as setters leave it: a pixmap on the root, named by _XROOTPMAP_ID.
        Window root = DefaultRootWindow(d);
        int screen = DefaultScreen(d);
        Pixmap picture = XCreatePixmap(d, root, DisplayWidth(d, screen), DisplayHeight(d, screen),
                                       DefaultDepth(d, screen));
        GC fill = XCreateGC(d, picture, 0, nullptr);
        XSetForeground(d, fill, static_cast<unsigned long>(root_background));
        XFillRectangle(d, picture, fill, 0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen));
        XChangeProperty(d, root, XInternAtom(d, "_XROOTPMAP_ID", False), XA_PIXMAP, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&picture), 1);
        XSetWindowBackgroundPixmap(d, root, picture);
        XClearWindow(d, root);
        XSync(d, False);
    }
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, width, height, 0, 0, color);
    if (!no_class) {
        XClassHint hint{const_cast<char*>(instance.c_str()), const_cast<char*>(klass.c_str())};
        XSetClassHint(d, w, &hint);
    }
    XSizeHints size{};
    size.flags = USPosition | PPosition | USSize;
    size.x = x;
    size.y = y;
    size.width = width;
    size.height = height;
    XSetWMNormalHints(d, w, &size);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    if (pid > 0)
        XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&pid), 1);
    std::string type_name = "_NET_WM_WINDOW_TYPE_" + std::string(type == "dock" ? "DOCK" : type == "dialog" ? "DIALOG"
                                                                 : type == "utility" ? "UTILITY" : "NORMAL");
    Atom type_atom = XInternAtom(d, type_name.c_str(), False);
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&type_atom), 1);
    if (icon > 0) {
        // A noisy icon when asked for a big one, so its PNG is large.
        std::vector<long> data = {icon, icon};
        unsigned seed = 12345;
        for (int i = 0; i < icon * icon; ++i) {
            seed = seed * 1103515245 + 12345;
            data.push_back(icon > 64 ? long(0xff000000u | (seed >> 8)) : long(0xff000000u | color));
        }
        XChangeProperty(d, w, XInternAtom(d, "_NET_WM_ICON", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(data.data()), static_cast<int>(data.size()));
    }
    XSelectInput(d, w, ExposureMask | StructureNotifyMask);
    XMapWindow(d, w);
    // Wait until the window manager has mapped the window (a dock may never be viewable
    // in the usual sense, so give up waiting after a while).
    for (int i = 0; i < 200; ++i) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(d, w, &attributes) && attributes.map_state == IsViewable) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Openbox may place the window itself; put it where the test asked.
    XMoveWindow(d, w, x, y);
    XSync(d, False);
    std::printf("%lu\n", w);
    std::fflush(stdout);
    GC gc = XCreateGC(d, w, 0, nullptr);
    int frame = 0;
    for (;;) {
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
        }
        if (animate) {
            XSetForeground(d, gc, color);
            XFillRectangle(d, w, gc, 0, 0, width, height);
            XSetForeground(d, gc, 0xffffff);
            XFillRectangle(d, w, gc, (frame * 7) % std::max(1, width), 0, 40, height);
            XFlush(d);
            ++frame;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(animate ? 16 : 50));
    }
}
