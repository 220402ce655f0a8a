// quorvelle-capture: the native recorder. One command per process; protocol lines on
// standard output, nothing at all on standard error.

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "capture_main.h"

int main(int argc, char** argv) {
    // Xlib, libav and libpulse print to standard error; the protocol promises silence there.
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        ::dup2(null_fd, 2);
        if (null_fd != 2) ::close(null_fd);
    }
    // A reader that goes away must not kill the recorder mid-write.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> words(argv + 1, argv + argc);
    quorvelle::capture::LineReader input(0);
    int status = quorvelle::capture::run_command(words, input);
    // Threads may still block on standard input or the display; end without unwinding them.
    ::_exit(status);
}
