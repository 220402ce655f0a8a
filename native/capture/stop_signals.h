#pragma once
// SIGTERM, SIGINT and SIGHUP during a take: the first one ends the take as the "stop" line
// does (the movie is finished and "finished" written); later ones are ignored while it
// finishes, so only SIGKILL can cut a take short. One that arrives when no take runs ends
// the process at once by that signal.
//
// install() blocks the three signals in the calling thread before any other thread exists,
// so every thread inherits the block and one waiting thread receives them all; the stop
// handler then runs on an ordinary thread, never inside a signal handler.

#include <functional>

namespace quorvelle::capture {

class StopSignals {
public:
    // Call once, before the process starts any thread.
    static void install();
    // What the first signal does from now on (empty: end at once).
    static void on_stop(std::function<void()> handler);
};

}  // namespace quorvelle::capture
