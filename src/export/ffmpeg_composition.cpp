// The ffmpeg-only path: runs the plan of the visual timeline (a segment per step, each
// step's pictures drawn once per framing), makes the sound meanwhile, and joins the
// segments with the sound.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <thread>
#include <variant>

#include "export/export_manager.h"
#include "export/ffmpeg_plan.h"
#include "export/filter_graph.h"
#include "export/job_steps.h"
#include "frame/geometry.h"
#include "media/tools.h"
#include "process/arguments.h"
#include "process/process.h"
#include "render/audio_mix.h"
#include "render/render_video.h"

namespace quorvelle::exports {

using process::whole;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> encoder_arguments(std::string_view crf) {
    return {"-c:v", "libx264", "-preset", "medium", "-crf", std::string(crf), "-pix_fmt", "yuv420p",
            "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709", "-color_range", "tv"};
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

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

// Runs the steps of one plan, keeping what several runs share: the pictures of each
// framing, the webcam masks and the sources' YUV matrices.
class FfmpegComposition {
public:
    FfmpegComposition(ExportManager& manager, const RenderRequest& request, const std::string& job_id,
                      const fs::path& work, const std::optional<fs::path>& caption_list, double total)
        : manager_(manager), request_(request), project_(request.project), job_id_(job_id), work_(work),
          caption_list_(caption_list), cancel_(*request.cancel), frame_rate_(whole(request.fps)),
          crf_(frame::crf(request.quality)), total_(total) {}

    // The segments in timeline order, or the first step's failure.
    Result<std::vector<fs::path>> render(const std::vector<PlannedStep>& plan) {
        for (const PlannedStep& step : plan) {
            if (cancel_.load()) return fail("Export cancelled");
            if (const auto* gap = std::get_if<PlannedGap>(&step)) {
                TRY(render_gap(*gap));
            } else {
                TRY(render_run(std::get<PlannedRun>(step)));
            }
        }
        return segments_;
    }

private:
    // Pictures are drawn once per framing, not once per clip.
    struct Drawn {
        frame::Geometry geometry;
        fs::path background, mask;
    };
    struct DrawnBubble {
        std::uint32_t side;
        double roundness;
        fs::path mask;
    };
    // Where a clip's frames (and its webcam's) come from: its feed's input itself when the
    // feed serves that clip alone, else one output of the feed's split.
    struct Stream {
        std::string from;
        std::optional<Cut> cut;
    };
    struct Streams {
        std::vector<Stream> screens, cameras;
    };

    Result<void> render_gap(const PlannedGap& gap) {
        const std::uint32_t w = request_.width, h = request_.height;
        const std::string index = whole(gap.index);
        const fs::path picture = work_ / ("gap-" + index + ".ppm");
        const fs::path segment = work_ / ("gap-" + index + ".mp4");
        auto black = frame::gap_background(w, h);
        std::vector<std::uint8_t> rgb;
        rgb.reserve(static_cast<std::size_t>(w) * h * 3);
        for (std::size_t p = 0; p < black.size(); p += 4) {
            rgb.insert(rgb.end(), black.begin() + p, black.begin() + p + 3);
        }
        TRY(write_ppm(picture, w, h, rgb));
        std::vector<std::string> args{"-loop", "1", "-framerate", frame_rate_, "-i", picture.string(), "-an"};
        append(args, encoder_arguments(crf_));
        append(args, {"-frames:v", whole(static_cast<std::uint64_t>(gap.frames)), segment.string()});
        TRY(manager_.run(job_id_, cancel_, args, 0.9 * gap.start / total_, 0.9 * gap.length / total_, gap.length));
        segments_.push_back(segment);
        return {};
    }

    Result<void> render_run(const PlannedRun& run) {
        const PlannedClip& first = run.clips.front();
        const std::string index = whole(first.index);
        const std::uint32_t fps = request_.fps;
        const Drawn pictures = TRY(frame_pictures(run.geometry, index));

        RunGraph graph;
        graph.fps = fps;
        graph.geometry = run.geometry;
        graph.first_frame = std::llround(first.start * fps);
        std::vector<std::string> inputs;
        const Streams streams = feed_inputs(run, graph, inputs);
        std::size_t input = run.feeds.size();
        std::optional<Bubble> bubble;
        if (run.webcam) bubble = webcam_bubble(*run.webcam, request_.width, request_.height);
        double length = 0;
        std::int64_t frames = 0;
        for (std::size_t k = 0; k < run.clips.size(); ++k) {
            const PlannedClip& planned = run.clips[k];
            const model::Clip& clip = *planned.clip;
            graph.clips.push_back(clip_chain(project_, clip, *planned.source, fps, run.geometry, planned.start,
                                             planned.frames, streams.screens[k].from, "c" + whole(k),
                                             matrix_of(planned.source->path), streams.screens[k].cut));
            if (bubble) {
                graph.webcams.push_back(webcam_chain(clip, fps, *bubble, planned.frames, streams.cameras[k].from,
                                                     "w" + whole(k), streams.cameras[k].cut));
            }
            length += planned.length;
            frames += planned.frames;
        }
        append(inputs, {"-framerate", frame_rate_, "-i", pictures.background.string(), "-framerate", frame_rate_,
                        "-i", pictures.mask.string()});
        graph.background = input++;
        graph.mask = input++;
        if (bubble) {
            const fs::path mask = TRY(bubble_mask(bubble->mask_side, run.webcam->roundness, index));
            append(inputs, {"-framerate", frame_rate_, "-i", mask.string()});
            graph.webcam_mask = input++;
            graph.bubble = bubble;
        }
        if (caption_list_) {
            append(inputs, {"-f", "concat", "-safe", "0", "-i", caption_list_->string()});
            graph.captions = input++;
        }

        const fs::path script = work_ / ("filters-" + index + ".txt");
        TRY(write_text(script, run_filter(graph)));
        char name[32];
        std::snprintf(name, sizeof name, "segment-%05zu.mp4", first.index);
        const fs::path segment = work_ / name;
        std::vector<std::string> args = inputs;
        append(args, {"-filter_complex_script", script.string(), "-map", "[video]", "-an"});
        append(args, encoder_arguments(crf_));
        append(args, {"-frames:v", whole(static_cast<std::uint64_t>(frames)), "-movflags", "+faststart",
                      segment.string()});
        std::int64_t written = 0;
        TRY(manager_.run(job_id_, cancel_, args, 0.9 * first.start / total_, 0.9 * length / total_, length,
                         &written));
        if (written < frames) {
            // Frames past a clip's readable end are its last one repeated, so a short run
            // means a clip gave no picture at all: name it.
            std::int64_t before = 0;
            for (const PlannedClip& planned : run.clips) {
                if (written < before + planned.frames) {
                    return fail(short_clip(planned.index, *planned.clip, written - before, planned.frames));
                }
                before += planned.frames;
            }
        }
        segments_.push_back(segment);
        return {};
    }

    // The background and content mask of a framing, drawn at its first use.
    Result<Drawn> frame_pictures(const frame::Geometry& geometry, const std::string& index) {
        for (const auto& d : drawn_) {
            if (d.geometry == geometry) return d;
        }
        Drawn d{geometry, work_ / ("bg-" + index + ".ppm"), work_ / ("mask-" + index + ".pgm")};
        TRY(write_frame_assets(d.background, d.mask, geometry, project_.style));
        drawn_.push_back(d);
        return d;
    }

    // The webcam mask of a bubble size and roundness, drawn at its first use.
    Result<fs::path> bubble_mask(std::uint32_t side, double roundness, const std::string& index) {
        for (const auto& b : bubbles_) {
            if (b.side == side && b.roundness == roundness) return b.mask;
        }
        DrawnBubble b{side, roundness, work_ / ("webcam-mask-" + index + ".pgm")};
        TRY(write_pgm(b.mask, b.side, b.side, webcam_mask(b.side, b.roundness)));
        bubbles_.push_back(b);
        return b.mask;
    }

    // One input per feed of the run (inputs 0 .. feeds − 1), its turn and its split at the
    // clips' bounds added to the graph; answers where each clip's frames come from.
    Streams feed_inputs(const PlannedRun& run, RunGraph& graph, std::vector<std::string>& inputs) const {
        Streams streams{std::vector<Stream>(run.clips.size()), std::vector<Stream>(run.clips.size())};
        for (std::size_t f = 0; f < run.feeds.size(); ++f) {
            const Feed& feed = run.feeds[f];
            // Seeking the input starts decoding at the key frame before the first clip
            // instead of at the start of the recording.
            // Pictures recorded on their side are turned here rather than by ffmpeg's
            // automatic rotation, which misreads a rotation carried inside the stream.
            append(inputs, {"-noautorotate", "-reinit_filter", "0", "-ss", process::fixed(feed.start, 9), "-t",
                            process::fixed(feed.end - feed.start, 9), "-i", feed.source->path});
            std::string stream = whole(f) + ":v";
            if (auto turns = request_.source_turns.find(feed.source->id); turns != request_.source_turns.end()) {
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
            auto& to = feed.webcam ? streams.cameras : streams.screens;
            if (feed.clips.size() == 1) {
                to[feed.clips[0]] = {stream, std::nullopt};
                continue;
            }
            // The decoded frames are handed to one clip after the other at the clips'
            // bounds (the frames between clips to a sink), so no frame waits for a later
            // clip: the memory stays that of one decoder however many clips it serves.
            std::string points, outputs, sinks;
            for (std::size_t j = 0; j < feed.clips.size(); ++j) {
                const model::Clip& clip = *run.clips[feed.clips[j]].clip;
                const std::string label = "f" + whole(f) + "s" + whole(j);
                if (j > 0) {
                    const model::Clip& previous = *run.clips[feed.clips[j - 1]].clip;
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
        return streams;
    }

    // The YUV matrix of a source file, probed at its first use.
    std::string matrix_of(const std::string& path) {
        for (const auto& [known, matrix] : matrices_) {
            if (known == path) return matrix;
        }
        matrices_.emplace_back(path, source_matrix(path));
        return matrices_.back().second;
    }

    ExportManager& manager_;
    const RenderRequest& request_;
    const model::Project& project_;
    const std::string& job_id_;
    const fs::path& work_;
    const std::optional<fs::path>& caption_list_;
    const std::atomic<bool>& cancel_;
    const std::string frame_rate_;
    const std::string crf_;
    const double total_;
    std::vector<Drawn> drawn_;
    std::vector<DrawnBubble> bubbles_;
    std::vector<std::pair<std::string, std::string>> matrices_;  // source path, matrix
    std::vector<fs::path> segments_;
};

}  // namespace

Result<fs::path> ExportManager::render_cpu(const RenderRequest& request, const std::string& job_id,
                                           const fs::path& work, const std::optional<fs::path>& caption_list) {
    const model::Project& project = request.project;
    const std::atomic<bool>& cancel = *request.cancel;
    const bool gif = request.format == ExportFormat::gif;
    double total = project.duration();
    if (!(total > 0)) total = 1;  // progress fractions only; nothing is divided into time
    const std::vector<PlannedStep> plan = TRY(plan_ffmpeg_runs(project, request.width, request.height, request.fps));

    // The sound needs none of the pictures: it is made meanwhile, on one core, while the
    // video runs keep the others busy. A GIF has no sound.
    const fs::path audio = work / "independent-audio.m4a";
    std::optional<AudioTrack> sound;
    if (!gif) sound.emplace(project, audio);

    FfmpegComposition composition(*this, request, job_id, work, caption_list, total);
    auto segments = composition.render(plan);
    if (!segments) {
        if (sound) sound->abandon();
        return fail(segments.error());
    }

    const fs::path list = work / "concat.txt";
    // The list names its segments by file name alone (ffmpeg finds them beside the list),
    // so no character of the data folder's path, a line break say, can break its syntax.
    std::vector<fs::path> names;
    for (const auto& segment : *segments) names.push_back(segment.filename());
    TRY(write_text(list, join_list(names)));

    if (gif) {
        const fs::path joined = work / "joined.mp4";
        TRY(run(job_id, cancel,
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
    TRY(sound->result());
    progress(job_id, 0.94);

    // The segments are joined and the sound added in one pass that copies both.
    const fs::path mixed = work / (request.format == ExportFormat::mov ? "mixed.mov" : "mixed.mp4");
    const double pad = std::max(project.duration() - project.video_duration(), 0.0);
    std::vector<std::string> args{"-f", "concat", "-safe", "0", "-i", list.string(), "-i", audio.string(),
                                  "-map", "0:v", "-map", "1:a"};
    if (pad > 0.0001) {
        append(args, {"-vf", "tpad=stop_mode=clone:stop_duration=" + process::shortest(pad)});
        append(args, encoder_arguments(frame::crf(request.quality)));
    } else {
        append(args, {"-c:v", "copy"});
    }
    append(args, {"-c:a", "copy", "-t", process::fixed(project.duration(), 9), "-movflags", "+faststart",
                  mixed.string()});
    TRY(run(job_id, cancel, args, 0.94, 0.05, total));
    return mixed;
}

}  // namespace quorvelle::exports
