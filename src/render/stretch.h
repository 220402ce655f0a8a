#pragma once
// A clip's sound played at another speed without changing its pitch: the time-domain
// stretch of the export's mix and of the preview's, one code so that both place every
// sound alike (the preview library compiles this file into itself). Hann windows of
// the source at its own rate, laid half a window apart on the output, each placed by its
// middle (the source instant at a window's middle sounds when the picture shows it) and
// taken from where it best continues the one before, within a short search. The source
// is pulled as the output needs it, so memory stays a few windows whatever the clip's
// length.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/result.h"

namespace quorvelle::render::video {

class Stretch {
public:
    // Source frames a stretch at `speed` needs before the clip's first source frame and
    // after its last (a window's half and its searches each side).
    static std::int64_t margin(double speed);

    // `speed`: source frames per output frame (not 1); `clip_frames`: the clip's length on
    // the output. The source it is fed is 48 kHz stereo whose frame `margin(speed)` is the
    // clip's first; it never reads more than `source_frames(speed, clip_frames)` of it, so
    // that a clip sounds the same whatever lies past that in what feeds it.
    //
    // `first_output`: the output frame it starts at (0: the clip's start), for a mix that
    // joins the clip part-way without stretching what comes before. Its feed then starts
    // at source frame `source_begin()`; the windows before the first one that reaches
    // `first_output` are not laid, so that the first few windows' search may take another
    // turn than in a stretch from the clip's start.
    Stretch(double speed, std::int64_t clip_frames, std::int64_t first_output = 0);

    // The source frame its feed starts with.
    std::int64_t source_begin() const { return source_begin_; }

    // Stereo float frames from the source into `into`, at most `frames`; 0 once it ends
    // (silence follows).
    using Feed = std::function<Result<std::size_t>(float* into, std::size_t frames)>;

    // The next `frames` output frames into `out` (interleaved stereo), pulling source
    // through `feed`; its failure is the answer.
    Result<void> next(float* out, std::size_t frames, const Feed& feed);

    // Source frames the clip's `output_frames` of output read, margins included.
    static std::int64_t source_frames(double speed, std::int64_t output_frames);

private:
    Result<void> lay_window(const Feed& feed);
    Result<void> fill_to(std::int64_t source_end, const Feed& feed);
    float mono(std::int64_t source_frame) const;
    // The centre of the strongest onset of a sound from source frame `from` to `to`, or -1.
    std::int64_t event_in(std::int64_t from, std::int64_t to) const;

    double speed_;
    long reach_;
    std::int64_t margin_;               // margin(speed_)
    std::int64_t source_limit_;         // source frames it reads at most
    std::int64_t source_begin_ = 0;
    std::int64_t next_window_ = 0;      // index of the next window to lay
    std::int64_t previous_ = 0;         // source frame of the last window's first frame
    std::int64_t previous_first_ = -2048;  // output frame the last window starts at
    bool have_previous_ = false;
    std::vector<float> source_;         // stereo frames from source frame `source_start_`
    std::int64_t source_start_ = 0;
    bool source_ended_ = false;
    std::vector<float> laid_;           // summed windows, stereo, from output frame `laid_start_`
    std::vector<float> weights_;        // the windows' weights summed, per output frame
    std::int64_t laid_start_ = 0;
    std::int64_t produced_ = 0;         // output frames handed out
};

}  // namespace quorvelle::render::video
