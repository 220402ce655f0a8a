// A/V reference for the capture benchmark: a full-screen window that turns white exactly
// while a tone burst is heard. It plays into the default PulseAudio sink 50 ms bursts of
// 1 kHz after a second of silence, 0.7, 1.1, 0.9 and 1.3 s apart in turn (uneven, so a
// track misplaced by whole seconds cannot pass for one in place), and paints the window white when
// PulseAudio's own playback position (what the sink has read, less what it holds unplayed) reaches
// a burst and black again when it ends. It prints "ready" once the window is mapped and
// runs until it is terminated. With "paints" it also prints, for each turn to white,
// "white T LATE": T the monotonic clock's seconds just before the paint was asked for, LATE
// how many seconds of the burst had already played by then. With "long" as well, each
// burst (and flash) lasts 0.3 s, so a picture taken late still finds the window white.
//
// The playback position is taken from the server's newest timing answer (one is asked for
// after each write), never from the client library's interpolated latency: that smooths
// the answers over time and wanders by a few milliseconds, more than the placement it is
// the reference for.
//
//   quorvelle_capture_flash_fixture WIDTH HEIGHT [paints [long]]

#include <X11/Xlib.h>
#include <pulse/pulseaudio.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

namespace {

double monotonic_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Where playback stands: the stream's sample `sample` (fractional) plays at monotonic time
// `at`; unknown until the stream plays.
struct Position {
    bool known = false;
    double sample = 0;
    double at = 0;
};

// A playback stream on the default sink that tells where playback stands from the server's
// own timing answers: the sink has read `read_index` of the
// stream and holds `sink_usec` of it not yet played, at the answer's time stamp.
class Playback {
public:
    ~Playback() {
        if (loop_) pa_threaded_mainloop_stop(loop_);
        if (asking_) pa_operation_unref(asking_);
        if (stream_) pa_stream_unref(stream_);
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_threaded_mainloop_free(loop_);
    }

    bool open(const pa_sample_spec& format, const pa_buffer_attr& attr) {
        format_ = format;
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return false;
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "flash");
        if (!context_) return false;
        pa_context_set_state_callback(context_, [](pa_context*, void* l) { signal(l); }, loop_);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) return false;
        if (pa_threaded_mainloop_start(loop_) < 0) return false;
        Lock lock(loop_);
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) return false;
            pa_threaded_mainloop_wait(loop_);
        }
        stream_ = pa_stream_new(context_, "flash", &format_, nullptr);
        if (!stream_) return false;
        pa_stream_set_state_callback(stream_, [](pa_stream*, void* l) { signal(l); }, loop_);
        pa_stream_set_write_callback(stream_, [](pa_stream*, std::size_t, void* l) { signal(l); }, loop_);
        if (pa_stream_connect_playback(stream_, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0)
            return false;
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) return true;
            if (!PA_STREAM_IS_GOOD(state)) return false;
            pa_threaded_mainloop_wait(loop_);
        }
    }

    // Writes `bytes` once the stream takes them; then where playback stood at the newest
    // timing answer, once the stream plays (before that, where the first sample will play
    // is not known yet). The answers are asked for without waiting, so a slow answer never
    // holds up the writes.
    std::optional<Position> write(const void* data, std::size_t bytes) {
        Lock lock(loop_);
        while (pa_stream_writable_size(stream_) < bytes) {
            if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) return std::nullopt;
            pa_threaded_mainloop_wait(loop_);
        }
        if (pa_stream_write(stream_, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) return std::nullopt;
        if (!asking_) {
            asking_ = pa_stream_update_timing_info(stream_, &Playback::answered, this);
            if (!asking_) return std::nullopt;
        }
        return position_;
    }

private:
    struct Lock {
        explicit Lock(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
        ~Lock() { pa_threaded_mainloop_unlock(loop); }
        pa_threaded_mainloop* loop;
    };
    static void signal(void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

    // On the loop's own thread, its lock held.
    static void answered(pa_stream* s, int success, void* user) {
        auto* self = static_cast<Playback*>(user);
        pa_operation_unref(self->asking_);
        self->asking_ = nullptr;
        const pa_timing_info* info = success ? pa_stream_get_timing_info(s) : nullptr;
        if (!info || info->read_index_corrupt || !info->playing) return;
        timespec wall{}, mono{};
        clock_gettime(CLOCK_REALTIME, &wall);
        clock_gettime(CLOCK_MONOTONIC, &mono);
        const double wall_minus_mono = double(wall.tv_sec - mono.tv_sec) + double(wall.tv_nsec - mono.tv_nsec) * 1e-9;
        const double stamp = double(info->timestamp.tv_sec) + double(info->timestamp.tv_usec) * 1e-6;
        const double frame_bytes = double(pa_frame_size(&self->format_));
        self->position_ = Position{true, double(info->read_index) / frame_bytes - double(info->sink_usec) * 1e-6 * self->format_.rate,
                                   stamp - wall_minus_mono};
    }

    pa_sample_spec format_{};
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    pa_operation* asking_ = nullptr;
    Position position_;
};

}  // namespace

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
    // Never waits for a full buffer again after running dry: a writer held up (a busy
    // machine) then loses what it was late with instead of moving every later burst.
    attr.prebuf = 0;
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    Playback playback;
    if (!playback.open(format, attr)) return 2;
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
        auto position = playback.write(samples.data(), samples.size() * sizeof(short));
        if (!position) return 3;
        written += chunk;
        // The sample playing now: the one playing at the answer's time, moved on by the
        // time since.
        const double now = monotonic_seconds();
        const long playing = position->known ? long(std::floor(position->sample + (now - position->at) * rate)) : -1;
        bool on = sounding(playing);
        if (on != white) {
            white = on;
            if (log_paints && white) {
                std::printf("white %.6f %.6f\n", now, double(into_burst(playing)) / rate);
                std::fflush(stdout);
            }
            XSetWindowBackground(d, w, white ? 0xffffff : 0x000000);
            XClearWindow(d, w);
            XFlush(d);
        }
    }
}
