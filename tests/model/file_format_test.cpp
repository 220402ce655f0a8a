/*
 * Pins the project file format from both sides: the exact text model::encode_file writes, and what
 * model::Project::decode accepts, migrates or refuses. A filled-in project built in code serves
 * the writing and round-trip cases, while a compact JSON string, edited by text replacement,
 * serves the reading cases. Decoding takes a caption text check as its second argument, and the
 * tests hand in the caption font's. Expected faults are spelled out in full, position included, so
 * a change in the reader's wording or in where it stops shows up here.
 */
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "json/read.h"
#include "model/linked_audio.h"
#include "model/project.h"
#include "model/valid_project.h"

using namespace quorvelle;
using quorvelle::testing::caption_font;

namespace {

// A small valid project with every kind of record and optional value in it.
model::Project rich_project() {
    model::Project project = model::Project::make_default();
    project.id = "5c1b1e4a-4f7e-4b0e-9a43-0d3c7f1e2a11";
    // Holds a quote, a backslash and a tab, which the writer must escape, and a two-byte UTF-8
    // letter and a slash, which it must leave as they are.
    project.name = "Demo \"take\" \\ one\t\xc3\xa9/";
    project.revision = 12;

    model::Source screen;
    // The microphone names the audio source added below by its id. The empty webcam inside a
    // present recording is written as null, unlike an absent recording, whose key is left out.
    screen.recording = model::RecordingTracks{"mic", std::nullopt};
    screen.id = "screen";
    screen.name = "Screen";
    screen.path = "/home/user/Recordings/screen.mp4";
    screen.duration = 10.5;
    screen.width = 1920;
    screen.height = 1080;
    screen.fps = 30;
    screen.has_audio = true;
    screen.cursor = model::make_cursor({{0, 0.5, 0.5, false}, {0.1, 0.25, 0.75, true}});
    screen.thumbnail = "/data/thumbnails/screen.jpg";
    model::Source mic;
    mic.kind = model::MediaKind::audio;
    mic.id = "mic";
    mic.name = "Microphone";
    mic.path = "/home/user/Recordings/screen.mic.m4a";
    mic.duration = 10.5;
    mic.width = 1;
    mic.height = 1;
    mic.fps = 1;
    mic.has_audio = true;
    project.sources = {screen, mic};

    model::Clip clip;
    // The gap, in, out and speed are repeated in the linked audio clip below, whose start of 0.5
    // equals this gap. Change both together, so the pair keeps describing the same stretch.
    clip.gap_before = 0.5;
    clip.webcam.size = 0.3;
    clip.id = "clip";
    clip.source_id = "screen";
    clip.name = "Intro";
    clip.in = 1;
    clip.out = 7;
    clip.speed = 1.5;
    project.clips = {clip};

    model::AudioClip linked;
    linked.id = "a1";
    linked.source_id = "mic";
    linked.name = "Microphone";
    linked.start = 0.5;
    linked.in = 1;
    linked.out = 7;
    linked.speed = 1.5;
    linked.volume = 0.8;
    linked.linked_clip_id = "clip";
    // The first cue's words span its 1.2 to 2.5 and join to its exact text, the space belonging to
    // the second word. The second cue has no words, so the empty list gets written too.
    linked.captions = {model::Cue{"c1", 1.2, 2.5, "Hello there", {{1.2, 1.6, "Hello"}, {1.6, 2.5, " there"}}},
                       model::Cue{"c2", 3, 4, "Typed", {}}};
    // Has no linked_clip_id, which gives the writer an audio clip whose link key must be left out.
    model::AudioClip narration;
    narration.id = "a2";
    narration.source_id = "mic";
    narration.name = "Narration";
    narration.start = 2;
    narration.in = 0;
    narration.out = 2;
    narration.volume = 1;
    project.audio_clips = {linked, narration};

    project.zooms = {model::Zoom{"z1", 1, 2.25, 2, 0.4, 0.6, true}};
    project.style.padding = 10;
    project.caption_style.size = 40;
    return project;
}

// Changes only the first occurrence. When the text to replace is not found, the test is marked
// failed and the input comes back unchanged, so an edit that no longer matches the base file
// cannot pass unnoticed.
std::string replace(std::string text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// " at line L column C" for a fault reported after the first `count` bytes.
std::string at(const std::string& text, std::size_t count) {
    std::size_t line = 1 + std::count(text.begin(), text.begin() + count, '\n');
    // The search starts at the last counted byte, so a newline there is found and gives column 0.
    // With a count of 0 there is no such byte, and index 0 is used to keep the subtraction from
    // wrapping.
    std::size_t last = text.rfind('\n', count == 0 ? 0 : count - 1);
    // Columns count bytes since the last newline: "{}" with 2 gives column 2, and "{}\n" with 3
    // gives 3 - 2 - 1 = 0. The second test matters only for a count of 0 on a text that begins
    // with a newline, which lies after the position and must not be used.
    std::size_t column = (last == std::string::npos || last >= count) ? count : count - last - 1;
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// A valid compact file the fault cases edit.
const std::string base_file =
    R"({"schemaVersion":5,"id":"p","name":"Demo","revision":3,"sources":[)"
    R"({"id":"s","name":"Screen","path":"/tmp/s.mp4","duration":10,"width":1920,"height":1080,"fps":30,"hasAudio":false}],)"
    R"("clips":[],"zooms":[],"style":{"background":"dusk","padding":7,"radius":16,"shadow":40,"aspectRatio":"16:9","cursorScale":1.5}})";

}  // namespace

TEST(ProjectFile, WritesANewProjectInThePrettyLayout) {
    auto project = model::Project::make_default();
    // A fixed id lets the whole output be compared with one literal.
    project.id = "0f8c4a52-6b0e-4c1d-8f3a-2e9b7d5c1a04";
    // Floating-point fields keep a decimal part even when whole (7.0), while the version and
    // revision are plain integers. Empty lists stay on one line, and no newline follows the last
    // brace.
    EXPECT_EQ(model::encode_file(project),
              "{\n"
              "  \"schemaVersion\": 5,\n"
              "  \"id\": \"0f8c4a52-6b0e-4c1d-8f3a-2e9b7d5c1a04\",\n"
              "  \"name\": \"Untitled recording\",\n"
              "  \"revision\": 0,\n"
              "  \"sources\": [],\n"
              "  \"clips\": [],\n"
              "  \"audioClips\": [],\n"
              "  \"zooms\": [],\n"
              "  \"style\": {\n"
              "    \"background\": \"dusk\",\n"
              "    \"padding\": 7.0,\n"
              "    \"radius\": 16.0,\n"
              "    \"shadow\": 40.0,\n"
              "    \"aspectRatio\": \"16:9\",\n"
              "    \"cursorScale\": 1.5\n"
              "  },\n"
              "  \"captionStyle\": {\n"
              "    \"visible\": true,\n"
              "    \"size\": 36.0,\n"
              "    \"color\": \"#ffffff\",\n"
              "    \"background\": \"#111318\",\n"
              "    \"backgroundOpacity\": 0.78,\n"
              "    \"position\": \"bottom\"\n"
              "  }\n"
              "}");
}

// Each searched fragment runs over line ends and indentation, so it checks which keys are
// neighbours as well as their values. A key written in between or out of order makes the search
// fail.
TEST(ProjectFile, WritesRecordsInDeclarationOrderWithTheAbsentValueRules) {
    std::string file = model::encode_file(rich_project());
    EXPECT_NE(file.find("\n  \"name\": \"Demo \\\"take\\\" \\\\ one\\t\xc3\xa9/\",\n"), std::string::npos);
    EXPECT_NE(file.find("      \"kind\": \"video\",\n"
                        "      \"recording\": {\n"
                        "        \"microphone\": \"mic\",\n"
                        "        \"webcam\": null\n"
                        "      },\n"
                        "      \"id\": \"screen\",\n"),
              std::string::npos);
    EXPECT_NE(file.find("      \"cursor\": [\n"
                        "        {\n"
                        "          \"t\": 0.0,\n"
                        "          \"x\": 0.5,\n"
                        "          \"y\": 0.5,\n"
                        "          \"click\": false\n"
                        "        },\n"),
              std::string::npos);
    // The closing brace right after the thumbnail shows that it is the last key of a source.
    EXPECT_NE(file.find("      \"thumbnail\": \"/data/thumbnails/screen.jpg\"\n    },"), std::string::npos);
    // The microphone source has neither companions nor a thumbnail: both keys are left out.
    EXPECT_NE(file.find("      \"hasAudio\": true,\n      \"cursor\": []\n    }\n  ],"), std::string::npos);
    // Only the webcam's size was set on this clip, yet the object is written with its defaults
    // too, beginning with visible.
    EXPECT_NE(file.find("      \"gapBefore\": 0.5,\n      \"webcam\": {\n        \"visible\": true,"), std::string::npos);
    EXPECT_NE(file.find("      \"volume\": 0.8,\n      \"linkedClipId\": \"clip\"\n    },"), std::string::npos);
    // The narration ends at its volume: without a link there is no linkedClipId key, not even a
    // null one.
    EXPECT_NE(file.find("      \"volume\": 1.0\n    }\n  ],"), std::string::npos);
    EXPECT_NE(file.find("          \"words\": []\n"), std::string::npos);
    EXPECT_EQ(file.find('\r'), std::string::npos);
    EXPECT_EQ(file.back(), '}');
}

TEST(ProjectFile, RoundTripsByteForByte) {
    auto project = rich_project();
    std::string file = model::encode_file(project);
    auto decoded = model::Project::decode(file, caption_font);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    // Comparing the values shows that decoding restored the project; comparing the text again
    // shows that saving an opened file unchanged does not alter it.
    EXPECT_EQ(*decoded, project);
    EXPECT_EQ(model::encode_file(*decoded), file);
}

TEST(ProjectFile, WritesNumberFormsThatReadBack) {
    auto project = rich_project();
    project.sources[0].duration = 1e16;
    // The comma in the searched text marks the end of the number, so extra digits would not match.
    // On the small side the exponent form begins between 0.00001, written plainly, and 0.000001,
    // written as 1e-6.
    EXPECT_NE(model::encode_file(project).find("\"duration\": 1e+16,"), std::string::npos);
    project.sources[0].duration = 0.000001;
    EXPECT_NE(model::encode_file(project).find("\"duration\": 1e-6,"), std::string::npos);
    project.sources[0].duration = 0.00001;
    EXPECT_NE(model::encode_file(project).find("\"duration\": 0.00001,"), std::string::npos);

    // A duration that is not a number has no JSON form: it is written as null, and
    // such a file is refused when read, at the null.
    project.sources[0].duration = std::nan("");
    std::string file = model::encode_file(project);
    // Adding 12 skips the quoted key, colon and space, so this is the index of the null itself.
    // The expected position is 5 bytes further: the four letters and the comma after them.
    std::size_t null_at = file.find("\"duration\": null,") + 12;
    auto decoded = model::Project::decode(file, caption_font);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), "invalid type: null, expected f64" + at(file, null_at + 5));
}

TEST(ProjectFile, ReportsRecordFaultsWithTheirPositions) {
    struct Case {
        std::string file;
        std::string message;  // before " at line"
        std::size_t count;    // bytes before the reported position
    };
    // Faults in a complete value are reported one byte past it, once the delimiter has been read,
    // hence the extra 1. The first occurrence of the token is used, so it must not appear earlier
    // in the file.
    auto after = [](const std::string& text, std::string_view token) { return text.find(token) + token.size() + 1; };
    std::string float_width = replace(base_file, "1920", "1920.0");
    std::string negative_width = replace(base_file, "1920", "-1");
    std::string huge_height = replace(base_file, "1080", "4294967296");
    std::string fraction_revision = replace(base_file, "\"revision\":3", "\"revision\":3.0");
    // The second name key starts at byte 42, the first at 28. The expected position below
    // therefore searches from 40, and adds 7 for the quoted key and its colon.
    std::string repeated_name = replace(base_file, "\"name\":\"Demo\"", "\"name\":\"Demo\",\"name\":\"Demo\"");
    std::string image_kind = replace(base_file, "{\"id\":\"s\"", "{\"kind\":\"image\",\"id\":\"s\"");
    std::string null_kind = replace(base_file, "{\"id\":\"s\"", "{\"kind\":null,\"id\":\"s\"");
    std::string number_kind = replace(base_file, "{\"id\":\"s\"", "{\"kind\":5,\"id\":\"s\"");
    // With both id and name gone, the fault names id, the first in declaration order, and only at
    // the end of the record. The variant below also has a bad width, which is met earlier and so
    // is the fault reported.
    std::string no_ids = replace(base_file, "\"id\":\"s\",\"name\":\"Screen\",", "");
    std::string no_ids_bad_width = replace(no_ids, "1920", "\"wide\"");
    std::string null_audio = replace(base_file, "\"clips\":[]", "\"clips\":[],\"audioClips\":null");
    std::string null_click = replace(base_file, "\"hasAudio\":false", "\"hasAudio\":false,\"cursor\":[{\"t\":0,\"x\":0,\"y\":0,\"click\":null}]");
    // Eight values stop before the style, which has no default. An array that lacks only the tenth
    // value, the caption style, is accepted, as the array form test shows.
    std::string short_project = R"([5,"p","Demo",3,[],[],[],[]])";
    // In array form both tracks must be present. The object form may leave out the webcam, as the
    // test of accepted files shows.
    std::string short_tracks = replace(base_file, "{\"id\":\"s\"", "{\"recording\":[null],\"id\":\"s\"");
    // A zoom has seven values. An eighth is reported as trailing characters, while a bare comma
    // after the seventh has its own message.
    std::string long_zoom = replace(base_file, "\"zooms\":[]", "\"zooms\":[[\"z\",0,1,1,0.5,0.5,false,1]]");
    std::string comma_zoom = replace(base_file, "\"zooms\":[]", "\"zooms\":[[\"z\",0,1,1,0.5,0.5,false,]]");
    const Case cases[] = {
        {"", "EOF while parsing a value", 0},
        {"{}", "missing field `id`", 2},
        {"{}\n", "missing field `id`", 3},
        {base_file + "x", "trailing characters", base_file.size() + 1},
        {base_file + "\n  x", "trailing characters", base_file.size() + 4},
        {float_width, "invalid type: floating point `1920.0`, expected u32", after(float_width, "1920.0")},
        {negative_width, "invalid value: integer `-1`, expected u32", after(negative_width, "-1")},
        {huge_height, "invalid value: integer `4294967296`, expected u32", after(huge_height, "4294967296")},
        {fraction_revision, "invalid type: floating point `3.0`, expected u64", after(fraction_revision, "3.0")},
        {repeated_name, "duplicate field `name`", repeated_name.find("\"name\"", 40) + 7},
        {image_kind, "unknown variant `image`, expected `video` or `audio`", after(image_kind, "\"image\"")},
        {null_kind, "expected value", null_kind.find("null") + 1},
        {number_kind, "expected value", number_kind.find("\"kind\":5") + 8},
        {no_ids, "missing field `id`", no_ids.find("}],") + 2},
        {no_ids_bad_width, "invalid type: string \"wide\", expected u32", after(no_ids_bad_width, "\"wide\"")},
        {null_audio, "invalid type: null, expected a sequence", after(null_audio, "null")},
        {null_click, "invalid type: null, expected a boolean", after(null_click, "null")},
        {short_project, "invalid length 8, expected struct Project with 10 elements", short_project.size()},
        {short_tracks, "invalid length 1, expected struct RecordingTracks with 2 elements", after(short_tracks, "[null]")},
        {long_zoom, "trailing characters", long_zoom.find(",1]]") + 2},
        {comma_zoom, "trailing comma", comma_zoom.find(",]]") + 2},
        {replace(base_file, "\"dusk\"", "\"dusk\",\"background\":\"sand\""), "duplicate field `background`",
         base_file.find("\"dusk\"") + 20},
        {"{\"zooms\":[{\"id\":\"z\"}],\"id\":5}", "missing field `start`", 21},
        {"[", "EOF while parsing a list", 1},
        {"\"project\"", "invalid type: string \"project\", expected struct Project", 9},
    };
    // The position is worked out from the same text that was decoded, so a case gives only a byte
    // count and never a line or column by hand.
    for (const auto& c : cases) {
        auto decoded = model::Project::decode(c.file, caption_font);
        ASSERT_FALSE(decoded.has_value()) << c.file;
        EXPECT_EQ(decoded.error(), c.message + at(c.file, c.count)) << c.file;
    }
}

TEST(ProjectFile, AcceptsWhatTheRecordsAllow) {
    // Unknown keys, also repeated, are skipped; missing keys with a default take it.
    auto unknown = model::Project::decode(
        replace(base_file, "\"id\":\"p\"", "\"id\":\"p\",\"extra\":{\"a\":[1,2,{}]},\"extra\":null"), caption_font);
    ASSERT_TRUE(unknown.has_value()) << unknown.error();
    // The base file has no audioClips, captionStyle, kind or cursor key, so these checks show the
    // defaults: no audio clips, the standard caption style, video and an empty cursor track.
    EXPECT_EQ(unknown->audio_clips.size(), 0u);
    EXPECT_EQ(unknown->caption_style, model::CaptionStyle::make_default());
    EXPECT_EQ(unknown->sources[0].kind, model::MediaKind::video);
    // The file says 10 without a decimal point; an integer is accepted where a floating-point
    // number is expected, though not the reverse, as the width of 1920.0 shows.
    EXPECT_EQ(unknown->sources[0].duration, 10.0);
    EXPECT_TRUE(unknown->sources[0].cursor->empty());

    // Whitespace around the root is allowed.
    EXPECT_TRUE(model::Project::decode("\n  " + base_file + "\n\n  \t", caption_font).has_value());

    // A null thumbnail is no thumbnail, and is then written without the key; a recording
    // without webcam is written with webcam null; kinds may be given as a one-key map.
    auto optional_values = model::Project::decode(replace(
        base_file, "{\"id\":\"s\"",
        "{\"kind\":{\"video\":null},\"thumbnail\":null,\"recording\":{\"microphone\":null},\"id\":\"s\""), caption_font);
    ASSERT_TRUE(optional_values.has_value()) << optional_values.error();
    EXPECT_FALSE(optional_values->sources[0].thumbnail.has_value());
    ASSERT_TRUE(optional_values->sources[0].recording.has_value());
    std::string written = model::encode_file(*optional_values);
    EXPECT_EQ(written.find("thumbnail"), std::string::npos);
    EXPECT_NE(written.find("\"microphone\": null,\n        \"webcam\": null"), std::string::npos);

    // A clip's webcam object holding only size keeps the other defaults.
    auto partial_webcam = model::Project::decode(replace(
        base_file, "\"clips\":[]",
        "\"clips\":[{\"webcam\":{\"size\":0.3},\"id\":\"c\",\"sourceId\":\"s\",\"name\":\"C\",\"in\":0,\"out\":1,\"speed\":1}]"), caption_font);
    ASSERT_TRUE(partial_webcam.has_value()) << partial_webcam.error();
    model::WebcamStyle expected_webcam;
    expected_webcam.size = 0.3;
    EXPECT_EQ(partial_webcam->clips[0].webcam, expected_webcam);
    // The clip's JSON has neither an audio nor a gapBefore key, so sound is on and the gap is zero
    // by default.
    EXPECT_TRUE(partial_webcam->clips[0].audio);
    EXPECT_EQ(partial_webcam->clips[0].gap_before, 0.0);
}

// Records may also be arrays whose values are matched by position, in the order the keys are
// written. Adding or moving a field in a record therefore changes how such files are read.
TEST(ProjectFile, ReadsTheArrayFormOfRecords) {
    const std::string style = R"(["dusk",7,16,40,"16:9",1.5])";
    // Stops after hasAudio; the cursor and thumbnail that would follow take their defaults.
    const std::string source = R"(["video",[null,null],"s","Screen","/tmp/s.mp4",10,1920,1080,30,false])";
    // The four lists are sources, clips, audio clips and zooms. The final [true,40] gives only the
    // caption style's visible and size, leaving its other values at their defaults.
    const std::string full = R"([5,"p","Demo",3,[)" + source + R"(],[],[],[],)" + style + R"(,[true,40]])";
    auto decoded = model::Project::decode(full, caption_font);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    auto from_object = model::Project::decode(base_file, caption_font);
    ASSERT_TRUE(from_object.has_value());
    auto expected = *from_object;
    // Two nulls still make a recording that is present with no tracks, which is not equal to the
    // base file's absent one.
    expected.sources[0].recording = model::RecordingTracks{};
    expected.caption_style.size = 40;
    EXPECT_EQ(*decoded, expected);

    auto without_caption_style = model::Project::decode(R"([5,"p","Demo",3,[)" + source + R"(],[],[],[],)" + style + "]", caption_font);
    ASSERT_TRUE(without_caption_style.has_value()) << without_caption_style.error();
    EXPECT_EQ(without_caption_style->caption_style, model::CaptionStyle::make_default());
}

TEST(ProjectFile, MigratesOlderSchemaVersions) {
    // A clip with sound whose linked audio is missing: version 1 rebuilds it.
    const std::string body =
        R"("id":"p","name":"Demo","revision":3,"sources":[)"
        R"({"id":"s","name":"Screen","path":"/tmp/s.mp4","duration":10,"width":1920,"height":1080,"fps":30,"hasAudio":true}],)"
        R"("clips":[{"id":"c","sourceId":"s","name":"C","in":0,"out":4,"speed":1}],"zooms":[],)"
        R"("style":{"background":"dusk","padding":7,"radius":16,"shadow":40,"aspectRatio":"16:9","cursorScale":1.5}})";
    // The body lacks its opening brace so that a version can be put in front. Without one the file
    // reads as version 1, and read_project leaves that number as it is, which gives an unmigrated
    // project to build the expected results from.
    auto as_read = model::read_project(*json::read("{" + body));
    ASSERT_TRUE(as_read.has_value()) << as_read.error();
    EXPECT_EQ(as_read->schema_version, 1u);
    auto migrated = *as_read;
    migrated.schema_version = 2;
    // Adds the linked audio clip that the file lacks for its clip with sound. The expected project
    // is thus made by the model's own function, and the size and link checks further down make
    // sure that it did add one.
    model::sync_linked(migrated);
    migrated.schema_version = 5;

    for (const std::string& file : {"{" + body, "{\"schemaVersion\":1," + body}) {
        auto decoded = model::Project::decode(file, caption_font);
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        // The linked audio clip gets a new id each time; compare everything else.
        ASSERT_EQ(decoded->audio_clips.size(), migrated.audio_clips.size());
        // The sizes were asserted equal just before, so indexing both lists is within range.
        for (std::size_t i = 0; i < migrated.audio_clips.size(); ++i) decoded->audio_clips[i].id = migrated.audio_clips[i].id;
        EXPECT_EQ(*decoded, migrated);
    }
    ASSERT_EQ(migrated.audio_clips.size(), 1u);
    EXPECT_EQ(migrated.audio_clips[0].linked_clip_id, "c");
    // From version 2 on, a missing linked audio clip is taken as it stands: only the version
    // number changes and the clip stays without one.
    for (int version : {2, 3, 4, 5}) {
        auto decoded = model::Project::decode("{\"schemaVersion\":" + std::to_string(version) + "," + body, caption_font);
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        auto expected = *as_read;
        expected.schema_version = 5;
        EXPECT_EQ(*decoded, expected) << version;
        EXPECT_TRUE(decoded->audio_clips.empty());
    }
    // The versions just outside the accepted 1 to 5. An explicit 0 is refused, not treated like a
    // missing version.
    for (int version : {0, 6}) {
        auto decoded = model::Project::decode("{\"schemaVersion\":" + std::to_string(version) + "," + body, caption_font);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), "Unsupported project schema version: " + std::to_string(version));
    }
}

TEST(ProjectFile, ValidatesWhatItReads) {
    // Background names are case-sensitive. The file is well-formed JSON with the right types, so
    // the message comes without a line and column.
    auto decoded = model::Project::decode(replace(base_file, "\"background\":\"dusk\"", "\"background\":\"Dusk\""), caption_font);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), "Unknown background");

    // Caption texts go through the check handed in, the caption font's coverage here.
    auto project = rich_project();
    // The encoder writes this text without complaint; it is decoding that refuses it, through the
    // check passed in.
    project.audio_clips[0].captions[0].text = "shalom \u05e9";
    auto unsupported = model::Project::decode(model::encode_file(project), caption_font);
    ASSERT_FALSE(unsupported.has_value());
    EXPECT_EQ(unsupported.error(), captions::raster::unsupported_text_message);
}
