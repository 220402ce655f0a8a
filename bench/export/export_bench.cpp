// Whole exports on the ffmpeg-only path against a plain encode of the same source with
// the export's own encoder settings,
//     ffmpeg -i SRC -c:v libx264 -preset medium -crf 16 -pix_fmt yuv420p <BT.709 tags> -c:a aac -b:a 192k OUT.mp4
// measured in the same run, interleaved with the exports and repeated. Each export runs
// as a client starts it (export.start, its status read every 10 ms). Each row prints
// the export's time divided by the plain encode of a source as long as its output
// (min–median over the repetitions), the same ratio of CPU time, the peak memory of the
// export's processes (the resident memory of all its ffmpeg children together, sampled
// every 20 ms) beside the plain encode's, and the seconds until its progress first rose
// beside the seconds until the plain encode first reported a time.
//
// Two screen-like sources (a still desktop with a moving window and cursor, as a
// screen recording looks to the encoder): one with a key frame every 2 s, as the
// recorder writes, and one with a single key frame. Rows per source: one untouched clip
// (no frame style: the recording fills the canvas); the default look (the default frame
// style, whose content sits on an odd pixel at 1080p); a styled clip with 3 zooms, the
// webcam bubble and captions; one clip with 100 zooms; 30 and 100 clips cut from it.
// Then, on the first source, how the cost scales with the number of clips and of zooms.
// Last, each goal with the rows it applies to.
//
// QUORVELLE_BENCH_SECONDS sets the sources' length (default 60, at least 9), QUORVELLE_BENCH_REPEAT
// the repetitions (default 3), QUORVELLE_BENCH_SCALING=0 leaves out the scaling rows.
#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "export/export_manager.h"
#include "process/arguments.h"
#include "process/process.h"

using namespace quorvelle;
namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

namespace {

bool ffmpeg(const std::vector<std::string>& args) {
    process::Command command{"ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"}};
    command.args.insert(command.args.end(), args.begin(), args.end());
    auto result = process::run(command);
    if (!result || !result->exit.success()) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", result ? result->err.c_str() : result.error().detail.c_str());
        return false;
    }
    return true;
}

double children_cpu() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The resident memory of all descendants of this process together, in bytes.
std::uint64_t descendants_memory() {
    std::map<int, int> parent;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(proc)) {
            const int pid = std::atoi(entry->d_name);
            if (pid <= 0) continue;
            std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
            std::string line;
            if (!std::getline(stat, line)) continue;
            const auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            int ppid = 0;
            char state = 0;
            std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid);
            parent[pid] = ppid;
        }
        ::closedir(proc);
    }
    const int self = ::getpid();
    const long page = ::sysconf(_SC_PAGESIZE);
    std::uint64_t total = 0;
    for (const auto& [pid, ppid] : parent) {
        int up = ppid;
        for (int depth = 0; depth < 16 && up > 1 && up != self; ++depth) up = parent.count(up) ? parent[up] : 0;
        if (up != self) continue;
        std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
        std::uint64_t size = 0, resident = 0;
        if (statm >> size >> resident) total += resident * static_cast<std::uint64_t>(page);
    }
    return total;
}

struct Timing {
    double wall = 0;
    double cpu = 0;
    std::uint64_t peak_memory = 0;  // of the children together
    double first_progress = 0;      // seconds from the start until progress first rose
};

Timing timed(const std::function<void()>& work) {
    const double cpu = children_cpu();
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> peak{0};
    std::thread sampler([&] {
        while (!done.load()) {
            const std::uint64_t now = descendants_memory();
            if (now > peak.load()) peak.store(now);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto begin = std::chrono::steady_clock::now();
    work();
    const double wall = Seconds(std::chrono::steady_clock::now() - begin).count();
    done.store(true);
    sampler.join();
    return {wall, children_cpu() - cpu, peak.load()};
}

// The plain encode, its first progress being the first time it reports a frame or an
// output time past 0 (the export's own progress rises with either).
Timing plain_encode(const fs::path& source, const fs::path& output) {
    double first = 0;
    Timing timing = timed([&] {
        const auto begin = std::chrono::steady_clock::now();
        process::Command command{"ffmpeg",
                                 {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-progress", "pipe:1",
                                  "-nostats", "-i", source.string(), "-c:v",
                                  "libx264", "-preset", "medium", "-crf", "16", "-pix_fmt", "yuv420p",
                                  "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709",
                                  "-color_range", "tv", "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart",
                                  output.string()}};
        auto child = process::Child::spawn(command, {process::Child::Stdio::null, process::Child::Stdio::pipe,
                                                     process::Child::Stdio::null});
        if (!child) std::exit(1);
        std::string pending;
        char chunk[4096];
        for (;;) {
            // The pipe does not block: wait for the next report or the end.
            pollfd ready{child->output_fd(), POLLIN, 0};
            if (::poll(&ready, 1, 1000) < 0 && errno != EINTR) break;
            const ssize_t n = ::read(child->output_fd(), chunk, sizeof chunk);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) break;
            pending.append(chunk, static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
                const std::string_view line(pending.data(), end);
                const bool moved = (line.starts_with("out_time_us=") && std::atoll(line.data() + 12) > 0) ||
                                   (line.starts_with("frame=") && std::atoll(line.data() + 6) > 0);
                if (first == 0 && moved) {
                    first = Seconds(std::chrono::steady_clock::now() - begin).count();
                }
            }
        }
        child->close_output();
        auto exit = child->wait(std::nullopt);
        if (!exit || !*exit || !(*exit)->success()) {
            std::fprintf(stderr, "the plain encode failed\n");
            std::exit(1);
        }
    });
    timing.first_progress = first;
    return timing;
}

// One export as a client starts it, its status read every 10 ms until it ends.
Timing time_export(const model::Project& project, const fs::path& folder, const std::string& name) {
    const fs::path data = folder / "data";
    fs::create_directories(data);
    exports::ExportManager manager(data);
    const fs::path target = folder / (name + ".mp4");
    const nlohmann::json params = {{"path", target.string()}, {"format", "mp4"}, {"quality", "high"},
                                   {"preset", "1080p"}, {"fps", 30}, {"overwrite", true}};
    double first = 0;
    Timing timing = timed([&] {
        const auto begin = std::chrono::steady_clock::now();
        auto started = manager.start(project, params);
        if (!started) {
            std::fprintf(stderr, "export %s refused: %s\n", name.c_str(), started.error().c_str());
            std::exit(1);
        }
        const std::string id = (*started)["id"];
        for (;;) {
            const nlohmann::json status = manager.status(id).value_or(nlohmann::json::object());
            const std::string state = status.value("status", "failed");
            if (first == 0 && status.value("progress", 0.0) > 0) {
                first = Seconds(std::chrono::steady_clock::now() - begin).count();
            }
            if (state == "completed") break;
            if (state != "running") {
                std::fprintf(stderr, "export %s %s: %s\n", name.c_str(), state.c_str(),
                             status.value("error", std::string()).c_str());
                std::exit(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The job thread lets go of the export slot right after it records the outcome.
        while (manager.is_active()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    timing.first_progress = first;
    std::error_code ignored;
    fs::remove(target, ignored);
    return timing;
}

model::Source source_of(const std::string& id, const fs::path& path, std::uint32_t w, std::uint32_t h, double length,
                        bool audio) {
    model::Source source;
    source.id = id;
    source.name = path.filename().string();
    source.path = path.string();
    source.duration = length;
    source.width = w;
    source.height = h;
    source.fps = 30;
    source.has_audio = audio;
    return source;
}

// `count` clips cutting the whole source into equal consecutive pieces, each with its
// linked sound.
model::Project cut_project(const fs::path& screen, double length, int count) {
    model::Project project = model::Project::make_default();
    project.sources.push_back(source_of("screen", screen, 1920, 1080, length, true));
    for (int i = 0; i < count; ++i) {
        model::Clip clip;
        clip.id = "clip" + std::to_string(i);
        clip.source_id = "screen";
        clip.in = length * i / count;
        clip.out = length * (i + 1) / count;
        clip.webcam.visible = false;
        project.clips.push_back(clip);
        model::AudioClip sound;
        sound.id = "sound" + std::to_string(i);
        sound.source_id = "screen";
        sound.start = clip.in;
        sound.in = clip.in;
        sound.out = clip.out;
        sound.linked_clip_id = clip.id;
        project.audio_clips.push_back(sound);
    }
    return project;
}

void add_zooms(model::Project& project, double length, int count) {
    for (int i = 0; i < count; ++i) {
        model::Zoom zoom;
        zoom.id = "zoom" + std::to_string(i);
        const double slot = length / count;
        zoom.start = slot * i + slot * 0.1;
        zoom.end = slot * i + slot * 0.7;
        zoom.scale = 1.8;
        zoom.x = 0.3;
        zoom.y = 0.6;
        zoom.follow = i % 2 == 1;
        project.zooms.push_back(zoom);
    }
}

model::Project styled_project(const fs::path& screen, const fs::path& camera, double length) {
    model::Project project = cut_project(screen, length, 1);
    project.style.background = "ocean";
    project.style.padding = 8;
    project.style.radius = 24;
    project.style.shadow = 60;
    project.sources.push_back(source_of("camera", camera, 640, 480, length, false));
    project.sources[0].recording = model::RecordingTracks{std::nullopt, "camera"};
    std::vector<model::CursorPoint> cursor;
    for (int i = 0; i <= static_cast<int>(length * 10); ++i) {
        cursor.push_back({i * 0.1, 0.5 + 0.4 * std::sin(i * 0.05), 0.5 + 0.3 * std::cos(i * 0.07), false});
    }
    project.sources[0].cursor = model::make_cursor(cursor);
    project.clips[0].webcam = model::WebcamStyle{};
    add_zooms(project, length, 3);
    for (double start = 0; start + 1 < length; start += 2) {
        model::Cue cue;
        cue.id = "cue" + std::to_string(static_cast<int>(start));
        cue.start = start;
        cue.end = start + 1.5;
        cue.text = "Caption number " + std::to_string(static_cast<int>(start / 2) + 1);
        project.audio_clips[0].captions.push_back(cue);
    }
    return project;
}

struct Row {
    std::string name;
    model::Project project;
    fs::path baseline;  // the source whose plain encode this row is measured against
    std::vector<double> ratios;
    std::vector<double> cpu_ratios;
    std::vector<double> memory;  // peak MB of the export's processes
    std::vector<double> plain_memory;
    std::vector<double> first_progress;  // seconds, the export's and the plain encode's
    std::vector<double> plain_first_progress;
};

Row row_of(std::string name, model::Project project, fs::path baseline) {
    Row row;
    row.name = std::move(name);
    row.project = std::move(project);
    row.baseline = std::move(baseline);
    return row;
}

// A goal: the rows it applies to (by the start of their names) and the most it allows.
struct Goal {
    const char* what;
    std::vector<std::string> rows;
    double most;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string range(std::vector<double> values, const char* unit = "×") {
    std::sort(values.begin(), values.end());
    char text[64];
    std::snprintf(text, sizeof text, "%.2f–%.2f%s", values.front(), values[values.size() / 2], unit);
    return text;
}

// A screen-like recording: a still desktop picture with a window sliding over it and a
// small cursor moving, 1920 × 1080 at 30 fps with a tone, tagged BT.709 as the recorder
// tags its takes; `gop` frames between key frames (0: a single key frame).
bool screen_recording(const fs::path& file, double seconds, int gop) {
    const std::string d = process::shortest(seconds);
    std::vector<std::string> args{
        "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30:d=" + d, "-f", "lavfi", "-i",
        "sine=frequency=440:sample_rate=48000:duration=" + d, "-filter_complex",
        "[0:v]trim=end_frame=1,loop=loop=-1:size=1,setpts=N/30/TB,trim=end_frame=" +
            std::to_string(static_cast<int>(seconds * 30)) +
            ",drawbox=x='200+mod(t*120,900)':y=300:w=640:h=400:c=white:t=fill,"
            "drawbox=x='400+mod(t*120,900)':y=420:w=240:h=16:c=black:t=fill,"
            "drawbox=x='mod(t*210,1900)':y='500+100*sin(t*1.5)':w=12:h=18:c=black:t=fill[v]",
        "-map", "[v]", "-map", "1:a", "-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-pix_fmt", "yuv420p",
        "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv"};
    if (gop > 0) {
        args.insert(args.end(), {"-g", std::to_string(gop), "-keyint_min", std::to_string(gop)});
    } else {
        args.insert(args.end(), {"-g", "100000", "-x264-params", "keyint=infinite:scenecut=0"});
    }
    args.insert(args.end(), {"-c:a", "aac", file.string()});
    return ffmpeg(args);
}

}  // namespace

int main() {
    double length = 60;
    // At least 9 s: the 100 zooms must each last the 0.05 s a project allows.
    if (const char* given = std::getenv("QUORVELLE_BENCH_SECONDS")) length = std::max(9.0, std::atof(given));
    int repeat = 3;
    if (const char* given = std::getenv("QUORVELLE_BENCH_REPEAT")) repeat = std::max(1, std::atoi(given));
    const char* scaling_given = std::getenv("QUORVELLE_BENCH_SCALING");
    const bool scaling = !(scaling_given && std::string_view(scaling_given) == "0");
    const double short_length = std::min(8.0, length);
    ::setenv("QUORVELLE_RENDERER", "cpu", 1);
    const fs::path folder = fs::temp_directory_path() / ("quorvelle-export-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path keyed = folder / "screen-2s-keys.mp4";
    const fs::path single = folder / "screen-1-key.mp4";
    const fs::path short_screen = folder / "screen-8s.mp4";
    const fs::path camera = folder / "camera.mp4";
    if (!screen_recording(keyed, length, 60) || !screen_recording(single, length, 0) ||
        !screen_recording(short_screen, short_length, 60)) {
        return 1;
    }
    if (!ffmpeg({"-f", "lavfi", "-i", "testsrc=s=640x480:r=30:d=" + process::shortest(length), "-c:v", "libx264",
                 "-preset", "ultrafast", "-pix_fmt", "yuv420p", camera.string()})) {
        return 1;
    }

    std::vector<Row> rows;
    for (const auto& [screen, what] : {std::pair{keyed, "2 s key frames"}, std::pair{single, "1 key frame"}}) {
        const std::string tag = std::string(" (") + what + ")";
        model::Project untouched = cut_project(screen, length, 1);
        untouched.style.padding = 0;
        untouched.style.radius = 0;
        untouched.style.shadow = 0;
        rows.push_back(row_of("one untouched clip" + tag, untouched, screen));
        rows.push_back(row_of("the default look" + tag, cut_project(screen, length, 1), screen));
        rows.push_back(
            row_of("style + 3 zooms + bubble + captions" + tag, styled_project(screen, camera, length), screen));
        model::Project zoomed = cut_project(screen, length, 1);
        add_zooms(zoomed, length, 100);
        rows.push_back(row_of("100 zooms" + tag, zoomed, screen));
        rows.push_back(row_of("30 clips" + tag, cut_project(screen, length, 30), screen));
        rows.push_back(row_of("100 clips" + tag, cut_project(screen, length, 100), screen));
    }
    const std::size_t table_rows = rows.size();
    if (scaling) {
        for (int clips : {1, 3, 30}) {
            rows.push_back(row_of("scaling: " + std::to_string(clips) + " clips of the 8 s source",
                                  cut_project(short_screen, short_length, clips), short_screen));
        }
        for (int zooms : {0, 1, 10, 30}) {
            model::Project project = cut_project(short_screen, short_length, 1);
            add_zooms(project, short_length, zooms);
            rows.push_back(
                row_of("scaling: " + std::to_string(zooms) + " zooms over the 8 s source", project, short_screen));
        }
    }

    std::map<std::string, std::vector<double>> baselines;
    for (int r = 0; r < repeat; ++r) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            Row& row = rows[i];
            // The plain encode right before each export, so both meet the same machine.
            const Timing plain = plain_encode(row.baseline, folder / "plain.mp4");
            baselines[row.baseline.filename().string()].push_back(plain.wall);
            const Timing made = time_export(row.project, folder, "row" + std::to_string(i));
            row.ratios.push_back(made.wall / plain.wall);
            row.cpu_ratios.push_back(made.cpu / plain.cpu);
            row.memory.push_back(double(made.peak_memory) / 1e6);
            row.plain_memory.push_back(double(plain.peak_memory) / 1e6);
            row.first_progress.push_back(made.first_progress);
            row.plain_first_progress.push_back(plain.first_progress);
            // Each measurement as it comes, so that a long run shows where it is.
            std::fprintf(stderr, "%s: %.2f s against %.2f s, %.2fx, %.0f MB (plain %.0f MB)\n", row.name.c_str(),
                         made.wall, plain.wall, made.wall / plain.wall, row.memory.back(), row.plain_memory.back());
        }
    }

    std::printf("sources: 1920x1080 30 fps screen-like H.264+AAC, %s s (and %s s for the scaling rows); %d "
                "repetitions; %u cores\n",
                process::shortest(length).c_str(), process::shortest(short_length).c_str(), repeat,
                std::thread::hardware_concurrency());
    for (const auto& [name, times] : baselines) std::printf("plain encode of %s, median: %.2f s\n", name.c_str(), median(times));
    const char* head = "| time ÷ plain encode (min–median) | CPU ÷ plain encode (median) | peak memory of the export "
                       "(median) | peak memory of the plain encode | first progress (min–median) | plain encode's "
                       "first progress (min–median) |\n|---|---|---|---|---|---|---|\n";
    std::printf("| export %s", head);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i == table_rows) std::printf("\n| scaling %s", head);
        std::printf("| %s | %s | %.2f× | %.0f MB | %.0f MB | %s | %s |\n", rows[i].name.c_str(),
                    range(rows[i].ratios).c_str(), median(rows[i].cpu_ratios), median(rows[i].memory),
                    median(rows[i].plain_memory), range(rows[i].first_progress, " s").c_str(),
                    range(rows[i].plain_first_progress, " s").c_str());
    }

    // Each goal against the worst median of the rows it applies to.
    const Goal goals[] = {
        {"one untouched clip ≤ 1.5×", {"one untouched clip"}, 1.5},
        {"the default look ≤ 1.5×", {"the default look"}, 1.5},
        {"style + zooms + captions ≤ 2×", {"style + 3 zooms"}, 2},
        {"30 and 100 clips of one source ≤ 2.5×", {"30 clips", "100 clips"}, 2.5},
    };
    std::printf("\n| goal | worst median | met |\n|---|---|---|\n");
    for (const Goal& goal : goals) {
        double worst = 0;
        for (std::size_t i = 0; i < table_rows; ++i) {
            for (const std::string& start : goal.rows) {
                if (rows[i].name.starts_with(start)) worst = std::max(worst, median(rows[i].ratios));
            }
        }
        std::printf("| %s | %.2f× | %s |\n", goal.what, worst, worst <= goal.most ? "yes" : "no");
    }
    double slowest_start = 0;
    for (std::size_t i = 0; i < table_rows; ++i) slowest_start = std::max(slowest_start, median(rows[i].first_progress));
    std::printf("| first progress within 2 s | %.2f s | %s |\n", slowest_start, slowest_start <= 2 ? "yes" : "no");
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
