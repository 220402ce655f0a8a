/*
 * Supplies fresh ids, the shared empty cursor track, record equality and the default project.
 * Empty sample lists passed to make_cursor all end up as the single track of empty_cursor(), so
 * equality between sources can often stop at comparing pointers.
 */
#include "model/project.h"

#include "common/random.h"

namespace quorvelle::model {

std::string id() { return new_uuid(); }

std::string_view to_string(MediaKind kind) {
    return kind == MediaKind::audio ? "audio" : "video";
}

const CursorTrack& empty_cursor() {
    // Built on the first call, so it is ready whenever a Source's default initialiser asks for it.
    static const CursorTrack empty = std::make_shared<const std::vector<CursorPoint>>();
    return empty;
}

CursorTrack make_cursor(std::vector<CursorPoint> samples) {
    if (samples.empty()) return empty_cursor();
    return std::make_shared<const std::vector<CursorPoint>>(std::move(samples));
}

bool operator==(const Source& a, const Source& b) {
    // Copies of a source share their track, and equal pointers skip the sample-by-sample
    // comparison. A null pointer compares as the empty track.
    if (a.cursor != b.cursor) {
        const auto& left = a.cursor ? *a.cursor : *empty_cursor();
        const auto& right = b.cursor ? *b.cursor : *empty_cursor();
        if (left != right) return false;
    }
    return a.kind == b.kind && a.recording == b.recording && a.id == b.id &&
           a.name == b.name && a.path == b.path && a.duration == b.duration &&
           a.width == b.width && a.height == b.height && a.fps == b.fps &&
           a.has_audio == b.has_audio && a.thumbnail == b.thumbnail;
}

bool operator==(const Project& a, const Project& b) {
    return a.schema_version == b.schema_version && a.revision == b.revision && a.id == b.id &&
           a.name == b.name && a.sources == b.sources && a.clips == b.clips &&
           a.audio_clips == b.audio_clips && a.zooms == b.zooms && a.style == b.style &&
           a.caption_style == b.caption_style;
}

Project Project::make_default() {
    Project project;
    project.schema_version = current_schema_version;
    // The qualifier is needed: inside Project, plain `id` names the data member.
    project.id = model::id();
    project.name = "Untitled recording";
    return project;
}

}  // namespace quorvelle::model
