#include "captions/inspect.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


namespace captions = quorvelle::captions;
namespace model = quorvelle::model;
using nlohmann::json;

namespace {

captions::Word word(double start, double end, std::string text) {
    return captions::Word{start, end, std::move(text)};
}

// A clip playing source seconds 4..20 at speed 2 from output second 10 (so output 10..18),
// with a generated cue inside it and one that runs past its out point.
model::Project fixture() {
    model::Project project = model::Project::make_default();
    model::Source source;
    source.kind = model::MediaKind::audio;
    source.id = "s1";
    source.name = "narration";
    source.path = "/tmp/narration.wav";
    source.duration = 30;
    source.width = source.height = 1;
    source.has_audio = true;
    project.sources.push_back(source);
    model::AudioClip clip;
    clip.id = "a1";
    clip.source_id = "s1";
    clip.name = "narration";
    clip.start = 10;
    clip.in = 4;
    clip.out = 20;
    clip.speed = 2;
    clip.captions.push_back(captions::Cue{"c1", 5, 7, "Hello world", {word(5, 6, " Hello"), word(6, 7, " world")}});
    clip.captions.push_back(captions::Cue{"c2", 18, 22, "late gone", {word(18, 19, " late"), word(21, 22, " gone")}});
    project.audio_clips.push_back(clip);
    return project;
}

}  // namespace

TEST(CaptionInspect, ListsEveryTrackAndTheAudibleCaptions) {
    model::Project project = fixture();
    project.revision = 7;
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
    EXPECT_EQ(view["style"], captions::to_json(project.caption_style));
    EXPECT_EQ(view["tracks"], json::parse(R"([
        {"audioId": "a1", "count": 2, "end": 18.0, "muted": false, "name": "narration",
         "sourceId": "s1", "start": 10.0},
        {"audioId": "a2", "count": 2, "end": 3.0, "muted": true, "name": "room tone",
         "sourceId": "s1", "start": 0.0}])"));
    // Only the audible clip's cues resolve: c1 at 10.5..11.5 and c2 cut to the clip's out.
    ASSERT_EQ(view["cues"].size(), 2u);
    EXPECT_EQ(view["cues"][0]["id"], "c1");
    EXPECT_EQ(view["cues"][0]["start"], 10.5);
    EXPECT_EQ(view["cues"][1]["text"], "late");
    EXPECT_EQ(view["cues"][1]["end"], 18.0);
}
