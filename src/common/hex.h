#pragma once
// Bytes as lower-case hexadecimal text, two digits a byte: tokens, hashes, identifiers.

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvelle {

inline std::string hex_text(const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
    }
    return text;
}

// A 64-bit value as 16 digits, most significant first (leading zeros kept).
inline std::string hex_text(std::uint64_t value) {
    unsigned char bytes[8];
    for (int i = 7; i >= 0; --i, value >>= 8) bytes[i] = static_cast<unsigned char>(value & 0xff);
    return hex_text(bytes, sizeof bytes);
}

}  // namespace quorvelle
