#include "stream_clock.h"

#include <algorithm>
#include <cmath>

namespace quorvelle::capture {

void StreamClock::read(AudioBuffer buffer, double read_at) {
    const long long frames = buffer.frames();
    if (frames <= 0) return;
    held_.push_back({std::move(buffer), frames_read_, read_at, 0, std::nullopt});
    frames_read_ += frames;
}

void StreamClock::answer(long long asked_after, long long written, double captured_at) {
    // The server has handed over at least what the client read before asking; an answer
    // that says less was taken before the request (or before the first sound) and says
    // nothing about these samples.
    if (written <= 0 || written < asked_after) return;
    const double estimate = captured_at - double(written) / rate_;
    for (auto& held : held_) {
        if (held.first + held.buffer.frames() > asked_after) break;
        held.answers++;
        held.earliest = held.earliest ? std::min(*held.earliest, estimate) : estimate;
    }
}

void StreamClock::paused_after(long long written) {
    if (written > 0) paused_at_ = written;
}

void StreamClock::place(Held& held, std::optional<double> estimate) {
    if (estimate) timed_++;
    if (paused_at_ && anchor_ && held.first < *paused_at_) {
        // Captured before the pause: the time line from before it places these frames,
        // whatever answers given after it say.
        const long long before = std::min<long long>(*paused_at_ - held.first, held.buffer.frames());
        const std::size_t values = std::size_t(before) * std::size_t(std::max(held.buffer.channels, 1));
        AudioBuffer head;
        head.channels = held.buffer.channels;
        head.samples.assign(held.buffer.samples.begin(), held.buffer.samples.begin() + std::ptrdiff_t(values));
        head.pts = *anchor_ + double(held.first) / rate_;
        placed_.push_back(std::move(head));
        if (before == held.buffer.frames()) return;
        held.buffer.samples.erase(held.buffer.samples.begin(), held.buffer.samples.begin() + std::ptrdiff_t(values));
        held.first += before;
    }
    if (paused_at_ && held.first >= *paused_at_) paused_at_.reset();
    if (estimate) {
        if (!anchor_ || std::abs(*estimate - *anchor_) > jump_seconds)
            anchor_ = estimate;
        else
            *anchor_ += 0.1 * (*estimate - *anchor_);
    } else if (!anchor_) {
        // No answer at all: the buffer ended about when it was read.
        anchor_ = held.read_at - double(held.first + held.buffer.frames()) / rate_;
    }
    held.buffer.pts = *anchor_ + double(held.first) / rate_;
    placed_.push_back(std::move(held.buffer));
}

std::vector<AudioBuffer> StreamClock::take_placed(double now, double give_up) {
    while (!held_.empty()) {
        auto& front = held_.front();
        if (front.answers < answers_per_buffer && now - front.read_at < give_up) break;
        place(front, front.earliest);
        held_.pop_front();
    }
    return std::exchange(placed_, {});
}

}  // namespace quorvelle::capture
