#pragma once
// A small project that passes validation, for tests to break one invariant at a time:
// a screen recording with sound and a microphone companion, one clip of it, one narration
// source with a narration clip carrying a caption, and one zoom.

#include <string>

#include "captions/raster/font.h"
#include "model/project.h"

namespace quorvelle::testing {

// The check of caption texts the core hands to validation: the caption font's coverage.
inline constexpr model::CaptionTextCheck caption_font = captions::raster::validate_text;

inline model::Source make_source(std::string id, model::MediaKind kind, double duration, bool has_audio) {
    model::Source source;
    source.kind = kind;
    source.id = id;
    source.name = id + " name";
    source.path = "/media/" + id;
    source.duration = duration;
    source.width = kind == model::MediaKind::video ? 1920 : 1;
    source.height = kind == model::MediaKind::video ? 1080 : 1;
    source.fps = 30;
    source.has_audio = has_audio;
    return source;
}

inline model::Clip make_clip(std::string id, std::string source_id, double in, double out, double speed = 1) {
    model::Clip clip;
    clip.id = std::move(id);
    clip.source_id = std::move(source_id);
    clip.name = clip.id;
    clip.in = in;
    clip.out = out;
    clip.speed = speed;
    return clip;
}

inline model::AudioClip make_audio(std::string id, std::string source_id, double start, double in,
                                   double out, double speed = 1) {
    model::AudioClip audio;
    audio.id = std::move(id);
    audio.source_id = std::move(source_id);
    audio.name = audio.id;
    audio.start = start;
    audio.in = in;
    audio.out = out;
    audio.speed = speed;
    audio.volume = 1;
    return audio;
}

inline model::Cue make_cue(std::string id, double start, double end, std::string text) {
    model::Cue cue;
    cue.id = std::move(id);
    cue.start = start;
    cue.end = end;
    cue.text = std::move(text);
    return cue;
}

inline model::Project valid_project() {
    model::Project project = model::Project::make_default();
    project.name = "Demo";
    auto screen = make_source("screen", model::MediaKind::video, 20, true);
    screen.recording = model::RecordingTracks{.microphone = "mic", .webcam = std::nullopt};
    screen.cursor = model::make_cursor({{0, 0.1, 0.1, false}, {1, 0.5, 0.5, true}, {1, 0.6, 0.6, false}});
    project.sources.push_back(screen);
    project.sources.push_back(make_source("mic", model::MediaKind::audio, 20.1, true));
    project.sources.push_back(make_source("voice", model::MediaKind::audio, 30, true));
    project.clips.push_back(make_clip("clip-1", "screen", 0, 10));
    auto narration = make_audio("narration", "voice", 2, 0, 8);
    narration.captions.push_back(make_cue("cue-1", 1, 3, "Hello there"));
    project.audio_clips.push_back(narration);
    auto own = make_audio("own", "screen", 0, 0, 10);
    own.linked_clip_id = "clip-1";
    project.audio_clips.push_back(own);
    model::Zoom zoom;
    zoom.id = "zoom-1";
    zoom.start = 1;
    zoom.end = 3;
    zoom.scale = 2;
    project.zooms.push_back(zoom);
    return project;
}

}  // namespace quorvelle::testing
