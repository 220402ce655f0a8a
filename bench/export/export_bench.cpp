// Times (a) the export of an untouched one-clip project and (b) a fully styled one
// (frame style, zooms, webcam bubble, captions) of a 1080p30 source on the ffmpeg-only
// path, and (c) the styled one on the GPU path, against
//     ffmpeg -i SRC -c:v libx264 -preset medium -f null -
// of the same source in the same run, and prints the ratios. Goals: (a) within 1.2×,
// (b) within 3×. (c) runs on whatever Vulkan device the machine has, the software
// rasteriser included (QUORVELLE_TEST_ALLOW_SOFTWARE_GPU=1 is set here): on a CPU device
// it is a figure of cost, not of speed. QUORVELLE_BENCH_SECONDS shortens the 20 s source.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "export/export_manager.h"
#include "render/compositor.h"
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

model::Source source_of(const std::string& id, const fs::path& path, std::uint32_t w, std::uint32_t h, double length) {
    model::Source source;
    source.id = id;
    source.name = path.filename().string();
    source.path = path.string();
    source.duration = length;
    source.width = w;
    source.height = h;
    source.fps = 30;
    source.has_audio = true;
    return source;
}

double time_export(const model::Project& project, const fs::path& folder, const std::string& name) {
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
    fs::path work = folder / "work" / name;
    fs::create_directories(work);
    auto begin = std::chrono::steady_clock::now();
    auto done = manager.render_inner(name, work, request);
    double seconds = Seconds(std::chrono::steady_clock::now() - begin).count();
    if (!done) {
        std::fprintf(stderr, "export %s failed: %s\n", name.c_str(), done.error().c_str());
        std::exit(1);
    }
    return seconds;
}

}  // namespace

int main() {
    double length = 20;
    if (const char* given = std::getenv("QUORVELLE_BENCH_SECONDS")) length = std::max(1.0, std::atof(given));
    ::setenv("QUORVELLE_RENDERER", "cpu", 1);
    fs::path folder = fs::temp_directory_path() / ("quorvelle-export-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const std::string d = std::to_string(length);
    const fs::path screen = folder / "screen.mp4";
    const fs::path camera = folder / "camera.mp4";
    if (!ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30:d=" + d, "-f", "lavfi", "-i",
                 "sine=frequency=440:sample_rate=48000:duration=" + d, "-c:v", "libx264", "-preset", "ultrafast",
                 "-crf", "18", "-pix_fmt", "yuv420p", "-c:a", "aac", screen.string()}) ||
        !ffmpeg({"-f", "lavfi", "-i", "testsrc=s=640x480:r=30:d=" + d, "-c:v", "libx264", "-preset", "ultrafast",
                 "-pix_fmt", "yuv420p", camera.string()})) {
        return 1;
    }

    auto begin = std::chrono::steady_clock::now();
    if (!ffmpeg({"-i", screen.string(), "-c:v", "libx264", "-preset", "medium", "-f", "null", "-"})) return 1;
    const double baseline = Seconds(std::chrono::steady_clock::now() - begin).count();

    model::Project plain = model::Project::make_default();
    plain.sources.push_back(source_of("screen", screen, 1920, 1080, length));
    model::Clip clip;
    clip.id = "clip";
    clip.source_id = "screen";
    clip.out = length;
    clip.webcam.visible = false;
    plain.clips.push_back(clip);
    model::AudioClip sound;
    sound.id = "sound";
    sound.source_id = "screen";
    sound.out = length;
    sound.linked_clip_id = "clip";
    plain.audio_clips.push_back(sound);

    model::Project styled = plain;
    styled.style.background = "ocean";
    styled.style.padding = 8;
    styled.style.radius = 24;
    styled.style.shadow = 60;
    styled.sources.push_back(source_of("camera", camera, 640, 480, length));
    styled.sources[0].recording = model::RecordingTracks{std::nullopt, "camera"};
    std::vector<model::CursorPoint> cursor;
    for (int i = 0; i <= static_cast<int>(length * 10); ++i) {
        cursor.push_back({i * 0.1, 0.5 + 0.4 * std::sin(i * 0.05), 0.5 + 0.3 * std::cos(i * 0.07), false});
    }
    styled.sources[0].cursor = model::make_cursor(cursor);
    styled.clips[0].webcam = model::WebcamStyle{};
    for (double start = 1; start + 3 < length; start += 6) {
        model::Zoom zoom;
        zoom.id = "zoom" + std::to_string(static_cast<int>(start));
        zoom.start = start;
        zoom.end = start + 3;
        zoom.scale = 1.8;
        zoom.follow = static_cast<int>(start) % 2 == 1;
        styled.zooms.push_back(zoom);
    }
    for (double start = 0; start + 1 < length; start += 2) {
        captions::Cue cue;
        cue.id = "cue" + std::to_string(static_cast<int>(start));
        cue.start = start;
        cue.end = start + 1.5;
        cue.text = "Caption number " + std::to_string(static_cast<int>(start / 2) + 1);
        styled.audio_clips[0].captions.push_back(cue);
    }

    const double untouched = time_export(plain, folder, "untouched");
    const double full = time_export(styled, folder, "styled");

    ::unsetenv("QUORVELLE_RENDERER");
    ::setenv("QUORVELLE_TEST_ALLOW_SOFTWARE_GPU", "1", 1);
    std::string adapter;
    {
        auto compositor = render::Compositor::make(64, 64, {render::SoftwareAdapters::allow});
        if (!compositor) {
            std::fprintf(stderr, "no GPU path on this machine: %s\n", compositor.error().c_str());
            return 1;
        }
        adapter = compositor->adapter_name();
    }
    const double gpu = time_export(styled, folder, "styled-gpu");

    std::printf("baseline ffmpeg libx264 medium decode+encode: %.2f s\n", baseline);
    std::printf("(a) untouched one-clip export: %.2f s, ratio %.2fx (goal 1.2x)\n", untouched, untouched / baseline);
    std::printf("(b) fully styled export:       %.2f s, ratio %.2fx (goal 3x)\n", full, full / baseline);
    std::printf("(c) fully styled, GPU path:    %.2f s, ratio %.2fx (on %s)\n", gpu, gpu / baseline, adapter.c_str());
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
