#pragma once
// Where the outside tools are found. Nothing is cached: every run looks the tool up
// again, so a tool installed or re-pointed while the core runs is used by the next run.

#include <filesystem>
#include <span>
#include <string_view>

namespace quorvelle::media {

// The path to start the tool `name` ("ffmpeg", "ffprobe", "whisper-cli") with, first
// match wins:
//   1. the variable "QUORVELLE_" + name upper-cased with "-" as "_", when set to valid
//      UTF-8 (used as given, even when it names nothing);
//   2. $QUORVELLE_RESOURCE_DIR/bin/<name>, when that is a regular file;
//   3. the first PATH entry holding a regular file of that name (an empty entry means
//      the working directory);
//   4. /opt/homebrew/bin, /usr/local/bin, /usr/bin, in that order;
//   5. the bare name, left to the system's own program search.
// Regular file means: its metadata, following links, says regular file (the execute bit
// is not looked at). Never fails; safe on any thread.
std::filesystem::path binary(std::string_view name);

// True when binary("ffmpeg") and binary("ffprobe") both name regular files.
bool ffmpeg_available();

// True when `path` names a regular file (following symbolic links); unreadable
// metadata counts as no.
bool names_regular_file(const std::filesystem::path& path);

// binary() with other last-resort folders in place of step 4 (tests use it to keep the
// machine's own tools out of a lookup).
std::filesystem::path binary(std::string_view name, std::span<const std::filesystem::path> fallback_folders);

}  // namespace quorvelle::media
