/*
 * Turns "#rrggbb" into three channel bytes, checking the shape first and then each digit through
 * hex_digit(), whose -1 marks a character that is not hexadecimal.
 */
#include "model/caption.h"

namespace quorvelle::model {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Result<std::array<std::uint8_t, 3>> color(std::string_view text) {
    if (text.size() != 7 || text[0] != '#') return fail("Use a six-digit hex color");
    // The size counts bytes, so multi-byte characters could also add up to 7; they get the shape
    // message, not "Invalid color".
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return fail("Use a six-digit hex color");
    }
    std::array<std::uint8_t, 3> channels{};
    for (std::size_t i = 0; i < 3; ++i) {
        int high = hex_digit(text[1 + 2 * i]);
        int low = hex_digit(text[2 + 2 * i]);
        if (high < 0 || low < 0) return fail("Invalid color");
        // "1f" gives 1 * 16 + 15 = 31; the largest pair, "ff", gives 255 and still fits.
        channels[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return channels;
}

}  // namespace quorvelle::model
