// A/V reference for the capture benchmark: a full-screen window that turns white exactly
// while a tone burst is heard. It plays into the default PulseAudio sink 50 ms bursts of
// 1 kHz after a second of silence, 0.7, 1.1, 0.9 and 1.3 s apart in turn (uneven, so a
// track misplaced by whole seconds cannot pass for one in place), and paints the window white when
// PulseAudio's own playback position (samples written minus the reported latency) reaches
// a burst and black again when it ends. It prints "ready" once the window is mapped and
// runs until it is terminated. With "paints" it also prints, for each turn to white,
// "white T LATE": T the monotonic clock's seconds just before the paint was asked for, LATE
// how many seconds of the burst had already played by then. With "long" as well, each
// burst (and flash) lasts 0.3 s, so a picture taken late still finds the window white.
//
//   quorvelle_capture_flash_fixture WIDTH HEIGHT [paints [long]]

#include <X11/Xlib.h>
#include <pulse/simple.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

int main(int argc, char** argv) {
    int width = argc > 2 ? std::atoi(argv[1]) : 1920, height = argc > 2 ? std::atoi(argv[2]) : 1080;
    const bool log_paints = argc > 3 && std::strcmp(argv[3], "paints") == 0;
    const bool long_bursts = log_paints && argc > 4 && std::strcmp(argv[4], "long") == 0;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 1;
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, width, height, 0, 0, 0x000000);
    XSelectInput(d, w, StructureNotifyMask);
    XMapWindow(d, w);
    for (XEvent e;;) {
        XNextEvent(d, &e);
        if (e.type == MapNotify) break;
    }
    XMoveWindow(d, w, 0, 0);
    XSync(d, False);

    const int rate = 48000, chunk = rate / 200;  // 5 ms
    pa_sample_spec format{PA_SAMPLE_S16LE, rate, 1};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(rate / 25 * 2);  // 40 ms
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    int error = 0;
    pa_simple* s = pa_simple_new(nullptr, "flash", PA_STREAM_PLAYBACK, nullptr, "flash", &format, nullptr, &attr, &error);
    if (!s) return 2;
    std::printf("ready\n");
    std::fflush(stdout);

    const long burst = long_bursts ? rate * 3 / 10 : rate / 20, first = rate;
    // Where the bursts start within the four-second cycle.
    const long starts[] = {0, rate * 7 / 10, rate * 18 / 10, rate * 27 / 10}, cycle = 4 * rate;
    // Frames of the burst sounding at sample n already played, or -1 between bursts.
    auto into_burst = [&](long n) -> long {
        if (n < first) return -1;
        long at = (n - first) % cycle;
        for (long start : starts)
            if (at >= start && at - start < burst) return at - start;
        return -1;
    };
    auto sounding = [&](long n) { return into_burst(n) >= 0; };
    long written = 0;
    bool white = false;
    std::vector<short> samples(chunk);
    for (;;) {
        for (int i = 0; i < chunk; ++i) {
            long n = written + i;
            bool on = sounding(n);
            samples[i] = on ? short(12000 * std::sin(2 * M_PI * 1000.0 * double(n) / rate)) : 0;
        }
        if (pa_simple_write(s, samples.data(), samples.size() * sizeof(short), &error) < 0) return 3;
        written += chunk;
        pa_usec_t latency = pa_simple_get_latency(s, &error);
        long playing = written - long(double(latency) * rate / 1e6);
        bool on = sounding(playing);
        if (on != white) {
            white = on;
            if (log_paints && white) {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                std::printf("white %.6f %.6f\n", double(now.tv_sec) + double(now.tv_nsec) * 1e-9,
                            double(into_burst(playing)) / rate);
                std::fflush(stdout);
            }
            XSetWindowBackground(d, w, white ? 0xffffff : 0x000000);
            XClearWindow(d, w);
            XFlush(d);
        }
    }
}
