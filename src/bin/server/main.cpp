// quorvelle_server: takes no arguments; configured by its environment and .env files.
// Prints one line on standard output once it listens, serves until SIGINT or SIGTERM, shuts
// down in order (recording stopped, exports and children stopped), removes its connection
// file, then exits 0. The data folder stays locked to it until the process ends.
// A failed start-up prints "Error: " and the quoted message on standard error and
// exits 1; a data folder that another core holds is said in its plain sentence instead.
#include <pthread.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <fmt/format.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "common/allocator.h"
#include "common/log.h"
#include "config/env.h"
#include "engine/app_state.h"
#include "engine/takes/left_takes.h"
#include "server/connection_file.h"
#include "server/data_lock.h"
#include "server/startup.h"

namespace {

using namespace quorvelle;

// The message as a double-quoted literal: quotes, backslashes and control characters
// escaped, so a message that holds a line break stays one line.
std::string as_literal(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 32 || c == 127) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// The shutdown's bounds. Tests make the take's bound short, so that a stop held past it is
// quick to show (QUORVELLE_TEST_SHUTDOWN_TAKE_SECONDS, a positive number of seconds).
server::ShutdownLimits shutdown_limits() {
    server::ShutdownLimits limits;
    if (const char* set = std::getenv("QUORVELLE_TEST_SHUTDOWN_TAKE_SECONDS")) {
        char* end = nullptr;
        const double seconds = std::strtod(set, &end);
        if (end != set && *end == '\0' && std::isfinite(seconds) && seconds > 0 && seconds < 86400)
            limits.take = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
    }
    return limits;
}

Result<void> run() {
    // A client or child that goes away must never end the core: writes to a closed socket
    // or pipe fail with EPIPE instead. Children get the default disposition back.
    std::signal(SIGPIPE, SIG_IGN);
    // SIGINT and SIGTERM are taken by sigwait below; block them before any thread starts
    // so that every thread inherits the mask and none of them is interrupted by them.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigaddset(&interrupt, SIGTERM);
    if (int error = pthread_sigmask(SIG_BLOCK, &interrupt, nullptr); error != 0) {
        return fail(fmt::format("Cannot listen for the interrupt signal (os error {})", error));
    }

    // Everything the core and its children (recorder, ffmpeg, transcription) create is
    // private to the user: recordings, thumbnails, analyses, chat records and exports.
    ::umask(077);
    const auto data_dir = config::data_dir();
    config::load_env(data_dir);
    auto state = TRY(server::load_state(data_dir));
    auto port = TRY(server::start(state));
    std::fputs(fmt::format("Quorvelle core listening on http://127.0.0.1:{}\n", port).c_str(), stdout);
    std::fflush(stdout);
    // Takes an earlier core left come in now, in the background: none of them keeps the
    // core from answering.
    (void)engine::takes::watch_left_takes(state);

    int signal = 0;
    if (int error = sigwait(&interrupt, &signal); error != 0) {
        return fail(fmt::format("Cannot wait for the interrupt signal (os error {})", error));
    }
    server::shut_down(state, shutdown_limits());
    server::remove_connection_file(server::connection_path(data_dir), static_cast<std::uint32_t>(::getpid()));
    return {};
}

#if defined(__SANITIZE_ADDRESS__)
// Whether a thread of this process waits on a drive that may not answer: inside the kernel
// where no signal reaches it (state D), or for a FUSE server's answer, which a signal only
// turns into a request that the same silent server must answer.
bool a_thread_waits_on_a_drive() {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The state follows the command name, which is in parentheses and may hold any text.
        const auto name_end = line.rfind(')');
        if (name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'D') return true;
        std::ifstream wchan(task.path() / "wchan");
        std::string waits_in;
        std::getline(wchan, waits_in);
        if (waits_in == "request_wait_answer" || waits_in.starts_with("fuse_")) return true;
    }
    return false;
}
#endif

// The quick exits below skip the exit-time leak check of an instrumented build: run it
// before them. A leak found ends the process with the sanitizer's own status. The check
// first stops every thread, and one waiting on a drive that does not answer never stops:
// with such a thread the check is left out, or the core would not exit until the drive
// answers.
void check_leaks() {
#if defined(__SANITIZE_ADDRESS__)
    if (!a_thread_waits_on_a_drive()) __lsan_do_leak_check();
#endif
}

}  // namespace

int main() {
    // Before any thread starts, so that no thread has a heap of its own.
    share_one_heap();
    auto result = run();
    std::fflush(stdout);
    if (!result) {
        // A second core on a taken data folder is told so in a plain sentence; any other
        // failed start is one quoted line after "Error: ".
        log_line(server::another_core_holds_data_folder() ? result.error() : "Error: " + as_literal(result.error()));
        check_leaks();
        std::_Exit(1);
    }
    // Connection threads and background work end with the process; nothing is torn down.
    check_leaks();
    std::_Exit(0);
}
