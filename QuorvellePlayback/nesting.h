#pragma once
// How deep arrays and objects nest in a JSON text, found without building anything, so
// that text from outside is refused before a recursive copy, comparison, writer or
// destructor can meet more depth than the stack holds.

#include <cstddef>
#include <string_view>

namespace quorvelle::playback {

// The deepest a project document may nest: the core's project file reader stops at the
// same depth, so every project the core writes passes. A top-level object is level 1.
inline constexpr std::size_t project_depth_limit = 128;

// True when arrays and objects in `text` nest deeper than `limit` levels (brackets
// inside strings do not count). Stops scanning at the first level past the limit; text
// that is not JSON is left to the parser to refuse.
bool nests_deeper_than(std::string_view text, std::size_t limit);

}  // namespace quorvelle::playback
