#pragma once
// Bytes as lower-case hexadecimal text, two digits a byte: tokens, hashes, identifiers.

#include <cstddef>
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

}  // namespace quorvelle
