/*
 * Stops another process and confirms it by polling the state letters under /proc, thread by
 * thread.
 */
#include "stopped_process.h"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace quorvelle::test_support {

namespace {

namespace fs = std::filesystem;

// The state letter in a /proc stat file; it follows the command's closing parenthesis
// (the command itself may hold any character). ' ' when the file cannot be read.
char state_in(const fs::path& stat_file) {
    std::ifstream stat(stat_file);
    std::string line;
    std::getline(stat, line);
    // Searching from the right survives a ')' inside the command: in "12 (a) b) T 1" the last one
    // is followed by a space, then T.
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? ' ' : line[close + 2];
}

}  // namespace

char state_of(pid_t pid) { return state_in(fs::path("/proc") / std::to_string(pid) / "stat"); }

bool every_thread_stopped(pid_t pid) {
    std::error_code error;
    bool any = false;
    // For a process that is gone, the iterator sets the error and the loop body never runs. A
    // thread that ends before its stat is read gives ' ', which counts as not stopped.
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", error)) {
        const char state = state_in(task.path() / "stat");
        if (state != 'T' && state != 't') return false;
        any = true;
    }
    return any && !error;
}

std::string stop_whole(pid_t pid, std::chrono::milliseconds bound) {
    if (::kill(pid, SIGSTOP) != 0) return "SIGSTOP to pid " + std::to_string(pid) + " was refused (" + std::strerror(errno) + ")";
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!every_thread_stopped(pid)) {
        // Checked after a scan, so even a zero bound gets one. On timeout the SIGSTOP stays in
        // force; nothing here resumes the process.
        if (std::chrono::steady_clock::now() >= deadline)
            return "not every thread of pid " + std::to_string(pid) + " stopped within " +
                   std::to_string(bound.count()) + " ms of SIGSTOP";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
}

}  // namespace quorvelle::test_support
