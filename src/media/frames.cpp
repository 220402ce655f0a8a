#include "media/frames.h"

#include <charconv>
#include <cmath>

#include "common/base64.h"
#include "media/probe.h"
#include "media/tools.h"
#include "media/upright.h"
#include "common/utf8.h"
#include "process/arguments.h"
#include "process/process.h"
#include "json/read.h"

namespace quorvelle::media {
namespace {

using namespace std::chrono_literals;

constexpr auto origin_limit = 15s;
constexpr auto extraction_limit = 20s;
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

Result<double> time_origin(const std::filesystem::path& path) {
    process::Command command{binary("ffprobe").string(),
                             {"-v", "error", "-show_entries", "format=start_time", "-of", "json", path.string()}};
    auto run = process::run(command, process::RunOptions{.timeout = origin_limit});
    if (!run) {
        if (run.error().kind == process::Failure::timeout) return fail("Frame timestamp probe timed out");
        return fail("Frame timestamp probe unavailable");
    }
    if (!run->exit.success()) return fail("Cannot read media timestamp origin");
    // A child's output is read with the limits of every outside text.
    nlohmann::json root = TRY(quorvelle::json::read(run->out, {.max_depth = quorvelle::json::outside_max_depth,
                                                  .duplicate_keys = quorvelle::json::DuplicateKeys::keep_last}));
    if (!root.is_object()) return 0.0;
    auto format = root.find("format");
    if (format == root.end() || !format->is_object()) return 0.0;
    auto start = format->find("start_time");
    if (start == format->end() || !start->is_string()) return 0.0;
    auto origin = parse_decimal(start->get_ref<const std::string&>());
    if (!origin || !std::isfinite(*origin)) return fail("Invalid media timestamp origin");
    return *origin;
}

Result<Frame> extract(const std::filesystem::path& path, double origin, double t) {
    // A take recorded on its side is turned upright here rather than by ffmpeg, which
    // loses a turn carried by the stream's own orientation message after the first
    // picture (see media/upright.h). Unturned or unmeasured, ffmpeg's own turning stays.
    const auto shown = display_size(path);
    const int turns = shown ? shown->clockwise_turns : 0;
    std::string filter = "select=gte(t\\," + process::fixed(origin + t, 15) + "),showinfo," +
                         (turns != 0 ? turn_filter(turns) + "," : "") +
                         "scale=w='min(1024,iw)':h='min(1024,ih)':force_original_aspect_ratio=decrease";
    std::vector<std::string> args{"-hide_banner", "-loglevel", "info", "-nostdin", "-copyts"};
    if (turns != 0) args.push_back("-noautorotate");
    args.insert(args.end(), {"-ss", process::fixed(t, 9), "-i", path.string(), "-map", "0:v:0", "-fps_mode",
                             "passthrough", "-frames:v", "1", "-vf", filter, "-q:v", "2", "-f", "image2pipe", "-c:v",
                             "mjpeg", "pipe:1"});
    process::Command command{binary("ffmpeg").string(), std::move(args)};
    // The output is capped where it stops being a usable frame, so a runaway child cannot
    // fill memory.
    auto run = process::run(command, process::RunOptions{.timeout = extraction_limit, .max_stdout = max_frame_bytes});
    if (!run) {
        switch (run.error().kind) {
            case process::Failure::timeout: return fail("Frame extraction timed out");
            case process::Failure::output_limit: return fail("Extracted frame exceeds 2 MB");
            default: return fail("Cannot extract frame: " + run.error().detail);
        }
    }
    const std::string& jpeg = run->out;
    if (!run->exit.success() || jpeg.size() < 2 || static_cast<unsigned char>(jpeg[0]) != 0xFF ||
        static_cast<unsigned char>(jpeg[1]) != 0xD8) {
        return fail("No decodable video frame at or after " + process::fixed(t, 6) + "s. Choose an earlier timestamp.");
    }
    auto decoded = TRY(decoded_pts(utf8::lossy(run->err)));
    double time = static_cast<double>(decoded.pts) * static_cast<double>(decoded.numerator) /
                      static_cast<double>(decoded.denominator) - origin;
    if (!std::isfinite(time) || time + 0.000001 < t) return fail("Decoder returned a frame before the requested source time");

    Frame frame;
    frame.time = time;
    frame.requested_time = t;
    frame.pts = decoded.pts;
    frame.time_base = std::to_string(decoded.numerator) + "/" + std::to_string(decoded.denominator);
    frame.source_start_time = origin;
    frame.data_url = "data:image/jpeg;base64," + base64_encode(jpeg);
    return frame;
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

Result<DecodedPts> decoded_pts(std::string_view log) {
    auto lines = split_lines(log);
    static constexpr std::string_view base_marker = "config in time_base: ";
    const std::string_view* base_line = nullptr;
    for (const auto& line : lines) {
        if (line.find(base_marker) != std::string_view::npos) {
            base_line = &line;
            break;
        }
    }
    if (base_line == nullptr) return fail("Decoder did not report its time base");
    std::string_view base = base_line->substr(base_line->find(base_marker) + base_marker.size());
    base = trim(base.substr(0, base.find(',')));
    auto slash = base.find('/');
    if (slash == std::string_view::npos) return fail("Invalid decoder time base");
    auto numerator = parse_integer(base.substr(0, slash));
    auto denominator = parse_integer(base.substr(slash + 1));
    if (!numerator || !denominator || *numerator < 1 || *denominator < 1) return fail("Invalid decoder time base");

    for (const auto& line : lines) {
        if (line.find("Parsed_showinfo_") == std::string_view::npos) continue;
        auto at = line.find(" pts:");
        if (at == std::string_view::npos) continue;
        std::string_view rest = line.substr(at + 5);
        auto space = [](char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\r'; };
        while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
        std::size_t end = 0;
        while (end < rest.size() && !space(rest[end])) ++end;
        if (auto pts = parse_integer(rest.substr(0, end))) return DecodedPts{*pts, *numerator, *denominator};
    }
    return fail("Decoder did not report frame PTS");
}

Result<std::vector<Frame>> frames(const model::Source& source, const std::vector<double>& times) {
    if (source.kind != model::MediaKind::video) return fail("Audio-only sources have no video frames");
    if (times.empty() || times.size() > 6) return fail("Choose 1–6 frame timestamps");
    for (double t : times) {
        if (!std::isfinite(t) || t < 0 || t > source.duration) return fail("Frame timestamps must be inside the source duration");
    }
    auto path = TRY(stored_media_path(source.path));
    double origin = TRY(time_origin(path));
    std::vector<Frame> result;
    result.reserve(times.size());
    for (double t : times) result.push_back(TRY(extract(path, origin, t)));
    return result;
}

}  // namespace quorvelle::media
