/*
 * Checks the JSON summary that captions::inspect builds from a project. The test takes the shared
 * two-cue project, adds a muted copy of its audio clip and inspects the result once. Both clips
 * are expected in the track list, while the cue list should hold only what the audible clip puts
 * on the output timeline.
 */
#include "captions/inspect.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "captions/narration_fixture.h"

namespace captions = quorvelle::captions;
namespace test_support = quorvelle::test_support;
namespace model = quorvelle::model;
using nlohmann::json;

namespace {

model::Project fixture() { return test_support::two_cue_fixture(); }

}  // namespace

TEST(CaptionInspect, ListsEveryTrackAndTheAudibleCaptions) {
    model::Project project = fixture();
    project.revision = 7;
    // The copy keeps both cues, which lie at source seconds 5..7 and 18..22, outside its new 0..3
    // range. Its track count is still 2, so count follows the stored captions and not the resolved
    // ones.
    model::AudioClip muted = project.audio_clips[0];
    muted.id = "a2";
    muted.name = "room tone";
    muted.volume = 0;
    muted.start = 0;
    muted.in = 0;
    muted.out = 3;
    muted.speed = 1;
    project.audio_clips.push_back(muted);

    const json view = captions::inspect(project);
    std::vector<std::string> keys;
    for (const auto& [key, value] : view.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"cues", "projectId", "revision", "style", "tracks"}));
    EXPECT_EQ(view["projectId"], project.id);
    EXPECT_EQ(view["revision"], 7);
    EXPECT_EQ(view["style"], model::to_json(project.caption_style));
    EXPECT_EQ(view["tracks"], json::parse(R"([
        {"audioId": "a1", "count": 2, "end": 18.0, "muted": false, "name": "narration",
         "sourceId": "s1", "start": 10.0},
        {"audioId": "a2", "count": 2, "end": 3.0, "muted": true, "name": "room tone",
         "sourceId": "s1", "start": 0.0}])"));
    // Only the audible clip's cues resolve: c1 at 10.5..11.5 and c2 cut to the clip's out.
    ASSERT_EQ(view["cues"].size(), 2u);
    EXPECT_EQ(view["cues"][0]["id"], "c1");
    EXPECT_EQ(view["cues"][0]["start"], 10.5);
    // "gone" is spoken at source 21..22, past the out point at 20, so only "late" is left of the
    // text. The cut end is 10 + (20 - 4) / 2 = 18.
    EXPECT_EQ(view["cues"][1]["text"], "late");
    EXPECT_EQ(view["cues"][1]["end"], 18.0);
}
