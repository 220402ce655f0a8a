#pragma once
// The recorder's line protocol: every line on standard output is one JSON object written
// by emit(); standard input carries the start line after `prepare` and the stop request.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace quorvelle::capture {

// Serialises `object` compactly with sorted keys, slashes escaped as "\/" and invalid
// UTF-8 replaced by U+FFFD, then writes it with one line feed as a single locked write to
// standard output. Never fails outward: a line that cannot be written is lost silently
// (the reader has gone away).
void emit(const nlohmann::json& object);

// The exact text emit() writes for `object`, without the line feed.
std::string encode_line(const nlohmann::json& object);

// Where emit() writes; tests point it at a pipe. Default: file descriptor 1.
void set_output_descriptor(int fd);

// Longest standard-input line kept; the rest of a longer line is read and thrown away.
inline constexpr std::size_t max_input_line = 64 * 1024;

// Reads standard input one line at a time, without the line end ("\n" or "\r\n").
class LineReader {
public:
    explicit LineReader(int fd = 0) : fd_(fd) {}
    // Blocks for the next line; none at the end of input or on a read error. A line longer
    // than max_input_line comes back with `too_long` set and only its first part.
    struct Line {
        std::string text;
        bool too_long = false;
    };
    std::optional<Line> next();

private:
    int fd_;
    std::string buffer_;
    bool eof_ = false;
};

// What the start line after "selected" asks for.
struct StartRequest {
    long long fps = 60;
    bool system_audio = false;
    std::optional<std::string> microphone;
    std::optional<std::string> webcam;
};

// Decision on one start line: start with the request, end quietly (exit 0, no line), or a
// failure sentence (exit 1 after an "error" line).
struct StartDecision {
    enum class Kind { start, end } kind = Kind::end;
    StartRequest request;
};
Result<StartDecision> read_start_line(const std::optional<LineReader::Line>& line);

// True when the line, trimmed of white space and line ends, is exactly "stop".
bool is_stop_line(std::string_view line);

}  // namespace quorvelle::capture
