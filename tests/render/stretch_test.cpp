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
// (source seconds, counted from the clip's first frame, which is frame Stretch::margin(speed)).
std::vector<float> source_of(double speed, std::int64_t frames, const std::vector<double>& bursts) {
    std::vector<float> stereo(std::size_t(frames) * 2);
    for (std::int64_t i = 0; i < frames; ++i) {
        const double t = double(i - Stretch::margin(speed)) / rate;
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
    Stretch s(speed, output);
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
    // A burst just after the clip's in too, where a fast stretch's first windows look for
    // sounds in the source before it.
    const std::vector<double> bursts = {0.03, 0.2, 0.45, 0.7};
    for (double speed : {0.1, 0.25, 0.5, 0.75, 1.5, 2.0, 3.0, 4.0}) {
        SCOPED_TRACE(speed);
        const double clip_seconds = 1.0;
        const auto output = std::int64_t(std::llround(clip_seconds / speed * rate));
        const std::int64_t frames = Stretch::source_frames(speed, output);
        const std::vector<float> source = source_of(speed, frames, bursts);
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
    const std::vector<float> source = source_of(0.5, Stretch::margin(0.5) + rate / 10, {});
    const Stretched out = stretch(0.5, rate, source, {4096});
    ASSERT_EQ(out.mono.size(), std::size_t(rate));
    double tail = 0;
    for (std::size_t i = out.mono.size() / 2; i < out.mono.size(); ++i) tail = std::max(tail, double(std::abs(out.mono[i])));
    EXPECT_EQ(tail, 0);
}


// A mix that joins a clip part-way (the preview mixes a quarter second at a time) starts
// the stretch where it joins, fed from where the stretch says: from the join on, every
// burst sounds at its picture and at its level, the tone does not drop out at the join,
// and no more source is read than a stretch from the clip's start reads.
TEST(Stretch, JoinedPartWayPlacesEveryBurstAtItsPicture) {
    const std::vector<double> bursts = {0.2, 0.45, 0.7};
    for (double speed : {0.25, 0.5, 1.5, 3.0, 4.0}) {
        const auto output = std::int64_t(std::llround(1.0 / speed * rate));
        const std::int64_t frames = Stretch::source_frames(speed, output);
        const std::vector<float> source = source_of(speed, frames, bursts);
        for (double join_seconds : {0.01, 0.1, 0.19, 0.33}) {
            const auto join = std::int64_t(std::llround(join_seconds / speed * rate));
            SCOPED_TRACE(testing::Message() << speed << "x joined at source " << join_seconds << " s");
            Stretch s(speed, output, join);
            ASSERT_GE(s.source_begin(), 0);
            // Where the join's source lies, less the windows and searches that reach it.
            EXPECT_LE(s.source_begin(), Stretch::margin(speed) + std::llround(join_seconds * rate));
            std::int64_t fed = s.source_begin();
            const Stretch::Feed feed = [&](float* into, std::size_t wanted) -> quorvelle::Result<std::size_t> {
                const auto count = std::size_t(std::clamp<std::int64_t>(frames - fed, 0, std::int64_t(wanted)));
                std::copy_n(source.begin() + fed * 2, count * 2, into);
                fed += std::int64_t(count);
                return count;
            };
            std::vector<float> out(std::size_t(output - join) * 2);
            ASSERT_TRUE(s.next(out.data(), std::size_t(output - join), feed));
            // Silence before the join, so that output frames count from the clip's start.
            std::vector<float> joined(std::size_t(join), 0.0f);
            for (std::int64_t i = 0; i < output - join; ++i) joined.push_back(out[std::size_t(i) * 2]);
            for (double b : bursts) {
                const double due = (b + 0.015) / speed;
                // A burst is heard over 30 ms whatever the speed: whole after the join only.
                if (due - 0.02 < double(join) / rate) continue;
                const Burst heard = burst_near(joined, due, 0.1 / speed);
                EXPECT_NEAR(heard.centre - due, 0, 0.005) << "burst at " << b;
                EXPECT_GT(heard.level, 0.71) << "burst at " << b;  // within 3 dB
            }
            long quiet = 0, longest = 0;
            for (std::int64_t i = join; i < output; ++i) {
                quiet = std::abs(joined[std::size_t(i)]) < 0.02f ? quiet + 1 : 0;
                longest = std::max(longest, quiet);
            }
            EXPECT_LE(longest, rate * 3 / 1000) << "the tone drops out";
        }
    }
}
