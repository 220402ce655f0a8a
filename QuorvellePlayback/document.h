#pragma once
// The part of a project that the preview plays, read from the project file's JSON. Keys
// the preview does not list are ignored, so any project the core writes can be passed
// unchanged; a missing or mistyped key fails the whole read.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/timeline_limit.h"

namespace quorvelle::playback {

struct PreviewPoint {
    double t = 0;  // seconds in the source
    double x = 0;  // fractions of the source frame from its top-left corner
    double y = 0;
};

struct CaptureTracks {
    std::optional<std::string> microphone;
    std::optional<std::string> webcam;
};

struct Source {
    std::string id;
    std::string path;
    double fps = 0;
    double width = 0;
    double height = 0;
    std::optional<CaptureTracks> recording;
    std::optional<std::vector<PreviewPoint>> cursor;
};

struct WebcamStyle {
    bool visible = true;
    bool mirror = true;
    double size = 0.25;
    double x = 1.0;
    double y = 1.0;
    double roundness = 1.0;
};

struct Clip {
    std::optional<WebcamStyle> webcam;
    double gap_before = 0;
    std::string source_id;
    double in = 0;
    double out = 0;
    double speed = 1;
};

struct Sound {
    std::string source_id;
    double start = 0;
    double in = 0;
    double out = 0;
    double speed = 1;
    float volume = 1;
};

struct PreviewZoom {
    double start = 0;
    double end = 0;
    double scale = 1;
    double x = 0.5;
    double y = 0.5;
    bool follow = false;
};

struct PreviewStyle {
    std::string background;
    double padding = 0;
    double radius = 0;
    double shadow = 0;
    std::string aspect_ratio;
};

struct Document {
    std::vector<Source> sources;
    std::vector<Clip> clips;
    std::vector<Sound> audio_clips;
    std::optional<PreviewStyle> style;
    std::optional<std::vector<PreviewZoom>> zooms;
};

// The latest time, in seconds, that a clip, sound or the whole timeline may reach (the
// export keeps the same bound). Times become 64-bit counts of 1/60000 s, and sums of them
// must stay far inside that range.
inline constexpr double latest_time = latest_timeline_time;

// Reads the document from the JSON text of a project. The failure names the first key
// that is missing or of the wrong type, or the clip or audio clip whose timing cannot be
// played (a speed outside the edits' 0.1 to 16, a time that is not finite or lies beyond
// `latest_time` either way, an end before its start). A document nesting deeper than
// `project_depth_limit` levels is refused before it is parsed.
Result<Document> read_document(std::string_view json_text);

}  // namespace quorvelle::playback
