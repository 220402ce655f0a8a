// Whole exports on the ffmpeg-only path against a plain encode of the same source with
// the export's own encoder settings,
//     ffmpeg -i SRC -c:v libx264 -preset medium -crf 16 -pix_fmt yuv420p <BT.709 tags> -c:a aac -b:a 192k OUT.mp4
// measured in the same run, interleaved with the exports and repeated. Each row prints
// the export's time divided by the plain encode of a source as long as its output
// (min–median over the repetitions), the same ratio of CPU time, and the peak memory
// of the export's processes (the resident memory of all its ffmpeg children together,
// sampled every 20 ms) beside the plain encode's.
//
// Two screen-like sources (a still desktop with a moving window and cursor, as a
// screen recording looks to the encoder): one with a key frame every 2 s, as the
// recorder writes, and one with a single key frame. Rows per source: one untouched clip
// (default frame style); a styled clip with 3 zooms, the webcam bubble and captions;
// one clip with 100 zooms; 100 clips cut from it. Then, on the first source, how the
// cost scales with the number of clips and of zooms.
//
// QUORVELLE_BENCH_SECONDS sets the sources' length (default 60), QUORVELLE_BENCH_REPEAT
// the repetitions (default 3), QUORVELLE_BENCH_SCALING=0 leaves out the scaling rows.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

Timing plain_encode(const fs::path& source, const fs::path& output) {
    return timed([&] {
        if (!ffmpeg({"-i", source.string(), "-c:v", "libx264", "-preset", "medium", "-crf", "16", "-pix_fmt",
                     "yuv420p", "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709",
                     "-color_range", "tv", "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart",
                     output.string()})) {
            std::exit(1);
        }
    });
}

Timing time_export(const model::Project& project, const fs::path& folder, const std::string& name) {
    exports::ExportManager manager(folder / "data");
    exports::RenderRequest request;
    request.job_id = name;
    request.format = exports::ExportFormat::mp4;
    request.project = project;
    request.target = folder / (name + ".mp4");
    request.width = 1920;
    request.height = 1080;
    request.fps = 30;
    request.quality = frame::ExportQuality::high;
    request.overwrite = true;
    request.cancel = std::make_shared<std::atomic<bool>>(false);
    const fs::path work = folder / "work" / name;
    fs::create_directories(work);
    Timing timing = timed([&] {
        auto done = manager.render_inner(name, work, request);
        if (!done) {
            std::fprintf(stderr, "export %s failed: %s\n", name.c_str(), done.error().c_str());
            std::exit(1);
        }
    });
    std::error_code ignored;
    fs::remove_all(work, ignored);
    fs::remove(request.target, ignored);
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
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string range(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    char text[64];
    std::snprintf(text, sizeof text, "%.2f–%.2f×", values.front(), values[values.size() / 2]);
    return text;
}

// A screen-like recording: a still desktop picture with a window sliding over it and a
// small cursor moving, 1920 × 1080 at 30 fps with a tone; `gop` frames between key
// frames (0: a single key frame).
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
        "-map", "[v]", "-map", "1:a", "-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-pix_fmt", "yuv420p"};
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
    if (const char* given = std::getenv("QUORVELLE_BENCH_SECONDS")) length = std::max(1.0, std::atof(given));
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
        rows.push_back({"one untouched clip" + tag, cut_project(screen, length, 1), screen, {}, {}, {}, {}});
        rows.push_back({"style + 3 zooms + bubble + captions" + tag, styled_project(screen, camera, length), screen,
                        {}, {}, {}, {}});
        model::Project zoomed = cut_project(screen, length, 1);
        add_zooms(zoomed, length, 100);
        rows.push_back({"100 zooms" + tag, zoomed, screen, {}, {}, {}, {}});
        rows.push_back({"100 clips" + tag, cut_project(screen, length, 100), screen, {}, {}, {}, {}});
    }
    const std::size_t table_rows = rows.size();
    if (scaling) {
        for (int clips : {1, 3, 30}) {
            rows.push_back({"scaling: " + std::to_string(clips) + " clips of the 8 s source",
                            cut_project(short_screen, short_length, clips), short_screen, {}, {}, {}, {}});
        }
        for (int zooms : {0, 1, 10, 30}) {
            model::Project project = cut_project(short_screen, short_length, 1);
            add_zooms(project, short_length, zooms);
            rows.push_back({"scaling: " + std::to_string(zooms) + " zooms over the 8 s source", project, short_screen,
                            {}, {}, {}, {}});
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
                       "(median) | peak memory of the plain encode |\n|---|---|---|---|---|\n";
    std::printf("| export %s", head);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i == table_rows) std::printf("\n| scaling %s", head);
        std::printf("| %s | %s | %.2f× | %.0f MB | %.0f MB |\n", rows[i].name.c_str(), range(rows[i].ratios).c_str(),
                    median(rows[i].cpu_ratios), median(rows[i].memory), median(rows[i].plain_memory));
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
