#include "media/lengths.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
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
    std::optional<double> first_start;  // the first picture's presentation time (else the earliest start), as a timestamp
    std::optional<double> last_start;  // the latest packet's start, as a timestamp
    std::optional<double> end;         // where the last picture shown ends, in seconds from the file's start
};

// One packet as ffprobe tells it: either stamp may be missing.
struct Packet {
    std::optional<double> shown;    // its presentation time
    std::optional<double> decoded;  // its decoding time
    double length = 0;
    std::optional<long long> ticks;  // its length in the stream's time base, exactly
    bool key = false;
    std::optional<double> reaches;  // where its data ends in the file, in bytes
};

// What a read is for, beyond where the pictures end.
enum class Reading {
    // Where the file's data stops: a picture whose packet the file's end cuts off is none.
    readable_data,
    // A program stream's pictures from its start: counted as well as stamped.
    program_pictures,
};

// Where the last of `packets` (in the file's order) is shown to its end, as a timestamp.
// A packet's presentation time, where it states one, says so; a program stream stamps
// only some packets, and a packet with a decoding time alone is shown one reordering
// later, as is one without any time, whose decoding time follows its predecessor's.
// Read from a stamped first packet (the file's start), the reordering is how far the
// first picture is shown after the first decoding time, the same for every picture of a
// steady stream, and ffmpeg's decoder counts the same way; read from elsewhere, the
// least any stamped packet is shown after its decoding, which never overshoots.
std::optional<double> shown_end(const std::vector<Packet>& packets) {
    std::optional<double> end, decoded, first_shown, first_decoded, least_wait, last_unshown;
    double previous_length = 0;
    for (const Packet& packet : packets) {
        if (packet.decoded) decoded = packet.decoded;
        else if (decoded) *decoded += previous_length;
        else decoded = packet.shown;
        previous_length = packet.length;
        if (decoded && (!first_decoded || *decoded < *first_decoded)) first_decoded = decoded;
        if (packet.shown) {
            if (!first_shown || *packet.shown < *first_shown) first_shown = packet.shown;
            if (!end || *packet.shown + packet.length > *end) end = *packet.shown + packet.length;
            if (decoded && (!least_wait || *packet.shown - *decoded < *least_wait)) least_wait = *packet.shown - *decoded;
        } else if (decoded) {
            last_unshown = *decoded + packet.length;
        }
    }
    if (!last_unshown) return end;
    double reordering = 0;
    if (!packets.empty() && packets.front().shown && first_shown && first_decoded) {
        reordering = *first_shown - *first_decoded;
    } else if (least_wait) {
        reordering = *least_wait;
    }
    const double unshown_end = *last_unshown + std::max(reordering, 0.0);
    if (!end || unshown_end > *end) end = unshown_end;
    return end;
}

// Where the pictures of a program stream end when counted, as a timestamp: its first
// picture shown (`first_shown`) and then every picture decoded from its first key frame
// on, one after another for its length. An MPEG video stream is timed by that count (its
// pictures carry no times of their own), and where its packets are many, ffmpeg's guesses
// for the unstamped ones run behind it and step back, so that the stamps alone end up to
// several pictures short of the last; a stamp past the count (pictures lost in a capture)
// still reaches further, and the later of the two ends is taken.
// The lengths are summed in the stream's time base where it is known (`tick` seconds),
// since the six decimals of ffprobe's seconds would drift by a picture over an hour.
std::optional<double> counted_end(const std::vector<Packet>& packets, std::optional<double> first_shown,
                                  std::optional<double> tick) {
    if (!first_shown) return std::nullopt;
    const auto first_key = std::find_if(packets.begin(), packets.end(), [](const Packet& p) { return p.key; });
    if (first_key == packets.end()) return std::nullopt;
    long long ticks = 0;
    double seconds = 0;
    for (auto packet = first_key; packet != packets.end(); ++packet) {
        if (tick && packet->ticks) {
            ticks += *packet->ticks;
        } else {
            seconds += packet->length;
        }
    }
    return *first_shown + seconds + (tick ? static_cast<double>(ticks) * *tick : 0.0);
}

std::optional<ReadPackets> read_packets(const std::filesystem::path& path, bool audio_only,
                                        const std::string& intervals, Reading reading = Reading::readable_data) {
    std::vector<std::string> arguments{
        "-v", "error", "-select_streams", audio_only ? "a:0" : "V:0", "-show_entries",
        "packet=pts_time,dts_time,duration_time,duration,flags,pos,size:stream=start_time,duration,time_base:format="
        "start_time,size"};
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
    std::optional<double> file_size;
    if (const nlohmann::json* format = json_member(*root, "format")) {
        if (auto start = read_number(json_member(*format, "start_time")); start && std::isfinite(*start)) {
            read.file_start = *start;
        }
        file_size = read_number(json_member(*format, "size"));
    }
    // Where the header says the stream's pictures end, as a timestamp, and its time base.
    std::optional<double> stated_end, tick;
    if (const nlohmann::json* streams = json_member(*root, "streams"); streams && streams->is_array() &&
                                                                        !streams->empty()) {
        const nlohmann::json& stream = streams->front();
        const auto start = read_number(json_member(stream, "start_time"));
        const auto length = read_number(json_member(stream, "duration"));
        if (start && length && std::isfinite(*start + *length)) stated_end = *start + *length;
        if (const nlohmann::json* base = json_member(stream, "time_base"); base && base->is_string()) {
            const std::string text = base->get<std::string>();
            const auto slash = text.find('/');
            char* end = nullptr;
            const double numerator = std::strtod(text.c_str(), &end);
            const double denominator = slash == std::string::npos ? 0 : std::strtod(text.c_str() + slash + 1, nullptr);
            if (slash != std::string::npos && end == text.c_str() + slash && numerator > 0 && denominator > 0) {
                tick = numerator / denominator;
            }
        }
    }
    const nlohmann::json* packets = json_member(*root, "packets");
    if (!packets || !packets->is_array()) return read;
    const auto finite = [](std::optional<double> value) {
        return value && std::isfinite(*value) ? value : std::nullopt;
    };
    std::vector<Packet> listed;
    listed.reserve(packets->size());
    std::optional<double> first_shown;
    for (const auto& packet : *packets) {
        Packet entry;
        entry.shown = finite(read_number(json_member(packet, "pts_time")));
        entry.decoded = finite(read_number(json_member(packet, "dts_time")));
        if (const auto length = finite(read_number(json_member(packet, "duration_time"))); length && *length > 0) {
            entry.length = *length;
        }
        if (const nlohmann::json* ticks = json_member(packet, "duration");
            ticks && ticks->is_number_integer() && ticks->get<long long>() > 0) {
            entry.ticks = ticks->get<long long>();
        }
        const nlohmann::json* flags = json_member(packet, "flags");
        entry.key = flags && flags->is_string() && flags->get<std::string>().find('K') != std::string::npos;
        const auto at = finite(read_number(json_member(packet, "pos")));
        const auto size = finite(read_number(json_member(packet, "size")));
        if (at && size) entry.reaches = *at + *size;
        listed.push_back(entry);
        const auto start = entry.shown ? entry.shown : entry.decoded;
        if (!start) continue;
        if (entry.shown && (!first_shown || *entry.shown < *first_shown)) first_shown = entry.shown;
        if (!read.first_start || *start < *read.first_start) read.first_start = *start;
        if (!read.last_start || *start > *read.last_start) read.last_start = *start;
    }
    // The first picture is the first shown: a packet decoded before it is shown later.
    if (first_shown) read.first_start = first_shown;
    auto end = shown_end(listed);
    if (reading == Reading::program_pictures) {
        if (const auto counted = counted_end(listed, first_shown, tick); counted && (!end || *counted > *end)) {
            end = counted;
        }
    } else if (!audio_only && end && stated_end && *end < *stated_end - 0.001 && file_size) {
        // The header says pictures follow that the data does not hold: the file stops
        // part-way, and the packet its end cuts off (ffmpeg hands over what there is of it)
        // decodes to no picture. Only a file cut short is looked at this way: a whole file's
        // last packet ends at the file's end too.
        const auto cut = std::remove_if(listed.begin(), listed.end(), [&](const Packet& packet) {
            return packet.reaches && *packet.reaches >= *file_size;
        });
        if (cut != listed.end()) {
            listed.erase(cut, listed.end());
            end = shown_end(listed);
        }
    }
    if (end) read.end = *end - read.file_start;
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
    auto read = read_packets(path, false, "", Reading::program_pictures);
    if (!read || !read->first_start || !read->end) return std::nullopt;
    const PictureSpan span{*read->first_start - read->file_start, *read->end};
    if (!std::isfinite(span.first) || !std::isfinite(span.end) || !(span.end > span.first)) return std::nullopt;
    return span;
}

std::optional<double> last_picture_end(const std::filesystem::path& path) {
    auto tail = read_packets(path, false, "86400%");
    if (!tail) return std::nullopt;
    return tail->end;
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
