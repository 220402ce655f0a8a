/*
 * Turns argument words into numbers and a recording request without touching the system.
 * parse_recording_request reads words by position and keeps defaults for what is absent, using the
 * two strict number parsers; check_recording_request must then pass before the request is used,
 * since parsing accepts any mode and frame rate.
 */
#include "command_line.h"

#include <charconv>
#include <limits>

namespace quorvelle::capture {

// The whole word must be digits after the sign: "+7" gives 7, while "+", "-1", "7x" and
// "4294967296" (one past the range) give none.
std::optional<std::uint32_t> parse_u32(std::string_view word) {
    if (!word.empty() && word.front() == '+') word.remove_prefix(1);
    if (word.empty()) return std::nullopt;
    for (char c : word)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return value;
}

std::optional<long long> parse_i64(std::string_view word) {
    bool negative = false;
    if (!word.empty() && (word.front() == '+' || word.front() == '-')) {
        negative = word.front() == '-';
        word.remove_prefix(1);
    }
    if (word.empty()) return std::nullopt;
    for (char c : word)
        if (c < '0' || c > '9') return std::nullopt;
    unsigned long long magnitude = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), magnitude);
    if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
    // The magnitude is parsed unsigned because the smallest value has one more than the largest:
    // -9223372036854775808 has magnitude max + 1, which cannot be cast and negated without
    // overflow and is therefore returned directly.
    const auto max = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    if (negative) {
        if (magnitude > max + 1) return std::nullopt;
        return magnitude == max + 1 ? std::numeric_limits<long long>::min() : -static_cast<long long>(magnitude);
    }
    if (magnitude > max) return std::nullopt;
    return static_cast<long long>(magnitude);
}

bool is_quorvelle_application(std::string_view identifier) {
    if (identifier == "app.quorvelle.desktop") return true;
    constexpr std::string_view prefix = "app.quorvelle.";
    // The shortest match is "app.quorvelle.qa".
    return identifier.size() >= prefix.size() + 2 && identifier.starts_with(prefix) && identifier.ends_with("qa");
}

std::optional<RecordingRequest> parse_recording_request(const std::vector<std::string>& words) {
    if (words.size() < 2) return std::nullopt;
    RecordingRequest request;
    request.path = words[1];
    if (words.size() > 2) request.source_type = words[2];
    // A word that is no number, such as "default", leaves the id empty.
    if (words.size() > 3) request.source_id = parse_u32(words[3]);
    if (words.size() > 4) {
        // An unreadable rate keeps the default 60, but a readable 45 is stored and refused by the
        // later check.
        if (auto fps = parse_i64(words[4])) request.fps = *fps;
    }
    if (words.size() > 5) request.audio = words[5] == "audio";
    if (words.size() > 6 && words[6] != "off") request.microphone = words[6];
    if (words.size() > 7 && words[7] != "off") request.webcam = words[7];
    return request;
}

std::optional<std::string> check_recording_request(const RecordingRequest& request) {
    const auto& type = request.source_type;
    if (type != "picker" && type != "display" && type != "window" && type != "area") return std::string(mode_sentence);
    if (request.fps != 30 && request.fps != 60) return std::string(mode_sentence);
    return std::nullopt;
}

}  // namespace quorvelle::capture
