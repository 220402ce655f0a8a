#include "media/key_frames.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_member.h"
#include "media/probe_output.h"
#include "media/tools.h"
#include "process/arguments.h"
#include "process/process.h"

namespace quorvelle::media {
namespace {

using namespace std::chrono_literals;

// Reading the packets of a long recording from its start takes seconds; one that takes
// longer than this is given up, and the file is decoded from its start.
constexpr auto scan_limit = 60s;

std::optional<nlohmann::json> ffprobe_json(std::vector<std::string> arguments, const std::filesystem::path& path) {
    arguments.push_back(path.string());
    auto run = process::run(process::Command{binary("ffprobe").string(), std::move(arguments)},
                            process::RunOptions{.timeout = scan_limit});
    if (!run || !run->exit.success()) return std::nullopt;
    auto parsed = nlohmann::json::parse(run->out, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

std::optional<double> number(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = json_member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    auto parsed = parse_decimal(value->get<std::string>());
    if (!parsed || !std::isfinite(*parsed)) return std::nullopt;
    return parsed;
}

}  // namespace

bool seek_misses_key_frames(std::string_view format_name) {
    // ffmpeg's names: "mpegts" and "mpegtsraw" for transport streams (.ts, .m2ts, .mts),
    // "mpeg" for program streams (.mpg, .vob).
    return format_name == "mpegts" || format_name == "mpegtsraw" || format_name == "mpeg";
}

namespace {

// The decoding time, in seconds from the file's start (`origin`, ffprobe's clock), of the
// last key frame of the first video stream shown at most a millisecond past `shown` (on
// ffprobe's clock): found by reading the packets before that point, reaching further back
// until one is found. Nothing when there is none or the file cannot be read.
std::optional<double> key_frame_before(const std::filesystem::path& path, double origin, double shown,
                                       double earliest) {
    // A little past the time: a key frame shown at it may be stored a little late.
    const double wanted = shown + 0.001;
    for (double reach = 10;; reach *= 4) {
        const double from = std::max(shown - reach, earliest);
        // The packets come in decoding order, and a key frame is decoded before every
        // picture shown after it: those up to a second past the time hold them all.
        const auto packets = ffprobe_json({"-v", "error", "-select_streams", "v:0", "-read_intervals",
                                           process::fixed(from, 6) + "%" + process::fixed(shown + 1, 6),
                                           "-show_entries", "packet=pts_time,dts_time,flags", "-of", "json"},
                                          path);
        if (!packets) return std::nullopt;
        std::optional<double> found;
        if (const nlohmann::json* list = json_member(*packets, "packets"); list && list->is_array()) {
            for (const nlohmann::json& packet : *list) {
                const nlohmann::json* flags = json_member(packet, "flags");
                if (!flags || !flags->is_string() || flags->get<std::string>().find('K') == std::string::npos) {
                    continue;
                }
                const auto at = number(packet, "pts_time");
                if (!at || *at > wanted) continue;
                // The seek finds packets by their decoding time: just before the key
                // frame's, so that it is read first whatever the rounding of the times.
                const double decoded = std::min(*at, number(packet, "dts_time").value_or(*at)) - origin;
                if (!found || decoded > *found) found = decoded;
            }
        }
        if (found || from <= earliest) return found;
    }
}

}  // namespace

DecoderStart unindexed_decoder_start(const std::filesystem::path& path, double seconds) {
    // The least seek past the file's start. ffmpeg seeks a little before any point, so
    // this still reads from the first packet; but a seek of exactly 0 makes ffmpeg count
    // the timestamps from the start of the streams it reads instead of the file's (in a
    // container whose clock may jump), and the origin below would no longer hold. Seeks
    // are whole milliseconds, which the streams' 90 kHz clock holds exactly: ffmpeg moves
    // the timestamps by the seek without rounding.
    constexpr double least = 0.001;
    const auto format = ffprobe_json({"-v", "error", "-select_streams", "v:0", "-show_entries",
                                      "format=start_time:stream=start_time", "-of", "json"},
                                     path);
    if (!format) return {least, least};
    const nlohmann::json* described = json_member(*format, "format");
    const double file_start = described ? number(*described, "start_time").value_or(0) : 0;
    double picture_start = file_start;
    if (const nlohmann::json* streams = json_member(*format, "streams");
        streams && streams->is_array() && !streams->empty()) {
        picture_start = std::max(number((*streams)[0], "start_time").value_or(file_start), file_start);
    }
    // ffmpeg's -ss counts from the file's start; the source's seconds from its first
    // picture (the sound may start a little before it, with the encoder's priming that an
    // MP4 of the same recording cuts away).
    const double lead = picture_start - file_start;
    double seek = least;
    if (seconds > 0) {
        if (const auto key = key_frame_before(path, file_start, picture_start + seconds, file_start)) {
            seek = std::max(std::floor((*key - 0.001) * 1000) / 1000, least);
        }
    }
    // Timestamps then count from the file's start plus the seek.
    return {seek, seek - lead};
}

double key_frame_seek(const std::filesystem::path& path, double seconds) {
    if (!(seconds > 0)) return 0;
    // ffmpeg's -ss counts from the file's start time; ffprobe's intervals and packet times
    // are the stream's own.
    const auto format = ffprobe_json({"-v", "error", "-show_entries", "format=start_time", "-of", "json"}, path);
    if (!format) return 0;
    const nlohmann::json* described = json_member(*format, "format");
    const double origin = described ? number(*described, "start_time").value_or(0) : 0;
    const auto key = key_frame_before(path, origin, origin + seconds, origin);
    return key ? std::max(*key - 0.001, 0.0) : 0;
}

}  // namespace quorvelle::media
