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

// How long one frames request may take, its look at the file and its decoding together:
// 30 s to look at the file and start the decoder on a busy machine, and for each time it
// decodes 5 s plus the decoding of every picture from the key frame the decoder starts at
// (`key_frame_distances`, seconds before each time) up to the time, at `fps` pictures a
// second, each costing 8 ns a pixel of its `pixels` (a 4K picture a fifteenth of a
// second). So a small source with near key frames has some 35 s for one time and 60 s
// for six, and six times of a 4K source with key frames 10 s apart some 3 minutes. A
// request that passes it stops its child at once and fails with the time-out sentence
// of the step it was in. QUORVELLE_TEST_FRAMES_SECONDS set to a positive number of
// seconds replaces it (for tests).
std::chrono::milliseconds frames_time_limit(const std::vector<double>& key_frame_distances, double fps,
                                            std::uint64_t pixels);

// Receives each frame as soon as it is decoded (its `requested_time` the distinct time it
// was decoded for); a failure ends the request with its sentence.
using FrameSink = std::function<Result<void>(const Frame&)>;

// One frame per time, in order. Checks: "Audio-only sources have no video frames",
// "Choose 1–6 frame timestamps", "Frame timestamps must be inside the source duration".
// Then the file's time origin (the container's start time) and container from the probe
// the source already has (probe_answer; a file probed before and unchanged since runs
// nothing, also one probed by an earlier core when `data_dir` is given), and one ffmpeg
// run that decodes every time, each from its own seek, as the one-time run does: the
// first frame the decoder shows at or after the time. The same rule holds in every
// container: a seek that lands past its time (its first picture later than the time, in
// an FLV without an index) or gives nothing is read again from the key frame before the
// time, found by reading the packets (key_frame_start); in an MPEG transport or program
// stream, whose seek lands between key frames, each time is read from there at once. A
// time the joined run gives no frame for (the run fails when the pictures change size
// part-way) is decoded by a run of its own. The decoding has its own time
// (frames_time_limit, with the distances to the key frames looked up, else taken as
// 10 s), counted from when it starts: looking the key frames up (kept for the file, see
// key_frame_start) is no part of it. Each frame goes to `decoded` as soon as it is read,
// also when the request then fails or runs out of time. Failures are the sentences of the
// frames cache, for the first time in order that has one; the time-outs ("Frame
// extraction timed out; try again shortly.", "Frame timestamp probe timed out; try again
// shortly.") are of the busy kind (common/failure.h); every other failure is the request's own: asked again, what was decoded and
// looked up is at hand, and the request goes on from there. Only an absolute path naming
// a regular file reaches the tools.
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
