// Sound lands where the source's own timeline puts it, from every codec and container
// users bring, at every clip start and across cuts, on both render paths. Each source
// sounds short 3 kHz bursts at known instants; a project plays it from its start, cuts
// from one burst into another, and goes back to a clip that starts inside a burst, so the
// export must sound from each clip's first sample and through every join without a gap.
// The bursts are found again in the export's samples and held to where the edit puts
// them, within a millisecond (a seek into Matroska's millisecond timestamps lands up to
// that far from where reading from the start puts the sound).
//
// "Where the source puts them" is the file's own sound timeline as ffmpeg decodes the
// whole file from its start, its first sample at its timestamp: a container that shifts
// its picture against its sound (Matroska moves the picture by an Opus or AAC priming
// that it does not take off the sound) keeps that shift, as any player shows it, and the
// table prints it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "frame/geometry.h"
#include "media_fixture.h"
#include "model/linked_audio.h"
#include "process/process.h"
#include "render_paths.h"

using namespace quorvelle;
namespace fs = std::filesystem;

namespace {

constexpr int rate = 48000;
constexpr double source_seconds = 3.2;
// A burst sounds from 0.05 to 0.15 s of every quarter second of the made sound.
constexpr double burst_period = 0.25, burst_from = 0.05, burst_to = 0.15;
// The edit: the source's [0, 0.62), then (cut from 0.62 to 2.12) its [2.12, 2.60), then
// back to its [0.37, 0.93), which its own decoder reads from a seek. Every bound but the
// last falls inside a burst.
struct Piece {
    double start, in, out;
};
constexpr Piece pieces[] = {{0, 0, 0.62}, {0.62, 2.12, 2.60}, {1.10, 0.37, 0.93}};
constexpr double edit_seconds = 1.66;
constexpr double allowed_ms = 1.0;

bool burst_at(double made_seconds) {
    if (made_seconds < 0 || made_seconds >= source_seconds) return false;
    const double phase = std::fmod(made_seconds, burst_period);
    return phase >= burst_from && phase < burst_to;
}

// One kind of source: its file name, the encoders of its picture (none for a sound file)
// and of its sound, and how late its sound starts.
struct SoundCase {
    const char* name;
    const char* file;
    std::vector<std::string> picture;
    std::vector<std::string> sound;
    double sound_from = 0;
};

const std::vector<std::string> h264{"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
const std::vector<std::string> vp8{"-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8"};

const SoundCase cases[] = {
    {"Opus in MKV", "opus.mkv", h264, {"-c:a", "libopus", "-b:a", "128k"}},
    {"Opus in WebM", "opus.webm", vp8, {"-c:a", "libopus", "-b:a", "128k"}},
    {"Opus in MP4", "opus.mp4", h264, {"-c:a", "libopus", "-b:a", "128k"}},
    {"Vorbis in MKV", "vorbis.mkv", h264, {"-c:a", "libvorbis", "-q:a", "6"}},
    {"Vorbis in WebM", "vorbis.webm", vp8, {"-c:a", "libvorbis", "-q:a", "6"}},
    {"MP3 in MKV", "mp3.mkv", h264, {"-c:a", "libmp3lame", "-b:a", "192k"}},
    {"MP3 in MP4", "mp3.mp4", h264, {"-c:a", "libmp3lame", "-b:a", "192k"}},
    {"MP3 file (44.1 kHz)", "sound.mp3", {}, {"-c:a", "libmp3lame", "-b:a", "192k", "-ar", "44100"}},
    {"AAC in MKV", "aac.mkv", h264, {"-c:a", "aac", "-b:a", "192k"}},
    {"AAC in MP4", "aac.mp4", h264, {"-c:a", "aac", "-b:a", "192k"}},
    {"PCM in WAV", "sound.wav", {}, {"-c:a", "pcm_s16le"}},
    // Two burst periods of no sound at all: the first clip must stay silent for them.
    {"AAC in MP4 from 0.5 s", "late.mp4", h264, {"-c:a", "aac", "-b:a", "192k"}, 0.5},
};

fs::path make_source(const fs::path& folder, const SoundCase& c) {
    const std::string length = std::to_string(source_seconds);
    std::vector<std::string> args;
    if (!c.picture.empty()) {
        args.insert(args.end(), {"-f", "lavfi", "-i", "color=c=black:s=64x36:r=30:d=" + length});
    }
    // The burst starts at a zero crossing and stops half a sample before its end, so the
    // made sound is silent exactly outside the bursts.
    if (c.sound_from > 0) args.insert(args.end(), {"-itsoffset", std::to_string(c.sound_from)});
    args.insert(args.end(), {"-f", "lavfi", "-i",
                             "aevalsrc=exprs='if(between(mod(t\\,0.25)\\,0.05\\,0.15-1/96000)\\,"
                             "0.5*sin(2*PI*3000*(t-0.05))\\,0)':s=48000:d=" + length});
    args.insert(args.end(), c.picture.begin(), c.picture.end());
    args.insert(args.end(), c.sound.begin(), c.sound.end());
    args.push_back((folder / c.file).string());
    fixture::ffmpeg(args);
    return folder / c.file;
}

// Stretches of sound [first, last + 1) in samples: samples louder than a third of a
// burst, joined across the quiet samples of the tone's own swings.
struct Run {
    long first, end;
};
std::vector<Run> runs_of(const std::vector<float>& samples) {
    std::vector<Run> runs;
    for (long i = 0; i < long(samples.size()); ++i) {
        if (std::abs(samples[i]) <= 0.15f) continue;
        if (!runs.empty() && i - runs.back().end <= 16) {
            runs.back().end = i + 1;
        } else {
            runs.push_back({i, i + 1});
        }
    }
    return runs;
}

std::vector<Run> runs_of(const std::vector<bool>& on) {
    std::vector<Run> runs;
    for (long i = 0; i < long(on.size()); ++i) {
        if (!on[i]) continue;
        if (!runs.empty() && runs.back().end == i) {
            runs.back().end = i + 1;
        } else {
            runs.push_back({i, i + 1});
        }
    }
    return runs;
}

// Where the file's own timeline puts its first burst, less where it was made: the
// seconds by which the container moved the sound.
double sound_shift(const fs::path& file) {
    const auto runs = runs_of(fixture::sound_samples(file));
    return runs.empty() ? 1e9 : double(runs.front().first) / rate - burst_from;
}

double picture_shift(const fs::path& file) {
    const auto probed = fixture::probe(file);
    const auto* picture = fixture::stream_of(probed, "video");
    if (!picture || !picture->contains("start_time")) return 0;
    return std::stod((*picture)["start_time"].get<std::string>()) -
           std::stod(probed["format"]["start_time"].get<std::string>());
}

// Whether each sample of the export should sound, from the edit and the sound's shift.
std::vector<bool> expected_sound(double shift, long count) {
    std::vector<bool> on(static_cast<std::size_t>(count));
    for (long k = 0; k < count; ++k) {
        const double t = (double(k) + 0.5) / rate;
        for (const Piece& piece : pieces) {
            if (t >= piece.start && t < piece.start + (piece.out - piece.in)) {
                on[k] = burst_at(piece.in + t - piece.start - shift);
            }
        }
    }
    return on;
}

struct Measured {
    double onset_ms = 0;    // the largest distance of a stretch's start from where it is due
    double end_ms = 0;      // the same for its end
    double silence_ms = 0;  // the longest quiet inside a stretch that should sound throughout
    std::size_t due = 0, found = 0;
};

Measured measure(const std::vector<float>& exported, double shift) {
    const auto due = runs_of(expected_sound(shift, std::lround(edit_seconds * rate)));
    const auto found = runs_of(exported);
    Measured m{.due = due.size(), .found = found.size()};
    std::vector<bool> sounding(exported.size());
    for (const Run& run : found) {
        for (long i = run.first; i < run.end; ++i) sounding[i] = true;
    }
    const long margin = std::lround(allowed_ms / 1000 * rate);
    for (const Run& run : due) {
        long quiet = 0;
        for (long i = run.first + margin; i < run.end - margin; ++i) {
            quiet = i < long(sounding.size()) && sounding[i] ? 0 : quiet + 1;
            m.silence_ms = std::max(m.silence_ms, 1000.0 * quiet / rate);
        }
        // The found stretch nearest to this one.
        const Run* nearest = nullptr;
        for (const Run& candidate : found) {
            if (!nearest || std::abs(candidate.first - run.first) < std::abs(nearest->first - run.first)) {
                nearest = &candidate;
            }
        }
        if (!nearest) continue;
        const double onset = 1000.0 * double(nearest->first - run.first) / rate;
        const double end = 1000.0 * double(nearest->end - run.end) / rate;
        if (std::abs(onset) > std::abs(m.onset_ms)) m.onset_ms = onset;
        if (std::abs(end) > std::abs(m.end_ms)) m.end_ms = end;
    }
    return m;
}

model::Project project_of(const fs::path& folder, const fs::path& file, bool with_picture) {
    model::Project project = model::Project::make_default();
    model::Source source = fixture::video_source(model::id(), file, 64, 36, source_seconds, true);
    if (with_picture) {
        project.sources.push_back(source);
        for (const Piece& piece : pieces) {
            model::Clip clip;
            clip.id = model::id();
            clip.source_id = source.id;
            clip.name = "clip";
            clip.in = piece.in;
            clip.out = piece.out;
            clip.webcam.visible = false;
            project.clips.push_back(clip);
        }
        model::sync_linked(project);
        return project;
    }
    // A sound file plays beside a picture of the edit's length.
    const fs::path picture = fixture::solid_video(folder, "picture.mp4", "black", 64, 36, edit_seconds, 0);
    project = fixture::one_clip_project(picture, 64, 36, edit_seconds, false);
    source.kind = model::MediaKind::audio;
    source.width = source.height = 0;
    source.fps = 0;
    project.sources.push_back(source);
    for (const Piece& piece : pieces) {
        model::AudioClip clip;
        clip.id = model::id();
        clip.source_id = source.id;
        clip.name = "sound";
        clip.start = piece.start;
        clip.in = piece.in;
        clip.out = piece.out;
        project.audio_clips.push_back(clip);
    }
    return project;
}

class AudioSync : public fixture::BothRenderPaths {};

}  // namespace

TEST_P(AudioSync, EveryCodecSoundsAtItsTimeFromAClipStartAndThroughACut) {
    const char* path_name = GetParam() ? "GPU path" : "ffmpeg-only path";
    std::printf("[ sound   ] %-21s %-17s %9s %9s %8s %8s %11s\n", "source", "path", "picture", "sound", "onset",
                "end", "join quiet");
    for (const SoundCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + path_name);
        const fs::path file = make_source(folder.path(), c);
        const double shift = sound_shift(file);
        ASSERT_LT(std::abs(shift - c.sound_from), 0.1) << "the made source's bursts were not found";
        model::Project project = project_of(folder.path(), file, !c.picture.empty());
        const frame::Size canvas = frame::output_size(project.style, 72, project.sources[0], frame::Sizing::exact);
        const fs::path target = folder.path() / (std::string(GetParam() ? "gpu-" : "cpu-") + c.file + ".mp4");
        auto rendered = fixture::render_now(folder, project, "mp4", canvas.width, canvas.height, target);
        ASSERT_TRUE(rendered) << rendered.error();
        const Measured m = measure(fixture::sound_samples(target), shift);
        std::printf("[ sound   ] %-21s %-17s %6.2f ms %6.2f ms %5.2f ms %5.2f ms %8.2f ms\n", c.name, path_name,
                    1000 * picture_shift(file), 1000 * shift, m.onset_ms, m.end_ms, m.silence_ms);
        EXPECT_EQ(m.found, m.due) << "stretches of sound";
        EXPECT_LE(std::abs(m.onset_ms), allowed_ms) << "a burst starts away from its time";
        EXPECT_LE(std::abs(m.end_ms), allowed_ms) << "a burst ends away from its time";
        EXPECT_EQ(m.silence_ms, 0) << "a burst falls quiet where it should sound";
        fs::remove(file);
        fs::remove(target);
    }
}

INSTANTIATE_TEST_SUITE_P(BothPaths, AudioSync, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Gpu" : "FfmpegOnly"); });
