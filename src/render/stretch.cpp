#include "render/stretch.h"

#include <algorithm>
#include <cmath>

namespace quorvelle::render::video {
namespace {

constexpr long window = 2048, hop = window / 2, half = window / 2;
// The search's reach at speed 1 and above, where it covers a voice's pitch period; at a
// slow speed it shrinks (see Stretch::Stretch).
constexpr long widest_reach = 256;
constexpr std::int64_t margin_frames = half + 2 * widest_reach + 16;

const std::vector<float>& hann() {
    static const std::vector<float> w = [] {
        std::vector<float> values(window);
        for (long i = 0; i < window; ++i) values[i] = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / window));
        return values;
    }();
    return w;
}

}  // namespace

std::int64_t Stretch::margin() { return margin_frames; }

// The search moves a window towards the one before's continuation, which at a slow speed
// lies later in the source, so that a sharp sound (a consonant, a clap) is heard early by
// up to the reach divided by the speed: the reach shrinks with the speed to keep that
// within a few milliseconds.
Stretch::Stretch(double speed) : speed_(speed), reach_(std::clamp(std::lround(256 * speed), 48L, widest_reach)) {}

std::int64_t Stretch::source_frames(double speed, std::int64_t output_frames) {
    const std::int64_t last_window = (std::max<std::int64_t>(output_frames, 1) - 1 + half) / hop;
    return std::llround(double(margin_frames) + double(last_window * hop) * speed) + half + margin_frames;
}

float Stretch::mono(std::int64_t frame) const {
    const std::int64_t at = frame - source_start_;
    if (at < 0 || at >= std::int64_t(source_.size() / 2)) return 0.0f;
    return 0.5f * (source_[at * 2] + source_[at * 2 + 1]);
}

Result<void> Stretch::fill_to(std::int64_t source_end, const Feed& feed) {
    constexpr std::size_t piece = 4096;
    while (!source_ended_ && source_start_ + std::int64_t(source_.size() / 2) < source_end) {
        const std::size_t want =
            std::min<std::size_t>(piece, std::size_t(source_end - source_start_ - std::int64_t(source_.size() / 2)));
        const std::size_t had = source_.size();
        source_.resize(had + want * 2);
        const std::size_t got = TRY(feed(source_.data() + had, want));
        source_.resize(had + got * 2);
        if (got == 0) source_ended_ = true;
    }
    return {};
}

Result<void> Stretch::lay_window(const Feed& feed) {
    const std::int64_t k = next_window_++;
    std::int64_t position = std::llround(double(margin_frames) + double(k * hop) * speed_) - half;
    const std::int64_t natural = previous_ + hop;
    TRY(fill_to(std::max(position + reach_, natural) + window, feed));
    if (have_previous_) {
        double best = -INFINITY;
        long best_shift = 0;
        for (long shift = -reach_; shift <= reach_; shift += 2) {
            double score = 0;
            for (long i = 0; i < window; i += 4) score += mono(natural + i) * mono(position + shift + i);
            if (score > best) best = score, best_shift = shift;
        }
        position += best_shift;
    }
    previous_ = position;
    have_previous_ = true;

    // The window covers output frames k·hop − half to k·hop + half.
    const std::int64_t first = k * hop - half;
    const std::int64_t needed = first + window - laid_start_;
    if (needed > std::int64_t(laid_.size() / 2)) laid_.resize(std::size_t(needed) * 2, 0.0f);
    const auto& w = hann();
    for (long i = 0; i < window; ++i) {
        const std::int64_t n = first + i - laid_start_;
        if (n < 0) continue;
        const std::int64_t j = position + i - source_start_;
        if (j < 0 || j >= std::int64_t(source_.size() / 2)) continue;
        laid_[n * 2] += w[i] * source_[j * 2];
        laid_[n * 2 + 1] += w[i] * source_[j * 2 + 1];
    }

    // What no later window reads again.
    const std::int64_t next_position = std::llround(double(margin_frames) + double((k + 1) * hop) * speed_) - half;
    const std::int64_t keep_from = std::min(previous_ + hop, next_position - reach_) - 16;
    if (keep_from > source_start_) {
        const std::int64_t drop = std::min<std::int64_t>(keep_from - source_start_, std::int64_t(source_.size() / 2));
        source_.erase(source_.begin(), source_.begin() + drop * 2);
        source_start_ += drop;
    }
    return {};
}

Result<void> Stretch::next(float* out, std::size_t frames, const Feed& feed) {
    const std::int64_t end = produced_ + std::int64_t(frames);
    // An output frame is whole once every window starting at or before it is laid.
    while (next_window_ * hop - half < end) TRY(lay_window(feed));
    const std::int64_t from = produced_ - laid_start_;
    for (std::size_t i = 0; i < frames * 2; ++i) {
        const std::int64_t at = from * 2 + std::int64_t(i);
        out[i] = at < std::int64_t(laid_.size()) ? laid_[at] : 0.0f;
    }
    const std::int64_t done = std::min<std::int64_t>(end - laid_start_, std::int64_t(laid_.size() / 2));
    laid_.erase(laid_.begin(), laid_.begin() + done * 2);
    laid_start_ += done;
    produced_ = end;
    return {};
}

}  // namespace quorvelle::render::video
