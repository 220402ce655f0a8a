#pragma once
// Sources whose every frame carries its own number, and the reader of the numbers an
// export shows, so that each output frame can be named by the source frame it shows.

#include <filesystem>
#include <string>
#include <vector>

namespace quorvelle::fixture {

// A filter that paints frame N (counted by the filter from 0) with the number N + offset
// (below 4096): three base-16 digits, one per colour channel, each digit d as the level
// 16 + 15 × d, far enough apart to survive two lossy encodes and a colour conversion, and
// never as dark as a gap's black.
std::string numbered_filter(int offset);

// The number shown at the centre of every frame of a width × height movie; -1 for a black
// frame, -2 for a picture that is no number.
std::vector<int> shown_numbers(const std::filesystem::path& file, int width, int height);

// Expects the movie's frames to show exactly `want`, naming the first frames that do not.
void expect_numbers(const std::filesystem::path& file, int width, int height, const std::vector<int>& want);

}  // namespace quorvelle::fixture
