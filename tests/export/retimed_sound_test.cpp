// The sound of sped-up and slowed-down clips against their pictures, on both render paths.
// The source's steady tone carries a short burst every half second: each burst must sound
// within 5 ms of where its clip's picture shows it, and no clip may fall silent inside
// (a stretch that is not fed past the clip's out keeps the clip's last sound back; a clip
// continuing the one before in the source must still be fed its own part), and at 3x and
// 4x a burst must keep its level within 3 dB.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "frame/geometry.h"
#include "media_fixture.h"
#include "render_paths.h"
#include "tone_bursts.h"

using namespace quorvelle;
namespace fs = std::filesystem;

namespace {

constexpr double allowed_offset_ms = 5, allowed_silence_ms = 3;

class RetimedSound : public fixture::BothRenderPaths {};

}  // namespace

TEST_P(RetimedSound, EveryBurstSoundsAtItsPictureAndNoClipFallsSilent) {
    const char* path_name = GetParam() ? "GPU path" : "ffmpeg-only path";
    const fs::path movie = fixture::tone_burst_movie(folder.path());
    const auto& timelines = fixture::retimed_timelines();
    for (const fixture::RetimedTimeline& timeline : timelines) {
        SCOPED_TRACE(std::string(timeline.name) + ", " + path_name);
        model::Project project = model::Project::make_default();
        project.sources.push_back(fixture::video_source("source", movie, 64, 36, 6, true));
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
        const fs::path target = folder.path() / (std::string(GetParam() ? "gpu-" : "cpu-") + "retimed-" +
                                                 std::to_string(&timeline - timelines.data()) + ".mp4");
        auto rendered = fixture::render_now(folder, project, "mp4", canvas.width, canvas.height, target);
        ASSERT_TRUE(rendered) << rendered.error();
        const std::vector<float> samples = fixture::sound_samples(target);
        const auto heard = fixture::bursts_heard(samples, placed);
        const double silence = fixture::longest_silence_ms(samples, placed);
        std::printf("%s\n", fixture::retimed_figures(timeline, path_name, silence, heard).c_str());
        ASSERT_FALSE(heard.empty());
        for (const auto& burst : heard) {
            EXPECT_NEAR(burst.offset_ms, 0, allowed_offset_ms) << "burst at source " << burst.source_seconds;
            EXPECT_GT(burst.level, 0.71) << "burst at source " << burst.source_seconds;  // within 3 dB
        }
        EXPECT_LE(silence, allowed_silence_ms);
    }
}

INSTANTIATE_TEST_SUITE_P(BothPaths, RetimedSound, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Gpu" : "FfmpegOnly"); });
