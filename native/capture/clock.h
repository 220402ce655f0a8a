#pragma once
// The recorder's one host clock: frames, audio, cursor ticks and the stop request are all
// stamped with it, so their differences are meaningful.

#include <ctime>

namespace quorvelle::capture {

// Seconds of CLOCK_MONOTONIC; never jumps with wall-clock changes.
inline double host_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace quorvelle::capture
