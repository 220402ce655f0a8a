// Whole exports on the ffmpeg-only path against a plain encode of the same source with
// the export's own encoder settings,
//     ffmpeg -i SRC -c:v libx264 -preset medium -crf 16 -pix_fmt yuv420p <BT.709 tags> -c:a aac -b:a 192k OUT.mp4
// measured in the same run, interleaved with the exports and repeated. Each row prints
// the export's time divided by the plain encode of a source as long as its output
// (min–median over the repetitions) and the same ratio of CPU time.
//
// Rows: one clip in the default frame style; a styled clip with 3 zooms, the webcam
// bubble and captions; 10 and 100 clips cut from one 8 s source; one clip with 100
// zooms; then how the cost scales with the number of clips and of zooms over the 8 s
// source.
//
// QUORVELLE_BENCH_SECONDS sets the long source's length (default 60; the 8 s source
// becomes shorter too when this is below 8), QUORVELLE_BENCH_REPEAT the repetitions
// (default 3).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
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

struct Timing {
    double wall = 0;
    double cpu = 0;
};

Timing timed(const std::function<void()>& work) {
    const double cpu = children_cpu();
    auto begin = std::chrono::steady_clock::now();
    work();
    return {Seconds(std::chrono::steady_clock::now() - begin).count(), children_cpu() - cpu};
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
    request.format = "mp4";
    request.project = project;
    request.target = folder / (name + ".mp4");
    request.width = 1920;
    request.height = 1080;
    request.fps = 30;
    request.quality = exports::ExportQuality::high;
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
        captions::Cue cue;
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
    bool short_source;  // measured against the plain encode of the 8 s source
    std::vector<double> ratios;
    std::vector<double> cpu_ratios;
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

}  // namespace

int main() {
    double length = 60;
    if (const char* given = std::getenv("QUORVELLE_BENCH_SECONDS")) length = std::max(1.0, std::atof(given));
    int repeat = 3;
    if (const char* given = std::getenv("QUORVELLE_BENCH_REPEAT")) repeat = std::max(1, std::atoi(given));
    const double short_length = std::min(8.0, length);
    ::setenv("QUORVELLE_RENDERER", "cpu", 1);
    const fs::path folder = fs::temp_directory_path() / ("quorvelle-export-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path screen = folder / "screen.mp4";
    const fs::path short_screen = folder / "screen-8s.mp4";
    const fs::path camera = folder / "camera.mp4";
    for (auto [file, seconds] : {std::pair{screen, length}, std::pair{short_screen, short_length}}) {
        const std::string d = process::shortest(seconds);
        if (!ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30:d=" + d, "-f", "lavfi", "-i",
                     "sine=frequency=440:sample_rate=48000:duration=" + d, "-c:v", "libx264", "-preset", "ultrafast",
                     "-crf", "18", "-pix_fmt", "yuv420p", "-c:a", "aac", file.string()})) {
            return 1;
        }
    }
    if (!ffmpeg({"-f", "lavfi", "-i", "testsrc=s=640x480:r=30:d=" + process::shortest(length), "-c:v", "libx264",
                 "-preset", "ultrafast", "-pix_fmt", "yuv420p", camera.string()})) {
        return 1;
    }

    std::vector<Row> rows;
    rows.push_back({"one clip, default frame style", cut_project(screen, length, 1), false, {}, {}});
    rows.push_back({"one clip, style + 3 zooms + webcam bubble + captions", styled_project(screen, camera, length),
                    false, {}, {}});
    rows.push_back({"10 clips cut from one 8 s source", cut_project(short_screen, short_length, 10), true, {}, {}});
    rows.push_back({"100 clips cut from one 8 s source", cut_project(short_screen, short_length, 100), true, {}, {}});
    model::Project zoomed = cut_project(screen, length, 1);
    add_zooms(zoomed, length, 100);
    rows.push_back({"one clip, 100 zooms", zoomed, false, {}, {}});
    const std::size_t table_rows = rows.size();
    for (int clips : {1, 3, 30}) {
        rows.push_back({"scaling: " + std::to_string(clips) + " clips of the 8 s source",
                        cut_project(short_screen, short_length, clips), true, {}, {}});
    }
    for (int zooms : {0, 1, 10, 30}) {
        model::Project project = cut_project(short_screen, short_length, 1);
        add_zooms(project, short_length, zooms);
        rows.push_back({"scaling: " + std::to_string(zooms) + " zooms over the 8 s source", project, true, {}, {}});
    }

    std::vector<double> baselines, short_baselines;
    for (int r = 0; r < repeat; ++r) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            Row& row = rows[i];
            // The plain encode right before each export, so both meet the same machine.
            const Timing plain = plain_encode(row.short_source ? short_screen : screen, folder / "plain.mp4");
            (row.short_source ? short_baselines : baselines).push_back(plain.wall);
            const Timing made = time_export(row.project, folder, "row" + std::to_string(i));
            row.ratios.push_back(made.wall / plain.wall);
            row.cpu_ratios.push_back(made.cpu / plain.cpu);
            // Each measurement as it comes, so that a long run shows where it is.
            std::fprintf(stderr, "%s: %.2f s against %.2f s, %.2fx\n", row.name.c_str(), made.wall, plain.wall,
                         made.wall / plain.wall);
        }
    }

    std::printf("source: 1920x1080 30 fps H.264+AAC, %s s (and %s s for the cut rows); %d repetitions\n",
                process::shortest(length).c_str(), process::shortest(short_length).c_str(), repeat);
    std::printf("plain encode, median: %.2f s (long source), %.2f s (8 s source)\n", median(baselines),
                median(short_baselines));
    std::printf("| export | time ÷ plain encode (min–median) | CPU ÷ plain encode (median) |\n|---|---|---|\n");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i == table_rows) std::printf("\n| scaling | time ÷ plain encode | CPU ÷ plain encode |\n|---|---|---|\n");
        std::printf("| %s | %s | %.2f× |\n", rows[i].name.c_str(), range(rows[i].ratios).c_str(),
                    median(rows[i].cpu_ratios));
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
