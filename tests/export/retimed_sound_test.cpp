// The sound of sped-up and slowed-down clips against their pictures, on both render paths.
// The source's steady tone carries a short burst every half second: each burst must sound
// within 5 ms of where its clip's picture shows it, and no clip may fall silent inside
// (a stretch that is not fed past the clip's out keeps the clip's last sound back; a clip
// continuing the one before in the source must still be fed its own part), and at 3x and
// 4x a burst must keep its level within 3 dB. Every kind of source users import, each
// with its codecs' own priming and padding and its container's start, on each path.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <tuple>
#include <string>
#include <vector>

#include "frame/geometry.h"
#include "media_fixture.h"
#include "render_paths.h"
#include "tone_bursts.h"

using namespace quorvelle;
namespace fs = std::filesystem;

namespace {

constexpr double allowed_silence_ms = 3;

// Where a decoder's seek lands decides how far a container that stamps its first sound
// frame by the seek rather than by where that frame starts would put the sound off: four
// clips each going back in the source, so each has a decoder of its own, sought 6 ms apart
// across the length of an MP3 or AAC frame.
const fixture::RetimedTimeline seek_points{
    "1x sought at four points across a frame", {{1.000, 1.4, 1}, {1.006, 1.4, 1}, {1.012, 1.4, 1}, {1.018, 1.4, 1}}};

// (the kind of source, whether on the GPU path)
class RetimedSound : public ::testing::TestWithParam<std::tuple<std::size_t, bool>> {
protected:
    void SetUp() override { fixture::use_render_path(std::get<1>(GetParam())); }
    void TearDown() override { fixture::reset_render_path(); }
    fixture::TestFolder folder;
};

}  // namespace

TEST_P(RetimedSound, EveryBurstSoundsAtItsPictureAndNoClipFallsSilent) {
    const auto [kind_index, gpu] = GetParam();
    const fixture::ToneBurstKind& kind = fixture::tone_burst_kinds()[kind_index];
    const char* path_name = gpu ? "GPU path" : "ffmpeg-only path";
    const fixture::ToneBurstMovie movie = fixture::tone_burst_movie(folder.path(), kind);
    std::printf("[ retimed ] %s: the file's stamps put its sound %+.1f ms off its picture\n", kind.name,
                movie.sound_against_picture_ms);
    std::vector<fixture::RetimedTimeline> timelines = fixture::retimed_timelines();
    timelines.push_back(seek_points);
    for (const fixture::RetimedTimeline& timeline : timelines) {
        if (kind_index > 0 && !timeline.every_kind) continue;
        SCOPED_TRACE(std::string(kind.name) + ", " + timeline.name + ", " + path_name);
        model::Project project = model::Project::make_default();
        project.sources.push_back(fixture::video_source("source", movie.file, 64, 36, 6, true));
        const std::vector<fixture::PlacedClip> placed = fixture::placed(timeline);
        for (const auto& [in, out, speed] : timeline.clips) {
            model::Clip clip;
            clip.id = model::id();
            clip.source_id = "source";
            clip.name = "clip";
            clip.in = in;
            clip.out = out;
            clip.speed = speed;
            clip.webcam.visible = false;
            project.clips.push_back(clip);
        }
        const frame::Size canvas = frame::output_size(project.style, 36, project.sources[0], frame::Sizing::exact);
        const fs::path target = folder.path() / (std::string(gpu ? "gpu-" : "cpu-") + "retimed-" +
                                                 std::to_string(&timeline - timelines.data()) + ".mp4");
        auto rendered = fixture::render_now(folder, project, "mp4", canvas.width, canvas.height, target);
        ASSERT_TRUE(rendered) << rendered.error();
        const std::vector<float> samples = fixture::sound_samples(target);
        const auto heard = fixture::bursts_heard(samples, placed, movie.bursts_shift);
        const double silence = fixture::longest_silence_ms(samples, placed);
        std::printf("%s\n", fixture::retimed_figures(kind.name, timeline, path_name, silence, heard).c_str());
        ASSERT_FALSE(heard.empty());
        for (const auto& burst : heard) {
            EXPECT_NEAR(burst.offset_ms, 0, fixture::allowed_offset_ms(kind, burst.speed))
                << "burst at source " << burst.source_seconds;
            EXPECT_GT(burst.level, 0.71) << "burst at source " << burst.source_seconds;  // within 3 dB
        }
        EXPECT_LE(silence, allowed_silence_ms);
    }
}

INSTANTIATE_TEST_SUITE_P(KindsAndPaths, RetimedSound,
                         ::testing::Combine(::testing::Range<std::size_t>(0, fixture::tone_burst_kinds().size()),
                                            ::testing::Values(false, true)),
                         [](const auto& info) {
                             std::string name;
                             for (const char* at = fixture::tone_burst_kinds()[std::get<0>(info.param)].name; *at; ++at)
                                 name += std::isalnum(static_cast<unsigned char>(*at)) ? *at : '_';
                             return name + (std::get<1>(info.param) ? "_Gpu" : "_FfmpegOnly");
                         });
