#include "engine/folder_opener.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>

#include "common/utf8.h"
#include "process/arguments.h"
#include "process/process.h"

namespace quorvelle::engine {
namespace {

using process::Child;

// How much of each stream is kept for the sentence; the rest is read and dropped.
constexpr std::size_t kept_bytes = 4096;
// How much of the opener's complaint the sentence quotes.
constexpr std::size_t complaint_characters = 300;
// The opener's whole life, from its start; then it is stopped.
constexpr auto opener_life = std::chrono::seconds(60);

// Reads what the opener's two streams hold, waiting at most `wait_ms` for the first byte,
// into `kept` (standard output, standard error) up to kept_bytes each, or nowhere. A
// stream that reached its end is closed.
void read_streams(Child& child, std::string* kept, int wait_ms) {
    pollfd fds[2] = {{child.output_fd(), POLLIN, 0}, {child.error_fd(), POLLIN, 0}};
    if (fds[0].fd < 0 && fds[1].fd < 0) return;
    if (::poll(fds, 2, wait_ms) <= 0) return;
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                if (kept && kept[i].size() < kept_bytes) {
                    kept[i].append(buffer, std::min<std::size_t>(std::size_t(n), kept_bytes - kept[i].size()));
                }
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (i == 0) child.close_output();
            else child.close_error();
            break;
        }
    }
}

// The rest of an opener's life after the answer, on a thread of its own.
void finish_in_background(Child child, bool exited, process::Clock::time_point stop_at) {
    if (exited && child.output_fd() < 0 && child.error_fd() < 0) return;
    std::thread([child = std::move(child), exited, stop_at]() mutable {
        while (!exited || child.output_fd() >= 0 || child.error_fd() >= 0) {
            if (!exited) {
                // With both streams closed there is only its end to wait for.
                const bool streams_open = child.output_fd() >= 0 || child.error_fd() >= 0;
                auto waited = child.wait(streams_open ? process::Clock::now() : stop_at);
                if (!waited || *waited) {
                    exited = true;
                } else if (process::Clock::now() >= stop_at) {
                    child.kill();
                    (void)child.wait(std::nullopt);
                    exited = true;
                }
            }
            read_streams(child, nullptr, 1000);
        }
    }).detach();
}

// The first line of what the opener said, error output first, or how it ended.
std::string complaint(const std::string (&said)[2], const process::Exit& exit) {
    for (const std::string& stream : {said[1], said[0]}) {
        const std::string text = utf8::lossy(stream);
        std::string_view rest = text;
        while (!rest.empty()) {
            const auto end = rest.find_first_of("\r\n");
            const std::string_view line = utf8::trim(rest.substr(0, end));
            if (!line.empty()) return utf8::first_characters(line, complaint_characters);
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    if (exit.exited) return "xdg-open ended with exit status " + process::whole(std::uint64_t(exit.code));
    return "xdg-open was ended by signal " + process::whole(std::uint64_t(exit.signal));
}

std::string cannot_show(const std::filesystem::path& folder, const std::string& what, const std::string& advice,
                        const std::string& why) {
    return "Cannot show the folder " + utf8::quoted(folder.native()) + " because xdg-open " + what + "; " + advice +
           ", or open the folder in your file manager: " + why;
}

}  // namespace

Result<void> show_folder(const std::filesystem::path& folder, std::chrono::milliseconds limit) {
    using Stdio = Child::Stdio;
    const auto started = process::Clock::now();
    auto spawned = Child::spawn(process::Command{"xdg-open", {folder.string()}},
                                {.input = Stdio::null,
                                 .output = Stdio::pipe,
                                 .error = Stdio::pipe,
                                 .new_session = true,
                                 .for_user = true});
    if (!spawned) return fail(cannot_show(folder, "could not start", "install xdg-utils", spawned.error().detail));
    Child child = std::move(*spawned);

    std::string said[2];
    std::optional<process::Exit> exit;
    const auto deadline = started + limit;
    for (;;) {
        const bool streams_open = child.output_fd() >= 0 || child.error_fd() >= 0;
        auto waited = child.wait(streams_open ? process::Clock::now() : deadline);
        if (!waited) {
            finish_in_background(std::move(child), false, started + opener_life);
            return fail(cannot_show(folder, "could not be watched", "try again", waited.error().detail));
        }
        if (*waited) {
            exit = **waited;
            break;
        }
        if (process::Clock::now() >= deadline) break;
        read_streams(child, said, 20);
    }
    // What it wrote before it ended is still in the pipes.
    if (exit) read_streams(child, said, 0);
    finish_in_background(std::move(child), exit.has_value(), started + opener_life);
    if (exit && !exit->success()) {
        return fail(cannot_show(folder, "failed",
                                "set a default file manager for folders (xdg-mime default NAME.desktop inode/directory)",
                                complaint(said, *exit)));
    }
    return {};
}

}  // namespace quorvelle::engine
