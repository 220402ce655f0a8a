#include "renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
}

namespace quorvelle::playback {
namespace {

// Where in its source the segment is at timeline tick `at`.
double source_seconds(const Segment& s, double at_seconds) {
    const double ratio = static_cast<double>(s.source_duration) / static_cast<double>(s.duration);
    return seconds(s.source_start) + (at_seconds - seconds(s.at)) * ratio;
}

// The export's allowance for a file's rounded time stamps in a segment played at its
// speed, `frame_rate` frames a second: a millisecond, but never more than a third of the
// source time between two frames, so that a slow clip's frames are not shown a frame early.
double stamp_tolerance(const Segment& s, double frame_rate) {
    const double speed = static_cast<double>(s.source_duration) / static_cast<double>(s.duration);
    if (!(speed > 0) || !(frame_rate > 0)) return 0.001;
    return std::min(0.001, speed / frame_rate / 3);
}

// The source time whose picture the segment shows at timeline tick `at`, as the export
// picks it: short of the segment's source end by more than a time stamp's rounding, so
// that the picture after the clip's end is never its last.
double picture_seconds(const Segment& s, Ticks at, double tolerance) {
    const double start = seconds(s.source_start), end = seconds(s.source_start + s.source_duration);
    return std::min(source_seconds(s, seconds(at)), std::max(start, end - 2 * tolerance));
}

// Adds one segment's sound played at another speed without changing its pitch, as the
// time-domain stretch does: Hann windows of the source at its own rate, laid half a window
// apart on the timeline, each taken from where it best continues the one before (within
// a short search) instead of exactly where the speed says.
//
// A window is placed by its middle: the source second at a window's middle is the one the
// picture shows when the middle sounds, so every sound is heard where its picture is, at
// any speed (placed by its start instead, a window's middle sounds early at slow speeds
// and late at fast ones, by half a window for every doubling). The search is kept short
// for the same reason: it moves a window towards the one before's continuation, which at
// a slow speed lies later in the source, so that a sharp sound (a consonant, a clap) is
// heard early by up to the reach divided by the speed. The reach shrinks with the speed
// to keep that within a few milliseconds; at speed 1 and above it covers a voice's pitch
// period.
//
// Past 2x windows half a window apart on the timeline lie more than a window apart in the
// source, so that a short sound (a click, a clap) between two of them would be heard faint
// or not at all. There each window looks in the source it stands for (half its distance
// to its neighbours either side) for the strongest onset of a sound that the window before
// did not find, and when it finds one it is laid with that sound's centre at its middle,
// its middle where the picture shows that centre, and outweighs its neighbours over most
// of its length: the sound is heard whole, at its level, on its picture. The export's
// stretch does the same.
void add_stretched(const SoundBuffer& sound, const Segment& segment, double begin, double end, double from,
                   int rate, float volume, std::vector<float>& mix) {
    constexpr long window = 2048, hop = window / 2, half = window / 2;
    constexpr long block = 120;          // onsets are sought in blocks of 2.5 ms at 48 kHz
    constexpr double onset_rise = 1.5;   // a block's energy against the eight before it
    constexpr long event_blocks = 16;    // a sound's centre is sought over 40 ms from its onset
    const double speed = static_cast<double>(segment.source_duration) / static_cast<double>(segment.duration);
    const long reach = std::clamp(std::lround(256 * speed), 48L, 256L);
    const long own = speed > 2 ? std::lround(hop * speed / 2) : 0;
    static const std::vector<float> hann = [] {
        std::vector<float> w(window);
        for (long i = 0; i < window; ++i) w[i] = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / window));
        return w;
    }();
    const long frames = static_cast<long>(sound.stereo.size() / 2);
    auto mono = [&](long i) {
        return i < 0 || i >= frames ? 0.0f : 0.5f * (sound.stereo[i * 2] + sound.stereo[i * 2 + 1]);
    };
    auto energy = [&](long at) {
        double sum = 0;
        for (long i = at; i < at + block; ++i) sum += double(mono(i)) * mono(i);
        return sum;
    };
    // The centre of the strongest onset of a sound from buffer frame `lo` to `hi`, or -1.
    auto event_in = [&](long lo, long hi) {
        double best = onset_rise;
        long found = -1;
        for (long at = lo; at < hi; at += block) {
            double before = 0;
            for (int b = 1; b <= 8; ++b) before += energy(at - b * block) / 8;
            const double now = energy(at);
            if (!(now > 1e-6 * block) || !(now > best * before)) continue;
            best = before > 0 ? now / before : INFINITY;
            // The centre of what the sound adds, over the blocks where it adds at least a
            // third of its most.
            double more[event_blocks], most = 0;
            for (long b = 0; b < event_blocks; ++b) {
                more[b] = energy(at + b * block) - before;
                most = std::max(most, more[b]);
            }
            double weighted = 0, added = 0;
            for (long b = 0; b < event_blocks; ++b) {
                if (more[b] < most / 3) continue;
                weighted += more[b] * (double(at + b * block) + block / 2.0);
                added += more[b];
            }
            if (added > 0) found = std::lround(weighted / added);
        }
        return found;
    };
    const double start = seconds(segment.at);
    // The buffer frame the picture shows at the middle of window k.
    auto centre_of = [&](long k) {
        return std::lround((source_seconds(segment, start + static_cast<double>(k * hop + half) / rate) - sound.start) *
                           rate);
    };
    auto event_of = [&](long k) { return k >= -1 && own > 0 ? event_in(centre_of(k) - own, centre_of(k) + own) : -1L; };
    const long count = static_cast<long>(mix.size() / 2);
    const long first_frame = std::max(-1L, static_cast<long>(std::floor(((begin - start) * rate - window) / hop)) - 1);
    const long last_frame = static_cast<long>(std::ceil((end - start) * rate / hop)) + 1;
    const long origin = std::lround((start - from) * rate);  // mix index of the segment's start
    std::vector<float> laid(mix.size(), 0.0f), weights(static_cast<std::size_t>(count), 0.0f);
    long previous = -1, previous_first = 0;
    bool have_previous = false;
    for (long k = first_frame; k <= last_frame; ++k) {
        long first = k * hop;  // where the window starts, in frames from the segment's start
        long position = centre_of(k) - half;
        long event = event_of(k);
        if (const long before = event_of(k - 1); event >= 0 && before >= 0 && event - before < event_blocks * block) {
            event = -1;
        }
        if (event >= 0) {
            const double at = (sound.start + static_cast<double>(event) / rate - seconds(segment.source_start)) *
                              static_cast<double>(segment.duration) / static_cast<double>(segment.source_duration);
            first = std::lround(at * rate) - half;
            position = event - half;
        } else if (have_previous) {
            const long natural = previous + (first - previous_first);
            double best = -INFINITY;
            long best_shift = 0;
            for (long shift = -reach; shift <= reach; shift += 2) {
                double score = 0;
                for (long i = 0; i < window; i += 4) score += mono(natural + i) * mono(position + shift + i);
                if (score > best) best = score, best_shift = shift;
            }
            position += best_shift;
        }
        previous = position;
        previous_first = first;
        have_previous = true;
        const float stress = event >= 0 ? 16.0f : 1.0f;
        for (long i = 0; i < window; ++i) {
            const long n = origin + first + i;
            if (n < 0 || n >= count) continue;
            const float weight = stress * hann[i];
            weights[n] += weight;
            const long j = position + i;
            if (j < 0 || j >= frames) continue;
            for (int c = 0; c < 2; ++c) laid[n * 2 + c] += weight * sound.stereo[j * 2 + c];
        }
    }
    // Windows laid evenly add up to 1; one laid on a sound is weighed with its neighbours.
    for (long n = std::max(0L, origin); n < count; ++n) {
        const double t = from + static_cast<double>(n) / rate;
        if (t < begin || t >= end || !(weights[n] > 1e-3f)) continue;
        for (int c = 0; c < 2; ++c) mix[n * 2 + c] += laid[n * 2 + c] / weights[n] * volume;
    }
}

// `in` turned clockwise by quarter turns (1 to 3) into `out`.
void turn_picture(const Image& in, int clockwise_turns, Image& out) {
    const int w = in.width, h = in.height;
    const bool sideways = clockwise_turns % 2 != 0;
    const int ow = sideways ? h : w, oh = sideways ? w : h;
    if (out.width != ow || out.height != oh) out = Image(ow, oh);
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* from = in.row(y);
        for (int x = 0; x < w; ++x) {
            int tx = x, ty = y;
            switch (clockwise_turns) {
                case 1: tx = h - 1 - y, ty = x; break;
                case 2: tx = w - 1 - x, ty = h - 1 - y; break;
                case 3: tx = y, ty = w - 1 - x; break;
                default: break;
            }
            std::memcpy(out.row(ty) + static_cast<std::size_t>(tx) * 4, from + static_cast<std::size_t>(x) * 4, 4);
        }
    }
}

}  // namespace

struct FrameRenderer::Converted {
    PictureScaler scaler;
    Image image;
    bool valid = false;
    std::uint64_t serial = 0;
    Crop asked, taken;
    PixelOrder order = PixelOrder::rgba;
    VideoDecoder* decoder = nullptr;

    // `frame` (the decoder's current picture) converted: the part `crop` at `width` ×
    // `height`. Converts only when something changed since the last call.
    const Image* convert(const AVFrame* frame, Crop crop, int width, int height, PixelOrder to) {
        if (valid && decoder && serial == decoder->serial() && asked == crop && order == to && image.width == width &&
            image.height == height) {
            return &image;
        }
        if (image.width != width || image.height != height) image = Image(width, height);
        valid = false;
        auto took = scaler.convert(frame, crop, image, to);
        if (!took) return nullptr;
        valid = true;
        serial = decoder ? decoder->serial() : 0;
        asked = crop;
        taken = *took;
        order = to;
        return &image;
    }
};

FrameRenderer::FrameRenderer(const Composition& composition, ReadLimits limits, int threads)
    : composition_(composition), limits_(limits), compositor_(threads),
      canvas_(composition.width, composition.height) {}

FrameRenderer::~FrameRenderer() = default;

double FrameRenderer::frame_time(double t) const {
    const double rate = composition_.frame_rate;
    // A frame that starts at most a millisecond after `t` is the one shown, as the export
    // allows a time stamp: a frame's time written to a few decimals (61/30 s as 2.0333)
    // falls a little short of it.
    double frame = std::floor((std::max(t, 0.0) + 0.001) * rate);
    if (composition_.duration > 0) {
        const double last = std::max(std::floor((composition_.duration - 0.000001) * rate), 0.0);
        frame = std::min(frame, last);
    }
    return frame / rate;
}

std::string FrameRenderer::path_at(const Track& track, Ticks at) const {
    const Segment* segment = track.at(at);
    const Source* source = segment ? composition_.source(segment->source_id) : nullptr;
    return source ? source->path : std::string();
}

Result<const Image*> FrameRenderer::picture(const Track& track, Ticks at) {
    const Segment* segment = track.at(at);
    if (!segment) return fail("A video frame could not be decoded.");
    const Source* source = composition_.source(segment->source_id);
    if (!source) return fail("A video frame could not be decoded.");
    auto& decoder = decoders_[{track.id, source->path}];
    if (!decoder) decoder = TRY(open_decoder(*source));
    const double tolerance = stamp_tolerance(*segment, composition_.frame_rate);
    return decoder->picture_at(picture_seconds(*segment, at, tolerance), tolerance);
}

Result<std::unique_ptr<VideoDecoder>> FrameRenderer::open_decoder(const Source& source) const {
    auto decoder = TRY(VideoDecoder::open(source.path, limits_));
    if (auto turns = composition_.turns.find(source.id); turns != composition_.turns.end()) {
        decoder->assume_turns(turns->second);
    }
    return decoder;
}

int FrameRenderer::screen_turns(const Track& track, Ticks at) const {
    const Segment* segment = track.at(at);
    const Source* source = segment ? composition_.source(segment->source_id) : nullptr;
    if (!source) return 0;
    auto decoder = decoders_.find({track.id, source->path});
    return decoder != decoders_.end() && decoder->second ? decoder->second->clockwise_turns() : 0;
}

Result<const AVFrame*> FrameRenderer::decoded(const Track& track, Ticks at, Converted** slot) {
    const Segment* segment = track.at(at);
    if (!segment) return fail("A video frame could not be decoded.");
    const Source* source = composition_.source(segment->source_id);
    if (!source) return fail("A video frame could not be decoded.");
    const std::pair<std::int32_t, std::string> key{track.id, source->path};
    auto& decoder = decoders_[key];
    if (!decoder) decoder = TRY(open_decoder(*source));
    if (slot) {
        auto& converted = converted_[key];
        if (!converted) converted = std::make_unique<Converted>();
        converted->decoder = decoder.get();
        *slot = converted.get();
    }
    const double tolerance = stamp_tolerance(*segment, composition_.frame_rate);
    return decoder->frame_at(picture_seconds(*segment, at, tolerance), tolerance);
}

Result<void> FrameRenderer::render(double t, Image& out, PixelOrder order) {
    const double time = frame_time(t);
    const Ticks at = ticks(time);
    auto step = std::find_if(composition_.instructions.begin(), composition_.instructions.end(),
                             [&](const Instruction& i) { return i.at <= at && at < i.at + i.duration; });
    if (step == composition_.instructions.end() || out.width <= 0 || out.height <= 0) {
        std::fill(out.rgba.begin(), out.rgba.end(), 0);
        for (std::size_t i = 3; i < out.rgba.size(); i += 4) out.rgba[i] = 255;
        return {};
    }
    const double sx = static_cast<double>(out.width) / std::max(composition_.width, 1);
    const double sy = static_cast<double>(out.height) / std::max(composition_.height, 1);
    if (step->kind == Instruction::Kind::standard) {
        if (composition_.uses_compositor) return fail("A video frame could not be composited.");
        const Track* track = composition_.video_track(step->track);
        if (!track) return fail("A video frame could not be decoded.");
        Converted* slot = nullptr;
        const AVFrame* frame = TRY(decoded(*track, at, &slot));
        const Transform& m = step->transform;
        const Transform scaled{m.a * sx, m.b * sy, m.c * sx, m.d * sy, m.tx * sx, m.ty * sy};
        // A picture without rotation that fills the canvas: one conversion straight into
        // the output is the whole drawing.
        const bool fills = scaled.b == 0 && scaled.c == 0 && scaled.tx == 0 && scaled.ty == 0 &&
                           std::abs(scaled.a * frame->width - out.width) < 0.5 &&
                           std::abs(scaled.d * frame->height - out.height) < 0.5;
        if (fills) {
            slot->valid = false;  // `out` is not its image
            if (!slot->scaler.convert(frame, {}, out, order)) return fail("A video frame could not be decoded.");
            return {};
        }
        const Image* picture = slot->convert(frame, {}, frame->width, frame->height, order);
        if (!picture) return fail("A video frame could not be decoded.");
        compositor_.render_standard(scaled, *picture, out);
        return {};
    }

    ScreenPicture screen;
    const Image* webcam = nullptr;
    if (step->screen_track != 0) {
        const Track* track = composition_.video_track(step->screen_track);
        if (!track) return fail("A video frame could not be decoded.");
        Converted* slot = nullptr;
        const AVFrame* frame = TRY(decoded(*track, at, &slot));
        if (const int turns = slot->decoder->clockwise_turns(); turns != 0) {
            // A picture recorded on its side: the whole frame, turned upright, is what the
            // compositor draws, at its shown size.
            const Image* whole = slot->convert(frame, {}, frame->width, frame->height, order);
            if (!whole) return fail("A video frame could not be decoded.");
            turn_picture(*whole, turns, turned_);
            screen = {&turned_, turned_.width, turned_.height, 0, 0, 1, 1, false};
        } else {
            const int sw = frame->width, sh = frame->height;
            const ScreenView view = Compositor::screen_view(*step, time, out.width, out.height, sw, sh);
            Crop crop{0, 0, sw, sh};
            int width = 2, height = 2;
            bool fills_box = false;
            if (view.covers_box && view.box_width > 0 && view.box_height > 0) {
                // The picture fills the box: the part that shows, scaled straight to the box,
                // is the picture as drawn. Its corner stands on a whole (chroma) pixel of the
                // source, a fraction of a pixel off at most while a zoom pans.
                const int cw = std::clamp(static_cast<int>(std::lround(view.width)), 1, sw);
                const int ch = std::clamp(static_cast<int>(std::lround(view.height)), 1, sh);
                crop = {std::clamp(static_cast<int>(std::lround(view.left)), 0, sw - cw),
                        std::clamp(static_cast<int>(std::lround(view.top)), 0, sh - ch), cw, ch};
                width = view.box_width;
                height = view.box_height;
                fills_box = true;
            } else if (view.width > 0 && view.height > 0) {
                // What shows, and a few pixels around it for the bilinear taps at its edges,
                // at the scale it shows at (never enlarged here: the compositor enlarges).
                // The part's size depends only on the zoom, not on where the view stands, so
                // a view that pans keeps its scaling context.
                auto span = [](double from, double length, int size) {
                    const int extent = std::min(size, (static_cast<int>(std::ceil(length)) + 6 + 1) / 2 * 2);
                    const int start = std::clamp(static_cast<int>(std::floor(from)) - 3, 0, size - extent);
                    return std::pair{start, extent};
                };
                const auto [x0, cw] = span(view.left, view.width, sw);
                const auto [y0, ch] = span(view.top, view.height, sh);
                crop = {x0, y0, cw, ch};
                width = std::max(1, static_cast<int>(std::ceil(crop.width * std::min(view.scale_x, 1.0))));
                height = std::max(1, static_cast<int>(std::ceil(crop.height * std::min(view.scale_y, 1.0))));
            }
            const Image* picture = slot->convert(frame, crop, width, height, order);
            if (!picture) return fail("A video frame could not be decoded.");
            const Crop& taken = slot->taken;
            screen = {picture,
                      sw,
                      sh,
                      static_cast<double>(taken.x),
                      static_cast<double>(taken.y),
                      static_cast<double>(taken.width) / picture->width,
                      static_cast<double>(taken.height) / picture->height,
                      fills_box};
        }

        const Track* camera = step->webcam_track ? composition_.video_track(*step->webcam_track) : nullptr;
        if (camera && step->webcam.visible) {
            Converted* camera_slot = nullptr;
            auto camera_frame = decoded(*camera, at, &camera_slot);
            if (camera_frame) {
                // The bubble shows the camera picture filling its square: converted to
                // that size, never enlarged.
                const AVFrame* f = *camera_frame;
                const Bubble b = bubble_geometry(out.width, out.height, step->webcam);
                const double k = std::min(1.0, std::max(b.side / f->width, b.side / f->height));
                const int cw = std::max(1, static_cast<int>(std::lround(f->width * k)));
                const int ch = std::max(1, static_cast<int>(std::lround(f->height * k)));
                webcam = camera_slot->convert(f, {}, cw, ch, order);
            }
        }
    }
    TRY(compositor_.render(*step, time, screen, webcam, out, order));
    return {};
}

Result<const Image*> FrameRenderer::frame_at(double t) {
    const double time = frame_time(t);
    const Ticks at = ticks(time);
    auto step = std::find_if(composition_.instructions.begin(), composition_.instructions.end(),
                             [&](const Instruction& i) { return i.at <= at && at < i.at + i.duration; });
    if (step == composition_.instructions.end()) {
        std::fill(canvas_.rgba.begin(), canvas_.rgba.end(), 0);
        for (std::size_t i = 3; i < canvas_.rgba.size(); i += 4) canvas_.rgba[i] = 255;
        return &canvas_;
    }
    if (step->kind == Instruction::Kind::standard) {
        if (composition_.uses_compositor) return fail("A video frame could not be composited.");
        const Track* track = composition_.video_track(step->track);
        if (!track) return fail("A video frame could not be decoded.");
        const Image* frame = TRY(picture(*track, at));
        compositor_.render_standard(step->transform, *frame, canvas_);
        return &canvas_;
    }
    const Image* screen = nullptr;
    const Image* webcam = nullptr;
    // The screen picture is copied before the webcam's is read, since both may come from
    // one decoder when a take names itself as its webcam.
    Image screen_copy;
    if (step->screen_track != 0) {
        const Track* track = composition_.video_track(step->screen_track);
        if (!track) return fail("A video frame could not be decoded.");
        screen = TRY(picture(*track, at));
        if (const int turns = screen_turns(*track, at); turns != 0) {
            turn_picture(*screen, turns, turned_);
            screen = &turned_;
        }
        const Track* camera = step->webcam_track ? composition_.video_track(*step->webcam_track) : nullptr;
        if (camera) {
            if (path_at(*camera, at) == path_at(*track, at)) {
                screen_copy = *screen;
                screen = &screen_copy;
            }
            auto got = picture(*camera, at);
            if (got) webcam = *got;
        }
    }
    TRY(compositor_.render(*step, time, screen, webcam, canvas_));
    return &canvas_;
}

void FrameRenderer::preroll_idle(double t, double ahead) {
    const Ticks now = ticks(frame_time(t)), until = ticks(t + ahead);
    for (const Track& track : composition_.video_tracks) {
        if (track.at(now)) continue;  // playing: it reads on by itself
        const Segment* next = nullptr;
        for (const Segment& s : track.segments) {
            if (s.at > now && s.at <= until && (!next || s.at < next->at)) next = &s;
        }
        if (!next) continue;
        auto done = prerolled_.find(track.id);
        if (done != prerolled_.end() && done->second == next->at) continue;
        prerolled_[track.id] = next->at;
        (void)decoded(track, next->at);  // a failure shows when the clip is drawn
    }
}

Result<std::vector<float>> mix_sound(const Composition& composition, double from, double to, int rate,
                                     ReadLimits limits) {
    const std::size_t count = to > from ? static_cast<std::size_t>(std::llround((to - from) * rate)) : 0;
    std::vector<float> mix(count * 2, 0.0f);
    for (const AudioLane& lane : composition.lanes) {
        for (const Segment& segment : lane.track.segments) {
            const double begin = std::max(from, seconds(segment.at));
            const double end = std::min(to, seconds(segment.at + segment.duration));
            if (!(begin < end)) continue;
            float volume = 1;
            for (const VolumeChange& change : lane.volumes) {
                if (change.at <= segment.at) volume = change.volume;
            }
            const Source* source = composition.source(segment.source_id);
            if (!source) return fail("The source has no playable soun track.");
            const double ratio = static_cast<double>(segment.source_duration) / static_cast<double>(segment.duration);
            if (std::abs(ratio - 1) > 1e-6) {
                // The windows reach up to two windows and a search before and after.
                const double pad = 3.0 * 2048 / rate * std::max(ratio, 1.0);
                auto sound = TRY(read_sound(source->path, source_seconds(segment, begin) - pad,
                                            source_seconds(segment, end) + pad, rate, limits));
                add_stretched(sound, segment, begin, end, from, rate, volume, mix);
                continue;
            }
            const double source_from = source_seconds(segment, begin), source_to = source_seconds(segment, end);
            auto sound = TRY(read_sound(source->path, source_from, source_to, rate, limits));
            const std::size_t frames = sound.stereo.size() / 2;
            const std::size_t first = static_cast<std::size_t>(std::max(std::ceil((begin - from) * rate - 1e-9), 0.0));
            for (std::size_t n = first; n < count; ++n) {
                const double t = from + static_cast<double>(n) / rate;
                if (t >= end) break;
                const double position = (source_seconds(segment, t) - sound.start) * rate;
                if (position < 0 || position > static_cast<double>(frames) - 1 || frames == 0) continue;
                const std::size_t i = static_cast<std::size_t>(position);
                const float f = static_cast<float>(position - static_cast<double>(i));
                const std::size_t j = std::min(i + 1, frames - 1);
                for (int c = 0; c < 2; ++c) {
                    const float value = sound.stereo[i * 2 + c] + (sound.stereo[j * 2 + c] - sound.stereo[i * 2 + c]) * f;
                    mix[n * 2 + c] += value * volume;
                }
            }
        }
    }
    return mix;
}

}  // namespace quorvelle::playback
