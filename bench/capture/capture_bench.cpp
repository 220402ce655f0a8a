// Display takes with system audio on two cores, against ffmpeg (x11grab + PulseAudio,
// libx264 ultrafast + aac) recording the same animated screen in the same run: 720p at
// 30 fps on a 1280x720 screen and 1080p at 60 fps on a 1920x1080 screen. Both programs run
// under `taskset -c 0,1`. Printed per row: frames in the movie against the frame times of
// its duration, the dropped frames (the recorder's own count from its "timing" line; for
// ffmpeg the frames its output lacks plus those it dropped), CPU seconds and the ratio to
// ffmpeg's, the time to "ready" (ffmpeg: its first encoded frame) and from the stop request
// to "finished" (ffmpeg: its exit).
// Goals: at most 1 % dropped frames from the first frame, CPU at most 1.25x ffmpeg's at
// 720p30.
//
//   build/bin/capture_bench [seconds per take, default 10]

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
    long dropped = -1;  // counted by the program itself, when it says
    bool ok = false;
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

const std::vector<std::string> two_cores = {"taskset", "-c", "0,1"};

Outcome ours(const EnvChanges& env, int fps, const fs::path& movie, double seconds) {
    Outcome o;
    auto argv = two_cores;
    argv.insert(argv.end(), {recorder_path().string(), "record", movie.string(), "display", "default",
                             std::to_string(fps), "audio"});
    auto t0 = clock_type::now();
    Child recorder(argv, merge(env, {{"QUORVELLE_CAPTURE_DIAGNOSTICS", "1"}}), {.pipe_stdin = true, .pipe_stdout = true});
    auto ready = recorder.read_line(30s);
    o.start_latency = seconds_since(t0);
    if (!ready || ready->find("\"ready\"") == std::string::npos) {
        std::printf("recorder did not start: %s\n", ready ? ready->c_str() : "(nothing)");
        return o;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    auto t1 = clock_type::now();
    recorder.send("stop\n");
    while (auto line = recorder.read_line(30s)) {
        auto json = nlohmann::json::parse(*line, nullptr, false);
        if (json.is_object() && json.value("event", "") == "timing") o.dropped = json.value("droppedFrames", -1L);
        if (json.is_object() && json.value("event", "") == "finished") {
            o.stop_latency = seconds_since(t1);
            o.ok = true;
        }
    }
    recorder.wait(30s);
    o.cpu = recorder.cpu_seconds();
    o.frames = frame_count(movie);
    o.duration = movie_duration(movie);
    return o;
}

Outcome ffmpeg(const EnvChanges& env, const std::string& display, int width, int height, int fps,
               const fs::path& movie, double seconds) {
    Outcome o;
    auto argv = two_cores;
    argv.insert(argv.end(), {"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-progress", "pipe:1", "-f",
                             "x11grab", "-draw_mouse", "1", "-framerate", std::to_string(fps), "-video_size",
                             std::to_string(width) + "x" + std::to_string(height), "-i", display + "+0,0", "-f",
                             "pulse", "-i", "qv_out.monitor", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                             "yuv420p", "-c:a", "aac", "-b:a", "192k", movie.string()});
    auto t0 = clock_type::now();
    Child child(argv, env, {.pipe_stdin = true, .pipe_stdout = true});
    // Progress blocks come every half second; the first one with a frame counts as started.
    for (;;) {
        auto line = child.read_line(30s);
        if (!line) break;
        if (line->starts_with("frame=") && *line != "frame=0") break;
    }
    o.start_latency = seconds_since(t0);
    auto started = clock_type::now();
    long drop = 0;
    auto note = [&](const std::string& line) {
        if (line.starts_with("drop_frames=")) drop = std::stol(line.substr(12));
    };
    while (seconds_since(started) < seconds)
        if (auto line = child.read_line(100ms)) note(*line);
    auto t1 = clock_type::now();
    child.send("q");
    child.close_stdin();
    while (auto line = child.read_line(30s)) note(*line);
    child.wait(30s);
    o.stop_latency = seconds_since(t1);
    o.cpu = child.cpu_seconds();
    o.frames = frame_count(movie);
    o.duration = movie_duration(movie);
    o.dropped = drop;
    o.ok = o.frames > 0;
    return o;
}

void report(const char* name, int fps, const Outcome& o) {
    double expected = o.duration * fps;
    long missing = std::max(0L, long(expected + 0.5) - o.frames);
    long dropped = o.dropped >= 0 ? std::max(o.dropped, missing) : missing;
    std::printf("  %-18s frames %5ld of %6.0f  dropped %4ld (%5.2f %%)  cpu %6.2f s  ready %5.2f s  stop-to-end %5.2f s\n",
                name, o.frames, expected, dropped, expected > 0 ? 100.0 * dropped / expected : 100.0, o.cpu,
                o.start_latency, o.stop_latency);
}

void compare(int width, int height, int fps, double seconds) {
    Desktop desktop(width, height);
    Pulse pulse;
    desktop.open_window({"--class", "Bench", "--title", "animated", "--size",
                         std::to_string(width) + "x" + std::to_string(height), "--at", "0,0", "--animate"});
    auto tone = pulse.play_tone(seconds * 2 + 30);
    TempDir dir;
    auto env = merge(desktop.env(), pulse.env());
    auto a = ours(env, fps, dir.path / "ours.mp4", seconds);
    auto b = ffmpeg(env, desktop.display(), width, height, fps, dir.path / "ffmpeg.mp4", seconds);
    std::printf("%dx%d at %d fps, display take with system audio, 2 cores:\n", width, height, fps);
    report("quorvelle-capture", fps, a);
    report("ffmpeg x11grab", fps, b);
    std::printf("  cpu ratio (recorder / ffmpeg): %.2f%s\n", b.cpu > 0 ? a.cpu / b.cpu : 0.0,
                width == 1280 ? "  (goal at most 1.25)" : "");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) try {
    double seconds = argc > 1 ? std::stod(argv[1]) : 10.0;
    compare(1280, 720, 30, seconds);
    compare(1920, 1080, 60, seconds);
    std::printf("A/V offset: not measured by this benchmark.\n");
    return 0;
} catch (const std::exception& e) {
    // Caught so the servers' destructors stop them.
    std::printf("capture_bench: %s\n", e.what());
    return 1;
}
