#include "renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
}

#include "render/stretch.h"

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

}  // namespace

// A retimed segment's stretch as the last piece left it, and the output frame (from the
// segment's start) it gives next.
struct SoundMixer::Carried {
    std::unique_ptr<render::video::Stretch> stretch;
    std::int64_t next = -1;
    std::int64_t fed = 0;  // the stretch's source frames fed so far
};

namespace {

// Adds one segment's sound played at another speed without changing its pitch, from
// `begin` to `end` (timeline seconds) into `mix`, which starts at `from`: the export's
// stretch, fed from `path`'s sound, so that the preview sounds as the export does. The
// stretch in `carried` goes on where it stopped when the part starts there; otherwise a
// stretch starts at the part's start.
Result<void> add_stretched(const std::string& path, const Segment& segment, double begin, double end, double from,
                           int rate, float volume, ReadLimits limits, SoundMixer::Carried& carried,
                           std::vector<float>& mix) {
    using render::video::Stretch;
    const double speed = static_cast<double>(segment.source_duration) / static_cast<double>(segment.duration);
    const double start = seconds(segment.at);
    const std::int64_t count = static_cast<std::int64_t>(mix.size() / 2);
    const std::int64_t origin = std::llround((start - from) * rate);  // mix index of the segment's start
    const auto index_of = [&](double t) {
        return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil((t - from) * rate - 1e-9)), 0, count);
    };
    const std::int64_t first = std::max(index_of(begin), origin), last = index_of(end);
    if (first >= last) return {};
    const std::int64_t clip_frames =
        std::llround(seconds(segment.at + segment.duration) * rate) - std::llround(start * rate);
    if (!carried.stretch || carried.next != first - origin) {
        carried.stretch = std::make_unique<Stretch>(speed, clip_frames, first - origin);
        carried.fed = carried.stretch->source_begin();
    }
    carried.next = -1;  // until this part is whole
    Stretch& stretch = *carried.stretch;
    // Source frame `margin(speed)` of the stretch is the segment's first. It reads ahead of
    // what it gives out by at most two windows with their searches.
    const double stretch_start = seconds(segment.source_start) - static_cast<double>(Stretch::margin(speed)) / rate;
    const double ahead = 3.0 * 2048 / rate * std::max(speed, 1.0);
    const SoundBuffer sound = TRY(read_sound(path, stretch_start + static_cast<double>(carried.fed) / rate,
                                             source_seconds(segment, end) + ahead, rate, limits));
    const std::int64_t base = std::llround((stretch_start - sound.start) * rate);
    const std::int64_t frames = static_cast<std::int64_t>(sound.stereo.size() / 2);
    std::int64_t& fed = carried.fed;
    const Stretch::Feed feed = [&](float* into, std::size_t wanted) -> Result<std::size_t> {
        const std::int64_t at = fed + base;
        const std::int64_t given = std::clamp<std::int64_t>(frames - at, 0, static_cast<std::int64_t>(wanted));
        for (std::int64_t i = 0; i < given; ++i) {
            const std::int64_t j = at + i;
            for (int c = 0; c < 2; ++c) {
                into[i * 2 + c] = j >= 0 ? sound.stereo[static_cast<std::size_t>(j * 2 + c)] : 0.0f;
            }
        }
        fed += given;
        return static_cast<std::size_t>(given);
    };
    std::vector<float> out(static_cast<std::size_t>(last - first) * 2);
    TRY(stretch.next(out.data(), static_cast<std::size_t>(last - first), feed));
    for (std::size_t i = 0; i < out.size(); ++i) mix[static_cast<std::size_t>(first) * 2 + i] += out[i] * volume;
    carried.next = last - origin;
    return {};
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

SoundMixer::SoundMixer(const Composition& composition, int rate, ReadLimits limits)
    : composition_(composition), rate_(rate), limits_(limits) {}

SoundMixer::~SoundMixer() = default;

Result<std::vector<float>> mix_sound(const Composition& composition, double from, double to, int rate,
                                     ReadLimits limits) {
    return SoundMixer(composition, rate, limits).mix(from, to);
}

Result<std::vector<float>> SoundMixer::mix(double from, double to) {
    const Composition& composition = composition_;
    const int rate = rate_;
    const ReadLimits limits = limits_;
    const std::size_t count = to > from ? static_cast<std::size_t>(std::llround((to - from) * rate)) : 0;
    std::vector<float> mix(count * 2, 0.0f);
    // Only the stretches this piece goes on with are kept for the next.
    std::map<std::pair<std::size_t, std::size_t>, std::unique_ptr<Carried>> carried;
    for (std::size_t l = 0; l < composition.lanes.size(); ++l) {
        const AudioLane& lane = composition.lanes[l];
        for (std::size_t g = 0; g < lane.track.segments.size(); ++g) {
            const Segment& segment = lane.track.segments[g];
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
                auto& kept = carried[{l, g}];
                if (auto left = carried_.find({l, g}); left != carried_.end()) kept = std::move(left->second);
                if (!kept) kept = std::make_unique<Carried>();
                TRY(add_stretched(source->path, segment, begin, end, from, rate, volume, limits, *kept, mix));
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
    carried_ = std::move(carried);
    return mix;
}

}  // namespace quorvelle::playback
