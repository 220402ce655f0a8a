#pragma once
// A source whose sound shows where every part of it lands: a steady 440 Hz tone with a
// 30 ms 1 kHz burst every half second, and measures of a mix of its clips on the output
// timeline: where each burst sounds against where its clip's picture shows it, how loud
// it is, and the longest silence inside a clip.

#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvelle::fixture {

// Bursts start at 0.25 s and every 0.5 s after, each 30 ms long; tone and burst are each
// of amplitude 0.3.
constexpr double burst_first = 0.25, burst_apart = 0.5, burst_length = 0.03, burst_amplitude = 0.3;

// A 6 s MP4 (H.264 with B-frames, 64 × 36 at 30 fps, AAC) of that sound.
std::filesystem::path tone_burst_movie(const std::filesystem::path& folder);

// A clip placed on the output timeline: source `in` to `out` at `speed` from `start`.
struct PlacedClip {
    double start, in, out, speed;
};

// One burst wholly inside a clip: where its centre sounds minus where the picture shows
// it, in milliseconds (positive: late), and its loudest 1 kHz level against the source's.
struct BurstHeard {
    double source_seconds;  // where the burst starts in the source
    double offset_ms;
    double level;  // 1 is the source's own level
};

// The bursts of every clip, in timeline order, in `samples` (mono, 48 kHz, from the
// output's start).
std::vector<BurstHeard> bursts_heard(const std::vector<float>& samples, const std::vector<PlacedClip>& clips);

// The longest run inside any clip, in milliseconds, where the sound falls silent.
double longest_silence_ms(const std::vector<float>& samples, const std::vector<PlacedClip>& clips);

// Clips of the source one after another from the output's start, their own sound on:
// source in, out and speed each, in timeline order.
struct RetimedTimeline {
    const char* name;
    std::vector<std::array<double, 3>> clips;
};

// The timelines of sped-up and slowed-down clips that the export and the preview are both
// held to: slowed and sped-up clips one after another, a slowed clip to its out, a clip
// continuing a retimed one in the source, 3x and 4x over most of the source, and a clip
// shorter than the stretch's window.
const std::vector<RetimedTimeline>& retimed_timelines();

// The timeline's clips as placed on the output.
std::vector<PlacedClip> placed(const RetimedTimeline& timeline);

// The line that tells what a path made of a timeline: its longest silence and every
// burst's offset and level, the level against `level_reference`.
std::string retimed_figures(const RetimedTimeline& timeline, const char* path, double silence_ms,
                            const std::vector<BurstHeard>& bursts, double level_reference = 1);

}  // namespace quorvelle::fixture
