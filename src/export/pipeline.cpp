// The export job's steps: the ffmpeg-only compositor, the caption overlay, the GIF
// passes and publishing beside the target.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string_view>
#include <system_error>
#include <thread>

#include "captions/export/burn_in.h"
#include "export/compositor.h"
#include "export/export_manager.h"
#include "process/arguments.h"
#include "process/process.h"
#include "render/audio_mix.h"
#include "render/compositor.h"
#include "render/render_video.h"
#include "render/try_void.h"

namespace quorvelle::exports {
namespace fs = std::filesystem;

namespace {

std::string whole(std::uint64_t value) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, end);
}

Result<void> write_text(const fs::path& path, const std::string& text) {
    errno = 0;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (file) {
        file.write(text.data(), static_cast<std::streamsize>(text.size()));
        file.close();
    }
    if (!file) return fail(os_error(errno ? errno : EIO));
    return {};
}

const model::Source* find_source(const model::Project& project, const std::string& id) {
    for (const auto& source : project.sources) {
        if (source.id == id) return &source;
    }
    return nullptr;
}

std::vector<std::string> encoder_arguments(std::string_view crf) {
    return {"-c:v", "libx264", "-preset", "medium", "-crf", std::string(crf), "-pix_fmt", "yuv420p",
            "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709", "-color_range", "tv"};
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// The ffmpeg-only path is asked for by QUORVELLE_RENDERER=cpu exactly, and needed when
// any source of the project (used or not) is larger than a GPU texture may be.
bool ffmpeg_only_requested(const model::Project& project) {
    const char* renderer = std::getenv("QUORVELLE_RENDERER");
    if (renderer && std::string_view(renderer) == "cpu") return true;
    for (const auto& source : project.sources) {
        if (source.width > render::texture_limit || source.height > render::texture_limit) return true;
    }
    return false;
}

// A CPU Vulkan device composes more slowly than the ffmpeg-only path, so the product
// never uses one; end-to-end tests allow it to run the GPU path on machines without a GPU.
render::CompositorOptions compositor_options() {
    const char* allow = std::getenv("QUORVELLE_TEST_ALLOW_SOFTWARE_GPU");
    render::CompositorOptions options;
    if (allow && std::string_view(allow) == "1") options.software = render::SoftwareAdapters::allow;
    return options;
}

// Makes `from` appear at `to` unless something is there already. Where the file system
// has no hard links (FAT, exFAT, some network mounts) an atomic rename that refuses to
// replace takes the link's place.
std::error_code link_without_replacing(const fs::path& from, const fs::path& to) {
    if (::link(from.c_str(), to.c_str()) == 0) return {};
    int error = errno;
    if (error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == ENOTSUP) {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
        error = errno;
    }
    return std::error_code(error, std::generic_category());
}

}  // namespace

Result<fs::path> ExportManager::render_cpu(const RenderRequest& request, const std::string& job_id,
                                           const fs::path& work) {
    const model::Project& project = request.project;
    const std::atomic<bool>& cancel = *request.cancel;
    const std::uint32_t w = request.width, h = request.height, fps = request.fps;
    const std::string frame_rate = whole(fps);
    const std::string crf_value(crf(request.quality));
    const bool mov = request.format == "mov";
    double total = project.duration();
    if (!(total > 0)) total = 1;  // progress fractions only; nothing is divided into time

    double t = 0;
    std::vector<fs::path> segments;
    for (std::size_t i = 0; i < project.clips.size(); ++i) {
        const model::Clip& clip = project.clips[i];
        const std::string index = whole(i);
        const long long gap_frames =
            std::llround((t + clip.gap_before) * fps) - std::llround(t * fps);
        if (gap_frames > 0) {
            const fs::path picture = work / ("gap-" + index + ".ppm");
            const fs::path segment = work / ("gap-" + index + ".mp4");
            auto black = gap_background(w, h);
            std::vector<std::uint8_t> rgb;
            rgb.reserve(static_cast<std::size_t>(w) * h * 3);
            for (std::size_t p = 0; p < black.size(); p += 4) rgb.insert(rgb.end(), black.begin() + p, black.begin() + p + 3);
            TRY_VOID(write_ppm(picture, w, h, rgb));
            std::vector<std::string> args{"-loop", "1", "-framerate", frame_rate, "-i", picture.string(), "-an"};
            append(args, encoder_arguments(crf_value));
            append(args, {"-frames:v", whole(static_cast<std::uint64_t>(gap_frames)), segment.string()});
            TRY_VOID(run(job_id, cancel, args, 0.9 * t / total, 0.9 * clip.gap_before / total, clip.gap_before));
            segments.push_back(segment);
        }
        t += clip.gap_before;
        const double d = (clip.out - clip.in) / clip.speed;
        const long long frames = std::llround((t + d) * fps) - std::llround(t * fps);
        if (frames <= 0) {
            t += d;
            continue;
        }
        if (cancel.load()) return fail("Export cancelled");

        const model::Source* source = find_source(project, clip.source_id);
        if (!source) return fail("Source " + clip.source_id + " does not exist");
        const Geometry geometry = Geometry::make(w, h, *source, project.style);
        const fs::path background = work / ("bg-" + index + ".ppm");
        const fs::path mask = work / ("mask-" + index + ".pgm");
        TRY_VOID(write_frame_assets(background, mask, geometry, project.style));
        std::string filter = segment_filter(project, clip, *source, fps, geometry, t);

        std::vector<std::string> inputs{"-i", source->path, "-loop", "1", "-framerate", frame_rate, "-i",
                                        background.string(), "-loop", "1", "-framerate", frame_rate, "-i",
                                        mask.string()};
        if (source->recording && source->recording->webcam && clip.webcam.visible) {
            const model::Source* webcam = find_source(project, *source->recording->webcam);
            if (!webcam) return fail("Source " + *source->recording->webcam + " does not exist");
            const Bubble bubble = webcam_bubble(clip.webcam, w, h);
            const fs::path webcam_mask_path = work / ("webcam-mask-" + index + ".pgm");
            TRY_VOID(write_pgm(webcam_mask_path, bubble.mask_side, bubble.mask_side,
                               webcam_mask(bubble.mask_side, clip.webcam.roundness)));
            filter = webcam_filter(std::move(filter), clip, fps, bubble);
            append(inputs, {"-i", webcam->path, "-loop", "1", "-framerate", frame_rate, "-i", webcam_mask_path.string()});
        }
        const fs::path script = work / ("filters-" + index + ".txt");
        TRY_VOID(write_text(script, filter));

        char name[32];
        std::snprintf(name, sizeof name, "segment-%05zu.mp4", i);
        const fs::path segment = work / name;
        std::vector<std::string> args = inputs;
        append(args, {"-filter_complex_script", script.string(), "-map", "[video]", "-an"});
        append(args, encoder_arguments(crf_value));
        append(args, {"-frames:v", whole(static_cast<std::uint64_t>(frames)), "-movflags", "+faststart", segment.string()});
        TRY_VOID(run(job_id, cancel, args, 0.9 * t / total, 0.9 * d / total, d));
        segments.push_back(segment);
        t += d;
    }

    const fs::path list = work / "concat.txt";
    // The list names its segments by file name alone (ffmpeg finds them beside the list),
    // so no character of the data folder's path, a line break say, can break its syntax.
    std::vector<fs::path> names;
    for (const auto& segment : segments) names.push_back(segment.filename());
    TRY_VOID(write_text(list, join_list(names)));
    const fs::path joined = work / (mov ? "joined.mov" : "joined.mp4");
    TRY_VOID(run(job_id, cancel,
                 {"-f", "concat", "-safe", "0", "-i", list.string(), "-c", "copy", "-movflags", "+faststart",
                  joined.string()},
                 0.9, request.format == "gif" ? 0.01 : 0.09, total));

    const fs::path audio = work / "independent-audio.m4a";
    TRY_VOID(render::video::render_audio(project, audio, cancel));

    const fs::path mixed = work / (mov ? "mixed.mov" : "mixed.mp4");
    const double pad = std::max(project.duration() - project.video_duration(), 0.0);
    std::vector<std::string> args{"-i", joined.string(), "-i", audio.string(), "-map", "0:v", "-map", "1:a"};
    if (pad > 0.0001) {
        append(args, {"-vf", "tpad=stop_mode=clone:stop_duration=" + process::shortest(pad), "-c:v", "libx264",
                      "-crf", crf_value});
    } else {
        append(args, {"-c:v", "copy"});
    }
    append(args, {"-c:a", "copy", "-t", process::fixed(project.duration(), 9), "-movflags", "+faststart",
                  mixed.string()});
    TRY_VOID(run(job_id, cancel, args, 0.94, 0.04, total));
    return mixed;
}

Result<fs::path> ExportManager::encode_gif(const std::string& job_id, const std::atomic<bool>& cancel,
                                           const model::Project& project, const fs::path& input, const fs::path& work,
                                           std::uint32_t fps) {
    const double duration = project.duration();
    const fs::path palette = work / "palette.png";
    const fs::path gif = work / "final.gif";
    stage(job_id, "palette", 0.2, 0.05, false);
    TRY_VOID(run(job_id, cancel,
                 {"-i", input.string(), "-vf",
                  "fps=8,scale=w='min(480,iw)':h='min(480,ih)':force_original_aspect_ratio=decrease:flags=area,"
                  "palettegen=stats_mode=diff",
                  "-frames:v", "1", palette.string()},
                 0, 1, duration));
    stage(job_id, "encodingGif", 0.25, 0.74, true);
    TRY_VOID(run(job_id, cancel,
                 {"-i", input.string(), "-i", palette.string(), "-filter_complex",
                  "[0:v]fps=" + whole(fps) + "[frames];[frames][1:v]paletteuse=dither=bayer:bayer_scale=3:diff_mode=rectangle",
                  "-an", "-loop", "0", gif.string()},
                 0, 1, duration));
    return gif;
}

Result<void> ExportManager::publish(const fs::path& result, const fs::path& target, const std::string& job_id,
                                    const std::string& format, const std::atomic<bool>& cancel, bool overwrite) {
    stage(job_id, "saving", 0.99, 0, false);
    const fs::path temporary = target.parent_path() / (".quorvelle-export-" + job_id + "." + format);
    std::error_code ignored;
    std::error_code error;
    // The result is the work folder's own file: moved beside the target when both are on
    // one file system, copied only when they are not.
    fs::rename(result, temporary, error);
    if (error) {
        error.clear();
        fs::copy_file(result, temporary, fs::copy_options::overwrite_existing, error);
    }
    if (error) {
        fs::remove(temporary, ignored);
        return fail(error.message());
    }
    if (cancel.load()) {
        fs::remove(temporary, ignored);
        return fail("Export cancelled");
    }
    if (overwrite) {
        fs::rename(temporary, target, error);
    } else {
        error = link_without_replacing(temporary, target);
    }
    fs::remove(temporary, ignored);
    if (error) return fail("Could not publish export: " + error.message());
    return {};
}

Result<fs::path> ExportManager::render_gpu(const RenderRequest& request, const std::string& job_id,
                                           const fs::path& work, render::Compositor compositor,
                                           const std::optional<fs::path>& caption_list) {
    const std::atomic<bool>& cancel = *request.cancel;
    const fs::path video = work / "video.mp4";
    std::atomic<std::uint64_t> frames{0};
    {
        // Frame progress reaches the job every 100 ms while the frames are made.
        std::jthread ticker([&](std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable_any wake;
            std::unique_lock lock(mutex);
            while (!wake.wait_for(lock, stop, std::chrono::milliseconds(100), [&] { return stop.stop_requested(); })) {
                progress(job_id, static_cast<double>(frames.load()) / 10000.0 * 0.85);
            }
        });
        TRY(render::video::render_video(std::move(compositor), request.project, video, cancel, frames,
                                        request.width, request.height, request.fps, request.quality, caption_list));
    }
    if (request.format == "gif") return video;

    const fs::path audio = work / "audio.m4a";
    TRY(render::video::render_audio(request.project, audio, cancel));
    progress(job_id, 0.93);
    const fs::path joined = work / (request.format == "mov" ? "joined.mov" : "joined.mp4");
    TRY(run(job_id, cancel,
            {"-i", video.string(), "-i", audio.string(), "-map", "0:v", "-map", "1:a", "-c", "copy", "-movflags",
             "+faststart", joined.string()},
            0.93, 0.01, request.project.duration()));
    return joined;
}

Result<void> ExportManager::render_inner(const std::string& job_id, const fs::path& work,
                                         const RenderRequest& request) {
    const std::atomic<bool>& cancel = *request.cancel;
    const std::optional<fs::path> caption_list = TRY(captions::exports::prepare(
        request.project, request.width, request.height, request.fps, work, cancel));
    const bool gif = request.format == "gif";
    const double duration = request.project.duration();

    std::optional<fs::path> result;
    if (!ffmpeg_only_requested(request.project)) {
        auto compositor = render::Compositor::make(request.width, request.height, compositor_options());
        if (compositor) {
            // A failed GPU render is the export's failure: the ffmpeg-only path is for
            // machines that cannot compose on the GPU at all.
            result = TRY(render_gpu(request, job_id, work, std::move(*compositor), caption_list));
        } else {
            std::cerr << "GPU composition unavailable; using FFmpeg: " << compositor.error() << std::endl;
        }
    }

    if (!result) {
        result = TRY(render_cpu(request, job_id, work));
        if (caption_list) {
            stage(job_id, "captions", gif ? 0.18 : 0.94, gif ? 0.02 : 0.05, true);
            const std::string graph = "[1:v]fps=" + whole(request.fps) +
                                      ",format=rgba[caption];[0:v][caption]overlay=0:0:format=auto:eof_action=pass:"
                                      "repeatlast=0[captioned];[captioned]format=yuv420p[video]";
            const fs::path overlaid = work / (request.format == "mov" ? "overlaid.mov" : "overlaid.mp4");
            TRY_VOID(run(job_id, cancel,
                         {"-i", result->string(), "-f", "concat", "-safe", "0", "-i", caption_list->string(),
                          "-filter_complex", graph, "-map", "[video]", "-map", "0:a?", "-c:a", "copy", "-c:v",
                          "libx264", "-preset", "medium", "-crf", std::string(crf(request.quality)), "-t",
                          process::shortest(duration), "-movflags", "+faststart", overlaid.string()},
                         0, 1, duration));
            result = overlaid;
        }
    }
    if (gif) result = TRY(encode_gif(job_id, cancel, request.project, *result, work, request.fps));
    if (cancel.load()) return fail("Export cancelled");
    return publish(*result, request.target, job_id, request.format, cancel, request.overwrite);
}

}  // namespace quorvelle::exports
