/*
 * Moves bytes to and from child processes and waits for their exit, in steps of at most 50 ms so
 * that a raised cancel flag or a silent child ends the wait. read_exact and write_all loop over
 * wait_ready, which starts a new Watcher at each call; finish keeps one Watcher for its whole
 * wait. Meanwhile ErrorCapture drains standard error on its own thread, so that a child with much
 * to say there does not block on a full pipe. The capture is made from the running child and then
 * handed with it to finish, which takes the text only after the exit.
 */
#include "render/video.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "common/unique_fd.h"
#include "media/tools.h"
#include "common/utf8.h"
#include "process/arguments.h"

namespace quorvelle::render::video {

using namespace std::chrono_literals;

// The lead is scaled like the silence: 3840 × 2160 is four times full HD, so a lead of 10 s gives
// 60 × 4 + 10 × 4 = 280 s. Sizes below full HD, and 0, keep a scale of 1.
std::chrono::milliseconds quiet_limit(std::uint64_t pixels, double lead) {
    constexpr double full_hd = 1920.0 * 1080.0;
    const double scale = std::max(1.0, double(pixels) / full_hd);
    double quiet = double(quiet_base.count()) * scale;
    if (const char* set = std::getenv("QUORVELLE_TEST_EXPORT_WATCH_SECONDS")) {
        char* end = nullptr;
        const double seconds = std::strtod(set, &end);
        // The whole text must be a number above 0 and under a day; anything else, an empty text
        // included, leaves the scaled default in place.
        if (end != set && *end == '\0' && std::isfinite(seconds) && seconds > 0 && seconds < 86400) quiet = seconds;
    }
    const double seconds = quiet + std::clamp(lead, 0.0, 86400.0) * scale;
    return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

// sampled_ copies last_, which relies on last_ being declared first in the class.
Watcher::Watcher(pid_t child, std::chrono::milliseconds quiet)
    : child_(child), quiet_(quiet), last_(process::Clock::now()), sampled_(last_) {}

void Watcher::delivered() { last_ = process::Clock::now(); }

bool Watcher::stalled() {
    const auto now = process::Clock::now();
    // The counters are looked at a few times a second, and always before the child is
    // judged stalled. The first look only sets where they stand: bytes moved before it,
    // within the first quarter second, are not needed, as the bound counts from the start.
    if (child_ > 0 && (now - sampled_ >= 250ms || now - last_ >= quiet_)) {
        sampled_ = now;
        if (const auto io = process::io_counters(child_)) {
            const std::uint64_t total = io->read + io->written;
            // The caller may have counted more piped bytes than the counters show. Unsigned
            // subtraction would then wrap to a huge value, which would pass for work and stay the
            // highest count for good, so the difference stops at 0.
            const std::uint64_t moved = total > piped_ ? total - piped_ : 0;
            // Bytes still in a pipe when the counters were read come back off the next
            // look: only a new highest count is work.
            if (moved_ && moved > *moved_) last_ = now;
            if (!moved_ || moved > *moved_) moved_ = moved;
        }
    }
    return now - last_ >= quiet_;
}

std::string stalled_sentence(const Watch& watch) {
    const double seconds = double(watch.quiet.count()) / 1000.0;
    // From 10 s up the amount is rounded to whole seconds, below that to tenths: 12,400 ms becomes
    // 12 and 2,540 ms becomes 2.5.
    const std::string amount = seconds >= 10 ? process::whole(static_cast<std::uint64_t>(std::lround(seconds)))
                                             : process::shortest(std::round(seconds * 10) / 10);
    return "The export stopped because " + watch.what() + " for " + amount + " s";
}

process::Command base() {
    return process::Command{media::binary("ffmpeg").string(), {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"}};
}

std::string child_failure(const process::Error& error) {
    if (error.kind == process::Failure::cancelled) return export_cancelled_sentence;
    return error.detail;
}

// With a limit of 4, "abc" followed by "de" leaves "bcde". A piece that fills the limit by itself
// replaces the buffer without being appended first, so the buffer never grows to twice the limit.
void keep_tail(std::string& buffer, std::string_view bytes, std::size_t limit) {
    if (bytes.size() >= limit) {
        buffer.assign(bytes.substr(bytes.size() - limit));
        return;
    }
    buffer.append(bytes);
    if (buffer.size() > limit) buffer.erase(0, buffer.size() - limit);
}

struct ErrorCapture::State {
    UniqueFd fd;
    UniqueFd wake_read, wake_write;  // written to stop the reader early
    std::string kept;
};

ErrorCapture::ErrorCapture(process::Child& child) : state_(std::make_unique<State>()) {
    // The capture reads from its own duplicate, so the child's handle can give up its end at once.
    state_->fd.reset(::fcntl(child.error_fd(), F_DUPFD_CLOEXEC, 0));
    child.close_error();
    // Without this pipe the reader still works, but the destructor then has to wait for the end of
    // the stream.
    if (int wake[2]; ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
        state_->wake_read.reset(wake[0]);
        state_->wake_write.reset(wake[1]);
    }
    // The thread holds the heap address of the state, not of the ErrorCapture, so it stays valid
    // when the capture is moved.
    State* state = state_.get();
    reader_ = std::thread([state] {
        char chunk[4096];
        while (state->fd) {
            pollfd fds[2] = {{state->fd.get(), POLLIN, 0}, {state->wake_read.get(), POLLIN, 0}};
            int rc = ::poll(fds, state->wake_read ? 2 : 1, -1);
            if (rc < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // The wake pipe is looked at before the data, so a child that keeps writing cannot
            // delay the stop.
            if (state->wake_read && fds[1].revents) break;
            if (!fds[0].revents) continue;
            ssize_t n = ::read(state->fd.get(), chunk, sizeof chunk);
            if (n > 0) {
                keep_tail(state->kept, std::string_view(chunk, static_cast<std::size_t>(n)));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                break;  // end of stream, or a read error ends the reading
            }
        }
    });
}

// The moves are defaulted here because State is an incomplete type in the header.
ErrorCapture::ErrorCapture(ErrorCapture&&) noexcept = default;
ErrorCapture& ErrorCapture::operator=(ErrorCapture&&) noexcept = default;

ErrorCapture::~ErrorCapture() {
    // A moved-from capture has no state and nothing to stop.
    if (!state_) return;
    if (reader_.joinable()) {
        if (state_->wake_write) {
            char byte = 0;
            (void)!::write(state_->wake_write.get(), &byte, 1);
        }
        // The join must come before the state is destroyed, since the thread still uses it.
        reader_.join();
    }
    // The descriptors close with the state.
}

std::string ErrorCapture::text() {
    // Once joined, the thread no longer touches the kept bytes, so they need no lock. A second
    // call finds nothing to join and returns the same text.
    if (reader_.joinable()) reader_.join();
    return utf8::lossy(state_->kept);
}

Fallible<void> finish(process::Child& child, ErrorCapture& errors, const std::atomic<bool>& cancel,
                      const Watch& watch) {
    // After its input ends a child may still work a long while with nothing to show the
    // caller: an encoder flushing its last frames, then moving the file's index to its
    // front, rewriting the whole file. Its reading and writing keep it alive.
    Watcher watcher(child.pid(), watch.quiet);
    // Nothing is reported to the watcher in this loop, so only the child's own counters can extend
    // the bound.
    for (;;) {
        if (cancel.load()) {
            child.kill();
            (void)child.wait(std::nullopt);
            return export_cancelled();
        }
        if (watcher.stalled()) {
            child.kill();
            (void)child.wait(std::nullopt);
            return fail(FailureKind::stalled, stalled_sentence(watch));
        }
        auto exit = child.wait(process::Clock::now() + 50ms);
        if (!exit) return fail(child_failure(exit.error()));
        // An empty result means the child is still running after this 50 ms step.
        if (!*exit) continue;
        std::string text = errors.text();
        if ((*exit)->success()) return {};
        return fail("Media pipeline failed: " + text);
    }
}

void cancellation(const std::atomic<bool>& cancel) {
    while (!cancel.load()) std::this_thread::sleep_for(50ms);
}

Fallible<void> wait_ready(int fd, short events, const std::atomic<bool>& cancel, const Watch& watch) {
    Watcher watcher(watch.child, watch.quiet);
    for (;;) {
        if (cancel.load()) return export_cancelled();
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, 50);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        // Hang-up and error conditions also count as ready; the caller's read or write then finds
        // out which it is.
        if (rc > 0) return {};
        if (watcher.stalled()) return fail(FailureKind::stalled, stalled_sentence(watch));
    }
}

// Each pass waits afresh, so the bound applies to the gap between two arrivals, not to the whole
// read. A size of 0 succeeds without touching the descriptor.
Fallible<void> read_exact(int fd, char* into, std::size_t size, const std::atomic<bool>& cancel,
                        std::string_view ended, const Watch& watch) {
    while (size > 0) {
        if (auto ready = wait_ready(fd, POLLIN, cancel, watch); !ready) return ready;
        ssize_t n = ::read(fd, into, size);
        if (n > 0) {
            into += n;
            size -= static_cast<std::size_t>(n);
        } else if (n == 0) {
            // The stream ending part-way is a failure too, with the bytes read so far left in the
            // buffer.
            return fail(FailureKind::ended, std::string(ended));
        } else if (errno != EINTR && errno != EAGAIN) {
            return fail(os_error(errno));
        }
    }
    return {};
}

// A pipe may take only part: of 10,000 bytes it may accept 4,096, and the next pass offers the
// remaining 5,904 after a new wait.
Fallible<void> write_all(int fd, const char* from, std::size_t size, const std::atomic<bool>& cancel,
                         const Watch& watch) {
    while (size > 0) {
        if (auto ready = wait_ready(fd, POLLOUT, cancel, watch); !ready) return ready;
        ssize_t n = ::write(fd, from, size);
        if (n > 0) {
            from += n;
            size -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
            return fail(os_error(errno));
        }
    }
    return {};
}

}  // namespace quorvelle::render::video
