#pragma once
// The one way the programs write a line for whoever reads their standard error.

#include <string_view>

namespace quorvelle {

// Writes `text` and a newline to standard error in one write, so that lines of several
// threads never interleave. The caller gives the whole line, prefix included.
void log_line(std::string_view text);

}  // namespace quorvelle
