#pragma once
// PulseAudio: the microphones (non-monitor sources) and system audio (the default sink's
// monitor, 48 kHz stereo). The client never starts a server, and gives up quickly when
// none answers.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorvelle::capture {

struct AudioDevice {
    std::string id;    // the source name
    std::string name;  // its description
    bool is_default = false;
};

// Non-monitor sources in the server's order; empty when no server answers.
std::vector<AudioDevice> list_microphones();

// A run of interleaved float samples at 48 kHz (stereo unless said otherwise), stamped on
// the host clock from the stream's own sample count, so consecutive buffers join without
// gaps.
struct AudioBuffer {
    double pts = 0;
    std::vector<float> samples;  // frames * channels
    int channels = 2;
    int frames() const { return static_cast<int>(samples.size() / static_cast<std::size_t>(channels)); }
};

inline constexpr int audio_rate = 48000;

class SystemAudio {
public:
    using OnBuffer = std::function<void(AudioBuffer)>;
    using OnError = std::function<void(const std::string&)>;
    // Connects and starts recording the default sink's monitor. Fails with a sentence when
    // no server runs or the monitor cannot be opened. Each buffer is stamped with when it
    // plays and handed over once it has played (see StreamClock::take_placed); stop()
    // hands over the rest.
    static Result<std::unique_ptr<SystemAudio>> start(OnBuffer on_buffer, OnError on_error);
    virtual ~SystemAudio() = default;
    virtual void stop() = 0;
    // Returns once the stream delivers sound placed by the server's timing and the first
    // of it plays (a sink latency after the stream began), or after `seconds` (an idle
    // server may deliver nothing).
    virtual void wait_primed(double seconds) = 0;
};

inline constexpr std::string_view microphone_missing_sentence =
    "The selected microphone is disconnected. Choose another device.";

// One microphone: a record stream on a non-monitor source, in the source's own channel
// count (mono or stereo). The stream is pinned to its source: when the source goes away
// the recording ends with a report instead of carrying on with another device.
class Microphone {
public:
    using OnBuffer = std::function<void(AudioBuffer)>;
    // `device_gone` is true when the source went away, false when the server did; `name`
    // is the source's description.
    using OnLost = std::function<void(bool device_gone, const std::string& name)>;
    // `id` must name a source that list_microphones() lists; otherwise (or without a
    // server) it fails with microphone_missing_sentence.
    static Result<std::unique_ptr<Microphone>> start(const std::string& id, OnBuffer on_buffer, OnLost on_lost);
    virtual ~Microphone() = default;
    // No callback runs once stop() has returned.
    virtual void stop() = 0;
    // The source's description, as `devices` lists it.
    virtual const std::string& name() const = 0;
};

}  // namespace quorvelle::capture
