#pragma once
// Projects holding one narration audio clip with captions, the shape most caption tests
// start from.

#include <string>
#include <utility>
#include <vector>

#include "model/caption.h"
#include "model/project.h"

namespace quorvelle::test_support {

inline model::Word word(double start, double end, std::string text) {
    return model::Word{start, end, std::move(text)};
}

// One audio source "s1" and its clip "a1", which plays source seconds in..out from
// output second `start`.
struct Narration {
    std::string name = "narration";
    double duration = 30;  // of the source
    double start = 0;
    double in = 0;
    double out = 4;
    double speed = 1;
    std::vector<model::Cue> cues;
};

inline model::Project narrated_project(Narration narration) {
    model::Project project = model::Project::make_default();
    model::Source source;
    source.kind = model::MediaKind::audio;
    source.id = "s1";
    source.name = narration.name;
    source.path = "/tmp/" + narration.name + ".wav";
    source.duration = narration.duration;
    source.width = source.height = 1;
    source.has_audio = true;
    project.sources.push_back(source);
    model::AudioClip clip;
    clip.id = "a1";
    clip.source_id = "s1";
    clip.name = narration.name;
    clip.start = narration.start;
    clip.in = narration.in;
    clip.out = narration.out;
    clip.speed = narration.speed;
    clip.captions = std::move(narration.cues);
    project.audio_clips.push_back(clip);
    return project;
}

// A clip playing source seconds 4..20 at speed 2 from output second 10 (so output 10..18),
// with a generated cue inside it and one that runs past its out point.
inline model::Project two_cue_fixture() {
    return narrated_project({.start = 10, .in = 4, .out = 20, .speed = 2,
                             .cues = {model::Cue{"c1", 5, 7, "Hello world", {word(5, 6, " Hello"), word(6, 7, " world")}},
                                      model::Cue{"c2", 18, 22, "late gone",
                                                    {word(18, 19, " late"), word(21, 22, " gone")}}}});
}

}  // namespace quorvelle::test_support
