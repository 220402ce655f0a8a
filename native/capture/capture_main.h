#pragma once
// The recorder's command dispatcher: performs the one command of the argument words,
// writes its lines through emit(), and returns the exit status (0, or 1 right after an
// "error" line).

#include <string>
#include <vector>

#include "camera.h"
#include "protocol.h"

namespace quorvelle::capture {

// `words` are the process arguments without the program name; `input` is standard input;
// `cameras` are the cameras `devices` lists and a take may record.
int run_command(const std::vector<std::string>& words, LineReader& input, Cameras& cameras);

// The whole process: silences standard error, runs the command of the arguments on
// standard input and output, and ends the process with its status.
[[noreturn]] void run_process(int argc, char** argv, Cameras& cameras);

}  // namespace quorvelle::capture
