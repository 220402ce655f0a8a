#pragma once
// The recorder's command dispatcher: performs the one command of the argument words,
// writes its lines through emit(), and returns the exit status (0, or 1 right after an
// "error" line).

#include <string>
#include <vector>

#include "protocol.h"

namespace quorvelle::capture {

// `words` are the process arguments without the program name; `input` is standard input.
int run_command(const std::vector<std::string>& words, LineReader& input);

}  // namespace quorvelle::capture
