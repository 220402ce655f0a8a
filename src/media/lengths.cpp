#include "media/lengths.h"

#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_member.h"
#include "json/read.h"
#include "media/tools.h"
#include "process/arguments.h"
#include "process/process.h"

namespace quorvelle::media {
namespace {

using namespace std::chrono_literals;

constexpr auto readable_end_limit = 30s;

// The packets of the shown stream (the sound's for `audio_only`) that one ffprobe run
// reads in `intervals` (the whole file when empty), and the file's start time.
struct ReadPackets {
    double file_start = 0;
    std::optional<double> first_start;  // the earliest packet's start, as a timestamp
    std::optional<double> last_start;  // the latest packet's start, as a timestamp
    std::optional<double> end;         // the latest end of a packet, in seconds from the file's start
};

std::optional<ReadPackets> read_packets(const std::filesystem::path& path, bool audio_only,
                                        const std::string& intervals) {
    std::vector<std::string> arguments{"-v", "error", "-select_streams", audio_only ? "a:0" : "V:0", "-show_entries",
                                       "packet=pts_time,dts_time,duration_time:format=start_time"};
    if (!intervals.empty()) arguments.insert(arguments.end(), {"-read_intervals", intervals});
    arguments.insert(arguments.end(), {"-of", "json", path.string()});
    auto run = process::run(
        process::Command{binary("ffprobe").string(), std::move(arguments)},
        process::RunOptions{.timeout = readable_end_limit, .max_stdout = 64u << 20});
    // A file cut short makes ffprobe complain and still answer what it read.
    if (!run || run->out.empty()) return std::nullopt;
    auto root = quorvelle::json::read(run->out, {.max_depth = quorvelle::json::outside_max_depth,
                                                 .duplicate_keys = quorvelle::json::DuplicateKeys::keep_last});
    if (!root) return std::nullopt;
    ReadPackets read;
    if (const nlohmann::json* format = json_member(*root, "format")) {
        if (auto start = read_number(json_member(*format, "start_time")); start && std::isfinite(*start)) {
            read.file_start = *start;
        }
    }
    const nlohmann::json* packets = json_member(*root, "packets");
    if (!packets || !packets->is_array()) return read;
    for (const auto& packet : *packets) {
        auto start = read_number(json_member(packet, "pts_time"));
        if (!start || !std::isfinite(*start)) start = read_number(json_member(packet, "dts_time"));
        if (!start || !std::isfinite(*start)) continue;
        const auto length = read_number(json_member(packet, "duration_time"));
        const double end = *start + (length && std::isfinite(*length) && *length > 0 ? *length : 0.0);
        if (!read.first_start || *start < *read.first_start) read.first_start = *start;
        if (!read.last_start || *start > *read.last_start) read.last_start = *start;
        if (!read.end || end - read.file_start > *read.end) read.end = end - read.file_start;
    }
    return read;
}

}  // namespace

std::optional<double> readable_end(const std::filesystem::path& path, bool audio_only, double stated) {
    // A seek past the end lands on the last key frame; reading on from there costs one
    // group of pictures, however long the file.
    auto tail = read_packets(path, audio_only, "86400%");
    if (!tail) return std::nullopt;
    if (tail->end) return tail->end;
    // The last key frame lies past the data: find the last of 32 points across the stated
    // length that still reads, then read on from there to where the data stops.
    if (!std::isfinite(stated) || stated <= 0) return std::nullopt;
    constexpr int points = 32;
    std::string intervals;
    for (int i = 0; i < points; ++i) {
        if (i > 0) intervals += ",";
        intervals += process::fixed(tail->file_start + stated * i / points, 6) + "%+#1";
    }
    auto sampled = read_packets(path, audio_only, intervals);
    if (!sampled || !sampled->last_start) return std::nullopt;
    auto rest = read_packets(path, audio_only, process::fixed(*sampled->last_start, 6) + "%");
    if (!rest || !rest->end) return sampled->end;
    return rest->end;
}

std::optional<PictureSpan> program_pictures(const std::filesystem::path& path) {
    auto read = read_packets(path, false, "");
    if (!read || !read->first_start || !read->end) return std::nullopt;
    const PictureSpan span{*read->first_start - read->file_start, *read->end};
    if (!std::isfinite(span.first) || !std::isfinite(span.end) || !(span.end > span.first)) return std::nullopt;
    return span;
}

bool same_length(const Metadata& metadata, const std::filesystem::path& path, double stored) {
    constexpr double leeway = 0.5;
    if (std::fabs(metadata.duration - stored) <= leeway || std::fabs(metadata.container_duration - stored) <= leeway) {
        return true;
    }
    // Only a length short of the stated one can be a file imported as far as it reads.
    if (!(stored < metadata.duration)) return false;
    const auto end = readable_end(path, metadata.audio_only, metadata.container_duration);
    return end && std::fabs(*end - stored) <= leeway;
}

}  // namespace quorvelle::media
