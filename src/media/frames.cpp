#include "media/frames.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/base64.h"
#include "common/failure.h"
#include "media/key_frames.h"
#include "media/probe.h"
#include "media/probe_output.h"
#include "media/tools.h"
#include "media/upright.h"
#include "common/utf8.h"
#include "process/arguments.h"
#include "process/process.h"
#include "json/read.h"

namespace quorvelle::media {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t max_frame_bytes = 2'097'152;

std::optional<std::int64_t> parse_integer(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string_view trim(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> split_lines(std::string_view log) {
    std::vector<std::string_view> lines;
    for (;;) {
        auto end = log.find('\n');
        std::string_view line = log.substr(0, end);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        log.remove_prefix(end + 1);
    }
    return lines;
}

// What one showinfo filter reported: the pts of the first frame it passed, when it passed
// one, and the time base it was configured with.
struct Report {
    std::optional<std::int64_t> pts;
    Result<std::pair<std::int64_t, std::int64_t>> base = fail("Decoder did not report its time base");
};

// The report of the showinfo filter named `instance`, or with none of the first
// "Parsed_showinfo_" filter. A named filter's lines are read from its tag on, since
// ffmpeg's progress line may stand before it on the same line.
Report read_report(std::string_view log, std::string_view instance) {
    const std::string marker = instance.empty() ? std::string("Parsed_showinfo_") : "[" + std::string(instance) + " @ ";
    std::vector<std::string_view> lines;
    for (auto line : split_lines(log)) {
        if (instance.empty()) {
            lines.push_back(line);
        } else if (auto at = line.find(marker); at != std::string_view::npos) {
            lines.push_back(line.substr(at));
        }
    }
    Report report;
    static constexpr std::string_view base_marker = "config in time_base: ";
    for (const auto& line : lines) {
        const auto at = line.find(base_marker);
        if (at == std::string_view::npos) continue;
        std::string_view base = trim(line.substr(at + base_marker.size()));
        base = trim(base.substr(0, base.find(',')));
        auto slash = base.find('/');
        std::optional<std::int64_t> numerator, denominator;
        if (slash != std::string_view::npos) {
            numerator = parse_integer(base.substr(0, slash));
            denominator = parse_integer(base.substr(slash + 1));
        }
        if (!numerator || !denominator || *numerator < 1 || *denominator < 1) {
            report.base = fail("Invalid decoder time base");
        } else {
            report.base = std::pair(*numerator, *denominator);
        }
        break;
    }
    for (const auto& line : lines) {
        if (line.find(marker) == std::string_view::npos) continue;
        auto at = line.find(" pts:");
        if (at == std::string_view::npos) continue;
        std::string_view rest = line.substr(at + 5);
        auto space = [](char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\r'; };
        while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
        std::size_t end = 0;
        while (end < rest.size() && !space(rest[end])) ++end;
        if (auto pts = parse_integer(rest.substr(0, end))) {
            report.pts = *pts;
            break;
        }
    }
    return report;
}

bool is_marker_byte(unsigned char byte) { return byte != 0x00 && byte != 0xFF && !(byte >= 0xD0 && byte <= 0xD7); }

// Where the JPEG that starts at `at` ends (just past its end-of-image marker), found by
// walking its segments: the entropy-coded data of a scan holds no marker but restarts
// and stuffed bytes. Nothing when it is not one whole JPEG.
std::optional<std::size_t> picture_end(std::string_view bytes, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (at + 2 > bytes.size() || byte(at) != 0xFF || byte(at + 1) != 0xD8) return std::nullopt;
    std::size_t i = at + 2;
    while (i + 1 < bytes.size()) {
        if (byte(i) != 0xFF) return std::nullopt;
        const unsigned char marker = byte(i + 1);
        if (marker == 0xFF) {  // fill byte
            ++i;
            continue;
        }
        if (marker == 0xD9) return i + 2;
        if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
            i += 2;
            continue;
        }
        if (i + 4 > bytes.size()) return std::nullopt;
        const std::size_t length = std::size_t(byte(i + 2)) << 8 | byte(i + 3);
        if (length < 2) return std::nullopt;
        i += 2 + length;
        if (marker == 0xDA) {
            while (i + 1 < bytes.size() && !(byte(i) == 0xFF && is_marker_byte(byte(i + 1)))) ++i;
        }
    }
    return std::nullopt;
}

// The pictures of a stream of JPEGs, in order. What follows the last whole one, when
// anything does, is one more piece.
std::vector<std::string_view> split_pictures(std::string_view bytes) {
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0; at < bytes.size();) {
        const auto end = picture_end(bytes, at);
        if (!end) {
            pieces.push_back(bytes.substr(at));
            break;
        }
        pieces.push_back(bytes.substr(at, *end - at));
        at = *end;
    }
    return pieces;
}

std::string instance_of(std::size_t k) { return "showinfo@frame" + std::to_string(k); }
// The filter that reports the first picture a seek gave, before any is passed over.
std::string landing_of(std::size_t k) { return "showinfo@land" + std::to_string(k); }

std::string no_frame(double t) {
    return "No decodable video frame at or after " + process::fixed(t, 6) + "s. Choose an earlier timestamp.";
}

// A time-out on a busy machine: the frames decoded before it are kept, so asking again
// finishes the work.
constexpr const char* extraction_timed_out = "Frame extraction timed out; try again shortly.";
constexpr const char* probe_timed_out = "Frame timestamp probe timed out; try again shortly.";

// What the look at the file says of it: the container's start time (0 when it states
// none), the time origin the frames' seconds count from, the container's name, and where
// the first video stream's pictures start (source seconds; 0 when it states none). The
// origin is the container's start, except in an MPEG transport or program stream, whose
// sound starts a little before its picture: there the seconds count from the first
// picture, as the export and the preview count them, so that a still shows the frame the
// timeline shows at the same second.
struct Container {
    double file_start = 0;
    double origin = 0;
    std::string format_name;
    double first_picture = 0;
};

// Where the first video stream of the probe's answer starts, on the file's clock: from
// its first time stamp in its own time base where the answer gives both (the text of the
// start time is rounded to the microsecond, and frames asked at their own instants would
// then fall just short of them), else from that text.
std::optional<double> picture_start(const nlohmann::json& root) {
    auto streams = root.find("streams");
    if (streams == root.end() || !streams->is_array()) return std::nullopt;
    for (const auto& stream : *streams) {
        if (!stream.is_object()) continue;
        auto type = stream.find("codec_type");
        if (type == stream.end() || !type->is_string() || *type != "video") continue;
        auto stamp = stream.find("start_pts");
        auto base = stream.find("time_base");
        if (stamp != stream.end() && stamp->is_number_integer() && base != stream.end() && base->is_string()) {
            const std::string& text = base->get_ref<const std::string&>();
            const auto slash = text.find('/');
            const auto numerator = parse_integer(std::string_view(text).substr(0, slash));
            const auto denominator =
                slash == std::string::npos ? std::nullopt : parse_integer(std::string_view(text).substr(slash + 1));
            if (numerator && denominator && *numerator > 0 && *denominator > 0) {
                const double at = static_cast<double>(stamp->get<std::int64_t>()) * static_cast<double>(*numerator) /
                                  static_cast<double>(*denominator);
                if (std::isfinite(at)) return at;
            }
        }
        auto start = stream.find("start_time");
        if (start == stream.end() || !start->is_string()) return std::nullopt;
        auto at = parse_decimal(start->get_ref<const std::string&>());
        if (!at || !std::isfinite(*at)) return std::nullopt;
        return *at;
    }
    return std::nullopt;
}

Result<Container> container_of(const std::string& output) {
    // A child's output is read with the limits of every outside text.
    nlohmann::json root = TRY(quorvelle::json::read(output, {.max_depth = quorvelle::json::outside_max_depth,
                                                  .duplicate_keys = quorvelle::json::DuplicateKeys::keep_last}));
    Container container;
    if (!root.is_object()) return container;
    auto format = root.find("format");
    if (format == root.end() || !format->is_object()) return container;
    if (auto name = format->find("format_name"); name != format->end() && name->is_string()) {
        container.format_name = name->get<std::string>();
    }
    auto start = format->find("start_time");
    if (start == format->end() || !start->is_string()) return container;
    auto origin = parse_decimal(start->get_ref<const std::string&>());
    if (!origin || !std::isfinite(*origin)) return fail("Invalid media timestamp origin");
    container.file_start = *origin;
    container.origin = *origin;
    if (auto first = picture_start(root)) {
        // The container's start is written to the microsecond: a picture that starts with
        // it is the origin, exactly.
        if (seek_misses_key_frames(container.format_name) && *first > *origin - 0.000001) container.origin = *first;
        container.first_picture = std::max(*first - container.origin, 0.0);
    }
    return container;
}

// How far before a time the select filter's threshold stands. The time the core reports
// for a frame (its pts times the time base, less the file's origin) and the filter's own
// reckoning of that frame's time (pts times the time base, as one double) may differ in
// their last bits, and the threshold is written with 15 decimals: a time the core
// reported, asked again, would then pass over its own frame to the next. Half a
// microsecond is far below half a frame at any rate (and below the microsecond the
// frame's time is checked against), so only rounding is absorbed.
constexpr double select_margin = 5e-7;

// The threads of one decoder: a few, so that one request's decoding stays within a
// bounded share of a crowded machine (ffmpeg's own choice is a thread per core and more).
unsigned decoder_threads() {
    return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
}

// One time to decode: the source second asked for and where the decoder starts reading
// (seconds from the file's start; 0: the file's start, with no seek at all); `checked`
// when the seek may have landed past the time (its first picture is then held against
// it).
struct Wanted {
    double time = 0;
    double seek = 0;
    bool checked = false;
};

// How one run ended, for reading its output: whole (every chain that passed a frame has
// its picture) or cut short (a failure or the deadline; only what came out whole counts).
enum class Ending { whole, cut_short };

// Whether the seek for `wanted` landed past its time: the first picture it gave lies after
// the time, and after the stream's first picture (a time before that has no picture of
// its own). Its frame would then be a later one than asked for.
bool landed_late(const std::string& log, const Wanted& wanted, double origin, double first_picture) {
    auto landing = read_report(log, landing_of(0));
    if (!landing.pts || !landing.base) return false;
    const auto [numerator, denominator] = *landing.base;
    const double landed = static_cast<double>(*landing.pts) * static_cast<double>(numerator) /
                              static_cast<double>(denominator) - origin;
    return std::isfinite(landed) && landed > wanted.time + 0.000001 && landed > first_picture + 0.001;
}

// Reads the frames of one run for `wanted` out of what it wrote, chain by chain, and hands
// each to `found` with its chain's index. A chain that reported no frame has no picture:
// in a whole run it passed none (a time past the last frame); in a run cut short it may
// still have been at work, and nothing after it is read. A checked time whose seek
// landed past it, or gave nothing in a whole run, is marked in `late` instead of handed
// over.
Result<void> read_frames(std::string_view out, const std::string& log, const Container& container,
                         const std::vector<Wanted>& wanted, Ending ending,
                         const std::function<Result<void>(std::size_t, Frame)>& found, std::vector<bool>& late) {
    const double origin = container.origin;
    const auto pictures = split_pictures(out);
    std::size_t next_picture = 0;
    for (std::size_t k = 0; k < wanted.size(); ++k) {
        const double t = wanted[k].time;
        auto report = read_report(log, instance_of(k));
        if (!report.pts) {
            if (ending == Ending::cut_short) break;
            late[k] = wanted[k].checked;
            continue;
        }
        if (next_picture >= pictures.size()) break;
        const std::string_view jpeg = pictures[next_picture++];
        if (ending == Ending::cut_short && picture_end(jpeg, 0) != jpeg.size()) break;
        if (wanted[k].checked && landed_late(log, wanted[k], origin, container.first_picture)) {
            late[k] = true;
            continue;
        }
        if (jpeg.size() < 2 || static_cast<unsigned char>(jpeg[0]) != 0xFF || static_cast<unsigned char>(jpeg[1]) != 0xD8)
            return fail(no_frame(t));
        const auto [numerator, denominator] = TRY(std::move(report.base));
        double time = static_cast<double>(*report.pts) * static_cast<double>(numerator) /
                          static_cast<double>(denominator) - origin;
        // The origin is read from ffprobe's text, to the microsecond: a frame at the file's
        // start may come out a hair before 0, a time no request may ask for. It is 0.
        if (time < 0 && time > -0.000001) time = 0;
        if (!std::isfinite(time) || time + 0.000001 < t) return fail("Decoder returned a frame before the requested source time");
        if (jpeg.size() > max_frame_bytes) return fail("Extracted frame exceeds 2 MB");

        Frame frame;
        frame.time = time;
        frame.requested_time = t;
        frame.pts = *report.pts;
        frame.time_base = std::to_string(numerator) + "/" + std::to_string(denominator);
        frame.source_start_time = origin;
        frame.data_url = "data:image/jpeg;base64," + base64_encode(jpeg);
        TRY(found(k, std::move(frame)));
    }
    return {};
}

// One ffmpeg run for `wanted`: distinct times in ascending order that share one seek
// point, read from one input ("-ss" before "-i"; none for the file's start) and decoded
// once from there. A chain reports the first picture the seek gave (a showinfo filter
// named for the landing); one chain per time lets only the first frame at or after its
// exact time pass (select, then trim to one frame), reports it (a showinfo filter named
// for the time) and scales it; the chains are joined in order into one stream of JPEGs,
// so each picture leaves as soon as the decoder reaches it, and a run cut short has
// written the earlier times whole. Each frame read is handed to `found`, also those of a
// run that failed or ran out of time part-way; a time without a frame is simply not
// handed over, and a checked time whose seek landed past it is marked in `late`. Fails
// for what ends the request: the deadline (after handing over what was done), a start
// failure, too much output, a frame that breaks the rules.
Fallible<void> extract(const std::filesystem::path& path, const Container& container, int turns,
                       const std::vector<Wanted>& wanted, process::Clock::time_point deadline,
                       const std::function<Result<void>(std::size_t, Frame)>& found, std::vector<bool>& late) {
    const double origin = container.origin;
    late.assign(wanted.size(), false);
    // A take recorded on its side is turned upright here rather than by ffmpeg, which
    // loses a turn carried by the stream's own orientation message after the first
    // picture (see media/upright.h). Unturned or unmeasured, ffmpeg's own turning stays.
    // The filters and the encoder of one picture need no threads of their own; the
    // decoder gets a few (decoder_threads), so that a request's work stays the same share
    // of a crowded machine however many cores it has.
    std::vector<std::string> args{"-hide_banner", "-nostats", "-loglevel", "info", "-nostdin", "-copyts",
                                  "-filter_complex_threads", "1"};
    if (turns != 0) args.push_back("-noautorotate");
    args.insert(args.end(), {"-threads", std::to_string(decoder_threads())});
    // The decoder's pictures from where the seek landed all reach the graph, so that the
    // landing can be told; select passes over those before each time.
    const double seek = wanted.empty() ? 0 : wanted.front().seek;
    if (seek > 0) args.insert(args.end(), {"-ss", process::fixed(seek, 9), "-noaccurate_seek"});
    args.insert(args.end(), {"-i", path.string()});
    std::string graph = "[0:v:0]split=" + std::to_string(wanted.size() + 1) + "[l]";
    for (std::size_t k = 0; k < wanted.size(); ++k) graph += "[p" + std::to_string(k) + "]";
    graph += ";[l]trim=end_frame=1," + landing_of(0) + ",nullsink;";
    std::string joined;
    for (std::size_t k = 0; k < wanted.size(); ++k) {
        const std::string n = std::to_string(k);
        const std::string label = "[f" + n + "]";
        graph += "[p" + n + "]select=gte(t\\," + process::fixed(origin + wanted[k].time - select_margin, 15) +
                 "),trim=end_frame=1," + instance_of(k) + "," + (turns != 0 ? turn_filter(turns) + "," : "") +
                 "scale=w='min(1024,iw)':h='min(1024,ih)':force_original_aspect_ratio=decrease" + label + ";";
        joined += label;
    }
    // The joined frames are put a second apart: the encoder refuses a time stamp that does
    // not grow in its own time base (often 1/25), and concat's own may not grow (each part
    // is one frame that ends at once), nor would a count of time-base ticks.
    graph += joined + "concat=n=" + std::to_string(wanted.size()) + ":v=1:a=0,setpts=N/TB[frames]";
    args.insert(args.end(), {"-filter_complex", graph, "-map", "[frames]", "-fps_mode", "passthrough", "-frames:v",
                             std::to_string(wanted.size()), "-q:v", "2", "-threads", "1", "-f", "image2pipe", "-c:v",
                             "mjpeg", "pipe:1"});
    process::Command command{binary("ffmpeg").string(), std::move(args)};

    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - process::Clock::now());
    if (left <= 0ms) return fail(FailureKind::busy, extraction_timed_out);
    // The output is capped where it stops being usable frames, so a runaway child cannot
    // fill memory.
    process::Collected part;
    auto run = process::run(command, process::RunOptions{.timeout = left, .max_stdout = max_frame_bytes * wanted.size(),
                                                         .timed_out = &part});
    if (!run) {
        switch (run.error().kind) {
            case process::Failure::timeout:
                TRY(read_frames(part.out, utf8::lossy(part.err), container, wanted, Ending::cut_short, found, late));
                return fail(FailureKind::busy, extraction_timed_out);
            case process::Failure::output_limit: return fail("Extracted frame exceeds 2 MB");
            default: return fail("Cannot extract frame: " + run.error().detail);
        }
    }
    return read_frames(run->out, utf8::lossy(run->err), container, wanted,
                       run->exit.success() ? Ending::whole : Ending::cut_short, found, late);
}

// Seconds of decoding a picture costs per pixel on a busy machine: a 4K picture in a
// fifteenth of a second, a 1080p one in a sixtieth.
constexpr double decode_seconds_per_pixel = 8e-9;
// How many times one time of a file ran out of its time before: each time-out doubles
// what the next attempt at it gets, up to eight times as much, so that a request on a
// machine far slower than the limit reckons with still finishes after a few attempts.
class TimeOuts {
public:
    int of(const std::filesystem::path& path, double t) {
        std::lock_guard lock(mutex_);
        const auto found = counts_.find({path.string(), t});
        return found == counts_.end() ? 0 : found->second;
    }
    void add(const std::filesystem::path& path, double t) {
        std::lock_guard lock(mutex_);
        // Far more than a user asks for at once; past it, it starts over.
        if (counts_.size() >= 4096) counts_.clear();
        int& count = counts_[{path.string(), t}];
        count = std::min(count + 1, 3);
    }
    void clear(const std::filesystem::path& path, double t) {
        std::lock_guard lock(mutex_);
        counts_.erase({path.string(), t});
    }

private:
    std::mutex mutex_;
    std::map<std::pair<std::string, double>, int> counts_;
};

TimeOuts& time_outs() {
    static TimeOuts table;
    return table;
}

// The key frames a request's times follow, in a file whose own seek finds them: one look
// at the packets spans every time of the request, rather than a look for each. Kept per
// file as it is (its path, size and modification time) for the life of the process, and
// per time, so that asking again after a time-out looks nothing up.
class KeyFrames {
public:
    // For each of `times` (seconds from the file's start, whose clock starts at
    // `file_start` on ffprobe's), the decoding time (seconds from the file's start) of the
    // last key frame of the first video stream shown at most a millisecond past it; 0 where
    // none is found or the packets cannot be read. Without `file_start` (while the file is
    // still being probed) only a look from the file's start can be made: nothing when the
    // times need a look that starts further in, or when the packets cannot be read.
    std::optional<std::vector<double>> before(const std::filesystem::path& path, std::optional<double> file_start,
                                              const std::vector<double>& times) {
        std::vector<double> keys(times.size(), 0.0);
        const auto identity = identity_of(path);
        std::vector<std::size_t> unknown;
        {
            std::lock_guard lock(mutex_);
            for (std::size_t i = 0; i < times.size(); ++i) {
                const auto found = identity ? kept_.find({*identity, times[i]}) : kept_.end();
                if (found == kept_.end()) {
                    unknown.push_back(i);
                } else {
                    keys[i] = found->second;
                }
            }
        }
        if (unknown.empty()) return keys;
        double lowest = times[unknown.front()], highest = lowest;
        for (std::size_t i : unknown) {
            lowest = std::min(lowest, times[i]);
            highest = std::max(highest, times[i]);
        }
        // Each look reaches further back until the earliest time has its key frame or the
        // look starts at the file's start. A key frame shown at a time may be stored a
        // second past it.
        std::vector<std::pair<double, double>> found;  // shown, decoded (file seconds)
        for (double reach = 10;; reach *= 4) {
            const double from = std::max(lowest - reach, 0.0);
            if (!file_start && from > 0) return std::nullopt;
            // From the file's start, the look's end counts from its first packet, which
            // lies at or after the file's start: it reads at least up to `to`.
            auto packets = key_packets(path, file_start ? process::fixed(*file_start + from, 6) + "%" +
                                                              process::fixed(*file_start + highest + 1, 6)
                                                        : "%+" + process::fixed(highest + 1, 6));
            if (!packets) {
                if (!file_start) return std::nullopt;
                return keys;
            }
            found = std::move(*packets);
            const bool earliest_has_one =
                std::any_of(found.begin(), found.end(), [&](const auto& key) { return key.first <= lowest + 0.001; });
            if (earliest_has_one || from <= 0) break;
        }
        std::lock_guard lock(mutex_);
        if (kept_.size() >= 4096) kept_.clear();
        for (std::size_t i : unknown) {
            std::optional<double> key;
            for (const auto& [shown, decoded] : found) {
                if (shown <= times[i] + 0.001 && (!key || decoded > *key)) key = decoded;
            }
            // A first key frame decoded before the file's start (B-frames) is its start.
            keys[i] = std::max(key.value_or(0.0), 0.0);
            if (identity) kept_[{*identity, times[i]}] = keys[i];
        }
        return keys;
    }

private:
    static std::optional<std::string> identity_of(const std::filesystem::path& path) {
        std::error_code error;
        const auto size = std::filesystem::file_size(path, error);
        if (error) return std::nullopt;
        const auto modified = std::filesystem::last_write_time(path, error);
        if (error) return std::nullopt;
        return path.string() + '\n' + std::to_string(size) + '\n' + std::to_string(modified.time_since_epoch().count());
    }

    // The key packets of the first video stream in `intervals` (ffprobe's -read_intervals):
    // when each is shown (its presentation time, else its decoding time) and when it is
    // decoded, in seconds from the file's start, which the same run states (0 when it
    // states none, as the probe takes it). Nothing when the packets cannot be read.
    static std::optional<std::vector<std::pair<double, double>>> key_packets(const std::filesystem::path& path,
                                                                             const std::string& intervals) {
        auto run = process::run(
            process::Command{binary("ffprobe").string(),
                             {"-v", "error", "-select_streams", "v:0", "-read_intervals", intervals, "-show_entries",
                              "packet=pts_time,dts_time,flags:format=start_time", "-of", "json", path.string()}},
            process::RunOptions{.timeout = 60s, .max_stdout = std::size_t{256} << 20});
        if (!run || !run->exit.success()) return std::nullopt;
        auto root = quorvelle::json::read(run->out, {.max_depth = quorvelle::json::outside_max_depth,
                                                     .duplicate_keys = quorvelle::json::DuplicateKeys::keep_last});
        if (!root || !root->is_object()) return std::nullopt;
        auto number = [](const nlohmann::json& object, const char* key) -> std::optional<double> {
            auto value = object.find(key);
            if (value == object.end() || !value->is_string()) return std::nullopt;
            auto parsed = parse_decimal(value->get_ref<const std::string&>());
            if (!parsed || !std::isfinite(*parsed)) return std::nullopt;
            return parsed;
        };
        double file_start = 0;
        if (auto format = root->find("format"); format != root->end() && format->is_object()) {
            file_start = number(*format, "start_time").value_or(0.0);
        }
        std::vector<std::pair<double, double>> keys;
        auto list = root->find("packets");
        if (list == root->end() || !list->is_array()) return keys;
        for (const auto& packet : *list) {
            if (!packet.is_object()) continue;
            auto flags = packet.find("flags");
            if (flags == packet.end() || !flags->is_string() ||
                flags->get_ref<const std::string&>().find('K') == std::string::npos) {
                continue;
            }
            // A packet of an AVI with B-frames states its decoding time alone.
            const auto shown = number(packet, "pts_time") ? number(packet, "pts_time") : number(packet, "dts_time");
            if (!shown) continue;
            keys.emplace_back(*shown - file_start, std::min(*shown, number(packet, "dts_time").value_or(*shown)) - file_start);
        }
        return keys;
    }

    std::mutex mutex_;
    std::map<std::pair<std::string, double>, double> kept_;
};

KeyFrames& key_frames() {
    static KeyFrames table;
    return table;
}

// The time limit that replaces frames_time_limit's in tests, when set to a positive number
// of seconds.
std::optional<std::chrono::milliseconds> limit_for_tests() {
    const char* set = std::getenv("QUORVELLE_TEST_FRAMES_SECONDS");
    if (!set) return std::nullopt;
    char* end = nullptr;
    const double seconds = std::strtod(set, &end);
    if (end == set || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds >= 86400) return std::nullopt;
    return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

}  // namespace

nlohmann::json to_json(const Frame& frame) {
    return nlohmann::json{
        {"dataUrl", frame.data_url},
        {"pts", frame.pts},
        {"requestedTime", frame.requested_time},
        {"selection", frame.selection},
        {"sourceStartTime", frame.source_start_time},
        {"time", frame.time},
        {"timeBase", frame.time_base},
        {"timeSpace", frame.time_space},
    };
}

Result<DecodedPts> decoded_pts(std::string_view log, std::string_view instance) {
    auto report = read_report(log, instance);
    const auto [numerator, denominator] = TRY(std::move(report.base));
    if (!report.pts) return fail("Decoder did not report frame PTS");
    return DecodedPts{*report.pts, numerator, denominator};
}

std::chrono::milliseconds frames_time_limit(const std::vector<double>& key_frame_distances, double fps,
                                            std::uint64_t pixels) {
    if (auto set = limit_for_tests()) return *set;
    const double rate = std::isfinite(fps) && fps > 0 ? std::min(fps, 240.0) : 30.0;
    const double picture_cost = static_cast<double>(std::min<std::uint64_t>(pixels, 16384ull * 16384ull)) *
                                decode_seconds_per_pixel;
    double seconds = 30;
    for (double distance : key_frame_distances) {
        const double span = std::isfinite(distance) && distance > 0 ? std::min(distance, 86400.0) : 0.0;
        // The pictures from the key frame up to the time, and the one at it.
        seconds += 5 + (span * rate + 1) * picture_cost;
    }
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds, 86400.0) * 1000));
}

Fallible<std::vector<Frame>> frames(const model::Source& source, const std::vector<double>& times,
                                    const std::filesystem::path& data_dir, const FrameSink& decoded) {
    if (source.kind != model::MediaKind::video) return fail("Audio-only sources have no video frames");
    if (times.empty() || times.size() > 6) return fail("Choose 1–6 frame timestamps");
    for (double t : times) {
        if (!std::isfinite(t) || t < 0 || t > source.duration) return fail("Frame timestamps must be inside the source duration");
    }
    auto path = TRY(stored_media_path(source.path));
    const auto started = process::Clock::now();
    // A time asked twice is decoded once.
    std::vector<double> distinct;
    for (double t : times) {
        if (std::find(distinct.begin(), distinct.end(), t) == distinct.end()) distinct.push_back(t);
    }
    std::sort(distinct.begin(), distinct.end());
    const std::uint64_t pixels = std::uint64_t{source.width} * source.height;
    // The key frames of times near the file's start are looked up while the file is
    // probed, since a look from the file's start needs nothing of the probe: for a file
    // no core has read, the two runs then take the time of one. The look counts where
    // ffmpeg's own seek finds the key frames; elsewhere (the probe says so) it is stopped.
    std::atomic<bool> early_unneeded{false};
    std::optional<std::vector<double>> early_keys;
    std::thread early_look([&early_unneeded, &early_keys, path, times = distinct] {
        process::CancelScope stop(early_unneeded);
        early_keys = key_frames().before(path, std::nullopt, times);
    });
    // However the request ends, the look has ended before it.
    struct EarlyLookEnd {
        std::thread& look;
        std::atomic<bool>& unneeded;
        ~EarlyLookEnd() {
            unneeded = true;
            if (look.joinable()) look.join();
        }
    } early_look_end{early_look, early_unneeded};
    // The look at the file (kept for it, so mostly no run at all) has the time of one
    // time with its key frame near.
    const auto probe_deadline = started + frames_time_limit({0.0}, source.fps, pixels);
    auto probed = probe_answer(path, data_dir, probe_deadline);
    if (!probed) {
        switch (probed.error()) {
            case ProbeTrouble::not_started: return fail("Frame timestamp probe unavailable");
            case ProbeTrouble::timed_out: return fail(FailureKind::busy, probe_timed_out);
            case ProbeTrouble::refused: break;
        }
        return fail("Cannot read media timestamp origin");
    }
    const Container container = TRY(container_of(probed->output));
    const int turns = probed->clockwise_turns;
    // The seconds asked for count from the container's origin; ffmpeg's seek and the
    // key-frame lookups count from the file's start.
    const double lead = container.origin - container.file_start;
    // Every time is read from a seek and then held against where the seek landed. In a
    // transport or program stream ffmpeg's own seek lands between key frames, and the
    // pictures up to the next one do not decode: the decoder starts at the key frame the
    // packets name. Elsewhere the time itself is sought, which finds the key frame before
    // it. Where the first picture lies past the time, the time is read again from the key
    // frame before: past the time sought, in an FLV without an index; past the key frame
    // looked up, in a program stream whose key frames state only their decoding time,
    // where the key frame named may be shown after the time (and the pictures before it
    // that follow it in the file do not decode), so the one before it is taken. Either way
    // the distance from the key frame to the time, which the decoding takes, is measured
    // from the packets' key flags (a file with a single key frame decodes from its start).
    // The key frames looked up are kept (key_frame_start), and looking them up is no part
    // of the time the decoding has: asked again after a time-out, they are at hand.
    const bool look_up = seek_misses_key_frames(container.format_name);
    // A program stream states the times of only some of its packets: the first pictures a
    // seek gives carry times ffmpeg guesses, up to a few frames past where it landed, and
    // may pass for the picture at a time just after. Its key frame is taken half a second
    // before the time, so that those pictures fall before it.
    const double guessed_span = container.format_name == "mpeg" ? 0.5 : 0.0;
    std::vector<Wanted> wanted;
    std::vector<double> keys, distances;
    std::vector<double> sought;
    for (double t : distinct) sought.push_back(t + lead);
    if (look_up) early_unneeded = true;
    early_look.join();
    // Where the look counts (no lead), the times sought are the times it looked up.
    const std::vector<double> found_keys =
        look_up                    ? std::vector<double>(distinct.size(), 0.0)
        : lead == 0 && early_keys ? *early_keys
                                  : key_frames().before(path, container.file_start, sought).value_or(std::vector<double>(distinct.size(), 0.0));
    for (std::size_t i = 0; i < distinct.size(); ++i) {
        const double t = distinct[i];
        const double on_file = sought[i];
        if (look_up) {
            const double seek = key_frame_start(path, on_file - guessed_span, SecondsFrom::file_start).seek;
            wanted.push_back({t, seek, true});
            keys.push_back(seek);
            distances.push_back(on_file - seek);
        } else {
            wanted.push_back({t, on_file, true});
            keys.push_back(found_keys[i]);
            distances.push_back(std::max(on_file - found_keys[i], 0.0));
        }
    }

    std::vector<std::optional<Frame>> found(wanted.size());
    // The time limit of one run for `times` (indices into wanted) from their key frame:
    // the decoding up to the last of them, one picture for each of the others; doubled
    // for each time one of them ran out of it before.
    auto limit_of = [&](const std::vector<std::size_t>& times) {
        std::vector<double> spans(times.size(), 0.0);
        int doubled = 0;
        for (std::size_t i = 0; i < times.size(); ++i) {
            spans[i] = i + 1 == times.size() ? distances[times[i]] : 0.0;
            doubled = std::max(doubled, time_outs().of(path, wanted[times[i]].time));
        }
        return frames_time_limit(spans, source.fps, pixels) * (1 << doubled);
    };
    // Decodes `times` (ascending, one seek) in one run with its own time limit, and gives
    // the times whose seek landed past them. A time-out is remembered for the times it
    // left undone, so that the next attempt has more.
    auto decode = [&](const std::vector<std::size_t>& times) -> Fallible<std::vector<std::size_t>> {
        std::vector<Wanted> part;
        for (std::size_t k : times) part.push_back(wanted[k]);
        std::vector<bool> late;
        auto run = extract(path, container, turns, part, process::Clock::now() + limit_of(times),
                           [&](std::size_t i, Frame frame) -> Result<void> {
                               if (decoded) TRY(decoded(frame));
                               found[times[i]] = std::move(frame);
                               return {};
                           },
                           late);
        if (!run) {
            if (run.error().kind == FailureKind::busy) {
                for (std::size_t k : times) {
                    if (!found[k]) time_outs().add(path, wanted[k].time);
                }
            }
            return std::unexpected(std::move(run.error()));
        }
        std::vector<std::size_t> again;
        for (std::size_t i = 0; i < times.size(); ++i) {
            if (late[i]) again.push_back(times[i]);
        }
        return again;
    };
    // The times in runs: those that share a key frame decode together from it, since
    // reading the span once costs what reading it for its last time alone does. Each
    // picture is kept (`decoded`) as soon as it is read, and the runs go nearest their key
    // frame first: an attempt that runs out of time on a crowded machine has finished the
    // cheaper times and the earlier ones of its last run, which asking again finds done.
    auto runs_of = [&](const std::vector<std::size_t>& times) {
        std::vector<std::vector<std::size_t>> runs;
        for (std::size_t k : times) {
            auto same = std::find_if(runs.begin(), runs.end(), [&](const std::vector<std::size_t>& run) {
                return std::abs(keys[run.front()] - keys[k]) < 1e-6;
            });
            if (same == runs.end()) {
                runs.push_back({k});
            } else {
                same->push_back(k);
            }
        }
        std::stable_sort(runs.begin(), runs.end(), [&](const auto& a, const auto& b) {
            return distances[a.back()] < distances[b.back()];
        });
        return runs;
    };
    std::vector<std::size_t> all(wanted.size());
    for (std::size_t k = 0; k < all.size(); ++k) all[k] = k;
    std::vector<std::size_t> late;
    for (const auto& run : runs_of(all)) {
        for (std::size_t k : run) wanted[k].seek = wanted[run.front()].seek;
        const auto again = TRY(decode(run));
        late.insert(late.end(), again.begin(), again.end());
    }
    // The times whose seek landed past them, from the key frame before: the one before the
    // time sought, or before the key frame that was sought. Whatever that gives is the
    // frame.
    std::sort(late.begin(), late.end());
    for (std::size_t k : late) {
        const double on_file = wanted[k].time + lead;
        const double before = look_up ? std::max(wanted[k].seek - 0.002, 0.0) : on_file;
        wanted[k].seek = key_frame_start(path, before, SecondsFrom::file_start).seek;
        wanted[k].checked = false;
        keys[k] = wanted[k].seek;
        distances[k] = on_file - wanted[k].seek;
    }
    for (const auto& run : runs_of(late)) TRY(decode(run));
    for (std::size_t k = 0; k < wanted.size(); ++k) {
        if (!found[k]) return fail(no_frame(wanted[k].time));
        time_outs().clear(path, wanted[k].time);
    }
    std::vector<Frame> result;
    result.reserve(times.size());
    for (double t : times) {
        Frame frame = *found[static_cast<std::size_t>(std::find(distinct.begin(), distinct.end(), t) - distinct.begin())];
        frame.requested_time = t;
        result.push_back(std::move(frame));
    }
    return result;
}

}  // namespace quorvelle::media
