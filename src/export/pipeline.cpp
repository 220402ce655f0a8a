// The export job's steps: the ffmpeg-only compositor, the caption overlay, the GIF
// passes and publishing beside the target.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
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
#include "common/file.h"
#include "export/filter_graph.h"
#include "export/export_manager.h"
#include "frame/geometry.h"
#include "media/probe.h"
#include "media/tools.h"
#include "process/arguments.h"
#include "process/process.h"
#include "render/audio_mix.h"
#include "render/vulkan_compositor.h"
#include "render/render_video.h"
#include "render/try_void.h"
#include "render/video.h"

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

// Copies a file byte for byte. Unlike std::filesystem::copy_file, whose failure on a
// full disk may surface as an unrelated error, the failing call's own errno is kept:
// "No space left on device" is what the user needs to read.
std::error_code copy_contents(const fs::path& from, const fs::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::error_code(errno, std::generic_category());
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        return std::error_code(error, std::generic_category());
    }
    std::vector<char> buffer(1 << 20);
    int error = 0;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n && !error;) {
            const ssize_t m = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (m < 0 && errno == EINTR) continue;
            if (m < 0) error = errno;
            else done += m;
        }
        if (error) break;
    }
    // A full disk may show only when the data reaches it.
    if (!error && ::fsync(out) != 0 && errno != EINVAL) error = errno;
    if (::close(out) != 0 && !error && errno != EINTR) error = errno;
    ::close(in);
    return error ? std::error_code(error, std::generic_category()) : std::error_code();
}

// Megabytes, rounded up, for messages.
std::string megabytes(std::uint64_t bytes) { return whole((bytes + 999'999) / 1'000'000) + " MB"; }

}  // namespace

std::uint64_t estimated_export_bytes(const RenderRequest& request) {
    const double duration = std::max(request.project.duration(), 0.0);
    // Bits per pixel of a screen recording at each quality; GIF frames are far larger.
    double bits = 0.1;
    if (request.format == "gif") bits = 1.0;
    else if (request.quality == frame::ExportQuality::standard) bits = 0.05;
    else if (request.quality == frame::ExportQuality::maximum) bits = 0.2;
    const double pixels = double(request.width) * request.height * request.fps * duration;
    const double audio = request.format == "gif" ? 0 : 192'000.0 / 8 * duration;
    return static_cast<std::uint64_t>(pixels * bits / 8 + audio);
}

Result<void> check_room(const fs::path& folder, std::uint64_t needed, const std::string& what) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return {};  // unknown: the writes will tell
    const std::uint64_t free = std::uint64_t(info.f_bavail) * info.f_frsize;
    if (free >= needed) return {};
    return fail("Not enough free space " + what + ": the export needs about " + megabytes(needed) + ", " +
                megabytes(free) + " free");
}

namespace {

// What can be known before rendering: that the target's folder takes a new file and
// that both folders have room for the estimated result.
Result<void> check_targets(const RenderRequest& request, const fs::path& work) {
    const fs::path probe = request.target.parent_path() / (".quorvelle-export-" + request.job_id + "." + request.format);
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return fail("Cannot write to the export folder: " + os_error(errno));
    ::close(fd);
    ::unlink(probe.c_str());
    const std::uint64_t size = estimated_export_bytes(request);
    // The work folder holds the segments and the finished file; the target its copy.
    TRY_VOID(check_room(work, 2 * size, "in the data folder"));
    struct stat target_folder {}, work_folder {};
    const bool same = ::stat(request.target.parent_path().c_str(), &target_folder) == 0 &&
                      ::stat(work.c_str(), &work_folder) == 0 && target_folder.st_dev == work_folder.st_dev;
    // On one file system the result is moved, not copied.
    if (!same) TRY_VOID(check_room(request.target.parent_path(), size, "in the export folder"));
    return {};
}

}  // namespace

namespace {

// A run reads each source with one decoder from its first clip to its last, so its
// memory does not grow with its clips; a clip that goes back in a source (or overlaps
// the previous one) needs another decoder. Beyond these, a new run starts.
constexpr std::size_t decoders_per_run = 4;
// Every clip of a run keeps its own filters and their frame buffers until the run ends
// (some 45 MB a clip at 1080p), so runs stay short enough for their memory to stay bounded.
constexpr std::size_t clips_per_run = 10;

// The colormatrix name of a video's YUV matrix as ffmpeg's scaler reads it: empty for
// BT.709 (nothing to convert), BT.601 when the file names none.
std::string source_matrix(const std::string& path) {
    process::Command command{media::binary("ffprobe").string(),
                             {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=color_space", "-of",
                              "default=noprint_wrappers=1:nokey=1", path}};
    auto probed = process::run(command, {.timeout = std::chrono::seconds(30)});
    std::string space = probed && probed->exit.success() ? probed->out : std::string();
    while (!space.empty() && (space.back() == '\n' || space.back() == '\r' || space.back() == ' ')) space.pop_back();
    if (space == "bt709") return "";
    if (space == "fcc" || space == "smpte240m") return space;
    if (space == "bt2020nc" || space == "bt2020c") return "bt2020";
    return "bt601";
}

// A clip as one run renders it.
struct PlannedClip {
    std::size_t index = 0;
    const model::Clip* clip = nullptr;
    const model::Source* source = nullptr;
    const model::Source* webcam = nullptr;  // shown only when set
    double start = 0;                       // output seconds
    double length = 0;                      // output seconds
    std::int64_t frames = 0;
};

// One decoder of a run: a source read once, forwards, from its first clip's `in` to its
// last clip's `out`; the clips are cut from the decoded frames inside the graph.
struct Feed {
    const model::Source* source = nullptr;
    bool webcam = false;
    double start = 0;  // source seconds
    double end = 0;
    std::vector<std::size_t> clips;  // positions in the run's clips, in timeline order
};

// Consecutive clips that share their framing: one background, one mask, one bubble.
struct PlannedRun {
    frame::Geometry geometry;
    std::optional<model::WebcamStyle> webcam;
    std::vector<PlannedClip> clips;
    std::vector<Feed> feeds;

    // The feed that can still deliver `in` .. of this source: one that has not read past it.
    std::optional<std::size_t> feed_for(const model::Source* source, bool webcam_feed, double in) const {
        for (std::size_t i = feeds.size(); i-- > 0;) {
            if (feeds[i].source == source && feeds[i].webcam == webcam_feed && feeds[i].end <= in) return i;
        }
        return std::nullopt;
    }

    bool takes(const frame::Geometry& g, const std::optional<model::WebcamStyle>& w, const PlannedClip& clip) const {
        if (clips.size() >= clips_per_run || !(geometry == g) || webcam != w) return false;
        std::size_t more = feed_for(clip.source, false, clip.clip->in) ? 0 : 1;
        if (clip.webcam && !feed_for(clip.webcam, true, clip.clip->in)) ++more;
        return feeds.size() + more <= decoders_per_run;
    }

    void add(const PlannedClip& clip) {
        const std::size_t position = clips.size();
        clips.push_back(clip);
        auto feed = [&](const model::Source* source, bool webcam_feed) {
            auto found = feed_for(source, webcam_feed, clip.clip->in);
            if (!found) {
                feeds.push_back({source, webcam_feed, clip.clip->in, clip.clip->out, {}});
                found = feeds.size() - 1;
            }
            feeds[*found].end = clip.clip->out;
            feeds[*found].clips.push_back(position);
        };
        feed(clip.source, false);
        if (clip.webcam) feed(clip.webcam, true);
    }
};

// The failure of a run that wrote fewer frames than its clips have, at the first clip
// that came out short.
std::string short_clip(std::size_t index, const model::Clip& clip, std::int64_t shown, std::int64_t frames) {
    std::string name = "clip " + whole(index + 1);
    if (!clip.name.empty()) name += " (" + clip.name + ")";
    return "Could not read the recording of " + name + ": it gave " + whole(static_cast<std::uint64_t>(std::max<std::int64_t>(shown, 0))) +
           " of its " + whole(static_cast<std::uint64_t>(frames)) + " frames";
}

// The audio track made on a thread of its own while the video runs.
class AudioTrack {
public:
    AudioTrack(const model::Project& project, fs::path output) {
        thread_ = std::jthread([this, &project, output = std::move(output)] {
            result_ = render::video::render_audio(project, output, stop_, &share_);
            done_.store(true);
        });
    }
    ~AudioTrack() { abandon(); }

    // Stops the encoders and decoders and waits for the thread.
    void abandon() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    bool done() const { return done_.load(); }
    double share() const { return share_.load(); }
    // Waits for the thread; its outcome.
    Result<void> result() {
        if (thread_.joinable()) thread_.join();
        return result_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::atomic<double> share_{0};
    Result<void> result_;
    std::jthread thread_;
};

}  // namespace

Result<fs::path> ExportManager::render_cpu(const RenderRequest& request, const std::string& job_id,
                                           const fs::path& work,
                                           const std::optional<fs::path>& caption_list) {
    const model::Project& project = request.project;
    const std::atomic<bool>& cancel = *request.cancel;
    const std::uint32_t w = request.width, h = request.height, fps = request.fps;
    const std::string frame_rate = whole(fps);
    const std::string crf_value(frame::crf(request.quality));
    const bool mov = request.format == "mov";
    const bool gif = request.format == "gif";
    double total = project.duration();
    if (!(total > 0)) total = 1;  // progress fractions only; nothing is divided into time

    // The sound needs none of the pictures: it is made meanwhile, on one core, while the
    // video runs keep the others busy. A GIF has no sound.
    const fs::path audio = work / "independent-audio.m4a";
    std::optional<AudioTrack> sound;
    if (!gif) sound.emplace(project, audio);

    // Pictures are drawn once per framing, not once per clip.
    struct Drawn {
        frame::Geometry geometry;
        fs::path background, mask;
    };
    std::vector<Drawn> drawn;
    struct DrawnBubble {
        std::uint32_t side;
        double roundness;
        fs::path mask;
    };
    std::vector<DrawnBubble> bubbles;

    std::vector<std::pair<std::string, std::string>> matrices;  // source path, matrix
    auto matrix_of = [&](const std::string& path) {
        for (const auto& [known, matrix] : matrices) {
            if (known == path) return matrix;
        }
        matrices.emplace_back(path, source_matrix(path));
        return matrices.back().second;
    };

    std::vector<fs::path> segments;
    auto render_run = [&](const PlannedRun& planned_run) -> Result<void> {
        const PlannedClip& first = planned_run.clips.front();
        const std::string index = whole(first.index);
        const Drawn* pictures = nullptr;
        for (const auto& d : drawn) {
            if (d.geometry == planned_run.geometry) pictures = &d;
        }
        if (!pictures) {
            Drawn d{planned_run.geometry, work / ("bg-" + index + ".ppm"), work / ("mask-" + index + ".pgm")};
            TRY_VOID(write_frame_assets(d.background, d.mask, planned_run.geometry, project.style));
            drawn.push_back(std::move(d));
            pictures = &drawn.back();
        }

        RunGraph graph;
        graph.fps = fps;
        graph.geometry = planned_run.geometry;
        graph.first_frame = std::llround(first.start * fps);
        std::vector<std::string> inputs;
        std::size_t input = 0;
        double length = 0;
        std::int64_t frames = 0;
        std::optional<Bubble> bubble;
        if (planned_run.webcam) bubble = webcam_bubble(*planned_run.webcam, w, h);
        // Where each clip's frames (and its webcam's) come from: its feed's input itself
        // when the feed serves that clip alone, else one output of the feed's split.
        struct Stream {
            std::string from;
            std::optional<Cut> cut;
        };
        std::vector<Stream> screens(planned_run.clips.size()), cameras(planned_run.clips.size());
        for (std::size_t f = 0; f < planned_run.feeds.size(); ++f) {
            const Feed& feed = planned_run.feeds[f];
            // Seeking the input starts decoding at the key frame before the first clip
            // instead of at the start of the recording.
            // Pictures recorded on their side are turned here rather than by ffmpeg's
            // automatic rotation, which misreads a rotation carried inside the stream.
            append(inputs, {"-noautorotate", "-reinit_filter", "0", "-ss", process::fixed(feed.start, 9), "-t",
                            process::fixed(feed.end - feed.start, 9), "-i", feed.source->path});
            std::string stream = whole(input++) + ":v";
            if (auto turns = request.source_turns.find(feed.source->id); turns != request.source_turns.end()) {
                // Frames of another size (the filter graph is not rebuilt when the size
                // changes) are first brought to the source's coded size.
                const bool sideways = turns->second % 2 != 0;
                const std::uint32_t coded_w = sideways ? feed.source->height : feed.source->width;
                const std::uint32_t coded_h = sideways ? feed.source->width : feed.source->height;
                graph.splits.push_back("[" + stream + "]scale=" + whole(coded_w) + ":" + whole(coded_h) +
                                       ":flags=bilinear," + render::video::turn_filter(turns->second) + "[f" +
                                       whole(f) + "t]");
                stream = "f" + whole(f) + "t";
            }
            auto& to = feed.webcam ? cameras : screens;
            if (feed.clips.size() == 1) {
                to[feed.clips[0]] = {stream, std::nullopt};
                continue;
            }
            // The decoded frames are handed to one clip after the other at the clips'
            // bounds (the frames between clips to a sink), so no frame waits for a later
            // clip: the memory stays that of one decoder however many clips it serves.
            std::string points, outputs, sinks;
            for (std::size_t j = 0; j < feed.clips.size(); ++j) {
                const model::Clip& clip = *planned_run.clips[feed.clips[j]].clip;
                const std::string label = "f" + whole(f) + "s" + whole(j);
                if (j > 0) {
                    const model::Clip& previous = *planned_run.clips[feed.clips[j - 1]].clip;
                    if (clip.in > previous.out) {
                        points += "|" + process::fixed(clip.in - feed.start, 9);
                        outputs += "[" + label + "gap]";
                        sinks += ";[" + label + "gap]nullsink";
                    }
                }
                outputs += "[" + label + "]";
                points += (points.empty() ? "" : "|") + process::fixed(clip.out - feed.start, 9);
                to[feed.clips[j]] = {label, std::nullopt};
            }
            const std::string tail = "f" + whole(f) + "end";
            graph.splits.push_back("[" + stream + "]segment=timestamps=" + points + outputs + "[" + tail + "]" + sinks +
                                   ";[" + tail + "]nullsink");
        }
        for (std::size_t k = 0; k < planned_run.clips.size(); ++k) {
            const PlannedClip& planned = planned_run.clips[k];
            const model::Clip& clip = *planned.clip;
            graph.clips.push_back(clip_chain(project, clip, *planned.source, fps, planned_run.geometry, planned.start,
                                             planned.frames, screens[k].from, "c" + whole(k),
                                             matrix_of(planned.source->path), screens[k].cut));
            if (bubble) {
                graph.webcams.push_back(
                    webcam_chain(clip, fps, *bubble, planned.frames, cameras[k].from, "w" + whole(k), cameras[k].cut));
            }
            length += planned.length;
            frames += planned.frames;
        }
        append(inputs, {"-framerate", frame_rate, "-i", pictures->background.string(), "-framerate", frame_rate, "-i",
                        pictures->mask.string()});
        graph.background = input++;
        graph.mask = input++;
        if (bubble) {
            const DrawnBubble* made = nullptr;
            for (const auto& b : bubbles) {
                if (b.side == bubble->mask_side && b.roundness == planned_run.webcam->roundness) made = &b;
            }
            if (!made) {
                DrawnBubble b{bubble->mask_side, planned_run.webcam->roundness, work / ("webcam-mask-" + index + ".pgm")};
                TRY_VOID(write_pgm(b.mask, b.side, b.side, webcam_mask(b.side, b.roundness)));
                bubbles.push_back(std::move(b));
                made = &bubbles.back();
            }
            append(inputs, {"-framerate", frame_rate, "-i", made->mask.string()});
            graph.webcam_mask = input++;
            graph.bubble = bubble;
        }
        if (caption_list) {
            append(inputs, {"-f", "concat", "-safe", "0", "-i", caption_list->string()});
            graph.captions = input++;
        }

        const fs::path script = work / ("filters-" + index + ".txt");
        TRY_VOID(write_text(script, run_filter(graph)));
        char name[32];
        std::snprintf(name, sizeof name, "segment-%05zu.mp4", first.index);
        const fs::path segment = work / name;
        std::vector<std::string> args = inputs;
        append(args, {"-filter_complex_script", script.string(), "-map", "[video]", "-an"});
        append(args, encoder_arguments(crf_value));
        append(args, {"-frames:v", whole(static_cast<std::uint64_t>(frames)), "-movflags", "+faststart",
                      segment.string()});
        std::int64_t written = 0;
        TRY_VOID(run(job_id, cancel, args, 0.9 * first.start / total, 0.9 * length / total, length, &written));
        if (written < frames) {
            // Frames past a clip's readable end are its last one repeated, so a short run
            // means a clip gave no picture at all: name it.
            std::int64_t before = 0;
            for (const PlannedClip& planned : planned_run.clips) {
                if (written < before + planned.frames) {
                    return fail(short_clip(planned.index, *planned.clip, written - before, planned.frames));
                }
                before += planned.frames;
            }
        }
        segments.push_back(segment);
        return {};
    };

    auto video = [&]() -> Result<void> {
        double t = 0;
        std::optional<PlannedRun> pending;
        auto flush = [&]() -> Result<void> {
            if (!pending) return {};
            PlannedRun next = std::move(*pending);
            pending.reset();
            return render_run(next);
        };
        for (std::size_t i = 0; i < project.clips.size(); ++i) {
            const model::Clip& clip = project.clips[i];
            const std::string index = whole(i);
            const long long gap_frames = std::llround((t + clip.gap_before) * fps) - std::llround(t * fps);
            if (gap_frames > 0) {
                TRY_VOID(flush());
                const fs::path picture = work / ("gap-" + index + ".ppm");
                const fs::path segment = work / ("gap-" + index + ".mp4");
                auto black = frame::gap_background(w, h);
                std::vector<std::uint8_t> rgb;
                rgb.reserve(static_cast<std::size_t>(w) * h * 3);
                for (std::size_t p = 0; p < black.size(); p += 4) {
                    rgb.insert(rgb.end(), black.begin() + p, black.begin() + p + 3);
                }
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
            const frame::Geometry geometry = frame::Geometry::make(w, h, *source, project.style);
            const model::Source* webcam = nullptr;
            if (source->recording && source->recording->webcam && clip.webcam.visible) {
                webcam = find_source(project, *source->recording->webcam);
                if (!webcam) return fail("Source " + *source->recording->webcam + " does not exist");
            }
            std::optional<model::WebcamStyle> bubble;
            if (webcam) bubble = clip.webcam;
            const PlannedClip planned{i, &clip, source, webcam, t, d, frames};
            if (pending && !pending->takes(geometry, bubble, planned)) TRY_VOID(flush());
            if (!pending) pending = PlannedRun{geometry, bubble, {}, {}};
            pending->add(planned);
            t += d;
        }
        return flush();
    };
    if (auto made = video(); !made) {
        if (sound) sound->abandon();
        return fail(made.error());
    }

    const fs::path list = work / "concat.txt";
    // The list names its segments by file name alone (ffmpeg finds them beside the list),
    // so no character of the data folder's path, a line break say, can break its syntax.
    std::vector<fs::path> names;
    for (const auto& segment : segments) names.push_back(segment.filename());
    TRY_VOID(write_text(list, join_list(names)));

    if (gif) {
        const fs::path joined = work / "joined.mp4";
        TRY_VOID(run(job_id, cancel,
                     {"-f", "concat", "-safe", "0", "-i", list.string(), "-c", "copy", "-movflags", "+faststart",
                      joined.string()},
                     0.9, 0.1, total));
        return joined;
    }

    // Whatever of the sound is still being made moves the progress on.
    while (!sound->done()) {
        if (cancel.load()) {
            sound->abandon();
            return fail("Export cancelled");
        }
        progress(job_id, 0.9 + 0.04 * sound->share());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    TRY_VOID(sound->result());
    progress(job_id, 0.94);

    // The segments are joined and the sound added in one pass that copies both.
    const fs::path mixed = work / (mov ? "mixed.mov" : "mixed.mp4");
    const double pad = std::max(project.duration() - project.video_duration(), 0.0);
    std::vector<std::string> args{"-f", "concat", "-safe", "0", "-i", list.string(), "-i", audio.string(),
                                  "-map", "0:v", "-map", "1:a"};
    if (pad > 0.0001) {
        append(args, {"-vf", "tpad=stop_mode=clone:stop_duration=" + process::shortest(pad)});
        append(args, encoder_arguments(crf_value));
    } else {
        append(args, {"-c:v", "copy"});
    }
    append(args, {"-c:a", "copy", "-t", process::fixed(project.duration(), 9), "-movflags", "+faststart",
                  mixed.string()});
    TRY_VOID(run(job_id, cancel, args, 0.94, 0.05, total));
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
        error = copy_contents(result, temporary);
    }
    if (error) {
        fs::remove(temporary, ignored);
        return fail("Could not save the export: " + error.message());
    }
    if (cancel.load()) {
        fs::remove(temporary, ignored);
        return fail("Export cancelled");
    }
    // The work folder's files are private to the core; the movie the user asked for is not.
    ::chmod(temporary.c_str(), user_file_mode());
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
                                        request.width, request.height, request.fps, request.quality, caption_list,
                                        request.source_turns));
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

namespace {

// The project with every shown source sized as its frames decode: a take recorded on
// its side has its width and height turned, even when it was imported before sizes
// were turned. A source that cannot be measured keeps its stored size (its decoder then
// says what is wrong with it).
// A copy of an H.264 source without the orientation messages inside its stream (the
// picture and sound untouched), or nothing when that cannot be made. ffmpeg rebuilds
// its whole filter graph whenever such a message comes or goes, which loses the still
// pictures of a composition and ends it without frames; the render turns the picture
// itself instead.
std::optional<std::string> without_orientation_messages(const fs::path& path, const fs::path& work,
                                                        const std::string& id) {
    const fs::path copy = work / ("upright-" + id + ".mp4");
    process::Command command = render::video::base();
    for (std::string arg : {std::string("-i"), path.string(), std::string("-map"), std::string("0"),
                            std::string("-c"), std::string("copy"), std::string("-bsf:v"),
                            std::string("h264_metadata=display_orientation=remove"), copy.string()}) {
        command.args.push_back(std::move(arg));
    }
    auto made = process::run(command, {.timeout = std::chrono::minutes(10)});
    if (!made || !made->exit.success()) return std::nullopt;
    return copy.string();
}

void measure_sources(RenderRequest& request, const fs::path& work) {
    const model::Project& project = request.project;
    model::Project measured = project;
    std::vector<std::string> shown;
    for (const auto& clip : project.clips) {
        shown.push_back(clip.source_id);
        const model::Source* source = find_source(project, clip.source_id);
        if (source && source->recording && source->recording->webcam && clip.webcam.visible) {
            shown.push_back(*source->recording->webcam);
        }
    }
    for (auto& source : measured.sources) {
        if (std::find(shown.begin(), shown.end(), source.id) == shown.end()) continue;
        auto path = media::stored_media_path(source.path);
        if (!path) continue;
        if (auto size = media::display_size(*path)) {
            source.width = size->width;
            source.height = size->height;
            if (size->duration && std::isfinite(*size->duration) && *size->duration > 0) {
                source.duration = *size->duration;
            }
            if (size->clockwise_turns) request.source_turns[source.id] = size->clockwise_turns;
            if (size->turned_by_stream) {
                if (auto copy = without_orientation_messages(*path, work, source.id)) source.path = *copy;
            }
        }
    }
    request.project = std::move(measured);
}

}  // namespace

Result<void> ExportManager::render_inner(const std::string& job_id, const fs::path& work,
                                         const RenderRequest& original) {
    RenderRequest request = original;
    measure_sources(request, work);
    // A clip that starts where its recording has already ended (the file was replaced by
    // a shorter one) has no picture to show: said now, naming the clip.
    for (std::size_t i = 0; i < request.project.clips.size(); ++i) {
        const model::Clip& clip = request.project.clips[i];
        const model::Source* source = find_source(request.project, clip.source_id);
        if (source && clip.out > clip.in && clip.in >= source->duration) {
            return fail(short_clip(i, clip, 0, std::llround((clip.out - clip.in) / clip.speed * request.fps)));
        }
    }
    const std::atomic<bool>& cancel = *request.cancel;
    TRY_VOID(check_targets(request, work));
    const std::optional<fs::path> caption_list = TRY(captions::exports::prepare(
        request.project, request.width, request.height, request.fps, work, cancel));
    const bool gif = request.format == "gif";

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

    // The ffmpeg-only path burns the captions in while it composes, as the GPU path does,
    // so no second encode of the whole movie follows.
    if (!result) result = TRY(render_cpu(request, job_id, work, caption_list));
    if (gif) result = TRY(encode_gif(job_id, cancel, request.project, *result, work, request.fps));
    if (cancel.load()) return fail("Export cancelled");
    return publish(*result, request.target, job_id, request.format, cancel, request.overwrite);
}

}  // namespace quorvelle::exports
