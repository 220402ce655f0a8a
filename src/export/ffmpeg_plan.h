#pragma once
// The plan of the ffmpeg-only path: the timeline cut into steps, each one ffmpeg run that
// writes one segment — a black still for a gap, or a run of consecutive clips that share
// their framing. Planning reads the project and what was measured of its sources before
// the render; ExportManager::render_cpu runs the plan and decides nothing about a source.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "frame/geometry.h"
#include "frame/timing.h"
#include "model/project.h"

namespace quorvelle::exports {

// A run reads each source with one decoder from its first clip to its last, so its
// memory does not grow with its clips; a clip that goes back in a source (or overlaps
// the previous one) needs another decoder. Beyond these, a new run starts.
inline constexpr std::size_t decoders_per_run = 4;
// Every clip of a run keeps its own filters and their frame buffers until the run ends
// (some 45 MB a clip at 1080p), so runs stay short enough for their memory to stay bounded.
inline constexpr std::size_t clips_per_run = 10;
// A run that joins several clips holds the content frames of its later clips until the
// join reaches them, so it also ends once its clips reach this many seconds of output.
inline constexpr double joined_seconds_per_run = 10;

// How the steps spread over the machine: each step is an ffmpeg run of its own whose
// filters work on one core, so several run at once, and a long clip is cut at frame
// boundaries into windows that run side by side.
struct Parallelism {
    std::size_t runs = 1;                // ffmpeg runs at once
    std::int64_t min_window_frames = 0;  // a clip of at least twice this is cut into up to `runs` windows (0: never)
    std::size_t encoder_threads = 0;     // threads of each run's encoder (0: the encoder's own choice)
    std::uint64_t memory_budget = 0;     // bytes the runs going at once may hold together (0: no bound)

    // Half the machine's cores (at least one, at most four, and one for every 6 GB of
    // memory), windows of at least 5 s, a third of the memory for the runs together, and
    // encoders that share the cores instead of each starting threads for all of them
    // (each thread holds frames: four encoders of their own choice hold some 3 GB at 1080p).
    static Parallelism for_machine(std::uint32_t fps);
};

// What the export measured of its shown sources before planning, by source id.
struct MeasuredSources {
    // Clockwise quarter turns that show a source's decoded pictures upright (absent: none).
    std::map<std::string, int> turns;
    // A source's YUV matrix as ffprobe names it (empty or absent: the file names none).
    std::map<std::string, std::string> color_spaces;
    // Sources in a container whose seek may land between key frames (an MPEG transport
    // stream): their decoders are sought to a key frame found by reading the packets.
    std::set<std::string> unindexed;
};

// The colorspace filter's name of the YUV matrix a file's pictures are converted from:
// empty for BT.709 (nothing to convert), BT.601 for a file that names none.
std::string yuv_matrix_of(std::string_view color_space);

// A clip as one run renders it.
struct PlannedClip {
    std::size_t index = 0;  // position in the project's clips
    const model::Clip* clip = nullptr;
    const model::Source* source = nullptr;
    const model::Source* webcam = nullptr;  // shown only when set
    double start = 0;                       // output seconds of this window
    double length = 0;                      // output seconds of this window
    std::int64_t frames = 0;                // frames of this window
    std::int64_t skip = 0;                  // the clip's frames before this window
    std::int64_t clip_frames = 0;           // the whole clip's frames
    std::string matrix;                     // yuv_matrix_of the source's measured colour space
    std::int64_t first_frame = 0;           // output frame number of this window's first frame
    frame::FrameSource from;        // where that frame and the following lie in the source
};

// One decoder of a run: a source read once, forwards, from its first clip's first frame
// to its last clip's `out`; the clips are cut from the decoded frames inside the graph.
struct Feed {
    const model::Source* source = nullptr;
    bool webcam = false;
    // Source seconds of the first picture the feed delivers (frame::seek_point): its input
    // is sought there, or at the key frame before it for an unindexed source.
    double start = 0;
    double end = 0;
    std::vector<std::size_t> clips;  // positions in the run's clips, in timeline order
    int turns = 0;                   // clockwise quarter turns of the source's decoded pictures
};

// Consecutive clips that share their framing: one background, one mask, one bubble.
struct PlannedRun {
    frame::Geometry geometry;
    std::optional<model::WebcamStyle> webcam;
    std::vector<PlannedClip> clips;
    std::vector<Feed> feeds;

    // The feed that can still deliver `in` .. of this source: one that has not read past it.
    std::optional<std::size_t> feed_for(const model::Source* source, bool webcam_feed, double in) const;
    // Whether the clip joins this run: same framing, and room for its clip, its length
    // and its decoders.
    bool takes(const frame::Geometry& geometry, const std::optional<model::WebcamStyle>& bubble,
               const PlannedClip& clip) const;
    // Adds the clip, reading it from a feed that can still deliver it or from a new one.
    void add(const PlannedClip& clip);
};

// The black picture of the gap before clip `index`.
struct PlannedGap {
    std::size_t index = 0;
    double start = 0;   // output seconds
    double length = 0;  // output seconds
    std::int64_t frames = 0;
};

using PlannedStep = std::variant<PlannedGap, PlannedRun>;

// The steps of the project's visual timeline on a width × height canvas at `fps`, in
// timeline order. Frame counts are round(end × fps) − round(start × fps), so the steps
// add up to the timeline's frames; a clip or gap of no frame is left out, but a timeline
// of clips all shorter than a frame gives its last clip one frame. A clip long
// enough for `parallelism` is cut into windows of whole frames, each a run of its own
// (a window renders the clip's frames as the whole clip would, only fewer). Fails with
// "Source <id> does not exist" for a clip's missing source or shown webcam. Each clip
// carries its source's matrix and each feed its source's turns, from `measured`. The plan
// points into `project`, which must outlive it.
Result<std::vector<PlannedStep>> plan_ffmpeg_runs(const model::Project& project, std::uint32_t width,
                                                  std::uint32_t height, std::uint32_t fps,
                                                  const Parallelism& parallelism = {},
                                                  const MeasuredSources& measured = {});

}  // namespace quorvelle::exports
