/*
 * Paints a number into the colours of each source frame and reads it back from a decoded movie, so
 * that an export can be checked frame by frame. The filter serves when a source is made; the
 * reader decodes the centre of the finished movie and turns levels back into digits. Both must
 * keep the same coding: a new step or digit order in one needs the same in the other.
 */
#include "numbered_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "process/process.h"
#include "support/time_limit.h"

namespace quorvelle::fixture {

std::string numbered_filter(int offset) {
    auto digit = [&](int place) {
        return "16+15*mod(floor((N+" + std::to_string(offset) + ")/" + std::to_string(place) + "),16)";
    };
    // Frame 0 with offset 300 (1 × 256 + 2 × 16 + 12) gets red 16 + 15 × 12 = 196, green 46 and
    // blue 31.
    return "format=gbrp,geq=r='" + digit(1) + "':g='" + digit(16) + "':b='" + digit(256) + "'";
}

std::vector<int> shown_numbers(const std::filesystem::path& file, int width, int height) {
    process::Command command{"ffmpeg",
                             {"-hide_banner", "-loglevel", "error", "-nostdin", "-i", file.string(), "-vf",
                              "crop=4:4:" + std::to_string(width / 2 - 2) + ":" + std::to_string(height / 2 - 2) +
                                  ",format=gbrp,format=rgb24",
                              "-f", "rawvideo", "pipe:1"}};
    auto decoded = process::run(command, {.timeout = quorvelle::test_support::hang_bound(std::chrono::seconds(120))});
    EXPECT_TRUE(decoded && decoded->exit.success()) << (decoded ? decoded->err : decoded.error().detail);
    std::vector<int> numbers;
    // Without a result there is nothing to read; after a non-zero exit the frames that did come
    // out are still read.
    if (!decoded) return numbers;
    const std::string& bytes = decoded->out;
    constexpr std::size_t frame = 4 * 4 * 3;
    for (std::size_t at = 0; at + frame <= bytes.size(); at += frame) {
        double level[3] = {0, 0, 0};
        for (std::size_t p = 0; p < 16; ++p) {
            for (int c = 0; c < 3; ++c) level[c] += static_cast<unsigned char>(bytes[at + p * 3 + c]) / 16.0;
        }
        if (level[0] < 8 && level[1] < 8 && level[2] < 8) {
            numbers.push_back(-1);
            continue;
        }
        int number = 0, place = 1;
        bool clean = true;
        for (int c = 0; c < 3; ++c) {
            const double digit = (level[c] - 16) / 15;
            const long rounded = std::lround(digit);
            // Digits lie 15 levels apart, so 0.4 allows 6 levels of drift: 201 gives 12.33 and
            // reads as 12, 203 gives 12.47 and is no number.
            if (std::abs(digit - double(rounded)) > 0.4 || rounded < 0 || rounded > 15) clean = false;
            number += static_cast<int>(rounded) * place;
            place *= 16;
        }
        numbers.push_back(clean ? number : -2);
    }
    return numbers;
}

void expect_numbers(const std::filesystem::path& file, int width, int height, const std::vector<int>& want) {
    const std::vector<int> got = shown_numbers(file, width, height);
    EXPECT_EQ(got.size(), want.size());
    std::size_t wrong = 0;
    std::string first_wrong;
    // Only the length both have is compared; the size check above reports the rest.
    for (std::size_t k = 0; k < std::min(want.size(), got.size()); ++k) {
        if (got[k] == want[k]) continue;
        if (++wrong <= 12) {
            first_wrong += " frame " + std::to_string(k) + " shows " + std::to_string(got[k]) + " instead of " +
                           std::to_string(want[k]) + ";";
        }
    }
    EXPECT_EQ(wrong, 0u) << file.filename() << ":" << first_wrong;
}

}  // namespace quorvelle::fixture
