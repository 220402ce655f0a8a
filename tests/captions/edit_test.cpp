/*
 * Checks the caption operations of engine::apply_edit, which takes a project, a method name and
 * JSON parameters, changes the project in place and answers with an error sentence on refusal. Add
 * and update take times in output seconds and store them in source seconds. The fixture's clip a1
 * starts at output second 10 and source second 4 and plays at double speed, so source = 4 +
 * (output - 10) * 2, and its output range 10..18 covers source 4..20. Each scenario starts from a
 * new fixture.
 */
#include "engine/edit.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "captions/narration_fixture.h"

namespace engine = quorvelle::engine;
namespace test_support = quorvelle::test_support;
namespace model = quorvelle::model;
using nlohmann::json;

namespace {

model::Project fixture() { return test_support::two_cue_fixture(); }

// Returns a reference into the project, so the project must outlive it; at() throws if there is no
// clip.
const model::AudioClip& clip_of(const model::Project& project) { return project.audio_clips.at(0); }

}  // namespace

TEST(CaptionEdit, RefusesWithOneSentence) {
    struct Case {
        const char* method;
        json params;
        std::string message;
    };
    const std::string outside = "Caption timing must stay inside its audio clip in OUTPUT seconds";
    // Several cases are wrong in one way only, others show which check comes first. Parameters
    // that are an array count as having no audioId. An update with both a start outside the clip
    // and a text that is a number reports the timing. The limits are tight: 9.99 maps to source
    // 3.98, below 4, and 18.01 maps to 20.02, above 20.
    const Case cases[] = {
        {"captions.add", json::object(), "audioId required"},
        {"captions.clear", {{"audioId", 5}}, "audioId required"},
        {"captions.delete", json::array(), "audioId required"},
        {"captions.clear", {{"audioId", "gone"}}, "Audio clip no longer exists"},
        {"captions.replace", {{"audioId", "a1"}}, "Invalid generated captions"},
        {"captions.replace", {{"audioId", "a1"}, {"cues", json::object()}}, "Invalid generated captions"},
        {"captions.replace", {{"audioId", "a1"}, {"cues", {{{"id", "x"}, {"start", 1}, {"end", 2}}}}},
         "Invalid generated captions"},
        {"captions.update", {{"audioId", "a1"}, {"id", "unknown"}}, "Caption no longer exists"},
        {"captions.update", {{"audioId", "a1"}, {"id", 1}}, "Caption no longer exists"},
        {"captions.delete", {{"audioId", "a1"}}, "Caption no longer exists"},
        {"captions.update", {{"audioId", "a1"}, {"id", "c1"}, {"start", "5"}}, "start must be finite"},
        {"captions.update", {{"audioId", "a1"}, {"id", "c1"}, {"end", nullptr}}, "end must be finite"},
        {"captions.add", {{"audioId", "a1"}, {"start", true}}, "start must be finite"},
        {"captions.update", {{"audioId", "a1"}, {"id", "c1"}, {"text", 5}}, "Caption text must be text"},
        {"captions.add", {{"audioId", "a1"}, {"start", 9.99}}, outside},
        {"captions.add", {{"audioId", "a1"}, {"end", 18.01}}, outside},
        {"captions.update", {{"audioId", "a1"}, {"id", "c1"}, {"start", 9.99}, {"text", 5}}, outside},
        {"captions.frobnicate", {{"audioId", "a1"}}, "captions.frobnicate is not an editable operation"},
    };
    for (const auto& c : cases) {
        // A new project for each case, so an edit that wrongly went through could not disturb the
        // cases after it.
        model::Project project = fixture();
        const auto result = engine::apply_edit(project, c.method, c.params);
        ASSERT_FALSE(result.has_value()) << c.method << " " << c.params.dump();
        EXPECT_EQ(result.error(), c.message) << c.method << " " << c.params.dump();
    }
}

TEST(CaptionEdit, AddsACueInOutputSecondsAtTheEnd) {
    model::Project project = fixture();
    ASSERT_TRUE(engine::apply_edit(project, "captions.add",
                               {{"audioId", "a1"}, {"start", 10.5}, {"end", 11.5}, {"text", "  Hi\n"}}));
    // Taken after the edit, because adding a cue may move the list's storage; the reference to the
    // added cue below relies on that too.
    const auto& cues = clip_of(project).captions;
    ASSERT_EQ(cues.size(), 3u);
    const model::Cue& added = cues.back();
    // 36 characters is the length of a UUID written with hyphens; the id is made by the edit,
    // since the parameters gave none.
    EXPECT_EQ(added.id.size(), 36u);
    EXPECT_NE(added.id, "c1");
    // 4 + (10.5 - 10) * 2 = 5, and the end is 4 + (11.5 - 10) * 2 = 7.
    EXPECT_DOUBLE_EQ(added.start, 5);
    EXPECT_DOUBLE_EQ(added.end, 7);
    EXPECT_EQ(added.text, "Hi");
    EXPECT_TRUE(added.words.empty());

    // One millisecond of source time of slack at either end of the clip.
    model::Project edge = fixture();
    ASSERT_TRUE(engine::apply_edit(edge, "captions.add",
                               {{"audioId", "a1"}, {"start", 9.9996}, {"end", 18.0004}, {"text", "x"}}));
    // The times are stored as computed and not pulled back to the clip: 4 + (9.9996 - 10) * 2 =
    // 3.9992, which is 0.0008 before the clip's first source second and within the slack.
    EXPECT_NEAR(clip_of(edge).captions.back().start, 3.9992, 1e-9);
    EXPECT_NEAR(clip_of(edge).captions.back().end, 20.0008, 1e-9);

    // Without times the new cue keeps source 0..0; validation decides about it later.
    model::Project bare = fixture();
    ASSERT_TRUE(engine::apply_edit(bare, "captions.add", {{"audioId", "a1"}}));
    EXPECT_EQ(clip_of(bare).captions.back().start, 0);
    EXPECT_EQ(clip_of(bare).captions.back().text, "");
}

TEST(CaptionEdit, UpdatesAndDropsWordsOnAnyChange) {
    // Re-timing a generated cue keeps, as text, the words it showed inside the clip.
    model::Project retimed = fixture();
    // Only the start is given, so only the start is converted and replaced.
    ASSERT_TRUE(engine::apply_edit(retimed, "captions.update", {{"audioId", "a1"}, {"id", "c2"}, {"start", 17}}));
    const model::Cue& c2 = clip_of(retimed).captions[1];
    EXPECT_EQ(c2.text, "late");
    EXPECT_TRUE(c2.words.empty());
    EXPECT_DOUBLE_EQ(c2.start, 18);  // 4 + (17 - 10) * 2
    // The old end stays at 22 although the clip stops at source 20; an end that the update does
    // not name is not held to the clip's range.
    EXPECT_DOUBLE_EQ(c2.end, 22);

    // A new text is trimmed and replaces the words; the times stay.
    model::Project retexted = fixture();
    // The text starts with a no-break space, so trimming has to know Unicode white space and not
    // just the ASCII kind.
    ASSERT_TRUE(engine::apply_edit(retexted, "captions.update",
                               {{"audioId", "a1"}, {"id", "c1"}, {"text", "\u00a0 word "}}));
    const model::Cue& c1 = clip_of(retexted).captions[0];
    EXPECT_EQ(c1.text, "word");
    EXPECT_TRUE(c1.words.empty());
    EXPECT_DOUBLE_EQ(c1.start, 5);
    EXPECT_DOUBLE_EQ(c1.end, 7);

    // An update that names no field changes nothing.
    model::Project untouched = fixture();
    ASSERT_TRUE(engine::apply_edit(untouched, "captions.update", {{"audioId", "a1"}, {"id", "c1"}}));
    // Compares the whole clips with a second fixture, which works because the fixture gives equal
    // clips on each call. It would also catch words being dropped by an update without fields.
    EXPECT_TRUE(untouched.audio_clips == fixture().audio_clips);
}

TEST(CaptionEdit, DeletesClearsAndReplacesCueLists) {
    model::Project deleted = fixture();
    ASSERT_TRUE(engine::apply_edit(deleted, "captions.delete", {{"audioId", "a1"}, {"id", "c1"}}));
    ASSERT_EQ(clip_of(deleted).captions.size(), 1u);
    EXPECT_EQ(clip_of(deleted).captions[0].id, "c2");

    model::Project cleared = fixture();
    ASSERT_TRUE(engine::apply_edit(cleared, "captions.clear", {{"audioId", "a1"}}));
    EXPECT_TRUE(clip_of(cleared).captions.empty());
    // Clearing a list that is already empty succeeds as well.
    ASSERT_TRUE(engine::apply_edit(cleared, "captions.clear", {{"audioId", "a1"}}));

    model::Project replaced = fixture();
    // These times go in without the range check of add and update: 1 and 9 would lie before output
    // second 10 and be refused there. The extra pair of braces after "words" makes it an array
    // holding one object.
    const json cues = json::array({
        {{"id", "n2"}, {"start", 9}, {"end", 10}, {"text", "second"}},
        {{"id", "n1"}, {"start", 1}, {"end", 2}, {"text", "first"},
         {"words", {{{"start", 1}, {"end", 2}, {"text", " first"}}}}},
    });
    ASSERT_TRUE(engine::apply_edit(replaced, "captions.replace", {{"audioId", "a1"}, {"cues", cues}}));
    const auto& list = clip_of(replaced).captions;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "n2");  // kept in the given order
    EXPECT_EQ(list[1].words.size(), 1u);
    // An empty array is a valid replacement and empties the clip, while a missing or non-array
    // cues value is refused.
    ASSERT_TRUE(engine::apply_edit(replaced, "captions.replace", {{"audioId", "a1"}, {"cues", json::array()}}));
    EXPECT_TRUE(clip_of(replaced).captions.empty());
}

TEST(CaptionEdit, RestylesOnlyTheGivenKeys) {
    model::Project project = fixture();
    // Style belongs to the project, so no audioId is needed, and a key the style does not have is
    // ignored.
    ASSERT_TRUE(engine::apply_edit(project, "captions.style", {{"position", "top"}, {"other", 1}}));
    // Starts from a default style, so the comparison also proves that the other fields kept their
    // values.
    model::CaptionStyle expected;
    expected.position = "top";
    EXPECT_EQ(project.caption_style, expected);

    model::Project wrong_kind = fixture();
    const auto refused = engine::apply_edit(wrong_kind, "captions.style", {{"color", nullptr}});
    ASSERT_FALSE(refused);
    // rfind with position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(refused.error().rfind("invalid type: ", 0), 0u) << refused.error();

    model::Project big = fixture();
    // 70 is above the limit of 64. Unlike captions.add, which leaves a cue without text to later
    // validation, a style edit is validated at once.
    const auto result = engine::apply_edit(big, "captions.style", {{"size", 70}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "Invalid caption style: size 20\u201364, opacity 0\u20131, hex colors and "
              "top/center/bottom position required");
}
