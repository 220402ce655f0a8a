#pragma once
// The composition of a preview document: which source range plays on which track at
// which timeline time, the per-clip drawing instructions and the audio lanes. Pure data in
// ticks of 1/60000 s, built once per load; the frame renderer and the audio mix read it.

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "camera_path.h"
#include "common/result.h"
#include "document.h"

namespace quorvelle::playback {

using Ticks = std::int64_t;
inline constexpr Ticks timescale = 60000;

// Seconds to ticks, rounded to the nearest tick.
Ticks ticks(double seconds);
inline double seconds(Ticks t) { return static_cast<double>(t) / timescale; }

enum class MediaType { video, audio };

// A 2-D affine map as the media framework writes it: (x, y) -> (a x + c y + tx, b x + d y + ty).
struct Transform {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
};

// What composition building needs to know of a source's first track of one type.
struct TrackInfo {
    double start = 0;  // seconds of the track's first and last picture or sample
    double end = 0;
    double frame_rate = 0;  // nominal, video only
    double width = 0;       // natural size, video only
    double height = 0;
    // How the track is meant to be shown (rotation): the container's display matrix, else
    // the one the stream's own orientation message gives its first picture.
    Transform preferred;
    int clockwise_turns = 0;  // quarter turns that show its pictures upright
};

// Opens sources for composition building. The real one reads the files with libav; tests
// may stand in for it.
class MediaCatalog {
public:
    virtual ~MediaCatalog() = default;
    // The first track of `type` in the file at `path`; none when the file has no such
    // track; a failure sentence when the file cannot be read.
    virtual Result<std::optional<TrackInfo>> first_track(const std::string& path, MediaType type,
                                                        std::stop_token stop) = 0;
};

// One piece of a track: `source_duration` ticks of the source from `source_start` play
// over `duration` ticks from `at` on the timeline (a hold repeats one frame this way).
struct Segment {
    std::string source_id;
    Ticks at = 0;
    Ticks duration = 0;
    Ticks source_start = 0;
    Ticks source_duration = 0;
};

struct Track {
    std::int32_t id = 0;
    MediaType type = MediaType::video;
    std::vector<Segment> segments;

    // The segment playing at `t`, if any.
    const Segment* at(Ticks t) const;
};

// The drawing of one clip or gap. A standard instruction stretches one track's picture
// over the canvas through `transform` (a take recorded on its side is shown whole at its
// own shape, centred, never squashed); a compositor instruction draws the frame style,
// zooms and webcam bubble (screen_track 0 marks a gap).
struct Instruction {
    enum class Kind { standard, compositor };
    Kind kind = Kind::standard;
    Ticks at = 0;
    Ticks duration = 0;
    // standard
    std::int32_t track = 0;
    Transform transform;
    // compositor
    std::int32_t screen_track = 0;
    std::optional<std::int32_t> webcam_track;
    WebcamStyle webcam;
    PreviewStyle style;
    std::vector<PreviewZoom> zooms;
    CameraPath path;
    double start = 0;  // timeline second at which the clip's output starts
    double source_in = 0;
    double source_out = 0;
    double speed = 1;
};

struct VolumeChange {
    Ticks at = 0;
    float volume = 1;
};

// An audio lane: a track whose sounds never overlap, with the volume set at each start.
struct AudioLane {
    Track track;
    double end = 0;  // timeline second at which its last sound ends
    std::vector<VolumeChange> volumes;
};

struct Composition {
    int width = 0;
    int height = 0;
    int frame_rate = 30;  // one frame lasts 1 / frame_rate s
    // The compositor draws every frame: some source names a webcam, or a clip has a gap
    // before it that the frame style draws (a gap without a style, or below the
    // timeline's resolution, is left out, and the clips keep their plain pictures).
    bool uses_compositor = false;
    std::vector<Track> video_tracks;  // screen A, screen B, then webcam A, webcam B with the compositor
    std::vector<AudioLane> lanes;
    std::vector<Instruction> instructions;
    std::vector<Source> sources;  // the document's, for finding files by id
    // Per screen source id, the quarter turns that show its pictures upright, as found at
    // load: a decoder that starts reading past the stream's orientation message needs it.
    std::map<std::string, int> turns;
    double duration = 0;          // seconds

    const Track* video_track(std::int32_t id) const;
    // The last source of that id (a later source replaces an earlier one).
    const Source* source(const std::string& id) const;
};

// Builds the composition of a document, asking `media` about each track it places. Fails
// with the no-playable-track sentence ("The source has no playable vide track.", "... soun
// track."), "The source video track is empty.", the catalog's failure, or, before
// anything is computed, a timeline that would end past `latest_time`; a stop request
// ends the build at its next track lookup with "The preview was cancelled.".
Result<Composition> compose(const Document& document, MediaCatalog& media, std::stop_token stop = {});

// The composition as JSON: canvas, frame rate, duration, tracks with their segments,
// instructions and audio lanes; times in ticks.
nlohmann::json describe(const Composition& composition);

}  // namespace quorvelle::playback
