// The preview's mix of sped-up and slowed-down clips against their pictures, on the
// timelines the export is held to: a source whose steady tone carries a short burst every
// half second; each burst within 5 ms of where its clip's picture shows it and within
// 3 dB of its level at 1x, no clip falling silent inside. Mixed whole, and a quarter
// second at a time as the player mixes it, where every piece joins its clips part-way.
// Every kind of source users import, each with its codecs' own priming and padding.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <optional>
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

constexpr int rate = 48000;

struct Heard {
    std::vector<fixture::BurstHeard> bursts;
    double silence_ms;
};

// The timeline's clips, each with its sound, composed for the preview; `end` is where the
// last clip ends.
std::optional<Composition> composed(const std::filesystem::path& movie, const fixture::RetimedTimeline& timeline,
                                    double& end) {
    Json clips = Json::array(), sounds = Json::array();
    end = 0;
    for (const fixture::PlacedClip& clip : fixture::placed(timeline)) {
        clips.push_back({{"sourceId", "s"}, {"in", clip.in}, {"out", clip.out}, {"speed", clip.speed}});
        sounds.push_back({{"sourceId", "s"},
                          {"start", clip.start},
                          {"in", clip.in},
                          {"out", clip.out},
                          {"speed", clip.speed},
                          {"volume", 1}});
        end = clip.start + (clip.out - clip.in) / clip.speed;
    }
    const Json project = {
        {"sources", {{{"id", "s"}, {"path", movie.string()}, {"fps", 30}, {"width", 64}, {"height", 36}}}},
        {"clips", clips},
        {"audioClips", sounds}};
    auto read = read_document(project.dump());
    EXPECT_TRUE(read) << read.error();
    if (!read) return std::nullopt;
    LibavCatalog catalog;
    auto composition = compose(*read, catalog);
    EXPECT_TRUE(composition) << composition.error();
    if (!composition) return std::nullopt;
    return std::move(*composition);
}

// The preview's mix of the timeline's clips, mono, whole or in pieces of `piece` seconds,
// and its bursts as heard.
std::optional<Heard> hear(const fixture::ToneBurstMovie& movie, const fixture::RetimedTimeline& timeline,
                          double piece = 0) {
    double end = 0;
    auto composition = composed(movie.file, timeline, end);
    if (!composition) return std::nullopt;
    std::vector<float> stereo;
    SoundMixer mixer(*composition, rate);
    for (double from = 0; from < end - 1e-9;) {
        const double to = piece > 0 ? std::min(from + piece, end) : end;
        auto mixed = mixer.mix(from, to);
        EXPECT_TRUE(mixed) << mixed.error();
        if (!mixed) return std::nullopt;
        // As the player takes each piece: its length in samples from its own times.
        mixed->resize(static_cast<std::size_t>(std::llround((to - from) * rate)) * 2, 0.0f);
        stereo.insert(stereo.end(), mixed->begin(), mixed->end());
        from = to;
    }
    std::vector<float> mono(stereo.size() / 2);
    for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = 0.5f * (stereo[i * 2] + stereo[i * 2 + 1]);
    const std::vector<fixture::PlacedClip> placed = fixture::placed(timeline);
    return Heard{fixture::bursts_heard(mono, placed, movie.bursts_shift), fixture::longest_silence_ms(mono, placed)};
}

class PreviewRetimedSound : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PreviewRetimedSound, EveryBurstSoundsAtItsPictureAndNoClipFallsSilent) {
    const fixture::ToneBurstKind& kind = fixture::tone_burst_kinds()[GetParam()];
    quorvelle::test_support::TestFolder folder("quorvelle-preview-retimed");
    const auto movie = fixture::tone_burst_movie(folder.path(), kind);
    // A burst's level at the source's own speed, as the preview mixes it.
    const auto own_speed = hear(movie, {"1x", {{0.2, 5.8, 1}}});
    ASSERT_TRUE(own_speed && !own_speed->bursts.empty());
    const double level_at_1x = own_speed->bursts.front().level;
    struct Mixing {
        const char* name;
        double piece;
    };
    for (const Mixing mixing : {Mixing{"preview", 0}, Mixing{"preview, pieces", 0.25}}) {
        for (const fixture::RetimedTimeline& timeline : fixture::retimed_timelines()) {
            SCOPED_TRACE(std::string(kind.name) + ", " + timeline.name + ", " + mixing.name);
            const auto heard_mix = hear(movie, timeline, mixing.piece);
            ASSERT_TRUE(heard_mix);
            const auto& heard = heard_mix->bursts;
            const double silence = heard_mix->silence_ms;
            std::printf("%s\n",
                        fixture::retimed_figures(kind.name, timeline, mixing.name, silence, heard, level_at_1x).c_str());
            ASSERT_FALSE(heard.empty());
            // At 4x the last burst ends 9 ms of output before the clip's out: heard whole
            // (30 ms) about its picture, its last 6 ms fall past the out, so that what is
            // heard of it is centred some 3 ms early, in the export alike.
            for (const auto& burst : heard) {
                EXPECT_NEAR(burst.offset_ms, 0, fixture::allowed_offset_ms(kind, burst.speed))
                    << "burst at source " << burst.source_seconds;
                EXPECT_GT(burst.level / level_at_1x, 0.71) << "burst at source " << burst.source_seconds;  // 3 dB
            }
            EXPECT_LE(silence, 3);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PreviewRetimedSound,
                         ::testing::Range<std::size_t>(0, fixture::tone_burst_kinds().size()),
                         [](const auto& info) {
                             std::string name;
                             for (const char* at = fixture::tone_burst_kinds()[info.param].name; *at; ++at)
                                 name += std::isalnum(static_cast<unsigned char>(*at)) ? *at : '_';
                             return name;
                         });

// The player asks for the mix 0.3 s and then a quarter second at a time: the pieces joined
// are the mix of the whole, sample for sample, so that no seam is heard where one piece
// ends (a stretch started afresh at each piece takes another turn in its search and jumps
// there, a click four times a second below 2x).
TEST(PreviewRetimedSound, PiecesAskedOneAfterAnotherJoinIntoTheWholeMix) {
    quorvelle::test_support::TestFolder folder("quorvelle-preview-pieces");
    const auto movie = fixture::tone_burst_movie(folder.path());
    for (const fixture::RetimedTimeline& timeline : fixture::retimed_timelines()) {
        SCOPED_TRACE(timeline.name);
        double end = 0;
        auto composition = composed(movie.file, timeline, end);
        ASSERT_TRUE(composition);
        auto whole = mix_sound(*composition, 0, end, rate);
        ASSERT_TRUE(whole) << whole.error();
        SoundMixer mixer(*composition, rate);
        std::vector<float> pieces;
        for (double from = 0; from < end - 1e-9;) {
            const double to = std::min(from + (from == 0 ? 0.3 : 0.25), end);
            auto piece = mixer.mix(from, to);
            ASSERT_TRUE(piece) << piece.error();
            pieces.insert(pieces.end(), piece->begin(), piece->end());
            from = to;
        }
        ASSERT_EQ(pieces.size(), whole->size());
        double most = 0;
        std::size_t at = 0;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (const double apart = std::abs(pieces[i] - (*whole)[i]); apart > most) most = apart, at = i;
        }
        EXPECT_LE(most, 1e-3) << "pieces part from the whole by " << most << " at " << double(at / 2) / rate << " s";
    }
}

}  // namespace
}  // namespace quorvelle::playback
