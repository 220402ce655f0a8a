#pragma once
// The thumbnails of a data folder's sources: one JPEG per source in <data_dir>/thumbnails,
// made with ffmpeg (the probe's time limit, media/probe_limit.h) and written whole
// (atomic_write), carrying a stamp of the media file it shows so that it is reused while
// that file is unchanged and made again when it changed. A thumbnail that could not be
// made is remembered with what it was tried on, for the life of the process, and ffmpeg is
// not run for it again until the file or ffmpeg changes (or the caller asks for a retry);
// one whose ffmpeg ran past the time limit is not remembered, since a busy machine says
// nothing about the file, and the next request tries again. Locks: one maker at a time per
// thumbnail (a second request waits for the first's picture), and the failure memo's own
// lock while it is read or written; both are per thumbnail or brief, never a lock a
// user's command takes. A thumbnail that cannot be made is no failure: the answer is
// then nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "model/project.h"

namespace quorvelle::media {

// The thumbnail of a source of the open project, for the thumbnail route: the one in place
// while its media file is unchanged, else made again (a source whose thumbnail is missing
// gets it at the next request). Nothing for an audio source without a picture or when
// ffmpeg cannot make it; such a failure (one that ran out of time excepted) is remembered,
// and ffmpeg is not run for that thumbnail again until its media file or ffmpeg changes,
// or the project is opened again (probe_again tries once more). Failures: those of
// stored_media_path; the system text of creating the thumbnails folder.
Result<std::optional<std::filesystem::path>> thumbnail(const model::Source& source,
                                                       const std::filesystem::path& data_dir);

// The file name of a source's thumbnail in <data_dir>/thumbnails: the id plus ".jpg" for
// an id of letters, digits, "-" and "_" (every id the core makes), else "id-" and a
// digest of the id, since an id read from a project file may be any text.
std::string thumbnail_name(const std::string& source_id);

// How much the thumbnails folder of a data folder may hold: some 1,000 to 3,000
// thumbnails (a 640-pixel JPEG is 20 to 60 KB), far more sources than a user keeps open.
inline constexpr std::uint64_t thumbnails_max_bytes = std::uint64_t{64} << 20;

// Keeps the thumbnails folder of `data_dir` within `max_bytes`: past it, the thumbnails
// used least recently (a thumbnail's modification time is its last use) are removed until
// nine tenths remain. Runs at start-up and after each thumbnail made, so the thumbnails of
// every project outlive a restart. Only regular "*.jpg" files count and go. Best effort:
// what cannot be removed stays.
void bound_thumbnails(const std::filesystem::path& data_dir, std::uint64_t max_bytes = thumbnails_max_bytes);

// Whether a thumbnail known to have failed on the same file and ffmpeg is tried again.
enum class ThumbnailRetry { unless_known_to_fail, always };

// The thumbnail of the source `source_id` of the media file `media`: the one in place
// while it carries the file's stamp, else made again in its place. Nothing when ffmpeg
// cannot make it; a stale one is then removed, and the failure is remembered: the next
// look tries again only when the file or ffmpeg changed, or with ThumbnailRetry::always.
// Failure: the system text of creating the thumbnails folder.
Result<std::optional<std::filesystem::path>> thumbnail_for(const std::string& source_id,
                                                           const std::filesystem::path& media, double duration,
                                                           int clockwise_turns, const std::filesystem::path& data_dir,
                                                           ThumbnailRetry retry);

}  // namespace quorvelle::media
