#include "render/render_video.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "frame/geometry.h"
#include "frame/timing.h"
#include "media/key_frames.h"
#include "model/timeline.h"
#include "process/arguments.h"
#include "render/scene.h"
#include "render/video.h"

namespace quorvelle::render::video {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* const decoder_ended = "the decoder stopped early";

using process::whole;

// round(seconds × fps) as a frame index; times before the start give 0.
std::uint64_t frame_at(double seconds, std::uint32_t fps) {
    const double rounded = std::round(seconds * fps);
    if (!(rounded > 0)) return 0;
    return static_cast<std::uint64_t>(std::min(rounded, 9.0e18));
}

// Whether the hardware H.264 encoder takes one frame of this size at this quality.
Result<bool> probe_hardware_encoder(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                    frame::ExportQuality quality, const std::atomic<bool>& cancel) {
    process::Command command = base();
    for (std::string arg : {std::string("-f"), std::string("lavfi"), std::string("-i"),
                            "color=size=" + whole(width) + "x" + whole(height) + ":rate=" + whole(fps),
                            std::string("-frames:v"), std::string("1"), std::string("-c:v"),
                            std::string("h264_videotoolbox"), std::string("-allow_sw"), std::string("0"),
                            std::string("-q:v"), std::string(frame::hardware_quality(quality)), std::string("-f"),
                            std::string("null"), std::string("-")}) {
        command.args.push_back(std::move(arg));
    }
    auto child = process::Child::spawn(command, {process::Child::Stdio::null, process::Child::Stdio::null,
                                                 process::Child::Stdio::pipe});
    if (!child) return false;
    ErrorCapture errors(*child);
    auto ended = finish(*child, errors, cancel);
    if (!ended && ended.error().kind == FailureKind::cancelled) return fail(std::move(ended.error().sentence));
    return ended.has_value();
}

struct Decoder {
    process::Child child;
    ErrorCapture errors;
};

// `seek` is where the input is sought: the whole second before seek_point
// (frame::decoder_seek), or just before the key frame before it in a container whose own
// seek misses key frames (media::unindexed_read), which is read with its own timestamps
// (`file_clock`); 0: not sought, read from the file's start. The filter ends the clip.
Result<Decoder> start_decoder(const model::Source& source, double seek, bool file_clock, const std::string& filter,
                              std::uint64_t frames, bool webcam) {
    process::Command command = base();
    // A stream whose frame size changes would otherwise rebuild the filter graph at the
    // change, restarting its timestamps and losing the frames that follow. The frames
    // between the key frame and the seek point are kept: one of them may be on screen.
    std::vector<std::string> args{"-noautorotate", "-reinit_filter", "0"};
    if (file_clock) args.push_back("-copyts");
    if (seek > 0) args.insert(args.end(), {"-noaccurate_seek", "-ss", process::fixed(seek, 9)});
    args.insert(args.end(), {"-i", source.path, "-an"});
    if (!webcam) args.insert(args.end(), {"-sn", "-dn"});
    args.insert(args.end(), {"-vf", filter, "-frames:v", whole(frames), "-pix_fmt", "rgba", "-f", "rawvideo",
                             "pipe:1"});
    command.args.insert(command.args.end(), args.begin(), args.end());
    auto child = process::Child::spawn(command, {process::Child::Stdio::null, process::Child::Stdio::pipe,
                                                 process::Child::Stdio::pipe});
    if (!child) return fail(child_failure(child.error()));
    if (child->output_fd() < 0) return fail("Decoder output unavailable");
    ErrorCapture errors(*child);
    return Decoder{std::move(*child), std::move(errors)};
}

// Why a decoder's frame could not be read. When its output ended early, ffmpeg's own
// last words usually say why (a broken file, a missing stream); they follow the reason.
std::string read_failure(Decoder& decoder, Failure failure) {
    std::string reason = std::move(failure.sentence);
    if (failure.kind != FailureKind::ended) return reason;
    auto exit = decoder.child.wait(process::Clock::now() + 1s);
    if (!exit || !*exit) return reason;
    std::string said = decoder.errors.text();
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == ' ')) said.pop_back();
    if (const auto line = said.rfind('\n'); line != std::string::npos) said.erase(0, line + 1);
    if (said.empty()) return reason;
    return reason + " (" + said + ")";
}

// A clip as the user finds it on the timeline: its position, and its name when it has one.
Result<void> end_decoder(Decoder& decoder, const std::atomic<bool>& cancel, const Watch& watch) {
    decoder.child.close_output();
    return sentence_only(finish(decoder.child, decoder.errors, cancel, watch));
}

}  // namespace

std::string decoder_filter(const std::string& timing, std::uint64_t shown, double hold, std::uint32_t width,
                           std::uint32_t height) {
    // Every frame leaves at the source's shown size, whatever size the stream switches to
    // on the way (a recording whose window was resized, a rotation applied by the
    // decoder): the frame buffer is that size. Frames already that size are only
    // converted to RGBA, in the same step.
    return timing + ",trim=end_frame=" + whole(shown) +
           ",tpad=stop_mode=clone:stop_duration=" + process::shortest(hold) + ",scale=" + whole(width) + ":" +
           whole(height) + ",setsar=1,format=rgba";
}

std::vector<std::string> encoder_arguments(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                           frame::ExportQuality quality, const std::optional<fs::path>& captions,
                                           bool hardware, const fs::path& output) {
    const std::string convert =
        "scale=iw:ih:flags=accurate_rnd+full_chroma_int:out_color_matrix=bt709:out_range=tv,format=yuv420p";
    std::vector<std::string> args;
    // The caption pictures are a second input: a short queue keeps the raw frames from
    // piling up in memory while ffmpeg waits on the other input.
    if (captions) args.insert(args.end(), {"-thread_queue_size", "2"});
    args.insert(args.end(), {"-f", "rawvideo", "-pixel_format", "rgba", "-video_size",
                             whole(width) + "x" + whole(height), "-framerate", whole(fps), "-i", "pipe:0", "-an"});
    if (captions) {
        const std::string graph = "[1:v]fps=" + whole(fps) +
                                  ",format=rgba[caption];[0:v][caption]overlay=0:0:format=auto:eof_action=pass:"
                                  "repeatlast=0[captioned];[captioned]" +
                                  convert + "[video]";
        args.insert(args.end(), {"-f", "concat", "-safe", "0", "-i", captions->string(), "-filter_complex", graph,
                                 "-map", "[video]"});
    } else {
        args.insert(args.end(), {"-vf", convert});
    }
    if (hardware) {
        args.insert(args.end(), {"-c:v", "h264_videotoolbox", "-allow_sw", "0", "-q:v",
                                 std::string(frame::hardware_quality(quality))});
    } else {
        args.insert(args.end(), {"-c:v", "libx264", "-preset", captions ? "veryfast" : "medium", "-crf",
                                 std::string(frame::crf(quality))});
    }
    args.insert(args.end(), {"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709",
                             "-color_range", "tv", "-movflags", "+faststart", output.string()});
    return args;
}

Result<void> render_video(Compositor compositor, const model::Project& project, const fs::path& output,
                          const std::atomic<bool>& cancel, std::atomic<std::uint64_t>& frame_progress,
                          std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                          frame::ExportQuality quality, const std::optional<fs::path>& captions,
                          const std::map<std::string, int>& turns, const std::set<std::string>& unindexed) {
    // The filter graph is not rebuilt when a stream's size changes, so frames of another
    // size are first brought to the coded size the turn expects.
    auto turned = [&](const model::Source& source, std::string filter) {
        auto found = turns.find(source.id);
        if (found == turns.end()) return filter;
        const bool sideways = found->second % 2 != 0;
        return "scale=" + whole(sideways ? source.height : source.width) + ":" +
               whole(sideways ? source.width : source.height) + ":flags=bilinear," + turn_filter(found->second) +
               "," + filter;
    };
    const bool hardware = captions ? false : TRY(probe_hardware_encoder(width, height, fps, quality, cancel));

    process::Command command = base();
    const auto args = encoder_arguments(width, height, fps, quality, captions, hardware, output);
    command.args.insert(command.args.end(), args.begin(), args.end());
    auto encoder = process::Child::spawn(command, {process::Child::Stdio::pipe, process::Child::Stdio::null,
                                                   process::Child::Stdio::pipe});
    if (!encoder) return fail(child_failure(encoder.error()));
    if (encoder->input_fd() < 0) return fail("Encoder input unavailable");
    ErrorCapture encoder_errors(*encoder);

    // The encoder takes frames as fast as it encodes them; one that takes none, and reads
    // and writes nothing, for its bound (before its last frame or after it) is stopped.
    const Watch encoding{quiet_limit(std::uint64_t(width) * height),
                         [] { return std::string("the video encoder took no frame"); }, encoder->pid()};
    // A failed write usually means the encoder died: its own message says why.
    auto write_frame = [&](const std::vector<std::uint8_t>& frame) -> Result<void> {
        auto written =
            write_all(encoder->input_fd(), reinterpret_cast<const char*>(frame.data()), frame.size(), cancel, encoding);
        if (written || written.error().kind == FailureKind::cancelled || written.error().kind == FailureKind::stalled) {
            return sentence_only(std::move(written));
        }
        encoder->close_input();
        if (auto ended = finish(*encoder, encoder_errors, cancel, encoding); !ended) return sentence_only(std::move(ended));
        return sentence_only(std::move(written));
    };

    const std::uint64_t total = std::max<std::uint64_t>(frame_at(project.duration(), fps), 1);
    std::uint64_t k = 0;
    double clip_start = 0;  // T: output time at which the current clip starts
    auto advance = [&] {
        ++k;
        frame_progress.store(k * 10000 / total);
    };

    std::vector<std::uint8_t> gap;
    std::vector<std::uint8_t> composed;
    composed.reserve(std::size_t(width) * height * 4);

    // The last clip's final frame is held until the visual timeline and the last sound
    // have both ended.
    double timeline_end = project.video_duration();
    for (const auto& sound : project.audio_clips) {
        const double end = sound.start + (sound.out - sound.in) / sound.speed;
        if (end > timeline_end) timeline_end = end;
    }

    for (std::size_t i = 0; i < project.clips.size(); ++i) {
        const model::Clip& clip = project.clips[i];
        clip_start += clip.gap_before;
        const std::uint64_t gap_end = frame_at(clip_start, fps);
        while (k < gap_end) {
            if (gap.empty()) gap = frame::gap_background(width, height);
            TRY(write_frame(gap));
            advance();
        }

        const model::Source* source = TRY(project.source(clip.source_id));
        const auto smoothed = model::smooth_cursor(*source->cursor, clip.speed);
        const double clip_end =
            i + 1 == project.clips.size() ? timeline_end : clip_start + (clip.out - clip.in) / clip.speed;
        const bool last = i + 1 == project.clips.size();
        // A timeline of clips all shorter than a frame still shows its last clip.
        const std::uint64_t end_frame = std::max<std::uint64_t>(frame_at(clip_end, fps), last ? 1 : 0);
        const std::uint64_t frames = end_frame > k ? end_frame - k : 0;
        if (frames == 0) {
            clip_start = clip_end;
            continue;
        }

        // Frames past the clip's own end (the last clip held until the sound ends) repeat
        // its last picture.
        const std::uint64_t content_end = frame_at(clip_start + (clip.out - clip.in) / clip.speed, fps);
        const std::uint64_t shown = std::clamp<std::uint64_t>(content_end > k ? content_end - k : 0, 1, frames);
        const frame::FrameSource from = frame::frame_source(project, i, clip_start, k, fps);
        const double hold = std::max(clip_end - clip_start, 1.0);
        // Each decoder's timestamps count from where its own input was sought.
        auto decoder_of = [&](const model::Source& read, bool webcam) {
            const double point = frame::seek_point(from);
            if (unindexed.contains(read.id)) {
                const media::UnindexedRead start = media::unindexed_read(read.path, point, clip.out);
                std::string timing = frame::timing_filter(from, start.origin, clip.speed, fps);
                if (start.counted_from) timing = media::counted_pictures(*start.counted_from, start.gaps) + "," + timing;
                return start_decoder(read, start.seek, true,
                                     turned(read, decoder_filter(timing, shown, hold, read.width, read.height)), frames,
                                     webcam);
            }
            // A decoder that would start at the file's first key frame anyway is not
            // sought at all (some files' seek near their start fails and damages the
            // first pictures).
            const double seek = media::within_first_key_frame_span(read.path, point) ? 0 : frame::decoder_seek(point);
            const std::string timing = frame::timing_filter(from, seek, clip.speed, fps);
            return start_decoder(read, seek, false,
                                 turned(read, decoder_filter(timing, shown, hold, read.width, read.height)), frames,
                                 webcam);
        };
        Decoder screen = TRY(decoder_of(*source, false));
        std::optional<Decoder> camera;
        const model::Source* camera_source = nullptr;
        scene::Scene camera_scene;
        if (source->recording && source->recording->webcam && clip.webcam.visible) {
            camera_source = TRY(project.source(*source->recording->webcam));
            camera = TRY(decoder_of(*camera_source, true));
            camera_scene = scene::Scene::webcam(clip.webcam, *camera_source, width, height);
        }

        // A decoder may read from the key frame before the seek point before its first
        // frame (in a container without an index, from as far back as the file's start);
        // after that, frames come steadily.
        const double seek = frame::seek_point(from);
        const auto clip_gave_nothing = [&, i] { return "the recording of " + frame::clip_name(i, clip) + " gave no frame"; };
        const std::uint64_t source_pixels = std::uint64_t(source->width) * source->height;
        const Watch first_frame{quiet_limit(source_pixels, seek), clip_gave_nothing, screen.child.pid()};
        const Watch next_frame{quiet_limit(source_pixels), clip_gave_nothing, screen.child.pid()};
        const auto webcam_gave_nothing = [&, i] { return "the webcam recording of " + frame::clip_name(i, clip) + " gave no frame"; };
        const std::uint64_t camera_pixels = camera ? std::uint64_t(camera_source->width) * camera_source->height : 0;
        const pid_t camera_pid = camera ? camera->child.pid() : -1;
        const Watch first_camera_frame{quiet_limit(camera_pixels, seek), webcam_gave_nothing, camera_pid};
        const Watch next_camera_frame{quiet_limit(camera_pixels), webcam_gave_nothing, camera_pid};

        std::vector<std::uint8_t> screen_frame(std::size_t(source->width) * source->height * 4);
        std::vector<std::uint8_t> camera_frame;
        if (camera) camera_frame.resize(std::size_t(camera_source->width) * camera_source->height * 4);

        for (std::uint64_t j = 0; j < frames; ++j) {
            if (auto read = read_exact(screen.child.output_fd(), reinterpret_cast<char*>(screen_frame.data()),
                                       screen_frame.size(), cancel, decoder_ended, j == 0 ? first_frame : next_frame);
                !read) {
                if (read.error().kind == FailureKind::cancelled || read.error().kind == FailureKind::stalled) {
                    return sentence_only(std::move(read));
                }
                return fail("Could not decode frame " + whole(j) + " of " + frame::clip_name(i, clip) + ": " +
                            read_failure(screen, std::move(read.error())));
            }
            if (camera) {
                if (auto read = read_exact(camera->child.output_fd(), reinterpret_cast<char*>(camera_frame.data()),
                                           camera_frame.size(), cancel, decoder_ended,
                                           j == 0 ? first_camera_frame : next_camera_frame);
                    !read) {
                    if (read.error().kind == FailureKind::cancelled || read.error().kind == FailureKind::stalled) {
                        return sentence_only(std::move(read));
                    }
                    return fail("Could not decode webcam frame " + whole(j) + " of " + frame::clip_name(i, clip) + ": " +
                                read_failure(*camera, std::move(read.error())));
                }
            }
            const double t = static_cast<double>(k) / fps;
            const double source_time = std::clamp(clip.in + (t - clip_start) * clip.speed, clip.in, clip.out);
            const scene::Scene main = scene::Scene::make(project, *source, smoothed, width, height, t, source_time);
            std::optional<WebcamFrame> bubble;
            if (camera) bubble = WebcamFrame{camera_frame, camera_source->width, camera_source->height, camera_scene};
            TRY(compositor.render_with_overlay(screen_frame, source->width, source->height, main, bubble, composed));
            TRY(write_frame(composed));
            advance();
        }

        if (camera) TRY(end_decoder(*camera, cancel, next_camera_frame));
        TRY(end_decoder(screen, cancel, next_frame));
        clip_start = clip_end;
    }

    encoder->close_input();
    return sentence_only(finish(*encoder, encoder_errors, cancel, encoding));
}

}  // namespace quorvelle::render::video
