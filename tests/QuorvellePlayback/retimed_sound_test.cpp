// The preview's mix of sped-up and slowed-down clips against their pictures, on the
// timelines the export is held to: a source whose steady tone carries a short burst every
// half second; each burst within 5 ms of where its clip's picture shows it, no clip
// falling silent inside.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "composition.h"
#include "document.h"
#include "media.h"
#include "renderer.h"
#include "support/test_folder.h"
#include "tone_bursts.h"

namespace quorvelle::playback {
namespace {

using Json = nlohmann::json;

struct Timeline {
    const char* name;
    std::vector<std::array<double, 3>> clips;  // source in, out, speed, in timeline order
};

const Timeline timelines[] = {
    {"0.5x, 0.25x, 1x and 2x one after another", {{1, 2, 0.5}, {1, 2, 0.25}, {1, 3, 1}, {1, 3, 2}}},
    {"0.1x to its out", {{2.5, 3.3, 0.1}}},
    {"0.5x continuing a 2x clip in the source", {{4.6, 5.2, 2}, {5.2, 5.35, 0.5}}},
    {"a clip of 0.15 s of source, 0.5x", {{5.2, 5.35, 0.5}}},
};

TEST(PreviewRetimedSound, EveryBurstSoundsAtItsPictureAndNoClipFallsSilent) {
    quorvelle::test_support::TestFolder folder("quorvelle-preview-retimed");
    const auto movie = fixture::tone_burst_movie(folder.path());
    for (const Timeline& timeline : timelines) {
        SCOPED_TRACE(timeline.name);
        Json clips = Json::array(), sounds = Json::array();
        std::vector<fixture::PlacedClip> placed;
        double at = 0;
        for (const auto& [in, out, speed] : timeline.clips) {
            clips.push_back({{"sourceId", "s"}, {"in", in}, {"out", out}, {"speed", speed}});
            sounds.push_back(
                {{"sourceId", "s"}, {"start", at}, {"in", in}, {"out", out}, {"speed", speed}, {"volume", 1}});
            placed.push_back({at, in, out, speed});
            at += (out - in) / speed;
        }
        const Json project = {
            {"sources", {{{"id", "s"}, {"path", movie.string()}, {"fps", 30}, {"width", 64}, {"height", 36}}}},
            {"clips", clips},
            {"audioClips", sounds}};
        auto read = read_document(project.dump());
        ASSERT_TRUE(read) << read.error();
        LibavCatalog catalog;
        auto composition = compose(*read, catalog);
        ASSERT_TRUE(composition) << composition.error();
        auto mixed = mix_sound(*composition, 0, at);
        ASSERT_TRUE(mixed) << mixed.error();
        std::vector<float> mono(mixed->size() / 2);
        for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = 0.5f * ((*mixed)[i * 2] + (*mixed)[i * 2 + 1]);
        const auto heard = fixture::bursts_heard(mono, placed);
        const double silence = fixture::longest_silence_ms(mono, placed);
        std::string said;
        for (const auto& burst : heard) {
            char text[48];
            std::snprintf(text, sizeof text, " %+.1f/%.0f%%", burst.offset_ms, 100 * burst.level);
            said += text;
        }
        std::printf("[ retimed ] %-48s preview           silence %5.1f ms, bursts (ms, level):%s\n", timeline.name,
                    silence, said.c_str());
        ASSERT_FALSE(heard.empty());
        for (const auto& burst : heard) EXPECT_NEAR(burst.offset_ms, 0, 5) << "burst at source " << burst.source_seconds;
        EXPECT_LE(silence, 3);
    }
}

}  // namespace
}  // namespace quorvelle::playback
