// Plays a 1920x1080 30 fps screen recording through libQuorvellePlayback as a desktop
// shell would (a host window on a private Xvfb, the library loaded with dlopen, a
// 960x540 surface, frame sampling on), once plain and once with frame style, following
// zoom and webcam bubble, all on two CPUs. Prints presented frames per second, dropped
// frames, the largest gap between presented frames and the CPU per second of video,
// against two plain players measured in the same run on the same CPUs: ffplay showing the
// file in a 960x540 window on the same X server, and a plain libav decode with swscale to
// 960x540. No sound server runs, so the clock is the monotonic clock.
//
//   build/bin/live_preview_bench [seconds]     (default 60)

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "quorvelle_playback.h"

#include "bench_cpu.h"
#include "media.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace fs = std::filesystem;
using namespace quorvelle::playback;
using quorvelle::bench::cpu_seconds;
using quorvelle::bench::pin_to_two_cores;
using Json = nlohmann::json;
using clock_type = std::chrono::steady_clock;

extern char** environ;

namespace {

bool make(const std::string& command) { return std::system(command.c_str()) == 0; }

// A private X server; its display number once it is ready.
pid_t start_xvfb(std::string& display) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                          nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    display = ":" + number;
    return number.empty() ? -1 : pid;
}

struct Library {
    quorvelle_preview_fn preview = nullptr;
    quorvelle_preview_free_fn release = nullptr;
    Json call(void* view, const Json& request) const {
        char* reply = preview(view, request.dump().c_str());
        Json parsed = Json::parse(reply);
        release(reply);
        return parsed;
    }
};

struct Run {
    double fps = 0, gap = 0, cpu = 0, seconds = 0;
    long frames = 0, dropped = 0;
};

// ffplay showing the file in a window of the shown size, without sound, to its end: the
// CPU seconds it took (user and system), or a negative number when it did not run.
double ffplay_cpu(const fs::path& file, int width, int height) {
    const std::string w = std::to_string(width), h = std::to_string(height);
    const char* argv[] = {"ffplay", "-hide_banner", "-loglevel", "error", "-autoexit", "-an", "-noborder",
                          "-x", w.c_str(), "-y", h.c_str(), file.c_str(), nullptr};
    // The software renderer: a plain player drawing on the CPU, as the preview does.
    setenv("SDL_RENDER_DRIVER", "software", 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "ffplay", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

Run play(const Library& lib, void* view, const Json& project, double seconds) {
    lib.call(view, {{"action", "load"}, {"params", {{"session", "bench"}, {"project", project}}}});
    lib.call(view, {{"action", "geometry"},
                    {"params", {{"session", "bench"}, {"x", 0}, {"y", 0}, {"width", 960}, {"height", 540},
                                {"radius", 12}, {"mediaX", 0}, {"mediaY", 0}, {"mediaWidth", 960},
                                {"mediaHeight", 540}}}});
    for (int i = 0; i < 1000; ++i) {
        Json s = lib.call(view, {{"action", "status"}, {"params", {{"session", "bench"}}}});
        if (s["itemStatus"] == 1 && !s["preparing"].get<bool>()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double c0 = cpu_seconds();
    const auto t0 = clock_type::now();
    lib.call(view, {{"action", "command"}, {"params", {{"session", "bench"}, {"playing", true}}}});
    Json s;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        s = lib.call(view, {{"action", "status"}, {"params", {{"session", "bench"}}}});
        if (!s["playing"].get<bool>() || s["error"] != "") break;
    }
    Run run;
    run.seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
    run.cpu = cpu_seconds() - c0;
    run.frames = s["frames"].get<long>();
    run.fps = run.frames / run.seconds;
    run.gap = s["maxFrameGap"].get<double>();
    run.dropped = std::max(0L, std::lround(seconds * 30) - 1 - run.frames);
    if (s["error"] != "") std::printf("playback failed: %s\n", s["error"].get<std::string>().c_str());
    lib.call(view, {{"action", "destroy"}, {"params", {{"session", "bench"}}}});
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    char pattern[] = "/tmp/quorvelle-live-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const fs::path folder = pattern;
    const fs::path screen = folder / "screen.mp4", camera = folder / "camera.mp4";
    const std::string length = std::to_string(seconds);
    if (!make("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=1920x1080:r=30:d=" + length +
              " -c:v libx264 -preset veryfast -pix_fmt yuv420p " + screen.string()) ||
        !make("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=s=640x480:r=30:d=" + length +
              " -c:v libx264 -preset veryfast -pix_fmt yuv420p " + camera.string())) {
        std::puts("ffmpeg could not make the fixtures");
        return 1;
    }
    std::string display;
    const pid_t xvfb = start_xvfb(display);
    if (xvfb < 0) {
        std::puts("Xvfb did not start");
        return 1;
    }
    setenv("DISPLAY", display.c_str(), 1);
    setenv("QUORVELLE_PREVIEW_DIAGNOSTICS", "1", 1);
    setenv("PULSE_SERVER", (folder / "no-sound-server").c_str(), 1);
    const int cores = pin_to_two_cores();

    // The host window.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_screen_t* root = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t host = xcb_generate_id(c);
    const std::uint32_t values[] = {0x202020, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, host, root->root, 0, 0, 1280, 720, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      root->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, host);
    xcb_flush(c);
    void* view = reinterpret_cast<void*>(static_cast<std::uintptr_t>(host));

    const fs::path self = fs::read_symlink("/proc/self/exe");
    void* handle = dlopen((self.parent_path().parent_path() / "lib" / "libQuorvellePlayback.so").c_str(), RTLD_NOW);
    if (!handle) {
        std::printf("dlopen: %s\n", dlerror());
        return 1;
    }
    Library lib;
    lib.preview = reinterpret_cast<quorvelle_preview_fn>(dlsym(handle, "quorvelle_preview"));
    lib.release = reinterpret_cast<quorvelle_preview_free_fn>(dlsym(handle, "quorvelle_preview_free"));

    // Baselines: ffplay on the same X server, and a plain decode of the same recording
    // with swscale to the shown size, as fast as it goes.
    const double player_cpu = ffplay_cpu(screen, 960, 540);
    const int frames = static_cast<int>(seconds * 30);
    auto decoder = VideoDecoder::open(screen.string());
    PictureScaler scaler;
    Image shown(960, 540);
    auto t0 = clock_type::now();
    double c0 = cpu_seconds();
    for (int i = 0; i < frames; ++i) {
        auto frame = (*decoder)->frame_at(i / 30.0);
        if (!frame || !scaler.convert(*frame, {}, shown, PixelOrder::bgra)) return 1;
    }
    const double decode_seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
    const double decode_cpu = cpu_seconds() - c0;

    Json cursor = Json::array();
    for (int i = 0; i <= seconds * 10; ++i) {
        cursor.push_back({{"t", i / 10.0}, {"x", 0.5 + 0.4 * std::sin(i / 7.0)}, {"y", 0.5 + 0.3 * std::cos(i / 5.0)}});
    }
    const Json plain = {
        {"sources", {{{"id", "screen"}, {"path", screen.string()}, {"fps", 30}, {"width", 1920}, {"height", 1080}}}},
        {"clips", {{{"sourceId", "screen"}, {"in", 0}, {"out", seconds}, {"speed", 1}}}},
        {"audioClips", Json::array()}};
    const Json styled = {
        {"sources",
         {{{"id", "screen"}, {"path", screen.string()}, {"fps", 30}, {"width", 1920}, {"height", 1080},
           {"recording", {{"webcam", "camera"}}}, {"cursor", cursor}},
          {{"id", "camera"}, {"path", camera.string()}, {"fps", 30}, {"width", 640}, {"height", 480}}}},
        {"clips", {{{"sourceId", "screen"}, {"in", 0}, {"out", seconds}, {"speed", 1}}}},
        {"audioClips", Json::array()},
        {"style", {{"background", "ocean"}, {"padding", 7}, {"radius", 16}, {"shadow", 60}, {"aspectRatio", "16:9"}}},
        {"zooms", {{{"start", 0}, {"end", seconds}, {"scale", 1.8}, {"x", 0.5}, {"y", 0.5}, {"follow", true}}}}};

    const Run a = play(lib, view, plain, seconds);
    const Run b = play(lib, view, styled, seconds);

    std::printf("cores: %d, %.0f s of 1920x1080 at 30 fps shown at 960x540\n", cores, seconds);
    if (player_cpu >= 0) {
        std::printf("ffplay (software renderer), 960x540 window: CPU %.3f s per second of video\n",
                    player_cpu / seconds);
    } else {
        std::puts("ffplay: did not run");
    }
    std::printf("plain decode + swscale to 960x540: %.1f fps flat out, CPU %.3f s per second of video\n",
                frames / decode_seconds, decode_cpu / seconds);
    for (const auto& [name, r] : {std::pair{"live preview, no style", a}, {"live preview, style+zoom+bubble", b}}) {
        std::printf("%s: %.1f presented fps, %ld of %ld frames dropped (%.2f %%), largest gap %.3f s, "
                    "CPU %.3f s per second of video; ratio to ffplay %s, to plain decode + swscale %.2f\n",
                    name, r.fps, r.dropped, std::lround(seconds * 30) - 1,
                    100.0 * r.dropped / (std::lround(seconds * 30) - 1), r.gap, r.cpu / seconds,
                    player_cpu > 0 ? std::to_string(r.cpu / player_cpu).substr(0, 4).c_str() : "-",
                    r.cpu / decode_cpu);
    }
    xcb_disconnect(c);
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    fs::remove_all(folder);
    return 0;
}
