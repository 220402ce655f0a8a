#pragma once
// The whole part of a fragmented MP4 that was cut off while being written (a full disk,
// a killed recorder): the file is a run of top-level boxes, each fragment a "moof" index
// followed by its "mdat" samples, so whatever follows the last complete pair is a torn
// fragment that players read as damage. Cutting it off leaves a file that plays to the
// end of its last whole fragment and reports that length.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/result.h"

namespace quorvelle {

// The length of the file's whole part: the end of its last complete box, less a trailing
// "moof" whose samples never arrived. None when the file does not read as a run of boxes.
std::optional<std::uintmax_t> whole_movie_length(const std::filesystem::path& movie);

// How many complete fragments ("moof" index followed by its "mdat" samples) the file
// holds: 0 for a file of a header alone, or one that does not read as a run of boxes.
std::size_t whole_fragments(const std::filesystem::path& movie);

// Whether the movie or audio file may hold a decodable sample: a whole fragment, or a
// complete "mdat" of a file that is not fragmented (a plain movie or audio file). False for
// a file that does not read as a run of boxes, or one without samples (a fragmented file's
// header alone).
bool may_hold_samples(const std::filesystem::path& file);

// Truncates the movie to its whole part when something follows it; true when it cut.
// Failure: the system's reason.
Result<bool> cut_torn_fragment(const std::filesystem::path& movie);

}  // namespace quorvelle
