/*
 * Tests the two steps behind a caption preview. read_preview checks a JSON request against the
 * project and answers with an error, with nothing to show, or with a job that carries the caption
 * text and canvas size. render_preview turns such a job into a PNG data URL and its dimensions.
 * The tests cover the refusals and their order, the captions picked at a given time, and whether
 * the picture agrees with the size reported for it.
 */
#include "captions/preview.h"

#include <gtest/gtest.h>

#include "captions/png_reader.h"

namespace captions = quorvelle::captions;
namespace model = quorvelle::model;
using nlohmann::json;

namespace {

// Two audible clips with overlapping captions: "First" 1..3 and "Second" 2..4 (output).
model::Project fixture() {
    model::Project project = model::Project::make_default();
    project.revision = 9;
    model::Source source;
    source.kind = model::MediaKind::audio;
    source.id = "s1";
    source.duration = 10;
    source.width = source.height = 1;
    source.fps = 30;
    source.has_audio = true;
    project.sources.push_back(source);
    model::AudioClip a;
    a.id = "a1";
    a.source_id = "s1";
    a.out = 10;
    a.captions = {model::Cue{"c1", 1, 3, "First", {}}};
    // The copy shares the source and range of a, and only its id and caption are changed. Both
    // clips therefore play at once, and their captions overlap at 2..3.
    model::AudioClip b = a;
    b.id = "a2";
    b.captions = {model::Cue{"c2", 2, 4, "Second", {}}};
    project.audio_clips = {a, b};
    return project;
}

json request(const model::Project& project, double time) {
    return {{"expectedRevision", project.revision}, {"projectId", project.id}, {"time", time},
            {"width", 1280}, {"height", 720}};
}

}  // namespace

TEST(CaptionPreview, RefusesStaleOrMalformedRequests) {
    const model::Project project = fixture();
    // Starts from a valid request and changes one key, so a refusal can be pinned on that key. A
    // discarded value removes the key instead of setting it.
    const auto with = [&](const char* key, json value) {
        json params = request(project, 1.5);
        if (value.is_discarded()) params.erase(key);
        else params[key] = std::move(value);
        return params;
    };
    const json gone(json::value_t::discarded);
    struct Case {
        const char* name;
        json params;
        std::string message;
    };
    // Both fields are wrong here. Expecting the stale message shows that the revision is compared
    // before the width is looked at.
    json stale_and_bad_width = with("expectedRevision", 8);
    stale_and_bad_width["width"] = 99999;
    // 9.0 equals the revision in value but is stored as a floating-point number, and that alone
    // makes the request stale.
    const Case cases[] = {
        {"no project id", with("projectId", gone), "Stale caption preview"},
        {"another project", with("projectId", "other"), "Stale caption preview"},
        {"older revision, checked first", stale_and_bad_width, "Stale caption preview"},
        {"fractional revision", with("expectedRevision", 9.0), "Stale caption preview"},
        {"no revision", with("expectedRevision", gone), "Stale caption preview"},
        {"time as text", with("time", "1.5"), "time must be a finite number"},
        {"no time", with("time", gone), "time must be a finite number"},
        {"width 3841", with("width", 3841), "Invalid preview width"},
        {"fractional width", with("width", 1280.5), "Invalid preview width"},
        {"no width", with("width", gone), "Invalid preview width"},
        {"negative height", with("height", -1), "Invalid preview height"},
        {"params not an object", json::array(), "Stale caption preview"},
    };
    for (const auto& c : cases) {
        const auto result = captions::read_preview(project, c.params);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.message) << c.name;
    }
}

TEST(CaptionPreview, StacksTheCaptionsShowingAtThatTime) {
    model::Project project = fixture();
    struct Case {
        double time;
        std::optional<std::string> text;
    };
    // A caption shows from its start up to, but not including, its end: "First" is there at 1.0
    // and gone at 3.0, where "Second" stands alone. While both show, a line feed joins them into
    // one text.
    const Case cases[] = {
        {0.5, std::nullopt}, {1.0, "First"},          {2.0, "First\nSecond"},
        {3.0, "Second"},     {4.0, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto result = captions::read_preview(project, request(project, c.time));
        ASSERT_TRUE(result) << c.time << ": " << result.error();
        // There are two layers to check: the outer result must be a success, and the optional
        // inside it is empty when no caption shows.
        ASSERT_EQ(result->has_value(), c.text.has_value()) << c.time;
        if (c.text) { EXPECT_EQ((*result)->text, *c.text) << c.time; }
    }
    // Hidden captions are no error either. At 1.5 "First" would show, so the empty answer comes
    // from the style.
    project.caption_style.visible = false;
    const auto hidden = captions::read_preview(project, request(project, 1.5));
    ASSERT_TRUE(hidden);
    EXPECT_FALSE(hidden->has_value());
}

TEST(CaptionPreview, DrawsTheBoxForTheCanvas) {
    const model::Project project = fixture();
    json params = request(project, 2.5);
    // 3840 is the widest canvas accepted, as 3841 is refused above.
    params["width"] = 3840;
    params["height"] = 2160;
    const auto job = captions::read_preview(project, params);
    ASSERT_TRUE(job && job->has_value());
    const auto answer = captions::render_preview(**job);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["canvasWidth"], 3840);
    EXPECT_EQ((*answer)["canvasHeight"], 2160);
    const std::string url = (*answer)["dataUrl"];
    // The 22 characters dropped are "data:image/png;base64,", which leaves the bare Base64
    // payload.
    const auto png = quorvelle::test::decode_png(*quorvelle::test::decode_base64(url.substr(22)));
    ASSERT_TRUE(png);
    EXPECT_EQ(png->width, (*answer)["width"]);
    EXPECT_EQ(png->height, (*answer)["height"]);

    // A canvas the rasteriser refuses fails with its sentence.
    captions::PreviewRequest tiny = **job;
    // Changed on the job itself, so read_preview has no say in it and the size check of the
    // rendering step is the one under test.
    tiny.width = 10;
    const auto refused = captions::render_preview(tiny);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Invalid caption canvas size");
}
