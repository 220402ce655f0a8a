#pragma once
// Exact still frames of a video source: the first frame the decoder shows at or after a
// source time, as a JPEG data URL with its decoded presentation time stamp.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/failure.h"
#include "common/result.h"
#include "model/project.h"

namespace quorvelle::media {

struct Frame {
    double time = 0;             // source seconds of the decoded frame (pts × time base − origin)
    double requested_time = 0;   // the time asked for
    std::int64_t pts = 0;        // in time-base units, as the decoder reported it
    std::string time_base;       // "1/15360"
    double source_start_time = 0;  // the container's start time; 0 when ffprobe gives none
    std::string selection = "atOrAfter";
    std::string time_space = "source";
    std::string data_url;        // "data:image/jpeg;base64,..."
};

// The frame as a JSON object (keys dataUrl, pts, requestedTime, selection,
// sourceStartTime, time, timeBase, timeSpace).
nlohmann::json to_json(const Frame& frame);

// How long the decoding of frames may take: 30 s to start the decoder on a busy machine,
// and for each time 5 s plus the decoding of every picture from the key frame the decoder
// starts at (`key_frame_distances`, seconds before each time) up to the time, at `fps`
// pictures a second, each costing 8 ns a pixel of its `pixels` (a 4K picture a fifteenth
// of a second). So one time of a small source with a near key frame has some 35 s, and
// one time 10 s past the key frame of a 4K source some 55 s. A run that passes it stops
// its child at once and fails with the time-out sentence. QUORVELLE_TEST_FRAMES_SECONDS
// set to a positive number of seconds replaces it (for tests).
std::chrono::milliseconds frames_time_limit(const std::vector<double>& key_frame_distances, double fps,
                                            std::uint64_t pixels);

// Receives each frame as soon as it is decoded (its `requested_time` the distinct time it
// was decoded for); a failure ends the request with its sentence.
using FrameSink = std::function<Result<void>(const Frame&)>;

// One frame per time, in order. Checks: "Audio-only sources have no video frames",
// "Choose 1–6 frame timestamps", "Frame timestamps must be inside the source duration".
// Then the file's time origin and container from the probe the source already has
// (probe_answer; a file probed before and unchanged since runs nothing, also one probed
// by an earlier core when `data_dir` is given). The seconds count from the container's
// start time, except in an MPEG transport or program stream, where they count from the
// first picture (the sound starts a little before it), as the export and the preview
// count them; `source_start_time` is that origin, so `time` is always pts × time base −
// `source_start_time`. Each frame is the first the decoder shows at or after its time (a
// time the core reported for a frame, asked again, gives that frame: the comparison
// allows for the rounding of the time). The times that follow the same key frame are read
// in one ffmpeg run, from one seek, with a few decoder threads: the span is decoded once
// and each picture leaves as soon as the decoder reaches it. In an MPEG transport or
// program stream, whose seek lands between key frames, the seek is the key frame before
// the time, found by reading the packets (key_frame_start); elsewhere the time itself is
// sought. A seek whose first picture lies past a time (an FLV without an index; a program
// stream key frame that states only its decoding time and is shown after the time) or
// that gives nothing is read again from the key frame before. The runs go nearest their
// key frame first (the distance measured from the packets' key flags, in one look at the
// packets that spans all the request's times, kept per file; for times within 10 s of the
// file's start the look runs while the file is probed), each with its own time (frames_time_limit for the span up to its
// last time and a picture for each other, doubled for each time one of its times ran out
// of it before, up to eight times), counted from its start: looking the key frames up
// (kept for the file) is no part of it. Each frame goes to `decoded` as soon as it is
// read, also when the request then fails or runs out of time, so an attempt that runs
// out of time has kept the times it finished, also the earlier ones of the run it was
// in. Failures are the sentences of the frames cache, for the first time that has one in
// the order the times are decoded; the time-outs ("Frame extraction timed out; try again
// shortly.", "Frame timestamp probe timed out; try again shortly.") are of the busy kind
// (common/failure.h); every other failure is the request's own: asked again, what was
// decoded and looked up is at hand, and the request goes on from there. Only an absolute
// path naming a regular file reaches the tools.
Fallible<std::vector<Frame>> frames(const model::Source& source, const std::vector<double>& times,
                                    const std::filesystem::path& data_dir = {}, const FrameSink& decoded = {});

struct DecodedPts {
    std::int64_t pts;
    std::int64_t numerator;
    std::int64_t denominator;
};

// Reads the showinfo filter's report on ffmpeg's standard error: the time base after
// "config in time_base: " and the first usable " pts:" of a "Parsed_showinfo_" line; with
// an `instance` ("showinfo@frame2"), only the lines of that named filter count.
// Failures: "Decoder did not report its time base", "Invalid decoder time base",
// "Decoder did not report frame PTS".
Result<DecodedPts> decoded_pts(std::string_view log, std::string_view instance = {});

}  // namespace quorvelle::media
