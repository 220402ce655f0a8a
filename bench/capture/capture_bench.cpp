// Records one animated 1280x720 window for 20 s at 30 fps with system audio, first with
// quorvelle-capture, then with ffmpeg (x11grab + PulseAudio, libx264 ultrafast + aac), and
// prints frames kept, CPU time (and its ratio to ffmpeg's), start latency and
// stop-to-finished latency. Goals: CPU within 1.25x of ffmpeg's, under 1 % dropped frames.
//
//   build/bin/capture_bench [seconds]

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "harness.h"

using namespace qvtest;
using clock_type = std::chrono::steady_clock;

namespace {

struct Outcome {
    double cpu = 0, start_latency = 0, stop_latency = 0, duration = 0;
    long frames = 0;
};

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

long frame_count(const fs::path& movie) {
    auto out = capture_output({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                               "stream=nb_read_packets", "-of", "csv=p=0", movie.string()});
    return out.empty() ? 0 : std::stol(out);
}

double movie_duration(const fs::path& movie) {
    auto out = capture_output({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                               movie.string()});
    return out.empty() ? 0 : std::stod(out);
}

Outcome ours(const EnvChanges& env, std::uint32_t window, const fs::path& movie, double seconds) {
    Outcome o;
    auto t0 = clock_type::now();
    Child recorder({recorder_path().string(), "record", movie.string(), "window", std::to_string(window), "30", "audio"},
                   env, {.pipe_stdin = true, .pipe_stdout = true});
    auto ready = recorder.read_line(30s);
    o.start_latency = seconds_since(t0);
    if (!ready || ready->find("\"ready\"") == std::string::npos) {
        std::printf("recorder did not start: %s\n", ready ? ready->c_str() : "(nothing)");
        return o;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    auto t1 = clock_type::now();
    recorder.send("stop\n");
    auto finished = recorder.read_line(30s);
    o.stop_latency = seconds_since(t1);
    recorder.wait(30s);
    o.cpu = recorder.cpu_seconds();
    o.frames = frame_count(movie);
    o.duration = movie_duration(movie);
    return o;
}

Outcome ffmpeg(const EnvChanges& env, const std::string& display, Desktop::Geometry g, const fs::path& movie,
               double seconds) {
    Outcome o;
    auto t0 = clock_type::now();
    Child child({"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-progress", "pipe:1", "-f", "x11grab",
                 "-framerate", "30", "-video_size", std::to_string(g.width) + "x" + std::to_string(g.height), "-i",
                 display + "+" + std::to_string(g.x) + "," + std::to_string(g.y), "-f", "pulse", "-i",
                 "qv_out.monitor", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                 movie.string()},
                env, {.pipe_stdin = true, .pipe_stdout = true});
    // Progress blocks come every half second; the first one with a frame counts as started.
    for (;;) {
        auto line = child.read_line(30s);
        if (!line) break;
        if (line->starts_with("frame=") && *line != "frame=0") break;
    }
    o.start_latency = seconds_since(t0);
    auto started = clock_type::now();
    while (seconds_since(started) < seconds) child.read_line(100ms);
    auto t1 = clock_type::now();
    child.send("q");
    child.close_stdin();
    while (child.read_line(30s)) {
    }
    child.wait(30s);
    o.stop_latency = seconds_since(t1);
    o.cpu = child.cpu_seconds();
    o.frames = frame_count(movie);
    o.duration = movie_duration(movie);
    return o;
}

void report(const char* name, const Outcome& o) {
    double expected = o.duration * 30;
    double dropped = expected > 0 ? 100.0 * (expected - double(o.frames)) / expected : 100;
    std::printf("%-18s frames %5ld of %6.0f (%5.2f %% missing)  cpu %6.2f s  start %5.2f s  stop-to-end %5.2f s\n",
                name, o.frames, expected, dropped < 0 ? 0 : dropped, o.cpu, o.start_latency, o.stop_latency);
}

}  // namespace

int main(int argc, char** argv) try {
    double seconds = argc > 1 ? std::stod(argv[1]) : 20.0;
    Desktop desktop;
    Pulse pulse;
    auto window = desktop.open_window({"--class", "Bench", "--title", "animated", "--size", "1280x720", "--at", "0,0",
                                       "--animate"});
    auto geometry = desktop.geometry(window);
    auto tone = pulse.play_tone(seconds * 2 + 30);
    TempDir dir;
    auto env = merge(desktop.env(), pulse.env());

    auto a = ours(env, window, dir.path / "ours.mp4", seconds);
    auto b = ffmpeg(env, desktop.display(), geometry, dir.path / "ffmpeg.mp4", seconds);
    report("quorvelle-capture", a);
    report("ffmpeg x11grab", b);
    std::printf("cpu ratio (recorder / ffmpeg): %.2f  (goal at most 1.25)\n", b.cpu > 0 ? a.cpu / b.cpu : 0.0);
    return 0;
} catch (const std::exception& e) {
    // Caught so the servers' destructors stop them.
    std::printf("capture_bench: %s\n", e.what());
    return 1;
}
