/*
 * Pins the rules that Project::validate enforces, the exact message of each refusal, and which
 * message wins when a project breaks two rules. Most cases are table rows: check() builds a new
 * valid_project(), applies the row's change and compares the result, so rows share no state.
 * Validation reports one message at a time, so a row whose change disturbs a second rule must put
 * that right itself or expect the earlier message. The caption text test runs its own loop to hand
 * in another check, and the bubble test calls WebcamStyle::validate directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "model/project.h"
#include "model/valid_project.h"

using namespace quorvelle;
using quorvelle::testing::caption_font;
using quorvelle::testing::make_audio;
using quorvelle::testing::make_clip;
using quorvelle::testing::make_cue;
using quorvelle::testing::make_source;
using quorvelle::testing::valid_project;

namespace {

// One table row. The change starts from a project that already passes, so the expected message is
// the effect of that change alone; the label only appears in failure output.
struct Case {
    const char* label;
    // Naming the argument type here lets the rows use short generic lambdas, and lets with_clips
    // return a lambda that carries captured values.
    std::function<void(model::Project&)> change;
    std::string expected;  // empty: the project stays valid
};

// Returns void because ASSERT_FALSE leaves its function with a bare return, which a function
// returning a value could not compile.
void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        model::Project project = valid_project();
        c.change(project);
        const auto result = project.validate(caption_font);
        if (c.expected.empty()) {
            EXPECT_TRUE(result.has_value()) << c.label << ": " << (result ? "" : result.error());
        } else {
            // A row that passes when it should fail ends this call and skips the rows after it,
            // since error() below needs a failed result. A wrong message is only recorded, and the
            // next row still runs.
            ASSERT_FALSE(result.has_value()) << c.label;
            EXPECT_EQ(result.error(), c.expected) << c.label;
        }
    }
}

// Messages shared by several rows are named here. One message covers a group of conditions, so the
// row's label is what shows which bound was crossed.
const std::string too_large = "Project is too large";
const std::string bad_media = "Invalid media metadata";
const std::string bad_companion = "Recording companion is invalid or not synchronized";
const std::string bad_cursor = "Invalid cursor track";
const std::string bad_clip = "Clip bounds or speed are invalid";
const std::string bad_audio = "Audio bounds, start, speed or volume are invalid";
const std::string bad_zoom = "Zoom bounds or scale are invalid";
const std::string bad_webcam = "Webcam size must be 0.12..0.5; position and roundness must be 0..1";

}  // namespace

// The tables depend on this: if the fixture broke a rule, rows expecting success would fail and
// other rows could report the fixture's fault in place of their own.
TEST(ProjectValidate, TheFixtureIsValid) {
    EXPECT_TRUE(valid_project().validate(caption_font).has_value());
}

// The size rows use copies, which repeat an ID as well, so they also show that counts are checked
// before duplicates. A name made only of white space is blank, and that includes the wide space
// U+3000.
TEST(ProjectValidate, HeaderNameAndSize) {
    check({
        {"version 4", [](auto& p) { p.schema_version = 4; }, "Unsupported project schema version: 4"},
        {"version 6", [](auto& p) { p.schema_version = 6; }, "Unsupported project schema version: 6"},
        {"blank name", [](auto& p) { p.name = " \t\u3000"; }, "Project name must be 1–200 characters"},
        {"200 characters", [](auto& p) { p.name = std::string(200, 'n'); }, ""},
        {"201 characters", [](auto& p) { p.name = std::string(201, 'n'); }, "Project name must be 1–200 characters"},
        {"150 non-ASCII characters", [](auto& p) {
             p.name.clear();
             // Each é takes two bytes in UTF-8, so 150 of them make 300 bytes. A limit of 200
             // counted in bytes would refuse this name.
             for (int i = 0; i < 150; ++i) p.name += "é";
         }, ""},
        {"1001 broken sources and a broken style", [](auto& p) {
             p.sources.resize(1001);
             // This background is refused on its own too, as the frame style table shows; the size
             // message must still win.
             p.style.background = "grey";
         }, too_large},
        {"1001 sources", [](auto& p) { p.sources.resize(1001, p.sources[0]); }, too_large},
        {"10001 clips", [](auto& p) { p.clips.resize(10001, p.clips[0]); }, too_large},
        {"10001 audio clips", [](auto& p) { p.audio_clips.resize(10001, p.audio_clips[0]); }, too_large},
        {"1001 zooms", [](auto& p) { p.zooms.resize(1001, p.zooms[0]); }, too_large},
    });
}

// In the fixture sources[0] is the screen recording, sources[1] its microphone companion and
// sources[2] the voice. No recording names the voice, so rows that damage it do not set off the
// companion rule.
TEST(ProjectValidate, Sources) {
    check({
        {"duplicate source id", [](auto& p) { p.sources.push_back(p.sources[2]); }, "Duplicate source ID"},
        {"clip sharing a source's id", [](auto& p) {
             // IDs need to be unique only among items of one kind, so a clip may share a source's
             // ID. The linked audio clip has to follow the rename, or its link would name no clip
             // and be refused.
             p.clips[0].id = "screen";
             p.audio_clips[1].linked_clip_id = "screen";
         }, ""},
        {"audio source of width 0", [](auto& p) { p.sources[2].width = 0; }, bad_media},
        {"zero duration", [](auto& p) { p.sources[2].duration = 0; }, bad_media},
        {"infinite fps", [](auto& p) { p.sources[2].fps = INFINITY; }, bad_media},
        {"audio recording parent", [](auto& p) { p.sources[2].recording = model::RecordingTracks{}; },
         "Recording parent must be video"},
        {"missing microphone", [](auto& p) { p.sources[0].recording->microphone = "nowhere"; },
         "Source nowhere does not exist"},
        {"video microphone", [](auto& p) { p.sources[1].kind = model::MediaKind::video; }, bad_companion},
        {"microphone is the parent", [](auto& p) { p.sources[0].recording->microphone = "screen"; }, bad_companion},
        {"companion with its own recording", [](auto& p) {
             // Even an empty RecordingTracks counts as a recording, because the optional is set.
             // This source is audio, so it would also break the rule that a recording parent is
             // video; the screen's companion check reports first.
             p.sources[1].recording = model::RecordingTracks{};
         }, bad_companion},
        {"0.2 s out of step", [](auto& p) { p.sources[1].duration = 20.2; }, bad_companion},
        {"0.15 s out of step", [](auto& p) {
             // Lengths of 1 and 1.15 differ by 0.15 s and pass, while 20 against 20.2 above does
             // not. The clip and its linked audio read 0..10 of the screen, so both must shrink
             // with it or run past its end.
             p.sources[0].duration = 1;
             p.sources[1].duration = 1.15;
             p.clips[0].out = 1;
             p.audio_clips[1].out = 1;
             p.zooms[0].end = 1;
             // The start moves as well, because a zoom from 1 to 1 would have no length.
             p.zooms[0].start = 0.5;
         }, ""},
        {"webcam must be video", [](auto& p) { p.sources[0].recording->webcam = "voice"; }, bad_companion},
        {"video webcam", [](auto& p) {
             // As long as the screen but silent: a webcam companion needs no sound.
             p.sources.push_back(make_source("cam", model::MediaKind::video, 20, false));
             p.sources[0].recording->webcam = "cam";
         }, ""},
        {"cursor samples sharing a time", [](auto& p) {
             // Times may repeat but not fall: 1 then 1 passes here, 2 then 1 is refused below. The
             // positions 0 and 1 also show that both ends of the range are allowed.
             p.sources[0].cursor = model::make_cursor({{1, 0, 0, false}, {1, 1, 1, false}});
         }, ""},
        {"cursor sample before 0", [](auto& p) { p.sources[0].cursor = model::make_cursor({{-0.5, 0, 0, false}}); },
         bad_cursor},
        {"cursor x past 1", [](auto& p) { p.sources[0].cursor = model::make_cursor({{0, 1.2, 0, false}}); }, bad_cursor},
        {"cursor time running back", [](auto& p) {
             p.sources[0].cursor = model::make_cursor({{2, 0, 0, false}, {1, 0, 0, false}});
         }, bad_cursor},
        {"cursor NaN", [](auto& p) { p.sources[0].cursor = model::make_cursor({{0, NAN, 0, false}}); }, bad_cursor},
    });
}

// Bounds include their ends. The source lasts 20 s and out may pass that by 0.1, so 20.1 is
// accepted and 20.2 is not. Negative zero compares equal to 0, so it is not a negative in.
TEST(ProjectValidate, Clips) {
    // The first row removes the linked audio clip as it turns the clip's audio off, since a link
    // to a clip with its audio off is refused.
    check({
        {"gap 86400", [](auto& p) { p.clips[0].gap_before = 86400; p.audio_clips.pop_back(); p.clips[0].audio = false; }, ""},
        {"gap 86400.5", [](auto& p) { p.clips[0].gap_before = 86400.5; }, "Clip gap must be between 0 and 86400 seconds"},
        {"negative gap", [](auto& p) { p.clips[0].gap_before = -1; }, "Clip gap must be between 0 and 86400 seconds"},
        {"gap checked before the id", [](auto& p) {
             p.clips.push_back(p.clips[0]);
             // NaN compares false with both bounds, so a test written as "below 0 or above 86400"
             // would let it through. The copied ID is the second fault, and the gap must be
             // reported first.
             p.clips[1].gap_before = NAN;
         }, "Clip gap must be between 0 and 86400 seconds"},
        {"duplicate clip id", [](auto& p) { p.clips.push_back(p.clips[0]); }, "Duplicate clip ID"},
        {"bubble too small", [](auto& p) { p.clips[0].webcam.size = 0.1; }, bad_webcam},
        {"bubble roundness past 1", [](auto& p) { p.clips[0].webcam.roundness = 1.5; }, bad_webcam},
        {"missing source", [](auto& p) { p.clips[0].source_id = "gone"; }, "Source gone does not exist"},
        {"audio source", [](auto& p) { p.clips[0].source_id = "voice"; }, "Visual clips require video"},
        {"length 0.01", [](auto& p) { p.clips[0].in = 0; p.clips[0].out = 0.01; }, ""},
        {"length 0.009", [](auto& p) { p.clips[0].in = 0; p.clips[0].out = 0.009; }, bad_clip},
        {"out at duration + 0.1", [](auto& p) { p.clips[0].out = 20.1; }, ""},
        {"out past duration + 0.1", [](auto& p) { p.clips[0].out = 20.2; }, bad_clip},
        {"speed 16", [](auto& p) { p.clips[0].speed = 16; }, ""},
        {"speed 16.5", [](auto& p) { p.clips[0].speed = 16.5; }, bad_clip},
        {"negative in", [](auto& p) { p.clips[0].in = -0.5; }, bad_clip},
        {"negative zero in", [](auto& p) { p.clips[0].in = -0.0; }, ""},
    });
}

// audio_clips[0] is the narration, which has no link, and audio_clips[1] is the screen's own sound
// linked to clip-1. Rows about bounds change the first, most rows about links the second.
TEST(ProjectValidate, CaptionsAndAudio) {
    check({
        {"caption style", [](auto& p) { p.caption_style.size = 19.99; },
         "Invalid caption style: size 20–64, opacity 0–1, hex colors and top/center/bottom position required"},
        {"style before the audio clips", [](auto& p) {
             // Position names are case-sensitive, so "Top" is refused. The missing source set next
             // is a later fault and must stay unreported.
             p.caption_style.position = "Top";
             p.audio_clips[0].source_id = "gone";
         }, "Invalid caption style: size 20–64, opacity 0–1, hex colors and top/center/bottom position required"},
        {"20001 captions", [](auto& p) {
             auto& cues = p.audio_clips[0].captions;
             // The copies all repeat one cue ID, so the count has to be checked before the cues
             // are looked at one by one.
             cues.resize(20001, cues[0]);
         }, "Too many captions"},
        {"missing audio source", [](auto& p) { p.audio_clips[0].source_id = "gone"; }, "Source gone does not exist"},
        {"cues before the id", [](auto& p) {
             // The copy repeats the audio clip's ID and then gets an empty caption. The caption
             // message wins, so a clip's cues are checked before its own ID.
             p.audio_clips.push_back(p.audio_clips[0]);
             p.audio_clips.back().captions[0].text = "";
         }, "Invalid caption: unique ID, text (1–240 characters) and source bounds required"},
        {"duplicate audio id", [](auto& p) { p.audio_clips.push_back(p.audio_clips[0]); }, "Duplicate audio clip ID"},
        {"volume 1.01", [](auto& p) { p.audio_clips[0].volume = 1.01; }, bad_audio},
        {"source without sound", [](auto& p) { p.sources[2].has_audio = false; }, bad_audio},
        {"negative start", [](auto& p) { p.audio_clips[0].start = -1; }, bad_audio},
        {"speed 0", [](auto& p) { p.audio_clips[0].speed = 0; }, bad_audio},
        {"linked to a clip with audio off", [](auto& p) { p.clips[0].audio = false; }, "Audio link is invalid"},
        {"linked to a missing clip", [](auto& p) { p.audio_clips[1].linked_clip_id = "nope"; }, "Audio link is invalid"},
        {"linked from another source", [](auto& p) { p.audio_clips[1].source_id = "voice"; }, "Audio link is invalid"},
        {"linked microphone companion", [](auto& p) {
             // The clip shows "screen", not "mic", but the screen's recording names "mic" as its
             // microphone, which makes the link valid. The voice in the row above is neither and
             // is refused. The existing linked audio stays, so one clip may have two.
             auto mic = make_audio("mic-audio", "mic", 0, 0, 10);
             mic.linked_clip_id = "clip-1";
             p.audio_clips.push_back(mic);
         }, ""},
    });
}

// The caption font's check is handed in; validation must ask it for every cue text, after
// the cue's own checks and before its words', and pass its sentence on unchanged.
TEST(ProjectValidate, AsksTheHandedCaptionTextCheckInItsPlace) {
    // Its message is unlike the validator's other messages here, so seeing it in a result proves
    // that the text went through the check handed in.
    const auto refuse_stars = [](std::string_view text) -> Result<void> {
        if (text.find('*') != std::string_view::npos) return fail("The caption font cannot show a star");
        return {};
    };
    struct TextCase {
        const char* label;
        std::function<void(model::Project&)> change;
        std::string expected;
    };
    const TextCase cases[] = {
        {"text the check accepts", [](auto&) {}, ""},
        {"text the check refuses", [](auto& p) { p.audio_clips[0].captions[0].text = "a *star*"; },
         "The caption font cannot show a star"},
        {"the cue's own checks come first", [](auto& p) {
             auto& cue = p.audio_clips[0].captions[0];
             cue.text = "a *star*";
             // The cue now has two faults, a star and an empty ID, and the ID is reported.
             cue.id.clear();
         }, "Invalid caption: unique ID, text (1–240 characters) and source bounds required"},
        {"the words come after the text", [](auto& p) {
             auto& cue = p.audio_clips[0].captions[0];
             cue.text = "a *star*";
             // The fixture's cue ends at 3, so this word runs from 3 to 4, outside its cue. The
             // star is still the fault reported.
             cue.words = {{cue.end, cue.end + 1, "late"}};
         }, "The caption font cannot show a star"},
        {"a later clip's cue", [](auto& p) {
             // The copy gets a new ID and plays at 100..108, clear of the first clip's 2..10,
             // which leaves the star as its only fault. A check that stopped after the first audio
             // clip would miss it.
             p.audio_clips.push_back(p.audio_clips[0]);
             p.audio_clips.back().id = "second";
             p.audio_clips.back().linked_clip_id.reset();
             p.audio_clips.back().start = 100;
             p.audio_clips.back().captions[0].text = "*";
         }, "The caption font cannot show a star"},
    };
    // check() always hands in caption_font, so its steps are repeated here with refuse_stars.
    for (const TextCase& c : cases) {
        model::Project project = valid_project();
        c.change(project);
        const auto result = project.validate(refuse_stars);
        if (c.expected.empty()) {
            EXPECT_TRUE(result.has_value()) << c.label << ": " << (result ? "" : result.error());
        } else {
            ASSERT_FALSE(result.has_value()) << c.label;
            EXPECT_EQ(result.error(), c.expected) << c.label;
        }
    }
}

TEST(ProjectValidate, AtMostSixteenAudioClipsOverlap) {
    const auto with_clips = [](int count, bool end_to_start) {
        // Captured by value, because the returned lambda runs inside check() after these
        // parameters are gone.
        return [=](model::Project& p) {
            // This also removes the audio linked to clip-1, so no link is left to break when the
            // clip's audio is turned off below.
            p.audio_clips.clear();
            for (int i = 0; i < count; ++i) {
                // End to start, clip i covers i..i+1, so seventeen clips fill 0..17 and no more
                // than two meet at any moment. Otherwise all cover 0..1. The limit is on clips
                // sounding together, not on their total.
                const double start = end_to_start ? i : 0;
                p.audio_clips.push_back(make_audio("a" + std::to_string(i), "voice", start, 0, 1));
            }
            p.clips[0].audio = false;
        };
    };
    check({
        {"sixteen together", with_clips(16, false), ""},
        {"seventeen together", with_clips(17, false), "At most 16 audio clips may overlap"},
        {"seventeen end to start", with_clips(17, true), ""},
    });
}

// NaN lies in no range and is refused like any number out of bounds. Background names are
// case-sensitive.
TEST(ProjectValidate, ZoomsAndFrameStyle) {
    check({
        {"duplicate zoom id", [](auto& p) { p.zooms.push_back(p.zooms[0]); }, "Duplicate zoom ID"},
        {"zoom of 0.05 s", [](auto& p) { p.zooms[0].start = 0; p.zooms[0].end = 0.05; }, ""},
        {"zoom of 0.04 s", [](auto& p) { p.zooms[0].start = 0; p.zooms[0].end = 0.04; }, bad_zoom},
        // The timeline is 10 s long (clip 0..10, narration 2..10).
        {"zoom to length + 0.1", [](auto& p) { p.zooms[0].end = 10.1; }, ""},
        {"zoom to length + 0.2", [](auto& p) { p.zooms[0].end = 10.2; }, bad_zoom},
        {"scale 4.5", [](auto& p) { p.zooms[0].scale = 4.5; }, bad_zoom},
        {"focus x NaN", [](auto& p) { p.zooms[0].x = NAN; }, bad_zoom},
        {"background Dusk", [](auto& p) { p.style.background = "Dusk"; }, "Unknown background"},
        {"aspect 4:3", [](auto& p) { p.style.aspect_ratio = "4:3"; }, "Unsupported aspect ratio"},
        {"padding 26", [](auto& p) { p.style.padding = 26; }, "padding must be between 0 and 25"},
        {"radius 81", [](auto& p) { p.style.radius = 81; }, "radius must be between 0 and 80"},
        {"shadow NaN", [](auto& p) { p.style.shadow = NAN; }, "shadow must be between 0 and 100"},
        {"cursorScale 0.4", [](auto& p) { p.style.cursor_scale = 0.4; }, "cursorScale must be between 0.5 and 4"},
        {"background before aspect", [](auto& p) {
             // The aspect ratio is set first but the background is reported, so the order comes
             // from validation, not from the edits.
             p.style.aspect_ratio = "4:3";
             p.style.background = "grey";
         }, "Unknown background"},
    });
}

TEST(WebcamStyleValidate, Bounds) {
    struct BubbleCase {
        double size, x, y, roundness;
        bool valid;
    };
    // The first two rows sit on the lower and upper ends of all four ranges; each later row takes
    // a single field outside its range.
    const BubbleCase cases[] = {
        {0.12, 0, 0, 0, true}, {0.5, 1, 1, 1, true}, {0.11, 0, 0, 0, false}, {0.51, 0, 0, 0, false},
        {0.25, -0.1, 0, 0, false}, {0.25, 0, 1.1, 0, false}, {0.25, 0, 0, NAN, false}, {INFINITY, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        model::WebcamStyle bubble;
        bubble.size = c.size;
        bubble.x = c.x;
        bubble.y = c.y;
        bubble.roundness = c.roundness;
        // Hiding the bubble does not excuse bad numbers: the invalid rows must fail even so.
        bubble.visible = false;
        EXPECT_EQ(bubble.validate().has_value(), c.valid) << c.size << " " << c.x << " " << c.y << " " << c.roundness;
    }
}
