#pragma once
// Exact frames served from a disk cache: asking for the same frame again runs no child.

#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "model/project.h"

namespace quorvelle::analysis {

// The frames of `source` at `times` as {"frames": [frame objects in request order],
// "sourceId": id}. Checks first: 1 to 6 times, each finite, not negative (minus zero
// passes) and at most the source's duration, else "Choose 1–6 timestamps inside the
// source duration". The cache folder is <data_dir>/analysis/frames-v2-pts/<BLAKE3 hex
// of the source's identity>; each time has its file, named by the 16 hex digits of the
// double's bits plus ".json", written whole through analysis::write_json. A readable
// file is used as it stands (content that is not JSON fails with the parser's text);
// otherwise the frame is extracted (media::frames) and stored. The first failure ends
// the call; files already written stay. No lock: concurrent misses both extract and the
// last rename wins.
Result<nlohmann::json> cached_frames(const std::filesystem::path& data_dir, const model::Source& source,
                                     const std::vector<double>& times);

// "3ff8000000000000.json" for 1.5: the file a time is cached under.
std::string frame_file_name(double time);

}  // namespace quorvelle::analysis
