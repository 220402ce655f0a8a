/*
 * Turns a caption's data URL into pixels in three steps: cut the prefix, decode the Base64, decode
 * the PNG with libpng's simplified API. A failure at any step yields no picture.
 */
#include "caption_picture.h"

#include <png.h>

#include <array>
#include <cstring>

namespace quorvelle::playback {

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    static constexpr auto table = [] {
        std::array<std::int8_t, 256> t{};
        t.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
        return t;
    }();
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t group = 0;
        const bool last = i + 4 == text.size();
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            int value;
            // An equals sign counts as zero bits within the padding found above; anywhere else the
            // table holds -1 for it and the text is refused.
            if (c == '=' && last && j >= 4 - padding) value = 0;
            else if ((value = table[static_cast<unsigned char>(c)]) < 0) return std::nullopt;
            group = group << 6 | static_cast<std::uint32_t>(value);
        }
        // Padding shortens the last group: "TQ==" has padding 2 and yields the single byte 77.
        const std::size_t bytes = last ? 3 - padding : 3;
        for (std::size_t k = 0; k < bytes; ++k) out.push_back(static_cast<std::uint8_t>(group >> (16 - 8 * k)));
    }
    return out;
}

std::optional<Image> read_png(std::span<const std::uint8_t> bytes) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
    const std::int64_t w = image.width, h = image.height;
    // The header alone supplies these sizes, so the check precedes the allocation. Both limits
    // matter: 8192 x 8192 passes the side limit but is 67,108,864 pixels.
    if (w <= 0 || h <= 0 || w > picture_side_limit || h > picture_side_limit || w * h > picture_pixel_limit) {
        // The begin call allocated read state, which must be released when reading stops early.
        png_image_free(&image);
        return std::nullopt;
    }
    image.format = PNG_FORMAT_RGBA;
    Image out(static_cast<int>(w), static_cast<int>(h));
    // A row stride of 0 means tightly packed rows, so the buffer must hold width * height * 4
    // bytes.
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return out;
}

std::optional<Image> caption_picture(std::string_view data_url) {
    constexpr std::size_t prefix = 22;  // "data:image/png;base64,"
    if (data_url.size() < prefix) return std::nullopt;
    auto bytes = decode_base64(data_url.substr(prefix));
    if (!bytes) return std::nullopt;
    return read_png(*bytes);
}

}  // namespace quorvelle::playback
