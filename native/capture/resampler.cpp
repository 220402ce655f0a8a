#include "resampler.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cmath>

namespace quorvelle::capture {

PlacedResampler::PlacedResampler(int input_rate, int channels)
    : input_rate_(input_rate), channels_(channels < 1 ? 1 : (channels > 2 ? 2 : channels)) {}

PlacedResampler::~PlacedResampler() { close(); }

bool PlacedResampler::open() {
    if (swr_) return true;
    if (failed_) return false;
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, channels_);
    const int status = swr_alloc_set_opts2(&swr_, &layout, AV_SAMPLE_FMT_FLT, audio_rate, &layout, AV_SAMPLE_FMT_FLT,
                                           input_rate_, 0, nullptr);
    av_channel_layout_uninit(&layout);
    if (status < 0 || !swr_ || swr_init(swr_) < 0) {
        // Without a converter the sound would play at the wrong speed: it is left out
        // rather than distorted (the source's rate is one PulseAudio offers, so this is
        // a library fault, not a device's).
        close();
        failed_ = true;
        return false;
    }
    return true;
}

void PlacedResampler::close() {
    if (swr_) swr_free(&swr_);
    swr_ = nullptr;
}

std::vector<AudioBuffer> PlacedResampler::push(AudioBuffer input) {
    std::vector<AudioBuffer> out;
    if (input_rate_ == audio_rate) {
        out.push_back(std::move(input));
        return out;
    }
    const int frames = input.frames();
    if (frames <= 0) return out;
    if (has_next_ && std::abs(input.pts - next_pts_) > gap_seconds) out = drain();
    if (!open()) return out;
    // The first output sample stands for the input time the filter has reached: this
    // input's start less what the filter still holds from before it.
    const double held = double(swr_get_delay(swr_, input_rate_)) / input_rate_;
    AudioBuffer converted;
    converted.channels = channels_;
    converted.pts = input.pts - held;
    const int room = swr_get_out_samples(swr_, frames);
    converted.samples.resize(std::size_t(std::max(room, 0)) * std::size_t(channels_));
    auto* out_plane = reinterpret_cast<std::uint8_t*>(converted.samples.data());
    const auto* in_plane = reinterpret_cast<const std::uint8_t*>(input.samples.data());
    const int made = swr_convert(swr_, &out_plane, room, &in_plane, frames);
    next_pts_ = input.pts + double(frames) / input_rate_;
    has_next_ = true;
    if (made <= 0) return out;
    converted.samples.resize(std::size_t(made) * std::size_t(channels_));
    out.push_back(std::move(converted));
    return out;
}

std::vector<AudioBuffer> PlacedResampler::drain() {
    std::vector<AudioBuffer> out;
    if (!swr_ || !has_next_) {
        has_next_ = false;
        return out;
    }
    const double held = double(swr_get_delay(swr_, input_rate_)) / input_rate_;
    AudioBuffer tail;
    tail.channels = channels_;
    tail.pts = next_pts_ - held;
    const int room = swr_get_out_samples(swr_, 0) + 64;
    tail.samples.resize(std::size_t(room) * std::size_t(channels_));
    auto* out_plane = reinterpret_cast<std::uint8_t*>(tail.samples.data());
    const int made = swr_convert(swr_, &out_plane, room, nullptr, 0);
    // The next input starts a fresh filter: nothing of this one reaches past the gap.
    close();
    has_next_ = false;
    if (made > 0) {
        tail.samples.resize(std::size_t(made) * std::size_t(channels_));
        out.push_back(std::move(tail));
    }
    return out;
}

}  // namespace quorvelle::capture
