/*
 * Encodes a frame through libpng and a sound mix as a WAV laid out by hand, and turns a failed
 * write of either into a sentence with the system's reason. The WAV is built whole in memory,
 * header then samples, and written in one go; its integers go through the two put helpers, which
 * emit little-endian bytes on any host.
 */
#include "image_files.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <system_error>

namespace quorvelle::playback {
namespace {

Result<void> write_failure(const std::filesystem::path& path, int code) {
    // A write can fail without setting errno; EIO then stands in, since code 0 would read as
    // success.
    return fail("Could not write " + path.string() + ": " + std::system_category().message(code ? code : EIO) + ".");
}

void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xffff));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace

Result<void> write_png(const std::filesystem::path& path, const Image& image) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = PNG_FORMAT_RGBA;
    errno = 0;
    if (!png_image_write_to_file(&png, path.c_str(), 0, image.rgba.data(), 0, nullptr)) {
        // Saved first, because freeing the image may change errno.
        const int code = errno;
        png_image_free(&png);
        return write_failure(path, code);
    }
    return {};
}

Result<void> write_wav(const std::filesystem::path& path, const std::vector<float>& stereo, int rate) {
    const std::uint32_t data_bytes = static_cast<std::uint32_t>(stereo.size() * 2);
    std::string bytes = "RIFF";
    // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the format chunk and 8
    // for the data header make 36.
    put32(bytes, 36 + data_bytes);
    bytes += "WAVEfmt ";
    put32(bytes, 16);
    put16(bytes, 1);  // PCM
    put16(bytes, 2);
    put32(bytes, static_cast<std::uint32_t>(rate));
    put32(bytes, static_cast<std::uint32_t>(rate) * 4);
    put16(bytes, 4);
    put16(bytes, 16);
    bytes += "data";
    put32(bytes, data_bytes);
    for (float sample : stereo) {
        // Clamped before scaling, so 1.5 becomes 32767 instead of wrapping to a negative sample.
        const float clipped = std::clamp(sample, -1.0f, 1.0f);
        put16(bytes, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(clipped * 32767.0f))));
    }
    errno = 0;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (file) {
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closing flushes what is still buffered, so a late failure such as a full disk shows in
        // the check below.
        file.close();
    }
    if (!file) return write_failure(path, errno);
    return {};
}

}  // namespace quorvelle::playback
