/*
 * Runs the zoom, style, webcam and rename edits through apply_edit on small fixture projects and
 * compares the project, or the exact failure sentence, afterwards. A table of bad requests comes
 * first, then tests that follow one kind of edit through its effects on the project. Each test,
 * and each table row, builds its own project, so rows can be added or reordered freely. Within a
 * test the edits may build on one another, and there the order of the calls matters.
 */
#include "engine/look_edits.h"

#include <gtest/gtest.h>

#include "engine/edit.h"
#include "engine/fixture.h"

namespace quorvelle::engine {
namespace {

using nlohmann::json;
using testing::project_with;
using testing::zoom;

struct FailureCase {
    const char* method;
    json params;
    const char* message;
};

TEST(LookEdits, FailWithTheirSentences) {
    // Null counts as a wrong type, not as an absent key. Some rows also pin the order of checks:
    // scale 0.5 is refused for its range although this project has no cursor data either, and the
    // row with zeta and Alpha names Alpha because nlohmann::json keeps object keys sorted and 'A'
    // comes before 'z'.
    const FailureCase cases[] = {
        {"zoom.add", {{"end", 2}}, "start must be a finite number"},
        {"zoom.add", {{"start", 1}}, "end must be a finite number"},
        {"zoom.add", {{"start", 1}, {"end", 2}, {"scale", "2"}}, "scale must be a finite number"},
        {"zoom.add", {{"start", 1}, {"end", 2}, {"y", nullptr}}, "y must be a finite number"},
        {"zoom.add", {{"start", 1}, {"end", 2}, {"follow", nullptr}}, "follow must be boolean"},
        {"zoom.update", {{"start", 1}}, "id must be text"},
        {"zoom.update", {{"id", "nope"}}, "Zoom does not exist"},
        {"zoom.update", {{"id", "z0"}, {"x", true}}, "x must be a finite number"},
        {"zoom.update", {{"id", "z0"}, {"follow", nullptr}}, "follow must be boolean"},
        {"zoom.delete", json::object(), "id must be text"},
        {"zoom.delete", {{"id", "nope"}}, "Zoom does not exist"},
        {"zoom.auto", {{"scale", nullptr}}, "scale must be a finite number"},
        {"zoom.auto", {{"scale", 0.5}}, "Zoom scale must be between 1 and 4"},
        {"zoom.auto", {{"scale", 4.5}}, "Zoom scale must be between 1 and 4"},
        {"zoom.auto", json::object(),
         "No cursor data in the timeline. Auto-follow requires a recording with cursor data."},
        {"style.update", json::array(), "Style must be an object"},
        {"style.update", {{"padding", 1}, {"expectedRevision", 3}}, "Unknown style property: expectedRevision"},
        {"style.update", {{"zeta", 1}, {"Alpha", 1}}, "Unknown style property: Alpha"},
        {"style.update", {{"background", 1}}, "background must be text"},
        {"style.update", {{"aspectRatio", nullptr}}, "aspectRatio must be text"},
        {"style.update", {{"cursorScale", "2"}}, "cursorScale must be a finite number"},
        {"webcam.update", {{"size", 0.3}}, "clipId must be text"},
        {"webcam.update", {{"clipId", "c0"}, {"size", 0.3}}, "This clip has no recorded webcam"},
        {"project.rename", {{"name", nullptr}}, "name must be text"},
    };
    for (const auto& c : cases) {
        auto project = project_with({{0, 0, 10}});
        // The zoom.update rows need z0 to exist, so that they get past the id lookup and fail on
        // the field under test.
        project.zooms = {zoom(1, 2, "z0")};
        // Comparing whole results makes an unexpected success fail here as well as a wrong
        // sentence.
        EXPECT_EQ(apply_edit(project, c.method, c.params), Result<void>(fail(c.message)))
            << c.method << " " << c.params;
    }
}

TEST(ZoomEdits, AddUpdateDelete) {
    auto project = project_with({{0, 0, 10}});
    // With only start and end given, the edit has to supply the id and the defaults checked below.
    ASSERT_TRUE(apply_edit(project, "zoom.add", {{"start", 1}, {"end", 3}}));
    ASSERT_EQ(project.zooms.size(), 1u);
    // This must be a copy: a reference into zooms would change along with the update, and the
    // comparison below would prove nothing.
    model::Zoom added = project.zooms[0];
    EXPECT_EQ(added.id.size(), 36u);
    EXPECT_EQ(added.scale, 1.5);
    EXPECT_EQ(added.x, 0.5);
    EXPECT_EQ(added.y, 0.5);
    EXPECT_TRUE(added.follow);

    ASSERT_TRUE(apply_edit(project, "zoom.update", {{"id", added.id}, {"end", 4}}));
    model::Zoom expected = added;
    expected.end = 4;
    EXPECT_EQ(project.zooms[0], expected) << "only end changes";
    ASSERT_TRUE(apply_edit(project, "zoom.update",
                           {{"id", added.id}, {"scale", 2}, {"follow", false}}));
    EXPECT_EQ(project.zooms[0].scale, 2);
    EXPECT_FALSE(project.zooms[0].follow);

    // The list is now the added zoom, z1 and z2. Deleting the middle one shows that the id picks
    // the zoom and that z2 moves down to index 1.
    project.zooms.push_back(zoom(5, 6, "z1"));
    project.zooms.push_back(zoom(7, 8, "z2"));
    ASSERT_TRUE(apply_edit(project, "zoom.delete", {{"id", "z1"}}));
    ASSERT_EQ(project.zooms.size(), 2u);
    EXPECT_EQ(project.zooms[1].id, "z2");
}

// Every sample gets the same position, since the placement cases look only at times. Passing false
// gives plain cursor movement without a press.
model::CursorPoint click(double t, bool pressed = true) {
    return {.t = t, .x = 0.25, .y = 0.75, .click = pressed};
}

struct AutoCase {
    const char* name;
    // An initializer_list does not own its elements. They live as long as the cases array in the
    // test, so a row must not be copied out to outlive it.
    std::initializer_list<testing::ClipShape> clips;
    std::vector<model::CursorPoint> cursor;
    std::vector<std::pair<double, double>> expected;
};

TEST(ZoomAuto, PlacesZoomsOnClicks) {
    // A click at timeline second t asks for a zoom from t - 1.1 to t + 3, cut to its clip. Clicks
    // at 2 and 3.5 give 0.9..5 and 2.4..6.5, which overlap and merge into 0.9..6.5. In the speed
    // case source second 6 lies at 10 + (6 - 2) / 2 = 12, hence 10.9..15. Pieces of 1.3 and 1.4
    // seconds are dropped, while 1.6 seconds is kept.
    const AutoCase cases[] = {
        {"merge and hold", {{0, 0, 10}}, {click(2), click(3.5), click(9.5)}, {{0.9, 6.5}, {8.4, 10}}},
        {"too short at the end", {{0, 0, 10}}, {click(9.8)}, {}},
        {"clamped at the start", {{0, 0, 10}}, {click(0.5)}, {{0, 3.5}}},
        {"speed", {{10, 2, 20, 2}}, {click(6)}, {{10.9, 15}}},
        {"no click follows the clip", {{0, 0, 10}}, {click(-1, false), click(3, false)}, {{0, 10}}},
        {"clip too short", {{0, 0, 1.4}}, {click(0.5)}, {}},
        {"zooms stay within their clip", {{0, 0, 3}, {0, 0, 3}}, {click(2.5)}, {{1.4, 3}, {4.4, 6}}},
    };
    for (const auto& c : cases) {
        auto project = project_with(c.clips);
        project.sources[0].cursor = model::make_cursor(c.cursor);
        // The edit replaces the existing zooms: this one must be gone even in the cases that
        // expect none.
        project.zooms = {zoom(0, 1, "old")};
        ASSERT_TRUE(apply_edit(project, "zoom.auto", {{"scale", 2}})) << c.name;
        ASSERT_EQ(project.zooms.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            // Sums such as 2 - 1.1 are not exact in binary, so the times get a tolerance.
            EXPECT_NEAR(project.zooms[i].start, c.expected[i].first, 1e-9) << c.name;
            EXPECT_NEAR(project.zooms[i].end, c.expected[i].second, 1e-9) << c.name;
            EXPECT_EQ(project.zooms[i].scale, 2);
            EXPECT_TRUE(project.zooms[i].follow);
        }
    }
}

TEST(ZoomAuto, TakesThePositionOfTheFirstSampleInRange) {
    // The clip plays source seconds 5 to 10. The sample at 1 lies before it, so the one at 6 sets
    // the position, and the later one at 7 must not override it.
    auto project = project_with({{0, 5, 10}});
    project.sources[0].cursor = model::make_cursor(
        {{.t = 1, .x = 0.1, .y = 0.1}, {.t = 6, .x = 0.6, .y = 0.4}, {.t = 7, .x = 0.9, .y = 0.9}});
    ASSERT_TRUE(apply_edit(project, "zoom.auto", json::object()));
    ASSERT_EQ(project.zooms.size(), 1u);
    EXPECT_EQ(project.zooms[0].x, 0.6);
    EXPECT_EQ(project.zooms[0].y, 0.4);
    EXPECT_EQ(project.zooms[0].scale, 1.5);
}

TEST(ZoomAuto, FailsWithoutSamplesInAnyClipOrWithAMissingSource) {
    auto project = project_with({{0, 0, 10}});
    // The source does have a sample, but second 50 is outside the clip's 0 to 10, which counts as
    // having no cursor data.
    project.sources[0].cursor = model::make_cursor({click(50)});
    EXPECT_EQ(apply_edit(project, "zoom.auto", json::object()),
              Result<void>(fail("No cursor data in the timeline. Auto-follow requires a "
                                "recording with cursor data.")));
    // A clip whose source cannot be found is reported by the source's id, not treated as a clip
    // without samples.
    project.clips[0].source_id = "gone";
    EXPECT_EQ(apply_edit(project, "zoom.auto", json::object()),
              Result<void>(fail("Source gone does not exist")));
}

TEST(StyleUpdate, ChangesOnlyTheGivenFields) {
    auto project = project_with({});
    // An empty object is a valid request that changes nothing.
    ASSERT_TRUE(apply_edit(project, "style.update", json::object()));
    EXPECT_EQ(project.style, model::Style{});
    ASSERT_TRUE(apply_edit(project, "style.update",
                           {{"background", "ocean"}, {"padding", 30}, {"cursorScale", 2}}));
    model::Style expected;
    expected.background = "ocean";
    expected.padding = 30;  // out of range: validation refuses it, not the edit
    expected.cursor_scale = 2;
    EXPECT_EQ(project.style, expected);
}

TEST(WebcamUpdate, MergesReadsAndValidatesTheBubble) {
    auto project = project_with({{0, 0, 10}});
    // Without a recorded webcam track the edit would be refused before it read any of the bubble's
    // fields.
    project.sources[0].recording = model::RecordingTracks{.microphone = {}, .webcam = "cam"};

    ASSERT_TRUE(apply_edit(project, "webcam.update",
                           {{"clipId", "c0"}, {"size", 0.3}, {"visible", false}}));
    // Fields the request leaves out stay at their defaults.
    model::WebcamStyle expected;
    expected.size = 0.3;
    expected.visible = false;
    EXPECT_EQ(project.clips[0].webcam, expected);

    // Only the start of this sentence is pinned.
    auto text_size = apply_edit(project, "webcam.update", {{"clipId", "c0"}, {"size", "big"}});
    ASSERT_FALSE(text_size);
    EXPECT_TRUE(text_size.error().starts_with("invalid type: string")) << text_size.error();
    // 0.6 reads as a number but exceeds 0.5. Unlike the style padding above, this range is
    // enforced by the edit itself.
    EXPECT_EQ(apply_edit(project, "webcam.update", {{"clipId", "c0"}, {"size", 0.6}}),
              Result<void>(fail("Webcam size must be 0.12..0.5; position and roundness must be 0..1")));

    project.clips[0].source_id = "gone";
    EXPECT_EQ(apply_edit(project, "webcam.update", {{"clipId", "c0"}}),
              Result<void>(fail("Source gone does not exist")));
}

TEST(ProjectRename, TrimsUnicodeWhiteSpace) {
    // The second row ends in a no-break space and a paragraph separator and starts with an
    // ideographic space, which a trim limited to ASCII would leave in place. Spaces inside the
    // name stay, and a name of blanks is stored as empty rather than refused.
    const std::pair<const char*, const char*> cases[] = {
        {"  My demo\t", "My demo"},
        {"\u3000Demo\u00a0\u2029", "Demo"},
        {"   ", ""},
        {"a  b", "a  b"},
    };
    for (const auto& [given, stored] : cases) {
        auto project = project_with({});
        ASSERT_TRUE(apply_edit(project, "project.rename", {{"name", given}}));
        EXPECT_EQ(project.name, stored);
    }
}

}  // namespace
}  // namespace quorvelle::engine
