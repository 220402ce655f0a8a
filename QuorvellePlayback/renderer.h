#pragma once
// Playing a composition offline: the picture shown at a timeline time and the mixed sound
// of a stretch of the timeline, read from the sources with libav.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "composition.h"
#include "cpu_compositor.h"
#include "media.h"

namespace quorvelle::playback {

class FrameRenderer {
public:
    FrameRenderer(const Composition& composition, ReadLimits limits = {}, int threads = 1);
    ~FrameRenderer();

    // The start of the frame shown at timeline time `t`: frames start at multiples of the
    // frame duration, and one that starts at most a millisecond after `t` is shown there;
    // a time past the end shows the last frame. Each clip shows the source picture the
    // export shows at that frame.
    double frame_time(double t) const;

    // The picture shown at timeline time `t`, canvas-sized. Fails with "A video frame could
    // not be composited." when the compositor meets an instruction it cannot draw, "A video
    // frame could not be decoded." when a clip's screen picture cannot be read, or a
    // source's open failure.
    Result<const Image*> frame_at(double t);

    // The picture shown at timeline time `t` drawn at the size of `out` (any size; the
    // composition's canvas is scaled to it) in `order`. The screen picture is converted
    // once, straight to the size it is shown at and only the part of it that shows; a
    // clip without style is converted straight into `out`. Fails as frame_at does.
    Result<void> render(double t, Image& out, PixelOrder order);

    // Readies the tracks that do not play at timeline time `t` for the next clip they
    // play within `ahead` seconds: its first picture is decoded now, so the cut to it
    // costs no seek. A player calls it while it waits for the next frame.
    void preroll_idle(double t, double ahead = 1.0);

private:
    Result<const Image*> picture(const Track& track, Ticks at);
    // A track's picture at `at` as decoded, and the converter that belongs to it.
    struct Converted;
    Result<const AVFrame*> decoded(const Track& track, Ticks at, Converted** slot = nullptr);
    std::string path_at(const Track& track, Ticks at) const;
    // A decoder of the source's file that knows the turn the composition found for it.
    Result<std::unique_ptr<VideoDecoder>> open_decoder(const Source& source) const;
    // The quarter turns that show the track's current picture at `at` upright.
    int screen_turns(const Track& track, Ticks at) const;

    const Composition& composition_;
    ReadLimits limits_;
    Compositor compositor_;
    // One decoder per track and file: a track reads its clips in order while the idle
    // track of the pair is readied for the next clip.
    std::map<std::pair<std::int32_t, std::string>, std::unique_ptr<VideoDecoder>> decoders_;
    // Per decoder, its conversions for render(): the last one is kept while the picture,
    // the part taken and the size stay the same.
    std::map<std::pair<std::int32_t, std::string>, std::unique_ptr<Converted>> converted_;
    std::map<std::int32_t, Ticks> prerolled_;  // per track, the segment start last readied
    Image canvas_;
    Image turned_;  // the screen picture turned upright, for a take recorded on its side
};

// The mix of every audio lane from timeline time `from` to `to`, as interleaved stereo
// float samples at `rate`, each lane at the volume set for its sound.
Result<std::vector<float>> mix_sound(const Composition& composition, double from, double to, int rate = 48000,
                                     ReadLimits limits = {});

// The same mix asked for piece after piece, as a player plays it: a sped-up or slowed-down
// clip's stretch goes on from where the last piece left it, so that pieces asked for one
// after another join into the mix of the whole, without a seam where one ends. A piece
// that does not start where the last one ended (a seek) starts its clips' stretches
// afresh there. The composition must outlive it.
class SoundMixer {
public:
    explicit SoundMixer(const Composition& composition, int rate = 48000, ReadLimits limits = {});
    ~SoundMixer();

    // The mix from `from` to `to`, as mix_sound gives it; a failure leaves the next piece
    // to start afresh.
    Result<std::vector<float>> mix(double from, double to);

    struct Carried;

private:
    const Composition& composition_;
    int rate_;
    ReadLimits limits_;
    // Per lane and segment, its stretch as the last piece left it.
    std::map<std::pair<std::size_t, std::size_t>, std::unique_ptr<Carried>> carried_;
};

}  // namespace quorvelle::playback
