#include "media/key_frames.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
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
                // A packet of an AVI with B-frames states its decoding time alone.
                const auto at = number(packet, "pts_time") ? number(packet, "pts_time") : number(packet, "dts_time");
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

namespace {

// The clock of a file: where its container starts and where the first picture of its
// first video stream does, in seconds on ffprobe's clock.
struct FileClock {
    double file_start = 0;
    double picture_start = 0;
    // ffprobe's name of the container's format.
    std::string format_name;
};

// What was looked up in one file as it is: its clock, and for each time on ffprobe's clock
// the key frame found before it (nothing: none before it).
struct Looked {
    std::optional<FileClock> clock;
    std::optional<bool> unstamped;
    std::map<double, std::optional<double>> keys;
};

// Bounds on what is kept: far more than a user has open at once; past them, it starts over.
constexpr std::size_t kept_files = 256;
constexpr std::size_t kept_keys = 4096;

std::mutex looked_mutex;
std::map<std::string, Looked>& looked() {
    static std::map<std::string, Looked> table;
    return table;
}

// The file as it is: a changed file is looked at again. Nothing for one that cannot be
// read, which is then looked at every time (and found wanting).
std::optional<std::string> identity_of(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) return std::nullopt;
    const auto modified = std::filesystem::last_write_time(path, error);
    if (error) return std::nullopt;
    return path.string() + '\n' + std::to_string(size) + '\n' +
           std::to_string(modified.time_since_epoch().count());
}

std::optional<FileClock> clock_of(const std::filesystem::path& path, const std::optional<std::string>& identity) {
    if (identity) {
        std::lock_guard lock(looked_mutex);
        if (auto found = looked().find(*identity); found != looked().end() && found->second.clock) {
            return found->second.clock;
        }
    }
    const auto format = ffprobe_json({"-v", "error", "-select_streams", "v:0", "-show_entries",
                                      "format=start_time,format_name:stream=start_time", "-of", "json"},
                                     path);
    if (!format) return std::nullopt;
    const nlohmann::json* described = json_member(*format, "format");
    FileClock clock;
    clock.file_start = described ? number(*described, "start_time").value_or(0) : 0;
    clock.picture_start = clock.file_start;
    if (described) {
        if (const nlohmann::json* name = json_member(*described, "format_name"); name && name->is_string()) {
            clock.format_name = name->get<std::string>();
        }
    }
    if (const nlohmann::json* streams = json_member(*format, "streams");
        streams && streams->is_array() && !streams->empty()) {
        clock.picture_start = std::max(number((*streams)[0], "start_time").value_or(clock.file_start), clock.file_start);
    }
    if (identity) {
        std::lock_guard lock(looked_mutex);
        if (looked().size() >= kept_files) looked().clear();
        looked()[*identity].clock = clock;
    }
    return clock;
}

std::optional<double> kept_key_frame_before(const std::filesystem::path& path, const std::optional<std::string>& identity,
                                            const FileClock& clock, double shown) {
    if (identity) {
        std::lock_guard lock(looked_mutex);
        if (auto found = looked().find(*identity); found != looked().end()) {
            if (auto key = found->second.keys.find(shown); key != found->second.keys.end()) return key->second;
        }
    }
    const auto key = key_frame_before(path, clock.file_start, shown, clock.file_start);
    if (identity) {
        std::lock_guard lock(looked_mutex);
        auto& keys = looked()[*identity].keys;
        if (keys.size() >= kept_keys) keys.clear();
        keys[shown] = key;
    }
    return key;
}

}  // namespace

DecoderStart key_frame_start(const std::filesystem::path& path, double seconds, SecondsFrom from) {
    if (from == SecondsFrom::file_start && !(seconds > 0)) return {};
    // The least seek past the file's start (first_picture). ffmpeg seeks a little before
    // any point, so this still reads from the first packet.
    constexpr double least = 0.001;
    const auto identity = identity_of(path);
    const auto clock = clock_of(path, identity);
    if (from == SecondsFrom::file_start) {
        // ffmpeg's -ss counts from the file's start time; ffprobe's intervals and packet
        // times are the stream's own.
        if (!clock) return {};
        const auto key = kept_key_frame_before(path, identity, *clock, clock->file_start + seconds);
        const double seek = key ? std::max(*key - 0.001, 0.0) : 0;
        return {seek, seek};
    }
    if (!clock) return {least, least};
    // ffmpeg's -ss counts from the file's start; the source's seconds from its first
    // picture (the sound may start a little before it).
    const double lead = clock->picture_start - clock->file_start;
    double seek = least;
    if (seconds > 0) {
        if (const auto key = kept_key_frame_before(path, identity, *clock, clock->picture_start + seconds)) {
            seek = std::max(std::floor((*key - 0.001) * 1000) / 1000, least);
        }
    }
    // Timestamps then count from the file's start plus the seek.
    return {seek, seek - lead};
}

bool pictures_unstamped(const std::filesystem::path& path) {
    const auto identity = identity_of(path);
    if (identity) {
        std::lock_guard lock(looked_mutex);
        if (auto found = looked().find(*identity); found != looked().end() && found->second.unstamped) {
            return *found->second.unstamped;
        }
    }
    // Two seconds of pictures at any common rate hold several packets of the stream.
    const auto packets = ffprobe_json({"-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#120",
                                       "-show_entries", "packet=pts_time,dts_time", "-of", "json"},
                                      path);
    if (!packets) return false;
    bool unstamped = false;
    if (const nlohmann::json* list = json_member(*packets, "packets"); list && list->is_array()) {
        for (const nlohmann::json& packet : *list) {
            if (!number(packet, "pts_time") && !number(packet, "dts_time")) {
                unstamped = true;
                break;
            }
        }
    }
    if (identity) {
        std::lock_guard lock(looked_mutex);
        if (looked().size() >= kept_files) looked().clear();
        looked()[*identity].unstamped = unstamped;
    }
    return unstamped;
}

double seconds_origin(const std::filesystem::path& path) {
    const auto clock = clock_of(path, identity_of(path));
    if (!clock || !seek_misses_key_frames(clock->format_name)) return 0;
    return clock->picture_start - clock->file_start;
}

std::optional<double> file_start_time(const std::filesystem::path& path) {
    const auto clock = clock_of(path, identity_of(path));
    if (!clock) return std::nullopt;
    return clock->file_start;
}

bool within_first_key_frame_span(const std::filesystem::path& path, double seconds) {
    // A decoder sought within the first second starts at the file's start in any case (the
    // whole second before the time is 0).
    if (!(seconds >= 1)) return true;
    const auto identity = identity_of(path);
    const auto clock = clock_of(path, identity);
    if (!clock) return false;
    const auto key = kept_key_frame_before(path, identity, *clock, clock->file_start + seconds);
    if (!key) return true;
    // The first key frame is decoded first, at most a frame's reordering before the first
    // picture is shown.
    return *key <= clock->picture_start - clock->file_start + 0.001;
}

double key_frame_distance(const std::filesystem::path& path, double seconds) {
    if (!(seconds > 0)) return 0;
    const auto identity = identity_of(path);
    const auto clock = clock_of(path, identity);
    if (!clock) return seconds;
    const auto key = kept_key_frame_before(path, identity, *clock, clock->file_start + seconds);
    if (!key) return seconds;
    return std::max(seconds - *key, 0.0);
}

}  // namespace quorvelle::media
