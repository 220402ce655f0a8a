/*
 * Runs the session helper once per call and exchanges data with it over two pipes. A poll loop
 * feeds the payload and collects the output side by side, until both pipes are closed; then the
 * exit status decides whether the output counts. One deadline covers the exchange and the wait for
 * the exit. Failures inside the loop, and a missed deadline, pass the child to let_go, which
 * closes the pipes and leaves the waiting to another thread.
 */
#include "account/keychain.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "process/process.h"

namespace quorvelle::account {
namespace {

// The helper prints at most one stored record; anything far larger is not one.
constexpr std::size_t output_limit = 1024 * 1024;

const char* const timed_out = "Keyring timed out; unlock your login keyring and try again";
const char* const operation_failed = "Keyring operation failed";

// Lets a helper run on to its end and reaps it on a thread of its own.
void let_go(process::Child child) {
    child.close_input();
    child.close_output();
    child.close_error();
    std::thread([owned = std::move(child)]() mutable { (void)owned.wait(std::nullopt); }).detach();
}

}  // namespace

Result<std::string> keychain(std::string_view action, std::optional<std::string_view> payload,
                             std::chrono::milliseconds limit) {
    const char* folder = std::getenv("QUORVELLE_RESOURCE_DIR");
    if (!folder || !*folder) return fail("Secure account storage is unavailable");
    process::Command command{(std::filesystem::path(folder) / "quorvelle-account").string(), {std::string(action)}};
    using Stdio = process::Child::Stdio;
    auto spawned = process::Child::spawn(command, {Stdio::pipe, Stdio::pipe, Stdio::null});
    if (!spawned) return fail("Secure account storage is unavailable");
    process::Child child = std::move(*spawned);
    const auto deadline = process::Clock::now() + limit;

    std::string_view pending = payload.value_or(std::string_view{});
    // With nothing to send, the input closes at once, so a helper that reads it sees the end
    // instead of waiting.
    if (pending.empty()) child.close_input();
    std::string out;
    // Writing everything first and reading afterwards could deadlock, with each side blocked on a
    // full pipe. A closed pipe has a negative descriptor and drops out of the loop.
    while (child.input_fd() >= 0 || child.output_fd() >= 0) {
        // Rounding up turns a remaining 0.4 ms into 1, so poll does not spin with a zero time-out
        // just before the deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - process::Clock::now()).count();
        if (left <= 0) {
            let_go(std::move(child));
            return fail(timed_out);
        }
        pollfd fds[2];
        nfds_t count = 0;
        // The position varies: the output is entry 1 while the input is open and entry 0
        // afterwards; -1 means not polled this round.
        int in_index = -1, out_index = -1;
        if (child.input_fd() >= 0) {
            in_index = static_cast<int>(count);
            fds[count++] = pollfd{child.input_fd(), POLLOUT, 0};
        }
        if (child.output_fd() >= 0) {
            out_index = static_cast<int>(count);
            fds[count++] = pollfd{child.output_fd(), POLLIN, 0};
        }
        // The cap keeps a long limit within int; a wait beyond 60 s just takes another round.
        int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(left, 60'000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            let_go(std::move(child));
            return fail(operation_failed);
        }
        if (in_index >= 0 && fds[in_index].revents) {
            // A helper that closed its input before taking everything stored nothing.
            bool closed = fds[in_index].revents & (POLLERR | POLLHUP);
            ssize_t n = closed ? 0 : ::write(child.input_fd(), pending.data(), pending.size());
            // A write may take only part of the payload; the rest stays in pending for later
            // rounds, and closing after the last byte marks its end.
            if (n > 0) {
                pending.remove_prefix(static_cast<std::size_t>(n));
                if (pending.empty()) child.close_input();
            } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                // try again on the next round
            } else {
                let_go(std::move(child));
                return fail("Could not save secure session");
            }
        }
        if (out_index >= 0 && fds[out_index].revents) {
            std::array<char, 16384> buffer;
            ssize_t n = ::read(child.output_fd(), buffer.data(), buffer.size());
            if (n > 0) {
                out.append(buffer.data(), static_cast<std::size_t>(n));
                // Checked after each read of at most 16384 bytes, so the buffer passes the limit
                // by no more than one read.
                if (out.size() > output_limit) {
                    let_go(std::move(child));
                    return fail(operation_failed);
                }
            } else if (n == 0) {
                child.close_output();
            } else if (errno != EINTR && errno != EAGAIN) {
                let_go(std::move(child));
                return fail(operation_failed);
            }
        }
    }
    // A closed output does not prove that the helper has ended, and its exit status is still
    // needed.
    auto exit = child.wait(deadline);
    if (!exit) return fail(operation_failed);
    if (!*exit) {
        let_go(std::move(child));
        return fail(timed_out);
    }
    if (!(*exit)->success()) return fail("Keyring is locked or unavailable. Unlock it and try again.");
    return out;
}

}  // namespace quorvelle::account
