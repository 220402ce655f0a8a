/*
 * Scales BGRA pictures and turns them into PNG, JPEG or base64 text, all in memory. The functions
 * keep no shared state and do not call each other; a caller can chain them, for example scaling a
 * picture, encoding it and passing the bytes to base64. Library handles are created and released
 * within each call, and the picture functions report failure through their Result.
 */
#include "image.h"

#include <png.h>
#include <turbojpeg.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <csetjmp>
#include <memory>

namespace quorvelle::capture {

Result<BgraImage> scale_image(const BgraImage& source, int width, int height) {
    if (source.width < 1 || source.height < 1 || width < 1 || height < 1) return fail("Invalid picture size.");
    BgraImage out;
    out.width = width;
    out.height = height;
    out.stride = width * 4;
    out.pixels.resize(static_cast<std::size_t>(out.stride) * height);
    // At equal size the rows are copied without the scaler. They go one by one because the source
    // may have padding: at width 100 and a source stride of 448, each row copies 400 bytes and
    // leaves 48 behind.
    if (width == source.width && height == source.height) {
        for (int y = 0; y < height; ++y)
            std::copy_n(source.pixels.data() + static_cast<std::size_t>(y) * source.stride, out.stride,
                        out.pixels.data() + static_cast<std::size_t>(y) * out.stride);
        return out;
    }
    // Area scaling averages the source pixels that each output pixel covers, which keeps detail
    // from flickering out when a picture is made much smaller.
    SwsContext* sws = sws_getContext(source.width, source.height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_BGRA,
                                     SWS_AREA, nullptr, nullptr, nullptr);
    if (!sws) return fail("Could not scale the picture.");
    const std::uint8_t* src[1] = {source.pixels.data()};
    int src_stride[1] = {source.stride};
    std::uint8_t* dst[1] = {out.pixels.data()};
    int dst_stride[1] = {out.stride};
    sws_scale(sws, src, src_stride, 0, source.height, dst, dst_stride);
    sws_freeContext(sws);
    return out;
}

Result<std::string> encode_png(const BgraImage& image) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return fail("Could not encode the icon.");
    png_infop info = png_create_info_struct(png);
    std::string out;
    // This buffer and the output string are built before setjmp. A libpng error jumps back there
    // without running destructors, so objects with destructors must not be created between setjmp
    // and the end of encoding.
    std::vector<std::uint8_t> row(static_cast<std::size_t>(image.width) * 4);
    // setjmp returns 0 at first and encoding goes on. If a libpng call below fails, control comes
    // back here with a non-zero value, and the partial output is discarded.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return fail("Could not encode the icon.");
    }
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t length) {
            static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), length);
        },
        [](png_structp) {});
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < image.height; ++y) {
        const std::uint8_t* src = image.pixels.data() + static_cast<std::size_t>(y) * image.stride;
        for (int x = 0; x < image.width; ++x) {
            // PNG wants red first while the source has blue first, so the outer two channels swap:
            // 10, 20, 30, 255 becomes 30, 20, 10, 255.
            row[x * 4 + 0] = src[x * 4 + 2];
            row[x * 4 + 1] = src[x * 4 + 1];
            row[x * 4 + 2] = src[x * 4 + 0];
            row[x * 4 + 3] = src[x * 4 + 3];
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

Result<std::string> encode_jpeg(const BgraImage& image, int quality) {
    tjhandle handle = tjInitCompress();
    if (!handle) return fail("Could not encode the preview.");
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // Given a null buffer, TurboJPEG allocates one of the size it needs. It must be released with
    // tjFree, so the bytes are copied out first, and both releases happen before the result is
    // tested, to cover failure too. JPEG has no alpha channel, so transparency is lost.
    int rc = tjCompress2(handle, image.pixels.data(), image.width, image.stride, image.height, TJPF_BGRA, &buffer,
                         &size, TJSAMP_420, quality, TJFLAG_ACCURATEDCT);
    std::string out;
    if (rc == 0) out.assign(reinterpret_cast<const char*>(buffer), size);
    tjFree(buffer);
    tjDestroy(handle);
    if (rc != 0) return fail("Could not encode the preview.");
    return out;
}

std::string base64(const std::string& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // The exact final length, with a partial group rounded up to four characters: 4 bytes give (4
    // + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // Three bytes form one 24-bit number, cut into four 6-bit indexes: "Man" becomes "TWFu".
        // Without the unsigned casts, bytes from 0x80 up would be sign-extended and spoil the
        // higher bits.
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One byte left over gives two characters and two padding signs, "M" becoming "TQ=="; two
    // bytes give three and one, "Ma" becoming "TWE=". Empty input matches neither branch and
    // returns empty text.
    if (i + 1 == bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

}  // namespace quorvelle::capture
