#pragma once
// What ffprobe's JSON answer says of a media file: its metadata (the length, size, frame
// rate and turn a source is made with) and the size its pictures are shown at, read from
// the text alone. Runs nothing, holds nothing, locks nothing; safe on any thread. Every
// failure is one sentence; no text, however malformed, does more than fail.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"

namespace quorvelle::media {

struct Metadata {
    // The source's length, finite, (0, 86400]: for a video where its pictures end, counted
    // from the file's start (the sound may run on past it, the timestamps may start late),
    // in an MPEG transport or program stream from its first picture (its sound may start
    // before it); else, and when the video stream states no length, the container's.
    double duration = 0;
    // The container's own length, else the video stream's: what sources imported before
    // a video's length was its picture's hold.
    double container_duration = 0;
    double fps = 30;       // average frame rate of the video stream; 30 when unknown
    std::uint32_t width = 1;   // 1..16384, the video stream's own (as coded); 1 without video
    std::uint32_t height = 1;
    bool has_audio = false;
    bool audio_only = false;   // no usable video stream (cover pictures do not count)
    bool cover_picture = false;  // carries an embedded cover picture (an album's art)
    // The length is the reader's guess: an FLV written to a pipe states none, and its
    // reader takes its last tag's decoding time, short of where its last picture ends.
    // Measured (LengthMeasure) when a measure is given.
    bool length_guessed = false;
    std::optional<double> stream_duration;  // the video stream's own, when it states one
    std::optional<double> start_time;       // the video stream's, when it states one
    // The picture is shown turned a quarter (a phone held upright): on screen its width
    // and height trade places. Those who draw it read the turn from the file themselves.
    bool quarter_turned = false;
    // Clockwise quarter turns (0 to 3) that show the picture upright: the container's
    // matrix, else the stream's first orientation message. The thumbnail turns by it.
    int clockwise_turns = 0;
};

// Where a file's data ends, in seconds from its start, for a file whose header states no
// length (readable_end); given whether the file is sound only. Nothing when it cannot tell.
using LengthMeasure = std::function<std::optional<double>(bool audio_only)>;

// Reads ffprobe's JSON output (-show_streams -show_format -of json). A Matroska or WebM
// file that states no length, neither the container nor the video stream (one written as
// a stream), is as long as `measure` says when it is given; an FLV whose video stream
// states no length reaches at least as far as `measure` says its pictures do. Failures: the JSON parser's
// text, "Media has no streams", "Choose a video or audio file", "Video duration is
// unavailable", "Video dimensions or duration are unsupported".
Result<Metadata> metadata_from_probe_output(std::string_view output, const LengthMeasure& measure = {});

// The size a video's first frame is shown at: the decoded frame's width and height,
// swapped when the container's display matrix (or the older "rotate" tag) or the
// stream's own rotation message turns it by a quarter. Read from ffprobe's JSON of
// "-show_streams -show_format" with the first decoded frames ("-show_entries frame=...",
// each naming its stream), or of a run that selected the video stream alone; the video
// stream is the first that is no cover picture. Nothing when it names no usable size.
struct DisplaySize {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    // Clockwise quarter turns (0 to 3) that show the decoded picture upright.
    int clockwise_turns = 0;
    // The rotation is carried by the stream's own messages (an SEI), not by the container.
    bool turned_by_stream = false;
    // The size and turn are a decoded picture's, not only the stream header's.
    bool decoded = false;
    // The file's length in seconds, when it states one.
    std::optional<double> duration;
    // Where the video stream's pictures end, in seconds from the file's start, when the
    // stream states its length (its sound may run on past it).
    std::optional<double> picture_end;
    // The video stream's YUV matrix as ffprobe names it ("bt709", "smpte170m", …), empty
    // when the file names none.
    std::string color_space{};
    // The stream's average frame rate differs from its base rate: pictures are dropped
    // or held (a variable-rate recording), so its stated length may end before its last
    // picture's.
    bool variable_rate = false;
    // The container as ffprobe names it ("mov,mp4,m4a,3gp,3g2,mj2", "mpegts", …), empty
    // when it names none.
    std::string format_name{};
};
std::optional<DisplaySize> display_size_from_probe_output(std::string_view output);

// A number the way ffprobe's output is read: decimal floating point with optional sign
// and exponent; "inf", "infinity" and "nan" in any case parse to non-finite values.
std::optional<double> parse_decimal(std::string_view text);

// A number of ffprobe's JSON as it is read: a JSON number, or a string parse_decimal
// reads; nothing for a missing member (nullptr) or any other value.
std::optional<double> read_number(const nlohmann::json* value);

}  // namespace quorvelle::media
