#include "stream_clock.h"

#include <algorithm>
#include <cmath>

namespace quorvelle::capture {

void StreamClock::read(AudioBuffer buffer, double read_at) {
    const long long frames = buffer.frames();
    if (frames <= 0) return;
    const double idle = last_read_at_ ? std::max(0.0, read_at - *last_read_at_) : 0.0;
    // A wait longer than a jitter: the source captured nothing (or the reader was held).
    // The longest of the recent ones is kept: a sink that mixes in large blocks is read
    // in waits a little longer than a jitter, before and after a stall alike.
    if (idle > jump_seconds && (!last_gap_ || idle >= last_gap_->idle || frames_read_ - last_gap_->first > near_frames()))
        last_gap_ = Gap{frames_read_, idle, usual_idle_};
    if (idle <= jump_seconds * 2) usual_idle_ += 0.1 * (idle - usual_idle_);
    held_.push_back({std::move(buffer), frames_read_, read_at, 0, std::nullopt, idle});
    frames_read_ += frames;
    last_read_at_ = read_at;
}

void StreamClock::answer(long long asked_after, long long written, double captured_at, double plays_after,
                         std::optional<double> answered_at, bool polled) {
    // The server has handed over at least what the client read before asking; an answer
    // that says less was taken before the request (or before the first sound) and says
    // nothing about these samples.
    if (written <= 0 || written < asked_after) return;
    plays_after_ = std::max(0.0, plays_after);
    const double estimate = captured_at - double(written) / rate_;
    // The answer places frame 0 where it plays as the sink stands at the answer's time.
    if (answered_at && estimate <= *answered_at) first_played_ = true;
    const double at = answered_at ? *answered_at : captured_at - plays_after_;
    answers_.push_back({at, estimate, std::llround((at - estimate) * rate_), plays_after_, written});
    // A second of answers at the pace they are asked for covers any stall that is followed.
    if (answers_.size() > 256) answers_.pop_front();
    if (polled) return;
    // The server took nothing over answers whose time ran on by more than a jitter: its
    // buffer is full (or its source paused). Such an answer stamps the next frame with its
    // own time, earlier than that frame will be captured.
    if (written != same_written_) {
        same_written_ = written;
        same_written_since_ = captured_at;
    }
    const bool took_nothing = captured_at - same_written_since_ > jump_seconds;
    find_overflow(estimate, written, took_nothing);
    for (auto& held : held_) {
        if (held.first + held.buffer.frames() > asked_after) break;
        held.answers++;
        held.earliest = held.earliest ? std::min(*held.earliest, estimate) : estimate;
    }
}

void StreamClock::find_overflow(double estimate, long long written, bool took_nothing) {
    if (after_loss_ && paused_at_) {
        // A loss whose end is not placed yet. While the server takes nothing after it, the
        // frame it would take next is the first after the loss: everything before it was
        // buffered before the hold, however late the reading resumed. Only an answer that
        // counts frames after the loss speaks of when they were captured.
        if (took_nothing && written == loss_written_) {
            paused_at_ = std::max(*paused_at_, written);
            loss_timed_ = false;
        } else if (written > *paused_at_) {
            after_loss_ = loss_timed_ ? std::min(*after_loss_, estimate) : estimate;
            loss_timed_ = true;
        }
        return;
    }
    // Sound was lost only if the answers place frame 0 later than the placed sound says,
    // and only while nothing was read for longer than the lost span (the server's buffer
    // held the rest); a pause of the source explains such a jump on its own.
    if (!anchor_ || paused_at_ || estimate - *anchor_ <= jump_seconds) return;
    const double lost = estimate - *anchor_;
    for (const auto& held : held_) {
        if (held.idle_before <= lost) continue;
        // Reading resumed at `read_at`: the server had room again at the earliest then, so
        // the first frame it kept after the loss was captured no sooner. A busy server may
        // take sound only later still; its answers then show it (above).
        const long long first_after = std::llround((held.read_at - estimate) * rate_);
        // A source that paused hands over only sound captured just before the read; a
        // backlog read at once is the server's buffer, which is never this short.
        if (first_after - held.first < std::llround(shortest_backlog_seconds * rate_)) return;
        // A server that took nothing since before the hold is still full: the frame it
        // takes next is the first after the loss, wherever the reading resumed.
        paused_at_ = took_nothing ? std::max(written, held.first)
                                  : std::clamp(first_after, held.first, std::max(held.first, written));
        after_loss_ = estimate;
        loss_timed_ = written > *paused_at_;
        loss_written_ = written;
        return;
    }
}

void StreamClock::paused_after(long long written) {
    if (written > 0) paused_at_ = written;
}

void StreamClock::advance_anchor(long long frame) {
    if (!anchor_ || frame <= anchor_frame_) return;
    *anchor_ += drift_ * double(frame - anchor_frame_) / rate_;
    anchor_frame_ = frame;
}

void StreamClock::push_placed(AudioBuffer buffer, long long first) {
    if (!first_placed_) first_placed_ = buffer.pts;
    placed_.push_back({std::move(buffer), first});
}

void StreamClock::move_placed(long long from, double by) {
    for (std::size_t i = 0; i < placed_.size(); ++i) {
        Placed& p = placed_[i];
        const long long frames = p.buffer.frames();
        if (p.first + frames <= from) continue;
        if (p.first < from) {
            // Split where the move begins: the head stays.
            const long long head = from - p.first;
            const std::size_t values = std::size_t(head) * std::size_t(std::max(p.buffer.channels, 1));
            Placed tail;
            tail.first = from;
            tail.buffer.channels = p.buffer.channels;
            tail.buffer.pts = p.buffer.pts + double(head) / rate_;
            tail.buffer.samples.assign(p.buffer.samples.begin() + std::ptrdiff_t(values), p.buffer.samples.end());
            p.buffer.samples.resize(values);
            placed_.insert(placed_.begin() + std::ptrdiff_t(i) + 1, std::move(tail));
            continue;
        }
        p.buffer.pts += by;
    }
}

long long StreamClock::stall_start(double later) const {
    // Two readings of the wait: the sink stalled, and what it held then (its latency of
    // sound before the wait) plays late; or it ran dry (the server stood still while the
    // sink played on what it held), and only what reached it after the wait does. Nothing
    // reached the recorder for as long as the sink stood still in the first, and for that
    // plus what it held in the second.
    const Gap& gap = *last_gap_;
    // The answers around the delay: the newest that still placed sound on the time line
    // from before it, and the one after.
    const Answer* before = nullptr;
    const Answer* after = nullptr;
    for (auto it = answers_.rbegin(); it != answers_.rend(); ++it) {
        if (it->estimate <= *anchor_ + jump_seconds) {
            before = &*it;
            break;
        }
        after = &*it;
    }
    // An answer given before the sound after the wait was captured names the frame the
    // sink stood at: it stood still from there (or, run dry, had played all it held).
    if (after && after->written <= gap.first) return before ? std::max(before->played, after->played) : after->played;
    const double held = before ? before->plays_after : plays_after_;
    // The wait less the delay and less a usual wait between reads: what the sink played
    // on from what it held.
    const double played_on = gap.idle - later - gap.usual;
    long long start = played_on >= held / 2 ? gap.first : gap.first - std::llround(held * rate_);
    // It lies between what the sink was playing at the answer before the delay and at the
    // one that showed it: while a stall lasts, the answers name the very frame.
    if (before) start = std::max(start, before->played);
    if (after) start = std::min(start, after->played);
    return start;
}

void StreamClock::place_unplayed() {
    if (answers_.empty() || placed_.empty()) return;
    const Answer& newest = answers_.back();
    // Where the frame the sink was playing then is placed (or the first placed after it).
    for (const auto& p : placed_) {
        const long long frames = p.buffer.frames();
        if (p.first + frames <= newest.played) continue;
        const long long from = std::max(p.first, newest.played);
        const double placed_at = p.buffer.pts + double(from - p.first) / rate_;
        const double plays_at = newest.at + double(from - newest.played) / rate_;
        if (plays_at - placed_at > unplayed_seconds) move_placed(from, plays_at - placed_at);
        return;
    }
}

void StreamClock::place(Held& held, std::optional<double> estimate) {
    if (estimate) timed_++;
    // A pause of the source or a loss explains a later placement on its own.
    const bool pause_or_loss = paused_at_.has_value() || after_loss_.has_value();
    if (paused_at_ && anchor_ && held.first < *paused_at_) {
        // Captured before the pause: the time line from before it places these frames,
        // whatever answers given after it say.
        const long long before = std::min<long long>(*paused_at_ - held.first, held.buffer.frames());
        const std::size_t values = std::size_t(before) * std::size_t(std::max(held.buffer.channels, 1));
        AudioBuffer head;
        head.channels = held.buffer.channels;
        head.samples.assign(held.buffer.samples.begin(), held.buffer.samples.begin() + std::ptrdiff_t(values));
        head.pts = *anchor_ + double(held.first) / rate_;
        push_placed(std::move(head), held.first);
        if (before == held.buffer.frames()) return;
        held.buffer.samples.erase(held.buffer.samples.begin(), held.buffer.samples.begin() + std::ptrdiff_t(values));
        held.first += before;
    }
    if (paused_at_ && held.first >= *paused_at_) {
        paused_at_.reset();
        // Sound after a loss that is placed before any answer spoke of it (at the stop)
        // still follows the time line the answers gave after the loss.
        if (!estimate && after_loss_) anchor_ = after_loss_;
        after_loss_.reset();
    }
    advance_anchor(held.first);
    if (estimate) {
        const double later = anchor_ ? *estimate - *anchor_ : 0.0;
        // The sink's playback stalled: nothing was captured (its mixer waits while the sink
        // is full) for about as long as the answers now place the sound later. What the
        // sink held when it stalled, the last sink latency of sound captured before, plays
        // that much later too. The answers show the stall from around the first read
        // after it: a buffer read just before it may be placed only by answers given
        // after it, and a jump may come in two steps.
        if (later > jump_seconds && !pause_or_loss && last_gap_ && last_gap_->idle + jump_seconds >= later &&
            std::abs(held.first - last_gap_->first) <= near_frames())
        {
            // A delay that shows in two steps (the buffer read last before the stall placed
            // by answers given while it lasted) holds back the same sound both times.
            if (!moved_ || moved_->gap != last_gap_->first) moved_ = Moved{last_gap_->first, stall_start(later)};
            move_placed(moved_->from, later);
        }
        if (!anchor_ || std::abs(*estimate - *anchor_) > jump_seconds) {
            anchor_ = estimate;
        } else {
            const double residual = *estimate - *anchor_;
            *anchor_ += anchor_gain * residual;
            // The residual left over a span of sound is the sink's clock running at
            // another pace than its nominal rate.
            const double span = double(held.first - last_followed_) / rate_;
            if (span >= shortest_drift_span_seconds)
                drift_ = std::clamp(drift_ + drift_gain * residual / span, -max_drift, max_drift);
        }
        anchor_frame_ = held.first;
        last_followed_ = held.first;
    } else if (!anchor_) {
        // No answer at all: the buffer ended about when it was read.
        anchor_ = held.read_at - double(held.first + held.buffer.frames()) / rate_;
        anchor_frame_ = held.first;
    }
    held.buffer.pts = *anchor_ + double(held.first) / rate_;
    push_placed(std::move(held.buffer), held.first);
}

std::vector<AudioBuffer> StreamClock::take_placed(double now, double give_up) {
    while (!held_.empty()) {
        auto& front = held_.front();
        if (front.answers < answers_per_buffer && now - front.read_at < give_up) break;
        place(front, front.earliest);
        held_.pop_front();
    }
    if (give_up <= 0) place_unplayed();
    std::vector<AudioBuffer> out;
    // The sink's playing position by the newest answer that agrees with the time line so
    // far: sound it has played cannot move. A later answer that places the sound later
    // speaks of a stall whose held-back sound is moved only once it is placed.
    long long played = 0;
    for (auto it = answers_.rbegin(); it != answers_.rend() && anchor_; ++it)
        if (it->estimate <= *anchor_ + jump_seconds) {
            played = it->played;
            break;
        }
    while (!placed_.empty()) {
        const Placed& front = placed_.front();
        const double plays_until = end_of(front);
        if (give_up > 0 && front.first + front.buffer.frames() > played && now < plays_until + give_up) break;
        out.push_back(std::move(placed_.front().buffer));
        placed_.pop_front();
    }
    return out;
}

}  // namespace quorvelle::capture
