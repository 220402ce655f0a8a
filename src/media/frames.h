#pragma once
// Exact still frames of a video source: the first frame the decoder shows at or after a
// source time, as a JPEG data URL with its decoded presentation time stamp.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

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

// One frame per time, in order. Checks: "Audio-only sources have no video frames",
// "Choose 1–6 frame timestamps", "Frame timestamps must be inside the source duration".
// Then one ffprobe run for the file's time origin (15 s limit) and one ffmpeg run per
// time (20 s limit each), whose failures are the sentences of the frames cache. Only an
// absolute path naming a regular file reaches the tools.
Result<std::vector<Frame>> frames(const model::Source& source, const std::vector<double>& times);

struct DecodedPts {
    std::int64_t pts;
    std::int64_t numerator;
    std::int64_t denominator;
};

// Reads the showinfo filter's report on ffmpeg's standard error: the time base after
// "config in time_base: " and the first usable " pts:" of a "Parsed_showinfo_" line.
// Failures: "Decoder did not report its time base", "Invalid decoder time base",
// "Decoder did not report frame PTS".
Result<DecodedPts> decoded_pts(std::string_view log);

}  // namespace quorvelle::media
