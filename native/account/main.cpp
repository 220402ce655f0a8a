// quorvelle-account: keeps the signed-in session in the user's keyring for the core.
//
//   quorvelle-account get      the stored bytes on standard output (nothing: signed out)
//   quorvelle-account set      stores standard input (1 to 65536 bytes)
//   quorvelle-account delete   removes the session (also fine when there is none)
//
// Every failure prints "Keychain operation failed (<status>)" on standard error, with no
// line break, and exits 1; standard output then stays empty, so a failed get never
// passes on partial data. The bytes are opaque here.

#include "keychain.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

using quorvelle::keychain::Keychain;
using quorvelle::keychain::Status;
namespace status = quorvelle::keychain::status;

constexpr std::size_t max_session_bytes = 65536;

const quorvelle::keychain::Query session_query{"app.quorvelle.desktop.session", "current"};
const std::string session_label = "Quorvelle session";

int fail(Status code) {
    std::string text = "Keychain operation failed (" + std::to_string(code) + ")";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return 1;
}

// Reads standard input to its end, but never keeps more than `cap` bytes: a runaway
// writer must not be able to exhaust memory. Returns false on a read error.
bool read_input(std::string& out, std::size_t cap) {
    char buffer[8192];
    bool ok = true;
    while (out.size() < cap) {
        std::size_t room = std::min(sizeof buffer, cap - out.size());
        ssize_t got = ::read(STDIN_FILENO, buffer, room);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        out.append(buffer, static_cast<std::size_t>(got));
    }
    explicit_bzero(buffer, sizeof buffer);
    return ok;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

// The session carries a refresh token: wipe our copies once they are handed over.
void wipe(std::string& bytes) {
    explicit_bzero(bytes.data(), bytes.size());
    bytes.clear();
}

int run_get() {
    Status failure = status::success;
    auto keychain = Keychain::connect(failure);
    if (!keychain) return fail(failure);
    auto found = keychain->copy_matching(session_query);
    if (found.status == status::item_not_found) return 0;  // signed out
    if (found.status != status::success) return fail(found.status);
    if (!found.data) return fail(status::success);
    bool written = write_all(STDOUT_FILENO, *found.data);
    wipe(*found.data);
    return written ? 0 : fail(status::io);
}

int run_set() {
    std::string data;
    data.reserve(max_session_bytes + 1);  // no reallocation leaves stray copies behind
    // One byte past the limit is enough to tell "too long" from "exactly the limit".
    if (!read_input(data, max_session_bytes + 1)) {
        wipe(data);
        return fail(status::io);
    }
    if (data.empty() || data.size() > max_session_bytes) {
        wipe(data);
        return fail(status::param);
    }
    Status failure = status::success;
    auto keychain = Keychain::connect(failure);
    if (!keychain) {
        wipe(data);
        return fail(failure);
    }
    Status updated = keychain->update(session_query, data);
    Status result = updated;
    if (updated == status::item_not_found) result = keychain->add(session_query, data, session_label);
    wipe(data);
    return result == status::success ? 0 : fail(result);
}

int run_delete() {
    Status failure = status::success;
    auto keychain = Keychain::connect(failure);
    if (!keychain) return fail(failure);
    Status removed = keychain->remove(session_query);
    if (removed == status::success || removed == status::item_not_found) return 0;
    return fail(removed);
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that goes away must turn into a failed write, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    std::string_view action = argc > 1 ? argv[1] : "";
    if (action == "get") return run_get();
    if (action == "set") return run_set();
    if (action == "delete") return run_delete();
    return fail(status::param);
}
