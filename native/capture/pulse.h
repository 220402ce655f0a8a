#pragma once
// PulseAudio: the microphones (non-monitor sources) and system audio (the default sink's
// monitor, 48 kHz stereo). The client never starts a server, and gives up quickly when
// none answers.

#include <functional>
#include <memory>
#include <string>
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

// A run of interleaved stereo float samples at 48 kHz, stamped on the host clock from the
// stream's own sample count, so consecutive buffers join without gaps.
struct AudioBuffer {
    double pts = 0;
    std::vector<float> samples;  // frames * 2
    int frames() const { return static_cast<int>(samples.size() / 2); }
};

inline constexpr int audio_rate = 48000;

class SystemAudio {
public:
    using OnBuffer = std::function<void(AudioBuffer)>;
    using OnError = std::function<void(const std::string&)>;
    // Connects and starts recording the default sink's monitor. Fails with a sentence when
    // no server runs or the monitor cannot be opened.
    static Result<std::unique_ptr<SystemAudio>> start(OnBuffer on_buffer, OnError on_error);
    virtual ~SystemAudio() = default;
    virtual void stop() = 0;
};

}  // namespace quorvelle::capture
