#pragma once
// The folders of files the core keeps for itself (what ffprobe said, thumbnails): the
// digest that names and stamps their files, file times as one number, and keeping a
// folder within its size. No locks; never fails (what cannot be removed stays).

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace quorvelle::media {

// FNV-1a, 64 bits: a short stable digest for names and stamps, not a guard against forgery.
std::uint64_t fnv1a(std::string_view bytes);

// A file time (stat's st_mtim, st_ctim) in nanoseconds.
std::int64_t nanoseconds(const timespec& time);

// Keeps the regular files of `folder` whose names end in `suffix` within `max_bytes`:
// past it, those used least recently (a file's modification time is its last use) are
// removed until nine tenths remain, so that the next few files do not each start a
// clean-up. Best effort: what cannot be removed stays.
void bound_folder(const std::filesystem::path& folder, std::string_view suffix, std::uint64_t max_bytes);

}  // namespace quorvelle::media
