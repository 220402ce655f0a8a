#include "render/audio_mix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "common/failure.h"
#include "process/process.h"
#include "media_fixture.h"

using namespace quorvelle;
using quorvelle::fixture::TestFolder;
namespace fs = std::filesystem;

namespace {

model::AudioClip audio_of(const std::string& source, double start, double in, double out, double volume = 1) {
    model::AudioClip clip;
    clip.id = model::id();
    clip.source_id = source;
    clip.start = start;
    clip.in = in;
    clip.out = out;
    clip.volume = volume;
    return clip;
}

double duration_of(const fs::path& file) {
    auto probed = fixture::probe(file);
    if (!probed.is_object()) return -1;
    return std::stod(probed["format"]["duration"].get<std::string>());
}

}  // namespace

TEST(AudioMix, WritesTheWholeTimelineWithSilenceAndOverlapsMixed) {
    TestFolder folder;
    auto tone = fixture::solid_video(folder.path(), "tone.mp4", "black", 64, 64, 1, 440);
    model::Project project = fixture::one_clip_project(tone, 64, 64, 1, true);
    // Nothing sounds from 1.0 to 1.25; the second copy overlaps the first at double
    // speed; a muted clip of a missing source is never decoded.
    project.audio_clips.push_back(audio_of(project.sources[0].id, 0.5, 0, 1, 1));
    project.audio_clips.back().speed = 2;
    project.audio_clips.push_back(audio_of("missing", 0, 0, 1.25, 0));
    std::atomic<bool> cancel{false};
    const fs::path out = folder.path() / "audio.m4a";
    auto mixed = render::video::render_audio(project, out, cancel);
    ASSERT_TRUE(mixed) << mixed.error();
    EXPECT_NEAR(duration_of(out), 1.25, 0.05);
}

// 250 clips of one source, each its next 20 ms followed by 20 ms of silence: more clips
// than one decoder takes, so two decoders each cut many parts from one reading, and every
// part must sound in its own slot (not drifting across the joins) and nowhere else.
TEST(AudioMix, ManyClipsOfOneSourceEachSoundInTheirOwnSlot) {
    TestFolder folder;
    constexpr int count = 250;
    constexpr double slot = 0.04, piece = 0.02;
    auto tone = fixture::solid_video(folder.path(), "tone.mp4", "black", 64, 64, count * slot, 440);
    model::Project project = model::Project::make_default();
    project.sources.push_back(fixture::video_source(model::id(), tone, 64, 64, count * slot, true));
    for (int k = 0; k < count; ++k) {
        project.audio_clips.push_back(audio_of(project.sources[0].id, k * slot, k * slot, k * slot + piece));
    }
    std::atomic<bool> cancel{false};
    const fs::path out = folder.path() / "audio.m4a";
    auto mixed = render::video::render_audio(project, out, cancel);
    ASSERT_TRUE(mixed) << mixed.error();
    const std::vector<float> samples = fixture::sound_samples(out);
    // Root mean square over the middle half of a stretch of output seconds.
    auto loudness = [&](double from, double to) {
        const double quarter = (to - from) / 4;
        const auto first = std::size_t(std::lround((from + quarter) * 48000));
        const auto last = std::min(samples.size(), std::size_t(std::lround((to - quarter) * 48000)));
        double sum = 0;
        for (std::size_t i = first; i < last; ++i) sum += double(samples[i]) * samples[i];
        return last > first ? std::sqrt(sum / double(last - first)) : 0.0;
    };
    for (int k = 0; k < count; ++k) {
        // The tone's root mean square is about 0.09.
        EXPECT_GT(loudness(k * slot, k * slot + piece), 0.05) << "clip " << k;
        EXPECT_LT(loudness(k * slot + piece, (k + 1) * slot), 0.02) << "after clip " << k;
    }
}

TEST(AudioMix, FailsOnAMissingSourceOrACancel) {
    TestFolder folder;
    model::Project project = model::Project::make_default();
    project.audio_clips.push_back(audio_of("gone", 0, 0, 1));
    std::atomic<bool> cancel{false};
    EXPECT_EQ(render::video::render_audio(project, folder.path() / "a.m4a", cancel).error(), "Source gone does not exist");

    project.audio_clips.clear();
    project.audio_clips.push_back(audio_of("gone", 0, 0, 1, 0));
    cancel = true;
    EXPECT_EQ(render::video::render_audio(project, folder.path() / "b.m4a", cancel).error(), export_cancelled_sentence);
}

// A job's cancel raised between its own look at the flag and the start of a child: the
// thread's cancel scope refuses the child, and that refusal reads as the cancel, never as
// an empty sentence (which once reached a cancelled export's job as its error).
TEST(AudioMix, AChildRefusedByARaisedCancelScopeSaysExportCancelled) {
    TestFolder folder;
    auto tone = fixture::solid_video(folder.path(), "tone.mp4", "black", 64, 64, 1, 440);
    model::Project project = fixture::one_clip_project(tone, 64, 64, 1, true);
    const std::atomic<bool> raised{true};
    const std::atomic<bool> own_flag{false};
    process::CancelScope scope(raised);
    auto mixed = render::video::render_audio(project, folder.path() / "audio.m4a", own_flag);
    ASSERT_FALSE(mixed);
    EXPECT_EQ(mixed.error(), export_cancelled_sentence);
}
