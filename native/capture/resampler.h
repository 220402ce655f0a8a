#pragma once
// PlacedResampler: brings a record stream's placed buffers from the source's own rate to
// the take's 48 kHz, keeping every sample on its time stamp.
//
// The recorder asks PulseAudio for the source's own rate and converts here because the
// server's converter keeps a few samples in its filter across a pause of the source and
// hands them over at the resume, stamped as new sound: a burst cut by the pause then
// sounded again, a second and more later. Here a gap in the time stamps (a pause, a
// correction of the clock) first drains the filter onto the time line from before it,
// then starts afresh, so nothing from before a gap sounds after it. Single-threaded.

#include <memory>
#include <vector>

#include "pulse.h"

struct SwrContext;

namespace quorvelle::capture {

class PlacedResampler {
public:
    // Interleaved float buffers of `channels` (1 or 2) at `input_rate`. At 48 kHz the
    // buffers pass through unchanged.
    PlacedResampler(int input_rate, int channels);
    ~PlacedResampler();
    PlacedResampler(const PlacedResampler&) = delete;
    PlacedResampler& operator=(const PlacedResampler&) = delete;

    // The same sound at 48 kHz. An input whose pts is more than `gap_seconds` from where
    // the previous one ended drains what the filter holds first (stamped before the gap).
    std::vector<AudioBuffer> push(AudioBuffer input);

    // What the filter still holds, at the end of a take: the last samples keep their place.
    std::vector<AudioBuffer> drain();

    // A jump this large in the time stamps is a gap (see StreamClock::jump_seconds).
    static constexpr double gap_seconds = 0.015;

private:
    bool open();
    void close();

    int input_rate_;
    int channels_;
    SwrContext* swr_ = nullptr;
    bool failed_ = false;
    double next_pts_ = 0;  // where the previous input ended, in host seconds
    bool has_next_ = false;
};

}  // namespace quorvelle::capture
