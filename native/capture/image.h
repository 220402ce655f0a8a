#pragma once
// Still pictures: scaling BGRA pixels, PNG and JPEG encoding, Base64 data URLs.

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace quorvelle::capture {

// 8-bit B, G, R, A pixels, rows of `stride` bytes.
struct BgraImage {
    int width = 0, height = 0, stride = 0;
    std::vector<std::uint8_t> pixels;
};

// Scales with an area filter; fails only on sizes below 1.
Result<BgraImage> scale_image(const BgraImage& source, int width, int height);

// 8-bit RGBA PNG, not interlaced, of straight-alpha BGRA pixels.
Result<std::string> encode_png(const BgraImage& image);

// JPEG of the opaque pixels at a quality of 1..100.
Result<std::string> encode_jpeg(const BgraImage& image, int quality);

std::string base64(const std::string& bytes);

}  // namespace quorvelle::capture
