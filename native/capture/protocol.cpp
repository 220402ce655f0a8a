/*
 * Turns JSON objects into output lines, and input bytes into lines and decisions. Output shares
 * one descriptor behind one mutex, so lines emitted from several threads come out whole. On the
 * input side, LineReader::next() cuts the byte stream and keeps what follows a line feed for its
 * next call. read_start_line() then judges such a result, including the absence of a line, and
 * is_stop_line() judges plain text. A LineReader has no lock, so calls to next() on the same one
 * must not overlap.
 */
#include "protocol.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <mutex>

namespace quorvelle::capture {
namespace {

// Guards output_fd and is held for the whole of a line's writing, so the descriptor cannot change
// halfway through a line.
std::mutex output_mutex;
int output_fd = 1;

bool is_white(unsigned char c) {
    // Start and stop lines are ASCII in practice; the ASCII white space and line ends are
    // what a writer can put around "stop".
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string encode_line(const nlohmann::json& object) {
    // nlohmann objects are std::maps, so keys come out in byte order at every level.
    std::string text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // A '/' can only occur inside a string in JSON text, so escaping every one is exact.
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

void set_output_descriptor(int fd) {
    std::lock_guard lock(output_mutex);
    output_fd = fd;
}

void emit(const nlohmann::json& object) {
    std::string line;
    // Encoding happens before the lock is taken, so a large object does not hold up other writers.
    try {
        line = encode_line(object);
    } catch (...) {
        return;
    }
    line += '\n';
    std::lock_guard lock(output_mutex);
    std::size_t done = 0;
    // A write may accept only part of the line: if 120 of 200 bytes are taken, the next call
    // starts at byte 120 with 80 left.
    while (done < line.size()) {
        ssize_t n = ::write(output_fd, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

std::optional<LineReader::Line> LineReader::next() {
    Line line;
    bool discarding = false;
    for (;;) {
        // The buffer is searched before reading, since one read can bring several lines: "a\nb\n"
        // gives "a" now and "b" on the next call without touching the descriptor.
        auto newline = buffer_.find('\n');
        if (newline != std::string::npos) {
            std::string part = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            if (!discarding) line.text = std::move(part);
            if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
            return line;
        }
        // A pending line of exactly 65536 bytes is still kept whole. Beyond that its start is
        // saved, and the buffer is emptied on each pass until a line feed or the end of input.
        if (!discarding && buffer_.size() > max_input_line) {
            line.text = buffer_.substr(0, max_input_line);
            line.too_long = true;
            discarding = true;
        }
        if (discarding) buffer_.clear();
        if (eof_) {
            // A last line without a line feed is still delivered; the call after it returns none.
            if (buffer_.empty() && !discarding) return std::nullopt;
            if (!discarding) line.text = std::move(buffer_);
            buffer_.clear();
            return line;
        }
        char chunk[4096];
        ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            eof_ = true;
            continue;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

Result<StartDecision> read_start_line(const std::optional<LineReader::Line>& line) {
    StartDecision decision;
    if (!line) return decision;  // end of input: end quietly
    if (line->too_long) return fail("The start line is longer than 64 KiB.");
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(line->text);
    } catch (const nlohmann::json::parse_error& e) {
        return fail("The start line is not valid JSON (at byte " + std::to_string(e.byte) + ").");
    } catch (const nlohmann::json::exception&) {
        // The reader refuses a number beyond a double's range ("fps":1e400) with an
        // exception of its own kind.
        return fail("The start line is not valid JSON (a number is out of range).");
    }
    // A bare value such as 42 is an error, while an array ends quietly like an object without the
    // start action.
    if (!value.is_object() && !value.is_array()) return fail("The start line is not a JSON object.");
    if (!value.is_object()) return decision;
    auto action = value.find("action");
    if (action == value.end() || !action->is_string() || action->get<std::string>() != "start") return decision;

    decision.kind = StartDecision::Kind::start;
    auto fps = value.find("fps");
    if (fps != value.end() && fps->is_number()) {
        // Only an integral number is a frame rate; anything else counts as missing.
        double v = fps->get<double>();
        // 60.0 is accepted as 60, while 29.97 or "30" leaves the default of 60 and 25 is refused.
        // The bound keeps the cast within long long.
        bool integral = fps->is_number_integer() || (std::isfinite(v) && std::floor(v) == v && std::fabs(v) < 9.2e18);
        if (integral) {
            long long n = fps->is_number_integer() ? fps->get<long long>() : static_cast<long long>(v);
            if (fps->is_number_unsigned() && fps->get<unsigned long long>() > 9223372036854775807ULL) n = 0;
            if (n != 30 && n != 60) return fail("Invalid frame rate.");
            decision.request.fps = n;
        }
    }
    auto audio = value.find("systemAudio");
    if (audio != value.end() && audio->is_boolean()) decision.request.system_audio = audio->get<bool>();
    auto mic = value.find("microphoneId");
    if (mic != value.end() && mic->is_string()) decision.request.microphone = mic->get<std::string>();
    auto cam = value.find("webcamId");
    if (cam != value.end() && cam->is_string()) decision.request.webcam = cam->get<std::string>();
    return decision;
}

// Matching is case-sensitive: " stop\r" passes, "Stop" and "stop now" do not.
bool is_stop_line(std::string_view line) {
    while (!line.empty() && is_white(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && is_white(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    return line == "stop";
}

}  // namespace quorvelle::capture
