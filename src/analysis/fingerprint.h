#pragma once
// The names that tie analysis results and caches to the files they were made from.

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "model/project.h"

namespace quorvelle::analysis {

// The content address of a file: BLAKE3 (unkeyed) of every byte, as 64 lowercase hex
// digits. Only a regular file is read ("Choose a media file" otherwise), in blocks of
// 2 MiB; from 8 MiB on, a reader thread fills the next blocks while one is hashed. A file
// that changes while it is read gives the hash of the bytes read. Failures: the
// system's error text (open or read).
Result<std::string> fingerprint(const std::filesystem::path& path);

// BLAKE3 of a byte string as 64 lowercase hex digits (cache keys).
std::string hash_hex(std::string_view bytes);

// The modification time of a file in the written form the caches are keyed by:
// "SystemTime { tv_sec: S, tv_nsec: N }" (S signed seconds since 1970, N 0..999999999).
std::string modification_time_text(const struct ::timespec& time);

// A cheap change detector: the source's `path` as stored, ":", the size in bytes, ":",
// the modification time text (following symbolic links). Reads only metadata.
// Failure: the system's error text.
Result<std::string> identity(const model::Source& source);
Result<std::string> identity_of_path(const std::string& path);

// Where whisper-cli's speech model is expected: $QUORVELLE_WHISPER_MODEL as given (even
// empty), else $QUORVELLE_RESOURCE_DIR/models/ggml-base.bin, else
// <data_dir>/ggml-base.bin. Never fails; never looks at the file.
std::filesystem::path model_path(const std::filesystem::path& data_dir);

// Writes `value` as compact JSON to `path` by atomic_write, so readers never see a
// partial file. Failure: the system's error text; no temporary file stays.
Result<void> write_json(const std::filesystem::path& path, const nlohmann::json& value);

}  // namespace quorvelle::analysis
