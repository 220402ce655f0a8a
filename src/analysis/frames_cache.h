#pragma once
// Exact frames served from a disk cache: asking again for a frame already decoded, at any
// time that lands on it, runs no child.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/failure.h"
#include "common/result.h"
#include "model/project.h"

namespace quorvelle::analysis {

// How much the frames cache of a data folder may hold, all sources together. Well above
// what a long session looks at again (a frame is some 50 to 300 KB).
struct FramesCacheLimit {
    std::uint64_t max_bytes = std::uint64_t{512} << 20;
};

// The frames of `source` at `times` as {"frames": [frame objects in request order],
// "sourceId": id}; each frame object carries its own request's `requestedTime`. Checks
// first: 1 to 6 times, each finite, not negative (minus zero passes) and at most the
// source's duration, else "Choose 1–6 timestamps inside the source duration".
//
// The cache folder is <data_dir>/analysis/frames-v3-pts/<BLAKE3 hex of the source's
// identity>. It holds one file per decoded frame (not per requested time), named by
// frame_file_name: the frame's pts and the span of requested times known to land on it.
// Since the decoder picks the first frame at or after a time, every time between two
// times that gave the same frame gives it too, so a time inside a known span is answered
// from the file and a miss that decodes a known frame only widens its span (a rename).
// A file whose content is not JSON fails with the parser's text. A hit marks the file as
// used; once the whole cache of the data folder grows past `limit`, the files used least
// recently are removed until it holds at most nine tenths of it. The times the cache
// does not hold are decoded by media::frames: one look at the source's probe and one
// ffmpeg run per time, each with its own time limit. Each frame is stored as soon as it
// is decoded: a failure ends the call with its sentence, and the frames decoded before it
// stay in the cache (after a time-out, asking again decodes only the rest). A failure
// keeps the kind media::frames gave it (busy for its time-outs). Safe to call from
// several threads: two misses may both extract, and the cache keeps one file for the
// frame.
Fallible<nlohmann::json> cached_frames(const std::filesystem::path& data_dir, const model::Source& source,
                                       const std::vector<double>& times, const FramesCacheLimit& limit = {});

// "<pts>-<from>-<to>.json": the 16 hex digits of the pts's 64 bits, then of the bits of
// the first and the last requested time (doubles) known to give that frame.
std::string frame_file_name(std::int64_t pts, double from, double to);

}  // namespace quorvelle::analysis
