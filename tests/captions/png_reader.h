/*
 * Turns encoder output back into pixels so that tests can compare them. decode_base64 undoes the
 * payload of a data URL, and its bytes can go straight into decode_png, which returns the pixels
 * together with the format fields stored in the file. Both answer nullopt for input they can't
 * decode.
 */
#pragma once
// Decodes PNG bytes back into 8-bit RGBA with libpng, for checking what the encoder wrote.

#include <png.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvelle::test {

struct DecodedPng {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t color_type = 0;
    std::uint8_t bit_depth = 0;
    std::uint8_t interlace = 0;
    std::vector<std::uint8_t> rgba;
};

inline std::optional<DecodedPng> decode_png(std::span<const std::uint8_t> bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
    DecodedPng out;
    out.width = image.width;
    out.height = image.height;
    // The IHDR fields, read straight from the header chunk (bytes 16..28).
    if (bytes.size() >= 29) {
        // libpng converts the pixels to 8-bit RGBA below, whatever the file holds, so the stored
        // depth, colour type and interlace method have to come from the file's own bytes.
        out.bit_depth = bytes[24];
        out.color_type = bytes[25];
        out.interlace = bytes[28];
    }
    image.format = PNG_FORMAT_RGBA;
    // The size macro reads image.format, so the format must be set first. RGBA takes width *
    // height * 4 bytes.
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return out;
}

// Standard Base64 decoding (padding required), for data URLs.
inline std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    const auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            // Padding counts only in the last two places of the last group. Elsewhere '=' maps to
            // -1 and is refused, and so is a letter after padding, as in "Zg=v".
            if (text[i + k] == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++pad;
            } else {
                v[k] = value(text[i + k]);
                if (v[k] < 0 || pad > 0) return std::nullopt;
            }
        }
        // "Zg==" gives 25, 32, 0, 0, so n is 0x660000. With pad at 2 only the top byte, 0x66 or
        // 'f', is kept.
        const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

}  // namespace quorvelle::test
