#pragma once
// Side-track alignment: the recorder writes the microphone and the webcam into files that
// start at their own moments; before a take is imported each one is re-timed with ffmpeg
// so that it starts at the screen movie's first frame and lasts exactly as long as it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace quorvelle::capture_tracks {

// The side file the recorder writes for a track next to the movie: the movie path
// followed by "." + track + "-original." + extension ("mp4" for "webcam", "m4a" for any
// other track).
std::string side_file(const std::filesystem::path& movie, std::string_view track);

// The aligned file written here: the movie path followed by "." + track + "." + extension.
std::string aligned_file(const std::filesystem::path& movie, std::string_view track);

// The ffmpeg arguments (after the program) that re-time the side file of `track`:
// `offset` is the side file's start minus the movie's first frame in seconds, `duration`
// the movie's length. A negative offset skips the side file's first seconds, a positive
// one delays it (cloned first frames for the webcam, silence for the microphone), and
// the end is padded or cut to `duration`. Never overwrites: "-n" makes ffmpeg refuse an
// existing aligned file. Numbers are fixed-point with nine decimals.
std::vector<std::string> arguments(const std::filesystem::path& movie, std::string_view track, double offset,
                                   double duration);

// Aligns one side track of a finished take. `finished` is the recorder's "finished"
// event; its member named `track`, when present, is {"path", "offset"}.
//   - no member for the track: no file, nothing is run;
//   - `offset` missing, not a number, not finite or of magnitude 60 or more (a null
//     member too): "Invalid recording clock offset";
//   - `path` not exactly side_file(movie, track): "Unexpected recording companion path";
//   - ffmpeg (media::binary("ffmpeg")) runs with arguments(...) under `limit`:
//     "Aligning the recording timed out" when it passes (the child is killed and
//     reaped); the system's error text when it cannot be started; "Could not align " +
//     track + ": " + the first 800 characters of its standard error (invalid UTF-8
//     replaced) when it exits with a failure ("ffmpeg exited with status N" or "ffmpeg
//     was ended by signal N" when it wrote nothing).
// Success gives the aligned file's path. Blocks for the whole run.
Result<std::optional<std::filesystem::path>> align(const std::filesystem::path& movie, std::string_view track,
                                                   double duration, const nlohmann::json& finished,
                                                   std::chrono::milliseconds limit = std::chrono::seconds(600));

}  // namespace quorvelle::capture_tracks
