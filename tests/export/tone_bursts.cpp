#include "tone_bursts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "media_fixture.h"

namespace quorvelle::fixture {
namespace fs = std::filesystem;

namespace {

constexpr int rate = 48000;

// The 1 kHz component's amplitude at every sample: the sound turned down by 1 kHz and
// averaged over a 10 ms Hann window, which leaves the 440 Hz tone some 50 dB below. What
// lies before the first sample and past the last is silence: a mix that ends at its last
// clip's out is measured as a file whose sound runs on past it, and a burst cut there
// keeps the level it has up to the end.
std::vector<double> kilohertz_level(const std::vector<float>& samples) {
    constexpr long window = 480;
    std::vector<double> weights(window);
    double sum = 0;
    for (long k = 0; k < window; ++k) {
        weights[k] = 0.5 - 0.5 * std::cos(2 * M_PI * (double(k) + 0.5) / window);
        sum += weights[k];
    }
    const long count = long(samples.size());
    std::vector<double> re(count), im(count), level(count);
    for (long i = 0; i < count; ++i) {
        const double phase = 2 * M_PI * 1000.0 * double(i) / rate;
        re[i] = samples[i] * std::cos(phase);
        im[i] = -samples[i] * std::sin(phase);
    }
    for (long i = 0; i < count; ++i) {
        double a = 0, b = 0;
        for (long k = std::max(0L, window / 2 - i); k < window && i - window / 2 + k < count; ++k) {
            a += weights[k] * re[i - window / 2 + k];
            b += weights[k] * im[i - window / 2 + k];
        }
        level[i] = 2 * std::hypot(a, b) / sum;
    }
    return level;
}

}  // namespace

fs::path tone_burst_movie(const fs::path& folder) {
    const fs::path file = folder / "tone-bursts.mp4";
    const std::string sound =
        "aevalsrc='0.3*sin(2*PI*440*t)+0.3*sin(2*PI*1000*t)*between(t-0.25-0.5*floor((t-0.25)/0.5)\\,0\\,"
        "0.03-1/96000)*gte(t\\,0.25)':s=48000:d=6";
    ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=64x36:r=30:d=6", "-f", "lavfi", "-i", sound, "-c:v", "libx264",
            "-preset", "veryfast", "-bf", "2", "-g", "30", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k",
            file.string()});
    return file;
}

std::vector<BurstHeard> bursts_heard(const std::vector<float>& samples, const std::vector<PlacedClip>& clips) {
    const std::vector<double> level = kilohertz_level(samples);
    std::vector<BurstHeard> heard;
    for (const PlacedClip& clip : clips) {
        const double end = clip.start + (clip.out - clip.in) / clip.speed;
        for (double burst = burst_first; burst + burst_length <= clip.out + 1e-9; burst += burst_apart) {
            if (burst < clip.in - 1e-9) continue;
            const double due = clip.start + (burst + burst_length / 2 - clip.in) / clip.speed;
            // Within half the bursts' distance and the clip.
            const double reach = burst_apart / 2 / clip.speed;
            const long from = std::max(0L, std::lround(std::max(due - reach, clip.start) * rate));
            const long to = std::min(long(level.size()), std::lround(std::min(due + reach, end) * rate));
            double peak = 0;
            for (long i = from; i < to; ++i) peak = std::max(peak, level[i]);
            // The centre of the burst's energy, over where it is at least a third as loud as
            // its peak.
            double weighted = 0, energy = 0;
            for (long i = from; i < to; ++i) {
                if (level[i] < peak / 3) continue;
                weighted += level[i] * level[i] * double(i);
                energy += level[i] * level[i];
            }
            const double offset = energy > 0 ? (weighted / energy / rate - due) * 1000 : 1e9;
            heard.push_back({burst, offset, peak / burst_amplitude});
        }
    }
    return heard;
}

double longest_silence_ms(const std::vector<float>& samples, const std::vector<PlacedClip>& clips) {
    long longest = 0;
    for (const PlacedClip& clip : clips) {
        const long from = std::lround(clip.start * rate);
        const long to = std::lround((clip.start + (clip.out - clip.in) / clip.speed) * rate);
        long quiet = 0;
        for (long i = from; i < to; ++i) {
            const bool silent = i >= long(samples.size()) || std::abs(samples[i]) < 0.02f;
            quiet = silent ? quiet + 1 : 0;
            longest = std::max(longest, quiet);
        }
    }
    return 1000.0 * double(longest) / rate;
}

const std::vector<RetimedTimeline>& retimed_timelines() {
    static const std::vector<RetimedTimeline> timelines = {
        {"0.5x, 0.25x, 1x and 2x one after another", {{1, 2, 0.5}, {1, 2, 0.25}, {1, 3, 1}, {1, 3, 2}}},
        {"0.1x to its out", {{2.5, 3.3, 0.1}}},
        {"0.5x continuing a 2x clip in the source", {{4.6, 5.2, 2}, {5.2, 5.35, 0.5}}},
        {"4x", {{0.2, 5.8, 4}}},
        {"3x", {{0.2, 5.8, 3}}},
        {"a clip of 0.15 s of source, 0.5x", {{5.2, 5.35, 0.5}}},
    };
    return timelines;
}

std::vector<PlacedClip> placed(const RetimedTimeline& timeline) {
    std::vector<PlacedClip> clips;
    double at = 0;
    for (const auto& [in, out, speed] : timeline.clips) {
        clips.push_back({at, in, out, speed});
        at += (out - in) / speed;
    }
    return clips;
}

std::string retimed_figures(const RetimedTimeline& timeline, const char* path, double silence_ms,
                            const std::vector<BurstHeard>& bursts, double level_reference) {
    char line[160];
    std::snprintf(line, sizeof line, "[ retimed ] %-48s %-17s silence %5.1f ms, bursts (ms, level):", timeline.name,
                  path, silence_ms);
    std::string said = line;
    for (const auto& burst : bursts) {
        char text[48];
        std::snprintf(text, sizeof text, " %+.1f/%.0f%%", burst.offset_ms, 100 * burst.level / level_reference);
        said += text;
    }
    return said;
}

}  // namespace quorvelle::fixture
