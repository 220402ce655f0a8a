// Converting placed buffers from a source's own rate to 48 kHz: every sound keeps its time
// stamp, and nothing heard before a gap in the stamps (a paused source) comes out after it.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "resampler.h"

using quorvelle::capture::audio_rate;
using quorvelle::capture::AudioBuffer;
using quorvelle::capture::PlacedResampler;

namespace {

constexpr double start = 50.0;  // host time of the first input sample

struct Output {
    std::vector<AudioBuffer> buffers;
    void add(std::vector<AudioBuffer> more) {
        for (auto& b : more) buffers.push_back(std::move(b));
    }
    // Host time of the first sample whose magnitude passes `level` at or after `from`.
    double first_above(double level, double from = 0) const {
        for (const auto& b : buffers)
            for (int i = 0; i < b.frames(); ++i) {
                const double t = b.pts + double(i) / audio_rate;
                if (t >= from && std::abs(b.samples[std::size_t(i * b.channels)]) > level) return t;
            }
        return -1;
    }
    double loudest_after(double from) const {
        double loudest = 0;
        for (const auto& b : buffers)
            for (int i = 0; i < b.frames(); ++i)
                if (b.pts + double(i) / audio_rate >= from)
                    loudest = std::max(loudest, double(std::abs(b.samples[std::size_t(i * b.channels)])));
        return loudest;
    }
    double end() const { return buffers.empty() ? 0 : buffers.back().pts + double(buffers.back().frames()) / audio_rate; }
};

// 10 ms buffers of `channels` at `rate`, a 1 kHz tone while `loud(t)` holds (t in seconds
// of source time); from `pause_at` on the stamps jump by `pause`.
Output convert(int rate, int channels, double seconds, auto loud, double pause_at = 1e9, double pause = 0) {
    PlacedResampler resampler(rate, channels);
    Output out;
    const int chunk = rate / 100;
    const long long total = (long long)(seconds * rate);
    for (long long first = 0; first < total; first += chunk) {
        AudioBuffer b;
        b.channels = channels;
        const double t0 = double(first) / rate;
        b.pts = start + t0 + (t0 >= pause_at - 1e-9 ? pause : 0);
        for (int i = 0; i < chunk; ++i) {
            const double t = double(first + i) / rate;
            const float v = loud(t) ? float(0.5 * std::sin(2 * M_PI * 1000 * t)) : 0.0f;
            for (int c = 0; c < channels; ++c) b.samples.push_back(v);
        }
        out.add(resampler.push(std::move(b)));
    }
    out.add(resampler.drain());
    return out;
}

}  // namespace

TEST(PlacedResampler, EverySoundKeepsItsTime) {
    struct Case {
        int rate, channels;
    };
    for (const Case c : {Case{44100, 1}, Case{44100, 2}, Case{32000, 2}, Case{96000, 1}, Case{48000, 2}}) {
        SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.channels << " channel(s)");
        // A burst at 0.5 s, another at 1.2 s: each starts where it started in the source.
        auto burst = [](double t) { return (t >= 0.5 && t < 0.55) || (t >= 1.2 && t < 1.25); };
        const Output out = convert(c.rate, c.channels, 2.0, burst);
        EXPECT_NEAR(out.first_above(0.05), start + 0.5, 0.0003);
        EXPECT_NEAR(out.first_above(0.05, start + 0.6), start + 1.2, 0.0003);
        // The last samples are not held back: the take ends where its sound ended.
        EXPECT_NEAR(out.end(), start + 2.0, 0.0005);
        // Buffers join: each starts where the one before ended.
        for (std::size_t i = 1; i < out.buffers.size(); ++i)
            ASSERT_NEAR(out.buffers[i].pts, out.buffers[i - 1].pts + double(out.buffers[i - 1].frames()) / audio_rate,
                        0.0001)
                << "buffer " << i;
    }
}

TEST(PlacedResampler, NothingFromBeforeAGapSoundsAfterIt) {
    // A burst sounding up to the moment the source pauses for 1.5 s, at 1.02 s of source time
    // (the filter holds its last samples): they end where the pause began, and after the
    // resume there is silence until the next burst at 1.4 s of source time.
    auto burst = [](double t) { return (t >= 1.0 && t < 1.02) || (t >= 1.4 && t < 1.45); };
    for (int rate : {44100, 32000}) {
        SCOPED_TRACE(rate);
        const Output out = convert(rate, 2, 2.0, burst, 1.02, 1.5);
        EXPECT_NEAR(out.first_above(0.05), start + 1.0, 0.0003);
        const double resume = start + 1.02 + 1.5;
        EXPECT_NEAR(out.first_above(0.02, start + 1.0205), resume + (1.4 - 1.02), 0.0003)
            << "the first sound after the pause began is the next burst";
    }
}
