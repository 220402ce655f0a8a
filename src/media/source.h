#pragma once
// The project source made from a media file: the probe's metadata, the canonical path and
// name, and the thumbnail. Each call probes (media/probe.h) or makes a thumbnail
// (media/thumbnails.h) with their own limits and locks, and holds none of its own. Failures
// are one sentence each, as each function says; a thumbnail that cannot be made is never
// one.

#include <filesystem>
#include <string>

#include "common/result.h"
#include "media/probe_output.h"
#include "model/project.h"

namespace quorvelle::media {

// A new source for the file: new id, canonical path, file name, the metadata's values,
// no cursor samples, and its thumbnail (see thumbnail_name), made with ffmpeg (30 s
// limit) and written whole (atomic_write); sound without a cover picture has none and
// runs no ffmpeg for one; `thumbnail` is set only when there is one, and
// a thumbnail failure is never reported. Failures: the system text of canonicalizing or of creating the thumbnails
// folder; "Media file names must be valid UTF-8" for a path that is not valid UTF-8 (it
// could not be stored and found again).
Result<model::Source> source_from_metadata(const Metadata& metadata, const std::filesystem::path& path,
                                           const std::filesystem::path& data_dir);

// probe_metadata, with the length cut to the readable end when the file holds less than
// its header claims, then source_from_metadata.
Result<model::Source> probe(const std::filesystem::path& path, const std::filesystem::path& data_dir);

// source_from_metadata for a source a project already holds (opening it): keeps the
// source's id and so its one thumbnail. A thumbnail carries a stamp of the media file it
// shows (path, device, inode, size, modification and change times): it is reused while
// the file has the same stamp, and made again in its place when the file was replaced,
// when it is missing, or when it could not be made before (also when that failure is
// remembered: an open tries every thumbnail once more). Sound without a cover picture is
// never tried.
Result<model::Source> probe_again(const Metadata& metadata, const std::filesystem::path& path,
                                  const std::string& source_id, const std::filesystem::path& data_dir);

}  // namespace quorvelle::media
