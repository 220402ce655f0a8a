/*
 * Checks, repairs and cuts UTF-8 by walking a byte string from the front, one sequence at a time.
 * Where sequence_length() finds a fault, is_valid_utf8() gives up, while lossy_utf8() writes
 * U+FFFD and asks invalid_span() how far to skip. Both helpers read the first byte unchecked, so
 * they must not be given an empty view. first_characters() does no checking and relies on valid
 * input.
 */
#include "media/utf8.h"

#include <cstdint>

namespace quorvelle::media {
namespace {

// Length of the valid UTF-8 sequence at the start of `bytes`, or 0 when it is invalid
// (overlong forms, surrogates and values past U+10FFFF are invalid).
std::size_t sequence_length(std::string_view bytes) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    std::uint8_t lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length;
    // Only the second byte's range depends on the lead: E0 and F0 raise the lower bound to shut
    // out overlong forms, ED lowers the upper one to exclude surrogates, and F4 lowers it to stop
    // at U+10FFFF.
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (bytes.size() < 2 || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (i >= bytes.size() || byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

// Bytes an invalid sequence spans: the lead and the continuation bytes that would have
// fitted it, so each maximal broken sequence becomes one U+FFFD.
std::size_t invalid_span(std::string_view bytes) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    std::uint8_t lead = byte(0);
    std::size_t expected = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xC2 && lead <= 0xDF ? 2 : 1;
    // These bounds must match those in sequence_length(). For E2 82 41 the span is 2: E2 82
    // becomes one U+FFFD, and 41 is read next as "A".
    std::uint8_t low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    std::uint8_t high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    std::size_t i = 1;
    while (i < expected && i < bytes.size()) {
        std::uint8_t b = byte(i);
        if (i == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) break;
        ++i;
    }
    return i;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        std::size_t n = sequence_length(bytes);
        if (n == 0) return false;
        bytes.remove_prefix(n);
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string text;
    // Only a starting size: a single broken byte grows to the three bytes of U+FFFD.
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t n = sequence_length(bytes);
        if (n == 0) {
            text += "\xEF\xBF\xBD";
            // The span is at least 1, so the loop always moves forward.
            bytes.remove_prefix(invalid_span(bytes));
        } else {
            text.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        }
    }
    return text;
}

std::string first_characters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
        // Steps over the lead, then over its continuation bytes (10xxxxxx), so the cut cannot
        // split a character: C3 A9 counts as one and moves `at` by 2.
        ++at;
        while (at < text.size() && (static_cast<std::uint8_t>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return std::string(text.substr(0, at));
}

}  // namespace quorvelle::media
