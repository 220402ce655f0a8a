#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace quorvelle {

void log_line(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    std::string_view rest = line;
    // One write for the whole line; a pipe or terminal may still take it in parts.
    while (!rest.empty()) {
        ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report to
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace quorvelle
