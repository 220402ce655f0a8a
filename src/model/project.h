#pragma once
// The project model: the edit document and every record in it. Records are plain
// values; they do no I/O and hold no locks. Times are seconds held as doubles: OUTPUT
// seconds run on the edited timeline (clip placement, gap_before, an audio clip's start,
// zooms), SOURCE seconds inside one media file (in, out, cursor sample times, cues).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "model/caption.h"

namespace quorvelle::model {

// A new identifier: a random version-4 UUID from the kernel's random source, 36
// lowercase characters with hyphens at positions 9, 14, 19 and 24 (counted from 1).
// The API token is built from these, so they never come from a seeded generator.
std::string id();

enum class MediaKind { video, audio };

// "video" or "audio".
std::string_view to_string(MediaKind kind);

// The companion sources recorded together with a screen recording, by source id.
struct RecordingTracks {
    std::optional<std::string> microphone;
    std::optional<std::string> webcam;

    bool operator==(const RecordingTracks&) const = default;
};

// One cursor sample: t in source seconds from the first screen frame, x and y from 0 to
// 1 across the captured area (origin top-left).
struct CursorPoint {
    double t = 0;
    double x = 0;
    double y = 0;
    bool click = false;

    bool operator==(const CursorPoint&) const = default;
};

// A cursor track is immutable and shared by every copy of its source (and of the
// projects holding it): copying a project never copies samples. A new track replaces
// the pointer whole. Never null in a record; empty_cursor() is the shared empty track.
using CursorTrack = std::shared_ptr<const std::vector<CursorPoint>>;
const CursorTrack& empty_cursor();
CursorTrack make_cursor(std::vector<CursorPoint> samples);

// One imported media file.
struct Source {
    MediaKind kind = MediaKind::video;
    std::optional<RecordingTracks> recording;
    std::string id;
    std::string name;
    std::string path;
    double duration = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double fps = 0;
    bool has_audio = false;
    CursorTrack cursor = empty_cursor();
    std::optional<std::string> thumbnail;

    // Field by field; the cursor tracks by their samples, not by identity.
    friend bool operator==(const Source& a, const Source& b);
};

// The webcam bubble while a clip plays. A default-constructed WebcamStyle is the
// default bubble (visible, mirrored, size 0.25, bottom-right, round).
struct WebcamStyle {
    bool visible = true;
    bool mirror = true;
    double size = 0.25;
    double x = 1;
    double y = 1;
    double roundness = 1;

    // Succeeds when size is finite and 0.12–0.5 and x, y, roundness finite and 0–1;
    // else "Webcam size must be 0.12..0.5; position and roundness must be 0..1".
    // Defined in model/validate.cpp.
    Result<void> validate() const;

    bool operator==(const WebcamStyle&) const = default;
};

// One segment of the visual timeline: source seconds in..out at speed, placed after
// gap_before output seconds of empty time.
struct Clip {
    double gap_before = 0;
    WebcamStyle webcam;
    std::string id;
    std::string source_id;
    std::string name;
    double in = 0;
    double out = 0;
    double speed = 1;
    bool audio = true;

    bool operator==(const Clip&) const = default;
};

// One segment of the audio timeline, starting at output second `start`. A linked audio
// clip (linked_clip_id set) follows its video clip.
struct AudioClip {
    std::vector<Cue> captions;
    std::string id;
    std::string source_id;
    std::string name;
    double start = 0;
    double in = 0;
    double out = 0;
    double speed = 1;
    double volume = 1;
    std::optional<std::string> linked_clip_id;

    bool operator==(const AudioClip&) const = default;
};

// A zoom region of the output timeline.
struct Zoom {
    std::string id;
    double start = 0;
    double end = 0;
    double scale = 1;
    double x = 0.5;
    double y = 0.5;
    bool follow = false;

    bool operator==(const Zoom&) const = default;
};

// The frame style of the output (not the caption style). A default-constructed Style
// is the default frame style.
struct Style {
    std::string background = "dusk";
    double padding = 7;
    double radius = 16;
    double shadow = 40;
    std::string aspect_ratio = "16:9";
    double cursor_scale = 1.5;

    static Style make_default() { return Style{}; }

    bool operator==(const Style&) const = default;
};

// The document format version every project in memory has once decoded or created.
inline constexpr std::uint32_t current_schema_version = 5;

// The edit document and root of the project file. Copies are independent values except
// for the shared, immutable cursor tracks. Equality is field by field: numbers by value
// (0 equals -0, NaN equals nothing), texts byte for byte, lists element by element.
struct Project {
    std::uint32_t schema_version = current_schema_version;
    std::string id;
    std::string name;
    std::uint64_t revision = 0;
    std::vector<Source> sources;
    std::vector<Clip> clips;
    std::vector<AudioClip> audio_clips;
    std::vector<Zoom> zooms;
    Style style;
    CaptionStyle caption_style;

    // A new empty project: a new id, "Untitled recording", revision 0, version 5,
    // default frame and caption styles.
    static Project make_default();

    // Reads the bytes of a whole project file: strict JSON, the record rules and
    // messages of the file reader (each followed by " at line L column C"), schema
    // migration to version 5 (version 1 rebuilds linked audio), then
    // validate(caption_text). The result has version 5 and is valid, or the failure is
    // one sentence. Reads no file. Defined in model/file_format.cpp.
    static Result<Project> decode(std::string_view bytes, CaptionTextCheck caption_text);

    // decode without its validation: the records read and migrated, so that a caller can
    // tell a file of a newer format (schema_version above current_schema_version) from a
    // damaged one before it validates. Defined in model/file_format.cpp.
    static Result<Project> read_migrated(std::string_view bytes);

    // Checks every invariant in a fixed order; the first failure is the result. Caption
    // texts go through `caption_text` (the caption font's coverage check,
    // captions::raster::validate_text) within the cue checks. Defined in
    // model/validate.cpp.
    Result<void> validate(CaptionTextCheck caption_text) const;

    // Timeline arithmetic, defined in model/timeline.cpp.
    // The source with this id (the first when several share it), or
    // "Source <id> does not exist".
    Result<const Source*> source(std::string_view source_id) const;
    // Length of the visual timeline in output seconds.
    double video_duration() const;
    // Length of the whole output timeline (pictures and sound).
    double duration() const;

    // Compares the cheap fields first (schema version, revision, id, name), then the
    // lists and the styles, and stops at the first difference: the engine asks this
    // after every edit batch.
    friend bool operator==(const Project& a, const Project& b);
};

// The client view returned after every change. Only ever written, never read.
struct State {
    std::vector<ResolvedCue> caption_cues;
    Project project;
    bool can_undo = false;
    bool can_redo = false;
    std::optional<std::string> project_path;
    // Why the saved file is not being written (it changed outside the core), or why a
    // restart did not come back to it; absent (the key left out) otherwise.
    std::optional<std::string> saved_file_notice;
};

// The bytes of a project file: pretty JSON, two-space indentation, line feeds, keys in
// declaration order, no line feed after the final brace. Cannot fail.
// Defined in model/file_format.cpp.
std::string encode_file(const Project& project);

// The texts of a project's records as last written in one form (the project file or an
// answer), kept so that writing the next revision encodes again only the records that
// changed; the output is byte for byte that of the writers without it. One writer at a
// time: it is not locked.
class WrittenRecords {
public:
    WrittenRecords();
    ~WrittenRecords();
    WrittenRecords(const WrittenRecords&) = delete;
    WrittenRecords& operator=(const WrittenRecords&) = delete;

    struct Texts;  // model/record_writer.h
    Texts& texts() { return *texts_; }

private:
    std::unique_ptr<Texts> texts_;
};

// encode_file and to_json_text reusing and updating the texts kept in `written`.
std::string encode_file(const Project& project, WrittenRecords& written);
std::string to_json_text(const State& state, WrittenRecords& written);

// JSON values of the records (objects sorted by key, as every nlohmann object). Unsigned
// fields become integers, doubles stay doubles (7 is written 7.0), a double that is not
// finite becomes null; absent recording, thumbnail and linked_clip_id are left out,
// absent microphone, webcam and project_path are null. They cannot fail.
nlohmann::json to_json(const Project& project);
nlohmann::json to_json(const Source& source);
nlohmann::json to_json(const RecordingTracks& recording);
nlohmann::json to_json(const CursorPoint& point);
nlohmann::json to_json(const Clip& clip);
nlohmann::json to_json(const WebcamStyle& webcam);
nlohmann::json to_json(const AudioClip& audio_clip);
nlohmann::json to_json(const Zoom& zoom);
nlohmann::json to_json(const Style& style);
nlohmann::json to_json(const State& state);
// The text of the client view as an API answer: exactly the bytes json::write gives of
// to_json(state) (compact, keys in byte order), written straight from the records, which
// at 10,000 clips costs a fraction of building the JSON value first. Cannot fail.
std::string to_json_text(const State& state);
nlohmann::json to_json(MediaKind kind);

// Readers from JSON values (a command's parameters, a value the core made itself). The
// value is consumed: its texts and arrays move into the record. Records are accepted as
// an object or as an array of their values in declaration order. Members are visited in
// key order; a refused value is reported before a missing key. Messages are the value
// reader's ("invalid type: floating point `1920.0`, expected u32", "missing field
// `id`", ...) without a position. No schema migration and no validation happen here.
// Defined in model/read.cpp.
Result<Project> read_project(nlohmann::json value);
Result<Source> read_source(nlohmann::json value);
Result<RecordingTracks> read_recording_tracks(nlohmann::json value);
Result<CursorPoint> read_cursor_point(nlohmann::json value);
// A cursor file's content: a list of samples ("expected a list of cursor samples" when
// the value is not a list; the first refused sample's message otherwise).
Result<std::vector<CursorPoint>> read_cursor_points(nlohmann::json value);
Result<Clip> read_clip(nlohmann::json value);
Result<WebcamStyle> read_webcam_style(nlohmann::json value);
Result<AudioClip> read_audio_clip(nlohmann::json value);
Result<Zoom> read_zoom(nlohmann::json value);
Result<Style> read_style(nlohmann::json value);
Result<MediaKind> read_media_kind(nlohmann::json value);

}  // namespace quorvelle::model
