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

// A kind of source users import, as ffmpeg writes it: the container and codecs of a 6 s
// picture of 64 × 36 at 30 fps beside that sound, the bursts timed on the picture's clock.
// `sound_lead`: how long the sound starts before the picture.
struct ToneBurstKind {
    const char* name;
    const char* file;  // its name, whose extension chooses the container
    std::vector<std::string> codecs;
    double sound_lead = 0;
    // Whether the core counts its source seconds from its first picture (MPEG-TS and -PS),
    // not from the file's start.
    bool counted_from_first_picture = false;
    // How finely the container stamps its packets, in seconds (0: finer than a sample's
    // worth that matters). A read that starts after a seek can place its sound no closer
    // than half of that, which a slowed clip draws out by its speed: 0.5 ms of source is
    // 5 ms of output at 0.1x.
    double stamp_step = 0;
};

// How far a burst may sound from its picture, in ms: 5, and half the container's stamp
// step drawn out by the clip's speed.
double allowed_offset_ms(const ToneBurstKind& kind, double speed);

// Every kind, the MP4 (H.264 with B-frames, AAC) first.
const std::vector<ToneBurstKind>& tone_burst_kinds();

// A made source and where its bursts lie in it. A container may state its first picture
// later than the file's start (B-frames, a muxer's shift) and its sound's own stamps may
// put the sound a few milliseconds off its picture (a codec delay it cannot state): the
// core is held to where the file's own stamps put each burst, as ffmpeg plays it.
struct ToneBurstMovie {
    std::filesystem::path file;
    // Where each burst lies on the core's source clock past burst_first + k × burst_apart.
    double bursts_shift = 0;
    // Where the file's stamps put the sound against its picture (positive: late), in ms.
    double sound_against_picture_ms = 0;
};

// The source of that sound in `kind`, written into `folder`, and where its bursts lie.
ToneBurstMovie tone_burst_movie(const std::filesystem::path& folder,
                                const ToneBurstKind& kind = tone_burst_kinds().front());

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
    double speed;  // its clip's
};

// The bursts of every clip, in timeline order, in `samples` (mono, 48 kHz, from the
// output's start), each lying `shift` seconds past its time in the source.
std::vector<BurstHeard> bursts_heard(const std::vector<float>& samples, const std::vector<PlacedClip>& clips,
                                     double shift = 0);

// The longest run inside any clip, in milliseconds, where the sound falls silent.
double longest_silence_ms(const std::vector<float>& samples, const std::vector<PlacedClip>& clips);

// Clips of the source one after another from the output's start, their own sound on:
// source in, out and speed each, in timeline order.
struct RetimedTimeline {
    const char* name;
    std::vector<std::array<double, 3>> clips;
    // Exported from every kind of source, or only from the MP4 where another timeline
    // holds the same case (3x between 2x and 4x; the short clip after a 2x clip), to keep
    // the table of kinds affordable.
    bool every_kind = true;
};

// The timelines of sped-up and slowed-down clips that the export and the preview are both
// held to: slowed and sped-up clips one after another, a slowed clip to its out, a clip
// continuing a retimed one in the source, 3x and 4x over most of the source, and a clip
// shorter than the stretch's window.
const std::vector<RetimedTimeline>& retimed_timelines();

// The timeline's clips as placed on the output.
std::vector<PlacedClip> placed(const RetimedTimeline& timeline);

// The line that tells what a path made of a timeline from a kind of source: its worst
// burst offset, lowest level and longest silence, then every burst's offset and level,
// levels against `level_reference`.
std::string retimed_figures(const char* kind, const RetimedTimeline& timeline, const char* path, double silence_ms,
                            const std::vector<BurstHeard>& bursts, double level_reference = 1);

}  // namespace quorvelle::fixture
