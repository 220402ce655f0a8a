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
// inside strings do not count). Stops scanning at the first level past the limit, and
// with false at the first byte that shows the text is not JSON (one that JSON never
// holds outside a string, or a bracket closing what was not opened): such text is left
// to the parser to refuse, as not JSON rather than as too deep.
bool nests_deeper_than(std::string_view text, std::size_t limit);

}  // namespace quorvelle::playback
