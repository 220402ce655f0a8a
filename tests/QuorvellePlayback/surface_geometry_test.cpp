// The pure pieces of the live preview: reading a geometry request, the occlusion mask,
// the painted shape of the video surface and the bounded caption picture decoding.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "caption_picture.h"
#include "image_files.h"
#include "surface_geometry.h"
#include "support/test_folder.h"

namespace quorvelle::playback {
namespace {

using Json = nlohmann::json;

// Hand-made rectangles, JSON and image bytes go through the pure playback functions, and the
// results are compared with values worked out by hand. A geometry request is either parsed from
// JSON or filled in directly, then asked for its painted rectangles or whether its caption is
// blocked. The caption picture tests build their own input: one helper encodes bytes as base64,
// another assembles a PNG chunk by chunk with real checksums. The tests share no state and can run
// in any order.
TEST(OcclusionMask, SubtractsEachOcclusionFromEveryPiece) {
    struct Case {
        const char* name;
        std::vector<Rect> occlusions;
        std::vector<Rect> want;
    };
    // The order of the pieces counts, because whole vectors are compared: above, below, left,
    // right. For "middle", the hole spans x 40 to 60 and y 10 to 40, leaving full-width strips at
    // y 0 and y 40 and side pieces only 30 high. For "two overlapping", the first occlusion leaves
    // x 60 to 100 and the second cuts that to 70 to 100.
    const std::vector<Case> cases = {
        {"none", {}, {{0, 0, 100, 50}}},
        {"middle",
         {{40, 10, 20, 30}},
         {{0, 0, 100, 10}, {0, 40, 100, 10}, {0, 10, 40, 30}, {60, 10, 40, 30}}},
        {"touching the right edge only", {{100, 0, 20, 50}}, {{0, 0, 100, 50}}},
        {"touching the top edge only", {{10, -30, 20, 30}}, {{0, 0, 100, 50}}},
        {"covering a corner", {{80, -10, 40, 30}}, {{0, 20, 100, 30}, {0, 0, 80, 20}}},
        {"two overlapping",
         {{0, 0, 60, 50}, {50, 0, 20, 50}},
         {{70, 0, 30, 50}}},
        {"covering everything", {{-5, -5, 200, 200}}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(occlusion_mask(100, 50, c.occlusions), c.want) << c.name;
    }
}

TEST(GeometryRequest, ReadsLenientlyAndRefusesMixedOcclusionLists) {
    // Only JSON numbers count: the string "20" and the boolean radius read as 0, and so does the
    // height missing from the occlusion.
    const Json params = {
        {"x", 10}, {"y", "20"}, {"width", 300.5}, {"height", 200}, {"radius", true},
        {"mediaX", 1}, {"mediaY", 2}, {"mediaWidth", 3}, {"mediaHeight", 4}, {"hidden", 1},
        {"occlusions", Json::array({{{"x", 1}, {"y", 2}, {"width", 3}}})},
    };
    const GeometryRequest g = read_geometry(params);
    EXPECT_EQ(g.frame, (Rect{10, 0, 300.5, 200}));
    EXPECT_EQ(g.radius, 0);
    EXPECT_EQ(g.media, (Rect{1, 2, 3, 4}));
    EXPECT_FALSE(g.hidden);  // only a boolean hides
    ASSERT_EQ(g.occlusions.size(), 1u);
    EXPECT_EQ(g.occlusions[0], (Rect{1, 2, 3, 0}));
    EXPECT_FALSE(g.caption);

    // One member that is not a number empties the whole list.
    Json mixed = params;
    // The string sits under a name that is no coordinate, yet it also discards the valid first
    // entry.
    mixed["occlusions"] = Json::array({{{"x", 1}}, {{"x", 2}, {"label", "panel"}}});
    EXPECT_TRUE(read_geometry(mixed).occlusions.empty());
}

TEST(GeometryRequest, CaptionDataUrlMustStayUnderTwoMillionCharacters) {
    const std::string prefix = "data:image/png;base64,";
    // The length covers the whole URL, prefix included, and must be at least 22 or the unsigned
    // subtraction wraps. At 1,999,999 the payload is 1,999,977 characters, not a multiple of four,
    // so reading a request does not check the base64 itself.
    auto caption_with = [&](std::size_t length) {
        Json caption = {{"dataUrl", prefix + std::string(length - prefix.size(), 'A')}, {"x", 5}, {"start", 1},
                        {"end", 2}};
        return read_geometry({{"caption", caption}}).caption;
    };
    EXPECT_TRUE(caption_with(1'999'999));
    EXPECT_FALSE(caption_with(2'000'000));
    EXPECT_FALSE(read_geometry({{"caption", {{"dataUrl", 7}}}}).caption);
    EXPECT_FALSE(read_geometry({{"caption", "data:image/png;base64,"}}).caption);
}

TEST(GeometryRequest, CaptionIsBlockedByOcclusionsMovedWithTheSurface) {
    GeometryRequest g;
    g.frame = {100, 100, 400, 300};
    // The caption is in host coordinates, x 150 to 250 and y 300 to 340, while occlusions are
    // relative to the frame at (100, 100). Without that shift, the first occlusion below would
    // miss the caption.
    g.caption = CaptionRequest{"x", {150, 300, 100, 40}, 0, 10};
    EXPECT_FALSE(caption_blocked(g));
    g.occlusions = {{60, 210, 10, 10}};  // at host (160, 310): inside the caption
    EXPECT_TRUE(caption_blocked(g));
    g.occlusions = {{150, 200, 10, 10}};  // host (250, 300): touches its right edge only
    EXPECT_FALSE(caption_blocked(g));
    // With no occlusions left, being hidden must block the caption by itself.
    g.occlusions.clear();
    g.hidden = true;
    EXPECT_TRUE(caption_blocked(g));
}

TEST(VideoShape, RoundsCornersAndKeepsToThePictureAndTheMask) {
    GeometryRequest g;
    g.frame = {0, 0, 200, 100};
    g.media = {0, 0, 200, 100};
    // Right and bottom edges are exclusive, so (199, 99) is the last pixel of a 200 by 100
    // surface.
    auto painted = [](const std::vector<PixelRect>& rects, int x, int y) {
        for (const auto& r : rects)
            if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return true;
        return false;
    };
    auto square = video_shape(g);
    EXPECT_TRUE(painted(square, 0, 0));
    EXPECT_TRUE(painted(square, 199, 99));

    g.radius = 20;
    auto round = video_shape(g);
    EXPECT_FALSE(painted(round, 0, 0));
    EXPECT_FALSE(painted(round, 199, 99));
    // The corner's arc is centred on (20, 20), and (4, 4) lies about 22.6 away, beyond the radius
    // of 20.
    EXPECT_FALSE(painted(round, 4, 4));
    EXPECT_TRUE(painted(round, 20, 0));
    EXPECT_TRUE(painted(round, 0, 20));
    EXPECT_TRUE(painted(round, 100, 50));

    g.radius = 0;
    g.media = {50, 0, 100, 100};  // pillar-boxed picture
    // The picture spans x 50 to 150 and the hole x 90 to 110, y 40 to 60, so (100, 50) is cut out
    // while (100, 30) above it stays painted.
    g.occlusions = {{90, 40, 20, 20}};
    auto shaped = video_shape(g);
    EXPECT_FALSE(painted(shaped, 10, 50));
    EXPECT_TRUE(painted(shaped, 60, 50));
    EXPECT_FALSE(painted(shaped, 100, 50));
    EXPECT_TRUE(painted(shaped, 100, 30));
    EXPECT_FALSE(painted(shaped, 160, 50));

    g.frame.width = 0;
    EXPECT_TRUE(video_shape(g).empty());
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Three bytes fill 24 bits, read back as four 6-bit indices. Absent bytes count as zero
        // and their characters become '='; a lone 'M' (0x4D) gives indices 19 and 16, hence
        // "TQ==".
        std::uint32_t group = bytes[i] << 16;
        if (i + 1 < bytes.size()) group |= bytes[i + 1] << 8;
        if (i + 2 < bytes.size()) group |= bytes[i + 2];
        out += alphabet[group >> 18 & 63];
        out += alphabet[group >> 12 & 63];
        out += i + 1 < bytes.size() ? alphabet[group >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
    }
    return out;
}

// Bitwise CRC-32 as PNG uses it: low bit first, starting from all ones and inverted at the end.
std::uint32_t crc32_of(const std::vector<std::uint8_t>& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc ^ 0xFFFFFFFFu;
}

// A PNG that claims `width` × `height` pixels: signature, IHDR and an IDAT of one row.
std::vector<std::uint8_t> png_claiming(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // The big-endian length counts the data alone, but the checksum also covers the four type
    // letters.
    auto chunk = [&](const char* type, const std::vector<std::uint8_t>& data) {
        const auto n = static_cast<std::uint32_t>(data.size());
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
        std::vector<std::uint8_t> body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        out.insert(out.end(), body.begin(), body.end());
        const std::uint32_t crc = crc32_of(body);
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(crc >> s));
    };
    std::vector<std::uint8_t> ihdr;
    for (std::uint32_t v : {width, height})
        for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<std::uint8_t>(v >> s));
    // Eight bits per channel, colour type 6 (RGBA), then default compression and filtering, no
    // interlacing.
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    chunk("IHDR", ihdr);
    // One stored zlib block with one RGBA row of one pixel: enough for a 1 × 1 picture.
    chunk("IDAT", {0x78, 0x01, 0x01, 0x05, 0x00, 0xfa, 0xff, 0, 0, 0, 0, 0, 0x00, 0x05, 0x00, 0x01});
    chunk("IEND", {});
    return out;
}

TEST(CaptionPicture, DecodesStrictBase64) {
    EXPECT_EQ(decode_base64("TWFu"), (std::vector<std::uint8_t>{'M', 'a', 'n'}));
    EXPECT_EQ(decode_base64("TWE="), (std::vector<std::uint8_t>{'M', 'a'}));
    EXPECT_EQ(decode_base64("TQ=="), (std::vector<std::uint8_t>{'M'}));
    // In turn: missing padding, a letter after padding, a line break, the URL-safe alphabet,
    // leading padding, and data after a padded group.
    for (const char* bad : {"TWF", "TW=u", "TWFu\n", "TW-u", "=WFu", "TQ==TWFu"}) {
        EXPECT_FALSE(decode_base64(bad)) << bad;
    }
}

TEST(CaptionPicture, ReadsAPngAndRefusesOversizedOnesBeforeDecoding) {
    const std::string prefix = "data:image/png;base64,";
    Image red(3, 2);
    for (std::size_t i = 0; i < red.rgba.size(); i += 4) red.rgba[i] = 255, red.rgba[i + 3] = 255;
    const quorvelle::test_support::TestFolder folder("qv-caption");
    const std::string file = (folder.path() / "red.png").string();
    ASSERT_TRUE(write_png(file, red));
    std::FILE* f = std::fopen(file.c_str(), "rb");
    std::vector<std::uint8_t> bytes(4096);
    // Trimmed to the bytes read, so no trailing zeros get encoded.
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
    std::fclose(f);

    auto picture = caption_picture(prefix + base64(bytes));
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 3);
    EXPECT_EQ(picture->height, 2);
    EXPECT_EQ(picture->rgba[0], 255);
    // Whatever the first 22 characters are, they are dropped.
    EXPECT_TRUE(caption_picture(std::string(22, '#') + base64(bytes)));
    EXPECT_FALSE(caption_picture(prefix + "not base64!"));
    // Valid base64, but the bytes are no PNG.
    EXPECT_FALSE(caption_picture(prefix + base64({1, 2, 3, 4})));

    // Sizes beyond 8192 a side or 64 megapixels never reach the pixel buffer.
    for (auto [w, h] : {std::pair{20000u, 20000u}, {8193u, 1u}, {1u, 8193u}, {8192u, 8192u}}) {
        // 8193 by 1 breaks only the side limit; 8192 by 8192 keeps to it but has 67,108,864
        // pixels.
        EXPECT_FALSE(read_png(png_claiming(w, h))) << w << "x" << h;
    }
    // Shows that the hand-built signature, chunks and checksums are themselves acceptable.
    EXPECT_TRUE(read_png(png_claiming(1, 1)));
}

}  // namespace
}  // namespace quorvelle::playback
