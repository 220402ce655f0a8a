// Display takes with system audio on two cores, against ffmpeg (x11grab + PulseAudio,
// libx264 ultrafast + aac) recording the same animated screen in the same run: 720p at
// 30 fps on a 1280x720 screen and 1080p at 60 fps on a 1920x1080 screen. Both programs run
// under `taskset -c 0,1`. Printed per row: frames in the movie against the frame times of
// its duration, the dropped frames (the recorder's own count from its "timing" line; for
// ffmpeg the frames its output lacks, or those it dropped or repeated), CPU seconds and the ratio to
// ffmpeg's, the time to "ready" (ffmpeg: its first encoded frame) and from the stop request
// to "finished" (ffmpeg: its exit).
// Then the A/V offset: a window that flashes white exactly while PulseAudio plays a tone
// burst (by PulseAudio's own playback position), recorded three times by the recorder and
// once by ffmpeg; the offset is the sound's onset minus the flash's in the movie. The
// recorder's takes also record a microphone that hears the same sink, and the distance
// from each burst in the microphone file (placed by its "offset") to the same burst in the
// system audio is printed beside it.
// Then the webcam side recording: a 720p30 display take with the generated 1280x720 camera at
// 30 fps (the test program quorvelle-capture-test-camera), printing the frames the webcam
// file keeps against the frame times of its duration, beside the same ratio for the take's
// own movie in the same run. A busy machine makes the recorder drop camera frames rather
// than fall behind.
// Goals: at most 1 % dropped frames from the first frame, CPU at most 1.25x ffmpeg's at
// 720p30, |A/V offset| at most 40 ms in every take, the webcam keeping at least two thirds
// of its frames (20 of 30 a second).
//
// Last, the microphone alone, take by take, from two kinds of virtual microphone, at 30
// and 60 fps, and with the microphone suspended midway.
//
//   build/bin/capture_bench [seconds per take, default 10] [av: the A/V offsets alone |
//                            camera: the webcam alone |
//                            av-load [busy processes, default 8] [takes, default 3]: the
//                            A/V offsets per burst beside that many busy processes |
//                            microphone [takes per case, default 3] [cases whose name holds
//                            this]: the microphone alone |
//                            sink [busy processes, default 0] [pipe bytes, default 32768]
//                            [stall every s] [stall s]: system audio on a pipe sink read at
//                            real time, every burst against when it played]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <time.h>

#include "harness.h"

using namespace qvtest;
using clock_type = std::chrono::steady_clock;

namespace {

struct Outcome {
    double cpu = 0, start_latency = 0, stop_latency = 0, duration = 0;
    long frames = 0;
    long dropped = -1;  // counted by the program itself, when it says
    std::string drops;  // the recorder's drops by cause
    std::string grabs;  // how long the recorder's grabs took, how old its pictures were at their stamps
    double microphone_offset = 0;  // the microphone file's start minus the movie's
    double origin = 0;             // host time of the movie's first frame ("firstCompletePTS")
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

// `at_ready` runs once the take has started, `midway` halfway through it.
Outcome ours(const EnvChanges& env, int fps, const fs::path& movie, double seconds,
             const std::string& microphone = "off", const std::function<void()>& midway = {},
             const std::function<void()>& at_ready = {}) {
    Outcome o;
    auto argv = two_cores;
    argv.insert(argv.end(), {recorder_path().string(), "record", movie.string(), "display", "default",
                             std::to_string(fps), "audio", microphone});
    auto t0 = clock_type::now();
    Child recorder(argv, merge(env, {{"QUORVELLE_CAPTURE_DIAGNOSTICS", "1"}}), {.pipe_stdin = true, .pipe_stdout = true});
    // A machine crowded far beyond its cores (the av-load rows) can keep the pinned
    // recorder from its start for longer than half a minute; the time is printed anyway.
    auto ready = recorder.read_line(180s);
    o.start_latency = seconds_since(t0);
    if (!ready || ready->find("\"ready\"") == std::string::npos) {
        std::printf("recorder did not start: %s\n", ready ? ready->c_str() : "(nothing)");
        return o;
    }
    if (at_ready) at_ready();
    if (midway) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 2));
        midway();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 2));
    } else {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    auto t1 = clock_type::now();
    recorder.send("stop\n");
    while (auto line = recorder.read_line(180s)) {
        auto json = nlohmann::json::parse(*line, nullptr, false);
        if (json.is_object() && json.value("event", "") == "timing") {
            o.dropped = json.value("droppedFrames", -1L);
            if (json.contains("frameDrops")) o.drops = json["frameDrops"].dump();
            if (json.contains("grabMs"))
                o.grabs = "grabs (ms) " + json["grabMs"].dump() + ", pictures before their stamps (ms) " +
                          json.value("pictureAgeMs", nlohmann::json()).dump() + ", retaken " +
                          json.value("retakenFrames", nlohmann::json()).dump();
            if (json.contains("firstCompletePTS") && json["firstCompletePTS"].is_number())
                o.origin = json["firstCompletePTS"].get<double>();
        }
        if (json.is_object() && json.value("event", "") == "finished") {
            o.stop_latency = seconds_since(t1);
            o.ok = true;
            if (json.contains("microphone")) o.microphone_offset = json["microphone"].value("offset", 0.0);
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
    // A repeated frame stands for a grab that came too late: it counts as dropped.
    long drop = 0, dup = 0;
    auto note = [&](const std::string& line) {
        if (line.starts_with("drop_frames=")) drop = std::stol(line.substr(12));
        if (line.starts_with("dup_frames=")) dup = std::stol(line.substr(11));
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
    o.dropped = drop + dup;
    o.ok = o.frames > 0;
    return o;
}

// ffmpeg's picture alone into Matroska with x11grab's own stamps kept (-copyts), for the
// lag of its frames against the paints they show.
void ffmpeg_picture(const EnvChanges& env, const std::string& display, int width, int height, int fps,
                    const fs::path& movie, double seconds) {
    auto argv = two_cores;
    argv.insert(argv.end(), {"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-f", "x11grab",
                             "-draw_mouse", "1", "-framerate", std::to_string(fps), "-video_size",
                             std::to_string(width) + "x" + std::to_string(height), "-i", display + "+0,0", "-copyts",
                             "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-f", "matroska",
                             movie.string()});
    Child child(argv, env, {.pipe_stdin = true, .pipe_stdout = false});
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds + 1));
    child.send("q");
    child.close_stdin();
    child.wait(30s);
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
    TestFolder dir;
    auto env = merge(desktop.env(), pulse.env());
    auto a = ours(env, fps, dir.path() / "ours.mp4", seconds);
    auto b = ffmpeg(env, desktop.display(), width, height, fps, dir.path() / "ffmpeg.mp4", seconds);
    std::printf("%dx%d at %d fps, display take with system audio, 2 cores:\n", width, height, fps);
    report("quorvelle-capture", fps, a);
    if (!a.drops.empty()) std::printf("  %-18s dropped by cause %s\n", "", a.drops.c_str());
    report("ffmpeg x11grab", fps, b);
    std::printf("  cpu ratio (recorder / ffmpeg): %.2f%s\n", b.cpu > 0 ? a.cpu / b.cpu : 0.0,
                width == 1280 ? "  (goal at most 1.25)" : "");
    std::fflush(stdout);
}

// One flash of the movie: the time of its first white frame and the audio onset minus that
// frame's time, in seconds (positive: the sound comes late). The white frame's own time is
// taken, as a viewer sees it: a picture that trails its paint shows in the offset.
struct Flash {
    double white_frame = 0;
    double offset = 0;
};

std::vector<Flash> av_flashes(const fs::path& movie) {
    const auto times = video_packet_times(movie);
    // One byte per frame of the movie: a constant-rate output would repeat frames into
    // the gaps of dropped ones and put every later flash on the wrong frame time.
    auto light = output_bytes({"ffmpeg", "-loglevel", "error", "-i", movie.string(), "-vf",
                               "crop=64:64:iw/2:ih/2,scale=1:1,format=gray", "-fps_mode", "passthrough", "-f", "rawvideo", "-"});
    std::vector<double> flashes;
    for (std::size_t i = 1; i < light.size() && i < times.size(); ++i)
        if ((unsigned char)light[i] >= 128 && (unsigned char)light[i - 1] < 128) flashes.push_back(times[i]);
    auto sounds = sound_onsets(movie);
    std::vector<Flash> found;
    for (double white : flashes) {
        const double f = white;
        double best = 1e9;
        for (double a : sounds)
            if (std::abs(a - f) < std::abs(best)) best = a - f;
        if (std::abs(best) < 0.5) found.push_back({white, best});
    }
    return found;
}

std::vector<double> av_offsets(const fs::path& movie) {
    std::vector<double> offsets;
    for (const auto& flash : av_flashes(movie)) offsets.push_back(flash.offset);
    return offsets;
}

// The flash window's "white T LATE" lines read so far: when it asked for each white paint
// (host clock) and how much of the burst had played by then.
struct Paint {
    double at = 0, late = 0;
};

std::vector<Paint> read_paints(Child& flash) {
    std::vector<Paint> paints;
    while (auto line = flash.read_line(100ms)) {
        Paint p;
        if (std::sscanf(line->c_str(), "white %lf %lf", &p.at, &p.late) == 2) paints.push_back(p);
    }
    return paints;
}

// How long after its paint each turn to white of `movie` is stamped, its stamps on the
// clock of the program that took them: the monotonic clock the paints are on, or the
// wall clock, told apart by how far each is from the first stamp.
std::vector<double> picture_lags(const fs::path& movie, const std::vector<Paint>& paints) {
    const auto times = video_packet_times(movie);
    const auto light = output_bytes({"ffmpeg", "-loglevel", "error", "-i", movie.string(), "-vf",
                                     "crop=64:64:iw/2:ih/2,scale=1:1,format=gray", "-fps_mode", "passthrough", "-f",
                                     "rawvideo", "-"});
    std::vector<double> lags;
    if (times.empty() || paints.empty()) return lags;
    timespec wall{}, mono{};
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    const double wall_now = double(wall.tv_sec) + 1e-9 * double(wall.tv_nsec);
    const double mono_now = double(mono.tv_sec) + 1e-9 * double(mono.tv_nsec);
    const double to_monotonic =
        std::abs(times.front() - wall_now) < std::abs(times.front() - mono_now) ? mono_now - wall_now : 0.0;
    for (std::size_t i = 1; i < light.size() && i < times.size(); ++i) {
        if ((unsigned char)light[i] < 128 || (unsigned char)light[i - 1] >= 128) continue;
        const double stamped = times[i] + to_monotonic;
        const Paint* paint = nullptr;
        for (const auto& p : paints)
            if (!paint || std::abs(p.at - stamped) < std::abs(paint->at - stamped)) paint = &p;
        if (paint && std::abs(paint->at - stamped) < 0.5) lags.push_back(stamped - paint->at);
    }
    return lags;
}

std::string min_median_max(std::vector<double> values) {
    if (values.empty()) return "none";
    std::sort(values.begin(), values.end());
    char text[96];
    std::snprintf(text, sizeof text, "min %+.1f  median %+.1f  max %+.1f ms", 1000 * values.front(),
                  1000 * values[values.size() / 2], 1000 * values.back());
    return text;
}

std::string summary(const std::vector<double>& offsets, const char* what) {
    if (offsets.empty()) return std::string("no ") + what + " found";
    double sum = 0, worst = 0;
    for (double o : offsets) {
        sum += o;
        if (std::abs(o) > std::abs(worst)) worst = o;
    }
    char text[128];
    std::snprintf(text, sizeof text, "%2zu %s  mean %+6.1f ms  worst %+6.1f ms", offsets.size(), what,
                  1000 * sum / double(offsets.size()), 1000 * worst);
    return text;
}

void report_av(const char* name, const std::vector<double>& offsets) {
    std::printf("  %-18s %s\n", name, summary(offsets, "flashes").c_str());
}

// A window that flashes white while PulseAudio plays a tone burst, recorded three times by
// the recorder and once by ffmpeg: how far the sound lies from the picture in each take.
void av_offset(double seconds) {
    Desktop desktop(1280, 720);
    Pulse pulse;
    Child flash({(build_dir() / "bin" / "quorvelle_capture_flash_fixture").string(), "1280", "720"},
                merge(desktop.env(), pulse.env()), {.pipe_stdin = false, .pipe_stdout = true});
    if (!flash.read_line(30s)) throw std::runtime_error("the flash fixture did not start");
    std::this_thread::sleep_for(1500ms);
    TestFolder dir;
    auto env = merge(desktop.env(), pulse.env());
    // A microphone that hears exactly what the sink plays: the same bursts reach the
    // system audio and the microphone, so any distance between them after alignment is
    // the recorder's.
    run({"pactl", "load-module", "module-remap-source", "source_name=qv_mic_hears_out", "master=qv_out.monitor",
         "source_properties=device.description=BenchMicrophone"},
        pulse.env());
    std::printf("A/V offset, 1280x720 at 30 fps (goal |offset| at most 40 ms in every take), and the microphone\n"
                "against system audio after alignment (goal |offset| at most 20 ms):\n");
    for (int take = 1; take <= 3; ++take) {
        auto movie = dir.path() / ("ours-" + std::to_string(take) + ".mp4");
        auto outcome = ours(env, 30, movie, seconds, "qv_mic_hears_out");
        report_av(("recorder take " + std::to_string(take)).c_str(), av_offsets(movie));
        std::printf("  %-18s %s\n", "  microphone",
                    summary(side_sound_offsets(movie, movie.string() + ".microphone-original.m4a",
                                               outcome.microphone_offset),
                            "bursts")
                        .c_str());
    }
    auto theirs = dir.path() / "ffmpeg.mp4";
    ffmpeg(env, desktop.display(), 1280, 720, 30, theirs, seconds);
    report_av("ffmpeg x11grab", av_offsets(theirs));
    std::fflush(stdout);
}

std::string load_average() {
    std::ifstream loadavg("/proc/loadavg");
    std::string load;
    std::getline(loadavg, load);
    return load;
}

// The flashing window recorded beside `hogs` busy processes (each a shell spinning on one
// core, at the recorder's own priority, not pinned): the picture-to-sound offset of every
// burst, take by take, the bursts more than one frame (33 ms) off, and the frames the
// recorder dropped by its own count; then one ffmpeg take under the same load. The flash
// window itself paints late under load (after part of its burst has played): that
// lateness, which it reports with each paint, is taken off each burst's offset, so what
// is left is the recorder's. Also printed: how long after its paint was asked for each
// first white frame is stamped (never before it; at most a frame and a grab after it), and
// how many lie more than a frame after it; then the same for ffmpeg (x11grab of the same
// window, picture alone, its own stamps kept) under the same load. With 0 busy processes
// these are the figures at rest.
void av_under_load(double seconds, int hogs, int takes) {
    Desktop desktop(1280, 720);
    Pulse pulse;
    Child flash({(build_dir() / "bin" / "quorvelle_capture_flash_fixture").string(), "1280", "720", "paints"},
                merge(desktop.env(), pulse.env()), {.pipe_stdin = false, .pipe_stdout = true});
    if (!flash.read_line(30s)) throw std::runtime_error("the flash fixture did not start");
    std::this_thread::sleep_for(1500ms);
    TestFolder dir;
    auto env = merge(desktop.env(), pulse.env());
    std::vector<std::unique_ptr<Child>> busy;
    for (int i = 0; i < hogs; ++i)
        busy.push_back(std::make_unique<Child>(std::vector<std::string>{"sh", "-c", "while :; do :; done"}, EnvChanges{},
                                               Child::Options{}));
    std::printf("Picture to sound under load: %d busy processes beside the recorder, 1280x720 at 30 fps,\n"
                "%.0f s takes (goal: every burst within one frame, 33 ms); offsets are sound minus picture, the\n"
                "flash window's own lateness taken off; load average at start: %s\n",
                hogs, seconds, load_average().c_str());
    int all = 0, off = 0;
    std::vector<double> every_offset, every_stamp;
    for (int take = 1; take <= takes; ++take) {
        auto movie = dir.path() / ("loaded-" + std::to_string(take) + ".mp4");
        read_paints(flash);  // the paints before this take
        auto outcome = ours(env, 30, movie, seconds);
        const auto paints = read_paints(flash);
        std::string row;
        int take_off = 0, unmatched = 0;
        std::vector<double> offsets, stamps;
        for (const auto& f : av_flashes(movie)) {
            // The paint this flash shows: the nearest to its first white frame (paints are
            // at least 0.7 s apart).
            const double stamped = outcome.origin + f.white_frame;
            const Paint* paint = nullptr;
            for (const auto& p : paints)
                if (!paint || std::abs(p.at - stamped) < std::abs(paint->at - stamped)) paint = &p;
            if (!paint || std::abs(paint->at - stamped) > 0.5) {
                ++unmatched;
                continue;
            }
            const double o = f.offset + paint->late;
            offsets.push_back(o);
            stamps.push_back(stamped - paint->at);
            char text[16];
            std::snprintf(text, sizeof text, " %+.0f", 1000 * o);
            row += text;
            if (std::abs(o) > 1.0 / 30) ++take_off;
        }
        all += int(offsets.size());
        off += take_off;
        every_offset.insert(every_offset.end(), offsets.begin(), offsets.end());
        every_stamp.insert(every_stamp.end(), stamps.begin(), stamps.end());
        std::printf("  take %d  %2zu bursts (%d without a paint), %d beyond a frame, dropped %ld frames %s\n"
                    "          offsets %s; (ms):%s\n          white frame stamped after its paint: %s\n"
                    "          %s\n",
                    take, offsets.size(), unmatched, take_off, outcome.dropped, outcome.drops.c_str(),
                    min_median_max(offsets).c_str(), row.c_str(), min_median_max(stamps).c_str(),
                    outcome.grabs.c_str());
        std::fflush(stdout);
    }
    const auto beyond_a_frame = [](const std::vector<double>& lags) {
        return std::count_if(lags.begin(), lags.end(), [](double lag) { return lag > 1.0 / 30; });
    };
    std::printf("  all takes: %d bursts, %d beyond a frame; offsets %s;\n"
                "  first white frame after its paint: %s, %ld of %zu beyond a frame (33 ms);\n"
                "  load average at end: %s\n",
                all, off, min_median_max(every_offset).c_str(), min_median_max(every_stamp).c_str(),
                long(beyond_a_frame(every_stamp)), every_stamp.size(), load_average().c_str());
    // ffmpeg's picture against the same paints: its frames keep x11grab's own stamps
    // (-copyts), on the clock they were taken with.
    {
        read_paints(flash);
        auto stamped_movie = dir.path() / "ffmpeg-stamped.mkv";
        ffmpeg_picture(env, desktop.display(), 1280, 720, 30, stamped_movie, seconds);
        const auto paints = read_paints(flash);
        const auto lags = picture_lags(stamped_movie, paints);
        std::printf("  ffmpeg x11grab, same load: first white frame after its paint: %s, %ld of %zu beyond a frame\n",
                    min_median_max(lags).c_str(), long(beyond_a_frame(lags)), lags.size());
    }
    // The same screen and sound through ffmpeg under the same load: how much of the spread
    // is the flashing window's and the desktop's own under that load.
    auto theirs = dir.path() / "ffmpeg.mp4";
    ffmpeg(env, desktop.display(), 1280, 720, 30, theirs, seconds);
    std::string row;
    for (double o : av_offsets(theirs)) {
        char text[16];
        std::snprintf(text, sizeof text, " %+.0f", 1000 * o);
        row += text;
    }
    std::printf("  ffmpeg x11grab, same load, lateness of the paints not taken off; offsets (ms):%s\n", row.c_str());
    busy.clear();
    std::fflush(stdout);
}

// The microphone against system audio, take by take: a microphone made from the sink's
// monitor (module-remap-source, module-virtual-source) hears exactly the bursts the
// movie's system audio holds, so after alignment by the recorder's "offset" every burst
// should lie where the movie has it. One row per take: the bursts found in the
// microphone, their mean and worst distance (ms) to the movie's. Two cases start the
// sound only once the take runs: on a server that suspends idle devices (the microphone
// then wakes with the take), and with paplay into a sink that may rewind (it renders far
// ahead, so its monitor carries nothing for a while); one suspends the microphone's
// source for 1.5 s midway.
void microphone_alignment(double seconds, int takes, const std::string& only = "") {
    std::ifstream loadavg("/proc/loadavg");
    std::string load;
    std::getline(loadavg, load);
    std::printf("Microphone against system audio after alignment (goal |offset| at most 20 ms for every burst);\n"
                "load average at start: %s\n",
                load.c_str());
    struct Case {
        const char* name;
        const char* source;
        int fps;
        bool idle_before, suspend;
        bool rewinding = false;  // the sink may rewind (renders ahead; a joining stream waits)
    };
    const Case cases[] = {
        {"remap-source 30 fps", "qv_remapped", 30, false, false},
        {"virtual-source 30 fps", "qv_virtual", 30, false, false},
        {"remap-source 60 fps", "qv_remapped", 60, false, false},
        {"remap-source 30 fps, idle until the take", "qv_remapped", 30, true, false},
        {"virtual-source 30 fps, idle until the take", "qv_virtual", 30, true, false},
        {"remap-source 30 fps, 1.5 s suspended", "qv_remapped", 30, false, true},
        {"remap-source 30 fps, rewinding sink, beep played with paplay", "qv_remapped", 30, false, false, true},
    };
    for (const auto& c : cases) {
        if (std::string(c.name).find(only) == std::string::npos) continue;
        Desktop desktop(1280, 720);
        Pulse pulse;
        auto env = merge(desktop.env(), pulse.env());
        std::string sink = "qv_out";
        if (c.rewinding) {
            sink = "qv_rewinding";
            run({"pactl", "load-module", "module-null-sink", "sink_name=" + sink}, pulse.env());
            run({"pactl", "set-default-sink", sink}, pulse.env());
        }
        run({"pactl", "load-module", "module-remap-source", "source_name=qv_remapped", "master=" + sink + ".monitor",
             "source_properties=device.description=Remapped"},
            pulse.env());
        run({"pactl", "load-module", "module-virtual-source", "source_name=qv_virtual", "master=" + sink + ".monitor",
             "source_properties=device.description=Virtual"},
            pulse.env());
        if (c.idle_before) run({"pactl", "load-module", "module-suspend-on-idle", "timeout=1"}, pulse.env());
        // The sound starts with the take on an idle server and on a rewinding sink.
        const bool sound_with_the_take = c.idle_before || c.rewinding;
        std::unique_ptr<Child> flash;
        auto start_sound = [&] {
            if (c.rewinding) {
                // A beep played with paplay (a large buffer: the sink renders far ahead).
                flash = pulse.play_bursts(sink, seconds + 30);
                return;
            }
            flash = std::make_unique<Child>(
                std::vector<std::string>{(build_dir() / "bin" / "quorvelle_capture_flash_fixture").string(), "1280",
                                         "720"},
                env, Child::Options{.pipe_stdin = false, .pipe_stdout = true});
            if (!flash->read_line(30s)) throw std::runtime_error("the flash fixture did not start");
        };
        if (!sound_with_the_take) start_sound();
        TestFolder dir;
        std::printf("%s, %.0f s takes:\n", c.name, seconds);
        for (int take = 1; take <= takes; ++take) {
            auto movie = dir.path() / ("take-" + std::to_string(take) + ".mp4");
            auto suspend = [&] {
                run({"pactl", "suspend-source", c.source, "1"}, pulse.env());
                std::this_thread::sleep_for(1500ms);
                run({"pactl", "suspend-source", c.source, "0"}, pulse.env());
            };
            if (sound_with_the_take) {
                // Quiet long enough for the server to suspend the sink and the sources.
                flash.reset();
                std::this_thread::sleep_for(2500ms);
            }
            auto outcome = ours(env, c.fps, movie, seconds, c.source, c.suspend ? std::function<void()>(suspend) : nullptr,
                                sound_with_the_take ? std::function<void()>(start_sound) : nullptr);
            auto offsets = side_sound_offsets(movie, movie.string() + ".microphone-original.m4a",
                                              outcome.microphone_offset);
            std::printf("  take %d  %s\n", take, summary(offsets, "bursts").c_str());
            std::fflush(stdout);
        }
    }
}

}  // namespace

// The frames a file keeps against the frame times of its duration at `fps`.
double kept_share(const fs::path& file, int fps) {
    const double expected = movie_duration(file) * fps;
    return expected > 0 ? double(frame_count(file)) / expected : 0.0;
}

void camera(double seconds) {
    Desktop desktop(1280, 720);
    desktop.open_window({"--class", "Bench", "--title", "animated", "--size", "1280x720", "--at", "0,0", "--animate"});
    TestFolder dir;
    const fs::path movie = dir.path() / "camera-take.mp4";
    const fs::path program = build_dir() / "bin" / "quorvelle-capture-test-camera";
    Child recorder({program.string(), "record", movie.string(), "display", "default", "30", "silent", "off",
                    "generated-camera"},
                   desktop.env(), {.pipe_stdin = true, .pipe_stdout = true});
    auto ready = recorder.read_line(30s);
    if (!ready || ready->find("\"ready\"") == std::string::npos) {
        std::printf("camera take did not start: %s\n", ready ? ready->c_str() : "(nothing)");
        return;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    recorder.close_stdin();
    std::string webcam;
    while (auto line = recorder.read_line(60s)) {
        auto json = nlohmann::json::parse(*line, nullptr, false);
        if (json.is_object() && json.value("event", "") == "finished" && json.contains("webcam"))
            webcam = json["webcam"].value("path", "");
    }
    recorder.wait(30s);
    if (webcam.empty()) {
        std::printf("camera take left no webcam file\n");
        return;
    }
    const double camera_share = kept_share(webcam, 30), movie_share = kept_share(movie, 30);
    std::printf("webcam side recording, generated 1280x720 camera at 30 fps beside a 720p30 display take:\n");
    std::printf("  webcam kept %5.1f %% of its frames (%4.1f fps; goal at least 20)  movie kept %5.1f %%  "
                "ratio webcam / movie %.2f\n",
                100 * camera_share, 30 * camera_share, 100 * movie_share,
                movie_share > 0 ? camera_share / movie_share : 0.0);
    std::fflush(stdout);
}


// System audio on a pipe sink read at real time (the tests' PipeSink): a take of `seconds`
// beside `hogs` busy processes, the sink's reader stalling `stall` s at most every
// `stall_every` s (none with 0). Every burst that played whole within the take against
// the system audio: found once, whole (40-60 ms), and how far from where it played.
void sink_bursts(double seconds, int hogs, int fifo_bytes, double stall_every, double stall) {
    Desktop desktop(1280, 720);
    Pulse pulse;
    PipeSink pipe(pulse, "qv_pipe", fifo_bytes, stall_every, stall);
    auto bursts = pulse.play_bursts("qv_pipe", seconds + 60);
    for (int i = 0; i < 3000 && pipe.onsets().empty(); ++i) std::this_thread::sleep_for(20ms);
    std::vector<std::unique_ptr<Child>> busy;
    for (int i = 0; i < hogs; ++i)
        busy.push_back(std::make_unique<Child>(std::vector<std::string>{"sh", "-c", "while :; do :; done"}, EnvChanges{},
                                               Child::Options{}));
    const std::string load_before = load_average();
    TestFolder dir;
    const auto movie = dir.path() / "Take.mp4";
    Take take({"record", movie.string(), "display", "default", "30", "audio"},
              merge(merge(desktop.env(), pulse.env()), {{"QUORVELLE_CAPTURE_DIAGNOSTICS", "1"}}));
    if (take.next(60s)["event"] != "ready") throw std::runtime_error("the take did not start");
    const int stalls_before = pipe.stalls();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    take.recorder->send("stop\n");
    nlohmann::json timing, finished;
    for (auto line = take.next(300s); !line.is_null(); line = take.next(300s)) {
        if (line["event"] == "timing") timing = line;
        if (line["event"] == "finished") {
            finished = line;
            break;
        }
    }
    take.recorder->wait(300s);
    const std::string load_after = load_average();
    busy.clear();
    if (timing.is_null() || finished.is_null()) throw std::runtime_error("the take did not finish");
    const double origin = timing["firstCompletePTS"], duration = finished["duration"];
    std::vector<double> played;
    for (double at : pipe.onsets())
        if (at - origin >= 0 && at - origin + 0.050 <= duration) played.push_back(at - origin);
    const auto taken = sound_bursts(movie);
    int once = 0, missing = 0, twice = 0, broken = 0;
    std::vector<double> offsets;
    std::string wrong, lost;
    for (double p : played) {
        int near = 0;
        for (const auto& b : taken)
            if (std::abs(b.onset - p) <= 0.2) {
                ++near;
                offsets.push_back(b.onset - p);
                if (b.length < 0.040 || b.length > 0.060) ++broken;
                if (std::abs(b.onset - p) > 0.005) {
                    char text[64];
                    std::snprintf(text, sizeof text, " %.3f s: %+.1f ms", p, 1000 * (b.onset - p));
                    wrong += text;
                }
            }
        if (near == 0) {
            ++missing;
            char text[64];
            std::snprintf(text, sizeof text, " %.3f s", p);
            lost += text;
        }
        if (near == 1) ++once;
        if (near > 1) ++twice;
    }
    std::printf("System audio on a %d-byte pipe sink (%s), %.0f s take, %d busy processes, %d reader stalls:\n"
                "  %zu bursts played, %d once, %d missing, %d more than once, %d cut or split; offsets %s\n"
                "  beyond 5 ms:%s\n  missing:%s (the take runs %.3f s)\n  load average before: %s; after: %s\n",
                fifo_bytes, pipe.stated_latency().c_str(), seconds, hogs, pipe.stalls() - stalls_before, played.size(),
                once, missing, twice, broken, min_median_max(offsets).c_str(), wrong.empty() ? " none" : wrong.c_str(),
                lost.empty() ? " none" : lost.c_str(), duration, load_before.c_str(), load_after.c_str());
    std::fflush(stdout);
}

int main(int argc, char** argv) try {
    double seconds = argc > 1 ? std::stod(argv[1]) : 10.0;
    if (argc > 2 && std::string(argv[2]) == "av") {
        av_offset(seconds);
        return 0;
    }
    if (argc > 2 && std::string(argv[2]) == "av-load") {
        av_under_load(seconds, argc > 3 ? std::stoi(argv[3]) : 8, argc > 4 ? std::stoi(argv[4]) : 3);
        return 0;
    }
    if (argc > 2 && std::string(argv[2]) == "microphone") {
        microphone_alignment(seconds, argc > 3 ? std::stoi(argv[3]) : 3, argc > 4 ? argv[4] : "");
        return 0;
    }
    if (argc > 2 && std::string(argv[2]) == "sink") {
        sink_bursts(seconds, argc > 3 ? std::stoi(argv[3]) : 0, argc > 4 ? std::stoi(argv[4]) : 32768,
                    argc > 5 ? std::stod(argv[5]) : 0, argc > 6 ? std::stod(argv[6]) : 0);
        return 0;
    }
    if (argc > 2 && std::string(argv[2]) == "camera") {
        camera(seconds);
        return 0;
    }
    compare(1280, 720, 30, seconds);
    compare(1920, 1080, 60, seconds);
    av_offset(seconds);
    camera(seconds);
    microphone_alignment(seconds, 3);
    return 0;
} catch (const std::exception& e) {
    // Caught so the servers' destructors stop them.
    std::printf("capture_bench: %s\n", e.what());
    return 1;
}
