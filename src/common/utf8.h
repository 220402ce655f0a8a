#pragma once
// UTF-8 text as the system counts and trims it: characters are Unicode scalar values, and
// white space is the Unicode White_Space property. Byte strings from the outside (paths,
// environment values, child output) are checked or made into such text here.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvelle::utf8 {

// What decode_at found at one position of a text.
struct Decoded {
    // The scalar value, or `invalid` for a malformed sequence (bad continuation bytes,
    // overlong forms, surrogates, values past U+10FFFF, a sequence cut short).
    char32_t value;
    // The bytes the scalar value takes. For a malformed sequence, the bytes before the first
    // one that does not fit it (0 when the lead byte itself cannot start one); when that
    // reaches the text's end, the sequence was cut short.
    std::size_t length;
};
inline constexpr char32_t invalid = 0xFFFFFFFF;

// The one decoder of the system: the sequence starting at text[pos] (pos < text.size()).
// Written here in full so that the readers that walk large texts byte by byte (the JSON
// scanner and writer) keep it inlined.
inline Decoded decode_at(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[pos + k]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1};
    std::size_t length;
    char32_t value;
    // The range of the second byte: narrower after the leads that would otherwise admit
    // overlong forms, surrogates or values past U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {invalid, 0};
    }
    const std::size_t left = text.size() - pos;
    for (std::size_t k = 1; k < length; ++k) {
        if (k >= left) return {invalid, k};
        const unsigned char next = byte(k);
        if (k == 1 ? (next < low || next > high) : (next & 0xC0) != 0x80) return {invalid, k};
        value = (value << 6) | (next & 0x3F);
    }
    return {value, length};
}

// Appends the UTF-8 form of a scalar value (U+0000..U+10FFFF, no surrogate).
void append(std::string& out, char32_t value);

// The scalar values of the text, each byte of a malformed sequence as one U+FFFD (so
// there are as many as length() counts).
std::u32string characters(std::string_view text);

// Decodes the scalar value at text[pos] and advances pos past it. Gives nothing for
// malformed input (bad continuation bytes, overlong forms, surrogates, values past
// U+10FFFF, a sequence cut short); pos is then left unchanged.
std::optional<char32_t> next(std::string_view text, std::size_t& pos);

// Whether a character has the Unicode White_Space property (tab to carriage return, space,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t character);

// The number of scalar values of the text; a malformed byte counts as one character.
std::size_t length(std::string_view text);

// The text without White_Space characters at either end. Malformed bytes are never
// trimmed.
std::string_view trim(std::string_view text);

// Whether the bytes are well-formed UTF-8 throughout (no overlong forms, surrogates,
// values past U+10FFFF or sequences cut short).
bool is_valid(std::string_view bytes);

// The bytes as UTF-8, every invalid sequence replaced by U+FFFD (one for each maximal
// broken sequence).
std::string lossy(std::string_view bytes);

// A name (a file's path, mostly) as a sentence quotes it: between double quotes, on one
// line whatever it holds. Invalid bytes become U+FFFD; a double quote and a backslash
// are escaped with a backslash; tab, line feed and carriage return read \t, \n and \r;
// every other control character (C0, DEL, C1) and the line and paragraph separators
// U+2028 and U+2029 read \u followed by four lowercase hexadecimal digits.
std::string quoted(std::string_view bytes);

// The last `count` Unicode scalar values of valid UTF-8 text (the whole text when it is
// shorter).
std::string last_characters(std::string_view text, std::size_t count);

// The first `count` Unicode scalar values of valid UTF-8 text (the whole text when it
// is shorter).
std::string first_characters(std::string_view text, std::size_t count);

}  // namespace quorvelle::utf8
