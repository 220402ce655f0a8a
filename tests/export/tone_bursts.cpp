#include "tone_bursts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media_fixture.h"
#include "process/process.h"
#include "support/time_limit.h"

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

const std::vector<ToneBurstKind>& tone_burst_kinds() {
    const auto h264 = [](std::vector<std::string> sound) {
        std::vector<std::string> codecs{"-c:v", "libx264", "-preset", "veryfast", "-bf", "2", "-g", "30",
                                        "-pix_fmt", "yuv420p"};
        codecs.insert(codecs.end(), sound.begin(), sound.end());
        return codecs;
    };
    const std::vector<std::string> aac{"-c:a", "aac", "-b:a", "192k"};
    // At a steady rate, as a DVD-style stream is written: a black picture at a constant
    // quality would be a few bytes a frame, so small beside its sound that the length
    // ffmpeg guesses for a program stream's picture falls 1.4 s short.
    const std::vector<std::string> mpeg2{"-c:v", "mpeg2video", "-bf", "2", "-g", "15", "-b:v", "400k",
                                         "-minrate", "400k", "-maxrate", "400k", "-bufsize", "400k",
                                         "-c:a", "mp2", "-b:a", "256k", "-f", "mpeg"};
    static const std::vector<ToneBurstKind> kinds = {
        {"MP4 H.264/AAC", "tone-bursts.mp4", h264(aac)},
        {"MOV H.264/AAC", "tone-bursts.mov", h264(aac)},
        {"WebM VP9/Opus", "tone-bursts.webm",
         {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-g", "30", "-c:a", "libopus", "-b:a",
          "128k"},
         0, false, 0.001},
        {"MKV VP8/Vorbis", "tone-bursts.mkv", {"-c:v", "libvpx", "-g", "30", "-c:a", "libvorbis", "-q:a", "6"}, 0, false,
         0.001},
        {"MPEG-TS H.264/AAC", "tone-bursts.ts", h264(aac), 0, true},
        {"MPEG-PS MPEG-2/MP2", "tone-bursts.mpg", mpeg2, 0, true},
        {"FLV H.264/AAC", "tone-bursts.flv", h264(aac), 0, false, 0.001},
        {"AVI MPEG-4 part 2/MP3", "tone-bursts.avi",
         {"-c:v", "mpeg4", "-bf", "2", "-g", "30", "-q:v", "4", "-c:a", "libmp3lame", "-b:a", "192k"}},
        // Its picture moves: Theora writes a picture that repeats the one before as an
        // empty packet, and a still picture would be all such packets.
        {"Ogg Theora/Vorbis", "tone-bursts.ogg",
         {"-vf", "noise=alls=40:allf=t", "-c:v", "libtheora", "-q:v", "5", "-g", "30", "-c:a", "libvorbis", "-q:a",
          "6"}},
        {"MPEG-TS H.264/AAC, sound 0.2 s ahead", "tone-bursts-leading.ts", h264(aac), 0.2, true},
        {"MPEG-PS MPEG-2/MP2, sound 0.2 s ahead", "tone-bursts-leading.mpg", mpeg2, 0.2, true},
    };
    return kinds;
}

double allowed_offset_ms(const ToneBurstKind& kind, double speed) { return 5 + 1000 * kind.stamp_step / 2 / speed; }

ToneBurstMovie tone_burst_movie(const fs::path& folder, const ToneBurstKind& kind) {
    const fs::path file = folder / kind.file;
    // The sound's own clock starts `sound_lead` before the picture's; the bursts are timed
    // on the picture's.
    char lead[32];
    std::snprintf(lead, sizeof lead, "%.3f", kind.sound_lead);
    const std::string t = std::string("(t-") + lead + ")";
    const std::string sound = "aevalsrc='0.3*sin(2*PI*440*t)+0.3*sin(2*PI*1000*t)*between(" + t + "-0.25-0.5*floor((" +
                              t + "-0.25)/0.5)\\,0\\,0.03-1/96000)*gte(" + t + "\\,0.25)':s=48000:d=" +
                              std::to_string(6 + kind.sound_lead);
    std::vector<std::string> args{"-f", "lavfi", "-i", sound};
    if (kind.sound_lead > 0) args.insert(args.end(), {"-itsoffset", lead});
    args.insert(args.end(), {"-f", "lavfi", "-i", "color=c=black:s=64x36:r=30:d=6", "-map", "1:v", "-map", "0:a"});
    // At a constant rate ffmpeg would fill the picture's late start with copies of its
    // first frame, so that the picture started with the sound.
    if (kind.sound_lead > 0) args.insert(args.end(), {"-fps_mode", "passthrough"});
    args.insert(args.end(), kind.codecs.begin(), kind.codecs.end());
    args.push_back(file.string());
    ffmpeg(args);

    // The first picture against the file's start, and the bursts as ffmpeg's own decode
    // places them from the file's start.
    ToneBurstMovie movie{file};
    auto run = process::run(
        process::Command{"ffprobe", {"-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#5", "-show_entries",
                                     "frame=best_effort_timestamp_time:format=start_time", "-of", "json",
                                     file.string()}},
        {.timeout = quorvelle::test_support::hang_bound(std::chrono::seconds(60))});
    const auto probed =
        run && run->exit.success() ? nlohmann::json::parse(run->out, nullptr, false) : nlohmann::json();
    std::optional<double> first_picture;
    if (probed.is_object() && probed.contains("frames")) {
        for (const auto& frame : probed["frames"]) {
            if (frame.contains("best_effort_timestamp_time") && frame["best_effort_timestamp_time"].is_string()) {
                first_picture = std::stod(frame["best_effort_timestamp_time"].get<std::string>());
                break;
            }
        }
    }
    EXPECT_TRUE(first_picture && probed["format"]["start_time"].is_string()) << file;
    if (!first_picture || !probed["format"]["start_time"].is_string()) return movie;
    const double picture_at = *first_picture - std::stod(probed["format"]["start_time"].get<std::string>());
    const auto heard = bursts_heard(sound_samples(file), {{0, 0, 6 + kind.sound_lead, 1}}, picture_at);
    EXPECT_FALSE(heard.empty()) << file;
    if (heard.empty()) return movie;
    std::vector<double> offsets;
    for (const auto& burst : heard) offsets.push_back(burst.offset_ms / 1000);
    std::nth_element(offsets.begin(), offsets.begin() + long(offsets.size() / 2), offsets.end());
    const double sound_against_picture = offsets[offsets.size() / 2];
    movie.sound_against_picture_ms = 1000 * sound_against_picture;
    movie.bursts_shift = (kind.counted_from_first_picture ? 0 : picture_at) + sound_against_picture;
    return movie;
}

std::vector<BurstHeard> bursts_heard(const std::vector<float>& samples, const std::vector<PlacedClip>& clips,
                                     double shift) {
    const std::vector<double> level = kilohertz_level(samples);
    std::vector<BurstHeard> heard;
    for (const PlacedClip& clip : clips) {
        const double end = clip.start + (clip.out - clip.in) / clip.speed;
        for (double made = burst_first; made + shift + burst_length <= clip.out + 1e-9; made += burst_apart) {
            const double burst = made + shift;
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
            heard.push_back({burst, offset, peak / burst_amplitude, clip.speed});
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
        // One burst drawn out ten times: a millisecond of source misplaced is ten here.
        {"0.1x of one burst", {{2.62, 2.85, 0.1}}},
        {"0.5x continuing a 2x clip in the source", {{4.6, 5.2, 2}, {5.2, 5.35, 0.5}}},
        {"4x", {{0.2, 5.8, 4}}},
        {"3x", {{0.2, 5.8, 3}}, false},
        {"a clip of 0.15 s of source, 0.5x", {{5.2, 5.35, 0.5}}, false},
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

std::string retimed_figures(const char* kind, const RetimedTimeline& timeline, const char* path, double silence_ms,
                            const std::vector<BurstHeard>& bursts, double level_reference) {
    double worst = 0, lowest = bursts.empty() ? 0 : 1e9;
    for (const auto& burst : bursts) {
        if (std::abs(burst.offset_ms) > std::abs(worst)) worst = burst.offset_ms;
        lowest = std::min(lowest, burst.level / level_reference);
    }
    char line[320];
    std::snprintf(line, sizeof line,
                  "[ retimed ] %-38s | %-42s | %-16s | worst %+6.1f ms | lowest %3.0f%% | silence %5.1f ms |", kind,
                  timeline.name, path, worst, 100 * lowest, silence_ms);
    std::string said = line;
    for (const auto& burst : bursts) {
        char text[48];
        std::snprintf(text, sizeof text, " %+.1f/%.0f%%", burst.offset_ms, 100 * burst.level / level_reference);
        said += text;
    }
    return said;
}

}  // namespace quorvelle::fixture
