// The ffmpeg-only path: runs the plan of the visual timeline (a segment per step, each
// step's pictures drawn once per framing), makes the sound meanwhile, and joins the
// segments with the sound.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <variant>

#include "common/failure.h"
#include "export/export_manager.h"
#include "export/ffmpeg_plan.h"
#include "export/filter_graph.h"
#include "export/job_steps.h"
#include "frame/geometry.h"
#include "frame/timing.h"
#include "media/key_frames.h"
#include "media/upright.h"
#include "process/arguments.h"
#include "process/process.h"
#include "render/audio_mix.h"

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

// The audio track made on a thread of its own while the video runs.
class AudioTrack {
public:
    AudioTrack(const model::Project& project, fs::path output) {
        thread_ = std::jthread([this, &project, output = std::move(output)] {
            // This thread is none of the job's: the probes the sound makes (where a source's
            // seconds start) would otherwise outlive a cancel by their whole time limit.
            process::CancelScope children_stop(stop_);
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

// Runs the steps of one plan, `runs` ffmpeg runs at a time, keeping what several steps
// share: the pictures of each framing and the webcam masks.
class FfmpegComposition {
public:
    FfmpegComposition(ExportManager& manager, const RenderRequest& request, const std::string& job_id,
                      const fs::path& work, const std::optional<fs::path>& caption_list, double total,
                      const Parallelism& parallelism)
        : manager_(manager), request_(request), project_(request.project), job_id_(job_id), work_(work),
          caption_list_(caption_list), cancel_(*request.cancel), frame_rate_(whole(request.fps)),
          crf_(frame::crf(request.quality)), total_(total), runs_(std::max<std::size_t>(parallelism.runs, 1)),
          encoder_threads_(parallelism.encoder_threads), memory_budget_(parallelism.memory_budget) {}

    // The segments in timeline order, or the failure of the step that failed first.
    Result<std::vector<fs::path>> render(const std::vector<PlannedStep>& plan) {
        // Everything a step needs is written first, one step after the other; then the
        // ffmpeg runs go side by side.
        std::vector<Task> tasks;
        for (const PlannedStep& step : plan) {
            if (cancel_.load()) return fail(export_cancelled_sentence);
            const std::size_t number = tasks.size();
            if (const auto* gap = std::get_if<PlannedGap>(&step)) {
                tasks.push_back(TRY(prepare_gap(*gap, number)));
            } else {
                tasks.push_back(TRY(prepare_run(std::get<PlannedRun>(step), number)));
            }
        }
        TRY(run_side_by_side(tasks));
        std::vector<fs::path> segments;
        for (const Task& task : tasks) segments.push_back(task.segment);
        return segments;
    }

private:
    // One ffmpeg run that writes one segment.
    struct Task {
        std::vector<std::string> args;
        fs::path segment;
        double length = 0;  // output seconds
        std::int64_t frames = 0;
        const PlannedRun* run = nullptr;  // a run's clips, to name the one that gave no picture
        std::uint64_t memory = 0;         // what the run may hold at its peak, roughly
    };

    // What a run holds at its peak: its decoders and encoder, and, when it joins several
    // clips, the content frames of the later clips, which ffmpeg makes as the source is
    // read and keeps until the join reaches them (up to all of the run's).
    std::uint64_t run_memory(const PlannedRun& run, std::int64_t frames) const {
        const std::uint64_t canvas = std::uint64_t(request_.width) * request_.height;
        const std::uint64_t fixed = 800 * canvas / 2 + 300'000'000;  // ~1.1 GB at 1080p
        if (run.clips.size() < 2) return fixed;
        const std::uint64_t content = std::uint64_t(run.geometry.content_width) * run.geometry.content_height * 3;
        return fixed + std::uint64_t(frames) * content;
    }

    // Runs the tasks, at most runs_ at once and, beyond the first, as many as the memory
    // budget holds, taking the next in timeline order as one ends. The first failure stops
    // the others; the user's cancel stops all.
    Result<void> run_side_by_side(const std::vector<Task>& tasks) {
        std::atomic<bool> stop{false};
        std::mutex memory_mutex;
        std::condition_variable memory_freed;
        std::uint64_t memory_in_use = 0;
        std::atomic<std::size_t> next{0}, finished_workers{0};
        constexpr std::size_t none = ~std::size_t{0};
        std::atomic<std::size_t> first_failure{none};
        std::vector<Result<void>> outcomes(tasks.size());
        const auto fractions = std::make_unique<std::atomic<double>[]>(tasks.size());
        for (std::size_t i = 0; i < tasks.size(); ++i) fractions[i].store(0);

        const std::size_t workers = std::min(runs_, std::max<std::size_t>(tasks.size(), 1));
        {
            std::vector<std::jthread> threads;
            for (std::size_t w = 0; w < workers; ++w) {
                threads.emplace_back([&] {
                    for (std::size_t i; !stop.load() && (i = next.fetch_add(1)) < tasks.size();) {
                        {
                            std::unique_lock lock(memory_mutex);
                            memory_freed.wait(lock, [&] {
                                return stop.load() || memory_in_use == 0 || memory_budget_ == 0 ||
                                       memory_in_use + tasks[i].memory <= memory_budget_;
                            });
                            memory_in_use += tasks[i].memory;
                        }
                        outcomes[i] = execute(tasks[i], stop, fractions[i]);
                        {
                            std::lock_guard lock(memory_mutex);
                            memory_in_use -= tasks[i].memory;
                        }
                        memory_freed.notify_all();
                        std::size_t expected = none;
                        // A run killed because another failed is not the failure to report.
                        if (!outcomes[i] && !stop.exchange(true)) {
                            first_failure.compare_exchange_strong(expected, i);
                            memory_freed.notify_all();
                        }
                    }
                    finished_workers.fetch_add(1);
                });
            }
            while (finished_workers.load() < workers) {
                if (cancel_.load() && !stop.exchange(true)) memory_freed.notify_all();
                double done = 0;
                for (std::size_t i = 0; i < tasks.size(); ++i) done += tasks[i].length * fractions[i].load();
                manager_.progress(job_id_, 0.9 * done / total_);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        if (cancel_.load()) return fail(export_cancelled_sentence);
        if (const std::size_t failed = first_failure.load(); failed != none) return outcomes[failed];
        return {};
    }

    Result<void> execute(const Task& task, const std::atomic<bool>& stop, std::atomic<double>& fraction) {
        std::int64_t written = 0;
        // A run that gives no frame for its bound is stopped, naming the clip it was making;
        // one that stalls once every frame is in names its encoder, the clips having done
        // their part.
        render::video::Watch watch{task_quiet(task), [&] {
            if (!task.run) return std::string("the black frames of a timeline gap gave no frame");
            if (written >= task.frames) return std::string("the video encoder gave nothing after its last frame");
            std::int64_t before = 0;
            for (const PlannedClip& planned : task.run->clips) {
                if (written < before + planned.frames || &planned == &task.run->clips.back()) {
                    return frame::clip_name(planned.index, *planned.clip) + " gave no frame";
                }
                before += planned.frames;
            }
            return std::string("a clip gave no frame");
        }};
        // Frames handed to the encoder move the progress on before its first output (the
        // encoder looks some frames ahead); whichever of the two says more counts.
        TRY(manager_.run_with(
            stop, task.args, task.length, [&](double f) { fraction.store(std::max(fraction.load(), f)); }, watch,
            &written, task.frames));
        if (task.run && written < task.frames) {
            // Frames past a clip's readable end are its last one repeated, so a short run
            // means a clip gave no picture at all: name it.
            std::int64_t before = 0;
            for (const PlannedClip& planned : task.run->clips) {
                if (written < before + planned.frames) {
                    return fail(short_clip(planned.index, *planned.clip, written - before, planned.frames));
                }
                before += planned.frames;
            }
        }
        return {};
    }

    // A run's bound: its canvas and decoded frames, and the source seconds its decoders
    // may read through without a frame for the run (from a key frame before a seek point,
    // across the part of a source between two of its clips).
    std::chrono::milliseconds task_quiet(const Task& task) const {
        std::uint64_t pixels = std::uint64_t(request_.width) * request_.height;
        double lead = 0;
        if (task.run) {
            for (const Feed& feed : task.run->feeds) {
                pixels += std::uint64_t(feed.source->width) * feed.source->height;
                lead = std::max(lead, feed.end);
            }
        }
        return render::video::quiet_limit(pixels, lead);
    }

    // The encoder's share of the cores while other runs go on beside it.
    std::vector<std::string> threads() const {
        if (encoder_threads_ == 0) return {};
        return {"-threads:v", whole(encoder_threads_)};
    }

    // Segments and scripts are named by step, in timeline order: a clip cut into windows
    // has several.
    fs::path step_file(const char* prefix, std::size_t number, const char* extension) const {
        char name[48];
        std::snprintf(name, sizeof name, "%s-%05zu.%s", prefix, number, extension);
        return work_ / name;
    }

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
    // feed serves that clip alone, else one output of the feed's split; `origin` is the
    // source second of the feed's timestamp 0.
    struct Stream {
        std::string from;
        double origin = 0;
    };
    struct Streams {
        std::vector<Stream> screens, cameras;
    };

    Result<Task> prepare_gap(const PlannedGap& gap, std::size_t number) {
        const std::uint32_t w = request_.width, h = request_.height;
        const fs::path picture = step_file("gap", number, "ppm");
        const fs::path segment = step_file("gap", number, "mp4");
        auto black = frame::gap_background(w, h);
        std::vector<std::uint8_t> rgb;
        rgb.reserve(static_cast<std::size_t>(w) * h * 3);
        for (std::size_t p = 0; p < black.size(); p += 4) {
            rgb.insert(rgb.end(), black.begin() + p, black.begin() + p + 3);
        }
        TRY(write_ppm(picture, w, h, rgb));
        std::vector<std::string> args{"-loop", "1", "-framerate", frame_rate_, "-i", picture.string(), "-an"};
        append(args, encoder_arguments(crf_));
        append(args, threads());
        append(args, {"-frames:v", whole(static_cast<std::uint64_t>(gap.frames)), segment.string()});
        return Task{std::move(args), segment, gap.length, gap.frames, nullptr, 300'000'000};
    }

    Result<Task> prepare_run(const PlannedRun& run, std::size_t number) {
        const PlannedClip& first = run.clips.front();
        const std::string index = whole(first.index);
        const std::uint32_t fps = request_.fps;

        RunGraph graph;
        graph.fps = fps;
        graph.geometry = run.geometry;
        graph.first_frame = first.first_frame;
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
            const FrameWindow window{planned.skip, planned.frames, planned.clip_frames};
            const double clip_start = planned.start - double(planned.skip) / fps;
            graph.clips.push_back(clip_chain(project_, clip, *planned.source, fps, run.geometry, clip_start, window,
                                             streams.screens[k].from, "c" + whole(k), planned.matrix,
                                             {planned.from, streams.screens[k].origin}));
            if (bubble) {
                graph.webcams.push_back(webcam_chain(clip, fps, *bubble, window, streams.cameras[k].from,
                                                     "w" + whole(k), {planned.from, streams.cameras[k].origin}));
            }
            length += planned.length;
            frames += planned.frames;
        }
        if (!frame::content_fills_canvas(run.geometry)) {
            // Content that fills the canvas shows no background and keeps every pixel: the
            // pictures are then neither drawn nor read.
            const Drawn pictures = TRY(frame_pictures(run.geometry, index));
            append(inputs, {"-framerate", frame_rate_, "-i", pictures.background.string(), "-framerate",
                            frame_rate_, "-i", pictures.mask.string()});
            graph.background = input++;
            graph.mask = input++;
        }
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
        append(inputs, {"-f", "lavfi", "-i", "nullsrc=s=2x2:r=1:d=0"});
        graph.blank = input++;

        const fs::path script = step_file("filters", number, "txt");
        TRY(write_text(script, run_filter(graph)));
        const fs::path segment = step_file("segment", number, "mp4");
        std::vector<std::string> args = inputs;
        append(args, {"-filter_complex_script", script.string(), "-map", "[video]", "-an"});
        append(args, encoder_arguments(crf_));
        append(args, threads());
        append(args, {"-frames:v", whole(static_cast<std::uint64_t>(frames)), "-movflags", "+faststart",
                      segment.string()});
        return Task{std::move(args), segment, length, frames, &run, run_memory(run, frames)};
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
        auto unindexed = [&](const Feed& feed) { return request_.measured.unindexed.contains(feed.source->id); };
        // A source whose own seek may land between key frames is read with the file's own
        // timestamps (media::unindexed_read), and so, as the option holds for the whole
        // run, is every other input of its run: their timestamps 0 then stand for their
        // files' clocks' 0.
        const bool file_clock = std::any_of(run.feeds.begin(), run.feeds.end(), unindexed);
        if (file_clock) inputs.push_back("-copyts");
        for (std::size_t f = 0; f < run.feeds.size(); ++f) {
            const Feed& feed = run.feeds[f];
            // Seeking the input starts decoding at the key frame before the first clip
            // instead of at the start of the recording; the frames from that key frame on
            // are all kept, as the one on screen at the clip's first frame may lie before
            // the seek point. The clips' chains end the reading.
            // Pictures recorded on their side are turned here rather than by ffmpeg's
            // automatic rotation, which misreads a rotation carried inside the stream.
            // In a container whose own seek may land between key frames, a key frame found
            // by reading the packets is sought instead. A feed that would start at the
            // file's first key frame anyway is not sought at all (some files' seek near
            // their start fails and damages the first pictures).
            media::UnindexedRead start;
            if (unindexed(feed)) {
                start = media::unindexed_read(feed.source->path, feed.start, feed.end);
            } else {
                start.seek = media::within_first_key_frame_span(feed.source->path, feed.start)
                                 ? 0
                                 : frame::decoder_seek(feed.start);
                start.origin = file_clock ? -media::file_start_time(feed.source->path).value_or(0) : start.seek;
            }
            append(inputs, {"-noautorotate", "-reinit_filter", "0"});
            if (start.seek > 0) append(inputs, {"-noaccurate_seek", "-ss", process::fixed(start.seek, 9)});
            append(inputs, {"-i", feed.source->path});
            std::string stream = whole(f) + ":v";
            if (start.counted_from) {
                graph.splits.push_back("[" + stream + "]" + media::counted_pictures(*start.counted_from, start.gaps) + "[f" +
                                       whole(f) + "c]");
                stream = "f" + whole(f) + "c";
            }
            if (feed.turns != 0) {
                // Frames of another size (the filter graph is not rebuilt when the size
                // changes) are first brought to the source's coded size.
                const bool sideways = feed.turns % 2 != 0;
                const std::uint32_t coded_w = sideways ? feed.source->height : feed.source->width;
                const std::uint32_t coded_h = sideways ? feed.source->width : feed.source->height;
                graph.splits.push_back("[" + stream + "]scale=" + whole(coded_w) + ":" + whole(coded_h) +
                                       ":flags=bilinear," + media::turn_filter(feed.turns) + "[f" +
                                       whole(f) + "t]");
                stream = "f" + whole(f) + "t";
            }
            auto& to = feed.webcam ? streams.cameras : streams.screens;
            if (feed.clips.size() == 1) {
                to[feed.clips[0]] = {stream, start.origin};
                continue;
            }
            // Every clip sees the decoded frames (by reference), as the frame on screen at
            // a clip's start may also be the previous clip's last. Each clip's timing drops
            // the frames before its own at once and its count ends it, so no frame waits
            // for a later clip: the memory stays that of one decoder however many clips it
            // serves.
            std::string outputs;
            for (std::size_t j = 0; j < feed.clips.size(); ++j) {
                const std::string label = "f" + whole(f) + "s" + whole(j);
                outputs += "[" + label + "]";
                to[feed.clips[j]] = {label, start.origin};
            }
            graph.splits.push_back("[" + stream + "]split=" + whole(feed.clips.size()) + outputs);
        }
        return streams;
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
    const std::size_t runs_;
    const std::size_t encoder_threads_;
    const std::uint64_t memory_budget_;
    std::vector<Drawn> drawn_;
    std::vector<DrawnBubble> bubbles_;
};

}  // namespace

Result<fs::path> ExportManager::render_cpu(const RenderRequest& request, const std::string& job_id,
                                           const fs::path& work, const std::optional<fs::path>& caption_list) {
    const model::Project& project = request.project;
    const std::atomic<bool>& cancel = *request.cancel;
    const bool gif = request.format == ExportFormat::gif;
    double total = project.duration();
    if (!(total > 0)) total = 1;  // progress fractions only; nothing is divided into time
    const Parallelism parallelism = request.parallelism.value_or(Parallelism::for_machine(request.fps));
    const std::vector<PlannedStep> plan =
        TRY(plan_ffmpeg_runs(project, request.width, request.height, request.fps, parallelism, request.measured));

    // The sound needs none of the pictures: it is made meanwhile, on one core, while the
    // video runs keep the others busy. A GIF has no sound.
    const fs::path audio = work / "independent-audio.m4a";
    std::optional<AudioTrack> sound;
    if (!gif) sound.emplace(project, audio);

    FfmpegComposition composition(*this, request, job_id, work, caption_list, total, parallelism);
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
                0.9, 0.1, total,
                {render::video::quiet_limit(0), [] { return std::string("the join of the clips gave nothing"); }}));
        return joined;
    }

    // Whatever of the sound is still being made moves the progress on.
    while (!sound->done()) {
        if (cancel.load()) {
            sound->abandon();
            return fail(export_cancelled_sentence);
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
    // Holding the last picture re-encodes the video.
    const std::uint64_t pixels = pad > 0.0001 ? std::uint64_t(request.width) * request.height : 0;
    TRY(run(job_id, cancel, args, 0.94, 0.05, total,
            {render::video::quiet_limit(pixels), [] { return std::string("the join of picture and sound gave nothing"); }}));
    return mixed;
}

}  // namespace quorvelle::exports
