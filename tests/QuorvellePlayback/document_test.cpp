/*
 * Feeds JSON text to read_document and checks either the fields of the document it returns or the
 * exact sentence it fails with. The tests that need a working project start from the same valid
 * one, change a few keys in the parsed tree, and turn it back into text, so the reader meets the
 * input as text and not as a tree. The remaining tests pass raw text that is no project at all.
 * Nothing is shared between tests, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "document.h"

namespace quorvelle::playback {
namespace {

using Json = nlohmann::json;

// Parses the text afresh on each call, so a test may edit its result without touching another's.
// It must stay valid as a whole: the failure tests change one thing and expect exactly one
// sentence, which a second fault here could replace. It also carries keys such as revision,
// captionStyle and linkedClipId, which the first test relies on to show that extra keys do no
// harm.
Json project() {
    return Json::parse(R"({
        "schemaVersion": 5, "revision": 3, "captionStyle": {"size": 1},
        "sources": [{"id": "s", "path": "/m.mp4", "fps": 30, "width": 1920, "height": 1080, "kind": "video",
                     "cursor": [{"t": 0, "x": 0.1, "y": 0.2, "click": true}]}],
        "clips": [{"id": "c", "sourceId": "s", "in": 0, "out": 4, "speed": 1,
                   "webcam": {"visible": true, "mirror": false, "size": 0.2, "x": 0, "y": 1, "roundness": 0.5}}],
        "audioClips": [{"id": "a", "sourceId": "s", "start": 0, "in": 0, "out": 4, "speed": 1, "volume": 1,
                        "captions": [{"text": "hi"}], "linkedClipId": "c"}],
        "style": {"background": "ocean", "padding": 7, "radius": 16, "shadow": 60, "aspectRatio": "16:9",
                  "cursorScale": 1},
        "zooms": [{"id": "z", "start": 1, "end": 2, "scale": 2, "x": 0.5, "y": 0.5, "follow": false}]
    })");
}

TEST(PreviewDocument, ReadsAProjectAndIgnoresKeysItDoesNotUse) {
    auto d = read_document(project().dump());
    ASSERT_TRUE(d) << d.error();
    ASSERT_EQ(d->clips.size(), 1u);
    ASSERT_TRUE(d->clips[0].webcam);
    EXPECT_FALSE(d->clips[0].webcam->mirror);
    EXPECT_DOUBLE_EQ(d->clips[0].webcam->roundness, 0.5);
    EXPECT_EQ(d->audio_clips[0].volume, 1.0f);  // given as the integer 1
    ASSERT_TRUE(d->sources[0].cursor);
    EXPECT_DOUBLE_EQ((*d->sources[0].cursor)[0].y, 0.2);
    ASSERT_TRUE(d->style);
    EXPECT_EQ(d->style->aspect_ratio, "16:9");
    ASSERT_TRUE(d->zooms);
    EXPECT_EQ(d->zooms->size(), 1u);
}

TEST(PreviewDocument, OptionalPartsMayBeAbsentOrNull) {
    // The two values only choose the pass: the null one writes explicit nulls, the text "drop"
    // erases the keys. Both passes must end in the same document.
    for (const Json& absent : {Json(), Json("drop")}) {
        Json p = project();
        if (absent.is_null()) {
            p["style"] = nullptr;
            p["zooms"] = nullptr;
            p["clips"][0]["webcam"] = nullptr;
            // The erasing pass has no line for gapBefore because project() never sets it, so that
            // pass already covers its absence.
            p["clips"][0]["gapBefore"] = nullptr;
        } else {
            p.erase("style");
            p.erase("zooms");
            p["clips"][0].erase("webcam");
        }
        auto d = read_document(p.dump());
        ASSERT_TRUE(d) << d.error();
        EXPECT_FALSE(d->style);
        EXPECT_FALSE(d->zooms);
        EXPECT_FALSE(d->clips[0].webcam);
        // Unlike the style, zooms and webcam, the gap is compared as a plain number, so null and
        // absent both have to read as 0.
        EXPECT_EQ(d->clips[0].gap_before, 0);
    }
}

// A row is one edit to a valid project and the full sentence it must cause. The edit is a plain
// function pointer, so its lambda cannot capture anything.
struct Broken {
    const char* what;
    void (*edit)(Json&);
    const char* message;
};

// Two ways of counting meet in these sentences. A missing key or wrong type is named by its JSON
// path, which counts from 0 (clips[0].speed), while a value out of range is named for the user,
// counting from 1 (clip 1). The rows at 0.0999 and 16.0001 sit just outside the allowed speeds, so
// a loosened bound shows up here.
const Broken broken_cases[] = {
    {"webcam without roundness", [](Json& p) { p["clips"][0]["webcam"].erase("roundness"); },
     "The project could not be read: clips[0].webcam.roundness is missing."},
    {"no clips", [](Json& p) { p.erase("clips"); }, "The project could not be read: clips is missing."},
    {"speed as text", [](Json& p) { p["clips"][0]["speed"] = "2"; },
     "The project could not be read: clips[0].speed must be a number."},
    {"visible as a number", [](Json& p) { p["clips"][0]["webcam"]["visible"] = 1; },
     "The project could not be read: clips[0].webcam.visible must be true or false."},
    {"style without aspect", [](Json& p) { p["style"].erase("aspectRatio"); },
     "The project could not be read: style.aspectRatio is missing."},
    {"cursor sample without t", [](Json& p) { p["sources"][0]["cursor"][0].erase("t"); },
     "The project could not be read: sources[0].cursor[0].t is missing."},
    {"zoom without follow", [](Json& p) { p["zooms"][0].erase("follow"); },
     "The project could not be read: zooms[0].follow is missing."},
    {"clip speed 0", [](Json& p) { p["clips"][0]["speed"] = 0; }, "The speed of clip 1 must be between 0.1 and 16."},
    {"clip speed below 0", [](Json& p) { p["clips"][0]["speed"] = -1; },
     "The speed of clip 1 must be between 0.1 and 16."},
    // The edits' bounds, which the core keeps for every project it writes.
    {"clip speed 0.0999", [](Json& p) { p["clips"][0]["speed"] = 0.0999; },
     "The speed of clip 1 must be between 0.1 and 16."},
    {"clip speed 16.0001", [](Json& p) { p["clips"][0]["speed"] = 16.0001; },
     "The speed of clip 1 must be between 0.1 and 16."},
    {"audio speed 16.0001", [](Json& p) { p["audioClips"][0]["speed"] = 16.0001; },
     "The speed of audio clip 1 must be between 0.1 and 16."},
    {"audio speed 10000", [](Json& p) { p["audioClips"][0]["speed"] = 10000; },
     "The speed of audio clip 1 must be between 0.1 and 16."},
    {"audio speed 0.05", [](Json& p) { p["audioClips"][0]["speed"] = 0.05; },
     "The speed of audio clip 1 must be between 0.1 and 16."},
    {"clip out before in", [](Json& p) { p["clips"][0]["out"] = -1; },
     "The out point of clip 1 lies before its in point."},
    {"audio speed 0", [](Json& p) { p["audioClips"][0]["speed"] = 0; },
     "The speed of audio clip 1 must be between 0.1 and 16."},
    {"audio out before in", [](Json& p) { p["audioClips"][0]["in"] = 5; },
     "The out point of audio clip 1 lies before its in point."},
};

TEST(PreviewDocument, FailsTheWholeReadWithOneSentence) {
    for (const Broken& c : broken_cases) {
        Json p = project();
        c.edit(p);
        auto d = read_document(p.dump());
        ASSERT_FALSE(d) << c.what;
        EXPECT_EQ(d.error(), c.message) << c.what;
    }
}

TEST(PreviewDocument, RefusesTimesThatAreNotFinite) {
    // JSON has no infinity and the reader refuses 1e400, but finite ends can still give
    // an endless clip; ends that far out are already past what the preview plays.
    Json p = project();
    // Each end is a finite double, but out minus in is 2e308, past the largest double of about
    // 1.8e308, so the length becomes infinite. The out point still follows the in point, so the
    // order rule does not answer first.
    p["clips"][0]["in"] = -1e308;
    p["clips"][0]["out"] = 1e308;
    auto d = read_document(p.dump());
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "The times of clip 1 lie beyond 100,000,000 seconds, which the preview cannot play.");
    Json slow = project();
    // This speed is above 0, yet 4 seconds divided by it overflows to infinity. A check for speed
    // > 0 alone would let it through; the lower bound of 0.1 stops it.
    slow["audioClips"][0]["speed"] = 1e-320;
    ASSERT_FALSE(read_document(slow.dump()));
    EXPECT_EQ(read_document(slow.dump()).error(), "The speed of audio clip 1 must be between 0.1 and 16.");
}

TEST(PreviewDocument, TakesTheSpeedsTheEditsTake) {
    // Both bounds belong to the range. The value 0.1 has to come back from text as the same
    // double, or it could fall just below the bound.
    for (const double speed : {0.1, 1.0, 16.0}) {
        Json p = project();
        p["clips"][0]["speed"] = speed;
        p["audioClips"][0]["speed"] = speed;
        auto d = read_document(p.dump());
        EXPECT_TRUE(d) << speed << ": " << d.error();
    }
}

TEST(PreviewDocument, RefusesTextThatIsNotAProject) {
    for (const char* text : {"", "[1]", "{\"sources\": [", "nul", "{\"sources\": [], \"clips\": [], \"audioClips\": [1e400]}"}) EXPECT_FALSE(read_document(text)) << text;
}

// The movie bytes contain zeros, so the string is built with its length of 32; without it,
// construction would stop at the first byte.
TEST(PreviewDocument, AFileThatIsNotJsonSaysSoWhateverBracketsItHolds) {
    // The start of a movie file, then bytes holding more brackets than a project may nest.
    std::string movie("\0\0\0\x20" "ftypisom\0\0\x02\0isomiso2avc1mp41", 32);
    movie += std::string(300, '[') + "\x89\xff" + std::string(300, '{');
    const std::string not_json = "The project could not be read: it is not valid JSON.";
    // In these texts the fault comes before the long run of brackets, and each run is longer than
    // the 128 levels a project may nest. Counting brackets alone would report the nesting; the
    // reader has to notice the earlier fault and name that instead.
    for (const std::string& text : {movie, "PK\x03\x04" + std::string(200, '['), std::string("]") + std::string(200, '['),
                                    "{\"sources\": [] x" + std::string(200, '[')}) {
        auto d = read_document(text);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error(), not_json);
    }
}

}  // namespace
}  // namespace quorvelle::playback
