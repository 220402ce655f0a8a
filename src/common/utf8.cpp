/*
 * Walks UTF-8 text in both directions on top of decode_at, which reports a value and a byte count.
 * The functions differ in how they step past malformed input: counting and listing characters go
 * one byte at a time, lossy skips a whole broken sequence, and is_valid stops at the first. quoted
 * runs lossy first and so escapes well-formed text. The functions that take the first or last
 * characters do not decode at all; they look for continuation bytes and rely on valid input.
 */
#include "common/utf8.h"

#include <cstdint>

namespace quorvelle::utf8 {

// Nothing is returned both at the end of the text and for malformed input, so a caller that must
// tell them apart checks pos against the size first.
std::optional<char32_t> next(std::string_view text, std::size_t& pos) {
    if (pos >= text.size()) return std::nullopt;
    const Decoded decoded = decode_at(text, pos);
    if (decoded.value == invalid) return std::nullopt;
    pos += decoded.length;
    return decoded.value;
}

// The value is split into groups of six bits from the top, the lead byte taking what remains:
// U+20AC becomes E2 82 AC. The value is not checked, so a surrogate would be encoded as it stands.
void append(std::string& out, char32_t value) {
    if (value < 0x80) {
        out.push_back(static_cast<char>(value));
    } else if (value < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (value >> 6)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else if (value < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (value >> 12)));
        out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (value >> 18)));
        out.push_back(static_cast<char>(0x80 | ((value >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    }
}

std::u32string characters(std::string_view text) {
    std::u32string out;
    // A character takes at least one byte, so the byte count is an upper bound.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded decoded = decode_at(text, pos);
        if (decoded.value == invalid) {
            out.push_back(U'\uFFFD');
            // decoded.length is ignored here on purpose: E2 82 at the end of the text gives two
            // U+FFFD, where lossy gives one. Stepping by one byte keeps the result as long as
            // length() says.
            ++pos;
        } else {
            out.push_back(decoded.value);
            pos += decoded.length;
        }
    }
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::size_t length(std::string_view text) {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // A failed next leaves pos where it was, so without this step the loop would never end.
        if (!next(text, pos)) ++pos;
        ++count;
    }
    return count;
}

// The result is a view into the caller's text, which must outlive it. Text of white space alone
// gives an empty view, since begin reaches the end and the second loop does not run.
std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t pos = begin;
        const auto c = next(text, pos);
        if (!c || !is_white_space(*c)) break;
        begin = pos;
    }
    // Walk back to the start of each trailing character: continuation bytes are 10xxxxxx.
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        // The walk goes back at most to end - 4, the longest sequence, and never before begin.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
               end - start < 4) {
            --start;
        }
        std::size_t pos = start;
        const auto c = next(text, pos);
        // The character must end exactly at end. In "a", space, 0x80, the walk lands on the space,
        // which decodes to one byte short of end, so the stray byte and the space before it are
        // kept.
        if (!c || pos != end || !is_white_space(*c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool is_valid(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Decoded decoded = decode_at(bytes, pos);
        if (decoded.value == invalid) return false;
        pos += decoded.length;
    }
    return true;
}

std::string lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Decoded decoded = decode_at(bytes, pos);
        if (decoded.value == invalid) {
            // One replacement for the lead and the continuation bytes that fitted it.
            text += "\xEF\xBF\xBD";
            // A length of 0 means the byte cannot start a sequence; it is still stepped over, or
            // the loop would stand still.
            pos += decoded.length == 0 ? 1 : decoded.length;
        } else {
            text.append(bytes.substr(pos, decoded.length));
            pos += decoded.length;
        }
    }
    return text;
}

std::string quoted(std::string_view bytes) {
    // After this the text is well formed, so decode_at below never gives invalid and its length is
    // at least 1.
    const std::string text = lossy(bytes);
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded decoded = decode_at(text, pos);
        const char32_t c = decoded.value;
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029) {
            static constexpr char digits[] = "0123456789abcdef";
            out += "\\u";
            // The values that reach this are below 0x10000, so four digits hold them: U+0085 gives
            // 0, 0, 8, 5.
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(digits[(c >> shift) & 0xF]);
        } else {
            out.append(text, pos, decoded.length);
        }
        pos += decoded.length;
    }
    out.push_back('"');
    return out;
}

// Going backwards, a character counts once its first byte is reached, so the cut never falls
// inside one: for "aé" and a count of 1, A9 is passed over and C3 stops the walk. A count of 0
// gives an empty string.
std::string last_characters(std::string_view text, std::size_t count) {
    std::size_t start = text.size();
    for (std::size_t seen = 0; start > 0 && seen < count;) {
        --start;
        // Continuation bytes belong to the character that starts before them.
        if ((static_cast<std::uint8_t>(text[start]) & 0xC0) != 0x80) ++seen;
    }
    return std::string(text.substr(start));
}

std::string first_characters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
        // Takes the first byte of a character, then the inner loop takes its continuation bytes,
        // so a multi-byte character is copied whole.
        ++at;
        while (at < text.size() && (static_cast<std::uint8_t>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return std::string(text.substr(0, at));
}

}  // namespace quorvelle::utf8
