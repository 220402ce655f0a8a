/*
 * Hands the sign-in address to the desktop's opener and waits briefly, so that a quick failure is
 * told apart from an opener that stays alive.
 */
#include "account/browser.h"

#include <thread>

#include "process/process.h"

namespace quorvelle::account {

Result<void> open_browser(const std::string& url, std::chrono::milliseconds limit) {
    using Stdio = process::Child::Stdio;
    auto child = process::Child::spawn(process::Command{"xdg-open", {url}},
                                       {.input = Stdio::null,
                                        .output = Stdio::null,
                                        .error = Stdio::null,
                                        .new_session = true,
                                        .for_user = true});
    if (!child) return fail("Could not open browser");
    auto exit = child->wait(process::Clock::now() + limit);
    if (!exit) return fail("Could not open browser");
    // No exit by the deadline: the child moves into a detached thread that waits without a limit,
    // so the caller returns now and the process is still reaped.
    if (!*exit) {
        std::thread([owned = std::move(*child)]() mutable { (void)owned.wait(std::nullopt); }).detach();
        return {};
    }
    if (!(*exit)->success()) return fail("Could not open browser");
    return {};
}

}  // namespace quorvelle::account
