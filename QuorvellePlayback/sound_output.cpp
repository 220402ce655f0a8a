#include "sound_output.h"

#include <pulse/error.h>
#include <pulse/simple.h>

namespace quorvelle::playback {

struct SoundOutput::State {
    pa_simple* stream = nullptr;
    ~State() {
        if (stream) pa_simple_free(stream);
    }
};

std::unique_ptr<SoundOutput> SoundOutput::connect() {
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, sound_rate, 2};
    // Half a second queued at most, so a pause or a seek is heard soon and the clock read
    // from the stream stays close to what plays; playback starts once a quarter of a
    // second is queued, enough to ride out the next mix.
    const auto second = static_cast<std::uint32_t>(sound_rate * 2 * sizeof(float));
    const pa_buffer_attr attr{static_cast<std::uint32_t>(-1), second / 2, second / 4, static_cast<std::uint32_t>(-1),
                              static_cast<std::uint32_t>(-1)};
    int error = 0;
    pa_simple* stream = pa_simple_new(nullptr, "Quorvelle", PA_STREAM_PLAYBACK, nullptr, "Preview", &format, nullptr,
                                      &attr, &error);
    if (!stream) return nullptr;
    std::unique_ptr<SoundOutput> out(new SoundOutput());
    out->state_ = std::make_unique<State>();
    out->state_->stream = stream;
    return out;
}

SoundOutput::~SoundOutput() = default;

bool SoundOutput::write(const float* stereo, std::size_t frames) {
    int error = 0;
    return pa_simple_write(state_->stream, stereo, frames * 2 * sizeof(float), &error) == 0;
}

double SoundOutput::latency() {
    int error = 0;
    const pa_usec_t usec = pa_simple_get_latency(state_->stream, &error);
    return usec == static_cast<pa_usec_t>(-1) ? 0.0 : static_cast<double>(usec) / 1e6;
}

void SoundOutput::flush() {
    int error = 0;
    pa_simple_flush(state_->stream, &error);
}

void SoundOutput::drain() {
    int error = 0;
    pa_simple_drain(state_->stream, &error);
}

}  // namespace quorvelle::playback
