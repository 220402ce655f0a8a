#include "render/stretch.h"

#include <algorithm>
#include <cmath>

namespace quorvelle::render::video {
namespace {

constexpr long window = 2048, hop = window / 2, half = window / 2;
// The search's reach at speed 1 and above, where it covers a voice's pitch period; at a
// slow speed it shrinks (see Stretch::Stretch).
constexpr long widest_reach = 256;
// Onsets of short sounds are sought in blocks of 2.5 ms (see Stretch::event_in).
constexpr long block = 120;
constexpr double onset_rise = 1.5;   // the block's energy against the eight before it
constexpr long event_blocks = 16;    // a sound's centre is sought over 40 ms from its onset

// How far each side of its middle a window looks for a sound (past 2x; see event_in).
long own_reach(double speed) { return speed > 2 ? std::lround(hop * speed / 2) : 0; }

const std::vector<float>& hann() {
    static const std::vector<float> w = [] {
        std::vector<float> values(window);
        for (long i = 0; i < window; ++i) values[i] = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / window));
        return values;
    }();
    return w;
}

}  // namespace

// A window's half and its search each side; past 2x the first and last windows' onset
// search, with the blocks before an onset that it is weighed against and the blocks after
// it that find its centre: sought in source that the stretch is not fed, it would take
// where the source starts for a sound and lay it over the clip's first real one.
std::int64_t Stretch::margin(double speed) {
    const std::int64_t search = half + 2 * widest_reach + 16;
    const long own = own_reach(speed);
    return own > 0 ? std::max<std::int64_t>(search, own + (event_blocks + 1) * block + 16) : search;
}

// The search moves a window towards the one before's continuation, which at a slow speed
// lies later in the source, so that a sharp sound (a consonant, a clap) is heard early by
// up to the reach divided by the speed: the reach shrinks with the speed to keep that
// within a few milliseconds.
Stretch::Stretch(double speed, std::int64_t clip_frames, std::int64_t first_output)
    : speed_(speed), reach_(std::clamp(std::lround(256 * speed), 48L, widest_reach)),
      margin_(margin(speed)), source_limit_(source_frames(speed, clip_frames)) {
    if (first_output <= 0) return;
    // Two windows before the one whose middle is at `first_output` may still reach it (a
    // window laid on a sound moves by up to half a window spacing), and the first one laid
    // looks for a sound found by the one before it.
    next_window_ = std::max<std::int64_t>(first_output / hop - 2, 0);
    produced_ = laid_start_ = first_output;
    if (next_window_ == 0) return;
    const long own = own_reach(speed_);
    const std::int64_t before = std::llround(double(margin_) + double((next_window_ - 1) * hop) * speed_);
    source_begin_ = std::max<std::int64_t>(before - half - reach_ - own - 9 * block - 16, 0);
    source_start_ = source_begin_;
}

std::int64_t Stretch::source_frames(double speed, std::int64_t output_frames) {
    const std::int64_t last_window = (std::max<std::int64_t>(output_frames, 1) - 1 + half) / hop;
    const std::int64_t margin_frames = margin(speed);
    return std::llround(double(margin_frames) + double(last_window * hop) * speed) + half + margin_frames;
}

float Stretch::mono(std::int64_t frame) const {
    const std::int64_t at = frame - source_start_;
    if (at < 0 || at >= std::int64_t(source_.size() / 2)) return 0.0f;
    return 0.5f * (source_[at * 2] + source_[at * 2 + 1]);
}

Result<void> Stretch::fill_to(std::int64_t source_end, const Feed& feed) {
    constexpr std::size_t piece = 4096;
    source_end = std::min(source_end, source_limit_);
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

// Past 2x windows half a window apart on the output lie more than a window apart in the
// source, so that a short sound (a click, a clap) between two of them would be heard faint
// or not at all. There each window looks in the source it stands for (half its distance
// to its neighbours either side) for the strongest onset of a sound, and when it finds one
// it is laid with that sound's centre at its middle, its middle where the picture shows
// that centre: the sound is heard whole, on its picture.

std::int64_t Stretch::event_in(std::int64_t from, std::int64_t to) const {
    auto energy = [&](std::int64_t at) {
        double sum = 0;
        for (std::int64_t i = at; i < at + block; ++i) sum += double(mono(i)) * mono(i);
        return sum;
    };
    double best = onset_rise;
    std::int64_t found = -1;
    for (std::int64_t at = from; at < to; at += block) {
        double before = 0;
        for (int b = 1; b <= 8; ++b) before += energy(at - b * block) / 8;
        const double now = energy(at);
        if (!(now > 1e-6 * block) || !(now > best * before)) continue;
        best = before > 0 ? now / before : INFINITY;
        // The centre of what the sound adds to what went before, over the blocks where it
        // adds at least a third of its most (a block's energy swings with how the sound
        // and what went before fall in and out of step).
        double more[event_blocks], most = 0;
        for (long b = 0; b < event_blocks; ++b) {
            more[b] = energy(at + b * block) - before;
            most = std::max(most, more[b]);
        }
        double weighted = 0, added = 0;
        for (long b = 0; b < event_blocks; ++b) {
            if (more[b] < most / 3) continue;
            weighted += more[b] * (double(at + b * block) + block / 2.0);
            added += more[b];
        }
        if (added > 0) found = std::llround(weighted / added);
    }
    return found;
}

Result<void> Stretch::lay_window(const Feed& feed) {
    const std::int64_t k = next_window_++;
    const double centre = double(margin_) + double(k * hop) * speed_;
    std::int64_t position = std::llround(centre) - half;
    std::int64_t first = k * hop - half;  // the output frame the window starts at
    // Where the window before continues; the first window has none to continue.
    const std::int64_t natural = have_previous_ ? previous_ + (first - previous_first_) : position;
    const long own = own_reach(speed_);
    TRY(fill_to(std::max(position + reach_ + own + (event_blocks + 1) * block, natural) + window, feed));
    // A sound found by the window before is that window's.
    auto event_of = [&](std::int64_t index) {
        const auto middle = std::llround(double(margin_) + double(index * hop) * speed_);
        return index >= 0 && own > 0 ? event_in(middle - own, middle + own) : std::int64_t{-1};
    };
    std::int64_t event = event_of(k);
    if (const std::int64_t before = event_of(k - 1); event >= 0 && before >= 0 && event - before < event_blocks * block) {
        event = -1;
    }
    if (event >= 0) {
        first = std::llround((double(event) - margin_) / speed_) - half;
        position = event - half;
    } else if (have_previous_) {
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
    previous_first_ = first;
    have_previous_ = true;

    const std::int64_t needed = first + window - laid_start_;
    if (needed > std::int64_t(laid_.size() / 2)) {
        laid_.resize(std::size_t(needed) * 2, 0.0f);
        weights_.resize(std::size_t(needed), 0.0f);
    }
    // A window laid on a sound outweighs its neighbours over most of its length, so that
    // they neither thin the sound nor, weighing more on one side of it, move it.
    const float stress = event >= 0 ? 16.0f : 1.0f;
    const auto& w = hann();
    for (long i = 0; i < window; ++i) {
        const std::int64_t n = first + i - laid_start_;
        if (n < 0) continue;
        const float weight = stress * w[i];
        weights_[n] += weight;
        const std::int64_t j = position + i - source_start_;
        if (j < 0 || j >= std::int64_t(source_.size() / 2)) continue;
        laid_[n * 2] += weight * source_[j * 2];
        laid_[n * 2 + 1] += weight * source_[j * 2 + 1];
    }

    // What no later window reads again.
    const double next_centre = double(margin_) + double((k + 1) * hop) * speed_;
    const std::int64_t next_position = std::llround(next_centre) - half;
    const std::int64_t keep_from =
        std::min<std::int64_t>(previous_ + hop, std::min<std::int64_t>(next_position - reach_, std::llround(centre) - own - 9 * block)) - 16;
    if (keep_from > source_start_) {
        const std::int64_t drop = std::min<std::int64_t>(keep_from - source_start_, std::int64_t(source_.size() / 2));
        source_.erase(source_.begin(), source_.begin() + drop * 2);
        source_start_ += drop;
    }
    return {};
}

Result<void> Stretch::next(float* out, std::size_t frames, const Feed& feed) {
    const std::int64_t end = produced_ + std::int64_t(frames);
    // An output frame is whole once every window that may start at or before it is laid
    // (a window laid on a sound starts up to half a window spacing early).
    while (next_window_ * hop - half - hop / 2 < end) TRY(lay_window(feed));
    const std::int64_t from = produced_ - laid_start_;
    for (std::size_t i = 0; i < frames; ++i) {
        const std::int64_t at = from + std::int64_t(i);
        // Windows laid evenly add up to 1; one laid on a sound is weighed with its neighbours.
        const float weight = at < std::int64_t(weights_.size()) ? weights_[at] : 0.0f;
        for (int c = 0; c < 2; ++c) out[i * 2 + c] = weight > 1e-3f ? laid_[at * 2 + c] / weight : 0.0f;
    }
    const std::int64_t done = std::min<std::int64_t>(end - laid_start_, std::int64_t(laid_.size() / 2));
    laid_.erase(laid_.begin(), laid_.begin() + done * 2);
    weights_.erase(weights_.begin(), weights_.begin() + done);
    laid_start_ += done;
    produced_ = end;
    return {};
}

}  // namespace quorvelle::render::video
