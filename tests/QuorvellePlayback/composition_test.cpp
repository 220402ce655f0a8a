// Composition building against a stand-in catalog, for the track facts real files cannot
// easily have (a track that starts late, an empty one). The canvas tables run through
// the offline tool on real files (tool_test.cpp).

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "composition.h"
#include "document.h"

namespace quorvelle::playback {
namespace {

using Json = nlohmann::json;

// Answers track lookups from two tables keyed by path, one for video and one for audio. A path
// without an entry gives a successful but empty result, not an error, so a test can tell a missing
// track from a failed lookup. Each request is logged in `asked` before the table is searched,
// whether or not it finds anything.
class FakeCatalog : public MediaCatalog {
public:
    std::map<std::string, TrackInfo> video, audio;
    std::vector<std::string> asked;

    Result<std::optional<TrackInfo>> first_track(const std::string& path, MediaType type, std::stop_token) override {
        asked.push_back(path);
        auto& table = type == MediaType::video ? video : audio;
        auto it = table.find(path);
        if (it == table.end()) return std::optional<TrackInfo>();
        return std::optional<TrackInfo>(it->second);
    }
};

TrackInfo track(double start, double end, double fps = 30) {
    TrackInfo t;
    t.start = start;
    t.end = end;
    t.frame_rate = fps;
    t.width = 1920;
    t.height = 1080;
    return t;
}

// The path is the id behind a slash, which is why the tests key the catalog with "/s" for the
// source "s".
Json source(const std::string& id, double height = 1080) {
    return {{"id", id}, {"path", "/" + id}, {"fps", 30}, {"width", 1920}, {"height", height}};
}

Json clip(const std::string& id, double in, double out, double speed = 1) {
    return {{"sourceId", id}, {"in", in}, {"out", out}, {"speed", speed}};
}

// Goes through the serialized text and read_document, so the project takes the same route as a
// real document. A parse failure comes back as the build's own error, and the tests print it when
// they expected success.
Result<Composition> build(const Json& project, FakeCatalog& catalog) {
    auto document = read_document(project.dump());
    if (!document) return fail(document.error());
    return compose(*document, catalog);
}

TEST(Composition, HoldsTheFirstFrameWhileTheClipStartsBeforeTheTrack) {
    FakeCatalog catalog;
    catalog.video["/s"] = track(1.0, 10.0);  // first picture at 1 s
    Json p{{"sources", {source("s")}}, {"clips", {clip("s", 0.5, 4.5, 2)}}, {"audioClips", Json::array()}};
    auto c = build(p, catalog);
    ASSERT_TRUE(c) << c.error();
    // The clip covers source seconds 0.5 to 4.5 at speed 2, so it lasts 2 s on the timeline, of
    // which the part before the track takes (1.0 - 0.5) / 2 = 0.25 s.
    const auto& segments = c->video_tracks[0].segments;
    ASSERT_EQ(segments.size(), 2u);
    // 0.5 s before the track at speed 2: the first frame (1/30 s of it) held for 0.25 s.
    EXPECT_EQ(segments[0].at, 0);
    EXPECT_EQ(segments[0].duration, ticks(0.25));
    EXPECT_EQ(segments[0].source_start, ticks(1.0));
    // One frame at 30 fps is 2000 ticks, which puts a second at 60000 ticks.
    EXPECT_EQ(segments[0].source_duration, 2000);
    // Then the clip from the track's start at double speed, ending with the clip.
    EXPECT_EQ(segments[1].at, ticks(0.25));
    EXPECT_EQ(segments[1].source_start, ticks(1.0));
    // Source seconds 1.0 to 4.5 remain. At double speed they fill 1.75 s, which after the 0.25 s
    // hold ends at 2.0 s.
    EXPECT_EQ(segments[1].source_duration, ticks(3.5));
    EXPECT_EQ(segments[1].at + segments[1].duration, ticks(2.0));
    EXPECT_DOUBLE_EQ(c->duration, 2.0);
}

TEST(Composition, StretchesTheLastClipToTheEndOfTheSound) {
    FakeCatalog catalog;
    catalog.video["/s"] = track(0, 100);
    catalog.audio["/s"] = track(0, 100);
    struct Case {
        double audio_end;
        double last_duration;
        double held;
    };
    // The two clips last 10 s and 4 s, so the picture ends at 14 s. Sound until 20 s needs 6 s of
    // held picture and makes the last instruction 4 + 6 = 10 s long. Sound until 12 s ends before
    // the picture, so nothing is held and the instruction keeps its 4 s.
    for (const Case& c : {Case{20, 10, 6}, Case{12, 4, 0}}) {
        Json sound{{"sourceId", "s"}, {"start", 0}, {"in", 0}, {"out", c.audio_end}, {"speed", 1}, {"volume", 1}};
        Json p{{"sources", {source("s")}},
               {"clips", {clip("s", 0, 10), clip("s", 20, 24)}},
               {"audioClips", {sound}}};
        auto built = build(p, catalog);
        ASSERT_TRUE(built) << built.error();
        const Instruction& last = built->instructions.back();
        EXPECT_EQ(last.at, ticks(10));
        EXPECT_EQ(last.duration, ticks(c.last_duration)) << c.audio_end;
        const auto& segments = built->video_tracks[1].segments;  // clip 1 plays on screen track B
        ASSERT_EQ(segments.size(), c.held > 0 ? 2u : 1u);
        if (c.held > 0) {
            EXPECT_EQ(segments[1].at, ticks(14));
            EXPECT_EQ(segments[1].duration, ticks(c.held));
            // The held picture comes from the end of the 100 s track, not from the clip's out
            // point at 24 s.
            EXPECT_EQ(segments[1].source_start, ticks(100 - 1.0 / 30));  // the track's last frame
        }
        EXPECT_DOUBLE_EQ(built->duration, std::max(14.0, c.audio_end));
    }
}

TEST(Composition, RefusesAnEmptyVideoTrack) {
    FakeCatalog catalog;
    // The track is found but starts and ends at 2 s, so the refusal comes from its zero length and
    // not from a failed lookup.
    catalog.video["/s"] = track(2, 2);
    Json p{{"sources", {source("s")}}, {"clips", {clip("s", 0, 1)}}, {"audioClips", Json::array()}};
    auto c = build(p, catalog);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "The source video track is empty.");
}

TEST(Composition, AWebcamMissingFromTheDocumentHasNoPlayableTrack) {
    FakeCatalog catalog;
    catalog.video["/s"] = track(0, 10);
    Json screen = source("s");
    // The recording names a webcam source id that the document's source list does not contain,
    // while the screen's own track is present.
    screen["recording"] = {{"webcam", "gone"}};
    Json p{{"sources", {screen}},
           {"clips", {clip("s", 0, 1)}},
           {"audioClips", Json::array()},
           {"style", {{"background", "dusk"}, {"padding", 5}, {"radius", 10}, {"shadow", 50}, {"aspectRatio", "16:9"}}}};
    auto c = build(p, catalog);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "The source has no playable vide track.");

    // A hidden bubble does not look for the webcam at all.
    p["clips"][0]["webcam"] = {{"visible", false}, {"mirror", true}, {"size", 0.25}, {"x", 1}, {"y", 1}, {"roundness", 1}};
    // Only the clip's webcam setting has changed since the failing build, so success here shows
    // that the missing source matters just for a visible bubble.
    auto hidden = build(p, catalog);
    ASSERT_TRUE(hidden) << hidden.error();
    EXPECT_FALSE(hidden->instructions[0].webcam_track);
}

TEST(Composition, GapsNeedAStyle) {
    FakeCatalog catalog;
    catalog.video["/s"] = track(0, 10);
    Json gap_clip = clip("s", 0, 2);
    gap_clip["gapBefore"] = 1.5;
    Json p{{"sources", {source("s")}}, {"clips", {clip("s", 0, 1), gap_clip}}, {"audioClips", Json::array()}};
    auto plain = build(p, catalog);
    ASSERT_TRUE(plain) << plain.error();
    // The gap is skipped without a style, and the clips are drawn plainly: a compositor
    // without a style to draw in would refuse every frame.
    EXPECT_FALSE(plain->uses_compositor);
    // 1 s and 2 s of clips, with the 1.5 s gap left out.
    EXPECT_DOUBLE_EQ(plain->duration, 3.0);
    EXPECT_EQ(plain->instructions[1].kind, Instruction::Kind::standard);

    p["style"] = {{"background", "dusk"}, {"padding", 5}, {"radius", 10}, {"shadow", 50}, {"aspectRatio", "16:9"}};
    auto styled = build(p, catalog);
    ASSERT_TRUE(styled) << styled.error();
    // The gap becomes an instruction of its own between the two clips, marked by screen track 0.
    // It starts at 1 s and lasts 1.5 s, which moves the second clip to 2.5 s and the end to 4.5 s.
    ASSERT_EQ(styled->instructions.size(), 3u);
    EXPECT_EQ(styled->instructions[1].screen_track, 0);
    EXPECT_EQ(styled->instructions[1].at, ticks(1));
    EXPECT_EQ(styled->instructions[1].duration, ticks(1.5));
    EXPECT_EQ(styled->instructions[2].at, ticks(2.5));
    EXPECT_DOUBLE_EQ(styled->instructions[2].start, 2.5);
    EXPECT_DOUBLE_EQ(styled->duration, 4.5);
}

TEST(Composition, AGapBelowTheTimelinesResolutionIsNone) {
    // Remainders that edits of older versions left between clips that touch.
    FakeCatalog catalog;
    catalog.video["/s"] = track(0, 10);
    // Even the largest of these, 1e-7 s, is about 0.006 of a tick. The style is present on
    // purpose: without one a gap is skipped anyway, and the test would prove nothing about its
    // size.
    for (const double gap : {5e-324, 1e-7, 2.8e-14}) {
        Json gap_clip = clip("s", 0, 2);
        gap_clip["gapBefore"] = gap;
        Json p{{"sources", {source("s")}},
               {"clips", {clip("s", 0, 1), gap_clip}},
               {"audioClips", Json::array()},
               {"style", {{"background", "dusk"}, {"padding", 5}, {"radius", 10}, {"shadow", 50}, {"aspectRatio", "16:9"}}}};
        auto c = build(p, catalog);
        ASSERT_TRUE(c) << c.error();
        // A style alone does not bring in the compositor for these plain clips, so a true value
        // here would mean the tiny gap had been kept.
        EXPECT_FALSE(c->uses_compositor) << gap;
        ASSERT_EQ(c->instructions.size(), 2u) << gap;
        EXPECT_EQ(c->instructions[1].at, ticks(1)) << gap;
        EXPECT_DOUBLE_EQ(c->duration, 3.0) << gap;
    }
}

TEST(Composition, StopsAtTheNextTrackLookupWhenCancelled) {
    FakeCatalog catalog;
    catalog.video["/s"] = track(0, 10);
    auto document = read_document(
        Json{{"sources", {source("s")}}, {"clips", {clip("s", 0, 1)}}, {"audioClips", Json::array()}}.dump());
    // The stop is requested before compose starts, so the first lookup is already too late. An
    // empty `asked` shows that the catalog was not reached, which the failed result alone would
    // not prove.
    std::stop_source stop;
    stop.request_stop();
    auto c = compose(*document, catalog, stop.get_token());
    ASSERT_FALSE(c);
    EXPECT_TRUE(catalog.asked.empty());
}

}  // namespace
}  // namespace quorvelle::playback
