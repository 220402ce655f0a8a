#include "media/probe_output.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_member.h"
#include "json/read.h"
#include "media/key_frames.h"

namespace quorvelle::media {

std::optional<double> read_number(const nlohmann::json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number()) return value->get<double>();
    if (value->is_string()) return parse_decimal(value->get_ref<const std::string&>());
    return std::nullopt;
}

namespace {

std::optional<std::uint64_t> read_count(const nlohmann::json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
    return std::nullopt;
}

double frame_rate(const nlohmann::json* video, const char* member = "avg_frame_rate") {
    const nlohmann::json* rate = video ? json_member(*video, member) : nullptr;
    std::string text = rate && rate->is_string() ? rate->get<std::string>() : "30/1";
    std::vector<double> numbers;
    std::string_view rest = text;
    for (;;) {
        auto slash = rest.find('/');
        if (auto n = parse_decimal(rest.substr(0, slash))) numbers.push_back(*n);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    double fps = 30;
    if (numbers.size() == 2 && numbers[1] > 0) fps = numbers[0] / numbers[1];
    if (!std::isfinite(fps) || fps <= 0) fps = 30;
    return fps;
}

// The counterclockwise rotation in degrees of a stream or frame: its display matrix
// (side data), else the older "rotate" tag, which counts clockwise.
std::optional<double> rotation_of(const nlohmann::json& entry) {
    if (const nlohmann::json* list = json_member(entry, "side_data_list"); list && list->is_array()) {
        for (const auto& data : *list) {
            if (auto degrees = read_number(json_member(data, "rotation"))) return degrees;
        }
    }
    if (const nlohmann::json* tags = json_member(entry, "tags")) {
        if (auto clockwise = read_number(json_member(*tags, "rotate"))) return -*clockwise;
    }
    return std::nullopt;
}

// Clockwise quarter turns (0 to 3) that show upright a picture turned counterclockwise by
// `degrees`; 0 for no rotation or one that is not a quarter turn.
int clockwise_turns_of(std::optional<double> degrees) {
    if (!degrees || !std::isfinite(*degrees)) return 0;
    const long turns = std::lround(*degrees / 90.0);
    if (std::abs(*degrees - 90.0 * double(turns)) >= 1) return 0;
    return static_cast<int>(((-turns) % 4 + 4) % 4);
}

// Whether a rotation turns the picture on its side, which swaps its width and height.
bool quarter_turn(std::optional<double> degrees) { return clockwise_turns_of(degrees) % 2 != 0; }

// An embedded cover picture (an album's art) is a video stream that is no movie.
bool cover_picture(const nlohmann::json& stream) {
    const nlohmann::json* disposition = json_member(stream, "disposition");
    const nlohmann::json* attached = disposition ? json_member(*disposition, "attached_pic") : nullptr;
    return attached && attached->is_number_integer() && attached->get<std::int64_t>() == 1;
}

// The stream whose pictures are shown: the first video stream that is not a cover
// picture, else the first video stream; the first stream when none names its type (the
// answer of a run that selected the video stream).
const nlohmann::json* shown_stream(const nlohmann::json& streams) {
    const nlohmann::json* first_video = nullptr;
    bool typed = false;
    for (const auto& stream : streams) {
        const nlohmann::json* type = json_member(stream, "codec_type");
        typed = typed || type != nullptr;
        if (!type || *type != "video") continue;
        if (!cover_picture(stream)) return &stream;
        if (!first_video) first_video = &stream;
    }
    if (first_video || typed) return first_video;
    return streams.empty() ? nullptr : &streams[0];
}

// How far a stream's first timestamp lies after the file's own start (negative when
// before it; 0 when either is unstated): source seconds count from the file's start.
double start_after_file(const nlohmann::json& stream, const nlohmann::json* format) {
    const auto stream_start = read_number(json_member(stream, "start_time"));
    const auto file_start = format ? read_number(json_member(*format, "start_time")) : std::nullopt;
    if (stream_start && file_start && std::isfinite(*stream_start - *file_start)) return *stream_start - *file_start;
    return 0;
}

}  // namespace

std::optional<DisplaySize> display_size_from_probe_output(std::string_view output) {
    nlohmann::json root = nlohmann::json::parse(output, nullptr, false);
    if (root.is_discarded()) return std::nullopt;
    const nlohmann::json* streams = json_member(root, "streams");
    const nlohmann::json* frames = json_member(root, "frames");
    const nlohmann::json* stream = streams && streams->is_array() ? shown_stream(*streams) : nullptr;
    const nlohmann::json* frame = nullptr;
    if (stream && frames && frames->is_array()) {
        // The first decoded picture of that stream; a run that read that stream alone
        // numbers no frames.
        const nlohmann::json* index = json_member(*stream, "index");
        for (const auto& entry : *frames) {
            const nlohmann::json* of = json_member(entry, "stream_index");
            if (!index || !of || *of == *index) {
                frame = &entry;
                break;
            }
        }
    }
    // The decoded frame's size is what the decoders deliver; the stream's is its header.
    const nlohmann::json* sized = frame && read_count(json_member(*frame, "width")) ? frame : stream;
    if (!sized) return std::nullopt;
    auto width = read_count(json_member(*sized, "width"));
    auto height = read_count(json_member(*sized, "height"));
    if (!width || !height || *width < 1 || *height < 1 || *width > 16384 || *height > 16384) return std::nullopt;
    // The container's matrix wins; a rotation carried in the stream's own messages (an
    // SEI) shows only on decoded frames.
    std::optional<double> degrees = stream ? rotation_of(*stream) : std::nullopt;
    bool by_stream = false;
    if (!degrees && frame) {
        degrees = rotation_of(*frame);
        by_stream = degrees.has_value();
    }
    if (quarter_turn(degrees)) std::swap(width, height);
    DisplaySize size{static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height), 0, by_stream, false, {}, {}};
    size.decoded = sized == frame;
    const nlohmann::json* format = json_member(root, "format");
    if (format) size.duration = read_number(json_member(*format, "duration"));
    if (const nlohmann::json* name = format ? json_member(*format, "format_name") : nullptr; name && name->is_string()) {
        size.format_name = name->get<std::string>();
    }
    if (const nlohmann::json* space = stream ? json_member(*stream, "color_space") : nullptr;
        space && space->is_string()) {
        size.color_space = space->get<std::string>();
    }
    if (auto length = stream ? read_number(json_member(*stream, "duration")) : std::nullopt;
        length && std::isfinite(*length) && *length > 0) {
        // Seeks count from the file's start, which may lie before the stream's.
        size.picture_end = start_after_file(*stream, format) + *length;
    }
    if (stream && json_member(*stream, "r_frame_rate") && json_member(*stream, "avg_frame_rate")) {
        const double base = frame_rate(stream, "r_frame_rate"), average = frame_rate(stream);
        size.variable_rate = std::fabs(base - average) > 0.005 * base;
    }
    size.clockwise_turns = clockwise_turns_of(degrees);
    return size;
}

std::optional<double> parse_decimal(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits[0] == '+' || digits[0] == '-') return std::nullopt;
    std::string lower;
    for (char c : digits) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "inf" || lower == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
    if (lower == "nan") return std::nan("");
    // Only plain decimal syntax from here on ("nan(...)" and "infinite" forms are not it).
    for (char c : lower) {
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == '+' || c == '-')) return std::nullopt;
    }
    double value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (end != digits.data() + digits.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Out of range reads as infinity or zero, as a decimal parser rounds it.
        bool tiny = lower.find("e-") != std::string::npos;
        value = tiny ? 0.0 : HUGE_VAL;
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

Result<Metadata> metadata_from_probe_output(std::string_view output, const LengthMeasure& measure) {
    // A child's output is read with the limits of every outside text.
    nlohmann::json root = TRY(quorvelle::json::read(output, {.max_depth = quorvelle::json::outside_max_depth,
                                                  .duplicate_keys = quorvelle::json::DuplicateKeys::keep_last}));
    const nlohmann::json* streams = json_member(root, "streams");
    if (streams == nullptr || !streams->is_array()) return fail("Media has no streams");

    const nlohmann::json* video = nullptr;
    bool has_audio = false, has_cover = false;
    for (const auto& stream : *streams) {
        const nlohmann::json* type = json_member(stream, "codec_type");
        if (type == nullptr || !type->is_string()) continue;
        if (*type == "audio") has_audio = true;
        if (*type == "video" && cover_picture(stream)) has_cover = true;
        if (*type == "video" && video == nullptr && !cover_picture(stream)) video = &stream;
    }
    if (video == nullptr && !has_audio) return fail("Choose a video or audio file");

    const nlohmann::json* format = json_member(root, "format");
    std::optional<double> duration, stream_duration;
    if (format) duration = read_number(json_member(*format, "duration"));
    if (video) stream_duration = read_number(json_member(*video, "duration"));
    if (!duration) duration = stream_duration;
    const nlohmann::json* format_name = format ? json_member(*format, "format_name") : nullptr;
    const bool flv = format_name && format_name->is_string() && *format_name == "flv";
    const bool length_guessed = flv && video && !stream_duration;
    if (length_guessed && measure && duration) {
        if (auto end = measure(false); end && std::isfinite(*end) && *end > *duration) duration = end;
    }
    // Only Matroska and WebM are written as streams without a length; a still picture
    // states none either and stays refused.
    if (!duration && measure && format) {
        const nlohmann::json* name = json_member(*format, "format_name");
        if (name && name->is_string() && *name == "matroska,webm") duration = measure(video == nullptr);
    }
    if (!duration) return fail("Video duration is unavailable");

    std::uint64_t width = 1, height = 1;
    if (video) {
        width = read_count(json_member(*video, "width")).value_or(1);
        height = read_count(json_member(*video, "height")).value_or(1);
    }
    if (width < 1 || width > 16384 || height < 1 || height > 16384 || !std::isfinite(*duration) || *duration <= 0 ||
        *duration > 86400) {
        return fail("Video dimensions or duration are unsupported");
    }

    Metadata metadata;
    metadata.container_duration = *duration;
    metadata.duration = *duration;
    // Source seconds count from the file's start, which may lie before the stream's; in an
    // MPEG transport or program stream they count from its first picture (its sound starts
    // a little before it), as its clips, stills and sound do.
    const bool from_first_picture =
        video && format_name && format_name->is_string() && seek_misses_key_frames(format_name->get<std::string>());
    const double lead = video ? std::max(start_after_file(*video, format), 0.0) : 0.0;
    if (from_first_picture && lead > 0 && *duration - lead > 0) metadata.duration = *duration - lead;
    if (stream_duration && std::isfinite(*stream_duration) && *stream_duration > 0) {
        // The container's length takes in a sound that outlasts the picture and, in some
        // files, the timestamps' starting offset; a clip must end on its own pictures.
        const double picture_end = (from_first_picture ? 0.0 : lead) + *stream_duration;
        if (picture_end < metadata.duration) metadata.duration = picture_end;
    }
    metadata.fps = frame_rate(video);
    metadata.width = static_cast<std::uint32_t>(width);
    metadata.height = static_cast<std::uint32_t>(height);
    metadata.has_audio = has_audio;
    metadata.audio_only = video == nullptr;
    metadata.cover_picture = has_cover;
    metadata.length_guessed = length_guessed && !measure;
    metadata.stream_duration = stream_duration;
    metadata.start_time = video ? read_number(json_member(*video, "start_time")) : std::nullopt;
    metadata.clockwise_turns = video ? clockwise_turns_of(rotation_of(*video)) : 0;
    metadata.quarter_turned = metadata.clockwise_turns % 2 != 0;
    return metadata;
}
}  // namespace quorvelle::media
