/*
 * Builds in-memory model projects for tests to edit. project_with starts from the default project,
 * adds one source and turns each ClipShape into a clip on it; add_narration then extends that same
 * project in place, while zoom returns a value the caller must place itself.
 */
#pragma once
// Small projects for the engine tests: one silent 100-second screen source "screen" and
// clips named c0, c1, ... laid out as the test says.

#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

#include "model/project.h"

namespace quorvelle::engine::testing {

// Field order matters to positional lists: {2, 0, 5} means gap 2, in 0, out 5 and the default
// speed 1.
struct ClipShape {
    double gap_before = 0;
    double in = 0;
    double out = 10;
    double speed = 1;
};

inline model::Source screen_source(std::string id = "screen", double duration = 100) {
    model::Source source;
    source.kind = model::MediaKind::video;
    source.id = std::move(id);
    source.name = "Screen";
    source.path = "/media/screen.mp4";
    source.duration = duration;
    source.width = 1920;
    source.height = 1080;
    source.fps = 30;
    source.has_audio = false;
    return source;
}

inline model::Project project_with(std::initializer_list<ClipShape> clips) {
    model::Project project = model::Project::make_default();
    project.sources.push_back(screen_source());
    int n = 0;
    for (const auto& shape : clips) {
        model::Clip clip;
        clip.id = "c" + std::to_string(n++);
        clip.source_id = "screen";
        clip.name = "Screen";
        clip.gap_before = shape.gap_before;
        clip.in = shape.in;
        clip.out = shape.out;
        clip.speed = shape.speed;
        project.clips.push_back(clip);
    }
    return project;
}

inline model::Zoom zoom(double start, double end, std::string id = "") {
    model::Zoom z;
    // An empty id means the test does not care, so model::id() supplies one.
    z.id = id.empty() ? model::id() : std::move(id);
    z.start = start;
    z.end = end;
    z.scale = 1.5;
    z.follow = true;
    return z;
}

// An unlinked audio clip of its own audio source, added to the project.
inline model::AudioClip& add_narration(model::Project& project, std::string id, double start,
                                       double in, double out) {
    // The source count decides whether "voice" must be added, so a second narration reuses it;
    // this relies on the screen being the only other source.
    if (project.sources.size() < 2) {
        model::Source voice = screen_source("voice", 100);
        voice.kind = model::MediaKind::audio;
        voice.has_audio = true;
        project.sources.push_back(voice);
    }
    model::AudioClip audio;
    audio.id = std::move(id);
    audio.source_id = "voice";
    audio.name = "Voice";
    audio.start = start;
    audio.in = in;
    audio.out = out;
    project.audio_clips.push_back(audio);
    // The reference points into audio_clips, so use it before adding another clip, which may
    // invalidate it.
    return project.audio_clips.back();
}

}  // namespace quorvelle::engine::testing
