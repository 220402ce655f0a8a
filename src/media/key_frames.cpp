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
// until one is found. Nothing when there is none or the file cannot be read, which also
// sets `unreadable`.
std::optional<double> key_frame_before(const std::filesystem::path& path, double origin, double shown,
                                       double earliest, bool& unreadable) {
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
        if (!packets) {
            unreadable = true;
            return std::nullopt;
        }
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
    std::map<std::pair<double, double>, UnindexedRead> reads;
};

// A look-up whose ffprobe failed (stopped by a cancel, out of its time on a busy machine)
// is not kept: what it answers is a stand-in, and the file is read again the next time.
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
    bool unreadable = false;
    const auto key = key_frame_before(path, clock.file_start, shown, clock.file_start, unreadable);
    if (identity && !unreadable) {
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

namespace {

// pictures_unstamped, or nothing when the packets could not be read.
std::optional<bool> unstamped_of(const std::filesystem::path& path) {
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
    if (!packets) return std::nullopt;
    bool unstamped = false;
    if (const nlohmann::json* list = json_member(*packets, "packets"); list && list->is_array()) {
        for (const nlohmann::json& packet : *list) {
            // An MPEG stream packet never states a decoding time without a presentation
            // time: a decoding time alone is the reader's guess, which after a seek may
            // run a fraction of a frame off.
            if (!number(packet, "pts_time")) {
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

}  // namespace

bool pictures_unstamped(const std::filesystem::path& path) { return unstamped_of(path).value_or(false); }

namespace {

// One packet of the first video stream, in decoding order: its stated times on ffprobe's
// clock (a packet of a program stream often states none) and whether it is a key frame.
struct Packet {
    std::optional<double> shown;
    std::optional<double> decoded;
    bool key = false;
};

// The packets of the first video stream from `from` to `to` (ffprobe's clock; nothing
// for `from`: the file's start), and the stream's frame rate (0 when unknown). Nothing when
// the file cannot be read.
std::optional<std::pair<std::vector<Packet>, double>> packets_between(const std::filesystem::path& path,
                                                                      std::optional<double> from, double to) {
    // A seek to the file's start time may land past its first packets.
    const auto read = ffprobe_json({"-v", "error", "-select_streams", "v:0", "-read_intervals",
                                    (from ? process::fixed(*from, 6) : std::string()) + "%" + process::fixed(to, 6),
                                    "-show_entries",
                                    "packet=pts_time,dts_time,flags:stream=avg_frame_rate", "-of", "json"},
                                   path);
    if (!read) return std::nullopt;
    std::vector<Packet> packets;
    if (const nlohmann::json* list = json_member(*read, "packets"); list && list->is_array()) {
        for (const nlohmann::json& packet : *list) {
            const nlohmann::json* flags = json_member(packet, "flags");
            packets.push_back({number(packet, "pts_time"), number(packet, "dts_time"),
                               flags && flags->is_string() && flags->get<std::string>().find('K') != std::string::npos});
        }
    }
    double rate = 0;
    if (const nlohmann::json* streams = json_member(*read, "streams");
        streams && streams->is_array() && !streams->empty()) {
        if (const nlohmann::json* text = json_member((*streams)[0], "avg_frame_rate"); text && text->is_string()) {
            const std::string fraction = text->get<std::string>();
            const auto slash = fraction.find('/');
            const auto top = parse_decimal(fraction.substr(0, slash));
            const auto bottom = slash == std::string::npos ? std::optional<double>(1.0)
                                                           : parse_decimal(fraction.substr(slash + 1));
            if (top && bottom && *bottom > 0 && std::isfinite(*top / *bottom) && *top / *bottom > 0) {
                rate = *top / *bottom;
            }
        }
    }
    return std::pair{std::move(packets), rate};
}

// The gaps, in whole frames, by which counting the pictures from the key packet at
// `anchor` at `rate` has to skip ahead to meet every stated time of `packets` from there
// on: each packet that states its time is decoded a frame after the one before it, or a
// whole number of frames later where pictures were dropped, and each key packet that
// states its time is shown as long after its decoding as the anchor. Nothing when the
// stated times do not fit (a time off the frames, a step back, a key frame misplaced), or
// the gaps are too many to time by.
std::optional<std::vector<int>> counted_gaps(const std::vector<Packet>& packets, std::size_t anchor, double rate) {
    constexpr std::size_t most_gaps = 32;
    const double frame = 1 / rate;
    const Packet& first = packets[anchor];
    if (!first.shown || !first.decoded) return std::nullopt;
    const double lead = *first.shown - *first.decoded;
    std::vector<int> gaps;
    double skipped = 0;
    for (std::size_t i = anchor; i < packets.size(); ++i) {
        const Packet& packet = packets[i];
        if (!packet.shown) continue;
        if (!packet.decoded) return std::nullopt;
        // A time stated once may reach the packet before its own as well (a stream packet
        // that starts with the end of one picture and the start of the next): the later
        // packet holds it.
        if (i + 1 < packets.size() && packets[i + 1].shown == packet.shown && packets[i + 1].decoded == packet.decoded) {
            continue;
        }
        const double due = *first.decoded + (static_cast<double>(i - anchor) + skipped) * frame;
        const double late = (*packet.decoded - due) / frame;
        if (std::abs(late) > 0.25) {
            const double whole = std::round(late);
            if (whole < 1 || std::abs(late - whole) > 0.25 || gaps.size() == most_gaps) return std::nullopt;
            gaps.push_back(static_cast<int>(whole));
            skipped += whole;
        }
        if (packet.key && std::abs(*packet.shown - *packet.decoded - lead) > frame / 4) return std::nullopt;
    }
    return gaps;
}

// Nothing when the file could not be read.
std::optional<UnindexedRead> look_up_read(const std::filesystem::path& path, const FileClock& clock, double from,
                                          double to) {
    const double origin = -clock.picture_start;
    const double first = clock.picture_start + std::max(from, 0.0);
    const double last = clock.picture_start + std::max(to, from);
    const auto unstamped = unstamped_of(path);
    if (!unstamped) return std::nullopt;
    const bool counted = *unstamped;
    // A program stream's first pictures after a seek carry guessed times.
    const double margin = clock.format_name == "mpeg" ? 0.5 : 0.0;
    for (double reach = 10;; reach *= 4) {
        const double start = std::max(first - margin - reach, clock.file_start);
        // The packets come in decoding order, and a key frame is decoded before every
        // picture shown after it: those up to a second past the span hold them all.
        const auto read =
            packets_between(path, start > clock.file_start ? std::optional(start) : std::nullopt, last + 1);
        if (!read) return std::nullopt;
        const auto& [packets, rate] = *read;
        // The last key frame shown at most a millisecond past `wanted` (a key frame shown at
        // a time may be stored a little late); one that states only its decoding time
        // counts as shown then, unless `stated`.
        auto key_before = [&](double wanted, bool stated) -> std::optional<std::size_t> {
            std::optional<std::size_t> found;
            for (std::size_t i = 0; i < packets.size(); ++i) {
                const Packet& packet = packets[i];
                const auto at = packet.shown ? packet.shown : stated ? std::nullopt : packet.decoded;
                if (!packet.key || !at || *at > wanted + 0.001) continue;
                if (!found || *at >= *(packets[*found].shown ? packets[*found].shown : packets[*found].decoded)) found = i;
            }
            return found;
        };
        // Just before the key frame's decoding time, so that it is read first whatever the
        // rounding of the times.
        auto seek_before = [&](const Packet& key) {
            const double decoded = std::min(key.shown.value_or(HUGE_VAL), key.decoded.value_or(HUGE_VAL));
            return std::max(decoded - clock.file_start - 0.001, 0.0);
        };
        if (counted && rate > 0) {
            const auto anchor = key_before(first, true);
            if (anchor) {
                if (auto gaps = counted_gaps(packets, *anchor, rate)) {
                    return UnindexedRead{seek_before(packets[*anchor]), origin, *packets[*anchor].shown, std::move(*gaps)};
                }
            }
            if (!anchor && start > clock.file_start) continue;
        }
        if (const auto key = key_before(first - margin, false)) {
            return UnindexedRead{seek_before(packets[*key]), origin, std::nullopt, {}};
        }
        if (start <= clock.file_start) return UnindexedRead{0, origin, std::nullopt, {}};
    }
}

}  // namespace

UnindexedRead unindexed_read(const std::filesystem::path& path, double from, double to) {
    const auto identity = identity_of(path);
    const auto clock = clock_of(path, identity);
    if (!clock) return {};
    if (identity) {
        std::lock_guard lock(looked_mutex);
        if (auto found = looked().find(*identity); found != looked().end()) {
            if (auto read = found->second.reads.find({from, to}); read != found->second.reads.end()) return read->second;
        }
    }
    const auto looked_up = look_up_read(path, *clock, from, to);
    // A file that could not be read is decoded from its start with its own times.
    if (!looked_up) return {0, -clock->picture_start, std::nullopt, {}};
    const UnindexedRead& read = *looked_up;
    if (identity) {
        std::lock_guard lock(looked_mutex);
        auto& reads = looked()[*identity].reads;
        if (reads.size() >= kept_keys) reads.clear();
        reads[{from, to}] = read;
    }
    return read;
}

std::string counted_pictures(double counted_from, const std::vector<int>& gaps) {
    // Pictures counted past each gap: ffmpeg's own time of a picture, however guessed,
    // lies nearer the count past the gap than the count before it.
    std::string count = "N";
    int skipped = 0;
    for (int gap : gaps) {
        count += "+" + std::to_string(gap) + "*gte((PTS-STARTPTS)*TB*FRAME_RATE-N\\," +
                 process::fixed(skipped + gap / 2.0, 1) + ")";
        skipped += gap;
    }
    // A millisecond short of the key frame's time, so that its own rounded time passes.
    // The count starts from the key frame's stated time, not from the time the decoder gives
    // it: after a seek the reader may have guessed that one too.
    return "select=gte(t\\," + process::fixed(counted_from - 0.001, 6) + "),setpts=" + process::fixed(counted_from, 6) +
           "/TB+(" + count + ")/(FRAME_RATE*TB)";
}

double seconds_origin(const std::filesystem::path& path) {
    const auto clock = clock_of(path, identity_of(path));
    if (!clock || !seek_misses_key_frames(clock->format_name)) return 0;
    return clock->picture_start - clock->file_start;
}

bool sound_stamped_by_seek(const std::filesystem::path& path) {
    const auto clock = clock_of(path, identity_of(path));
    return clock && clock->format_name == "avi";
}

bool sound_sought_by_count(const std::filesystem::path& path) {
    const auto clock = clock_of(path, identity_of(path));
    return clock && clock->format_name == "ogg";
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
