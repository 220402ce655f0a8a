#pragma once
// Holding another process still, as a test does to a recorder or a drive's server to
// stand for one that stops answering. SIGSTOP stops a process's threads one after
// another, so a request sent just after kill() may still be served; a hold is only in
// place once every thread reads as stopped.

#include <sys/types.h>

#include <chrono>
#include <string>

namespace quorvelle::test_support {

// The state letter of process `pid`'s main thread, as /proc gives it ('T' while stopped
// by a signal); ' ' when the process is gone.
char state_of(pid_t pid);

// Whether every thread of process `pid` is stopped ('T' or 't'); false when it is gone.
bool every_thread_stopped(pid_t pid);

// Sends SIGSTOP to `pid` and waits, for at most `bound`, until every thread of it is
// stopped. Empty once it is; otherwise what went wrong: the signal refused (and why), or
// threads still running when the bound passed.
std::string stop_whole(pid_t pid, std::chrono::milliseconds bound);

}  // namespace quorvelle::test_support
