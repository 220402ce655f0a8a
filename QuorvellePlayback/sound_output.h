#pragma once
// The sound server stand-in for the platform's audio output: a PulseAudio playback stream
// of 48 kHz stereo float samples. Without a server nothing plays and the player's clock
// runs on the monotonic clock instead; a load never fails for it.

#include <cstddef>
#include <memory>

namespace quorvelle::playback {

inline constexpr int sound_rate = 48000;

class SoundOutput {
public:
    // A stream on the default sink, or none when no sound server answers.
    static std::unique_ptr<SoundOutput> connect();
    ~SoundOutput();

    // Queues interleaved stereo samples, waiting while the server's buffer is full.
    bool write(const float* stereo, std::size_t frames);
    // Seconds between the next sample written and the one heard now.
    double latency();
    // Drops what is queued but not yet heard.
    void flush();
    // Plays out what is queued (also when it is less than the server waits for before
    // it starts) and waits until it was heard.
    void drain();

private:
    SoundOutput() = default;
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quorvelle::playback
