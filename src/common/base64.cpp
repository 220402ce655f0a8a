/*
 * Turns bytes into padded Base64 text and back, three bytes to four characters, through one 24-bit
 * number per group. Both directions rest on the same alphabet: the encoder indexes it, and the
 * decoder looks characters up in a table inverted from it at compile time.
 */
#include "common/base64.h"

#include <array>
#include <cstdint>

namespace quorvelle {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 marks a byte outside the alphabet, '=' included, so the lookup itself refuses padding that
// comes too early.
constexpr std::array<std::int8_t, 256> decode_table = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}();

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Through unsigned char first: a negative char would sign-extend and overwrite its neighbours'
    // bits in the group.
    auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        text += alphabet[n >> 18 & 63];
        text += alphabet[n >> 12 & 63];
        text += alphabet[n >> 6 & 63];
        text += alphabet[n & 63];
    }
    std::size_t rest = bytes.size() - i;
    // One byte needs two characters, the second padded with zero bits: "M" (0x4D) gives 19 and 16,
    // so "TQ==".
    if (rest == 1) {
        std::uint32_t n = at(i) << 16;
        text += alphabet[n >> 18 & 63];
        text += alphabet[n >> 12 & 63];
        text += "==";
    } else if (rest == 2) {
        std::uint32_t n = at(i) << 16 | at(i + 1) << 8;
        text += alphabet[n >> 18 & 63];
        text += alphabet[n >> 12 & 63];
        text += alphabet[n >> 6 & 63];
        text += '=';
    }
    return text;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int padding = 0;
        if (last && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
        std::uint32_t n = 0;
        for (int k = 0; k < 4; ++k) {
            std::uint32_t v = 0;
            if (k >= 4 - padding) {
                if (text[i + k] != '=') return std::nullopt;
            } else {
                auto d = decode_table[static_cast<unsigned char>(text[i + k])];
                if (d < 0) return std::nullopt;
                v = static_cast<std::uint32_t>(d);
            }
            // A padding place shifts in six zero bits, so the bytes sit at the same positions in
            // every group.
            n = n << 6 | v;
        }
        // Canonical form: the bits that padding leaves over must be zero.
        if (padding == 2 && (n & 0xFFFF) != 0) return std::nullopt;
        // "TWE=" gives 0x4D6100 and passes as "Ma"; "TWF=" gives 0x4D6140 and is refused.
        if (padding == 1 && (n & 0xFF) != 0) return std::nullopt;
        bytes += static_cast<char>(n >> 16 & 0xFF);
        if (padding < 2) bytes += static_cast<char>(n >> 8 & 0xFF);
        if (padding < 1) bytes += static_cast<char>(n & 0xFF);
    }
    return bytes;
}

}  // namespace quorvelle
