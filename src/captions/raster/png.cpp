// PNG encoding of caption pictures through libpng, and the Base64 of data URLs.

#include <csetjmp>
#include <cstring>
#include <new>

#include <png.h>

#include "captions/raster/render.h"

namespace quorvelle::captions::raster {

namespace {

// Everything libpng's callbacks touch. It is plain data, since an error leaves the
// encoder through longjmp, which must not skip a destructor.
struct PngSink {
    std::vector<std::uint8_t>* out = nullptr;
    bool out_of_memory = false;
    char message[256] = {};
};

void on_error(png_structp png, png_const_charp message) {
    auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
    std::strncpy(sink->message, message ? message : "PNG encoding failed", sizeof sink->message - 1);
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_write(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    try {
        sink->out->insert(sink->out->end(), data, data + length);
    } catch (const std::bad_alloc&) {
        sink->out_of_memory = true;
    }
    if (sink->out_of_memory) png_error(png, "Out of memory while encoding a PNG");
}

void on_flush(png_structp) {}

// The libpng calls, kept free of objects with destructors because of longjmp.
bool encode(PngSink& sink, std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, on_error, on_warning);
    if (!png) {
        std::strncpy(sink.message, "PNG encoder could not start", sizeof sink.message - 1);
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        std::strncpy(sink.message, "PNG encoder could not start", sizeof sink.message - 1);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &sink, on_write, on_flush);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Caption pictures are mostly flat runs (transparent frame, solid box): the fastest
    // zlib level without row filters keeps them about as small as the default settings at
    // a quarter of the time, which matters for burn-in of hundreds of full frames.
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_write_info(png, info);
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    for (std::uint32_t row = 0; row < height; ++row)
        png_write_row(png, const_cast<png_bytep>(rgba + stride * row));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

Result<std::vector<std::uint8_t>> png(std::uint32_t width, std::uint32_t height,
                                      std::span<const std::uint8_t> rgba) {
    if (width == 0 || height == 0 ||
        rgba.size() != static_cast<std::size_t>(width) * height * 4)
        return fail("Image size does not match its pixels");
    std::vector<std::uint8_t> out;
    PngSink sink;
    sink.out = &out;
    if (!encode(sink, width, height, rgba.data())) return fail(std::string(sink.message));
    return out;
}

std::string base64(std::span<const std::uint8_t> bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t v = bytes[i] << 16;
        if (rest == 2) v |= bytes[i + 1] << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace quorvelle::captions::raster
