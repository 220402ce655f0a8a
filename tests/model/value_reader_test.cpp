/*
 * Checks how the model's readers turn JSON values into records, and the exact message when a value
 * does not fit. Tables send text through parse() and outcome(), which reduces a result to its
 * message or "ok", so readers of different record types share one comparison. The other tests
 * inspect the records: defaults for missing keys, array forms equal to object forms, and a project
 * that survives to_json and read_project. Validation is not called, so records need only the right
 * shape.
 */
#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/read.h"
#include "model/project.h"

using namespace quorvelle;

namespace {

nlohmann::json parse(std::string_view text) {
    auto value = json::read(text);
    // EXPECT rather than ASSERT, because this function returns a value. Text that does not parse
    // is recorded as a failure and goes on as JSON null, so there is still a value to return.
    EXPECT_TRUE(value.has_value()) << text;
    return value.value_or(nullptr);
}

// The message of a failed read, or "ok".
template <class Reader>
std::string outcome(Reader reader, std::string_view text) {
    auto result = reader(parse(text));
    return result ? "ok" : result.error();
}

// Width and kind are left out. Each row supplies a width through source_with, while a missing kind
// is accepted, as the first row shows.
const char* source_fields = R"("id":"s","name":"S","path":"/s.mp4","duration":10,"height":1080,"fps":30,"hasAudio":true)";

std::string source_with(std::string_view extra) {
    return "{" + std::string(source_fields) + "," + std::string(extra) + "}";
}

}  // namespace

TEST(ValueReader, ChecksEachFieldTypeWithTheValueMessages) {
    struct Case {
        std::string text;
        const char* message;
    };
    // Integers are judged by how they are written: 1920.0 and 1e3 are whole but count as floating
    // point. 4294967296 is 2^32, one past the largest u32. Null suits an optional thumbnail but
    // not a click. A present key of the wrong type is reported before an absent one, so the row
    // with width "x" does not mention its missing id.
    const Case source_cases[] = {
        {source_with(R"("width":1920)"), "ok"},
        {source_with(R"("width":1920.0)"), "invalid type: floating point `1920.0`, expected u32"},
        {source_with(R"("width":-1)"), "invalid value: integer `-1`, expected u32"},
        {source_with(R"("width":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
        {source_with(R"("width":1e3)"), "invalid type: floating point `1000.0`, expected u32"},
        {source_with(R"("width":"wide")"), "invalid type: string \"wide\", expected u32"},
        {source_with(R"("width":1,"thumbnail":null)"), "ok"},
        {source_with(R"("width":1,"thumbnail":5)"), "invalid type: integer `5`, expected a string"},
        {source_with(R"("width":1,"kind":"movie")"), "unknown variant `movie`, expected `video` or `audio`"},
        {source_with(R"("width":1,"kind":{"audio":null})"), "ok"},
        {source_with(R"("width":1,"kind":{})"), "invalid value: map, expected map with a single key"},
        {source_with(R"("width":1,"kind":{"audio":null,"video":null})"), "invalid value: map, expected map with a single key"},
        {source_with(R"("width":1,"kind":{"audio":1})"), "invalid type: integer `1`, expected unit"},
        {source_with(R"("width":1,"kind":3)"), "invalid type: integer `3`, expected string or map"},
        {source_with(R"("width":1,"kind":null)"), "invalid type: null, expected string or map"},
        {source_with(R"("width":1,"cursor":[{"t":0,"x":0,"y":0,"click":null}])"), "invalid type: null, expected a boolean"},
        {source_with(R"("width":1,"cursor":{})"), "invalid type: map, expected a sequence"},
        {source_with(R"("width":1,"recording":[null])"), "invalid length 1, expected struct RecordingTracks with 2 elements"},
        {source_with(R"("width":1,"recording":[null,null,null])"), "invalid length 3, expected fewer elements in array"},
        {R"({"width":"x","name":"S"})", "invalid type: string \"x\", expected u32"},
        {R"({"name":"S"})", "missing field `id`"},
        {"5", "invalid type: integer `5`, expected struct Source"},
    };
    for (const auto& c : source_cases) EXPECT_EQ(outcome(model::read_source, c.text), c.message) << c.text;

    // An integer is accepted for an f64, so size 1 passes. An array fills the six fields by
    // position, and an empty one leaves them all at their defaults. Text quoted in a message is
    // escaped again, so a tab appears as a backslash and a t.
    const Case webcam_cases[] = {
        {R"({"size":1})", "ok"},
        {R"({"visible":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"size":null})", "invalid type: null, expected f64"},
        {R"({"size":"big"})", "invalid type: string \"big\", expected f64"},
        {R"({"size":"a\"b\\c\td"})", "invalid type: string \"a\\\"b\\\\c\\td\", expected f64"},
        {"[]", "ok"},
        {"[true,true,0.25,1,1,1,7]", "invalid length 7, expected fewer elements in array"},
        {"null", "invalid type: null, expected struct WebcamStyle"},
    };
    for (const auto& c : webcam_cases) EXPECT_EQ(outcome(model::read_webcam_style, c.text), c.message) << c.text;

    // For a short array the length reported is the position, from 0, of the first element that has
    // no default. An empty project array gives 1, because the version at 0 may be missing. Six
    // elements give 7, because the audio clips at 6 may be missing but the zooms at 7 may not.
    const Case other_cases[] = {
        {R"({"revision":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"revision":3.0})", "invalid type: floating point `3.0`, expected u64"},
        {R"({"name":5})", "invalid type: integer `5`, expected a string"},
        {R"({"name":"P","revision":1,"sources":[],"clips":[],"style":null})", "invalid type: null, expected struct Style"},
        {R"({"name":"P"})", "missing field `id`"},
        {"null", "invalid type: null, expected struct Project"},
        {"[]", "invalid length 1, expected struct Project with 10 elements"},
        {R"([5,"p","P",0,[],[]])", "invalid length 7, expected struct Project with 10 elements"},
        {R"({"clips":[{"id":7,"speed":true}]})", "invalid type: integer `7`, expected a string"},
        {R"({"clips":[{"gapBefore":null}]})", "invalid type: null, expected f64"},
        {R"({"clips":[{"webcam":null}]})", "invalid type: null, expected struct WebcamStyle"},
        {R"({"zooms":[["z",0,1]]})", "invalid length 3, expected struct Zoom with 7 elements"},
        {R"({"audioClips":[{"captions":[{"id":"c","start":0,"end":1,"text":"t","words":[{"start":0,"end":1}]}]}]})",
         "missing field `text`"},
    };
    for (const auto& c : other_cases) EXPECT_EQ(outcome(model::read_project, c.text), c.message) << c.text;
}

// The clip's unknown key "extra" is ignored. The style comes as an array holding the default
// values, so it must equal make_default().
TEST(ValueReader, FillsMissingKeysAndDoesNotMigrate) {
    auto project = model::read_project(parse(
        R"({"id":"p","name":"P","revision":2,"sources":[],"clips":[{"id":"c","sourceId":"s","name":"C","in":0,"out":1,"speed":1,"extra":[1]}],)"
        R"("zooms":[],"style":["dusk",7,16,40,"16:9",1.5],"captionStyle":{"size":40}})"));
    ASSERT_TRUE(project.has_value()) << project.error();
    // A missing version reads as 1 and stays 1.
    EXPECT_EQ(project->schema_version, 1u);
    EXPECT_TRUE(project->audio_clips.empty());
    EXPECT_EQ(project->clips[0].webcam, model::WebcamStyle{});
    EXPECT_TRUE(project->clips[0].audio);
    // Only the size is given, so the expected style is the default with that one field changed.
    model::CaptionStyle style;
    style.size = 40;
    EXPECT_EQ(project->caption_style, style);
    EXPECT_EQ(project->style, model::Style::make_default());

    auto cue = model::read_cue(parse(R"({"id":"c","start":1,"end":2,"text":"Hi"})"));
    ASSERT_TRUE(cue.has_value());
    EXPECT_TRUE(cue->words.empty());
    // Four elements fill id, start, end and text; the words are left off and stay empty, as in the
    // object form.
    EXPECT_EQ(model::read_cues(parse("[[\"c\",1,2,\"Hi\"]]")).value().at(0), *cue);
}

TEST(ValueReader, ReadsBackEveryRecordItsJsonValueCameFrom) {
    model::Project project = model::Project::make_default();
    model::Source source;
    source.kind = model::MediaKind::audio;
    // One companion is set and one is empty, so both states of an optional make the trip.
    source.recording = model::RecordingTracks{"m", std::nullopt};
    source.id = "s";
    source.duration = 10;
    // Above 2147483647, so reading through a signed 32-bit integer would spoil it.
    source.width = 4000000000u;
    source.cursor = model::make_cursor({{0.5, 0.1, 0.9, true}});
    source.thumbnail = "/t.jpg";
    project.sources.push_back(source);
    // The largest u64. A double cannot hold it exactly and a signed 64-bit integer cannot hold it
    // at all, so it must stay unsigned both ways.
    project.revision = 18446744073709551615ull;
    model::Clip clip;
    clip.webcam.mirror = false;
    clip.id = "c";
    project.clips.push_back(clip);
    model::AudioClip audio;
    audio.linked_clip_id = "c";
    // A caption with a word in it takes the comparison down to the deepest nested list.
    audio.captions.push_back({"q", 1, 2, "x", {{1, 2, "x"}}});
    project.audio_clips.push_back(audio);
    project.zooms.push_back({"z", 1, 2, 3, 0.25, 0.75, true});
    auto back = model::read_project(model::to_json(project));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, project);

    // A double that is not finite has no JSON number and does not come back.
    project.zooms[0].scale = INFINITY;
    EXPECT_EQ(model::read_project(model::to_json(project)).error(), "invalid type: null, expected f64");
}
