#pragma once
// The caption picture the shell sends as a PNG data URL. Decoding is bounded: a picture of
// more than 8192 pixels a side or 64 megapixels is refused before any pixel memory is
// taken, so a hostile or broken URL cannot blow up the host's memory.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "cpu_compositor.h"

namespace quorvelle::playback {

inline constexpr int picture_side_limit = 8192;
inline constexpr std::int64_t picture_pixel_limit = 64LL * 1000 * 1000;

// Strict Base64: only the alphabet, whole groups of four, padding only at the end.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// An 8-bit RGBA picture (straight alpha) from PNG bytes, none when they are not a PNG
// or exceed the limits.
std::optional<Image> read_png(std::span<const std::uint8_t> bytes);

// The picture of a caption data URL: its first 22 characters are dropped, whatever they
// are, and the rest must be Base64 of a PNG.
std::optional<Image> caption_picture(std::string_view data_url);

}  // namespace quorvelle::playback
