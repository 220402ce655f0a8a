// The steps of one export: the checks before rendering, the choice between the GPU path
// and the ffmpeg-only one, the GPU path itself, the caption overlay and the GIF passes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <fstream>
#include <string_view>
#include <system_error>
#include <thread>

#include "captions/export/burn_in.h"
#include "common/failure.h"
#include "common/log.h"
#include "common/movie_fragments.h"
#include "common/utf8.h"
#include "common/unique_fd.h"
#include "drive/bound.h"
#include "export/export_manager.h"
#include "export/job_steps.h"
#include "frame/timing.h"
#include "media/key_frames.h"
#include "media/lengths.h"
#include "media/probe.h"
#include "media/probe_limit.h"
#include "process/arguments.h"
#include "process/process.h"
#include "render/audio_mix.h"
#include "render/render_video.h"
#include "render/video.h"
#include "render/vulkan_compositor.h"

namespace quorvelle::exports {
namespace fs = std::filesystem;

using process::whole;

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

std::string short_clip(std::size_t index, const model::Clip& clip, std::int64_t shown, std::int64_t frames) {
    std::string name = "clip " + whole(index + 1);
    if (!clip.name.empty()) name += " (" + clip.name + ")";
    return "Could not read the recording of " + name + ": it gave " + whole(static_cast<std::uint64_t>(std::max<std::int64_t>(shown, 0))) +
           " of its " + whole(static_cast<std::uint64_t>(frames)) + " frames";
}

namespace {

// The ffmpeg-only path is asked for by the job's environment, and needed when any source
// of the project (used or not) is larger than a GPU texture may be.
bool ffmpeg_only(const RenderRequest& request) {
    if (request.environment.ffmpeg_only) return true;
    for (const auto& source : request.project.sources) {
        if (source.width > render::texture_limit || source.height > render::texture_limit) return true;
    }
    return false;
}

// Megabytes, rounded up, for messages.
std::string megabytes(std::uint64_t bytes) { return whole((bytes + 999'999) / 1'000'000) + " MB"; }

}  // namespace

std::uint64_t estimated_export_bytes(const RenderRequest& request) {
    const double duration = std::max(request.project.duration(), 0.0);
    // Bits per pixel of a screen recording at each quality; GIF frames are far larger.
    double bits = 0.1;
    if (request.format == ExportFormat::gif) bits = 1.0;
    else if (request.quality == frame::ExportQuality::standard) bits = 0.05;
    else if (request.quality == frame::ExportQuality::maximum) bits = 0.2;
    const double pixels = double(request.width) * request.height * request.fps * duration;
    const double audio = request.format == ExportFormat::gif ? 0 : 192'000.0 / 8 * duration;
    return static_cast<std::uint64_t>(pixels * bits / 8 + audio);
}

std::optional<std::uint64_t> free_bytes(const struct statvfs& info) {
    // A file system of no blocks holds nothing, so it is not telling its size: a FUSE FAT
    // drive says 0 of 0 however much room it has.
    if (info.f_blocks == 0) return std::nullopt;
    return std::uint64_t(info.f_bavail) * info.f_frsize;
}

Result<void> check_room(const fs::path& folder, std::uint64_t needed, const std::string& what) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return {};  // unknown: the writes will tell
    const auto free = free_bytes(info);
    if (!free || *free >= needed) return {};
    return fail("Not enough free space " + what + ": the export needs about " + megabytes(needed) + ", " +
                megabytes(*free) + " free");
}

namespace {

// What can be known before rendering: that the target's folder takes a new file and
// that both folders have room for the estimated result.
Result<void> check_targets(const RenderRequest& request, const fs::path& work) {
    const fs::path probe = request.target.parent_path() / ExportManager::temporary_name(request.job_id, request.format);
    if (!UniqueFd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666))) {
        return fail(cannot_write_folder_sentence(request.target.parent_path(), os_error(errno)));
    }
    ::unlink(probe.c_str());
    const std::uint64_t size = estimated_export_bytes(request);
    // The work folder holds the segments and the finished file; the target its copy.
    TRY(check_room(work, 2 * size, "in the data folder"));
    struct stat target_folder {}, work_folder {};
    const bool same = ::stat(request.target.parent_path().c_str(), &target_folder) == 0 &&
                      ::stat(work.c_str(), &work_folder) == 0 && target_folder.st_dev == work_folder.st_dev;
    // On one file system the result is moved, not copied.
    if (!same) TRY(check_room(request.target.parent_path(), size, "in the export folder"));
    return {};
}

}  // namespace

Result<fs::path> ExportManager::encode_gif(const std::string& job_id, const std::atomic<bool>& cancel,
                                           const model::Project& project, const fs::path& input, const fs::path& work,
                                           std::uint32_t fps) {
    const double duration = project.duration();
    const fs::path palette = work / "palette.png";
    const fs::path gif = work / "final.gif";
    stage(job_id, "palette", 0.2, 0.05, false);
    TRY(run(job_id, cancel,
                 {"-i", input.string(), "-vf",
                  "fps=8,scale=w='min(480,iw)':h='min(480,ih)':force_original_aspect_ratio=decrease:flags=area,"
                  "palettegen=stats_mode=diff",
                  "-frames:v", "1", palette.string()},
                 0, 1, duration,
                 // The palette comes out whole at the end, once the video has been read.
                 {render::video::quiet_limit(0, 2 * duration),
                  [] { return std::string("the GIF palette pass gave nothing"); }}));
    stage(job_id, "encodingGif", 0.25, 0.74, true);
    TRY(run(job_id, cancel,
                 {"-i", input.string(), "-i", palette.string(), "-filter_complex",
                  "[0:v]fps=" + whole(fps) + "[frames];[frames][1:v]paletteuse=dither=bayer:bayer_scale=3:diff_mode=rectangle",
                  "-an", "-loop", "0", gif.string()},
                 0, 1, duration, {render::video::quiet_limit(0), [] { return std::string("the GIF encoding gave no frame"); }}));
    return gif;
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
                                        request.measured.turns, request.measured.unindexed));
    }
    if (request.format == ExportFormat::gif) return video;

    const fs::path audio = work / "audio.m4a";
    TRY(render::video::render_audio(request.project, audio, cancel));
    progress(job_id, 0.93);
    const fs::path joined = work / (request.format == ExportFormat::mov ? "joined.mov" : "joined.mp4");
    TRY(run(job_id, cancel,
            {"-i", video.string(), "-i", audio.string(), "-map", "0:v", "-map", "1:a", "-c", "copy", "-movflags",
             "+faststart", joined.string()},
            0.93, 0.01, request.project.duration(),
            {render::video::quiet_limit(0), [] { return std::string("the join of picture and sound gave nothing"); }}));
    return joined;
}

namespace {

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

// What ffprobe says of a shown source's pictures, asked twice before giving up: a probe
// that ran out of time on a busy machine usually answers the second time.
std::expected<media::DisplaySize, media::ProbeTrouble> measured_size(const fs::path& path) {
    if (auto size = media::measured_display_size(path)) return size;
    return media::measured_display_size(path);
}

// The project with every shown source sized as its frames decode: a take recorded on
// its side has its width and height turned, even when it was imported before sizes
// were turned. Every shown source's turns and colour space go into the request, so that
// nothing about a source is looked up once the render runs. A source that cannot be
// measured fails the export, naming the first clip that shows it: its stored size and
// no turn would be a guess, and a take recorded on its side would come out sideways.
// Answers where each measured source's pictures end, and where the data ends of those
// whose data stops before the pictures their header states (a file cut short).
struct SourceEnds {
    std::map<std::string, double> pictures;
    std::map<std::string, double> cut;
};

// How far short of its stated end a recording's data may stop and still count as whole:
// a frame or two of rounding.
constexpr double cut_short_leeway = 0.05;

// A take's movie (a source recorded by the recorder) whose file reads as a run of whole
// boxes, nothing torn or cut off after them.
bool whole_take(const model::Source& source, const fs::path& path) {
    if (!source.recording) return false;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    const auto whole = whole_movie_length(path);
    return !ec && whole && *whole == size;
}

Result<SourceEnds> measure_sources(RenderRequest& request, const fs::path& work) {
    SourceEnds ends;
    std::map<std::string, double>& picture_ends = ends.pictures;
    const model::Project& project = request.project;
    model::Project measured = project;
    // Each shown source with the first clip that shows it and whether as its webcam.
    struct Shown {
        std::size_t clip;
        bool webcam;
    };
    std::map<std::string, Shown> shown;
    for (std::size_t i = 0; i < project.clips.size(); ++i) {
        const model::Clip& clip = project.clips[i];
        shown.try_emplace(clip.source_id, Shown{i, false});
        const model::Source* source = project.source(clip.source_id).value_or(nullptr);
        if (source && source->recording && source->recording->webcam && clip.webcam.visible) {
            shown.try_emplace(*source->recording->webcam, Shown{i, true});
        }
    }
    for (auto& source : measured.sources) {
        if (request.cancel->load()) return fail(export_cancelled_sentence);
        const auto showing = shown.find(source.id);
        if (showing == shown.end()) continue;
        auto path = media::stored_media_path(source.path);
        if (!path) continue;
        const auto size = measured_size(*path);
        if (!size) {
            const Shown& by = showing->second;
            const std::string recording = std::string(by.webcam ? "webcam recording" : "recording") + " of " +
                                          frame::clip_name(by.clip, project.clips[by.clip]);
            // A measurement that ran out of time says nothing of the file: the machine is busy.
            if (size.error() == media::ProbeTrouble::timed_out) {
                return fail(media::probe_timed_out_sentence("The " + recording) + " (" + source.path + ")");
            }
            return fail("Could not read the " + recording + ": its picture size and turn could not be measured (" +
                        source.path + ")");
        }
        source.width = size->width;
        source.height = size->height;
        if (size->duration && std::isfinite(*size->duration) && *size->duration > 0) {
            source.duration = *size->duration;
        }
        picture_ends[source.id] = size->picture_end.value_or(source.duration);
        // A header may claim more than the data holds; such a file would be read up to
        // where its data stops and no further, so that point is its end. A take's movie
        // read whole to its last box is no such file: its last frame lasts to the stop
        // (written once, as long as the rest of the take), and is held there. A program
        // stream states no header length: its end was read from its packets to where its
        // data stops, which a read of its last packets alone could only guess short of.
        if (const auto readable = size->format_name == "mpeg"
                                      ? std::nullopt
                                      : media::readable_end(*path, false, picture_ends[source.id]);
            readable && *readable < picture_ends[source.id] - cut_short_leeway && !whole_take(source, *path)) {
            picture_ends[source.id] = *readable;
            ends.cut[source.id] = *readable;
        }
        if (size->clockwise_turns) request.measured.turns[source.id] = size->clockwise_turns;
        request.measured.color_spaces[source.id] = size->color_space;
        if (media::seek_misses_key_frames(size->format_name)) request.measured.unindexed.insert(source.id);
        if (size->turned_by_stream) {
            if (auto copy = without_orientation_messages(*path, work, source.id)) source.path = *copy;
        }
    }
    // Sound files are read to where their data stops, too.
    for (const auto& clip : project.audio_clips) {
        const model::Source* source = project.source(clip.source_id).value_or(nullptr);
        if (!source || source->kind != model::MediaKind::audio || ends.cut.contains(source->id)) continue;
        auto path = media::stored_media_path(source->path);
        if (!path) continue;
        if (const auto readable = media::readable_end(*path, true, source->duration);
            readable && *readable < source->duration - cut_short_leeway) {
            ends.cut[source->id] = *readable;
        }
    }
    request.project = std::move(measured);
    return ends;
}

// A clip as the user finds it on the timeline: its position, and its name when it has one.
// Every shown clip's recording can be opened: said before anything is rendered, naming
// the clip and the file, in the words of an import.
Result<void> check_sources_open(const model::Project& project) {
    for (std::size_t i = 0; i < project.clips.size(); ++i) {
        const model::Clip& clip = project.clips[i];
        std::vector<const model::Source*> shown{project.source(clip.source_id).value_or(nullptr)};
        if (shown[0] && shown[0]->recording && shown[0]->recording->webcam && clip.webcam.visible) {
            shown.push_back(project.source(*shown[0]->recording->webcam).value_or(nullptr));
        }
        for (const model::Source* source : shown) {
            if (!source) continue;  // the renderers name a missing source themselves
            if (auto path = media::stored_media_path(source->path); !path) {
                return fail("Cannot open media for " + frame::clip_name(i, clip) + ": " + path.error() + " (" +
                            source->path + ")");
            }
        }
    }
    return {};
}

// A clip whose picture runs out this much before its end (source seconds) would show
// its last frame frozen, or the previous clip's: a recording replaced by a shorter one,
// or a range of a file whose sound outlasts its picture. Less than this is the usual
// tail of a recording's sound past its last frame and is held as the last frame.
constexpr double picture_shortfall_limit = 0.5;

// Seconds for a sentence: to a tenth ("6.6", "20"), finer where that would make two
// different times read the same.
std::string seconds_text(double value, double other) {
    for (double step : {10.0, 100.0}) {
        const double rounded = std::round(value * step) / step;
        if (rounded != std::round(other * step) / step) return process::shortest(rounded);
    }
    return process::shortest(std::round(value * 1000) / 1000);
}

// A clip that runs past where its recording's data stops: said now, naming the clip and
// where the recording ends. Rendered, it would show a frozen or missing picture where
// the data stops.
Result<void> check_recordings_reach(const model::Project& project, const std::map<std::string, double>& cut) {
    auto check = [&](const std::string& name, const std::string& source_id, double in, double out) -> Result<void> {
        const auto end = cut.find(source_id);
        if (end == cut.end() || !(out > in) || (in < end->second && out <= end->second + cut_short_leeway)) return {};
        return fail("The recording of " + name + " ends at " + seconds_text(end->second, out) +
                    " s, before the clip's end at " + seconds_text(out, end->second) + " s");
    };
    for (std::size_t i = 0; i < project.clips.size(); ++i) {
        const model::Clip& clip = project.clips[i];
        TRY(check(frame::clip_name(i, clip), clip.source_id, clip.in, clip.out));
    }
    for (std::size_t i = 0; i < project.audio_clips.size(); ++i) {
        const model::AudioClip& clip = project.audio_clips[i];
        std::string name = "sound clip " + whole(i + 1);
        if (!clip.name.empty()) name += " (" + clip.name + ")";
        TRY(check(name, clip.source_id, clip.in, clip.out));
    }
    return {};
}

// Every clip shows its own recording's pictures: one starting where they have ended, or
// running well past their end, is said now, naming the clip.
Result<void> check_pictures_reach(const model::Project& project, const std::map<std::string, double>& picture_ends) {
    for (std::size_t i = 0; i < project.clips.size(); ++i) {
        const model::Clip& clip = project.clips[i];
        const model::Source* source = project.source(clip.source_id).value_or(nullptr);
        if (!source || source->kind != model::MediaKind::video || !(clip.out > clip.in)) continue;
        const auto known = picture_ends.find(source->id);
        const double end = known != picture_ends.end() ? known->second : source->duration;
        // A take's last frame lasts to the take's stop, however early frames stopped
        // coming before it: it is held there.
        const bool held = source->recording.has_value();
        if (clip.in >= end || (!held && clip.out - end > picture_shortfall_limit)) {
            return fail("Could not read the recording of " + frame::clip_name(i, clip) + ": its picture ends at " +
                        process::fixed(std::max(end, 0.0), 2) + " s, before the clip's end at " +
                        process::fixed(clip.out, 2) + " s");
        }
    }
    return {};
}

// The words for a failure made while writing the export's working files: a full disk
// there is the application's data folder, which the user may not know holds them.
std::string in_data_folder(std::string failure, const fs::path& data_dir) {
    if (failure.find(std::strerror(ENOSPC)) == std::string::npos) return failure;
    return "No room left in the application's data folder (" + data_dir.string() +
           ") for the export's working files: free some space there and export again";
}

// ffmpeg names the files it stumbled on, and those of the job's work folder mean nothing
// to the user (the folder is gone once the job ends): a sentence names them by their
// file name alone.
std::string without_work_folder(std::string sentence, const fs::path& work) {
    for (const std::string& folder : {(work / "").string(), work.string()}) {
        if (folder.empty()) continue;
        for (auto at = sentence.find(folder); at != std::string::npos; at = sentence.find(folder, at)) {
            sentence.erase(at, folder.size());
        }
    }
    return sentence;
}

}  // namespace

Result<void> ExportManager::render_inner(const std::string& job_id, const fs::path& work,
                                         const RenderRequest& original) {
    const std::atomic<bool>& cancel = *original.cancel;
    // A child that this thread starts anywhere in the job (a probe deep in a plan, a copy)
    // stops on the cancel too.
    process::CancelScope children_stop(cancel);
    // The checks before rendering read every shown recording with ffprobe and try the
    // target's folder: a probe held up by a busy machine or a drive that is spinning up
    // would keep the job, and so the export slot, from seeing a cancel for many seconds.
    RenderRequest request = TRY(unless_cancelled<RenderRequest>(
        cancel,
        [manager = *this, request = original, work](const std::atomic<bool>&) mutable -> Result<RenderRequest> {
            TRY(check_sources_open(request.project));
            const SourceEnds ends = TRY(measure_sources(request, work));
            TRY(check_recordings_reach(request.project, ends.cut));
            TRY(check_pictures_reach(request.project, ends.pictures));
            // The try of the target's folder makes a file of the temporary name there: it
            // is on the record first, as everything publishing makes beside the target.
            if (!request.record) {
                const fs::path folder = request.target.parent_path();
                const UniqueFd opened(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
                auto made = manager.record_publish(request.job_id, folder, opened.get(),
                                                   request.target.filename().string(), request.format,
                                                   request.overwrite);
                if (!made) {
                    return fail("Could not save the export: recording in the data folder the saving of " +
                                utf8::quoted(request.target.native()) + " failed (" + made.error() + ")");
                }
                request.record = std::move(*made);
            }
            {
                const auto on_drive = drive::entering(request.target);
                TRY(check_targets(request, work));
            }
            return std::move(request);
        },
        // The job has left this step behind and removed its work folder already; what a
        // killed copy left there goes with it.
        [work](Result<RenderRequest>&) {
            std::error_code ignored;
            fs::remove_all(work, ignored);
        }));
    if (cancel.load()) return fail(export_cancelled_sentence);
    // Everything up to publishing writes only into the work folder.
    auto made = [&]() -> Result<fs::path> {
        const std::optional<fs::path> caption_list = TRY(captions::exports::prepare(
            request.project, request.width, request.height, request.fps, work, cancel));
        return render_work(request, job_id, work, caption_list);
    }();
    // A step that failed once the cancel was raised failed of it (a child the cancel
    // refused or ended says so in its own way): the job answers the cancel.
    if (!made && cancel.load()) return fail(export_cancelled_sentence);
    if (!made) return fail(without_work_folder(in_data_folder(made.error(), data_dir_), work));
    if (cancel.load()) return fail(export_cancelled_sentence);
    // On the road's record while the publish is on the target's drive: a start beside an
    // ended core is told which drive this still waits on.
    const auto on_drive = drive::entering(request.target);
    auto published = publish(*made, request.target, job_id, request.format, cancel, request.overwrite, request.own_files,
                             request.saved_path, request.record);
    if (!published) return fail(without_work_folder(std::move(published.error()), work));
    return published;
}

Result<fs::path> ExportManager::render_work(const RenderRequest& request, const std::string& job_id,
                                            const fs::path& work, const std::optional<fs::path>& caption_list) {
    const std::atomic<bool>& cancel = *request.cancel;
    const bool gif = request.format == ExportFormat::gif;
    std::optional<fs::path> result;
    if (!ffmpeg_only(request)) {
        render::CompositorOptions options{.software = request.environment.software};
        if (options.software == render::SoftwareAdapters::allow) options.frame_limit = render::software_frame_limit;
        // Making a GPU device can take seconds on a busy machine, and nothing in it
        // looks at the cancel.
        auto compositor = TRY(unless_cancelled<std::optional<render::Compositor>>(
            cancel, [width = request.width, height = request.height,
                     options](const std::atomic<bool>&) -> Result<std::optional<render::Compositor>> {
                auto made = render::Compositor::make(width, height, options);
                if (!made) {
                    log_line("GPU composition unavailable; using FFmpeg: " + made.error());
                    return std::nullopt;
                }
                return std::optional<render::Compositor>(std::move(*made));
            }));
        if (cancel.load()) return fail(export_cancelled_sentence);
        if (compositor) {
            // A failed GPU render is the export's failure: the ffmpeg-only path is for
            // machines that cannot compose on the GPU at all.
            result = TRY(render_gpu(request, job_id, work, std::move(*compositor), caption_list));
        }
    }

    // The ffmpeg-only path burns the captions in while it composes, as the GPU path does,
    // so no second encode of the whole movie follows.
    if (!result) result = TRY(render_cpu(request, job_id, work, caption_list));
    if (gif) result = TRY(encode_gif(job_id, cancel, request.project, *result, work, request.fps));
    return *result;
}

}  // namespace quorvelle::exports
