#include "render/stretch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using quorvelle::render::video::Stretch;

namespace {

constexpr int rate = 48000;
constexpr double tone = 0.3;

// Stereo source: a steady 440 Hz tone with a 30 ms 1 kHz burst from each of `bursts`
// (source seconds, counted from the clip's first frame, which is frame Stretch::margin()).
std::vector<float> source_of(std::int64_t frames, const std::vector<double>& bursts) {
    std::vector<float> stereo(std::size_t(frames) * 2);
    for (std::int64_t i = 0; i < frames; ++i) {
        const double t = double(i - Stretch::margin()) / rate;
        double v = tone * std::sin(2 * M_PI * 440 * t);
        for (double b : bursts) {
            if (t >= b && t < b + 0.03) v += tone * std::sin(2 * M_PI * 1000 * t);
        }
        stereo[i * 2] = stereo[i * 2 + 1] = float(v);
    }
    return stereo;
}

struct Stretched {
    std::vector<float> mono;
    std::int64_t fed = 0;
};

// The stretch's `output` frames, asked for in pieces of the given sizes in turn.
Stretched stretch(double speed, std::int64_t output, const std::vector<float>& source,
                  const std::vector<std::size_t>& pieces) {
    Stretch s(speed);
    Stretched result;
    const Stretch::Feed feed = [&](float* into, std::size_t wanted) -> quorvelle::Result<std::size_t> {
        const std::int64_t left = std::int64_t(source.size() / 2) - result.fed;
        const auto count = std::size_t(std::clamp<std::int64_t>(left, 0, std::int64_t(wanted)));
        std::copy_n(source.begin() + result.fed * 2, count * 2, into);
        result.fed += std::int64_t(count);
        return count;
    };
    std::vector<float> out;
    std::size_t turn = 0;
    for (std::int64_t done = 0; done < output;) {
        const auto n = std::size_t(std::min<std::int64_t>(std::int64_t(pieces[turn++ % pieces.size()]), output - done));
        out.resize(n * 2);
        EXPECT_TRUE(s.next(out.data(), n, feed));
        for (std::size_t i = 0; i < n; ++i) result.mono.push_back(out[i * 2]);
        done += std::int64_t(n);
    }
    return result;
}

// The 1 kHz burst near `due` (output seconds): its centre of energy and its peak level
// against the source's, by a running correlation with the burst's frequency over 5 ms.
struct Burst {
    double centre, level;
};
Burst burst_near(const std::vector<float>& mono, double due, double reach) {
    const long from = std::max(0L, std::lround((due - reach) * rate)), to = std::min(long(mono.size()), std::lround((due + reach) * rate));
    std::vector<double> level;
    double peak = 0;
    for (long i = from; i < to; ++i) {
        double a = 0, b = 0;
        for (long k = std::max(from, i - 120); k < std::min(to, i + 120); ++k) {
            a += mono[k] * std::cos(2 * M_PI * 1000 * k / rate);
            b += mono[k] * std::sin(2 * M_PI * 1000 * k / rate);
        }
        level.push_back(std::hypot(a, b));
        peak = std::max(peak, level.back());
    }
    double weighted = 0, energy = 0;
    for (std::size_t j = 0; j < level.size(); ++j) {
        if (level[j] < peak / 3) continue;
        weighted += level[j] * level[j] * double(from + long(j));
        energy += level[j] * level[j];
    }
    return {energy > 0 ? weighted / energy / rate : NAN, peak / (tone * 120)};
}

}  // namespace

// Every speed: a burst sounds where the picture shows it and as loud as in the source
// (at 3x and 4x too, where windows half a window apart on the output lie more than a
// window apart in the source), the tone never drops out, the output is the same however
// it is asked for, and no more source is read than the stretch says it needs.
TEST(Stretch, PlacesEveryBurstAtItsPictureAndReadsOnlyWhatItSays) {
    const std::vector<double> bursts = {0.2, 0.45, 0.7};
    for (double speed : {0.1, 0.25, 0.5, 0.75, 1.5, 2.0, 3.0, 4.0}) {
        SCOPED_TRACE(speed);
        const double clip_seconds = 1.0;
        const auto output = std::int64_t(std::llround(clip_seconds / speed * rate));
        const std::int64_t frames = Stretch::source_frames(speed, output);
        const std::vector<float> source = source_of(frames, bursts);
        const Stretched whole = stretch(speed, output, source, {4096});
        const Stretched pieces = stretch(speed, output, source, {1, 777, 4096, 10});
        ASSERT_EQ(whole.mono.size(), std::size_t(output));
        EXPECT_EQ(whole.mono, pieces.mono) << "the output depends on how it is asked for";
        EXPECT_LE(whole.fed, frames);
        for (double b : bursts) {
            const double due = (b + 0.015) / speed;
            const Burst heard = burst_near(whole.mono, due, 0.1 / speed);
            EXPECT_NEAR(heard.centre - due, 0, 0.005) << "burst at " << b;
            EXPECT_GT(heard.level, 0.71) << "burst at " << b;  // within 3 dB
        }
        long quiet = 0, longest = 0;
        for (float v : whole.mono) {
            quiet = std::abs(v) < 0.02f ? quiet + 1 : 0;
            longest = std::max(longest, quiet);
        }
        EXPECT_LE(longest, rate * 3 / 1000) << "the tone drops out";
    }
}

// A source that ends early (a clip at the file's end) gives silence after it, not a failure.
TEST(Stretch, ASourceEndingEarlyLeavesSilence) {
    const std::vector<float> source = source_of(Stretch::margin() + rate / 10, {});
    const Stretched out = stretch(0.5, rate, source, {4096});
    ASSERT_EQ(out.mono.size(), std::size_t(rate));
    double tail = 0;
    for (std::size_t i = out.mono.size() / 2; i < out.mono.size(); ++i) tail = std::max(tail, double(std::abs(out.mono[i])));
    EXPECT_EQ(tail, 0);
}

